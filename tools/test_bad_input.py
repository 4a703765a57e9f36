"""Hostile input for every subcommand: one table of cases, each run against
a fresh directory whose files are snapshot before and after. A case passes
when the exit status and the one-line message are the ones expected, no
traceback is printed, and no file changed but the ones the case may write.

Run: /usr/bin/python3 -m unittest discover -s tools
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import scxtest  # noqa: E402
from scxseries import pattern, refinements  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "scxseries")
REALDATA = os.path.join(HERE, os.pardir, "tests", "data", "realdata",
                        "shelxl")

CELLS = scxtest.EXAMPLE_CELLS
PLAIN = "".join("%d 0.5 %.4f 9.9 16.4 90 102 90\n" % (t, 7.6 + 1e-4 * t)
                for t in range(100, 300, 30))
PRESSURES = "".join("%.1f 0.05 %.4f %.4f %.4f 90 100 90\n" % (
    p, 7.6 - 0.05 * p, 9.9 - 0.04 * p, 16.4 - 0.06 * p)
    for p in (0, 1, 2, 3, 4, 5))


def plain(rows):
    """A plain-format table: x sigx a b c alpha beta gamma per row."""
    return "".join(" ".join(str(v) for v in row) + "\n" for row in rows)


def flat_rows(x):
    # alpha + beta = gamma: the three axes in one plane, no volume.
    return plain((t, 0.5, 7.6, 9.9, 16.4, 60, 60, 120) for t in x)


def cif(temperature):
    return "data_x\n_diffrn_ambient_temperature %s\n" % temperature


def with_flack_su(digits):
    with open(os.path.join(REALDATA, "iam.lst"), "rb") as f:
        lst = f.read()
    return lst.replace(b"0.213(653)", b"0.213(" + b"9" * digits + b")")


def real(name):
    with open(os.path.join(REALDATA, name), "rb") as f:
        return f.read()


# The datasets of a small tree: ok1 and ok2 refined, their work files real
# SHELXL output.
def dataset(name, lst=None):
    work = name + "/struct/tmp/"
    base = work + name.split("/")[-1]
    return {base + ".ins": b"TITL\nHKLF 4\nEND\n",
            base + ".res": real("iam.res"),
            base + ".lst": real("iam.lst") if lst is None else lst,
            base + ".cif": cif("100(2)")}


def tree(*names, **lst):
    files = {}
    for name in names:
        files.update(dataset("top/" + name, lst.get(name)))
    return files


FIFO = object()  # a file that is a FIFO

# The cases: (what, files {path: text, bytes or FIFO}, argv, exit status,
# a regular expression the standard error must match (None: empty), the
# files the run may write or change).
CASES = [
    # --- nothing lost: an output that is an input ---
    ("expansion -o its own table", {"c.txt": CELLS},
     ["expansion", "c.txt", "-o", "c.txt"], 2,
     r"-o c\.txt is the same file as the input c\.txt", ()),
    ("expansion --plot onto its table (another name for it)",
     {"c.png": CELLS, "d/": None},
     ["expansion", "d/../c.png", "--plot", "c.png"], 2,
     r"--plot c\.png is the same file as the input", ()),
    ("expansion -o and --plot one file", {"c.txt": CELLS},
     ["expansion", "c.txt", "-o", "x.png", "--plot", "x.png"], 2,
     r"--plot x\.png is the same file as the output -o x\.png", ()),
    ("compression -o its own table", {"p.txt": PRESSURES},
     ["compression", "p.txt", "-o", "p.txt"], 2,
     r"same file as the input p\.txt", ()),
    ("plot -o its own table", {"c.png": CELLS},
     ["plot", "c.png", "-o", "c.png"], 2, r"same file as the input", ()),
    ("report --cells TABLE -o TABLE", dict(tree("a"), **{"c.txt": CELLS}),
     ["report", "-d", "top", "--cells", "c.txt", "-o", "c.txt"], 2,
     r"-o c\.txt is the same file as the input --cells c\.txt", ()),
    ("report -o the log", dict(tree("a"), **{"top/scxbatch.log": ""}),
     ["report", "-d", "top", "--cells", "-", "-o", "top/scxbatch.log"], 2,
     r"same file as the input --log top/scxbatch\.log", ()),
    ("refinements -o a dataset's .res", tree("a", "b"),
     ["refinements", "-d", "top", "-o", "top/a/struct/tmp/a.res"], 2,
     r"in the work directory of dataset a: scxseries does not write there",
     ()),
    ("refinements --plot into a dataset's work directory", tree("a"),
     ["refinements", "-d", "top", "--plot", "top/./a/struct/tmp/new.png"],
     2, r"work directory of dataset a", ()),
    ("refinements -o and --plot one file", tree("a"),
     ["refinements", "-d", "top", "-o", "f.png", "--plot", "f.png"], 2,
     r"--plot f\.png is the same file as the output -o f\.png", ()),
    ("refinements -o its log", dict(tree("a"), **{"log": ""}),
     ["refinements", "-d", "top", "--log", "log", "-o", "log"], 2,
     r"-o log is the same file as the input --log log", ()),
    ("expansion --temperatures -o into a dataset",
     dict(tree("a"), **{"c.txt": CELLS}),
     ["expansion", "c.txt", "--temperatures", "top", "-o",
      "top/a/struct/tmp/a.cif"], 2, r"work directory of dataset a", ()),
    # --- no hang: inputs that are not regular files ---
    ("TABLE a FIFO", {"f": FIFO}, ["expansion", "f"], 2,
     r"cannot read f: not a regular file", ()),
    ("plot TABLE a directory", {"d/": None}, ["plot", "d"], 2,
     r"cannot read d: not a regular file", ()),
    ("report --cells a FIFO", dict(tree("a"), **{"f": FIFO}),
     ["report", "-d", "top", "--cells", "f", "-o", "p.html"], 2,
     r"cannot read f: not a regular file", ()),
    ("refinements --log a FIFO", dict(tree("a"), **{"f": FIFO}),
     ["refinements", "-d", "top", "--log", "f"], 2,
     r"cannot read the log f: .*not a regular file", ()),
    ("a dataset's CIF a FIFO under --temperatures",
     {"top/a/struct/tmp/a.cif": FIFO,
      "c.txt": CELLS.replace("\n100 ", "\na ", 1)},
     ["expansion", "c.txt", "--temperatures", "top"], 2,
     r"cannot read top/a/struct/tmp/a\.cif: not a regular file", ()),
    ("-r that backtracks for ever elsewhere", tree("a" * 200 + "b"),
     ["refinements", "-d", "top", "-r", "^(a+)+$", "-o", "t.txt"], 1,
     None, ("t.txt",)),
    ("-r with a backreference", tree("a"),
     ["refinements", "-d", "top", "-r", r"(a)\1"], 2,
     r"holds a backreference \(RE2 has none\).*refused", ()),
    ("-r with \\Z", tree("a"), ["refinements", "-d", "top", "-r", r"a\Z"],
     2, r"holds \\Z", ()),
    # --- one bad file, one bad row ---
    ("a Flack s.u. of 400 digits", tree("a", "b", b=with_flack_su(400)),
     ["refinements", "-d", "top", "-o", "t.txt"], 1,
     r"^top/b/struct/tmp/b\.lst: the s\.u\. 9+\.\.\. of the "
     r"Flack parameter 0\.213 is out of range$", ("t.txt",)),
    ("a Flack s.u. of 5000 digits", tree("b", b=with_flack_su(5000)),
     ["refinements", "-d", "top", "-o", "t.txt"], 1,
     r"b\.lst: the s\.u\. .* is out of range", ("t.txt",)),
    # --- names as bytes ---
    ("a name that is not UTF-8", tree("x\udcff"),
     ["refinements", "-d", "top", "-o", "t.txt"], 1, None, ("t.txt",)),
    ("report of a name that is not UTF-8", tree("x\udcff"),
     ["report", "-d", "top", "--cells", "c.txt", "-o", "p.html"], 0, None,
     ("p.html",)),
    ("report of a name with a line feed", tree("x\ny"),
     ["report", "-d", "top", "--cells", "c.txt", "-o", "p.html"], 0, None,
     ("p.html",)),
    # --- numeric corners ---
    ("a flat cell", {"f.txt": flat_rows(range(100, 250, 30))},
     ["expansion", "f.txt"], 2, r"f\.txt: line 1 .*the angles make no cell",
     ()),
    ("a flat cell under pressure", {"f.txt": flat_rows(range(6))},
     ["compression", "f.txt"], 2, r"f\.txt: line 1: the angles make no cell",
     ()),
    ("temperatures of 1e15", {"t.txt": PLAIN.replace("100 ", "1e15 ", 1)},
     ["expansion", "t.txt"], 0, None, ()),
    ("temperatures of 1e-300", {"t.txt": plain(
        (t * 1e-300, 1e-301, 7.6 + t / 1e4, 9.9, 16.4, 90, 102, 90)
        for t in range(1, 6))}, ["expansion", "t.txt"], 0, None, ()),
    ("lengths of 1e308", {"b.txt": PLAIN.replace("7.6", "1e308")},
     ["expansion", "b.txt"], 2, r"b\.txt: line 1 \(100\): the cell is not "
     r"complete", ()),
    ("lengths of 1e308 under pressure",
     {"b.txt": PRESSURES.replace("90 100", "90 100").replace(" 7.", " 1e308")
      .replace("e3086", "e308").replace("e3087", "e308")},
     ["compression", "b.txt"], 2, r"b\.txt: line 1: the cell is not a cell",
     ()),
    ("report of a series whose fit fails",
     {"top/a/": None, "f.txt": flat_rows(range(6))},
     ["report", "-d", "top", "--cells", "f.txt", "--pressure", "-o",
      "p.html"], 0, None, ("p.html",)),
    ("CIF temperature .(5)", dict(tree("a"), **{
        "top/a/struct/tmp/a.cif": cif(".(5)"),
        "c.txt": CELLS.replace("\n100 ", "\na ", 1)}),
     ["expansion", "c.txt", "--temperatures", "top"], 2,
     r"c\.txt: line 2: dataset a: .*a\.cif has no _diffrn_ambient_"
     r"temperature", ()),
    ("CIF temperature 1e999(5)", dict(tree("a"), **{
        "top/a/struct/tmp/a.cif": cif("1e999(5)"),
        "c.txt": CELLS.replace("\n100 ", "\na ", 1)}),
     ["expansion", "c.txt", "--temperatures", "top"], 2,
     r"line 2: dataset a: .*a\.cif has no _diffrn_ambient_temperature", ()),
]


def make(top, files):
    for path, content in files.items():
        full = os.path.join(top, path)
        if path.endswith("/"):
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if content is FIFO:
            os.mkfifo(full)
        else:
            with open(full, "wb") as f:
                f.write(content if isinstance(content, bytes)
                        else content.encode("utf-8", "surrogateescape"))


def snapshot(top):
    """{path: bytes of a regular file, or its kind}."""
    files = {}
    for folder, dirs, names in os.walk(top):
        for name in dirs + names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    files[rel] = f.read()
            else:
                files[rel] = "dir" if os.path.isdir(path) else "other"
    return files


class Fixture(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="scxseries-bad-")
        self.old = os.getcwd()
        os.chdir(self.top)

    def tearDown(self):
        os.chdir(self.old)
        shutil.rmtree(self.top)

    def run_case(self, setup, argv, status, message, written):
        """Runs argv in a fresh directory that setup(top) fills, and checks
        the exit status, the one-line message (None: no standard error), no
        traceback, no file changed but the ones written, no temporary file
        left; returns (standard output, standard error)."""
        shutil.rmtree(self.top)
        os.makedirs(self.top)
        os.chdir(self.top)
        setup(self.top)
        if "report" in argv and "--cells" in argv and \
                not os.path.exists("c.txt"):
            make(self.top, {"c.txt": CELLS})
        before = snapshot(self.top)
        code, out, err = scxtest.run(argv)
        self.assertEqual(code, status, err)
        self.assertNotIn("Traceback", err)
        if message is None:
            self.assertEqual(err, "")
        else:
            self.assertEqual(err.count("\n"), 1, err)
            self.assertRegex(err.rstrip("\n"), "^scxseries: .*"
                             + message.lstrip("^"))
        self.check_files(before, written)
        self.assertEqual([n for n in os.listdir(self.top)
                          if n.endswith(".tmp")], [])
        return out, err

    def check_files(self, before, may_write):
        after = snapshot(self.top)
        for path in set(before) | set(after):
            if path in may_write:
                continue
            self.assertEqual(before.get(path), after.get(path),
                             "%s changed" % path)


class BadInputTest(Fixture):
    def test_cases(self):
        for what, files, argv, status, message, written in CASES:
            with self.subTest(what):
                self.run_case(lambda top: make(top, files), argv, status,
                              message, written)

    def test_what_the_bad_rows_say(self):
        make(self.top, tree("a", "b", "c" * 200, b=with_flack_su(400)))
        code, out, err = scxtest.run(["refinements", "-d", "top", "-r",
                                      "^(c+)+$"])
        rows = out.splitlines()[1:]
        self.assertEqual([r.split()[:2] for r in rows], [
            ["a", "ok"], ["b", "unreadable"], ["c" * 200, "ok"]])

    def test_names_as_bytes(self):
        make(self.top, tree("x\udcff", "x\ny", "x\\y"))
        code, _, err = scxtest.run(["refinements", "-d", "top", "-o",
                                    "t.txt"])
        with open("t.txt", "rb") as f:
            lines = f.read().split(b"\n")
        # The table says how it writes a name with a line feed.
        self.assertEqual(lines[0], b"# " + refinements.NAME_NOTE.encode())
        idents = [line.split(b" ")[0] for line in lines[2:-1]]
        # In byte order: "x\n" < "x\\" < "x\xff"; the line feed written \n.
        self.assertEqual(idents, [b"x\\ny", b"x\\y", b"x\xff"])
        make(self.top, {"c.txt": CELLS})
        code, _, err = scxtest.run(["report", "-d", "top", "--cells",
                                    "c.txt", "-o", "p.html"])
        self.assertEqual((code, err), (0, ""))
        with open("p.html", "rb") as f:
            page = f.read().decode("utf-8")  # valid UTF-8
        self.assertIn("<td>x\\xff</td>", page)
        self.assertIn("<td>x\\ny</td>", page)

    def test_a_failed_fit_is_a_sentence(self):
        # Bad cells are named; a fit that gives up is one sentence; one
        # that ends without an axis is a warning above what is left.
        from scxseries import compression
        make(self.top, {"top/a/": None, "f.txt": flat_rows(range(6)),
                        "c.txt": CELLS})
        cases = [
            ("f.txt", None, r'<p class="missing">No compression: line 1: '
             r"the angles make no cell\.</p>"),
            ("c.txt", compression.FitFailure("the fit of BM2 did not "
                                             "converge (test)"),
             r'<p class="missing">No compression: the fit failed \(the fit '
             r"of BM2 did not converge \(test\)\)\.</p>"),
        ]
        for cells, failure, shown in cases:
            with self.subTest(cells=cells), mock.patch.object(
                    compression, "compute", side_effect=failure,
                    wraps=None if failure else compression.compute):
                code, _, err = scxtest.run([
                    "report", "-d", "top", "--cells", cells, "--pressure",
                    "-o", "p.html"])
                self.assertEqual((code, err), (0, ""))
                with open("p.html", encoding="utf-8") as f:
                    self.assertRegex(f.read(), shown)

    def test_a_fault_of_the_program(self):
        make(self.top, tree("a"))
        with mock.patch.object(refinements, "collect",
                               side_effect=ZeroDivisionError("boom")):
            code, out, err = scxtest.run(["refinements", "-d", "top"])
            self.assertEqual(code, 2)
            self.assertRegex(err, r"^scxseries: internal error "
                             r"\(ZeroDivisionError: boom\); this is a fault "
                             r"of the program.*--debug to the authors of "
                             r"scxbatch\n$")
            code, out, err = scxtest.run(["--debug", "refinements", "-d",
                                          "top"])
            self.assertEqual(code, 2)
            self.assertIn("Traceback", err)
            self.assertTrue(err.endswith("fault of the program, not of the "
                                         "input: please report it with the "
                                         "command line to the authors of "
                                         "scxbatch\n"), err)


def run_child(argv, **options):
    """Runs scxseries in a child process: (exit status, stderr)."""
    done = subprocess.run([sys.executable, "-B", PACKAGE] + argv,
                          stderr=subprocess.PIPE, timeout=120, **options)
    return done.returncode, done.stderr.decode("utf-8", "replace")


class StreamTest(Fixture):
    """Standard streams that fail, and a write that fails midway."""

    def test_streams(self):
        make(self.top, dict(tree("a"), **{"c.txt": CELLS, "old": "old\n"}))

        def close(fd):
            return lambda: os.close(fd)

        def file_size_limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            import resource
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))

        full = open("/dev/full", "wb")
        self.addCleanup(full.close)
        cases = [
            ("a full disk on standard output",
             ["expansion", "c.txt"], dict(stdout=full),
             r"cannot write standard output: No space left on device"),
            ("a full disk for -o", ["expansion", "c.txt", "-o", "/dev/full"],
             {}, r"cannot write /dev/full: No space left on device"),
            ("standard output closed", ["refinements", "-d", "top"],
             dict(preexec_fn=close(1)),
             r"cannot write standard output: it is closed"),
            ("standard input closed", ["expansion", "-"],
             dict(preexec_fn=close(0)),
             r"cannot read standard input: it is closed"),
            ("a write cut short by a file-size limit",
             ["expansion", "c.txt", "-o", "old"],
             dict(preexec_fn=file_size_limit),
             r"cannot write old: File too large"),
        ]
        for what, argv, options, message in cases:
            with self.subTest(what):
                before = snapshot(self.top)
                code, err = run_child(argv, **options)
                self.assertEqual(code, 2, err)
                self.assertRegex(err, "^scxseries: %s\n$" % message)
                self.check_files(before, ())

    def test_closed_pipe(self):
        make(self.top, {"c.txt": CELLS * 2000})
        child = subprocess.Popen([sys.executable, "-B", PACKAGE, "plot",
                                  "c.txt", "-o", "c.png"],
                                 stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        child.stdout.close()
        with child.stderr:
            err = child.stderr.read().decode()
        self.assertEqual(child.wait(timeout=120), 2, err)
        self.assertRegex(err, r"^scxseries: cannot write standard output: "
                         r"Broken pipe\n$")


class PatternTest(unittest.TestCase):
    """The identifier pattern against Python's re, where the two agree, and
    what RE2 would reject or read differently."""

    AGREE = [
        (r"_(\d+)K$", ["CuPz_100K", "a_12K_b", "_K", "x_007K"]),
        (r"^(\w+?)_", ["ab_cd_ef", "_x", "none"]),
        (r"(a|ab)(c|bcd)(d*)", ["abcd", "xabcdd", "ac"]),
        (r"([0-9.]+)GPa", ["p_1.25GPa", "GPa", "x3GPa4GPa"]),
        (r"(?i)t(\d{2,3})", ["T100", "t5", "xT1234"]),
        (r"(x)?y", ["y", "xy", "zz"]),
        (r"\b(\w)", ["  hello", "-a"]),
        (r"(.*)-(.*)", ["a-b-c", "abc", "-"]),
        (r"(?s)a(.)b", ["a\nb", "axb"]),
        (r"(a+)+$", ["aaab", "aaa"]),
        (r"[^_]*_([^_]+)", ["run_1_x", "run"]),
        (r"(\d*?)(\d)$", ["12345", "x"]),
        (r"^$|(z)", ["", "az"]),
    ]
    REFUSED = [
        (r"(a)\1", "backreference"), (r"(?=a)", "lookahead"),
        (r"(?<!a)b", "lookahead or lookbehind"), (r"a\Z", r"\Z"),
        (r"a*+", "a possessive repetition"),
        (r"(?>a)", "an atomic group (?>...)"),
        (r"(?x) a", "flag x"), (r"a{1001}", "above 1000"),
        (r"(?a)\d", "flag a"), (r"(?P<n>a)(?P=n)", "backreference"),
        (r"(a", "cannot compile"),
    ]

    def test_agrees_with_re(self):
        for text, names in self.AGREE:
            mine, theirs = pattern.compile(text), re.compile(text)
            self.assertEqual(mine.groups, theirs.groups)
            for name in names:
                with self.subTest(pattern=text, name=name):
                    m, t = mine.search(name), theirs.search(name)
                    self.assertEqual(m is None, t is None)
                    if t is not None:
                        self.assertEqual(
                            [m.group(i) for i in range(mine.groups + 1)],
                            [t.group(i) for i in range(theirs.groups + 1)])

    def test_where_re2_reads_differently(self):
        cases = [
            (r"(\d+)", "٣4", "4"),  # an Arabic-Indic digit is not \d
            (r"(\w+)", "é_1", "_1"),
            (r"a(\s)", "a\x0b a ", " "),  # a vertical tab is not \s
            (r"(b)$", "ab\n", None),  # $ is the end of the name
            (r"(^(a+)+$)", "a" * 50000 + "b", None),  # linear: at once
        ]
        for text, name, group in cases:
            with self.subTest(pattern=text):
                m = pattern.compile(text).search(name)
                self.assertEqual(None if m is None else m.group(1), group)

    def test_refused(self):
        for text, said in self.REFUSED:
            with self.subTest(pattern=text):
                with self.assertRaises(Exception) as caught:
                    pattern.compile(text)
                self.assertIn(said, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
