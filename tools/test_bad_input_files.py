"""Hostile files, run as test_bad_input runs its cases: one bad file is one
bad row (or one line when it is the only input), a number that overflowed
SHELXL's field is never a pass, limits that would pass everything are
refused, and tables in other line ends or encodings are read or named.

Run: /usr/bin/python3 -m unittest discover -s tools
"""

import os
import re
import subprocess
import sys
import unittest

import scxtest  # noqa: E402
from test_bad_input import (CELLS, PACKAGE, PLAIN, Fixture, dataset, make,
                            real, tree)

IAM_RES = real("iam.res")
# iam.lst without its one warning, so that a row carries only the flags
# that a case sets.
IAM_LST = real("iam.lst").replace(
    b"** WARNING: Input data appear to be merged: CIF file will be "
    b"incomplete **", b"")
# GooF 2.251 breaks the default --max-goof 2: with this limit iam is clean.
CLEAN = ["--max-goof", "3"]
LIMIT_OPTIONS = ("--max-shift", "--max-r1", "--max-wr2", "--min-goof",
                 "--max-goof", "--max-peak", "--min-hole")


def res(old, new, base=IAM_RES):
    """iam.res (or base) with one text replaced; the text must be there."""
    assert base.count(old) == 1, old
    return base.replace(old, new)


def lst(old, new):
    """The .lst with the last occurrence of a text replaced (the line of
    the last cycle, where a text repeats in every cycle)."""
    head, found, tail = IAM_LST.rpartition(old)
    assert found, old
    return head + new + tail


def refined(*names, **files):
    """A tree of datasets refined with iam.res and iam.lst (no warning);
    files maps a dataset to {".res" or ".lst": its bytes} to replace."""
    out = {}
    for name in names:
        files_of = dataset("top/" + name, IAM_LST)
        for suffix, content in files.get(name, {}).items():
            files_of["top/%s/struct/tmp/%s%s" % (name, name, suffix)] = content
        out.update(files_of)
    return out


def with_res(name, content, *others):
    """Datasets others and name, name's .res replaced by content."""
    return refined(name, *others, **{name: {".res": content}})


def big_res():
    """iam.res grown past 64 MB by REM lines after its peaks."""
    line = b"REM " + b"x" * 95 + b"\n"
    return IAM_RES + line * ((64 << 20) // len(line) + 1)


def shelxl_cif(bond="1.2498(2)", ueq_label="O1"):
    """A SHELXL CIF of what geometry reads: one bond O1-C3 and the Ueq of
    one atom."""
    return ("data_iam\n_shelx_res_file\n;\nTITL iam\n;\n"
            "loop_\n_atom_site_label\n_atom_site_U_iso_or_equiv\n"
            "%s 0.0069(2)\n"
            "loop_\n_geom_bond_atom_site_label_1\n"
            "_geom_bond_atom_site_label_2\n_geom_bond_distance\n"
            "_geom_bond_site_symmetry_2\n_geom_bond_publ_flag\n"
            "O1 C3 %s . ?\n" % (ueq_label, bond))


def with_cif(text, *others):
    """Dataset a with text as its SHELXL CIF, and the datasets others."""
    files = tree("a", *others)
    files["top/a/struct/tmp/shelxl/a.cif"] = text
    return files


def identifiers(values, table=CELLS):
    """The cell table with its identifiers replaced by values, in order."""
    lines = table.splitlines(True)
    return lines[0] + "".join("%s %s" % (v, line.split(" ", 1)[1])
                              for v, line in zip(values, lines[1:]))


HUGE = ["1e308", "1.1e308", "1.2e308", "1.3e308", "1.4e308", "1.5e308",
        "1.6e308"]
SPREAD = ["-1.7e308", "-1e308", "0", "1e308", "1.7e308", "1.75e308",
          "1.79e308"]
# Math text that Matplotlib cannot parse: drawn as math, it ends the run.
MATH = ["$x^$", r"$\frac{a$", "$a_{$"]
GEOMETRY = ["geometry", "-d", "top", "--bond", "O1-C3"]
ROW_A = r"(?m)^a NaN NaN$"
# The table of a geometry run over a (its file bad) and b (fine).
ROWS = r"(?m)^#ID O1-C3 su\na NaN NaN\nb 1\.24983 NaN$"

# The cases: (what, files {path: text, bytes or a function that makes
# them}, argv, exit status, a regular expression the standard error must
# match (None: empty), the files the run may write or change, and one that
# standard output or the first file written must match (None: not
# checked)).
CASES = [
    # --- one bad file, one bad row ---
    ("a .res of 64 MB", refined("a", "b", a={".res": big_res}),
     ["refinements", "-d", "top", "-o", "t.txt"] + CLEAN, 0, None,
     ("t.txt",), r"(?m)^a ok - 0\.0285 2393 .*\nb ok - "),
    ("a CIF number of 5000 digits", with_cif(shelxl_cif("1" * 5000), "b"),
     GEOMETRY, 2, r"^a: top/a/struct/tmp/shelxl/a\.cif: the number 1+\.\.\. "
     r"is out of range$", (), ROWS),
    ("a CIF s.u. of 5000 digits",
     with_cif(shelxl_cif("1.2498(%s)" % ("9" * 5000)), "b"), GEOMETRY, 2,
     r"a\.cif: the s\.u\. 9+\.\.\. of 1\.2498 is out of range$", (), ROWS),
    ("a CIF s.u. that overflows a float",
     with_cif(shelxl_cif("1.2498(%s)" % ("9" * 400)), "b"), GEOMETRY, 2,
     r"a\.cif: the s\.u\. 9+\.\.\. of 1\.2498 is out of range$", (), ROWS),
    ("a CIF bond of 400 digits under --around",
     with_cif(shelxl_cif("9" * 400), "b"),
     ["geometry", "-d", "top", "--around", "O1"], 2,
     r"a\.cif: the number 9+\.\.\. is out of range$", (), None),
    ("CELL with an angle of 0",
     with_res("a", res(b"90.000    90.000    90.000", b"0 90 90"), "b"),
     GEOMETRY, 2, r"^a: top/a/struct/tmp/a\.res: CELL .* 0 90 90: a cell "
     r"angle is not between 0 and 180 degrees$", (), ROWS),
    ("CELL angles that make no cell",
     with_res("a", res(b"90.000    90.000    90.000", b"60 60 120"), "b"),
     GEOMETRY, 2, r"a\.res: CELL .*: the angles make no cell$", (), ROWS),
    ("a coordinate of 1e400", with_res("a", res(b"0.727073", b"1e400"), "b"),
     GEOMETRY, 2, r"a\.res: atom O1: 1e400 is not a finite number$", (),
     ROWS),
    ("a free variable that takes a coordinate past 1e308",
     with_res("a", res(b"0.727073", b"22.0").replace(
         b"FVAR       1.37262", b"FVAR 1.37262 1e308"), "b"),
     GEOMETRY, 2, r"a\.res: atom O1: a coordinate is out of range$", (),
     ROWS),
    ("an SFAC number nan", with_res("a", res(b"O1    4 ", b"O1  nan "), "b"),
     GEOMETRY, 2, r"a\.res: atom O1: nan is not a finite number$", (), ROWS),
    ("SYMM with 1/0", with_res("a", res(
        b"SYMM             - X ,    0.50000 + Y ,    0.50000 - Z",
        b"SYMM -X, 1/0+Y, 1/2-Z"), "b"),
     GEOMETRY, 2, r"a\.res: cannot read SYMM -X, 1/0\+Y, 1/2-Z$", (), ROWS),
    ("SYMM with a number of 400 digits", with_res("a", res(
        b"SYMM             - X ,    0.50000 + Y ,    0.50000 - Z",
        b"SYMM -X, " + b"9" * 400 + b"+Y, 1/2-Z"), "b"),
     GEOMETRY, 2, r"a\.res: cannot read SYMM -X, 9+", (), ROWS),
    ("a RESI number of 5000 digits", with_res("a", res(
        b"O1    4 ", b"RESI " + b"7" * 5000 + b" ALA\nO1    4 "), "b"),
     GEOMETRY, 2, r"a\.res: cannot read RESI 7+\.\.\.$", (), ROWS),
    ("a cell length of 0 and six Uij under --ueq",
     with_res("a", res(b"5.9279", b"0"), "b"),
     ["geometry", "-d", "top", "--ueq", "O1"], 2,
     r"a\.res: CELL .*: a cell length is not positive$", (), ROW_A),
    ("the only dataset's CELL of 1e400",
     with_res("a", res(b"5.9279", b"1e400")),
     GEOMETRY, 2, r"a\.res: CELL .*: a number of the cell is not finite$",
     (), ROW_A),
    ("plot --fit on identifiers near 1e308", {"c.txt": identifiers(HUGE)},
     ["plot", "c.txt", "--fit", "-o", "c.png"], 0, None, ("c.png",), None),
    ("plot --fit on identifiers from -1.7e308 to 1.79e308",
     {"c.txt": identifiers(SPREAD)},
     ["plot", "c.txt", "--fit", "-o", "c.png"], 0, None, ("c.png",), None),
    ("plot of a length of 1.7e308 and its s.u.",
     {"c.txt": CELLS.replace("7.61130 0.00030", "1.7e308 1.7e308")},
     ["plot", "c.txt", "--fit", "-o", "c.png"], 0, None, ("c.png",), None),
    ("refinements --plot of datasets named near 1e308",
     refined("1e308", "1.5e308", "-1.7e308"),
     ["refinements", "-d", "top", "--plot", "f.png"] + CLEAN, 0, None,
     ("f.png",), None),
    ("geometry --plot of datasets named near 1e308",
     refined("1e308", "1.5e308", "-1.7e308"),
     GEOMETRY + ["--plot", "f.png"], 0, None, ("f.png",), None),
    # Matplotlib's math text: names and labels are drawn as they are.
    ("plot of identifiers that are math text", {"c.txt": identifiers(
        MATH + ["d", "e", "f", "g"])},
     ["plot", "c.txt", "-o", "c.png"], 0, None, ("c.png",), None),
    ("refinements --plot of datasets named as math text", refined(*MATH),
     ["refinements", "-d", "top", "--plot", "f.png", "-o", "t.txt"] + CLEAN,
     0, None, ("f.png", "t.txt"), None),
    ("geometry --plot of datasets named as math text", refined(*MATH),
     GEOMETRY + ["--plot", "f.png", "-o", "t.txt"], 0, None,
     ("f.png", "t.txt"), None),
    ("geometry --plot of an atom labelled as math text", with_cif(
        shelxl_cif(ueq_label="'$x^$'")),
     ["geometry", "-d", "top", "--ueq", "$x^$", "--bond", "O1-C3", "--plot",
      "f.png", "-o", "t.txt"], 0, None, ("f.png", "t.txt"),
     r"(?m)^a 0\.00690 0\.00020 1\.24980 0\.00020$"),
    ("report of datasets named as math text",
     dict(refined(*MATH), **{"c.txt": identifiers(MATH + list("defg"))}),
     ["report", "-d", "top", "--cells", "c.txt", "--bond", "O1-C3",
      "-o", "p.html"] + CLEAN, 0, None, ("p.html",), None),
    # --- a field of asterisks is never a pass ---
    ("GooF 2.251 (the control)", refined("a"),
     ["refinements", "-d", "top"], 1, None, (), r"\na ok goof "),
    ("GooF *******", with_res("a", res(b"GooF = S = 2.251",
                                       b"GooF = S = *******")),
     ["refinements", "-d", "top"] + CLEAN, 1,
     r"^a: flag goof: GooF overflowed its field \(SHELXL wrote "
     r"asterisks\)$", (), r"\na ok goof 0\.0285 2393 0\.0304 2519 "
     r"0\.0637 NaN 2\.2510 "),
    ("R1 ******", with_res("a", res(b"R1 = 0.0285", b"R1 = ******")),
     ["refinements", "-d", "top"] + CLEAN, 1,
     r"^a: flag r1: R1 overflowed its field", (), r"\na ok r1 NaN 2393 "),
    ("wR2 *******", with_res("a", res(b"wR2 = 0.0637", b"wR2 = *******")),
     ["refinements", "-d", "top"] + CLEAN, 1,
     r"^a: flag wr2: wR2 overflowed its field", (), r"\na ok wr2 "),
    ("peak ******", with_res("a", res(b"peak  0.531", b"peak ******")),
     ["refinements", "-d", "top"] + CLEAN, 1,
     r"^a: flag peak: peak overflowed its field", (), r"\na ok peak "),
    ("hole ******", with_res("a", res(b"hole -0.307", b"hole ******")),
     ["refinements", "-d", "top"] + CLEAN, 1,
     r"^a: flag hole: hole overflowed its field", (), r"\na ok hole "),
    ("a last shift/esd of asterisks", refined("a", a={".lst": lst(
        b"Maximum =     0.000 for  OSF", b"Maximum = ********* for  OSF")}),
     ["refinements", "-d", "top"] + CLEAN, 1,
     r"^a: flag shift: maxshift overflowed its field", (), r"\na ok shift "),
    ("a count of atoms NPD of asterisks", refined("a", a={".lst": lst(
        b"0  atoms NPD", b"***  atoms NPD")}),
     ["refinements", "-d", "top"] + CLEAN, 1,
     r"^a: flag npd: atoms NPD overflowed its field", (), r"\na ok npd "),
    ("GooF of asterisks in the .lst of a .res without it", refined("a", a={
        ".res": res(b"REM wR2 = 0.0637, GooF = S = 2.251, Restrained GooF "
                    b"= 2.251 for all data\n", b""),
        ".lst": lst(b"GooF = S = 2.251", b"GooF = S = *****")}),
     ["refinements", "-d", "top"] + CLEAN, 1,
     r"^a: flag goof: GooF overflowed", (), r"\na ok goof "),
    # --- limits that would pass everything or nothing ---
    ] + [
    ("%s nan" % option, refined("a"), ["refinements", "-d", "top", option,
                                       "nan"], 2,
     r"^%s nan: not a number: no value would break the limit$" % option,
     (), None) for option in LIMIT_OPTIONS] + [
    ("report --max-r1 NaN", dict(refined("a"), **{"c.txt": CELLS}),
     ["report", "-d", "top", "--cells", "c.txt", "--max-r1", "NaN",
      "-o", "p.html"], 2, r"^--max-r1 nan: not a number", (), None),
    ("--min-goof above --max-goof", refined("a"),
     ["refinements", "-d", "top", "--min-goof", "3", "--max-goof", "1"], 2,
     r"^--min-goof 3 is above --max-goof 1: no GooF would pass$", (), None),
    ("--max-goof inf: no limit", refined("a"),
     ["refinements", "-d", "top", "--max-goof", "inf"], 0, None, (),
     r"\na ok - "),
    ("expansion --reference inf", {"c.txt": CELLS},
     ["expansion", "c.txt", "--reference", "inf"], 2,
     r"^--reference inf: not a finite temperature$", (), None),
    ("expansion --reference=-inf", {"c.txt": CELLS},
     ["expansion", "c.txt", "--reference=-inf"], 2,
     r"^--reference -inf: not a finite temperature$", (), None),
    ("expansion --reference nan", {"c.txt": CELLS},
     ["expansion", "c.txt", "--reference", "nan"], 2,
     r"^--reference nan: not a finite temperature$", (), None),
    # --- line ends and encodings of tables ---
    ("a cell table with CR line ends", {"c.txt": CELLS.replace("\n", "\r")},
     ["plot", "c.txt", "-o", "c.png"], 0, None, ("c.png",),
     r"(?m)^a +7 1/su\^2 +9\.1242e-05 "),
    ("a cell table with CR LF line ends",
     {"c.txt": CELLS.replace("\n", "\r\n")},
     ["plot", "c.txt", "-o", "c.png"], 0, None, ("c.png",),
     r"(?m)^a +7 1/su\^2 +9\.1242e-05 "),
    ("a plain table with CR line ends", {"p.txt": PLAIN.replace("\n", "\r")},
     ["expansion", "p.txt"], 0, None, (), None),
    ("report of a plain table with CR line ends",
     dict(refined("a"), **{"p.txt": PLAIN.replace("\n", "\r")}),
     ["report", "-d", "top", "--cells", "p.txt", "-o", "p.html"] + CLEAN, 0,
     None, ("p.html",), r"<td>7\.6100</td><td>9\.9</td>"),
    ("a line of a CR table named by its number",
     {"c.txt": CELLS.replace("\n", "\r").replace("\r130 ", "\rx ")},
     ["expansion", "c.txt"], 2, r"^c\.txt: line 3: the identifier is not a "
     r"number: x ", (), None),
    ("a cell table in UTF-16", {"c.txt": CELLS.encode("utf-16")},
     ["plot", "c.txt", "-o", "c.png"], 2,
     r"^c\.txt is UTF-16, not UTF-8: save it as UTF-8$", (), None),
    ("a table in UTF-16 big-endian",
     {"c.txt": b"\xfe\xff" + CELLS.encode("utf-16-be")},
     ["expansion", "c.txt"], 2, r"^c\.txt is UTF-16, not UTF-8", (), None),
    ("a table in UTF-16 without a byte order mark",
     {"p.txt": PLAIN.encode("utf-16-le")}, ["compression", "p.txt"], 2,
     r"^p\.txt is UTF-16, not UTF-8", (), None),
    ("a table in UTF-32", {"c.txt": CELLS.encode("utf-32")},
     ["expansion", "c.txt"], 2, r"^c\.txt is UTF-32, not UTF-8", (), None),
    ("report --cells in UTF-16", dict(refined("a"), **{
        "c.txt": CELLS.encode("utf-16")}),
     ["report", "-d", "top", "--cells", "c.txt", "-o", "p.html"], 2,
     r"^c\.txt is UTF-16, not UTF-8", (), None),
    ("a table with a NUL byte", {"c.txt": CELLS.replace("\n130", "\n1\x0030")},
     ["expansion", "c.txt"], 2, r"^c\.txt holds NUL bytes: it is not a text "
     r"table$", (), None),
    ("control bytes in a message",
     {"c.txt": CELLS.replace("\n130 ", "\n1\x1b[2J\x07\x7f\x9b30 ")},
     ["expansion", "c.txt"], 2, r"the identifier is not a number: "
     r"1\\x1b\[2J\\x07\\x7f\\x9b30 ", (), None),
]

# What a message may hold besides printable text: the tab.
CONTROL = re.compile(r"[\x00-\x08\x0a-\x1f\x7f-\x9f]")


class BadFileTest(Fixture):
    def test_cases(self):
        for what, files, argv, status, message, written, shown in CASES:
            with self.subTest(what):
                out, err = self.run_case(
                    lambda top: make(top, {
                        path: content() if callable(content) else content
                        for path, content in files.items()}),
                    argv, status, message, written)
                self.assertIsNone(CONTROL.search(err.rstrip("\n")), err)
                for path in written:
                    self.assertTrue(os.path.getsize(path) > 0, path)
                texts = [p for p in written if not p.endswith(".png")]
                if shown is not None:
                    if texts:
                        with open(texts[0], encoding="utf-8") as f:
                            out = f.read()
                    self.assertTrue(re.search(shown, out), out[:2000])

    def test_what_the_page_says_of_an_overflow(self):
        make(self.top, dict(with_res("a", res(b"GooF = S = 2.251",
                                              b"GooF = S = *******")),
                            **{"c.txt": CELLS}))
        code, _, err = scxtest.run(["report", "-d", "top", "--cells",
                                    "c.txt", "-o", "p.html"] + CLEAN)
        self.assertEqual((code, err), (0, ""))
        with open("p.html", encoding="utf-8") as f:
            self.assertIn("flag goof: GooF overflowed its field (SHELXL "
                          "wrote asterisks)", f.read())

    def test_a_lst_cut_short_while_it_is_read(self):
        # Another process truncates the .lst (70 MB) between its opening
        # and its reading: the rows are as the files were when read, and
        # nothing kills the process (a mapped file cut short would, with
        # SIGBUS). Run in a child, so that such a signal ends it alone.
        line = b" " * 99 + b"\n"
        make(self.top, refined("a", "b", a={".lst": IAM_LST + line * (
            70 * (1 << 20) // len(line))}))
        child = (
            "import os, sys\n"
            "sys.path.insert(0, %r)\n"
            "from scxseries import __main__ as cli, shelxfiles\n"
            "real = shelxfiles.read_lst\n"
            "def cut(data):\n"
            "    os.truncate('top/a/struct/tmp/a.lst', 0)\n"
            "    return real(data)\n"
            "shelxfiles.read_lst = cut\n"
            "sys.exit(cli.main(['refinements', '-d', 'top', '--max-goof', "
            "'3']))\n" % os.path.dirname(PACKAGE))
        done = subprocess.run([sys.executable, "-B", "-c", child],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = done.stdout.decode().splitlines()[1:]
        self.assertEqual([r.split()[:3] for r in rows],
                         [["a", "ok", "-"], ["b", "ok", "-"]])
        self.assertIn(" 100 ", rows[0])  # the cycles of the .lst as read
        self.assertEqual(os.path.getsize("top/a/struct/tmp/a.lst"), 0)


if __name__ == "__main__":
    unittest.main()
