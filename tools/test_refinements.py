"""Tests of `scxseries refinements`: SHELXL's summary read from real result
files, and the status of each dataset of small trees.

Run: /usr/bin/python3 -m unittest discover -s tools
"""

import math
import os
import shutil
import tempfile
import unittest

import scxtest  # noqa: E402
from scxseries import refinements as rf  # noqa: E402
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

# The table for the real files, each in a dataset of its own name.
REAL_TABLE = rf.HEADER + """
11 ok 0.0400 7085 0.0794 10786 NaN NaN NaN 945 6042 0.4040 -0.6900 0.0730 NaN NaN NaN NaN
1548072_many_atoms ok 0.0740 65987 0.1526 110559 NaN NaN NaN 11248 953041 2.6040 -1.9060 0.1640 NaN NaN NaN NaN
2240189 ok 0.0413 640 0.0423 658 0.0916 1.1130 1.1130 60 0 0.6440 -0.8000 0.0810 NaN NaN NaN NaN
23 ok 0.3685 7495 0.3852 9596 NaN NaN NaN 202 0 11.3610 -6.3140 0.3820 NaN NaN NaN NaN
25 ok 0.0335 8839 0.0379 10249 0.1183 1.0130 1.0990 681 2247 2.4900 -0.7020 0.1590 NaN NaN NaN NaN
29 ok 0.8329 13242 1.0839 21035 0.9055 20.4070 15.2970 1081 20145 5.6910 -6.6710 0.8150 NaN NaN NaN NaN
NaCl ok 0.0096 111 0.0096 111 0.0267 1.3460 1.3460 3 0 0.1560 -0.2210 0.0410 NaN NaN 0.0000 4
iam ok 0.0285 2393 0.0304 2519 0.0637 2.2510 2.2510 83 0 0.5310 -0.3070 0.0590 0.2130 0.6530 0.0000 100
unclosed_resi ok 0.1174 15498 0.1485 20895 0.3334 1.0840 1.0300 1026 8499 7.7530 -2.9430 0.1800 NaN NaN NaN NaN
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
                for column, want in zip(rf.COLUMNS, REAL[r.name]):
                    self.assertTrue(same(r.values[column], want),
                                    "%s: %r, the file says %r"
                                    % (column, r.values[column], want))

    def test_table(self):
        status, out, err = run_main(["-d", self.top])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, REAL_TABLE)


class ReadResTest(unittest.TestCase):
    def test_summary_between_hklf_and_end(self):
        found, values = rf.read_res(RES)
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
                self.assertEqual(rf.read_res(text), (found, want))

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
        ]
        for text, want in cases:
            with self.subTest(text=text[:60]):
                found, values = rf.read_res(text)
                self.assertTrue(found)
                self.assertEqual(sorted(values), sorted(want))
                for k in want:
                    self.assertTrue(same(values[k], want[k]), k)

    def test_lst(self):
        self.assertEqual(rf.read_lst(LST), {
            "wR2": 0.0813, "GooF": 1.043, "rGooF": 1.044, "flack": -0.02,
            "flacksu": 0.03, "maxshift": 0.003, "cycles": 2})
        self.assertEqual(rf.read_lst(""), {})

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
                v = rf.read_lst(" " + line + "\n")
                self.assertEqual(v["flack"], flack)
                self.assertAlmostEqual(v["flacksu"], su, places=12)
        self.assertEqual(rf.read_lst(
            " No quotients, so Flack x determined by classical fit\n"), {})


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
                values = {k: v for k, v in rf.read_res(res)[1].items()}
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


class CommandTest(TreeTest):
    def test_exit_status_and_reasons(self):
        self.dataset("A_1", res=RES)
        status, out, err = run_main(["-d", self.top, "-r", r"_(\d+)$"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, rf.HEADER + "\n1 ok 0.0321 1234 0.0400 1500 "
                         "0.0812 1.0420 1.0420 120 3 0.3210 -0.2500 0.0500 "
                         "NaN NaN NaN NaN\n")
        self.dataset("B_2")
        os.mkdir(os.path.join(self.work("B_2"), "B_2.res"))
        self.dataset("C_3", ins=False)
        status, out, err = run_main(["-d", self.top, "-r", r"_(\d+)$"])
        self.assertEqual(status, 1)
        self.assertEqual(err, "scxseries: cannot read %s: not a regular "
                         "file\n" % os.path.join(self.work("B_2"), "B_2.res"))
        self.assertEqual(out.splitlines()[2:], [
            "2 unreadable" + " NaN" * 16, "3 not-run" + " NaN" * 16])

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
                        "100 ok 0.0321 1234 0.0400 1500 0.0812 1.0420 1.0420 "
                        "120 3 0.3210 -0.2500 0.0500 NaN NaN NaN NaN",
                        "130 no-summary" + " NaN" * 16,
                        "160 no-result" + " NaN" * 16])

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
