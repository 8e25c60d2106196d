#!/usr/bin/python3
# tests/qzf_info_test.py
# Tests that qzf-info lists the members of packed files right, pins its
# --porcelain output, gives the exit statuses of --test (a file never packed,
# cut or changed fails, as does a member that decodes to another size than
# its header stores), --version and a wrong command line, writes the unpacked
# bytes with --cat as unpacking does, reads standard input ("-", pipes
# included) and several files in one call, gives a reason for every failure,
# and never writes a file.
#
# Usage: qzf_info_test.py QZF_INFO QZF VERSION [unittest options]

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import reference_pack

if len(sys.argv) < 4:
    sys.exit("usage: qzf_info_test.py QZF_INFO QZF VERSION [unittest options]")
QZF_INFO = os.path.abspath(sys.argv.pop(1))
QZF = os.path.abspath(sys.argv.pop(1))
VERSION = sys.argv.pop(1)


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


# Hand-derived packed files (the decoder's fixtures).
AA15 = "AA " * 15
# 41 42: bit count 230, 29 bytes.
TWO = h("51 5A 46  02 00 00 00  E6 00 00 00" + AA15 + "AA 98 B8")
# A hundred 41: bit count 305, 39 bytes.
HUNDRED = h("51 5A 46  64 00 00 00  31 01 00 00" + "AA " * 6 + "A8" + "AA " * 9 + "A5" +
            "AA " * 8 + "A4 B5 80")
# One byte 41: bit count 227, 29 bytes, its last byte holding fill bits.
ONE_41 = h("51 5A 46  01 00 00 00  E3 00 00 00  6A" + AA15 + "A2 C0")
# One byte 00: bit count 99, 13 bytes.
ONE_00 = h("51 5A 46  01 00 00 00  63 00 00 00  62 E0")
# ONE_41 with a bit count below the header's own 88 bits: damaged as loaded.
SHORT_COUNT = h("51 5A 46  01 00 00 00  57 00 00 00  6A" + AA15 + "A2 C0")
# ONE_41 with a stored size of 2: decodes in full to one byte.
STORES_TWO = h("51 5A 46  02 00 00 00  E3 00 00 00  6A" + AA15 + "A2 C0")
# 15600 bytes packed by the second packer, their header then made to say 15602.
DATA_15600 = bytes((i * 7 + i // 13) % 251 for i in range(15600))
STORES_15602 = bytearray(reference_pack.pack(DATA_15600))
STORES_15602[3:7] = struct.pack("<i", 15602)
STORES_15602 = bytes(STORES_15602)
TEXT = b"This file was never packed.\n" * 3

FIXTURES = {
    "two.qzf": TWO + HUNDRED,
    "tail.qzf": ONE_41 + b"\x7e",
    "tails.qzf": ONE_00 + h("01 02 03 04 05"),
    "cut.qzf": TWO + HUNDRED[:-1],
    "short.qzf": SHORT_COUNT,
    "empty": b"",
    "plain.txt": b"QZF plain.",  # 10 bytes: too short to be packed
    "text": TEXT,
    "cut10.qzf": TWO[:10],
    "first-byte.qzf": b"R" + TWO[1:],
    "stores-two.qzf": STORES_TWO + TWO,
    "15602.qzf": STORES_15602,
}


# What each fixture unpacks to, and its exit status when read in full.
UNPACKED = {
    "two.qzf": (b"AB" + b"A" * 100, 0),
    "tail.qzf": (b"A\x7e", 0),
    "tails.qzf": (h("00 01 02 03 04 05"), 0),
    "plain.txt": (b"QZF plain.", 0),
    "empty": (b"", 0),
    "cut.qzf": (b"AB", 6),  # the first member, then nothing of the damaged one
    "short.qzf": (b"", 6),
    # Unpacking decodes by the bit counts and copies plain data: these are
    # no failures of --cat.
    "text": (TEXT, 0),
    "first-byte.qzf": (b"R" + TWO[1:], 0),
    "stores-two.qzf": (b"AAB", 0),
    "15602.qzf": (DATA_15600, 0),
}

DAMAGED = "a packed member is damaged"
NOT_PACKED = "not a packed file"
SIZE_DIFFERS = DAMAGED + ": the member at offset 0 decodes to {}, its header stores {}"


def member(offset, kind, size, bits, decoded, state="ok"):
    return "\t".join(["member", str(offset), kind, str(size), str(bits), str(decoded), state])


def total(members, file_size, decoded, state="ok"):
    return "\t".join(["total", str(members), str(file_size), str(decoded), state])


class QzfInfoTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="qzf-info-test-")
        self.addCleanup(self.dir.cleanup)
        for name, data in FIXTURES.items():
            with open(self.path(name), "wb") as f:
                f.write(data)
        self.before = self.snapshot()

    def tearDown(self):
        self.assertEqual(self.snapshot(), self.before, "qzf-info changed the folder")

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def snapshot(self):
        out = {}
        for name in sorted(os.listdir(self.dir.name)):
            st = os.stat(self.path(name))
            with open(self.path(name), "rb") as f:
                out[name] = (f.read(), st.st_mtime_ns)
        return out

    def run_info(self, *args, text=True, **kwargs):
        env = dict(os.environ, TEMP=self.dir.name, TMP=self.dir.name)
        if "stdout" not in kwargs:
            kwargs["stdout"] = subprocess.PIPE
        return subprocess.run([QZF_INFO, *args], cwd=self.dir.name, env=env,
                              stderr=subprocess.PIPE, text=text, timeout=60, **kwargs)

    def run_from_file(self, name, *args):
        """qzf-info with standard input redirected from the fixture name."""
        with open(self.path(name), "rb") as f:
            return self.run_info(*args, text=False, stdin=f)

    def test_porcelain_output_is_pinned(self):
        cases = [
            ("two packed members", "two.qzf", 0,
             [member(0, "packed", 2, 230, 2), member(29, "packed", 100, 305, 100),
              total(2, 68, 102)], None),
            ("a packed member, then one plain byte", "tail.qzf", 0,
             [member(0, "packed", 1, 227, 1), member(29, "plain", "-", "-", 1),
              total(2, 30, 2)], None),
            ("a packed member, then several plain bytes", "tails.qzf", 0,
             [member(0, "packed", 1, 99, 1), member(13, "plain", "-", "-", 5),
              total(2, 18, 6)], None),
            ("plain data beginning with the signature", "plain.txt", 1,
             [member(0, "plain", "-", "-", 10), total(1, 10, 10, "failed")], NOT_PACKED),
            ("an empty file", "empty", 1, [total(0, 0, 0, "failed")], NOT_PACKED),
            ("the second member's data runs out", "cut.qzf", 6,
             [member(0, "packed", 2, 230, 2), member(29, "packed", 100, 305, 0, "damaged"),
              total(2, 67, 2, "damaged")], DAMAGED),
            ("a member damaged as it is loaded", "short.qzf", 6,
             [member(0, "packed", 1, 87, 0, "damaged"), total(1, 29, 0, "damaged")], DAMAGED),
            # Decoded in full: reading goes on to the next member.
            ("a member decodes to less than it stores", "stores-two.qzf", 6,
             [member(0, "packed", 2, 227, 1, "damaged"), member(29, "packed", 2, 230, 2),
              total(2, 58, 3, "damaged")], SIZE_DIFFERS.format("1 byte", 2)),
        ]
        for name, file, status, lines, error in cases:
            with self.subTest(name):
                r = self.run_info("--porcelain", file)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, "".join(line + "\n" for line in lines))
                self.assertEqual(r.stderr, "" if error is None else f"qzf-info: {file}: {error}\n")

    def test_listing_shows_the_same_members(self):
        r = self.run_info("two.qzf")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [line.split() for line in r.stdout.splitlines()]
        self.assertEqual(rows[1:3], [["0", "packed", "2", "230", "2"],
                                     ["29", "packed", "100", "305", "100"]])
        self.assertEqual(r.stdout.splitlines()[-1], "2 members, 68 bytes, unpacking to 102 bytes")
        r = self.run_info("cut.qzf")
        self.assertEqual(r.returncode, 6)
        self.assertEqual(r.stdout.splitlines()[2].split(),
                         ["29", "packed", "100", "305", "0", "damaged"])
        # Stored and decoded sizes side by side where they differ.
        r = self.run_info("15602.qzf")
        self.assertEqual(r.returncode, 6)
        lines = r.stdout.splitlines()
        bits = struct.unpack("<i", STORES_15602[7:11])[0]
        self.assertEqual(lines[1].split(), ["0", "packed", "15602", str(bits), "15600", "damaged"])
        self.assertEqual(lines[-1], f"1 member, {len(STORES_15602)} bytes, unpacking to 15600 "
                         "bytes (damaged)")
        r = self.run_info("text")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.splitlines()[-1], f"1 member, {len(TEXT)} bytes, unpacking to "
                         f"{len(TEXT)} bytes (not a packed file)")

    def test_test_mode_exit_statuses(self):
        note = "note: {} of plain data after the last packed member"
        cases = [
            ("two packed members", "two.qzf", 0, None),
            ("plain data after the last member", "tail.qzf", 0, note.format("1 byte")),
            ("several plain bytes after it", "tails.qzf", 0, note.format("5 bytes")),
            ("a file never packed", "text", 1, NOT_PACKED),
            ("ten bytes beginning with the signature", "plain.txt", 1, NOT_PACKED),
            ("an empty file", "empty", 1, NOT_PACKED),
            ("a packed file cut to 10 bytes", "cut10.qzf", 1, NOT_PACKED),
            ("a packed file whose first byte changed", "first-byte.qzf", 1, NOT_PACKED),
            ("a member's data runs out", "cut.qzf", 6, DAMAGED),
            ("a member damaged as it is loaded", "short.qzf", 6, DAMAGED),
            ("decodes to 1 byte, stores 2", "stores-two.qzf", 6, SIZE_DIFFERS.format("1 byte", 2)),
            ("decodes to 15600 bytes, stores 15602", "15602.qzf", 6,
             SIZE_DIFFERS.format("15600 bytes", 15602)),
            ("no such file", "missing", 3, "No such file or directory"),
            ("a folder", ".", 3, "Is a directory"),
        ]
        for name, file, status, message in cases:
            with self.subTest(name):
                r = self.run_info("--test", file)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "" if message is None else
                                 f"qzf-info: {file}: {message}\n")
                if os.path.isfile(self.path(file)):
                    r = self.run_from_file(file, "--test", "-")
                    self.assertEqual(r.returncode, status, "the same from standard input")
                    self.assertEqual(r.stderr.decode(), "" if message is None else
                                     f"qzf-info: (stdin): {message}\n")

    def test_unpacking_is_not_made_strict(self):
        with tempfile.TemporaryDirectory(prefix="qzf-info-unpack-") as work:
            for file in ["15602.qzf", "text"]:
                with self.subTest(file):
                    source = os.path.join(work, file)
                    with open(source, "wb") as f:
                        f.write(FIXTURES[file])
                    r = subprocess.run([QZF, source, source + ".out", "d"], cwd=work,
                                       capture_output=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(source + ".out", "rb") as f:
                        self.assertEqual(f.read(), UNPACKED[file][0])

    def test_a_file_the_program_packed(self):
        data = bytes(range(256)) * 20 + b"\x1b" * 300 + b"tail"
        with tempfile.TemporaryDirectory(prefix="qzf-info-pack-") as work:
            with open(os.path.join(work, "data"), "wb") as f:
                f.write(data)
            packed = subprocess.run([QZF, "data", "data.qzf", "c"], cwd=work,
                                    env=dict(os.environ, TEMP=work), capture_output=True,
                                    timeout=60)
            self.assertEqual(packed.returncode, 0, packed.stderr)
            size = os.path.getsize(os.path.join(work, "data.qzf"))
            r = subprocess.run([QZF_INFO, "--porcelain", os.path.join(work, "data.qzf")],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        first, summary = r.stdout.splitlines()
        fields = first.split("\t")
        self.assertEqual(fields[:4], ["member", "0", "packed", str(len(data))])
        self.assertEqual((int(fields[4]) + 7) // 8, size, "the bit count ends in the last byte")
        self.assertEqual(fields[5:], [str(len(data)), "ok"])
        self.assertEqual(summary, total(1, size, len(data)))

    def test_version_help_and_wrong_command_lines(self):
        r = self.run_info("--version")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"qzf-info {VERSION}\n", ""))
        r = self.run_info("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--porcelain", r.stdout)
        self.assertIn("--test", r.stdout)
        for args in [(), ("--list", "two.qzf"), ("--test",), ("--porcelain",),
                     ("--cat", "--test", "two.qzf"), ("--porcelain", "--cat", "two.qzf"),
                     ("--test", "-", "two.qzf", "-")]:
            with self.subTest(args):
                r = self.run_info(*args)
                self.assertEqual(r.returncode, 64)
                self.assertEqual(r.stdout, "")
                self.assertIn("Usage: qzf-info", r.stderr)
        # After "--" a name beginning with "-" is a file.
        with open(self.path("-p"), "wb") as f:
            f.write(TWO)
        self.before = self.snapshot()
        r = self.run_info("--porcelain", "--", "-p")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], total(1, 29, 2))

    def test_cat_writes_the_unpacked_bytes(self):
        for name, (data, status) in UNPACKED.items():
            with self.subTest(name):
                r = self.run_info("--cat", name, text=False)
                self.assertEqual((r.returncode, r.stdout), (status, data), r.stderr)
                expected = b"" if status == 0 else f"qzf-info: {name}: {DAMAGED}\n".encode()
                self.assertEqual(r.stderr, expected)
        # Several files: one stream, every file written even after a failure,
        # and the status of the first file that failed.
        cases = [
            (["two.qzf", "tail.qzf", "plain.txt"], 0, []),
            (["cut.qzf", "missing", "tail.qzf"], 6,
             [f"cut.qzf: {DAMAGED}", "missing: No such file or directory"]),
            (["missing", "short.qzf", "tails.qzf"], 3,
             ["missing: No such file or directory", f"short.qzf: {DAMAGED}"]),
        ]
        for files, status, errors in cases:
            with self.subTest(files):
                r = self.run_info("--cat", *files, text=False)
                self.assertEqual(r.returncode, status)
                self.assertEqual(r.stdout, b"".join(UNPACKED.get(f, (b"",))[0] for f in files))
                self.assertEqual(r.stderr.decode().splitlines(),
                                 [f"qzf-info: {e}" for e in errors])

    def test_cat_when_standard_output_fails(self):
        with open("/dev/full", "wb") as full:
            r = self.run_info("--cat", "two.qzf", "tail.qzf", stdout=full)
        self.assertEqual(r.returncode, 5)
        self.assertEqual(r.stderr, "qzf-info: standard output: No space left on device\n")
        r = self.run_info("--cat", "two.qzf", stdout=subprocess.DEVNULL,
                          pass_fds=(), preexec_fn=lambda: os.close(1))
        self.assertEqual(r.returncode, 4)
        self.assertEqual(r.stderr, "qzf-info: standard output: Bad file descriptor\n")

    def test_standard_input_from_a_file(self):
        for args in [("--cat",), ("--cat", "-")]:
            with self.subTest(args):
                r = self.run_from_file("two.qzf", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, UNPACKED["two.qzf"][0], b""))
        r = self.run_from_file("tail.qzf", "--porcelain", "-")
        self.assertEqual(r.stdout.decode(), member(0, "packed", 1, 227, 1) + "\n" +
                         member(29, "plain", "-", "-", 1) + "\n" + total(2, 30, 2) + "\n")
        r = self.run_from_file("cut.qzf", "--test", "-")
        self.assertEqual((r.returncode, r.stderr), (6, f"qzf-info: (stdin): {DAMAGED}\n".encode()))
        # "-" among other names, and "./-" for a file of that name.
        with open(self.path("-"), "wb") as f:
            f.write(ONE_00)
        self.before = self.snapshot()
        r = self.run_from_file("two.qzf", "--cat", "tail.qzf", "-", "./-")
        self.assertEqual(r.stdout, b"A\x7e" + UNPACKED["two.qzf"][0] + b"\x00")

    def test_standard_input_from_a_pipe(self):
        for name, (data, status) in UNPACKED.items():
            with self.subTest(name):
                r = self.run_info("--cat", text=False, input=FIXTURES[name])
                self.assertEqual((r.returncode, r.stdout), (status, data))
        r = self.run_info("--porcelain", "-", text=False, input=FIXTURES["two.qzf"])
        self.assertEqual(r.stdout.decode().splitlines(),
                         [member(0, "packed", 2, 230, 2), member(29, "packed", 100, 305, 100),
                          total(2, 68, 102)])
        r = self.run_info("--test", "-", text=False, input=FIXTURES["cut.qzf"])
        self.assertEqual(r.returncode, 6)
        # A large stream through both ends of qzf-info.
        big = (TWO + HUNDRED) * 20000
        r = self.run_info("--cat", "-", text=False, input=big)
        self.assertEqual((r.returncode, len(r.stdout)), (0, 102 * 20000))

    def test_several_files_list_and_test(self):
        r = self.run_info("--porcelain", "two.qzf", "missing", "cut.qzf", "empty")
        self.assertEqual(r.returncode, 6, "the highest status of all")
        self.assertEqual(r.stdout.splitlines(), [
            "file\ttwo.qzf", member(0, "packed", 2, 230, 2), member(29, "packed", 100, 305, 100),
            total(2, 68, 102),
            "file\tmissing",
            "file\tcut.qzf", member(0, "packed", 2, 230, 2),
            member(29, "packed", 100, 305, 0, "damaged"), total(2, 67, 2, "damaged"),
            "file\tempty", total(0, 0, 0, "failed")])
        self.assertEqual(r.stderr.splitlines(), ["qzf-info: missing: No such file or directory",
                                                 f"qzf-info: cut.qzf: {DAMAGED}",
                                                 f"qzf-info: empty: {NOT_PACKED}"])
        r = self.run_info("two.qzf", "tail.qzf")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual([lines[0], lines[5], lines[6]], ["two.qzf:", "", "tail.qzf:"])
        cases = [(["two.qzf", "tail.qzf"], 0), (["two.qzf", "tail.qzf", "empty"], 1),
                 (["missing", "two.qzf"], 3), (["text", "missing"], 3),
                 (["short.qzf", "missing", "two.qzf"], 6), ([".", "cut.qzf"], 6),
                 (["15602.qzf", "text"], 6)]
        for files, status in cases:
            with self.subTest(files):
                r = self.run_info("--test", *files)
                self.assertEqual((r.returncode, r.stdout), (status, ""))
                # A line for every file but two.qzf (tail.qzf's is a note).
                self.assertEqual([line.split(":")[1].strip() for line in r.stderr.splitlines()],
                                 [f for f in files if f != "two.qzf"])

    def test_every_failure_gives_a_reason(self):
        cases = [(("--test", "missing"), 3, "qzf-info: missing: No such file or directory"),
                 (("--test", "."), 3, "qzf-info: .: Is a directory"),
                 (("--porcelain", "no/such/dir/x"), 3,
                  "qzf-info: no/such/dir/x: No such file or directory"),
                 (("--cat", "short.qzf"), 6, f"qzf-info: short.qzf: {DAMAGED}"),
                 (("--test", "bad\nname"), 3, "qzf-info: bad?name: No such file or directory")]
        for args, status, line in cases:
            with self.subTest(args):
                r = self.run_info(*args)
                self.assertEqual(r.returncode, status)
                self.assertEqual(r.stderr, line + "\n")
        r = self.run_info("--test", "-", stdin=subprocess.DEVNULL, preexec_fn=lambda: os.close(0))
        self.assertEqual((r.returncode, r.stderr), (3, "qzf-info: (stdin): Bad file descriptor\n"))


if __name__ == "__main__":
    unittest.main()
