#!/usr/bin/python3
# tests/large_files_test.py
# Tests that the built qzf program handles files past the 32-bit sizes:
# sparse plain files of 2^28 and 2^31 bytes and more are copied whole, a
# packed member followed by a huge plain remainder unpacks, sources one
# member cannot hold (2^28 bytes and more, or a bit count past 2^31 - 1) pack
# into several members cut as the library's buffer packing cuts them and
# unpack to the same bytes, and several large packed members in one file all
# unpack.
#
# Usage: large_files_test.py QZF_BINARY [unittest options]   (or QZF=...)
# QZF_LIB names the shared library (libqzf.so) whose qzf_pack_buffer the
# program's packed bytes are compared with.
# The scratch files go to QZF_LARGE_DIR, else the system's temporary dir.

import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

QZF = os.environ.get("QZF", "")
if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
    QZF = sys.argv.pop(1)
QZF = os.path.abspath(QZF) if QZF else ""

GB = 1 << 30
NEEDED_FREE = 12 * GB
RUN_TIMEOUT = 1200
TAIL = b"\x01far end\xff"
MAX_STRETCH = (1 << 28) - 1
MAX_BITS = (1 << 31) - 1


def scratch_base():
    return os.environ.get("QZF_LARGE_DIR") or tempfile.gettempdir()


def sparse_file(path, size, head=b""):
    """A file of size bytes: head, a hole of zeros, and TAIL at its very end."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)
        f.seek(size - len(TAIL))
        f.write(TAIL)


def random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            take = min(left, 16 << 20)
            f.write(os.urandom(take))
            left -= take


def same_content(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def members_of(path):
    """(stored size, bit count) of each member of a packed file, read from
    the headers, one member's end to the next one's start."""
    members = []
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        at = 0
        while at < size:
            f.seek(at)
            header = f.read(11)
            assert header[:3] == b"QZF", "no member at offset %d" % at
            stored, bits = struct.unpack("<ii", header[3:])
            members.append((stored, bits))
            at += (bits + 7) // 8
    return members


def pack_buffer(data):
    """qzf_pack_buffer's bytes for data, through the shared library."""
    lib = ctypes.CDLL(os.environ["QZF_LIB"])
    dst = ctypes.c_void_p()
    size = ctypes.c_size_t()
    status = lib.qzf_pack_buffer(data, ctypes.c_size_t(len(data)), ctypes.byref(dst),
                                 ctypes.byref(size))
    assert status == 0, status
    try:
        return ctypes.string_at(dst, size.value)
    finally:
        lib.qzf_free(dst)


class LargeFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        free = shutil.disk_usage(scratch_base()).free
        if free < NEEDED_FREE:
            reason = ("only %.1f GB free under %s; the large-file tests need %.0f GB"
                      % (free / GB, scratch_base(), NEEDED_FREE / GB))
            print("\n  skipping: " + reason, file=sys.stderr)
            raise unittest.SkipTest(reason)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qzf-large-", dir=scratch_base())
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cwd = os.path.join(self.dir, "work")
        self.temp = os.path.join(self.dir, "temp")
        os.mkdir(self.cwd)
        os.mkdir(self.temp)

    def path(self, name):
        return os.path.join(self.cwd, name)

    def run_qzf(self, src, dst, mode):
        env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "TMP")}
        env["TEMP"] = self.temp
        p = subprocess.run([QZF, src, dst, mode], cwd=self.cwd, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def remove(self, *names):
        for name in names:
            os.unlink(self.path(name))

    def test_sparse_plain_files_are_copied_whole(self):
        for size in ((1 << 28) + 5, (1 << 31) + 5):
            with self.subTest(size=size):
                sparse_file(self.path("src"), size)
                status, out, err = self.run_qzf("src", "dst", "d")
                self.assertEqual((status, err), (0, ""), out[-300:])
                self.assertEqual(os.path.getsize(self.path("dst")), size)
                self.assertTrue(same_content(self.path("src"), self.path("dst")))
                self.assertTrue(out.endswith("Done!\n"), out[-300:])
                self.remove("src", "dst")

    def test_packed_member_followed_by_a_huge_plain_remainder(self):
        data = os.urandom(100_000)
        with open(self.path("small"), "wb") as f:
            f.write(data)
        self.assertEqual(self.run_qzf("small", "small.qzf", "c")[0], 0)
        with open(self.path("small.qzf"), "rb") as f:
            packed = f.read()
        remainder = (1 << 28) + 5
        sparse_file(self.path("src"), len(packed) + remainder, packed)
        sparse_file(self.path("expected"), len(data) + remainder, data)
        status, out, err = self.run_qzf("src", "dst", "d")
        self.assertEqual((status, err), (0, ""), out[-300:])
        self.assertEqual(os.path.getsize(self.path("dst")), len(data) + remainder)
        self.assertTrue(same_content(self.path("expected"), self.path("dst")))

    def assert_packs_into_members(self, size, stored, compare_with_buffer):
        """Packs src (size bytes) over an old destination into members of the
        stored sizes, checks the screen and the round trip, and, when asked,
        the bytes against qzf_pack_buffer's."""
        with open(self.path("dst"), "wb") as f:
            f.write(b"old")
        status, out, err = self.run_qzf("src", "dst", "c")
        self.assertEqual((status, err), (0, ""), out[-300:])
        self.assertEqual(os.listdir(self.temp), [])
        members = members_of(self.path("dst"))
        self.assertEqual([m[0] for m in members], stored)
        self.assertTrue(all(0 < bits <= MAX_BITS for _, bits in members), members)
        packed = os.path.getsize(self.path("dst"))
        self.assertIn("Size before    : %7d\n" % size, out)
        self.assertIn("Size afterwards: %7d\n" % packed, out)
        self.assertTrue(out.endswith("Done!\nFile compressed to %5.2f%% of its original size.\n"
                                     % (packed / size * 100.0)), out[-300:])
        if compare_with_buffer:
            if not os.environ.get("QZF_LIB"):
                self.fail("QZF_LIB names no library to compare with")
            with open(self.path("src"), "rb") as f:
                data = f.read()
            try:
                expected = pack_buffer(data)
            except OSError as e:  # e.g. a sanitizer build, which ctypes cannot load
                self.skipTest("the library does not load here: %s" % e)
            del data
            with open(self.path("dst"), "rb") as f:
                self.assertTrue(f.read() == expected, "the bytes differ from qzf_pack_buffer's")
            del expected
        status, out, err = self.run_qzf("dst", "back", "d")
        self.assertEqual((status, err), (0, ""), out[-300:])
        self.assertTrue(same_content(self.path("src"), self.path("back")))
        self.assertEqual(os.listdir(self.temp), [])
        self.remove("src", "dst", "back")

    def test_sources_past_one_member_pack_into_several(self):
        # Zeros fit their bit count: each member takes the longest stretch.
        for size in (1 << 28, (1 << 31) + 5):
            with self.subTest(size=size):
                sparse_file(self.path("src"), size)
                whole, rest = divmod(size, MAX_STRETCH)
                self.assert_packs_into_members(size, [MAX_STRETCH] * whole + [rest],
                                               size == 1 << 28)

    def test_source_whose_bit_count_would_pass_31_bits_is_halved(self):
        # Random bytes cost about 8 bits each plus their share of escapes:
        # 2^28 - 1 of them need about 2.15e9 bits, past 2^31 - 1, so the first
        # member takes half; the second the 2^27 bytes left, which fit.
        random_file(self.path("src"), MAX_STRETCH)
        first = MAX_STRETCH // 2
        self.assert_packs_into_members(MAX_STRETCH, [first, MAX_STRETCH - first], True)

    def test_three_large_packed_members_all_unpack(self):
        sizes = (100 << 20, (100 << 20) + 1, (100 << 20) - 3)
        with open(self.path("joined"), "wb") as joined, \
                open(self.path("expected"), "wb") as expected:
            for i, size in enumerate(sizes):
                name = "part%d" % i
                random_file(self.path(name), size)
                status, out, err = self.run_qzf(name, name + ".qzf", "c")
                self.assertEqual((status, err), (0, ""), out[-300:])
                for src, dst in ((name, expected), (name + ".qzf", joined)):
                    with open(self.path(src), "rb") as f:
                        shutil.copyfileobj(f, dst, 16 << 20)
                self.remove(name, name + ".qzf")
        status, out, err = self.run_qzf("joined", "dst", "d")
        self.assertEqual((status, err), (0, ""), out[-300:])
        self.assertEqual(os.path.getsize(self.path("dst")), sum(sizes))
        self.assertTrue(same_content(self.path("expected"), self.path("dst")))


if __name__ == "__main__":
    if not QZF or not os.access(QZF, os.X_OK):
        sys.exit("usage: large_files_test.py QZF_BINARY (or set QZF)")
    unittest.main()
