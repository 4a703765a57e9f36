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

# The table for the real files, each in a dataset of its own name.
REAL_TABLE = rf.HEADER + """
11 ok - 0.0400 7085 0.0794 10786 NaN NaN NaN 945 6042 0.4040 -0.6900 0.0730 NaN NaN NaN NaN NaN NaN NaN 2017/1
1548072_many_atoms ok - 0.0740 65987 0.1526 110559 NaN NaN NaN 11248 953041 2.6040 -1.9060 0.1640 NaN NaN NaN NaN NaN NaN 0.4282 2014/7
2240189 ok ls0 0.0413 640 0.0423 658 0.0916 1.1130 1.1130 60 0 0.6440 -0.8000 0.0810 NaN NaN NaN NaN NaN NaN NaN 2018/3
23 ok ls0,r1,peak,hole 0.3685 7495 0.3852 9596 NaN NaN NaN 202 0 11.3610 -6.3140 0.3820 NaN NaN NaN NaN NaN NaN NaN 2016/6
25 ok - 0.0335 8839 0.0379 10249 0.1183 1.0130 1.0990 681 2247 2.4900 -0.7020 0.1590 NaN NaN NaN NaN NaN NaN NaN 2018/3
29 ok ls0,r1,wr2,goof,peak,hole 0.8329 13242 1.0839 21035 0.9055 20.4070 15.2970 1081 20145 5.6910 -6.6710 0.8150 NaN NaN NaN NaN NaN NaN NaN 2018/3
NaCl ok - 0.0096 111 0.0096 111 0.0267 1.3460 1.3460 3 0 0.1560 -0.2210 0.0410 NaN NaN 0.0000 4 0.0243 0.0033 NaN 2016/6
iam ok goof,warn 0.0285 2393 0.0304 2519 0.0637 2.2510 2.2510 83 0 0.5310 -0.3070 0.0590 0.2130 0.6530 0.0000 100 0.0000 0.0242 NaN 2018/3
unclosed_resi ok r1,wr2,peak,hole 0.1174 15498 0.1485 20895 0.3334 1.0840 1.0300 1026 8499 7.7530 -2.9430 0.1800 NaN NaN NaN NaN NaN NaN 0.5015 2018/3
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
            "ok": ("ok", RES_VALUES),
            "stale": ("stale", RES_VALUES),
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
                         "NaN NaN NaN NaN NaN NaN NaN -\n")
        self.dataset("B_2")
        os.mkdir(os.path.join(self.work("B_2"), "B_2.res"))
        self.dataset("C_3", ins=False)
        status, out, err = run_main(["-d", self.top, "-r", r"_(\d+)$"])
        self.assertEqual(status, 1)
        self.assertEqual(err, "scxseries: cannot read %s: not a regular "
                         "file\n" % os.path.join(self.work("B_2"), "B_2.res"))
        self.assertEqual(out.splitlines()[2:], [
            "2 unreadable -" + " NaN" * 19 + " -",
            "3 not-run -" + " NaN" * 19 + " -"])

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
                        "NaN NaN NaN -",
                        "130 no-summary -" + " NaN" * 19 + " -",
                        "160 no-result -" + " NaN" * 19 + " -"])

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
