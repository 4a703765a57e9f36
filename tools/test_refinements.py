"""Tests of `scxseries refinements`: SHELXL's summary read from real result
files, and the status of each dataset of small trees.

Run: /usr/bin/python3 -m unittest discover -s tools
"""

import math
import os
import re
import shutil
import tempfile
import unittest
from unittest import mock

import scxtest  # noqa: E402
from scxseries import refinements as rf  # noqa: E402
from scxseries import shelxfiles  # noqa: E402
from scxseries import tree  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REALDATA = os.path.join(HERE, os.pardir, "tests", "data", "realdata", "shelxl")

NAN = math.nan
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"

# What each real file says, read off the file by eye (line numbers of the
# .res; "lst" for values from the .lst beside it). Columns as rf.COLUMNS:
# R1 Nobs R1all Nall | wR2 GooF rGooF | Npar Nrestr | peak hole sigma |
# flack flacksu maxshift cycles.
REAL = {
    # 2017/1: R1 with six decimals and no "data" (326), no wR2 line.
    "11": (0.039956, 7085, 0.079394, 10786, NAN, NAN, NAN, 945, 6042,
           0.404, -0.690, 0.073, NAN, NAN, NAN, NAN),
    # 2014/7: line 1 empty; 953041 restraints fill their field (3792).
    "1548072_many_atoms": (0.0740, 65987, 0.1526, 110559, NAN, NAN, NAN,
                           11248, 953041, 2.604, -1.906, 0.164,
                           NAN, NAN, NAN, NAN),
    # L.S. 0, empty title (69: "REM" alone); HTAB block before the peak (89).
    "2240189": (0.0413, 640, 0.0423, 658, 0.0916, 1.113, 1.113, 60, 0,
                0.644, -0.800, 0.081, NAN, NAN, NAN, NAN),
    # "peak 11.361," with one blank (88); no wR2 line.
    "23": (0.3685, 7495, 0.3852, 9596, NAN, NAN, NAN, 202, 0,
           11.361, -6.314, 0.382, NAN, NAN, NAN, NAN),
    # Restrained GooF above GooF (204).
    "25": (0.0335, 8839, 0.0379, 10249, 0.1183, 1.013, 1.099, 681, 2247,
           2.490, -0.702, 0.159, NAN, NAN, NAN, NAN),
    # A failed model: R1(all) > 1 (341), no blank lines after HKLF.
    "29": (0.8329, 13242, 1.0839, 21035, 0.9055, 20.407, 15.297, 1081, 20145,
           5.691, -6.671, 0.815, NAN, NAN, NAN, NAN),
    # 2016/6: no wR2 line in the .res, so wR2 and S from the .lst (243);
    # Olex2's block after the peaks (72-89) says "all 8578 data" and
    # "peak 0.16": not counted. Centrosymmetric: no Flack. Last cycle 4,
    # its maximum shift/esd 0.000 (lst 197, 210).
    "NaCl": (0.0096, 111, 0.0096, 111, 0.0267, 1.346, 1.346, 3, 0,
             0.156, -0.221, 0.041, NAN, NAN, 0.000, 4),
    # 2018/3: "Flack x = 0.213(653)" (lst 1983); 100 cycles, last maximum
    # 0.000 (lst 1917).
    "iam": (0.0285, 2393, 0.0304, 2519, 0.0637, 2.251, 2.251, 83, 0,
            0.531, -0.307, 0.059, 0.213, 0.653, 0.000, 100),
    # SHELXT's "REM Flack x = 0.474 ( 0.071 )" before HKLF (7) is not a
    # result; no .lst, so no Flack.
    "unclosed_resi": (0.1174, 15498, 0.1485, 20895, 0.3334, 1.084, 1.030,
                      1026, 8499, 7.753, -2.943, 0.180, NAN, NAN, NAN, NAN),
}

# What else each real file says: the flags, Rint Rsigma (the .lst's merging
# line), basf (the first BASF of the .res) and the version of its "created
# by SHELXL-" line.
REAL_MORE = {
    "11": ([], NAN, NAN, NAN, "2017/1"),
    # peak 2.604 beside In (SFAC line 11): within 0.075*49 = 3.675; BASF
    # 0.42820 (34); "p-1_neuint.res created by SHELXL-2014/7" on line 2.
    "1548072_many_atoms": ([], NAN, NAN, 0.4282, "2014/7"),
    "2240189": (["ls0"], NAN, NAN, NAN, "2018/3"),  # L.S. 0 (15)
    # L.S.  0 (13), R1 0.3685, peak 11.361, hole -6.314 beyond 0.075*32
    # for Ge (SFAC line 10).
    "23": (["ls0", "r1", "peak", "hole"], NAN, NAN, NAN, "2016/6"),
    # peak 2.490 beside Pt (SFAC line 11): within 0.075*78 = 5.85.
    "25": ([], NAN, NAN, NAN, "2018/3"),
    # L.S. 0 (38); the failed model breaks every limit of the summary.
    "29": (["ls0", "r1", "wr2", "goof", "peak", "hole"], NAN, NAN, NAN,
           "2018/3"),
    # R(int) and R(sigma) (lst 120); the only warning is the note on
    # times (lst 469); "0 atoms NPD" (lst 255).
    "NaCl": ([], 0.0243, 0.0033, NAN, "2016/6"),
    # S = 2.251; "** WARNING: Input data appear to be merged ..." (lst 100);
    # peak 0.531 within 0.075*8 = 0.6 for O; Flack 0.213(653) passes.
    "iam": (["goof", "warn"], 0.0, 0.0242, NAN, "2018/3"),
    # R1 0.1174, wR2 0.3334, peak 7.753, hole -2.943 beyond 0.075*26 for
    # Fe (SFAC line 12); BASF 0.50152 (43).
    "unclosed_resi": (["r1", "wr2", "peak", "hole"], NAN, NAN, 0.50152,
                      "2018/3"),
}

# The figures of the data of each real file, columns as rf.DATA_COLUMNS
# and the weights (wght): no file gives a Hooft parameter; without a .lst
# Nuniq is the .res's Nall (the R1 line) and wght its WGHT instruction
# before HKLF, never the proposal after END; datapar is Nuniq over Npar.
REAL_DATA = {
    "11": (NAN, NAN, NAN, NAN, NAN, 10786, 10786 / 945,
           "0.0494/0.3931"),  # 326, 327, 33
    "1548072_many_atoms": (NAN, NAN, NAN, NAN, NAN, 110559, 110559 / 11248,
                           "0.1000/43.0000"),  # 3791, 3792, 33
    "2240189": (NAN, NAN, NAN, NAN, NAN, 658, 658 / 60,
                "0.0269/23.9134"),  # 71, 72, 37
    "23": (NAN, NAN, NAN, NAN, NAN, 9596, 9596 / 202,
           "0.0448/37.5137"),  # 81, 82, 22
    # "WGHT    0.100000" (37): b is SHELXL's default 0.
    "25": (NAN, NAN, NAN, NAN, NAN, 10249, 10249 / 681, "0.1000/0.0000"),
    "29": (NAN, NAN, NAN, NAN, NAN, 21035, 21035 / 1081, "0.1000/0.0000"),
    # lst 110 "8578  Reflections read", 112 "Max. 2-theta =  130.61", 118
    # "111  Unique reflections", 129-130 found 111 of 111 possible (Laue
    # group), 72 the echo "WGHT 0.0178 0" (282 recommends the same).
    "NaCl": (NAN, NAN, 1.0, 65.305, 8578, 111, 111 / 3, "0.0178/0.0000"),
    # lst 94, 96 (100.28), 104, 116-117 (2519 of 2536), 55 "WGHT
    # 0.000000" (2026 recommends 0.0405 0.0165: not the one used).
    "iam": (NAN, NAN, 2519 / 2536, 50.14, 2519, 2519, 2519 / 83,
            "0.0000/0.0000"),
    "unclosed_resi": (NAN, NAN, NAN, NAN, NAN, 20895, 20895 / 1026,
                      "0.1797/4.0247"),  # 42, not 343
}

# The table for the real files, each in a dataset of its own name.
REAL_TABLE = rf.HEADER + """
11 ok - 0.0400 7085 0.0794 10786 NaN NaN NaN 945 6042 0.4040 -0.6900 0.0730 NaN NaN NaN NaN NaN NaN NaN 2017/1 NaN NaN NaN NaN NaN 10786 11.4138 0.0494/0.3931
1548072_many_atoms ok - 0.0740 65987 0.1526 110559 NaN NaN NaN 11248 953041 2.6040 -1.9060 0.1640 NaN NaN NaN NaN NaN NaN 0.4282 2014/7 NaN NaN NaN NaN NaN 110559 9.8292 0.1000/43.0000
2240189 ok ls0 0.0413 640 0.0423 658 0.0916 1.1130 1.1130 60 0 0.6440 -0.8000 0.0810 NaN NaN NaN NaN NaN NaN NaN 2018/3 NaN NaN NaN NaN NaN 658 10.9667 0.0269/23.9134
23 ok ls0,r1,peak,hole 0.3685 7495 0.3852 9596 NaN NaN NaN 202 0 11.3610 -6.3140 0.3820 NaN NaN NaN NaN NaN NaN NaN 2016/6 NaN NaN NaN NaN NaN 9596 47.5050 0.0448/37.5137
25 ok - 0.0335 8839 0.0379 10249 0.1183 1.0130 1.0990 681 2247 2.4900 -0.7020 0.1590 NaN NaN NaN NaN NaN NaN NaN 2018/3 NaN NaN NaN NaN NaN 10249 15.0499 0.1000/0.0000
29 ok ls0,r1,wr2,goof,peak,hole 0.8329 13242 1.0839 21035 0.9055 20.4070 15.2970 1081 20145 5.6910 -6.6710 0.8150 NaN NaN NaN NaN NaN NaN NaN 2018/3 NaN NaN NaN NaN NaN 21035 19.4588 0.1000/0.0000
NaCl ok - 0.0096 111 0.0096 111 0.0267 1.3460 1.3460 3 0 0.1560 -0.2210 0.0410 NaN NaN 0.0000 4 0.0243 0.0033 NaN 2016/6 NaN NaN 1.0000 65.3050 8578 111 37.0000 0.0178/0.0000
iam ok goof,warn 0.0285 2393 0.0304 2519 0.0637 2.2510 2.2510 83 0 0.5310 -0.3070 0.0590 0.2130 0.6530 0.0000 100 0.0000 0.0242 NaN 2018/3 NaN NaN 0.9933 50.1400 2519 2519 30.3494 0.0000/0.0000
unclosed_resi ok r1,wr2,peak,hole 0.1174 15498 0.1485 20895 0.3334 1.0840 1.0300 1026 8499 7.7530 -2.9430 0.1800 NaN NaN NaN NaN NaN NaN 0.5015 2018/3 NaN NaN NaN NaN NaN 20895 20.3655 0.1797/4.0247
"""

# A .res as the test stand-in and hand-made trees use it: instructions,
# HKLF, SHELXL's summary, END, the proposal and the peaks.
RES = """\
TITL t
CELL 0.71073 7.6 9.9 16.4 90 102 90
REM R1 = 0.9999 for 1 Fo > 4sig(Fo) and 0.9999 for all 1 data
HKLF 4

REM  t in P2(1)/c
REM wR2 = 0.0812, GooF = S = 1.042, Restrained GooF = 1.042 for all data
REM R1 = 0.0321 for 1234 Fo > 4sig(Fo) and 0.0400 for all 1500 data
REM 120 parameters refined using 3 restraints

END

WGHT      0.0480      0.4900

REM Highest difference peak  0.321,  deepest hole -0.250,  1-sigma level  0.050
Q1    1   0.1000  0.2000  0.3000  11.00000  0.05    0.32
"""
RES_VALUES = {"R1": 0.0321, "Nobs": 1234, "R1all": 0.04, "Nall": 1500,
              "wR2": 0.0812, "GooF": 1.042, "rGooF": 1.042, "Npar": 120,
              "Nrestr": 3, "peak": 0.321, "hole": -0.25, "sigma": 0.05}
# What RES says of the data: its unique data (the R1 line's) and their
# ratio to the parameters; it has no WGHT before HKLF.
RES_DATA = {"Nuniq": 1500, "datapar": 12.5}
# What the stand-in wrote before it learnt SHELXL's summary.
RES_BARE = "TITL t\nWGHT 0.05 0.5\nHKLF 4\nEND\n\nWGHT 0.048 0.49\n"
LST = """\
 Least-squares cycle   1   Maximum vector length =  511
 Mean shift/su =   0.010  Maximum =    -0.052 for  x  C1
 Least-squares cycle   2   Maximum vector length =  511
 Mean shift/su =   0.001  Maximum =     0.003 for  U11 C1
 wR2 =  0.0813,  GooF = S =   1.043,  Restrained GooF =    1.044  for all data
 Flack x =   -0.02(3) by 1234 Parsons' quotients
"""


def run_main(argv):
    """Runs `scxseries refinements ARGV...`: (exit status, stdout, stderr)."""
    return scxtest.run(["refinements"] + argv)


def same(a, b):
    """Equal numbers, NaN equal to NaN."""
    return (math.isnan(a) and math.isnan(b)) or a == b


class TreeTest(unittest.TestCase):
    """A temporary top directory and datasets in it."""

    def setUp(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        self.top = d.name

    def work(self, name):
        path = os.path.join(self.top, name, "struct", "tmp")
        os.makedirs(path, exist_ok=True)
        return path

    def dataset(self, name, ins=True, res=None, lst=None, ages=None):
        """A dataset NAME with NAME.ins (when ins) and the texts given;
        ages maps an extension to its age in seconds (default: ins 20,
        res and lst 10: a run that went through)."""
        work = self.work(name)
        ages = dict({"ins": 20, "res": 10, "lst": 10}, **(ages or {}))
        for ext, text in (("ins", "TITL t\nHKLF 4\nEND\n" if ins else None),
                          ("res", res), ("lst", lst)):
            if text is None:
                continue
            path = os.path.join(work, name + "." + ext)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            t = 1.6e9 - ages[ext]
            os.utime(path, (t, t))
        return work


class RealFilesTest(TreeTest):
    def setUp(self):
        super().setUp()
        names = sorted(os.listdir(REALDATA))
        self.used = set()
        for name in names:
            stem, ext = os.path.splitext(name)
            if ext == ".res":
                work = self.dataset(stem)
                for e in (".res", ".lst"):
                    if stem + e in names:
                        shutil.copyfile(os.path.join(REALDATA, stem + e),
                                        os.path.join(work, stem + e))
                        self.used.add(stem + e)
        self.names = set(names) - {"README.md"}

    def test_every_real_file_is_read(self):
        self.assertEqual(self.used, self.names)
        self.assertEqual(set(REAL), {os.path.splitext(n)[0]
                                     for n in self.names})
        self.assertEqual(set(REAL_DATA), set(REAL))

    def test_each_value_is_what_the_file_says(self):
        records = rf.collect(self.top, None)
        self.assertEqual([r.name for r in records], sorted(
            REAL, key=os.fsencode))
        for r in records:
            with self.subTest(dataset=r.name):
                self.assertEqual((r.ident, r.status, r.reason),
                                 (r.name, "ok", None))
                flags, rint, rsigma, basf, version = REAL_MORE[r.name]
                for column, want in zip(rf.COLUMNS, REAL[r.name] + (
                        rint, rsigma, basf)):
                    self.assertTrue(same(r.values[column], want),
                                    "%s: %r, the file says %r"
                                    % (column, r.values[column], want))
                self.assertEqual((r.flags, r.version), (flags, version))
                *data, wght = REAL_DATA[r.name]
                for column, want in zip(rf.DATA_COLUMNS, data):
                    self.assertTrue(math.isclose(r.values[column], want,
                                                 rel_tol=1e-12)
                                    or same(r.values[column], want),
                                    "%s: %r, the file says %r"
                                    % (column, r.values[column], want))
                self.assertEqual(r.wght, wght)

    def test_table(self):
        # Flags make the exit status 1, so that a script stops there.
        status, out, err = run_main(["-d", self.top])
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(out, REAL_TABLE)
        # Limits wide enough for every file: only ls0 and warn are left,
        # which no limit governs.
        status, out, _ = run_main([
            "-d", self.top, "--max-r1", "1", "--max-wr2", "1",
            "--min-goof", "0", "--max-goof", "100", "--max-peak", "20",
            "--min-hole", "-20"])
        self.assertEqual([line.split()[2] for line in out.splitlines()[1:]],
                         ["-", "-", "ls0", "ls0", "-", "ls0", "-", "warn",
                          "-"])

    def test_paper_tables(self):
        # --format tex: the model and the data, two tables of short heads
        # with the units in a row of their own, each a paragraph of its
        # own; Hooft, which no file gives, is left out, and a note says so.
        status, out, err = run_main(["-d", self.top, "--format", "tex"])
        self.assertEqual((status, err), (1, ""))
        tables = paper_tables(out)
        self.assertEqual([heads for heads, _, _ in tables], [
            ["ID", "R1", "wR2", "GooF", "Npar", "Nrestr", "peak", "hole",
             "Flack", "BASF"],
            ["ID", "Nmeas", "Nuniq", "complete", "thetamax", "Rint",
             "Rsigma", "datapar", "wght"]])
        self.assertEqual(tables[0][1][6:8], [r"e~\AA{}$^{-3}$"] * 2)
        self.assertEqual(tables[1][1][4], r"$^\circ$")
        self.assertIn("% left out, no dataset has a value: Hooft\n", out)
        self.assertIn("\\end{tabular}\n\n", out)
        model = {row[0]: row for row in tables[0][2]}
        self.assertEqual(model["25"], ["25", "0.0335", "0.1183", "1.013",
                                       "681", "2247", "2.49", "-0.70", "--",
                                       "--"])
        self.assertEqual(model["iam"][8], "0.2(7)")  # Flack 0.213(653)
        data = {row[0]: row for row in tables[1][2]}
        self.assertEqual(data["NaCl"], ["NaCl", "8578", "111", "1.000",
                                        "65.31", "0.0243", "0.0033", "37.0",
                                        "0.0178/0.0000"])
        # the text and the CSV stay one table of every column
        for form in ("text", "csv"):
            _, out, _ = run_main(["-d", self.top, "--format", form])
            self.assertEqual(out.splitlines()[0].lstrip("#"),
                             (" " if form == "text" else ",").join(rf.NAMES))


def paper_tables(tex):
    """[(heads, units, rows)] of the tabulars of --format tex, each row
    its cells."""
    found = re.findall(r"\\begin\{tabular\}\{\w+\}\n\\toprule\n([^\n]*) "
                       r"\\\\\n([^\n]*) \\\\\n\\midrule\n(.*?)\\bottomrule",
                       tex, re.S)
    return [(heads.split(" & "), units.split(" & "),
             [row[:-3].split(" & ") for row in rows.splitlines()])
            for heads, units, rows in found]


class PaperTablesTest(unittest.TestCase):
    def test_every_column_with_its_su_and_each_fits_a_page(self):
        # A dataset with every value: the full column sets, Flack and
        # Hooft as value(s.u.), no note.
        r = rf.Record("run_1", "run_1")
        r.status = rf.OK
        r.values.update({c: 0.5 for c in rf.COLUMNS + rf.DATA_COLUMNS})
        r.values.update(flack=0.02, flacksu=0.03, hooft=-0.013,
                        hooftsu=0.015, Npar=200, Nmeas=12015, Nuniq=2457,
                        datapar=2457 / 200)
        r.wght = "0.0421/1.2370"
        tex = rf.tabular.to_tex(rf.paper_document([r]))
        self.assertNotIn("%", tex)
        tables = paper_tables(tex)
        self.assertEqual([heads for heads, _, _ in tables], [
            ["ID", "R1", "wR2", "GooF", "Npar", "Nrestr", "peak", "hole",
             "Flack", "Hooft", "BASF"],
            ["ID", "Nmeas", "Nuniq", "complete", "thetamax", "Rint",
             "Rsigma", "datapar", "wght"]])
        self.assertEqual(tables[0][2], [[
            "run\\_1", "0.5000", "0.5000", "0.500", "200", "0", "0.50",
            "0.50", "0.02(3)", "-0.013(15)", "0.5000"]])
        self.assertEqual(tables[1][2], [[
            "run\\_1", "12015", "2457", "0.500", "0.50", "0.5000",
            "0.5000", "12.3", "0.0421/1.2370"]])
        # Each fits an A4 page in portrait with margins of 2.5 cm, 453 pt
        # (595 less 142): at most 11 columns, at 10 pt some 5 pt a
        # character (a digit's width; most letters are narrower) and 6 pt
        # of space each side of a column (the units are narrower than
        # their heads).
        for heads, _, rows in tables:
            self.assertLessEqual(len(heads), 11)
            width = sum(5 * max(len(heads[j]), *(len(row[j]) for row in rows))
                        + 12 for j in range(len(heads)))
            self.assertLessEqual(width, 453)

    def test_without_datasets(self):
        tables = paper_tables(rf.tabular.to_tex(rf.paper_document([])))
        self.assertEqual([heads for heads, _, _ in tables], [
            [rf.PAPER_NAMES.get(n, n) for n in rf.PAPER_MODEL],
            list(rf.PAPER_DATA)])


def real_text(name):
    with open(os.path.join(REALDATA, name), encoding="utf-8",
              errors="surrogateescape") as f:
        return f.read()


def altered(text, old, new):
    """text with its one occurrence of old replaced by new."""
    assert text.count(old) == 1, old
    return text.replace(old, new)


class HeavyAtomAndAbsoluteStructureTest(TreeTest):
    """The residual density by the heaviest element and the Flack
    parameter, on altered copies of the real files."""

    IAM_PEAK = "REM Highest difference peak  0.531,"
    IAM_FLACK = " Flack x =    0.213(653) by classical fit to all intensities"

    def test_residual_density_by_the_heaviest_element(self):
        # (what, file, (old, new) alterations, options, flags, stderr holds)
        cases = [
            ("Pt: 2.49 within 0.075*78", "25", [], [], [], None),
            ("In: 2.60 within 0.075*49", "1548072_many_atoms", [], [], [],
             None),
            ("C H N O: 1.50 beyond 0.075*8 = 0.6", "iam",
             [(self.IAM_PEAK, "REM Highest difference peak  1.500,")], [],
             ["goof", "peak", "warn"], None),
            ("C H N O: a hole of -0.61 beyond -0.6", "iam",
             [("deepest hole -0.307", "deepest hole -0.610")], [],
             ["goof", "hole", "warn"], None),
            ("C H N O: 0.60 is at the limit", "iam",
             [(self.IAM_PEAK, "REM Highest difference peak  0.600,")], [],
             ["goof", "warn"], None),
            ("a label that is no element: the absolute limit, said", "25",
             [("SFAC  C  H  B  F  N  PT  CL", "SFAC  C  H  B  F  N  XX  CL")],
             [], ["peak"], "flag peak: peak 2.49 beyond 2, the absolute "
             "limit: the .res's SFAC names no heaviest element"),
            ("no SFAC at all: the absolute limit", "1548072_many_atoms",
             [("SFAC  C  H  O  F  AL  IN  N", "REM")], [], ["peak"],
             "absolute limit"),
            ("--max-peak sets an absolute limit", "25", [],
             ["--max-peak", "2"], ["peak"], None),
            ("--min-hole sets an absolute limit", "iam",
             [(self.IAM_PEAK, "REM Highest difference peak  1.500,")],
             ["--max-peak", "2", "--min-hole", "-0.3"],
             ["goof", "hole", "warn"], None),
        ]
        for what, name, changes, options, flags, said in cases:
            with self.subTest(what):
                top = tempfile.mkdtemp(dir=self.top)
                work = os.path.join(top, name, "struct", "tmp")
                os.makedirs(work)
                for ext in (".ins", ".res", ".lst"):
                    path = os.path.join(REALDATA, name + ext)
                    if ext == ".ins":
                        text = "TITL t\nHKLF 4\nEND\n"
                    elif os.path.exists(path):
                        text = real_text(name + ext)
                    else:
                        continue
                    if ext == ".res":
                        for old, new in changes:
                            text = altered(text, old, new)
                    with open(os.path.join(work, name + ext), "w",
                              encoding="utf-8",
                              errors="surrogateescape") as f:
                        f.write(text)
                    t = 1.6e9 - (20 if ext == ".ins" else 10)
                    os.utime(os.path.join(work, name + ext), (t, t))
                status, out, err = run_main(["-d", top] + options)
                row = out.splitlines()[1].split()
                self.assertEqual(row[2], ",".join(flags) or "-")
                if said is None:
                    self.assertEqual(err, "")
                else:
                    self.assertIn(said, err)

    def test_flack(self):
        # (what, flack line of iam.lst or None, LATT of iam.res, flagged)
        cases = [
            ("the file: 0.213(653) passes", None, "LATT  -1", False),
            ("inverted: 0.98(3)", " Flack x =    0.98(3) by 1000 Parsons' "
             "quotients", "LATT  -1", True),
            ("twinned by inversion: 0.40(10)", " Flack x =    0.40(10) by "
             "classical fit", "LATT  -1", True),
            ("x - 3u = 0 exactly passes", " Flack x =    0.09(3) by "
             "classical fit", "LATT  -1", False),
            ("an s.u. too large to tell passes", " Flack x =    0.9(4) by "
             "classical fit", "LATT  -1", False),
            ("centrosymmetric: never", " Flack x =    0.98(3) by classical "
             "fit", "LATT  1", False),
        ]
        for what, line, latt, flagged in cases:
            with self.subTest(what):
                lst = real_text("iam.lst")
                if line is not None:
                    lst = altered(lst, self.IAM_FLACK, line)
                res = altered(real_text("iam.res"), "LATT  -1", latt)
                self.dataset("iam", res=res, lst=lst)
                r, = rf.collect(self.top, None)
                self.assertEqual("flack" in r.flags, flagged)
        # Without a .lst, SHELXL's REM line between HKLF and END counts;
        # SHELXT's before HKLF does not.
        res = real_text("iam.res").replace(
            "\nEND", "\nREM Flack x = 1.02(4) from 900 Parsons' quotients"
            "\nEND", 1)
        os.remove(os.path.join(self.work("iam"), "iam.lst"))
        self.dataset("iam", res=res)
        r, = rf.collect(self.top, None)
        self.assertEqual((r.values["flack"], r.values["flacksu"],
                          r.flags), (1.02, 0.04, ["goof", "flack"]))
        self.dataset("iam", res=real_text("unclosed_resi.res"))
        r, = rf.collect(self.top, None)
        self.assertNotIn("flack", r.flags)
        self.assertTrue(math.isnan(r.values["flack"]))
        # Nor a .lst with one: SHELXL's CIF gives it.
        self.dataset("iam", res=real_text("iam.res"))
        os.makedirs(os.path.join(self.work("iam"), "shelxl"))
        with open(os.path.join(self.work("iam"), "shelxl", "iam.cif"),
                  "w") as f:
            f.write("data_iam\n_refine_ls_abs_structure_Flack 0.98(3)\n")
        r, = rf.collect(self.top, None)
        self.assertEqual((r.values["flack"], r.values["flacksu"],
                          r.flags), (0.98, 0.03, ["goof", "flack"]))


# What SHELXL's .lst says of the data, as 2016 to 2018 lay it out: the
# echo of the instructions, the reflections, the cycles and the proposal.
LST_DATA = """\
 L.S. 4
 WGHT    0.042100    1.237000
 FVAR 1.0
 HKLF 4

     9807  Reflections read, of which      12  rejected

 -10 =< h =< 10,    -12 =< k =< 12,    -21 =< l =< 21,   Max. 2-theta =   52.75

     2425  Unique reflections, of which       3  suppressed

 R(int) = 0.0310     R(sigma) = 0.0250      Friedel opposites merged

 Number of data for d > 0.800A (CIF: max) and d > 0.833A (CIF: full)
 Unique reflections found (point group)       2425    2183
 Unique reflections possible (point group)    2500    2209
 Unique reflections found (Laue group)        2425    2183
 Unique reflections possible (Laue group)     2454    2209

 Least-squares cycle   1   Maximum vector length =  511
 Mean shift/su =   0.001  Maximum =     0.003 for  U11 C1
 Recommended weighting scheme:  WGHT    0.0405    0.0165
"""
LST_DATA_VALUES = {"Nmeas": 9807, "thetamax": 26.375, "Nuniq": 2425,
                   "complete": 2425 / 2454, "_wght": "0.0421/1.2370"}

# SHELXL's CIF of ACTA, the items the table takes; the .res inside it
# holds items of its own that do not count.
CIF_DATA = """\
data_t
_diffrn_reflns_number             9807
_diffrn_reflns_theta_max          26.375
_diffrn_measured_fraction_theta_max 0.988
_diffrn_measured_fraction_theta_full 0.999
_reflns_number_total              2425
_refine_ls_number_parameters      218
_refine_ls_weighting_scheme       calc
_refine_ls_weighting_details
;
 w=1/[\\s^2^(Fo^2^)+(0.0421P)^2^+1.2370P]
 where P=(Fo^2^+2Fc^2^)/3
;
loop_
 _geom_bond_atom_site_label_1
 _geom_bond_distance
 Cu1 1.9318(13)
_shelx_res_file
;
_diffrn_reflns_number 1
;
"""
CIF_DATA_VALUES = {"Nmeas": 9807, "thetamax": 26.375, "complete": 0.988,
                   "Nuniq": 2425, "_npar": 218, "_wght": "0.0421/1.2370"}


class DataFiguresTest(TreeTest):
    """The figures an SI table needs: complete thetamax Nmeas Nuniq datapar
    wght, from the CIF, else the .lst, else the .res."""

    def test_lst(self):
        cases = [
            ("as SHELXL writes them", LST_DATA, {}),
            ("a lower-case echo, a WGHT of one number (b = 0)",
             LST_DATA.replace(" WGHT    0.042100    1.237000",
                              " wght 0.05"), {"_wght": "0.0500/0.0000"}),
            ("the last WGHT of the echo",
             LST_DATA.replace(" FVAR", " WGHT 0.02 0.3\n FVAR"),
             {"_wght": "0.0200/0.3000"}),
            ("no WGHT: only the recommended one, which does not count",
             LST_DATA.replace(" WGHT    0.042100    1.237000\n", ""),
             {"_wght": None}),
            ("none possible in the Laue group: no completeness",
             LST_DATA.replace("possible (Laue group)     2454",
                              "possible (Laue group)        0"),
             {"complete": NAN}),
            ("no data block", LST, dict.fromkeys(LST_DATA_VALUES)),
        ]
        for what, text, changes in cases:
            with self.subTest(what):
                want = {k: v for k, v in dict(LST_DATA_VALUES,
                                              **changes).items()
                        if v is not None}
                values = shelxfiles.read_lst(text)
                got = {k: values[k] for k in LST_DATA_VALUES if k in values}
                self.assertEqual(set(got), set(want))
                for k, v in want.items():
                    self.assertTrue(got[k] == v or same(got[k], v),
                                    "%s: %r, not %r" % (k, got[k], v))

    def test_cif(self):
        cases = [
            ("as SHELXL writes them", CIF_DATA, {}),
            ("completeness to theta full where theta max has none",
             CIF_DATA.replace("_theta_max 0.988", "_theta_max ?"),
             {"complete": 0.999}),
            ("unknown values, on the next line, quoted",
             CIF_DATA.replace("9807", "?").replace("2425", ".")
             .replace("_theta_max          26.375",
                      "_theta_max\n '26.375'"),
             {"Nmeas": None, "Nuniq": None}),
            ("upper-case tags, no bP where b is 0",
             CIF_DATA.replace("_reflns_number_total", "_REFLNS_NUMBER_TOTAL")
             .replace("+1.2370P]", "]"), {"_wght": "0.0421/0.0000"}),
            ("the scheme in one quoted line",
             CIF_DATA.replace("_refine_ls_weighting_details\n;\n w=1/[",
                              "_refine_ls_weighting_details\n;\n?\n;\n"
                              "_x\n;\n w=1/[").replace(
                 "_refine_ls_weighting_scheme       calc",
                 "_refine_ls_weighting_scheme\n 'calc w=1/[\\s^2^(Fo^2^)"
                 "+(0.0500P)^2^+0.1000P]'"),
             {"_wght": "0.0500/0.1000"}),
            ("no scheme in the details", CIF_DATA.replace("0.0421P", "aP"),
             {"_wght": None}),
            ("a Flack parameter", CIF_DATA.replace(
                "\n", "\n_refine_ls_abs_structure_Flack 0.98(3)\n", 1),
             {"_flack": (0.98, 0.03)}),
            ("a CIF of none of them", "data_t\n_cell_length_a 7.6\n",
             dict.fromkeys(CIF_DATA_VALUES)),
        ]
        for what, text, changes in cases:
            with self.subTest(what):
                want = {k: v for k, v in dict(CIF_DATA_VALUES,
                                              **changes).items()
                        if v is not None}
                self.assertEqual(shelxfiles.read_cif_figures(text), want)
                self.assertEqual(shelxfiles.read_cif_figures(
                    text.encode()), want)
        with self.assertRaisesRegex(shelxfiles.Unreadable,
                                    "_diffrn_reflns_number: .*out of range"):
            shelxfiles.read_cif_figures(CIF_DATA.replace("9807", "9" * 400))

    def test_which_file_gives_each_figure(self):
        res_only = (NAN, NAN, NAN, 1500, 1500 / 120, "0.0500/0.5000")
        from_lst = (2425 / 2454, 26.375, 9807, 2425, 2425 / 120,
                    "0.0421/1.2370")
        from_cif = (0.988, 26.375, 9807, 2425, 2425 / 218, "0.0421/1.2370")
        cif_lst = CIF_DATA.replace("0.0421P", "?P").replace("9807", "?")
        # The .res's WGHT before HKLF; the one after END is a proposal.
        res = RES.replace("HKLF 4", "WGHT 0.05 0.5\nHKLF 4")
        cases = [
            ("the .res alone", None, None, 10, res_only),
            ("the .lst before the .res", LST_DATA, None, 10, from_lst),
            ("SHELXL's CIF before both", LST_DATA, CIF_DATA, 10, from_cif),
            ("the .lst where the CIF has no value", LST_DATA, cif_lst, 10,
             (0.988, 26.375, 9807, 2425, 2425 / 218, "0.0421/1.2370")),
            ("the CIF alone, beside the .res", None, CIF_DATA, 10, from_cif),
            ("a CIF older than the .ins is an earlier run's", LST_DATA,
             CIF_DATA.replace("9807", "1"), 30, from_lst),
        ]
        for what, lst, cif, cif_age, want in cases:
            with self.subTest(what):
                name = "d%d" % cases.index((what, lst, cif, cif_age, want))
                work = self.dataset(name, res=res, lst=lst)
                if cif is not None:
                    path = os.path.join(work, "shelxl", name + ".cif")
                    os.mkdir(os.path.dirname(path))
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(cif)
                    os.utime(path, (1.6e9 - cif_age,) * 2)
                r, = [r for r in rf.collect(self.top, None)
                      if r.name == name]
                self.assertEqual(r.status, "ok")
                got = tuple(r.values[c] for c in (
                    "complete", "thetamax", "Nmeas", "Nuniq", "datapar"))
                for column, g, w in zip(("complete", "thetamax", "Nmeas",
                                         "Nuniq", "datapar"), got, want):
                    self.assertTrue(same(g, w) or math.isclose(g, w),
                                    "%s: %r, not %r" % (column, g, w))
                self.assertEqual(r.wght, want[-1])
                self.assertTrue(math.isnan(r.values["hooft"])
                                and math.isnan(r.values["hooftsu"]))
                row = rf.format_table([r]).splitlines()[1].split()
                self.assertEqual(row[-1], want[-1])


class ReadResTest(unittest.TestCase):
    def test_summary_between_hklf_and_end(self):
        found, values = shelxfiles.read_res(RES)
        self.assertTrue(found)
        self.assertEqual(values, RES_VALUES)

    def test_lines_that_do_not_count(self):
        cases = [
            # (what, text, found, values that differ from RES_VALUES)
            ("REM lines before HKLF are a template's history",
             RES.replace("REM R1 = 0.0321 for 1234 Fo > 4sig(Fo) and 0.0400 "
                         "for all 1500 data\n", ""),
             False, {"R1": None, "Nobs": None, "R1all": None, "Nall": None}),
            ("no HKLF: no summary", RES.replace("HKLF 4", "REM HKLF 4"),
             False, dict.fromkeys(RES_VALUES)),
            ("no END after HKLF", RES.replace("\nEND\n", "\nREM END\n"),
             False, dict.fromkeys(RES_VALUES)),
            ("an appended block after the peaks",
             RES.replace("R1 = 0.0321", "R1 = 0.0777")
             + "REM R1 = 0.0321 for 1234 Fo > 4sig(Fo) and 0.0400 for all "
               "1500 data\n",
             True, {"R1": 0.0777}),
            ("a peak line only after the Q peaks is not SHELXL's",
             RES.replace("REM Highest", "REM Lowest") + "REM Highest "
             "difference peak  9.000,  deepest hole -9.000,  1-sigma level "
             " 0.900\n",
             True, {"peak": None, "hole": None, "sigma": None}),
            ("a peak line without the 1-sigma level is not SHELXL's",
             RES.replace(",  1-sigma level  0.050", ""),
             True, {"peak": None, "hole": None, "sigma": None}),
            ("the last of two R1 lines between HKLF and END",
             RES.replace("REM 120", "REM R1 = 0.0555 for 1 Fo > 4sig(Fo) "
                         "and 0.0666 for all 2 data\nREM 120"),
             True, {"R1": 0.0555, "Nobs": 1, "R1all": 0.0666, "Nall": 2}),
        ]
        for what, text, found, changes in cases:
            with self.subTest(what):
                want = dict(RES_VALUES)
                for k, v in changes.items():
                    if v is None:
                        del want[k]
                    else:
                        want[k] = v
                self.assertEqual(shelxfiles.read_res(text), (found, want))

    def test_layouts_of_the_lines(self):
        cases = [
            # CR LF line ends, lower-case instructions.
            (RES.replace("\n", "\r\n").replace("HKLF", "hklf")
             .replace("END", "end"), RES_VALUES),
            # Fields full of asterisks are no numbers; counts filling
            # their field leave no blank.
            (RES.replace("1234 Fo", "****** Fo").replace("1.042,", "*****,")
             .replace("using 3 ", "using123456 "),
             dict(RES_VALUES, Nobs=NAN, GooF=NAN, Nrestr=123456)),
            # A file that ends with END, without a line end.
            (RES[:RES.index("\nEND") + 4],
             {k: v for k, v in RES_VALUES.items()
              if k not in ("peak", "hole", "sigma")}),
        ]
        for text, want in cases:
            with self.subTest(text=text[:60]):
                found, values = shelxfiles.read_res(text)
                self.assertTrue(found)
                self.assertEqual(sorted(values), sorted(want))
                for k in want:
                    self.assertTrue(same(values[k], want[k]), k)

    def test_lst(self):
        self.assertEqual(shelxfiles.read_lst(LST), {
            "wR2": 0.0813, "GooF": 1.043, "rGooF": 1.044, "flack": -0.02,
            "flacksu": 0.03, "maxshift": 0.003, "cycles": 2})
        self.assertEqual(shelxfiles.read_lst(""), {})

    def test_flack_and_its_su(self):
        cases = [
            ("Flack x =    0.213(653) by classical fit", 0.213, 0.653),
            ("Flack x =  0.474 ( 0.071 ) from  4327 Parsons' quotients",
             0.474, 0.071),
            ("Flack x = 1(2)", 1, 2),
            ("Flack x = -0.05(12)", -0.05, 0.12),
        ]
        for line, flack, su in cases:
            with self.subTest(line=line):
                v = shelxfiles.read_lst(" " + line + "\n")
                self.assertEqual(v["flack"], flack)
                self.assertAlmostEqual(v["flacksu"], su, places=12)
        self.assertEqual(shelxfiles.read_lst(
            " No quotients, so Flack x determined by classical fit\n"), {})

    def test_wanted_line_at_the_very_start(self):
        r1 = ("REM R1 = 0.0321 for 1234 Fo > 4sig(Fo) and 0.0400 for all "
              "1500 data\n")
        cases = [
            (shelxfiles.read_res, "HKLF 4\n" + r1 + "END\n",
             (True, {"R1": 0.0321, "Nobs": 1234, "R1all": 0.04,
                     "Nall": 1500})),
            (shelxfiles.read_res,
             "SHELXL-2018/3 created by SHELXL-2018/3\nHKLF 4\nEND\n",
             (False, {"_version": "2018/3"})),
            (shelxfiles.read_lst, "Flack x = 1(2)\n",
             {"flack": 1, "flacksu": 2}),
            (shelxfiles.read_lst, "** NO CONVERGENCE **\n",
             {"_warnings": ["** NO CONVERGENCE **"]}),
            # A file that begins with a cycle: the merging line counts only
            # before the first cycle, wR2 only from the last one on.
            (shelxfiles.read_lst, "Least-squares cycle 1\n"
             " R(int) = 0.0243     R(sigma) = 0.0033\n"
             " wR2 =  0.0813,  GooF = S =   1.043,  Restrained GooF =    "
             "1.044  for all data\nLeast-squares cycle 2\n",
             {"cycles": 2}),
        ]
        for read, text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(read(text), want)


class ParallelTest(TreeTest):
    def test_worker_processes_read_what_one_process_reads(self):
        self.dataset("a", res=RES, lst=LST)
        self.dataset("b", res=RES, ages={"res": 30})
        self.dataset("c", res="HKLF 4\nEND\n")
        self.dataset("d", ins=False)
        alone = rf.format_table(rf.collect(self.top, None))
        with mock.patch.object(rf, "PARALLEL_FROM", 1), \
                mock.patch.object(rf.os, "cpu_count", return_value=2):
            together = rf.format_table(rf.collect(self.top, None))
        self.assertEqual(together, alone)


class StatusTest(TreeTest):
    def status_of(self, name):
        (r,) = [r for r in rf.collect(self.top, None) if r.name == name]
        return r

    def test_statuses(self):
        self.dataset("ok", res=RES)
        self.dataset("stale", res=RES, ages={"res": 30})
        self.dataset("noresult")
        self.dataset("notrun", ins=False)
        self.work("notrun2")  # a work directory with nothing in it
        os.makedirs(os.path.join(self.top, "notrun3"))  # no work directory
        self.dataset("nosummary", res=RES_BARE)
        self.dataset("resdir")
        os.mkdir(os.path.join(self.work("resdir"), "resdir.res"))
        self.dataset("insdir", ins=False, res=RES)
        os.mkdir(os.path.join(self.work("insdir"), "insdir.ins"))
        self.dataset("lstdir", res=RES)
        os.mkdir(os.path.join(self.work("lstdir"), "lstdir.lst"))
        want = {
            "ok": ("ok", dict(RES_VALUES, **RES_DATA)),
            "stale": ("stale", dict(RES_VALUES, **RES_DATA)),
            "noresult": ("no-result", {}),
            "notrun": ("not-run", {}),
            "notrun2": ("not-run", {}),
            "notrun3": ("not-run", {}),
            "nosummary": ("no-summary", {}),
            "resdir": ("unreadable", {}),
            "insdir": ("unreadable", {}),
            "lstdir": ("unreadable", {}),
        }
        records = rf.collect(self.top, None)
        self.assertEqual([r.name for r in records], sorted(want))
        for r in records:
            with self.subTest(dataset=r.name):
                status, values = want[r.name]
                self.assertEqual(r.status, status)
                self.assertEqual({k: v for k, v in r.values.items()
                                  if not math.isnan(v)}, values)
                if status == "unreadable":
                    self.assertEqual(r.reason, "cannot read %s: not a "
                                     "regular file" % os.path.join(
                                         self.work(r.name), r.name + "."
                                         + r.name[:3]))
                else:
                    self.assertIsNone(r.reason)

    def test_the_same_second_is_not_stale(self):
        self.dataset("a", res=RES, ages={"ins": 10, "res": 10})
        self.assertEqual(self.status_of("a").status, "ok")

    def test_lst_beside_the_res(self):
        cases = [
            # (what, res, ages, values from the .lst that count)
            ("the .lst adds Flack, shift and cycles; the .res's wR2 wins",
             RES, {}, {"flack": -0.02, "flacksu": 0.03, "maxshift": 0.003,
                       "cycles": 2}),
            ("without a wR2 line in the .res, wR2 and S from the .lst",
             RES.replace("REM wR2", "REM xR2"), {},
             {"wR2": 0.0813, "GooF": 1.043, "rGooF": 1.044, "flack": -0.02,
              "flacksu": 0.03, "maxshift": 0.003, "cycles": 2}),
            ("a .lst older than the .ins beside a newer .res is left out",
             RES, {"lst": 30}, {}),
            ("a stale .res keeps its .lst", RES, {"lst": 30, "res": 30},
             {"flack": -0.02, "flacksu": 0.03, "maxshift": 0.003,
              "cycles": 2}),
        ]
        for what, res, ages, extra in cases:
            with self.subTest(what):
                self.dataset("a", res=res, lst=LST, ages=ages)
                r = self.status_of("a")
                values = {k: v for k, v in shelxfiles.read_res(res)[1].items()}
                values.update(extra)
                values.update(RES_DATA)
                self.assertEqual({k: v for k, v in r.values.items()
                                  if not math.isnan(v)}, values)

    def test_walk_and_identifiers(self):
        # Byte order of name, directories only, a link to one skipped; the
        # identifier is -r's first group.
        for name in ("CuPz_190K", "CuPz_100K", "B_20K", "run"):
            self.dataset(name, res=RES)
        with open(os.path.join(self.top, "CuPz_130K"), "w"):
            pass
        os.symlink(os.path.join(self.top, "CuPz_100K"),
                   os.path.join(self.top, "CuPz_160K"))
        records = rf.collect(self.top, tree.compile_pattern(r"_(\d+)K$"))
        self.assertEqual([(r.name, r.ident) for r in records],
                         [("B_20K", "20"), ("CuPz_100K", "100"),
                          ("CuPz_190K", "190"), ("run", "run")])


class FlagsTest(unittest.TestCase):
    def test_limits(self):
        # (what, values, cycles asked, npd, warnings, limits, flags)
        cases = [
            ("at the limits nothing breaks",
             {"maxshift": -0.05, "R1": 0.10, "wR2": 0.25, "GooF": 2.0,
              "peak": 2.0, "hole": -2.0}, 10, 0, [], {}, []),
            ("just beyond each, in the order printed",
             {"maxshift": -0.051, "R1": 0.1001, "wR2": 0.2501,
              "GooF": 0.79, "peak": 2.01, "hole": -2.01}, 0, 1, ["** x **"],
             {}, ["ls0", "shift", "r1", "wr2", "goof", "peak", "hole", "npd",
                  "warn"]),
            ("NaN breaks no limit", {}, None, NAN, [], {}, []),
            ("CGLS 0 is ls0 too; limits of the caller's",
             {"R1": 0.12, "GooF": 1.5}, 0, 0, [],
             {"max_r1": 0.15, "max_goof": 1.4}, ["ls0", "goof"]),
        ]
        for what, values, cycles, npd, warnings, limits, flags in cases:
            with self.subTest(what):
                r = rf.Record("a", "a")
                r.values.update(values)
                r.cycles_asked, r.npd, r.warnings = cycles, npd, warnings
                self.assertEqual(rf.flag(r, limits), flags)

    def test_what_the_files_say(self):
        found, values = shelxfiles.read_res(
            "TITL x\n    created by SHELXL-2019/1 at 10:00:00\n"
            "cgls  0\nBASF 0.25 0.10\nBASF 0.3\nL.S. 4\n"
            + RES[RES.index("HKLF"):])
        self.assertTrue(found)
        self.assertEqual((values["_cycles"], values["basf"],
                          values["_version"]), (0, 0.25, "2019/1"))
        lst = shelxfiles.read_lst(
            " R(int) = 0.0521     R(sigma) = 0.0410      Friedel pairs\n"
            "     0  atoms may be split and     2  atoms NPD\n"
            " ** WARNING: These times are only approximate for multiple "
            "threads.\n             To get better estimates run with -t1 **\n"
            "  ** Atom C1 has NPD U **\n")
        self.assertEqual(lst, {"Rint": 0.0521, "Rsigma": 0.041, "_npd": 2,
                               "_warnings": ["** Atom C1 has NPD U **"]})


class BatchTest(TreeTest):
    """Only what the last batch wrote counts when its log is there."""

    def log(self, text, age=15, name="scxbatch.log"):
        path = os.path.join(self.top, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        t = 1.6e9 - age
        os.utime(path, (t, t))
        return path

    def statuses(self, argv=()):
        status, out, err = run_main(["-d", self.top] + list(argv))
        return status, [line.split()[1] for line in out.splitlines()[1:]], err

    def test_empty_log_keeps_when_the_batch_started(self):
        self.dataset("A", res=RES)                   # .res 10 s old
        self.dataset("B", res=RES, ages={"ins": 40, "res": 30, "lst": 30})
        self.dataset("C")                            # no .res at all
        self.assertEqual(self.statuses()[1], ["ok", "ok", "no-result"])
        log = self.log("")                           # started 15 s ago
        status, statuses, err = self.statuses()
        self.assertEqual((status, statuses), (1, ["ok", "stale",
                                                  "no-result"]))
        self.assertRegex(err, r"^scxseries: B: its \.res is older than the "
                         r"batch of %s \(started \d{4}-\d\d-\d\d "
                         r"\d\d:\d\d:\d\d\)\n$" % re.escape(log))
        # A .res of the batch's own tick (a coarse clock) is the batch's.
        self.log("", age=10)
        self.assertEqual(self.statuses()[1], ["ok", "stale", "no-result"])

    def test_verbose_log_names_what_each_dataset_came_to(self):
        for name in ("A", "B", "C", "D", "E"):
            self.dataset(name, res=RES)
        self.log(
            "Search for data/A/struct/tmp/*.cif\nReading data/A/struct/tmp/"
            "a.cif\nUse r.res as data/A/struct/tmp/A.ins\n"
            "stand-in SHELXL: A\r\nCould not run shelx in\r\n"  # SHELXL's
            "Search for data/B/struct/tmp/*.cif\n"
            "Cifs are not found in data/B/struct/tmp\n"
            "Search for data/C/struct/tmp/*.cif\nReading data/C/struct/tmp/"
            "c.cif\nCould not run shelx in data/C/struct/tmp: exit status 1\n"
            "Search for data/E/struct/tmp/*.cif\n", age=0)
        status, statuses, err = self.statuses()
        self.assertEqual((status, statuses),
                         (1, ["ok", "stale", "stale", "stale", "ok"]))
        lines = err.splitlines()
        self.assertEqual([line.split(":")[1] for line in lines],
                         [" B", " C", " D"])
        self.assertIn("did not write its .res: Cifs are not found in "
                      "data/B/struct/tmp", lines[0])
        self.assertTrue(lines[1].endswith(
            "did not write its .res: Could not run shelx in "
            "data/C/struct/tmp: exit status 1"))
        self.assertTrue(lines[2].endswith("did not write its .res: not in "
                                          "the log"))

    def test_which_log(self):
        self.dataset("A", res=RES)
        # The newer of the two names counts; --log names another.
        self.log("", age=5, name="scxbatch.exe.log")
        self.log("Search for x/A/struct/tmp/*.cif\n", age=1)
        self.assertEqual(self.statuses()[1], ["ok"])
        other = self.log("", age=0, name="runner.log")
        self.assertEqual(self.statuses(["--log", other])[1], ["stale"])
        missing = os.path.join(self.top, "none.log")
        self.assertEqual(run_main(["-d", self.top, "--log", missing]),
                         (2, "", "scxseries: cannot read the log %s: no "
                          "such file\n" % missing))
        os.remove(os.path.join(self.top, "scxbatch.log"))
        os.mkdir(os.path.join(self.top, "scxbatch.log"))
        status, out, err = run_main(["-d", self.top])
        self.assertEqual((status, out), (2, ""))
        self.assertIn("not a regular file", err)


class CommandTest(TreeTest):
    def test_exit_status_and_reasons(self):
        self.dataset("A_1", res=RES)
        status, out, err = run_main(["-d", self.top, "-r", r"_(\d+)$"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, rf.HEADER + "\n1 ok - 0.0321 1234 0.0400 1500 "
                         "0.0812 1.0420 1.0420 120 3 0.3210 -0.2500 0.0500 "
                         "NaN NaN NaN NaN NaN NaN NaN - NaN NaN NaN NaN NaN "
                         "1500 12.5000 -\n")
        self.dataset("B_2")
        os.mkdir(os.path.join(self.work("B_2"), "B_2.res"))
        self.dataset("C_3", ins=False)
        status, out, err = run_main(["-d", self.top, "-r", r"_(\d+)$"])
        self.assertEqual(status, 1)
        self.assertEqual(err, "scxseries: cannot read %s: not a regular "
                         "file\n" % os.path.join(self.work("B_2"), "B_2.res"))
        self.assertEqual(out.splitlines()[2:], [
            "2 unreadable -" + " NaN" * 19 + " -" + " NaN" * 7 + " -",
            "3 not-run -" + " NaN" * 19 + " -" + " NaN" * 7 + " -"])

    def test_empty_top_directory(self):
        self.assertEqual(run_main(["-d", self.top]), (0, rf.HEADER + "\n", ""))

    def test_output_file_and_figure(self):
        self.dataset("100", res=RES)
        self.dataset("130", res=RES_BARE)
        self.dataset("160")
        table = os.path.join(self.top, "t.txt")
        for fig, start in (("f.png", PNG_MAGIC), ("f.svg", b"<?xml"),
                           ("f.pdf", b"%PDF")):
            with self.subTest(fig=fig):
                path = os.path.join(self.top, fig)
                status, out, err = run_main(["-d", self.top, "-o", table,
                                             "--plot", path])
                self.assertEqual((status, out, err), (1, "", ""))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(len(start)), start)
                with open(table, encoding="utf-8") as f:
                    self.assertEqual(f.read().splitlines()[1:], [
                        "100 ok - 0.0321 1234 0.0400 1500 0.0812 1.0420 "
                        "1.0420 120 3 0.3210 -0.2500 0.0500 NaN NaN NaN NaN "
                        "NaN NaN NaN - NaN NaN NaN NaN NaN 1500 12.5000 -",
                        "130 no-summary -" + " NaN" * 19 + " -"
                        + " NaN" * 7 + " 0.0500/0.5000",
                        "160 no-result -" + " NaN" * 19 + " -"
                        + " NaN" * 7 + " -"])

    def test_figure_axis(self):
        # Numbers along an axis named as the caller names it; names as the
        # labels of their own ticks, every one of a short series.
        for idents, xlabel, ticks in (
                (["100", "130", "160"], "T / K", None),
                (["a", "b", "c"], "identifier", ["a", "b", "c"])):
            with self.subTest(idents=idents):
                records = []
                for ident in idents:
                    r = rf.Record(ident, ident)
                    r.status = rf.OK
                    records.append(r)
                fig = rf.draw(records, "T / K")
                bottom = fig.axes[len(rf.PANELS) - 1]
                if ticks is None:
                    self.assertEqual(bottom.get_xlabel(), xlabel)
                else:
                    self.assertEqual([t.get_text() for t in
                                      bottom.get_xticklabels()], ticks)

    def test_failures(self):
        missing = os.path.join(self.top, "missing")
        cases = [
            (["-d", missing], "scxseries: cannot read directory %s: "
             "No such file or directory\n" % missing),
            (["-d", self.top, "-r", "("], "scxseries: cannot compile the "
             "regular expression (: missing ), unterminated subpattern at "
             "position 0\n"),
            (["-d", self.top, "-o", os.path.join(missing, "t.txt")],
             "scxseries: cannot write %s: No such file or directory\n"
             % os.path.join(missing, "t.txt")),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                self.assertEqual(run_main(argv), (2, "", message))
        status, out, err = run_main(["-d", self.top, "--plot", "f.jpg"])
        self.assertEqual((status, out), (2, ""))
        self.assertIn("--plot f.jpg: the file name must end in .png, .svg "
                      "or .pdf", err)


if __name__ == "__main__":
    unittest.main()
