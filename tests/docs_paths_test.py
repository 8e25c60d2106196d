#!/usr/bin/env python3
"""Tests that the documents shipped with qzf (README.md, docs/, man/,
packaging/, completion/) name no path of the machine they were written on:
no home or work folder of a developer, no build tree, no generated scratch
folder. The examples' own places (/home/ann, /tmp, /var/tmp) and the
system's (/usr/include, /dev/stdin) are fine.

    python3 tests/docs_paths_test.py [TOP]      (default: this repository)
"""

import os
import re
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCANNED = ["README.md", "docs", "man", "packaging", "completion"]

# The users the examples are written for.
EXAMPLE_USERS = {"ann"}

# An absolute path: a '/' that no word character, dot, tilde, '-' or '/'
# comes right before (so neither "build-bench/qzf" nor a URL's path counts),
# then its components up to a blank, a quote, markup or a roff escape.
PATH = re.compile(r"(?<![\w.~/-])(/[^\s`'\"*<>()\[\]\\|,;]+)")

# A run of letters and digits that mixes a digit with a letter, or capitals
# with small letters: what mktemp and tempfile append.
RANDOM_RUN = re.compile(r"[A-Za-z0-9]{6,}")


def looks_generated(component):
    for run in RANDOM_RUN.findall(component):
        has_digit = any(c.isdigit() for c in run)
        has_letter = any(c.isalpha() for c in run)
        mixed_case = any(c.isupper() for c in run) and any(c.islower() for c in run)
        if (has_digit and has_letter) or mixed_case:
            return True
    return component.startswith(("pytest-of-", "systemd-private-"))


def machine_path(path):
    """Why path is a machine's own, or None when it may stand in a document."""
    parts = [p for p in path.rstrip(".:").split("/") if p]
    if not parts:
        return None
    top = parts[0]
    if top in ("work", "root"):
        return "a work or home folder of this machine"
    if top in ("home", "Users") and len(parts) > 1 and parts[1] not in EXAMPLE_USERS:
        return "the home folder of someone who is no example"
    if any(p == "build" or p.startswith(("build-", "wt-")) for p in parts[1:]):
        return "a build tree or work tree"
    scratch = parts[1:] if top == "tmp" else parts[2:] if parts[:2] == ["var", "tmp"] else []
    if scratch and looks_generated(scratch[0]):
        return "a generated scratch folder"
    return None


def leaks_in(text):
    """(line number, path, reason) for each machine path in text."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        for match in PATH.finditer(line):
            reason = machine_path(match.group(1))
            if reason is not None:
                found.append((number, match.group(1), reason))
    return found


def scanned_files(top):
    for entry in SCANNED:
        path = os.path.join(top, entry)
        if os.path.isfile(path):
            yield path
        for folder, _, names in sorted(os.walk(path)):
            for name in sorted(names):
                yield os.path.join(folder, name)


class MachinePathTest(unittest.TestCase):
    def test_the_patterns_tell_leaks_from_examples(self):
        cases = [
            ("qzf: /work/wt-bigdec/build-bench/qzf; 3 counted run(s)", True),
            ("pip 23.2.1 from /root/.pyenv/versions/3.11.7/lib", True),
            ("configured in /home/dev/src/qzf", True),
            ("the corpus /tmp/qzf-bench.Ab12Cd/text.tar", True),
            ("written to /tmp/tmpk3j_2ab1/out", True),
            ("mktemp gave /var/tmp/tmp.kR3x9QwZ1a", True),
            ("built in /srv/ci/qzf/build/qzf", True),
            ("from /Users/kim/qzf", True),
            ("In `/home/ann`, `notes.txt` is shown as `C:\\HOME\\ANN\\NOTES.TXT`.", False),
            ("is shown as \\f[B]C:\\[rs]HOME\\[rs]ANN\\f[R] in \\f[I]/home/ann\\f[R],", False),
            ("/home/ann/notes.txt", False),
            ("(in `TEMP`, else `TMP`, else `/tmp`, else the current directory)", False),
            ("TEMP=*/var/tmp* qzf big big.qzf c", False),
            ("tar of /usr/include; a pipe from `/dev/stdin`", False),
            ("`bash bench/run_bench.sh build-bench/qzf`", False),
            ("see https://example.org/tmp/Ab12Cd9/x", False),
            ("a fresh folder `/tmp/qzftest.XXXXXX`", False),
        ]
        for text, leaks in cases:
            with self.subTest(text):
                self.assertEqual(bool(leaks_in(text)), leaks, leaks_in(text))

    def test_no_document_names_a_machine_path(self):
        files = list(scanned_files(TOP))
        self.assertIn(os.path.join(TOP, "README.md"), files)
        self.assertTrue(any(f.endswith(".1") for f in files), "no man page scanned")
        found = []
        for path in files:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", errors="replace")
            for number, leak, reason in leaks_in(text):
                found.append("%s:%d: %s (%s)" % (os.path.relpath(path, TOP), number, leak, reason))
        self.assertEqual(found, [], "\n" + "\n".join(found))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        TOP = os.path.abspath(sys.argv.pop(1))
    unittest.main()
