#!/usr/bin/python3
# tests/threads_cli_test.py
# Tests that unpacking on several threads (QZF_THREADS) gives exactly what
# one thread gives: destination bytes (or the old destination kept), exit
# status and the screen's text on pipes, for corpora cut from files on the
# machine and for edge cases: many members, large ones, damage at the start,
# in the middle and at the end, truncation, plain data, tiny files, the
# 11-byte rule, trailing bytes, and sources that are pipes; and into a
# FIFO, which keeps what a failed run wrote, the same bytes on damage.
#
# Usage: threads_cli_test.py QZF_BINARY [unittest options]

import os
import subprocess
import sys
import threading
import unittest

import cli_test
from cli_test import (DAMAGED_LATE, RUN_TIMEOUT, CliTest, member, no_runs, random_bytes, read,
                      varied, write)

THREAD_COUNTS = ("2", "3", "8")
FIFO_THREAD_COUNTS = ("2", "3", "8", "15")
OLD = b"the destination as it was"


class FifoReader:
    """Reads everything written into the FIFO at path until close(). The
    reader holds a write end of its own, so that a run that never opens the
    FIFO leaves nobody waiting."""

    def __init__(self, path):
        self.received = b""
        self._read = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self._write = os.open(path, os.O_WRONLY)
        os.set_blocking(self._read, True)
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        parts = []
        while True:
            part = os.read(self._read, 1 << 16)
            if not part:
                break
            parts.append(part)
        self.received = b"".join(parts)

    def close(self):
        """The bytes received, once every writer has closed the FIFO."""
        os.close(self._write)
        self._thread.join()
        os.close(self._read)
        return self.received


def files_under(top, limit, largest):
    """Up to limit bytes of the regular files under top (each at most
    largest bytes), in name order: the same bytes on the same machine."""
    out = bytearray()
    for root, dirs, names in os.walk(top):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            try:
                if not os.path.isfile(path) or os.path.islink(path):
                    continue
                if os.path.getsize(path) > largest:
                    continue
                with open(path, "rb") as f:
                    out += f.read()
            except OSError:
                continue
            if len(out) >= limit:
                return bytes(out[:limit])
    return bytes(out)


class ThreadCountTest(CliTest):
    def packed(self, data, name):
        return cli_test.pack(self.s, data, name)

    def unpack(self, content, threads, kind="file"):
        """(status, stdout, stderr, destination) of one unpacking: from a
        file or a pipe into a file, or from a file into a FIFO (destination:
        the bytes it received)."""
        write(self.s.file("dst"), OLD)
        env = self.s.env(QZF_THREADS=threads)
        if kind == "fifo":
            write(self.s.file("src"), content)
            if not os.path.exists(self.s.file("fifo")):
                os.mkfifo(self.s.file("fifo"))
            reader = FifoReader(self.s.file("fifo"))
            try:
                p = subprocess.run([cli_test.QZF, "src", "fifo", "d"], cwd=self.s.cwd, env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=RUN_TIMEOUT)
            finally:
                received = reader.close()
            return p.returncode, p.stdout, p.stderr, received
        if kind == "file":
            write(self.s.file("src"), content)
            p = subprocess.run([cli_test.QZF, "src", "dst", "d"], cwd=self.s.cwd, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=RUN_TIMEOUT)
        else:
            p = subprocess.run([cli_test.QZF, "/dev/stdin", "dst", "d"], cwd=self.s.cwd, env=env,
                               input=content, capture_output=True, timeout=RUN_TIMEOUT)
        return p.returncode, p.stdout, p.stderr, read(self.s.file("dst"))

    def check_all(self, cases, kinds=("file",), counts=THREAD_COUNTS):
        for label, content in cases:
            for kind in kinds:
                expected = self.unpack(content, "1", kind)
                for threads in counts:
                    with self.subTest(case=label, kind=kind, threads=threads):
                        got = self.unpack(content, threads, kind)
                        self.assertEqual(got[:3], expected[:3])
                        # Not assertEqual: a failure would print megabytes.
                        self.assertTrue(got[3] == expected[3], "destination bytes differ")
                        self.assertNoIntermediate()
        return expected

    def test_corpora_and_members(self):
        text = files_under("/usr/include", 3 << 20, 1 << 20)
        binaries = files_under("/usr/bin", 3 << 20, 256 << 10)
        self.assertGreater(len(text), 1 << 20)
        self.assertGreater(len(binaries), 1 << 20)
        small = [self.packed(varied(20_000 + 7919 * i, i), "p%d" % i) for i in range(12)]
        many = b"".join(small)
        # A member large enough to be decoded in chunks (over 4 MiB packed).
        large = self.packed(random_bytes(5 << 20, 3), "large")
        # One whose stored size is beyond what is decoded at once.
        huge = self.packed(varied(14 << 20, 4), "huge")
        # Headers that store less than their members decode to: held at
        # once by what they store, such members would pass the memory bound.
        runs = self.packed(bytes(3 << 20) + varied(50_000, 7), "lying")
        lying = runs[:3] + (1000).to_bytes(4, "little") + runs[7:]
        cases = [
            ("members storing less than they decode to", lying + small[3] + lying + lying),
            ("text", self.packed(text, "text")),
            ("binaries", self.packed(binaries, "bin")),
            ("runs", self.packed(bytes(3 << 20) + varied(500_000, 5), "runs")),
            ("no runs", self.packed(no_runs(200_000, 6), "noruns")),
            ("many members", many),
            ("many members, a large one among them", small[0] + large + many + large),
            ("a member over the budget between small ones", small[1] + huge + small[2]),
        ]
        self.check_all(cases, kinds=("file", "pipe"))
        got = self.unpack(cases[1][1], "8")
        self.assertEqual(got[0], 0)
        self.assertTrue(got[3] == text)

    def test_damage_truncation_plain_and_tails(self):
        a = self.packed(varied(60_000, 11), "a")
        b = self.packed(varied(90_000, 12), "b")
        # A header whose bit count cannot hold the header.
        broken = b"QZF" + (5).to_bytes(4, "little") + (40).to_bytes(4, "little") + bytes(8)
        cases = [
            ("damaged at the start", DAMAGED_LATE + a),
            ("damaged tree first", member(3, "11 11 11") + a),
            ("damaged in the middle", a + b + DAMAGED_LATE + a),
            ("changed bytes in the middle", a + b[:len(b) // 2] + bytes(64) + b[len(b) // 2:] + a),
            ("damaged at the end", a + b + DAMAGED_LATE),
            ("broken header after members", a + broken + b),
            ("truncated", a + b[:len(b) // 2]),
            ("truncated in the header", a + b[:9]),
            ("plain", varied(100_000, 13)),
            ("plain, signature at 0 too short", b"QZF" + bytes(7)),
            ("tiny", b"Q"),
            ("empty", b""),
            ("11-byte rule: header alone", b[:11]),
            ("after members, ten bytes from QZF", a + b"QZF" + bytes(7)),
            ("after members, QZ", a + b + b"QZ"),
            ("packed then plain tail", a + b + varied(5_000, 14)),
            ("packed then a tail of the signature", a + b"QZFQZFQZFQZFQZF"),
        ]
        self.check_all(cases, kinds=("file", "pipe"))
        damaged = self.unpack(cases[2][1], "8")
        self.assertEqual((damaged[0], damaged[3]), (6, OLD))
        tail = self.unpack(cases[-2][1], "3")
        self.assertEqual(tail[0], 0)
        self.assertTrue(tail[3] == varied(60_000, 11) + varied(90_000, 12) + varied(5_000, 14))

    def test_damage_into_a_fifo(self):
        # A FIFO keeps every byte a failed run wrote: the bytes decoded
        # before the damage, then the one the damage hands out (the escape
        # of an escape group cut short, else 0), and nothing for damage met
        # as a member loads.
        one = self.packed(b"A", "one")
        escapes = self.packed(b"\x1b" * 4, "escapes")
        a = self.packed(varied(60_000, 31), "a")
        # Runs of escapes between other bytes: most cuts fall in a group.
        groups = self.packed(b"".join(b"\x1b" * (1 + i % 5) + bytes([i % 7]) * (i % 9)
                                      for i in range(20_000)), "groups")
        broken = b"QZF" + (5).to_bytes(4, "little") + (40).to_bytes(4, "little") + bytes(8)
        cases = [
            ("an escape group cut short", escapes[:-1], b"\x1b"),
            ("a later member damaged as it loads", one + b"QZF\x01\0\0\0\x3d\x01\0\0", b"A"),
            ("a later tree description cut short", one + member(3, "00 00 00"), b"A"),
            ("a later tree that leads nowhere", one + member(3, "11 11 11"), b"A\0"),
            ("a broken header after members", one + a + broken + a, b"A" + varied(60_000, 31)),
            ("a path no leaf ends, after members", one + DAMAGED_LATE,
             b"A" + bytes(16_001)),
            ("groups cut in the middle", groups[:len(groups) // 2], None),
            ("groups cut near the end", a + groups[:-3], None),
            ("a member cut in its middle after others", a + one + a[:len(a) // 2], None),
        ]
        for label, content, received in cases:
            with self.subTest(case=label, threads="1"):
                expected = self.unpack(content, "1", "fifo")
                self.assertEqual(expected[0], 6)
                self.assertEqual(expected[2], cli_test.FAILURE.encode())
                if received is not None:
                    self.assertEqual(expected[3], received)
        self.check_all([c[:2] for c in cases], kinds=("fifo",), counts=FIFO_THREAD_COUNTS)

    def test_large_members_in_rounds(self):
        # Members that store more than is decoded at once: decoded in rounds
        # of chunks from a window that moves along them, the rest left to
        # one decoder where the rounds cannot go on.
        text = files_under("/usr/include", 24 << 20, 1 << 20)
        if len(text) < 20 << 20:
            text += varied((24 << 20) - len(text), 21)
        big = self.packed(text, "big")
        small = self.packed(varied(30_000, 22), "small")
        runs = self.packed(bytes(20 << 20) + varied(3 << 20, 23), "runs")
        # A byte changed two thirds in: other symbols from there, the same
        # for every count.
        changed = bytearray(big)
        changed[len(big) * 2 // 3] ^= 0x5A
        cases = [
            ("one large member", big),
            ("large, small ones, a plain tail", big + small + big + varied(7_000, 24)),
            ("large, run-heavy", runs + small),
            ("large, a byte changed", bytes(changed)),
            ("large, truncated near its end", big[:-5]),
            ("large, truncated in the middle", big[:len(big) // 2]),
            ("large, then damage", big + DAMAGED_LATE),
        ]
        self.check_all(cases, kinds=("file", "pipe"))
        whole = self.unpack(big + small, "8")
        self.assertEqual(whole[0], 0)
        self.assertTrue(whole[3] == text + varied(30_000, 22))
        cut = self.unpack(big[:len(big) // 2], "8")
        self.assertEqual((cut[0], cut[3]), (6, OLD))
        # What a FIFO receives from rounds that meet damage or the end;
        # and from a member cut inside an escape group, whose bytes (letters
        # and escapes, no 0) tell the escape handed out at the cut from a 0.
        letters = bytes(0x1B if v < 32 else 0x41 + v % 15 for v in range(256))
        escapes = random_bytes(15 << 20, 25).translate(letters)
        packed = self.packed(escapes, "escapes")
        for cut in range(len(packed) // 2, len(packed) // 2 + 40):
            last = self.unpack(packed[:cut], "1", "fifo")[3][-1:]
            if last == b"\x1b":
                break
        self.assertEqual(last, b"\x1b", "no cut inside an escape group")
        self.check_all(cases[3:] + [("large, cut inside an escape group", packed[:cut])],
                       kinds=("fifo",), counts=FIFO_THREAD_COUNTS)


if __name__ == "__main__":
    if not cli_test.QZF or not os.access(cli_test.QZF, os.X_OK):
        sys.exit("usage: threads_cli_test.py QZF_BINARY")
    unittest.main()
