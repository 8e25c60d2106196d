#!/usr/bin/env python3
"""docs/FORMAT.md against the program: the worked hex examples are the bytes
qzf writes and unpacks, and the reader printed in the document unpacks what
qzf packs.

    format_doc_test.py QZF_BINARY FORMAT_MD"""

import os
import random
import re
import subprocess
import sys
import tempfile

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def hex_block(doc, heading):
    """The first fenced block of hex bytes after the given heading."""
    start = doc.index(heading)
    match = re.compile(r"```\n([0-9A-F \n]+)```").search(doc, start)
    return bytes.fromhex(match.group(1).replace("\n", " "))


def run_qzf(qzf, work, source, dest, mode):
    result = subprocess.run([qzf, source, dest, mode], cwd=work, capture_output=True,
                            env=dict(os.environ, TEMP=work), check=False)
    return result.returncode


def main():
    qzf, doc_path = sys.argv[1], sys.argv[2]
    with open(doc_path, encoding="utf-8") as f:
        doc = f.read()
    code = re.search(r"```python\n(.*?)```", doc, re.S).group(1)
    namespace = {}
    exec(code, namespace)  # pylint: disable=exec-used
    unpack = namespace["unpack"]

    with tempfile.TemporaryDirectory() as work:
        def pack(data):
            src, dst = os.path.join(work, "src"), os.path.join(work, "dst.qzf")
            with open(src, "wb") as f:
                f.write(data)
            status = run_qzf(qzf, work, "src", "dst.qzf", "c")
            check(status == 0, f"packing {data[:8].hex()}... exited {status}")
            with open(dst, "rb") as f:
                return f.read()

        def unpack_with_qzf(packed):
            with open(os.path.join(work, "in.qzf"), "wb") as f:
                f.write(packed)
            status = run_qzf(qzf, work, "in.qzf", "out", "d")
            check(status == 0, f"unpacking exited {status}")
            with open(os.path.join(work, "out"), "rb") as f:
                return f.read()

        examples = [
            ("### The one-byte file", b"\x41", 29),
            ("### The hundred-byte file", b"\x41" * 100, 39),
        ]
        for heading, source, size in examples:
            shown = hex_block(doc, heading)
            check(len(shown) == size, f"{heading}: {len(shown)} bytes shown, not {size}")
            check(shown == pack(source), f"{heading}: shown bytes differ from qzf's")
            check(unpack(shown) == source, f"{heading}: the document's reader disagrees")

        two = hex_block(doc, "### A file of two members")
        check(two == pack(b"\x41") + pack(b"\x00\x03"), "two members: not the two packed files")
        for packed, expected in ((two, b"\x41\x00\x03"), (two + b"\x0a", b"\x41\x00\x03\x0a")):
            check(unpack_with_qzf(packed) == expected, f"qzf unpacks {len(packed)} bytes wrongly")
            check(unpack(packed) == expected, f"the reader unpacks {len(packed)} bytes wrongly")

        # The reader against qzf on sources that reach every token and form:
        # all 256 values (no end token), escapes, long runs, joined members.
        rng = random.Random(7)
        sources = [
            bytes(range(256)) * 3,
            bytes(rng.choice(b"\x1b\x1b\x41\xff\x00") for _ in range(3000)),
            b"".join(bytes([rng.randrange(256)]) * rng.randrange(1, 900) for _ in range(40)),
            b"QZF\x1bABCDEF",  # ten bytes whose run-length stream looks packed
        ]
        for i, source in enumerate(sources):
            packed = pack(source)
            joined = packed + pack(source[::-1]) + b"tail"
            check(unpack(joined) == source + source[::-1] + b"tail", f"reader, source {i}")

    if failures:
        print(f"{len(failures)} failed")
        return 1
    print("FORMAT.md examples and reader agree with qzf")
    return 0


if __name__ == "__main__":
    sys.exit(main())
