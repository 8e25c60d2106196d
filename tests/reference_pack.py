#!/usr/bin/env python3
"""A second packer for qzf's format, written from the format alone, so that
the packed bytes of the program can be compared with it byte for byte.

pack(data) gives the whole packed file of a non-empty source: the run-length
stream, its byte counts (with the dummy value when only one occurs), the code
tree merged with qzf's tie-breaks, the codes, the tree description, the
payload, the zero fill and the 11-byte header."""

import struct
import sys

RUN_ESCAPE = 0x1B
RUN_LONG = 0xFF
LARGEST = 0x7FFFFFFF


def run_length(data):
    """The run-length stream: per run of c equal bytes v, c // 256 triples
    1B FF v, then the remainder r = c % 256 (1B: 1B 00, 1B 01, 1B r-1 1B;
    other: v up to three times, else 1B r-1 v)."""
    out = bytearray()
    i = 0
    n = len(data)
    while i < n:
        v = data[i]
        j = i + 1
        while j < n and data[j] == v:
            j += 1
        count = j - i
        out += bytes((RUN_ESCAPE, RUN_LONG, v)) * (count // 256)
        r = count % 256
        if v == RUN_ESCAPE:
            if r == 1:
                out += bytes((RUN_ESCAPE, 0))
            elif r == 2:
                out += bytes((RUN_ESCAPE, 1))
            elif r >= 3:
                out += bytes((RUN_ESCAPE, r - 1, RUN_ESCAPE))
        elif r <= 3:
            out += bytes((v,)) * r
        else:
            out += bytes((RUN_ESCAPE, r - 1, v))
        i = j
    return bytes(out)


def two_lightest(slots, weights):
    """Scan of all 256 slots; a later slot displaces an earlier one of equal
    weight in either place."""
    smallest = second = None
    smallest_weight = second_weight = LARGEST
    for i in range(256):
        if slots[i] is None:
            continue
        w = weights[i]
        if w <= smallest_weight:
            second, second_weight = smallest, smallest_weight
            smallest, smallest_weight = i, w
        elif w <= second_weight:
            second, second_weight = i, w
    return smallest, second


def codes_from_counts(counts):
    """Codes as '0'/'1' strings from the root, by byte value. A leaf is its
    byte value; an inner node is the pair (zero side, one side)."""
    weights = list(counts)
    slots = [v if weights[v] else None for v in range(256)]
    leaves = sum(1 for s in slots if s is not None)
    for _ in range(leaves - 1):
        smallest, second = two_lightest(slots, weights)
        slots[smallest] = (slots[smallest], slots[second])
        weights[smallest] += weights[second]
        slots[second] = None
    root = next(s for s in slots if s is not None)
    codes = {}
    stack = [(root, "")]
    while stack:
        node, code = stack.pop()
        if isinstance(node, int):
            codes[node] = code
        else:
            stack.append((node[1], code + "1"))
            stack.append((node[0], code + "0"))
    return codes


def pack(data):
    if not data:
        raise ValueError("an empty source cannot be packed")
    stream = run_length(data)
    counts = [0] * 256
    for b in stream:
        counts[b] += 1
    if sum(1 for c in counts if c) == 1:
        if counts[0] == 0:
            counts[0] = 1
        else:
            counts[1] += 1
    codes = codes_from_counts(counts)
    max_sym = max(v for v in range(256) if counts[v])

    pieces = []
    for s in range(max_sym + 1):
        for bit in codes.get(s, ""):
            pieces.append("0" + bit)  # token 0 or 1: a step
        pieces.append("10")  # token 2: the leaf of symbol s
    if max_sym != 255:
        pieces.append("11")  # token 3: the end
    for b in stream:
        pieces.append(codes[b])
    bits = "".join(pieces)
    total_bits = 8 * 11 + len(bits)
    if total_bits > LARGEST:
        raise ValueError("too large for the format")
    bits += "0" * (-len(bits) % 8)
    body = int(bits, 2).to_bytes(len(bits) // 8, "big") if bits else b""
    return b"QZF" + struct.pack("<ii", len(data), total_bits) + body


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: reference_pack.py source destination\n")
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    with open(argv[2], "wb") as f:
        f.write(pack(data))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
