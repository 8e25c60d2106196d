#!/usr/bin/python3
# tests/cli_test.py
# Tests that the built qzf program behaves as a whole: command line, screens
# on a pipe and on a terminal, exit statuses, round trips, failing writes,
# the replacement of the destination and the intermediate file.
#
# Usage: cli_test.py QZF_BINARY [unittest options]   (or QZF=... cli_test.py)

import errno
import os
import random
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from decimal import ROUND_HALF_UP, Decimal

QZF = os.environ.get("QZF", "")
if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
    QZF = sys.argv.pop(1)
QZF = os.path.abspath(QZF) if QZF else ""

SYNTAX_TAIL = " oldFile newFile {c|d}"
FAILURE = "***Sorry, an error occured!\n"
SAME_PATH = "***Sorry, source and destination files must be different!\n"
RUN_TIMEOUT = 300


# ---- helpers ----------------------------------------------------------------

def dos(path):
    """The expanded form of an absolute host path."""
    out = "C:" + path.replace("/", "\\")
    return "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in out)


def rle(data):
    """The run-length form of data, written independently of the program."""
    out = bytearray()
    i, n = 0, len(data)
    while i < n:
        v = data[i]
        j = i
        while j < n and data[j] == v:
            j += 1
        count = j - i
        out += bytes([0x1B, 0xFF, v]) * (count >> 8)
        r = count & 255
        if v == 0x1B:
            if r == 1:
                out += b"\x1b\x00"
            elif r == 2:
                out += b"\x1b\x01"
            elif r >= 3:
                out += bytes([0x1B, r - 1, 0x1B])
        elif r <= 3:
            out += bytes([v]) * r
        else:
            out += bytes([0x1B, r - 1, v])
        i = j
    return bytes(out)


def percentage(packed, original):
    """The percentage text: the double computed as the program does, then
    rounded half up on its exact decimal expansion, at least 5 wide."""
    value = packed / original * 100.0
    return str(Decimal(value).quantize(Decimal("0.01"), rounding=ROUND_HALF_UP)).rjust(5)


def varied(n, seed):
    """n bytes of runs and noise: short and long runs of assorted values, 0x1B
    and 0xFF among them, between stretches of random bytes."""
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        if rnd.random() < 0.5:
            out += bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 40)))
        else:
            value = rnd.choice([0x1B, 0xFF, 0x00, 0x41, rnd.randrange(256)])
            out += bytes([value]) * rnd.choice([1, 2, 3, 4, 5, 255, 256, 257, 300, 513])
    return bytes(out[:n])


def random_bytes(n, seed):
    return random.Random(seed).randbytes(n)


def no_runs(n, seed):
    """n bytes without 0x1B and without two equal neighbours: the run-length
    form is the data itself."""
    rnd = random.Random(seed)
    values = [v for v in range(256) if v != 0x1B]
    out = bytearray()
    prev = -1
    for _ in range(n):
        v = rnd.choice(values)
        while v == prev:
            v = rnd.choice(values)
        out.append(v)
        prev = v
    return bytes(out)


def write(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# Access and modification times given to sources, with nanoseconds: far from
# now and from each other.
SOURCE_TIMES_NS = (1_111_111_111_123_456_789, 1_222_222_222_987_654_321)


def times_ns(path):
    """Access and modification times; take them before reading the file."""
    st = os.stat(path)
    return st.st_atime_ns, st.st_mtime_ns


def remove(*paths):
    for path in paths:
        if os.path.lexists(path):
            os.unlink(path)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def listing(path):
    return sorted(os.listdir(path))


def temp_leftovers(path):
    return [n for n in os.listdir(path) if n.startswith(("_RLE", "_SRC"))]


def big_random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            take = min(left, 16 << 20)
            f.write(os.urandom(take))
            left -= take


class Scratch:
    """A scratch working directory and a scratch TEMP directory."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="qzf-cli-")
        self.path = os.path.realpath(self._dir.name)
        self.cwd = os.path.join(self.path, "work")
        self.temp = os.path.join(self.path, "temp")
        os.mkdir(self.cwd)
        os.mkdir(self.temp)

    def file(self, name):
        return os.path.join(self.cwd, name)

    def dos(self, name):
        return dos(os.path.join(self.cwd, name))

    def env(self, **changes):
        env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "TMP")}
        env["TEMP"] = self.temp
        for k, v in changes.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def close(self):
        self._dir.cleanup()


def child_setup(umask=None):
    def setup():
        if umask is not None:
            os.umask(umask)
    return setup


def run(scratch, *args, env=None, umask=None, fsize=None):
    """Runs qzf in the scratch working directory with stdout and stderr on
    pipes; returns (status, stdout, stderr) with the texts decoded."""
    argv = [QZF, *args]
    if fsize is not None:
        argv = ["prlimit", "--fsize=%d" % fsize, *argv]
    p = subprocess.run(argv, cwd=scratch.cwd, env=env if env is not None else scratch.env(),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT,
                       preexec_fn=child_setup(umask))
    return (p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1"))


def run_pty(scratch, *args):
    """Runs qzf with stdout and stderr on a pseudo-terminal; returns the
    status and everything the terminal received."""
    master, slave = os.openpty()
    p = subprocess.Popen([QZF, *args], cwd=scratch.cwd, env=scratch.env(), stdin=slave,
                         stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    chunks = []
    deadline = time.monotonic() + RUN_TIMEOUT
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1.0)
            if not ready:
                if p.poll() is not None:
                    break
                continue
            try:
                data = os.read(master, 65536)
            except OSError as e:
                if e.errno == errno.EIO:
                    break
                raise
            if not data:
                break
            chunks.append(data)
    finally:
        os.close(master)
    status = p.wait(timeout=RUN_TIMEOUT)
    return status, b"".join(chunks).decode("latin-1")


def render(text):
    """The screen after text: "\\r" returns to column 1, "\\n" starts a new
    line, other characters overwrite. Lines with trailing blanks dropped."""
    lines = [[]]
    col = 0
    for ch in text:
        if ch == "\r":
            col = 0
        elif ch == "\n":
            lines.append([])
            col = 0
        else:
            line = lines[-1]
            if col < len(line):
                line[col] = ch
            else:
                line.extend(" " * (col - len(line)))
                line.append(ch)
            col += 1
    out = ["".join(line).rstrip(" ") for line in lines]
    if out and out[-1] == "":
        out.pop()
    return out


def bits_to_bytes(bits):
    """A bit string, most significant bit first, zero-filled to whole bytes."""
    bits = bits.replace(" ", "")
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def member(original_size, bits):
    """A packed member: "QZF", the two size fields, then the bits."""
    total = 88 + len(bits.replace(" ", ""))
    return (b"QZF" + original_size.to_bytes(4, "little") + total.to_bytes(4, "little")
            + bits_to_bytes(bits))


# A member whose code tree lacks the branch 11: value 0 has the code 0, value
# 1 the code 10 (tokens 0 2, 1 0 2, then 3 after the highest value). Its
# payload decodes 16,000 zero bytes before the bits 11 lead nowhere.
DAMAGED_LATE = member(16001, "00 10 01 00 10 11" + "0" * 16000 + "11")


def pack(scratch, data, name="packed.qzf"):
    """Packs data with the program and returns the packed bytes."""
    src = scratch.file("pack-src")
    write(src, data)
    status, _, err = run(scratch, "pack-src", name, "c")
    assert status == 0, (status, err)
    os.unlink(src)
    return read(scratch.file(name))


class CliTest(unittest.TestCase):
    def setUp(self):
        self.s = Scratch()
        self.addCleanup(self.s.close)

    def assertNoIntermediate(self):
        self.assertEqual(temp_leftovers(self.s.temp), [], "intermediate file left in TEMP")
        self.assertEqual(temp_leftovers(self.s.cwd), [], "intermediate file left in cwd")


# ---- command line -------------------------------------------------------------

class CommandLineTest(CliTest):
    def test_syntax_line(self):
        write(self.s.file("a"), b"abc")
        syntax = "***Error! Syntax: " + os.path.realpath(QZF) + SYNTAX_TAIL + "\n"
        for args in (["a", "b"], ["a", "b", "c", "d"], ["a", "b", "d", "x"], ["a", "b", "x"],
                     ["a", "b", "1"], [], ["a"]):
            with self.subTest(args=args):
                status, out, err = run(self.s, *args)
                self.assertEqual((status, out, err), (64, "", syntax))
                self.assertEqual(listing(self.s.cwd), ["a"])
                self.assertNoIntermediate()

    def test_mode_is_judged_by_its_first_character(self):
        data = b"hello hello hello\n" * 20
        write(self.s.file("src"), data)
        for mode, packs in (("c", True), ("C", True), ("k", True), ("K", True),
                            ("crunch", True), ("Kilo", True), ("d", False), ("D", False),
                            ("decode", False), ("dump", False)):
            with self.subTest(mode=mode):
                status, out, err = run(self.s, "src", "dst", mode)
                self.assertEqual((status, err), (0, ""))
                verb = "compress" if packs else "decompress"
                self.assertTrue(out.startswith("Just a moment, I'll %s file %s to file %s\n"
                                               % (verb, self.s.dos("src"), self.s.dos("dst"))),
                                out)
                result = read(self.s.file("dst"))
                if packs:
                    self.assertEqual(result[:3], b"QZF")
                else:
                    self.assertEqual(result, data)
                os.unlink(self.s.file("dst"))

    def test_same_path_is_refused(self):
        write(self.s.file("a.txt"), b"precious")
        for dst in ("A.TXT", ".\\a.txt", "sub/../a.txt", "sub\\..\\A.txt", "./a.txt",
                    self.s.file("a.txt"), "C:" + self.s.file("a.txt").replace("/", "\\")):
            for mode in ("c", "d"):
                with self.subTest(dst=dst, mode=mode):
                    status, out, err = run(self.s, "a.txt", dst, mode)
                    self.assertEqual((status, out, err), (64, "", SAME_PATH))
                    self.assertEqual(listing(self.s.cwd), ["a.txt"])
                    self.assertEqual(read(self.s.file("a.txt")), b"precious")
                    self.assertNoIntermediate()

    def test_screen_shows_expanded_paths_files_keep_the_spelling(self):
        os.mkdir(self.s.file("Sub"))
        write(self.s.file("Src.Txt"), b"some text, some text, some text\n" * 5)
        for dst, created in (("out.qzf", "out.qzf"), ("Out.Qzf", "Out.Qzf"),
                             ("Sub\\Mixed.Qzf", "Sub/Mixed.Qzf"),
                             ("./Sub/../lower.qzf", "lower.qzf")):
            with self.subTest(dst=dst):
                status, out, err = run(self.s, "Src.Txt", dst, "c")
                self.assertEqual((status, err), (0, ""))
                expanded = dos(os.path.normpath(os.path.join(self.s.cwd, dst.replace("\\", "/"))))
                first = out.split("\n")[0]
                self.assertEqual(first, "Just a moment, I'll compress file %s to file %s"
                                 % (self.s.dos("Src.Txt"), expanded))
                self.assertTrue(os.path.isfile(self.s.file(created)))
                self.assertEqual(read(self.s.file(created))[:3], b"QZF")
        # Letters keep their case: no folder SUB, so nothing can be made in it.
        status, _, err = run(self.s, "Src.Txt", "SUB\\upper.qzf", "c")
        self.assertEqual((status, err), (3, FAILURE))
        self.assertEqual(listing(self.s.cwd), ["Out.Qzf", "Src.Txt", "Sub", "lower.qzf", "out.qzf"])
        self.assertEqual(listing(self.s.file("Sub")), ["Mixed.Qzf"])

    def test_control_characters_in_names_are_shown_as_question_marks(self):
        name = "a\x1bb\x07c"
        write(self.s.file(name), b"plain bytes")
        status, out, err = run(self.s, name, "out\x7f", "d")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "Just a moment, I'll decompress file %s to file %s\n"
                         "Starting decompression...\nDone!\n"
                         % (self.s.dos("A?B?C"), self.s.dos("OUT?")))
        self.assertEqual(read(self.s.file("out\x7f")), b"plain bytes")


# ---- exit statuses --------------------------------------------------------------

class ExitStatusTest(CliTest):
    def test_failures_give_their_codes_and_touch_nothing(self):
        packed = pack(self.s, varied(20000, 1))
        os.unlink(self.s.file("packed.qzf"))
        write(self.s.file("empty"), b"")
        write(self.s.file("plain"), b"plain data " * 100)
        write(self.s.file("packed"), packed)
        write(self.s.file("truncated"), packed[:len(packed) // 2])
        # "QZF", original size 5, a bit count below the header's own 88 bits.
        write(self.s.file("short-bits"), b"QZF\x05\x00\x00\x00\x28\x00\x00\x00" + b"\x00" * 20)
        write(self.s.file("damaged-late"), DAMAGED_LATE)
        old = b"the old destination\n"
        cases = [
            # (source, destination, mode, status, destination existed before)
            ("missing", "dst", "c", 3, False),
            ("missing", "dst", "d", 3, False),
            ("missing", "dst", "c", 3, True),
            ("missing", "dst", "d", 3, True),
            ("packed", "nofolder/dst", "d", 3, False),
            ("plain", "nofolder\\dst", "c", 3, False),
            ("empty", "dst", "c", 1, False),
            ("empty", "dst", "k", 1, True),
            ("packed", "dst", "c", 2, False),
            ("packed", "dst", "c", 2, True),
            ("truncated", "dst", "d", 6, True),
            ("truncated", "dst", "d", 6, False),
            ("short-bits", "dst", "d", 6, True),
            ("damaged-late", "dst", "d", 6, True),
            ("damaged-late", "dst", "d", 6, False),
        ]
        before = listing(self.s.cwd)
        for src, dst, mode, expected, existed in cases:
            with self.subTest(src=src, dst=dst, mode=mode, existed=existed):
                if existed:
                    write(self.s.file(dst), old, 0o640)
                status, out, err = run(self.s, src, dst, mode)
                self.assertEqual(status, expected, out + err)
                self.assertEqual(err, FAILURE)
                self.assertNotIn("Done!", out)
                if existed:
                    self.assertEqual(read(self.s.file(dst)), old)
                    self.assertEqual(stat.S_IMODE(os.stat(self.s.file(dst)).st_mode), 0o640)
                    os.unlink(self.s.file(dst))
                self.assertEqual(listing(self.s.cwd), before)
                self.assertNoIntermediate()

    def test_success_is_zero(self):
        write(self.s.file("src"), b"x" * 1000)
        self.assertEqual(run(self.s, "src", "p", "c")[0], 0)
        self.assertEqual(run(self.s, "p", "back", "d")[0], 0)
        self.assertEqual(read(self.s.file("back")), b"x" * 1000)
        self.assertNoIntermediate()


# ---- the process boundary -------------------------------------------------------

NOBODY = 65534


def as_nobody(argv):
    """argv run as an unprivileged user (when the tests run as root)."""
    if os.geteuid() != 0:
        return argv
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", *argv]


def open_to_all(scratch):
    """Lets another user reach the scratch folders."""
    for d in (scratch.path, scratch.cwd, scratch.temp):
        os.chmod(d, 0o777)


def feed(path, data):
    """A thread that writes data into the FIFO at path (or into the pipe
    descriptor path), then closes it."""
    import threading

    def run():
        try:
            with open(path, "wb", closefd=True) as f:
                f.write(data)
        except BrokenPipeError:
            pass
    t = threading.Thread(target=run)
    t.start()
    return t


def drain(path, into):
    """A thread that reads the FIFO at path to its end into the list into."""
    import threading

    def run():
        with open(path, "rb") as f:
            into.append(f.read())
    t = threading.Thread(target=run)
    t.start()
    return t


class StandardDescriptorTest(CliTest):
    def test_closed_descriptors_change_nothing(self):
        data = varied(50_000, 30)
        write(self.s.file("src"), data)
        packed = pack(self.s, data, "expected.qzf")
        for closed in ("0", "1", "2", "012"):
            for mode, src, expected in (("c", "src", packed), ("d", "expected.qzf", data)):
                with self.subTest(closed=closed, mode=mode):
                    shut = " ".join("%s>&-" % fd if fd != "0" else "<&-" for fd in closed)
                    p = subprocess.run(["bash", "-c", 'exec "$@" ' + shut, "-", QZF, src, "out",
                                        mode], cwd=self.s.cwd, env=self.s.env(),
                                       capture_output=True, timeout=RUN_TIMEOUT)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(read(self.s.file("out")), expected)
                    os.unlink(self.s.file("out"))
                    self.assertNoIntermediate()


class BrokenScreenTest(CliTest):
    def test_a_screen_that_fails_never_harms_the_job(self):
        data = varied(3_000_000, 31)
        write(self.s.file("src"), data)
        packed = pack(self.s, data, "expected.qzf")
        os.mknod(self.s.file("full"), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
        for mode, src, expected in (("c", "src", packed), ("d", "expected.qzf", data)):
            with self.subTest(mode=mode, screen="pipe closed after the first line"):
                p = subprocess.Popen([QZF, src, "out", mode], cwd=self.s.cwd, env=self.s.env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertTrue(p.stdout.readline().startswith(b"Just a moment"))
                p.stdout.close()
                p.stderr.close()
                self.assertEqual(p.wait(timeout=RUN_TIMEOUT), 0)
                self.assertEqual(read(self.s.file("out")), expected)
                self.assertEqual(listing(self.s.cwd), ["expected.qzf", "full", "out", "src"])
                self.assertNoIntermediate()
                os.unlink(self.s.file("out"))
            with self.subTest(mode=mode, screen="a full device"):
                with open(self.s.file("full"), "wb") as full:
                    p = subprocess.run([QZF, src, "out", mode], cwd=self.s.cwd, env=self.s.env(),
                                       stdout=full, stderr=full, timeout=RUN_TIMEOUT)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(read(self.s.file("out")), expected)
                os.unlink(self.s.file("out"))


class SignalTest(CliTest):
    SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGALRM, signal.SIGTERM,
               signal.SIGUSR1, signal.SIGUSR2, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF,
               signal.SIGRTMIN)

    def test_each_signal_at_a_random_moment(self):
        data = random_bytes(24 << 20, 32)
        write(self.s.file("src"), data)
        packed = pack(self.s, data, "src.qzf")
        old = b"old destination"
        seed = random.randrange(1 << 30)
        rnd = random.Random(seed)
        ended_by_signal = 0
        for sig in self.SIGNALS:
            for mode, src in (("c", "src"), ("d", "src.qzf")):
                with self.subTest(signal=sig.name if hasattr(sig, "name") else sig, mode=mode,
                                  seed=seed):
                    write(self.s.file("dst"), old)
                    p = subprocess.Popen([QZF, src, "dst", mode], cwd=self.s.cwd,
                                         env=self.s.env(), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                    time.sleep(rnd.uniform(0.0, 0.25))
                    p.send_signal(sig)
                    status = p.wait(timeout=RUN_TIMEOUT)
                    self.assertEqual(listing(self.s.cwd), ["dst", "src", "src.qzf"])
                    self.assertNoIntermediate()
                    if status == 0:  # done before the signal came
                        self.assertEqual(read(self.s.file("dst")), packed if mode == "c" else data)
                    else:
                        # Ended by the signal: the old destination stands, or the
                        # complete new one when the signal came after it was
                        # renamed into place; never a part of it.
                        self.assertEqual(status, -sig)
                        self.assertIn(read(self.s.file("dst")),
                                      (old, packed if mode == "c" else data))
                        ended_by_signal += 1
        self.assertGreater(ended_by_signal, 0)


class StreamSourceTest(CliTest):
    """Sources that are not regular files give what a file of the same bytes
    gives: destination, exit status and screen (the source's name aside)."""

    def run_from(self, kind, data, mode):
        if kind == "file":
            write(self.s.file("src"), data)
            status, out, err = run(self.s, "src", "out", mode)
            return status, out.replace(self.s.dos("src"), "SOURCE"), err
        if kind == "pipe":
            p = subprocess.run([QZF, "/dev/stdin", "out", mode], cwd=self.s.cwd,
                               env=self.s.env(), input=data, capture_output=True,
                               timeout=RUN_TIMEOUT)
            name = "C:\\DEV\\STDIN"
        elif kind == "fifo":
            if not os.path.exists(self.s.file("fifo")):
                os.mkfifo(self.s.file("fifo"))
            writer = feed(self.s.file("fifo"), data)
            p = subprocess.run([QZF, "fifo", "out", mode], cwd=self.s.cwd, env=self.s.env(),
                               stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=RUN_TIMEOUT)
            writer.join()
            name = self.s.dos("fifo")
        else:  # /dev/fd/N
            r, w = os.pipe()
            writer = feed(w, data)  # the thread closes w: the reader sees the end
            p = subprocess.run([QZF, "/dev/fd/%d" % r, "out", mode], cwd=self.s.cwd,
                               env=self.s.env(), stdin=subprocess.DEVNULL, capture_output=True,
                               pass_fds=(r,), timeout=RUN_TIMEOUT)
            writer.join()
            os.close(r)
            name = "C:\\DEV\\FD\\%d" % r
        out = p.stdout.decode("latin-1").replace(name, "SOURCE")
        return p.returncode, out, p.stderr.decode("latin-1")

    def test_streams_give_what_a_file_gives(self):
        data = varied(300_000, 33)
        packed = pack(self.s, data)
        cases = [("c", data), ("c", b""), ("c", packed), ("c", b"x"),
                 ("d", packed), ("d", packed + packed + b"tail"), ("d", data), ("d", b""),
                 ("d", packed[:len(packed) // 2])]
        for mode, content in cases:
            expected = self.run_from("file", content, mode)
            result = read(self.s.file("out")) if os.path.exists(self.s.file("out")) else None
            if result is not None:
                os.unlink(self.s.file("out"))
            for kind in ("pipe", "fifo", "fd"):
                with self.subTest(mode=mode, size=len(content), kind=kind):
                    self.assertEqual(self.run_from(kind, content, mode), expected)
                    got = read(self.s.file("out")) if os.path.exists(self.s.file("out")) else None
                    self.assertEqual(got, result)
                    if got is not None:
                        os.unlink(self.s.file("out"))
                    self.assertNoIntermediate()


class StreamDestinationTest(CliTest):
    def test_devices_fifos_and_standard_output_are_written_directly(self):
        data = varied(400_000, 34)
        write(self.s.file("src"), data)
        packed = pack(self.s, data, "src.qzf")
        os.mknod(self.s.file("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.symlink("/proc/self/fd/1", self.s.file("stdout"))
        os.mkfifo(self.s.file("fifo"))
        for mode, src, expected in (("c", "src", packed), ("d", "src.qzf", data)):
            with self.subTest(mode=mode, dst="device node"):
                status, _, err = run(self.s, src, "null", mode)
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(stat.S_ISCHR(os.lstat(self.s.file("null")).st_mode))
            with self.subTest(mode=mode, dst="fifo"):
                got = []
                reader = drain(self.s.file("fifo"), got)
                status, _, err = run(self.s, src, "fifo", mode)
                reader.join()
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(got[0], expected)
            with self.subTest(mode=mode, dst="standard output, a pipe"):
                p = subprocess.run([QZF, src, "stdout", mode], cwd=self.s.cwd, env=self.s.env(),
                                   capture_output=True, timeout=RUN_TIMEOUT)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(p.stdout, expected)
                self.assertIn(b"Done!\n", p.stderr)
            with self.subTest(mode=mode, dst="standard output, a file"):
                with open(self.s.file("captured"), "wb") as f:
                    p = subprocess.run([QZF, src, "stdout", mode], cwd=self.s.cwd,
                                       env=self.s.env(), stdout=f, stderr=subprocess.PIPE,
                                       timeout=RUN_TIMEOUT)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(read(self.s.file("captured")), expected)
                self.assertIn(b"Done!\n", p.stderr)
                self.assertTrue(os.path.islink(self.s.file("stdout")))
            self.assertEqual(sorted(set(listing(self.s.cwd)) - {"captured"}),
                             ["fifo", "null", "src", "src.qzf", "stdout"])
            self.assertNoIntermediate()

    def test_a_directory_fails_as_a_create_fails(self):
        write(self.s.file("src"), b"some data" * 50)
        os.mkdir(self.s.file("dir"))
        for mode in ("c", "d"):
            with self.subTest(mode=mode):
                status, out, err = run(self.s, "src", "dir", mode)
                self.assertEqual((status, err), (255, FAILURE))
                self.assertNotIn("Done!", out)
                self.assertEqual(listing(self.s.file("dir")), [])
                self.assertEqual(listing(self.s.cwd), ["dir", "src"])
                self.assertNoIntermediate()


class PermissionTest(CliTest):
    def run_as_nobody(self, src, dst, mode):
        p = subprocess.run(as_nobody([QZF, src, dst, mode]), cwd=self.s.cwd, env=self.s.env(),
                           capture_output=True, timeout=RUN_TIMEOUT)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def test_refused_like_a_direct_create(self):
        open_to_all(self.s)
        data = b"new content\n" * 100
        write(self.s.file("src"), data, 0o644)
        os.mkdir(self.s.file("closed"), 0o755)  # the tests' own user's folder
        write(self.s.file("closed/theirs"), b"theirs", 0o644)
        write(self.s.file("readonly"), b"read only", 0o444)
        if os.geteuid() == 0:
            os.chown(self.s.file("readonly"), NOBODY, NOBODY)
        for dst, status, old in (("readonly", 255, b"read only"),
                                 ("closed/theirs", 255, b"theirs"),
                                 ("closed/new", 255, None), ("missing/new", 3, None)):
            for mode in ("c", "d"):
                with self.subTest(dst=dst, mode=mode):
                    before = listing(self.s.cwd), listing(self.s.file("closed"))
                    code, out, err = self.run_as_nobody("src", dst, mode)
                    self.assertEqual((code, err), (status, FAILURE))
                    self.assertTrue(out.startswith("Just a moment"))
                    if old is not None:
                        self.assertEqual(read(self.s.file(dst)), old)
                    self.assertEqual((listing(self.s.cwd), listing(self.s.file("closed"))), before)
                    self.assertNoIntermediate()

    def test_written_in_place_where_a_replacement_cannot_stand(self):
        open_to_all(self.s)
        data = b"new content\n" * 100
        write(self.s.file("src"), data, 0o644)
        os.mkdir(self.s.file("rodir"))
        write(self.s.file("rodir/mine"), b"old", 0o666)
        if os.geteuid() == 0:
            os.chown(self.s.file("rodir/mine"), NOBODY, NOBODY)
        os.chmod(self.s.file("rodir"), 0o555)
        code, _, err = self.run_as_nobody("src", "rodir/mine", "d")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(read(self.s.file("rodir/mine")), data)
        self.assertEqual(listing(self.s.file("rodir")), ["mine"])
        os.chmod(self.s.file("rodir"), 0o755)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                         "needs root to mount a small file system")
    def test_a_full_disk_leaves_a_file_written_in_place_as_it_was(self):
        # A destination with two links is written in place; its file system
        # has room for the old content only. The new content is complete in
        # the scratch file first, and the copy is refused before it begins.
        data = random_bytes(3_000_000, 36)
        write(self.s.file("src"), data)
        packed = pack(self.s, data, "expected.qzf")
        os.mkdir(self.s.file("small"))
        script = """
            set -e
            mount -t tmpfs -o size=1m qzf-test "$1"
            printf 'old content' > "$1/dst"
            ln "$1/dst" "$1/link"
            for mode in c d; do
                src=src; [ $mode = d ] && src=expected.qzf
                set +e; "$2" $src "$1/dst" $mode >/dev/null 2>&1; echo "status $?"; set -e
                cat "$1/dst"; echo; cat "$1/link"; echo; ls "$1"
            done
        """
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c",
                            script, "-", self.s.file("small"), QZF], cwd=self.s.cwd,
                           env=self.s.env(), capture_output=True, timeout=RUN_TIMEOUT)
        if p.returncode != 0 and b"mount" in p.stderr:
            self.skipTest("no mount namespace here: " + p.stderr.decode(errors="replace"))
        self.assertEqual(p.returncode, 0, p.stderr)
        block = "status 5\nold content\nold content\ndst\nlink\n"
        self.assertEqual(p.stdout.decode(errors="replace"), block + block)
        self.assertGreater(len(packed), 1 << 20)
        self.assertNoIntermediate()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give files to another user")
    def test_owner_group_mode_and_hard_links_are_kept(self):
        data = varied(100_000, 35)
        write(self.s.file("src"), data, 0o644)
        packed = pack(self.s, data, "expected.qzf")
        for links, mode, expected in ((1, "d", data), (2, "d", data), (1, "c", packed),
                                      (2, "c", packed)):
            with self.subTest(links=links, mode=mode):
                write(self.s.file("theirs"), b"their old content", 0o640)
                os.chown(self.s.file("theirs"), NOBODY, NOBODY)
                if links == 2:
                    os.link(self.s.file("theirs"), self.s.file("other-name"))
                status, _, err = run(self.s, "src" if mode == "c" else "expected.qzf", "theirs",
                                     mode)
                self.assertEqual((status, err), (0, ""))
                st = os.stat(self.s.file("theirs"))
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                 (NOBODY, NOBODY, 0o640))
                self.assertEqual(read(self.s.file("theirs")), expected)
                if links == 2:
                    self.assertEqual(read(self.s.file("other-name")), expected)
                    os.unlink(self.s.file("other-name"))
                os.unlink(self.s.file("theirs"))
                self.assertNoIntermediate()


    @unittest.skipUnless(os.geteuid() == 0, "needs root to give files to another user")
    def test_a_target_whose_mode_cannot_be_narrowed_is_left_as_it_was(self):
        # Written in place (its folder is closed to the writer) and open to
        # all, but another user's: a source private to the writer would be
        # open to all there, and the writer may not change that mode.
        open_to_all(self.s)
        os.mkdir(self.s.file("rodir"))
        write(self.s.file("rodir/theirs"), b"old", 0o666)
        os.chmod(self.s.file("rodir"), 0o555)
        self.addCleanup(os.chmod, self.s.file("rodir"), 0o755)
        data = b"new content\n" * 100
        for perms, status, after in ((0o600, 255, b"old"), (0o666, 0, data)):
            with self.subTest(source=oct(perms)):
                write(self.s.file("src"), data, perms)
                os.chown(self.s.file("src"), NOBODY, NOBODY)
                code, _, err = self.run_as_nobody("src", "rodir/theirs", "d")
                self.assertEqual((code, err), (status, FAILURE if status else ""))
                self.assertEqual(read(self.s.file("rodir/theirs")), after)
                self.assertEqual(mode_of(self.s.file("rodir/theirs")), 0o666)
                self.assertEqual(listing(self.s.file("rodir")), ["theirs"])
                os.unlink(self.s.file("src"))
                self.assertNoIntermediate()


class AliasTest(CliTest):
    def test_one_file_under_two_names_is_refused(self):
        write(self.s.file("a"), b"precious")
        os.link(self.s.file("a"), self.s.file("hard"))
        os.symlink("a", self.s.file("soft"))
        os.mkdir(self.s.file("sub"))
        write(self.s.file("sub/f"), b"also precious")
        os.symlink("sub", self.s.file("via"))
        for src, dst in (("a", "hard"), ("hard", "a"), ("a", "soft"), ("soft", "a"),
                         ("sub/f", "via/f"), ("via/f", "sub/f")):
            for mode in ("c", "d"):
                with self.subTest(src=src, dst=dst, mode=mode):
                    before = listing(self.s.cwd)
                    self.assertEqual(run(self.s, src, dst, mode), (64, "", SAME_PATH))
                    self.assertEqual(listing(self.s.cwd), before)
                    self.assertEqual(read(self.s.file("a")), b"precious")
                    self.assertEqual(read(self.s.file("sub/f")), b"also precious")
                    self.assertNoIntermediate()


class ChangingSourceTest(CliTest):
    def test_source_truncated_mid_run_fails_with_255(self):
        data = random_bytes(40 << 20, 36)
        write(self.s.file("plain"), data)
        packed = pack(self.s, data, "packed.qzf")
        old = b"old destination"
        for mode, src, cut_to in (("d", "packed.qzf", 1000), ("d", "packed.qzf", 0),
                                  ("c", "plain", 70_000)):
            with self.subTest(mode=mode, cut_to=cut_to):
                for attempt in range(5):
                    write(self.s.file(src), packed if src == "packed.qzf" else data)
                    write(self.s.file("dst"), old)
                    before = listing(self.s.cwd)
                    start = time.monotonic()
                    p = subprocess.Popen([QZF, src, "dst", mode], cwd=self.s.cwd,
                                         env=self.s.env(), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
                    # Cut it once the run is under way: its new file exists.
                    while p.poll() is None and not ([n for n in os.listdir(self.s.cwd)
                                                     if n.startswith(".qzf")] or
                                                    temp_leftovers(self.s.temp)):
                        time.sleep(0.001)
                    os.truncate(self.s.file(src), cut_to)
                    _, err = p.communicate(timeout=60)
                    self.assertLess(time.monotonic() - start, 60)
                    if p.returncode == 0:
                        continue  # it was done before the cut: try again
                    self.assertEqual((p.returncode, err), (255, FAILURE.encode()))
                    self.assertEqual(read(self.s.file("dst")), old)
                    self.assertEqual(listing(self.s.cwd), before)
                    self.assertNoIntermediate()
                    break
                else:
                    self.fail("every run ended before the source was cut")


# ---- content ----------------------------------------------------------------

class RoundTripTest(CliTest):
    def test_plain_files_are_copied(self):
        cases = [("0", b""), ("1", b"\x00"), ("512", random_bytes(512, 2)),
                 ("513", random_bytes(513, 3)), ("1023", random_bytes(1023, 4)),
                 ("1024", random_bytes(1024, 5)), ("3 MB", random_bytes(3_000_001, 6)),
                 ("10 bytes beginning with QZF", b"QZFabcdefg"),
                 ("QZF without a full header", b"QZF\x01\x00\x00")]
        for name, data in cases:
            with self.subTest(name):
                write(self.s.file("src"), data)
                status, _, err = run(self.s, "src", "dst", "d")
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(read(self.s.file("dst")), data)

    def test_pack_then_unpack_gives_the_source_back(self):
        cases = [("one byte 00", b"\x00"), ("one byte 41", b"A"), ("two values", b"AB"),
                 ("one value, 100 times", b"A" * 100),
                 ("escape runs", b"".join(b"\x1b" * n + b"x" for n in range(1, 600, 7))),
                 ("runs at the 256 edges", b"".join(bytes([v]) * n for v, n in
                                                     zip(range(20), (255, 256, 257, 511, 512, 513,
                                                                     3, 4, 767, 768, 769, 1)))),
                 ("all 256 values", bytes(range(256)) * 3),
                 ("10 bytes beginning with QZF holding an escape", b"QZF\x1babcdef"),
                 ("varied 300 KB", varied(300_000, 7)),
                 ("random 1 MB", random_bytes(1 << 20, 8))]
        for name, data in cases:
            with self.subTest(name):
                write(self.s.file("src"), data)
                status, _, err = run(self.s, "src", "packed", "c")
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(read(self.s.file("packed"))[:3], b"QZF")
                status, _, err = run(self.s, "packed", "back", "d")
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(read(self.s.file("back")), data)
                self.assertNoIntermediate()

    def test_one_byte_packs_to_its_known_bytes(self):
        write(self.s.file("src"), b"\x00")
        self.assertEqual(run(self.s, "src", "dst", "c")[0], 0)
        self.assertEqual(read(self.s.file("dst")).hex(" "),
                         "51 5a 46 01 00 00 00 63 00 00 00 62 e0")

    def test_members_one_after_another_unpack_in_turn(self):
        a, b, tail = varied(5000, 9), random_bytes(3000, 10), b"plain tail"
        joined = pack(self.s, a, "m1") + pack(self.s, b, "m2") + tail
        write(self.s.file("joined"), joined)
        status, _, err = run(self.s, "joined", "out", "d")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(read(self.s.file("out")), a + b + tail)


# ---- screens --------------------------------------------------------------------

class PipeScreenTest(CliTest):
    def test_unpacking_writes_the_final_screen_only(self):
        write(self.s.file("src.bin"), random_bytes(5000, 11))
        status, out, err = run(self.s, "src.bin", "dst.bin", "D")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "Just a moment, I'll decompress file %s to file %s\n"
                         "Starting decompression...\nDone!\n"
                         % (self.s.dos("src.bin"), self.s.dos("dst.bin")))

    def test_packing_writes_the_final_screen_only(self):
        data = varied(5000, 12)
        write(self.s.file("src.bin"), data)
        status, out, err = run(self.s, "src.bin", "dst.qzf", "C")
        self.assertEqual((status, err), (0, ""))
        middle = len(rle(data))
        packed = os.path.getsize(self.s.file("dst.qzf"))
        self.assertEqual(out,
                         "Just a moment, I'll compress file %s to file %s\n"
                         "Starting RLE compression...\n"
                         "Size before    :    5000\n"
                         "Size afterwards: %7d\n"
                         "Starting Huffman compression...\n"
                         "Size before    : %7d\n"
                         "Size afterwards: %7d\n"
                         "Done!\n"
                         "File compressed to %s%% of its original size.\n"
                         % (self.s.dos("src.bin"), self.s.dos("dst.qzf"), middle, middle, packed,
                            percentage(packed, 5000)))


class TerminalScreenTest(CliTest):
    PROGRESS = re.compile(r"\r +\d+ -> +\d+")

    def test_unpacking_shows_live_progress_then_done_in_its_place(self):
        write(self.s.file("big"), random_bytes(20 << 20, 13))
        status, raw = run_pty(self.s, "big", "copy", "d")
        self.assertEqual(status, 0, raw[-500:])
        self.assertNotIn("\x1b", raw)
        self.assertRegex(raw, self.PROGRESS)
        self.assertEqual(render(raw), [
            "Just a moment, I'll decompress file %s to file %s"
            % (self.s.dos("big"), self.s.dos("copy")),
            "Starting decompression...",
            "Done!"])
        self.assertEqual(os.path.getsize(self.s.file("copy")), 20 << 20)

    def test_packing_screen_ends_as_on_a_pipe(self):
        write(self.s.file("src"), varied(2_000_000, 14))
        status, piped, _ = run(self.s, "src", "dst1", "c")
        self.assertEqual(status, 0)
        status, raw = run_pty(self.s, "src", "dst2", "c")
        self.assertEqual(status, 0, raw[-500:])
        self.assertNotIn("\x1b", raw)
        self.assertIn("\r", raw)
        self.assertRegex(raw, r"\r *\d+")
        self.assertEqual(render(raw), render(piped.replace("DST1", "DST2")))

    def test_failure_line_takes_the_place_of_the_progress_line(self):
        write(self.s.file("cut"), DAMAGED_LATE)
        status, raw = run_pty(self.s, "cut", "out", "d")
        self.assertEqual(status, 6, raw[-500:])
        self.assertNotIn("\x1b", raw)
        self.assertRegex(raw, self.PROGRESS)
        self.assertEqual(render(raw), [
            "Just a moment, I'll decompress file %s to file %s"
            % (self.s.dos("cut"), self.s.dos("out")),
            "Starting decompression...",
            FAILURE.rstrip("\n")])
        self.assertFalse(os.path.exists(self.s.file("out")))


# ---- failing writes -----------------------------------------------------------

class FailingWriteTest(CliTest):
    """Writes refused by a file size limit, SIGXFSZ at its default action:
    the program ignores it, so the writes fail with EFBIG and the run with 5."""

    LIMITS = (0, 511, 512, 513, 100_000)
    OLD = b"the old destination, which must survive\n" * 3

    def check_failure(self, limit, src, mode, existed):
        dst = self.s.file("dst")
        if existed:
            write(dst, self.OLD, 0o604)
        before = listing(self.s.cwd)
        status, out, err = run(self.s, src, "dst", mode, fsize=limit)
        self.assertEqual(status, 5, out)
        self.assertEqual(err, FAILURE)
        self.assertEqual(listing(self.s.cwd), before)
        if existed:
            self.assertEqual(read(dst), self.OLD)
            self.assertEqual(stat.S_IMODE(os.stat(dst).st_mode), 0o604)
            os.unlink(dst)
        self.assertNoIntermediate()

    def test_unpacking(self):
        data = random_bytes(200_000, 16)
        write(self.s.file("plain"), data)
        write(self.s.file("packed"), pack(self.s, data, "packed"))
        for src in ("plain", "packed"):
            for limit in self.LIMITS:
                for existed in (True, False):
                    with self.subTest(src=src, limit=limit, existed=existed):
                        self.check_failure(limit, src, "d", existed)

    def test_packing(self):
        # (limit, source): the intermediate file, the same size as the source,
        # either passes the limit itself or fits while the packed file does not.
        cases = [(0, no_runs(300, 17)), (511, no_runs(300, 18)), (512, no_runs(300, 19)),
                 (513, no_runs(300, 20)), (100_000, no_runs(99_700, 21)),
                 (100_000, no_runs(150_000, 22))]
        for limit, data in cases:
            write(self.s.file("src"), data)
            # Where the limit bites: check the sizes without a limit first.
            status, out, _ = run(self.s, "src", "probe", "c")
            self.assertEqual(status, 0)
            self.assertIn("Size afterwards: %7d\n" % len(data), out)
            packed = os.path.getsize(self.s.file("probe"))
            os.unlink(self.s.file("probe"))
            self.assertGreater(packed, limit)
            for existed in (True, False):
                with self.subTest(limit=limit, size=len(data), existed=existed):
                    self.check_failure(limit, "src", "c", existed)

    def test_shell_ulimit(self):
        # The shell's own limit, in blocks of 1024 bytes.
        write(self.s.file("src"), random_bytes(300_000, 25))
        write(self.s.file("packed"), pack(self.s, random_bytes(300_000, 25), "packed"))
        for src, mode in (("src", "c"), ("packed", "d")):
            with self.subTest(mode=mode):
                write(self.s.file("dst"), self.OLD)
                p = subprocess.run(["bash", "-c", 'ulimit -f 100; exec "$@"', "-", QZF, src, "dst",
                                    mode], cwd=self.s.cwd, env=self.s.env(),
                                   capture_output=True, timeout=RUN_TIMEOUT)
                self.assertEqual((p.returncode, p.stderr), (5, FAILURE.encode()))
                self.assertEqual(read(self.s.file("dst")), self.OLD)
                self.assertEqual(listing(self.s.cwd), ["dst", "packed", "src"])
                self.assertNoIntermediate()


# ---- the destination ------------------------------------------------------------

class DestinationTest(CliTest):
    def source(self, name, data, perms):
        """A fresh source file with the permission bits and the times given."""
        remove(self.s.file(name))
        write(self.s.file(name), data, perms)
        os.utime(self.s.file(name), ns=SOURCE_TIMES_NS)

    def both_ways(self):
        """(mode, source contents, expected destination) for packing and
        unpacking; the packed file is the source of an unpacking."""
        data = varied(20_000, 37)
        packed = pack(self.s, data, "expected.qzf")
        os.unlink(self.s.file("expected.qzf"))
        return (("c", data, packed), ("d", packed, data))

    def test_new_destination_takes_the_sources_mode_and_times(self):
        # The permission bits as they are, without the umask (027 here);
        # setuid, setgid and sticky dropped.
        rows = ((0o600, 0o600), (0o640, 0o640), (0o644, 0o644), (0o755, 0o755),
                (0o777, 0o777), (0o444, 0o444), (0o4755, 0o755), (0o2750, 0o750),
                (0o1777, 0o777))
        for mode, content, expected in self.both_ways():
            for perms, made in rows:
                with self.subTest(mode=mode, source=oct(perms)):
                    remove(self.s.file("new"))
                    self.source("src", content, perms)
                    status, _, err = run(self.s, "src", "new", mode, umask=0o027)
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(times_ns(self.s.file("new")), SOURCE_TIMES_NS)
                    self.assertEqual(mode_of(self.s.file("new")), made)
                    self.assertEqual(read(self.s.file("new")), expected)
                    self.assertNoIntermediate()

    def test_existing_destination_keeps_its_mode_less_what_the_source_denies(self):
        # (source, destination before, destination after): the group and
        # other bits the source lacks are cleared, nothing is added; the
        # owner's bits stay. Replaced (one link) and written in place (two).
        rows = ((0o640, 0o666, 0o640), (0o600, 0o644, 0o600), (0o644, 0o600, 0o600),
                (0o755, 0o666, 0o644), (0o604, 0o666, 0o604), (0o700, 0o757, 0o700),
                (0o777, 0o751, 0o751), (0o400, 0o664, 0o600), (0o644, 0o755, 0o744))
        for mode, content, expected in self.both_ways():
            for links in (1, 2):
                for perms, before, after in rows:
                    with self.subTest(mode=mode, links=links, source=oct(perms),
                                      before=oct(before)):
                        remove(self.s.file("old"), self.s.file("other-name"))
                        self.source("src", content, perms)
                        write(self.s.file("old"), b"old content", before)
                        if links == 2:
                            os.link(self.s.file("old"), self.s.file("other-name"))
                        status, _, err = run(self.s, "src", "old", mode, umask=0o022)
                        self.assertEqual((status, err), (0, ""))
                        self.assertEqual(times_ns(self.s.file("old")), SOURCE_TIMES_NS)
                        self.assertEqual(mode_of(self.s.file("old")), after)
                        self.assertEqual(read(self.s.file("old")), expected)
                        if links == 2:
                            self.assertTrue(os.path.samefile(self.s.file("old"),
                                                             self.s.file("other-name")))
                        self.assertNoIntermediate()

    def test_stream_source_gives_the_usual_mode_and_the_current_time(self):
        # 0666 less the umask for a new destination; an existing one keeps
        # its mode. Either way the time is that of the run.
        os.mkfifo(self.s.file("fifo"), 0o600)
        for mode, content, expected in self.both_ways():
            for kind in ("pipe", "fifo"):
                for existing, umask, made in ((None, 0o027, 0o640), (None, 0o002, 0o664),
                                              (0o666, 0o077, 0o666)):
                    with self.subTest(mode=mode, kind=kind, existing=existing, umask=oct(umask)):
                        remove(self.s.file("out"))
                        if existing is not None:
                            write(self.s.file("out"), b"old", existing)
                            os.utime(self.s.file("out"), ns=SOURCE_TIMES_NS)
                        started = time.time_ns()
                        if kind == "pipe":
                            p = subprocess.run([QZF, "/dev/stdin", "out", mode], cwd=self.s.cwd,
                                               env=self.s.env(), input=content,
                                               capture_output=True, timeout=RUN_TIMEOUT,
                                               preexec_fn=child_setup(umask))
                        else:
                            writer = feed(self.s.file("fifo"), content)
                            p = subprocess.run([QZF, "fifo", "out", mode], cwd=self.s.cwd,
                                               env=self.s.env(), stdin=subprocess.DEVNULL,
                                               capture_output=True, timeout=RUN_TIMEOUT,
                                               preexec_fn=child_setup(umask))
                            writer.join()
                        self.assertEqual((p.returncode, p.stderr), (0, b""))
                        self.assertEqual(mode_of(self.s.file("out")), made)
                        # The file system's clock may lag a little behind.
                        mtime = os.stat(self.s.file("out")).st_mtime_ns
                        self.assertGreater(mtime, started - 2_000_000_000)
                        self.assertLess(mtime, time.time_ns() + 2_000_000_000)
                        self.assertEqual(read(self.s.file("out")), expected)
                        self.assertNoIntermediate()

    def test_destination_that_is_not_a_regular_file_is_left_as_it_is(self):
        os.mkfifo(self.s.file("fifo"), 0o666)
        os.chmod(self.s.file("fifo"), 0o666)
        os.utime(self.s.file("fifo"), ns=(10**18, 10**18))
        for mode, content, expected in self.both_ways():
            with self.subTest(mode=mode):
                self.source("src", content, 0o600)
                got = []
                reader = drain(self.s.file("fifo"), got)
                status, _, err = run(self.s, "src", "fifo", mode)
                reader.join()
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(got[0], expected)
                self.assertEqual(mode_of(self.s.file("fifo")), 0o666)
                self.assertNotEqual(times_ns(self.s.file("fifo"))[1], SOURCE_TIMES_NS[1])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give files to another user")
    def test_as_root_a_new_destination_takes_the_sources_owner_and_group(self):
        # An existing destination keeps its own owner and group.
        for mode, content, expected in self.both_ways():
            for existing in (False, True):
                with self.subTest(mode=mode, existing=existing):
                    remove(self.s.file("out"))
                    self.source("src", content, 0o640)
                    os.chown(self.s.file("src"), 12345, 23456)
                    if existing:
                        write(self.s.file("out"), b"old", 0o666)
                        os.chown(self.s.file("out"), NOBODY, NOBODY)
                    status, _, err = run(self.s, "src", "out", mode)
                    self.assertEqual((status, err), (0, ""))
                    st = os.stat(self.s.file("out"))
                    owner = (NOBODY, NOBODY) if existing else (12345, 23456)
                    self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                     (*owner, 0o640))
                    self.assertEqual((st.st_atime_ns, st.st_mtime_ns), SOURCE_TIMES_NS)
                    self.assertEqual(read(self.s.file("out")), expected)
                    self.assertNoIntermediate()

    def test_symbolic_link_is_followed_and_stays_a_link(self):
        data = b"unpacked content\n" * 50
        write(self.s.file("src"), data, 0o644)
        write(self.s.file("target"), b"link target", 0o640)
        for link_to, made in (("target", "target"), ("nowhere", "nowhere"),
                              ("../work/deeper", "deeper")):
            with self.subTest(link_to=link_to):
                os.symlink(link_to, self.s.file("link"))
                status, _, err = run(self.s, "src", "link", "d")
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(os.path.islink(self.s.file("link")))
                self.assertEqual(os.readlink(self.s.file("link")), link_to)
                self.assertEqual(read(self.s.file(made)), data)
                if made == "target":
                    self.assertEqual(stat.S_IMODE(os.stat(self.s.file(made)).st_mode), 0o640)
                else:
                    os.unlink(self.s.file(made))
                os.unlink(self.s.file("link"))

# ---- the intermediate file ------------------------------------------------------

class IntermediateFileTest(CliTest):
    def watch(self, proc, dirs, predicate, timeout=120):
        """Polls dirs until an entry satisfying predicate appears in one of
        them; returns (directory, name) or None when the program ended first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for d in dirs:
                for name in os.listdir(d):
                    if predicate(name):
                        return d, name
            if proc.poll() is not None:
                return None
            time.sleep(0.0005)
        self.fail("program neither ended nor made the file")

    def test_place_follows_temp_then_tmp_then_the_current_dir(self):
        write(self.s.file("src"), random_bytes(4 << 20, 24))
        other = os.path.join(self.s.path, "other")
        os.mkdir(other)
        cases = [("TEMP", self.s.env(TEMP=self.s.temp, TMP=other), self.s.temp),
                 ("TEMP with a backslash", self.s.env(TEMP=self.s.temp + "\\", TMP=other),
                  self.s.temp),
                 ("TEMP in capitals, DOS style", self.s.env(
                     TEMP="C:" + self.s.temp.upper().replace("/", "\\"), TMP=other), self.s.temp),
                 ("TMP", self.s.env(TEMP=None, TMP=other), other),
                 ("empty TEMP, TMP", self.s.env(TEMP="", TMP=other), other),
                 ("neither", self.s.env(TEMP=None, TMP=None), self.s.cwd),
                 ("both empty", self.s.env(TEMP="", TMP=""), self.s.cwd)]
        dirs = (self.s.temp, other, self.s.cwd)
        for name, env, expected in cases:
            with self.subTest(name):
                p = subprocess.Popen([QZF, "src", "dst", "c"], cwd=self.s.cwd, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                found = self.watch(p, dirs, lambda n: n.startswith("_RLE"))
                _, err = p.communicate(timeout=RUN_TIMEOUT)
                self.assertEqual((p.returncode, err), (0, b""))
                self.assertIsNotNone(found, "no intermediate file seen")
                self.assertEqual(found[0], expected)
                self.assertRegex(found[1], r"^_RLE.+\.\$\$\$$")
                for d in dirs:
                    self.assertEqual(temp_leftovers(d), [], d)
                os.unlink(self.s.file("dst"))

    def test_missing_temporary_directory_fails_cleanly(self):
        write(self.s.file("src"), b"data" * 100)
        missing = os.path.join(self.s.path, "missing")
        for env in (self.s.env(TEMP=missing), self.s.env(TEMP="", TMP=missing),
                    self.s.env(TEMP=None, TMP=missing)):
            with self.subTest(TEMP=env.get("TEMP"), TMP=env.get("TMP")):
                status, _, err = run(self.s, "src", "dst", "c", env=env)
                self.assertEqual(status, 3)  # a file created in a missing folder
                self.assertEqual(err, FAILURE)
                self.assertEqual(listing(self.s.cwd), ["src"])

    def test_signal_ends_the_run_and_removes_unfinished_files(self):
        big = os.path.join(self.s.path, "big")
        big_random_file(big, 64 << 20)
        old = b"old destination"
        write(self.s.file("dst"), old)
        before = listing(self.s.cwd)
        is_scratch = lambda n: n.startswith("_RLE")
        is_new = lambda n: n not in before
        # Unpacking goes from the packed form, whose decoding takes long
        # enough for the signal to arrive on a busy machine too (a plain copy
        # of the same bytes is over within a few milliseconds).
        packed = big + ".qzf"
        self.assertEqual(subprocess.run([QZF, big, packed, "c"], cwd=self.s.path,
                                        env=self.s.env(), stdout=subprocess.DEVNULL).returncode, 0)
        cases = [("c", signal.SIGTERM, self.s.temp, is_scratch, big),
                 ("c", signal.SIGINT, self.s.cwd, is_new, big),
                 ("c", signal.SIGHUP, self.s.cwd, is_new, big),
                 ("d", signal.SIGTERM, self.s.cwd, is_new, packed)]
        seen = []
        for mode, sig, where, predicate, source in cases:
            with self.subTest(mode=mode, signal=sig.name):
                p = subprocess.Popen([QZF, source, "dst", mode], cwd=self.s.cwd, env=self.s.env(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                found = self.watch(p, [where], predicate)
                if found is not None:
                    p.send_signal(sig)
                p.wait(timeout=RUN_TIMEOUT)
                self.assertIsNotNone(found, "the run ended before the file appeared")
                seen.append((mode, sig.name, p.returncode))
                self.assertIn(p.returncode, (128 + sig, -sig))
                self.assertEqual(listing(self.s.cwd), before)
                self.assertEqual(read(self.s.file("dst")), old)
                self.assertNoIntermediate()
        print("\n  signal runs (mode, signal, returncode):", seen, file=sys.stderr)


if __name__ == "__main__":
    if not QZF or not os.access(QZF, os.X_OK):
        sys.exit("usage: cli_test.py QZF_BINARY (or set QZF)")
    unittest.main()
