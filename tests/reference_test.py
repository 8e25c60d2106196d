#!/usr/bin/env python3
"""Packs generated sources with the qzf program (mode C) and compares each
packed file byte for byte with reference_pack.py; unpacks it again (mode D)
and compares with the source. Usage: reference_test.py path/to/qzf"""

import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_pack  # noqa: E402


def sources():
    rng = random.Random(20240611)
    out = []

    def add(name, data):
        out.append((name, bytes(data)))

    for n in (1, 2, 10, 11, 100, 511, 512, 513, 1023, 1024, 1025, 5000, 20000):
        add("random %d" % n, rng.randbytes(n))

    words = [b"the", b"packer", b"reads", b"a", b"file", b"and", b"writes", b"codes",
             b"tree", b"  ", b"\n", b"\t", b"of", b"run", b"bytes", b"1024"]
    for n in (511, 512, 513, 1023, 1024, 1025, 4000):
        text = bytearray()
        while len(text) < n:
            text += rng.choice(words) + b" "
        add("text %d" % n, text[:n])

    for n in (511, 512, 513, 1023, 1024, 1025, 6000):
        runs = bytearray()
        while len(runs) < n:
            runs += bytes((rng.choice((0x1B, 0xFF, 0x00, 0x41, rng.randrange(256))),)) * \
                rng.choice((1, 2, 3, 4, 5, 255, 256, 257, 259, 260, rng.randrange(1, 800)))
        add("long runs %d" % n, runs[:n])
    add("one run of 70000", b"\x1b" * 70000)

    for n in (511, 512, 513, 1023, 1024, 1025, 3000):
        heavy = bytes(rng.choice((0x1B, 0x1B, 0xFF, 0xFF, 0x1B, rng.randrange(256)))
                      for _ in range(n))
        add("heavy in 1B and FF %d" % n, heavy)

    for v in (0x00, 0x01, 0x1B, 0x41, 0xFE, 0xFF):
        for n in (1, 2, 3, 4, 5, 255, 256, 257, 258, 259, 260, 511, 512, 513, 1024):
            add("single value %02X x %d" % (v, n), bytes((v,)) * n)

    add("all 256 values", range(256))
    add("all 256 values, descending", range(255, -1, -1))
    add("all 256 values, four each", [v for v in range(256) for _ in range(4)])
    add("all 256 values, shuffled x 4", rng.sample(list(range(256)) * 4, 1024))
    add("values 0 and 1", b"\x00\x01" * 300)
    add("signature, ten bytes", b"QZF\x01\x02\x03\x04\x05\x06\x1b")
    add("signature, lone escapes", b"QZF\x1bA\x1bB\x1b")

    # Fibonacci counts give long codes.
    fib = bytearray()
    a, b = 1, 1
    for i in range(18):
        fib += bytes((7 * i + 2,)) * a
        a, b = b, a + b
    add("Fibonacci counts", rng.sample(list(fib), len(fib)))
    return out


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: reference_test.py path/to/qzf\n")
        return 2
    qzf = os.path.abspath(argv[1])
    failures = 0
    cases = sources()
    with tempfile.TemporaryDirectory(prefix="qzf-reference-") as work:
        temp = os.path.join(work, "temp")
        os.mkdir(temp)
        env = dict(os.environ)
        env["TEMP"] = temp
        env.pop("TMP", None)
        src = os.path.join(work, "source.bin")
        packed = os.path.join(work, "packed.qzf")
        unpacked = os.path.join(work, "unpacked.bin")
        for name, data in cases:
            with open(src, "wb") as f:
                f.write(data)
            expected = reference_pack.pack(data)
            run = subprocess.run([qzf, src, packed, "C"], env=env, cwd=work,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if run.returncode != 0:
                print("FAIL %s: C exited %d: %s" % (name, run.returncode,
                                                    run.stderr.decode(errors="replace")))
                failures += 1
                continue
            with open(packed, "rb") as f:
                got = f.read()
            if got != expected:
                at = first_difference(got, expected)
                print("FAIL %s: %d bytes, reference %d; first difference at byte %d: "
                      "%s vs %s" % (name, len(got), len(expected), at,
                                    got[at:at + 8].hex(" "), expected[at:at + 8].hex(" ")))
                failures += 1
            run = subprocess.run([qzf, packed, unpacked, "D"], env=env, cwd=work,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            with open(unpacked, "rb") as f:
                back = f.read()
            if run.returncode != 0 or back != data:
                print("FAIL %s: D exited %d, %d bytes back of %d" % (
                    name, run.returncode, len(back), len(data)))
                failures += 1
            left = os.listdir(temp)
            if left:
                print("FAIL %s: left in TEMP: %s" % (name, left))
                failures += 1
                for entry in left:
                    os.remove(os.path.join(temp, entry))
    print("%d sources, %d failures" % (len(cases), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
