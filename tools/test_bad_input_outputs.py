"""Hostile outputs: an output that would replace a file the run reads (by
any path, symbolic or hard link), an empty file name, standard output named
as a file, a pipe closed midway, and dataset names that hold a line feed in
messages and tables. Run as the cases of test_bad_input: each against a
fresh directory whose files are snapshot before and after.

Run: /usr/bin/python3 -m unittest discover -s tools
"""

import io
import os
import shutil
import subprocess
import sys
import unittest
from unittest import mock

import scxtest  # noqa: E402
from scxseries import files  # noqa: E402
from test_bad_input import (  # noqa: E402
    CELLS, PACKAGE, PRESSURES, Fixture, cif, make, real, tree,
    with_flack_su)


class Link:
    """A symbolic link to target (relative to the link's folder)."""

    def __init__(self, target):
        self.target = target


class HardLink:
    """A second name of the file target (relative to the top)."""

    def __init__(self, target):
        self.target = target


def build(top, entries):
    """make() of the files, then the links, in the order given."""
    make(top, {p: c for p, c in entries.items()
               if not isinstance(c, (Link, HardLink))})
    for path, content in entries.items():
        full = os.path.join(top, path)
        if isinstance(content, Link):
            os.makedirs(os.path.dirname(full), exist_ok=True)
            os.symlink(content.target, full)
        elif isinstance(content, HardLink):
            os.link(os.path.join(top, content.target), full)


# A dataset name with a line feed, and as a table writes it.
NL = "x\ny"
ESCAPED = "x\\ny"

# The CIF that `scxbatch shelx` keeps for SHELXL in the work directory's
# shelxl/ (one atom is enough for --ueq).
KEPT_CIF = """data_x
loop_
_atom_site_label
_atom_site_U_iso_or_equiv
O1 0.0123(4)
"""


def named_cells(names):
    """The example cell table with its identifiers replaced by names."""
    lines = CELLS.splitlines(True)
    return lines[0] + "".join(
        name + line[line.index(" "):] for name, line in zip(names, lines[1:]))


def ambient_series(names, item, values, table="c.txt"):
    """The datasets names under top, whose CIFs give item the values, and
    the example cell table (table) with their names, as a table writes
    them, for identifiers."""
    entries = {table: named_cells([files.table_name(n) for n in names])}
    for name, value in zip(names, values):
        entries["top/%s/struct/tmp/%s.cif" % (name, name)] = (
            "data_x\n%s %s\n" % (item, value))
    return entries


def temperature_series(names):
    """ambient_series of the example table's temperatures."""
    return ambient_series(names, "_diffrn_ambient_temperature",
                          ["%d(2)" % t for t in range(100, 300, 30)])


# Seven datasets p1 ... p7 whose cells shrink from 0 to 6 GPa (in kPa).
PRESSURE_SERIES = ambient_series(
    ["p%d" % i for i in range(1, 8)], "_diffrn_ambient_pressure",
    ["%d(50)" % (p * 1000000) for p in range(6, -1, -1)], "cells.txt")


def with_cells(entries):
    return dict(entries, **{"c.txt": CELLS})


SHELXL_CIF = "top/X/struct/tmp/shelxl/X.cif"
NOT_THERE = "scxseries does not write there$"
EMPTY = r"-o '': the file name is empty: refused, nothing written$"

# (what, files, argv, exit status, standard error (None: empty), the files
# the run may write), as in test_bad_input.
CASES = [
    # --- nothing under a work directory, by any path or link ---
    ("geometry -o SHELXL's CIF in shelxl/",
     dict(tree("X"), **{SHELXL_CIF: KEPT_CIF}),
     ["geometry", "-d", "top", "--ueq", "O1", "-o", SHELXL_CIF], 2,
     r"-o top/X/struct/tmp/shelxl/X\.cif is in the work directory of "
     r"dataset X: " + NOT_THERE, ()),
    ("report -o SHELXL's CIF in shelxl/",
     dict(tree("X"), **{SHELXL_CIF: KEPT_CIF}),
     ["report", "-d", "top", "--cells", "c.txt", "-o", SHELXL_CIF], 2,
     r"work directory of dataset X: " + NOT_THERE, ()),
    ("geometry --plot a new file in shelxl/",
     dict(tree("X"), **{SHELXL_CIF: KEPT_CIF}),
     ["geometry", "-d", "top", "--ueq", "O1", "--plot",
      "top/X/struct/tmp/shelxl/new.png"], 2,
     r"work directory of dataset X: " + NOT_THERE, ()),
    ("compression --pressures -o a dataset's CIF", PRESSURE_SERIES,
     ["compression", "cells.txt", "--pressures", "top", "-o",
      "top/p1/struct/tmp/p1.cif"], 2,
     r"-o top/p1/struct/tmp/p1\.cif is in the work directory of dataset "
     r"p1: " + NOT_THERE, ()),
    ("refinements -o a link to a .res",
     dict(tree("a"), **{"out.txt": Link("top/a/struct/tmp/a.res")}),
     ["refinements", "-d", "top", "-o", "out.txt"], 2,
     r"-o out\.txt is in the work directory of dataset a: " + NOT_THERE,
     ()),
    ("refinements -o a hard link to a .lst",
     dict(tree("a"), **{"keep.lst": HardLink("top/a/struct/tmp/a.lst")}),
     ["refinements", "-d", "top", "-o", "keep.lst"], 2,
     r"-o keep\.lst is the same file as top/a/struct/tmp/a\.lst in the "
     r"work directory of dataset a: " + NOT_THERE, ()),
    ("refinements -o the file a .res links to",
     dict(tree("a"), **{"store/a.res": real("iam.res"),
                        "top/a/struct/tmp/a.res": Link("../../../../store/"
                                                       "a.res")}),
     ["refinements", "-d", "top", "-o", "store/a.res"], 2,
     r"-o store/a\.res is the same file as top/a/struct/tmp/a\.res in the "
     r"work directory of dataset a: " + NOT_THERE, ()),
    ("refinements -o where a work directory links to",
     {"scratch/a.ins": "TITL\n", "scratch/a.res": real("iam.res"),
      "top/a/struct/tmp": Link("../../../scratch")},
     ["refinements", "-d", "top", "-o", "scratch/t.txt"], 2,
     r"-o scratch/t\.txt is in the work directory of dataset a: "
     + NOT_THERE, ()),
    ("geometry -o through a link to a work directory",
     dict(tree("a"), **{"w": Link("top/a/struct/tmp")}),
     ["geometry", "-d", "top", "--ueq", "O1", "-o", "w/new.txt"], 2,
     r"-o w/new\.txt is in the work directory of dataset a: " + NOT_THERE,
     ()),
    ("expansion --temperatures -o a hard link to a CIF",
     dict(temperature_series("abcdefg"),
          **{"t.cif": HardLink("top/a/struct/tmp/a.cif")}),
     ["expansion", "c.txt", "--temperatures", "top", "-o", "t.cif"], 2,
     r"-o t\.cif is the same file as top/a/struct/tmp/a\.cif", ()),
    ("refinements -o a link to the log",
     dict(tree("a"), **{"top/scxbatch.log": "", "l": Link("top/"
                                                          "scxbatch.log")}),
     ["refinements", "-d", "top", "-o", "l"], 2,
     r"-o l is the same file as the input --log top/scxbatch\.log", ()),
    ("compression -o a link to its table",
     {"p.txt": PRESSURES, "out": Link("p.txt")},
     ["compression", "p.txt", "-o", "out"], 2,
     r"-o out is the same file as the input p\.txt", ()),
    # --- standard output named as a file: the stream itself ---
    ("expansion -o /dev/stdout", {"c.txt": CELLS},
     ["expansion", "c.txt", "-o", "/dev/stdout"], 0, None, ()),
    ("report -o /proc/self/fd/1", with_cells(tree("a")),
     ["report", "-d", "top", "--cells", "c.txt", "-o", "/proc/self/fd/1"],
     0, None, ()),
    # --- names with a line feed: escaped in every message ---
    ("geometry of a name with a line feed", tree(NL),
     ["geometry", "-d", "top", "--ueq", "O1", "-o", "t.txt"], 0, None,
     ("t.txt",)),
    ("geometry: a name with a line feed and no files", {"top/x\ny/": None},
     ["geometry", "-d", "top", "--ueq", "O1", "-o", "t.txt"], 1,
     r"^x\\ny: neither SHELXL's CIF nor x\\ny\.res in top/x\\ny/struct/tmp$",
     ("t.txt",)),
    ("refinements: a bad .lst under a name with a line feed",
     tree(NL, **{NL: with_flack_su(400)}),
     ["refinements", "-d", "top", "-o", "t.txt"], 1,
     r"^top/x\\ny/struct/tmp/x\\ny\.lst: the s\.u\. 9+\.\.\. of the Flack "
     r"parameter 0\.213 is out of range$", ("t.txt",)),
    ("refinements -o into the work directory of a name with a line feed",
     tree(NL), ["refinements", "-d", "top", "-o",
                "top/x\ny/struct/tmp/new.txt"], 2,
     r"^-o top/x\\ny/struct/tmp/new\.txt is in the work directory of "
     r"dataset x\\ny: " + NOT_THERE, ()),
    ("expansion --temperatures: a name with a line feed, as a table "
     "writes it", {"top/x\ny/struct/tmp/x\ny.cif": cif(".(5)"),
                   "c.txt": named_cells([ESCAPED])},
     ["expansion", "c.txt", "--temperatures", "top"], 2,
     r"c\.txt: line 2: dataset x\\ny: top/x\\ny/struct/tmp/x\\ny\.cif has "
     r"no _diffrn_ambient_temperature$", ()),
    ("compression --pressures: a name with a line feed, as a table "
     "writes it", {"top/x\ny/struct/tmp/x\ny.cif": cif("100(2)"),
                   "c.txt": named_cells([ESCAPED])},
     ["compression", "c.txt", "--pressures", "top"], 2,
     r"c\.txt: line 2: dataset x\\ny: top/x\\ny/struct/tmp/x\\ny\.cif has "
     r"no _diffrn_ambient_pressure$", ()),
    ("expansion --temperatures of a series with a line feed in a name",
     temperature_series([NL, "b", "c", "d", "e", "f", "g"]),
     ["expansion", "c.txt", "--temperatures", "top", "-o", "t.txt"], 0,
     None, ("t.txt",)),
    ("plot of a cell table that names a dataset with a line feed",
     {"c.txt": named_cells([ESCAPED] + ["n%d" % i for i in range(6)])},
     ["plot", "c.txt", "-o", "c.png"], 0, None, ("c.png",)),
    ("a missing dataset named with a line feed",
     {"top/": None, "c.txt": named_cells(["a\\nb"])},
     ["expansion", "c.txt", "--temperatures", "top"], 2,
     r"c\.txt: line 2: dataset a\\nb: no such dataset in top$", ()),
]

# An empty name for every option that names an output.
EMPTY_NAMES = [
    (["refinements", "-d", "top"], "-o"),
    (["refinements", "-d", "top"], "--plot"),
    (["geometry", "-d", "top", "--ueq", "O1"], "-o"),
    (["geometry", "-d", "top", "--ueq", "O1"], "--plot"),
    (["expansion", "c.txt"], "-o"),
    (["expansion", "c.txt"], "--plot"),
    (["compression", "p.txt"], "-o"),
    (["compression", "p.txt"], "--plot"),
    (["plot", "c.txt"], "-o"),
    (["report", "-d", "top", "--cells", "c.txt"], "-o"),
]
CASES += [
    ("%s %s ''" % (argv[0], option),
     dict(tree("a"), **{"c.txt": CELLS, "p.txt": PRESSURES}),
     argv + [option, ""], 2, EMPTY.replace("-o", option), ())
    for argv, option in EMPTY_NAMES]


class OutputCaseTest(Fixture):
    def test_cases(self):
        for what, entries, argv, status, message, written in CASES:
            with self.subTest(what):
                self.run_case(lambda top: build(top, entries), argv, status,
                              message, written)


class NameTableTest(Fixture):
    def test_geometry_writes_a_line_feed_escaped(self):
        make(self.top, tree(NL, "x\\y", "z"))
        for argv, first in (
                (["--format", "text"], "# " + files.NAME_NOTE),
                (["--format", "csv"], "# " + files.NAME_NOTE)):
            with self.subTest(argv):
                code, out, err = scxtest.run(["geometry", "-d", "top",
                                              "--ueq", "O1"] + argv)
                self.assertEqual((code, err), (0, ""))
                lines = out.split("\n")
                self.assertEqual(lines[0], first)
                idents = [line.replace(",", " ").split(" ")[0]
                          for line in lines[2:-1]]
                # In byte order: "x\n" < "x\\" < "z"; only the name with a
                # line feed is escaped.
                self.assertEqual(idents, ["x\\ny", "x\\y", "z"])
        # Without such a name, no note.
        shutil.rmtree("top")
        make(self.top, tree("x\\y"))
        code, out, err = scxtest.run(["geometry", "-d", "top", "--ueq",
                                      "O1"])
        self.assertEqual(out.split("\n")[:2], ["#ID O1:Ueq su",
                                               "x\\y 0.00693 NaN"])

    def test_the_cell_run_says_why_an_escaped_name_has_no_row(self):
        from scxseries import scxbatch
        said = ("Search for top/a/struct/tmp/*.cif\n"
                "Reading top/a/struct/tmp/a.cif\n"
                "Search for top/x\\ny\\\\/struct/tmp/*.cif\n"
                "Reading top/x\\ny\\\\/struct/tmp/a.cif\n"
                "Could not open file top/x\\ny\\\\/struct/tmp/a.cif: bad\n")
        self.assertEqual(scxbatch.cell_reasons(said, ["a", "x\ny\\"]), {
            "x\ny\\": ["Could not open file top/x\\ny\\\\/struct/tmp/a.cif: "
                       "bad"]})

    def test_the_escaped_name_reads_its_dataset(self):
        # The series of the case above: the row named x\ny takes the
        # temperature of dataset "x<LF>y" (100 K, the reference).
        make(self.top, temperature_series([NL, "b", "c", "d", "e", "f",
                                           "g"]))
        code, out, err = scxtest.run(["expansion", "c.txt",
                                      "--temperatures", "top"])
        self.assertEqual((code, err), (0, ""))
        self.assertIn("# reference: x\\ny (T = 100, the lowest T)", out)


def run_out(argv, **options):
    """Runs scxseries in a child process: (exit status, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-B", PACKAGE] + argv,
                          stdout=options.pop("stdout", subprocess.PIPE),
                          stderr=subprocess.PIPE, timeout=120, **options)
    return done.returncode, done.stdout, done.stderr.decode("utf-8",
                                                            "replace")


class StandardOutputTest(Fixture):
    """-o that names standard output writes to the stream as it stands."""

    def test_named_standard_output(self):
        make(self.top, {"c.txt": CELLS})
        os.symlink("/dev/stdout", "so")
        code, table, err = run_out(["expansion", "c.txt"])
        self.assertEqual((code, err), (0, ""))
        for name in ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "so",
                     "notes.txt"):
            with self.subTest(name=name, stdout="appended to notes.txt"):
                make(self.top, {"notes.txt": "old\n"})
                with open("notes.txt", "ab") as notes:
                    code, _, err = run_out(["expansion", "c.txt", "-o", name],
                                           stdout=notes)
                self.assertEqual((code, err), (0, ""))
                with open("notes.txt", "rb") as f:
                    self.assertEqual(f.read(), b"old\n" + table)
        for name in ("/dev/stdout", "so"):
            with self.subTest(name=name, stdout="a pipe"):
                code, out, err = run_out(["expansion", "c.txt", "-o", name])
                self.assertEqual((code, out, err), (0, table, ""))
        self.assertEqual(sorted(os.listdir(".")), ["c.txt", "notes.txt",
                                                    "so"])


class ClosedPipeTest(Fixture):
    """A reader that goes away after the first bytes: the write that follows
    fails and says so, buffered or not."""

    def test_reader_gone_midway(self):
        # About 300 KB of rows: more than a pipe holds.
        for i in range(1000):
            os.makedirs(os.path.join("top", "%04d" % i + "n" * 200))
        for argv, said in (
                (["refinements", "-d", "top"], "standard output"),
                (["refinements", "-d", "top", "-o", "/dev/stdout"],
                 "/dev/stdout")):
            for unbuffered in ("1", ""):
                with self.subTest(argv=argv, unbuffered=unbuffered):
                    env = dict(os.environ, PYTHONUNBUFFERED=unbuffered)
                    child = subprocess.Popen(
                        [sys.executable, "-B", PACKAGE] + argv, env=env,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertEqual(child.stdout.read(1), b"#")
                    child.stdout.close()
                    with child.stderr:
                        err = child.stderr.read().decode()
                    self.assertEqual(child.wait(timeout=120), 2, err)
                    self.assertEqual(
                        err, "scxseries: cannot write %s: Broken pipe\n"
                        % said)

    def test_every_byte_or_a_message(self):
        class Raw(io.RawIOBase):
            """A raw file that takes at most `most` bytes a write."""

            def __init__(self, most):
                self.most, self.got = most, bytearray()

            def writable(self):
                return True

            def write(self, data):
                taken = bytes(data[:self.most])
                self.got += taken
                return len(taken)

        data = CELLS.encode() * 10
        raw = Raw(7)
        with mock.patch.object(sys, "stdout", io.TextIOWrapper(
                raw, write_through=True)):
            files.write_stdout(data)
        self.assertEqual(bytes(raw.got), data)
        with mock.patch.object(sys, "stdout", io.TextIOWrapper(
                Raw(0), write_through=True)):
            with self.assertRaisesRegex(Exception, r"^cannot write standard "
                                        r"output: the write took no bytes$"):
                files.write_stdout(data)


if __name__ == "__main__":
    unittest.main()
