"""Hostile input at scale: Ctrl-C in the middle of a run, a symmetry list
of thousands of lines, a pattern of thousands of groups, a log of hundreds
of megabytes, a dataset whose name holds a line feed, and a row without an
s.u. among rows with theirs. How fast they go is shown by
bench/scxseries_limits_bench.py; these tests check what they give.

Run: /usr/bin/python3 -m unittest test_bad_input_limits (in tools/)
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import tracemalloc
import unittest

import numpy as np

import scxtest  # noqa: E402
from scxseries import pattern, scxbatch, structure, tree  # noqa: E402
from scxseries.files import message_name, table_name  # noqa: E402
from test_bad_input import (CELLS, PACKAGE, REALDATA, Fixture,  # noqa: E402
                            make, real)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCXBATCH = os.path.join(ROOT, "build", "scxbatch")
FAKE_SHELXL_DIR = os.path.join(ROOT, "build", "tests", "fakebin")
REALDATA_TOP = os.path.dirname(REALDATA)

# How long a child may take before a test calls it a hang.
HANG_SECONDS = 60


# --- Ctrl-C ------------------------------------------------------------------

def _stat_fields(pid):
    """(parent pid, process group) of a process, None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[2])


def _pids():
    return [int(n) for n in os.listdir("/proc") if n.isdigit()]


def children_of(pid):
    return [p for p in _pids() if (_stat_fields(p) or (0, 0))[0] == pid]


def group_members(group):
    return [p for p in _pids() if (_stat_fields(p) or (0, 0))[1] == group]


def wait_for(condition, what):
    deadline = time.monotonic() + HANG_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for %s" % what)
        time.sleep(0.002)


# A child that runs scxseries as `python3 tools/scxseries` does, each
# dataset read slowly (the workers read in the time of a large tree).
SLOW_READS = """
import runpy, sys, time
sys.path.insert(0, %r)
from scxseries import refinements
read = refinements.read_dataset
def slow(*args, **kwargs):
    time.sleep(0.02)
    return read(*args, **kwargs)
refinements.read_dataset = slow
sys.argv = [%r] + sys.argv[1:]
runpy.run_path(%r, run_name="__main__")
""" % (HERE, PACKAGE, PACKAGE)


# The program with its own modules loaded slowly: each import of one
# leaves the file LOADING behind and takes 50 ms, so that a SIGINT sent
# once the file is there comes while the modules load.
LOADING = "loading"
SLOW_IMPORTS = """
import importlib.abc, runpy, sys, time
class Slow(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name.startswith("scxseries."):
            open(%r, "a").close()
            time.sleep(0.05)
        return None
sys.meta_path.insert(0, Slow())
sys.argv = [%r] + sys.argv[1:]
runpy.run_path(%r, run_name="__main__")
""" % (LOADING, PACKAGE, PACKAGE)


def _loading(pid):
    """True once the child loads its modules."""
    return os.path.exists(LOADING)


class InterruptTest(Fixture):
    """Ctrl-C sends SIGINT to every process of the terminal's process
    group: the program and its workers end, with status 130 and one line,
    whenever it comes."""

    def test_ctrl_c(self):
        make(self.top, {"top/d%03d/struct/tmp/d%03d.ins" % (i, i): "TITL\n"
                        for i in range(400)})
        argv = ["refinements", "-d", "top"]
        cases = [
            # (what, command, when to send, how many SIGINTs)
            ("while the modules load", ["-c", SLOW_IMPORTS] + argv,
             _loading, 1),
            ("while the workers read", ["-c", SLOW_READS] + argv,
             lambda pid: len(children_of(pid)) >= 2, 1),
            ("twice while the workers read", ["-c", SLOW_READS] + argv,
             lambda pid: len(children_of(pid)) >= 2, 2),
        ]
        if (os.cpu_count() or 1) < 2:
            cases = cases[:1]  # one CPU: the datasets are read in-process
        for what, command, ready, count in cases:
            with self.subTest(what):
                child = subprocess.Popen(
                    [sys.executable, "-B"] + command,
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    start_new_session=True)  # its own process group
                try:
                    wait_for(lambda: ready(child.pid) or
                             child.poll() is not None, what)
                    self.assertIsNone(child.poll(), "ended before SIGINT")
                    for _ in range(count):
                        os.killpg(child.pid, signal.SIGINT)
                    err = child.communicate(timeout=HANG_SECONDS)[1]
                finally:
                    if child.poll() is None:
                        os.killpg(child.pid, signal.SIGKILL)
                        child.wait()
                self.assertEqual((child.returncode, err.decode()),
                                 (130, "scxseries: interrupted\n"))
                # Every worker ended and reaped with the program.
                self.assertEqual(group_members(child.pid), [])


# --- symmetry ----------------------------------------------------------------

P212121 = ["0.5-x, -y, 0.5+z", "0.5+x, 0.5-y, -z", "-x, 0.5+y, 0.5-z"]


def _ops(latt, lines):
    return structure.operators(latt, [structure.parse_symm(s)
                                      for s in lines])


class SymmetryTest(Fixture):
    def test_operators_are_a_group(self):
        # (what, LATT, SYMM lines, operators, the first ones those of)
        cases = [
            ("as written", -1, P212121, 4, P212121),
            ("each line three times, once a cell further", -1,
             P212121 * 2 + ["0.5-x, -y, 1.5+z"], 4, P212121),
            ("x, y, z and the inversion written out", 1,
             ["x, y, z", "-x, -y, -z"], 2, []),
            ("two of 222: the third is their product", -1,
             ["-x, -y, z", "x, -y, -z"], 4, ["-x, -y, z", "x, -y, -z"]),
            ("a list of 20001 lines", -1, P212121 * 6667, 4, P212121),
        ]
        for what, latt, lines, count, first in cases:
            with self.subTest(what):
                ops = _ops(latt, lines)
                self.assertEqual(len(ops), count)
                identity = [(np.eye(3), np.zeros(3))]
                for (r, t), (r2, t2) in zip(ops, identity + [
                        structure.parse_symm(s) for s in first]):
                    np.testing.assert_allclose(r, r2)
                    np.testing.assert_allclose(t, t2)
                # closed: every product is one of them, up to whole cells
                keys = {structure._operator_key(r, t) for r, t in ops}
                for r, t in ops:
                    for r2, t2 in ops:
                        self.assertIn(structure._operator_key(
                            r @ r2, r @ t2 + t), keys)

    def test_operators_that_make_no_group(self):
        cases = [
            ("a rotation that grows", -1, ["2x, y, z"]),
            ("200 different translations", -1,
             ["x + %d/997, y, z" % k for k in range(1, 201)]),
        ]
        for what, latt, lines in cases:
            with self.subTest(what), self.assertRaisesRegex(
                    ValueError, "make no space group: closed under products "
                    "they are more than 192"):
                _ops(latt, lines)

    def test_geometry_of_a_res_with_20000_symm_lines(self):
        res = real("iam.res").decode()
        line = "SYMM     0.50000 - X ,            - Y ,    0.50000 + Z\n"
        self.assertIn(line, res)
        make(self.top, {"top/a/struct/tmp/a.res": res.replace(line,
                                                              line * 20000),
                        "top/b/struct/tmp/b.res": res,
                        "top/c/struct/tmp/c.res": res.replace(
                            line, "SYMM 2X, Y, Z\n" * 20000)})
        code, out, err = scxtest.run(["geometry", "-d", "top", "--around",
                                      "N1"])
        rows = [line for line in out.splitlines() if line[0] != "#"]
        self.assertEqual(rows[0].split()[1:], rows[1].split()[1:])
        self.assertEqual(rows[0].split()[0], "a")
        self.assertNotEqual(rows[0].split()[1], "NaN")
        self.assertEqual(rows[2].split(), ["c"] + ["NaN"] * 17)
        self.assertEqual(code, 2)
        self.assertEqual(err, "scxseries: c: top/c/struct/tmp/c.res: the "
                         "symmetry operators (SYMM and LATT) make no space "
                         "group: closed under products they are more than "
                         "192\n")


# --- a pattern of many groups --------------------------------------------------

MANY_GROUPS = "(a?)" * 3000


class ManyGroupsTest(Fixture):
    def test_identifier(self):
        name = "a" * 200
        self.assertEqual(tree.identifier(name, pattern.compile(MANY_GROUPS)),
                         re.search(MANY_GROUPS, name).group(1))
        make(self.top, {"top/%s/struct/tmp/%s.ins" % (name, name): "TITL\n"})
        code, out, err = scxtest.run(["refinements", "-d", "top", "-r",
                                      MANY_GROUPS])
        self.assertEqual(out.splitlines()[1].split()[:2], ["a", "no-result"])

    def test_fewer_groups_tracked_find_the_same_match(self):
        cases = [(r"(a|ab)(c|bcd)(d*)", "xabcdd"), (r"(x)?y(z)", "xyz"),
                 (r"(\d*?)(\d)$", "12345"), ("(a?)" * 300, "a" * 200),
                 (r"^(b)|(a)", "ab"), (r"(q)", "none")]
        for text, name in cases:
            compiled = pattern.compile(text)
            every = compiled.search(name)
            expected = re.search(text, name)
            with self.subTest(pattern=text[:30]):
                self.assertEqual(every is None, expected is None)
                if expected is None:
                    continue
                self.assertEqual([every.group(i) for i in range(
                    compiled.groups + 1)], [expected.group(i) for i in range(
                        compiled.groups + 1)])
                for tracked in sorted({0, 1, compiled.groups}):
                    m = compiled.search(name, groups=tracked)
                    self.assertEqual(
                        [m.group(i) for i in range(tracked + 1)],
                        [expected.group(i) for i in range(tracked + 1)])
                    with self.assertRaisesRegex(IndexError, "not tracked"):
                        m.group(tracked + 1)


# --- the log of a batch --------------------------------------------------------

def _search(top, name):
    return "Search for %s/%s/struct/tmp/*.cif\n" % (top, name)


class LogTest(Fixture):
    def test_read_as_a_stream(self):
        # 8 MB of SHELXL's output with a line of 3 MB in it, in little
        # memory; only the datasets asked for are kept.
        shelxl = "".join(" SHELXL output line %d\r\n" % k for k in range(200))
        with open("log", "w") as f:
            for k in range(1500):
                f.write(_search("top", "d%d" % k) + shelxl)
            f.write("Search for top/d0" + "x" * (3 << 20) + "\n")
            f.write(_search("top", "last")
                    + "Could not run shelx in top/last/struct/tmp: " + "y" *
                    (1 << 20) + "\n")
        self.assertGreater(os.path.getsize("log"), 8e6)
        names = {b"d7", b"last", b"gone"}
        tracemalloc.start()
        try:
            batch = scxbatch.Batch.read("log", names)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        self.assertLess(peak, 1 << 20)
        self.assertEqual(sorted(batch.outcomes), [b"d7", b"last"])
        self.assertIs(batch.outcomes[b"d7"], scxbatch.Batch.REFINED)
        self.assertTrue(batch.outcomes[b"last"].startswith(
            "Could not run shelx in top/last/struct/tmp: yyy"))

    def test_names_with_a_line_feed(self):
        # The log as scxbatch writes it now, a message with a line feed or
        # carriage return kept on one line (escaped), and as it wrote it
        # before, the message over several lines (raw).
        work = "top/%s/struct/tmp".__mod__
        # (name, how the log writes it (None: not at all), how it ended,
        # the status, the end of the reason on standard error)
        cases = [
            ("A", "raw", None, "ok", None),
            ("b\\nc", "raw", None, "ok", None),  # a backslash, no line feed
            ("e\\f\ng", "escaped", None, "ok", None),
            ("m\r\nn", "raw", None, "ok", None),
            ("not\nlogged", None, None, "stale", "not in the log"),
            ("p\nq\nr", "escaped", "Could not run shelx in %s: exit "
             "status 1", "stale", "Could not run shelx in top/p\\nq\\nr/"
             "struct/tmp: exit status 1"),
            ("s\nt", "raw", "Cifs are not found in %s", "stale",
             "Cifs are not found in top/s"),
            ("x\ny", "raw", None, "ok", None),
        ]
        files, log = {}, ""
        for name, form, failure, _, _ in cases:
            base = "%s/%s" % (work(name), name)
            files.update({base + ".ins": "TITL\n", base + ".lst": "TITL\n",
                          base + ".res": real("iam.res")})
            if form is None:
                continue
            said = ["Search for %s/*.cif" % work(name),
                    "Reading %s/a.cif" % work(name),
                    "Use r.res as %s.ins" % base,
                    " SHELXL's own output"]
            if failure:
                said[1] = failure % work(name)
            for message in said:
                if form == "escaped" and ("\n" in message or "\r" in message):
                    message = message.replace("\\", "\\\\").replace(
                        "\n", "\\n").replace("\r", "\\r")
                log += message + "\n"
        files["top/scxbatch.log"] = log
        make(self.top, files)
        code, out, err = scxtest.run(["refinements", "-d", "top"])
        rows = [line.split()[:2] for line in out.splitlines()[2:]]
        self.assertEqual(rows, [[table_name(name), status]
                                for name, _, _, status, _ in sorted(
                                    cases, key=lambda c: c[0].encode())])
        reasons = [(message_name(name), "did not write its .res: " + said)
                   for name, _, _, _, said in cases if said]
        self.assertEqual(len(err.splitlines()), len(reasons), err)
        for line, (name, said) in zip(err.splitlines(), reasons):
            self.assertTrue(line.startswith("scxseries: %s: the batch of "
                                            % name), line)
            self.assertTrue(line.endswith(said), line)

    @unittest.skipUnless(os.access(SCXBATCH, os.X_OK) and os.access(
        os.path.join(FAKE_SHELXL_DIR, "shelxl"), os.X_OK),
        "needs the build's scxbatch and its SHELXL stand-in")
    def test_log_of_scxbatch_shelx(self):
        cif = os.path.join(REALDATA_TOP, "cif", "7227613.cif")
        with open(cif, "rb") as f:
            data = f.read()
        make(self.top, {"top/A/struct/tmp/7227613.cif": data,
                        "top/x\ny/struct/tmp/7227613.cif": data})
        shutil.copy(os.path.join(REALDATA_TOP, "res", "ref.res"), "ref.res")
        env = dict(os.environ, PATH=FAKE_SHELXL_DIR + os.pathsep
                   + os.environ.get("PATH", "/usr/bin:/bin"))
        done = subprocess.run([SCXBATCH, "shelx", "-v", "-r", "ref.res", "-d",
                               "top"], env=env, capture_output=True,
                              timeout=HANG_SECONDS)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open("top/scxbatch.log", "rb") as f:
            self.assertIn(b"Search for top/x", f.read())
        code, out, err = scxtest.run(["refinements", "-d", "top"])
        self.assertEqual([line.split()[:2] for line in out.splitlines()[2:]],
                         [["A", "ok"], ["x\\ny", "ok"]])
        self.assertEqual(err, "")


# --- a row without an s.u. ---------------------------------------------------

def with_field(text, line, field, value):
    """The table text with field (0: the identifier) of line (counted from
    one) replaced."""
    lines = text.split("\n")
    fields = lines[line - 1].split()
    fields[field] = value
    lines[line - 1] = " ".join(fields)
    return "\n".join(lines)


def shrinking(cells):
    """The cell table with its rows' cells in reverse order of their
    identifiers: read as a pressure series, every length shrinks with p."""
    header, *rows = cells.rstrip("\n").split("\n")
    fields = [row.split() for row in rows]
    return "\n".join([header] + [" ".join([f[0]] + g[1:]) for f, g in zip(
        fields, reversed(fields))]) + "\n"


class MissingSuTest(Fixture):
    def test_tensor_fits_refuse_it(self):
        # (what, table, argv, exit status, the message's end)
        nan_a = with_field(CELLS, 4, 2, "NaN")
        cases = [
            ("expansion", nan_a, ["expansion"], 2,
             r"t\.txt: line 4 \(160\): the s\.u\. of a is NaN, while other "
             r"rows give theirs: the fits weight each row by 1/s\.u\.\^2; "
             r"write its s\.u\. \(0 fits without weights\) or leave the row "
             r"out"),
            ("expansion, V", with_field(CELLS, 6, 14, "nan"), ["expansion"],
             2, r"line 6 \(220\): the s\.u\. of V is NaN"),
            ("compression, the first of two", with_field(
                with_field(CELLS, 7, 6, "NaN"), 5, 10, "inf"),
             ["compression"], 2, r"t\.txt: line 5: the s\.u\. of beta is "
             r"\+inf, while other rows"),
            ("expansion --pascal weights by sigT", nan_a,
             ["expansion", "--pascal"], 0, None),
            ("compression --pascal weights by sigp", with_field(
                shrinking(CELLS), 4, 2, "NaN"),
             ["compression", "--pascal"], 0, None),
            ("a table without s.u.s", "".join(
                "%d 0.5 %.4f 9.9 16.4 90 102 90\n" % (t, 7.6 + 1e-4 * t)
                for t in range(100, 300, 30)), ["expansion"], 0, None),
        ]
        for what, table, argv, status, message in cases:
            with self.subTest(what):
                make(self.top, {"t.txt": table})
                code, out, err = scxtest.run(argv + ["t.txt"])
                self.assertEqual(code, status, err)
                if message is None:
                    self.assertEqual(err, "")
                else:
                    self.assertEqual(out, "")
                    self.assertRegex(err, "^scxseries: .*%s.*\n$" % message)

    def test_plot_fit_names_the_row(self):
        make(self.top, {"n.txt": with_field(with_field(
            CELLS, 4, 2, "NaN"), 6, 2, "NaN"), "c.txt": CELLS})
        code, out, err = scxtest.run(["plot", "n.txt", "--fit", "-o",
                                      "n.png"])
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "# warning: a: no s.u. in lines 4 (160), "
                         "6 (220): left out of the fit of a, which weights "
                         "the other rows by 1/s.u.^2")
        code, complete, err = scxtest.run(["plot", "c.txt", "--fit", "-o",
                                           "c.png"])
        complete = complete.splitlines()
        self.assertEqual(complete[4].split()[:3], ["a", "7", "1/su^2"])
        self.assertEqual(lines[5].split()[:3], ["a", "5", "1/su^2"])
        # the rest as it was (the mean x of both tables' a is 190)
        self.assertEqual(lines[1:5] + lines[6:], complete[:4] + complete[5:])


if __name__ == "__main__":
    unittest.main()
