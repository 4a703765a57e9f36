"""Tests of `scxseries geometry`: the .res reader and its symmetry, the
coordinate path checked against the values of real SHELXL CIFs, the CIF
loops, the choice of file per dataset and the command.

Run: /usr/bin/python3 -m unittest discover -s tools -p 'test_*.py'
"""

import math
import os
import tempfile
import unittest

import gemmi
import numpy as np

import scxtest  # noqa: E402
from scxseries import geometry as geo  # noqa: E402
from scxseries import shelxfiles  # noqa: E402
from scxseries import structure as st  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
REALCIF = os.path.join(REPO, "tests", "data", "realdata", "cif")
EXAMPLES = os.path.join(REPO, "examples")
NAN = math.nan
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def embedded_res(path, block_name):
    """The .res that a SHELXL CIF holds in _shelx_res_file, and the
    block's own text."""
    block = gemmi.cif.read(path).find_block(block_name)
    return (gemmi.cif.as_string(block.find_value("_shelx_res_file")),
            block.as_string())


def last_digit(text):
    """One unit of the last decimal of a CIF number such as 1.523(3)."""
    return 10.0 ** -len(text.split("(")[0].partition(".")[2])


class SymmetryTest(unittest.TestCase):
    def test_operator_text(self):
        cases = [
            # text, rotation rows, translation
            ("-X, 1/2+Y, 1/2-Z", [[-1, 0, 0], [0, 1, 0], [0, 0, -1]],
             [0, 0.5, 0.5]),
            ("x+1/2, -y, z-0.5", [[1, 0, 0], [0, -1, 0], [0, 0, 1]],
             [0.5, 0, -0.5]),
            ("'-x+y, -x, z+2/3'", [[-1, 1, 0], [-1, 0, 0], [0, 0, 1]],
             [0, 0, 2 / 3]),
            ("0.25-Y,X,Z", [[0, -1, 0], [1, 0, 0], [0, 0, 1]],
             [0.25, 0, 0]),
        ]
        for text, rot, trans in cases:
            with self.subTest(text=text):
                r, t = st.parse_symm(text)
                np.testing.assert_allclose(r, rot)
                np.testing.assert_allclose(t, trans)
        for bad in ("x, y", "x, y, w", "x, , z", "x, y, z+"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                st.parse_symm(bad)

    def test_operators_in_shelxl_order(self):
        # The operator loop of the C2/c CIF 1552546 (LATT 7, one SYMM):
        # inversion before centring, translations not reduced into [0, 1).
        written = ["x, y, z", "-x, y, -z+1/2", "x+1/2, y+1/2, z",
                   "-x+1/2, y+1/2, -z+1/2", "-x, -y, -z", "x, -y, z-1/2",
                   "-x+1/2, -y+1/2, -z", "x+1/2, -y+1/2, z-1/2"]
        ops = st.operators(7, [st.parse_symm("-x, y, -z+1/2")])
        self.assertEqual(len(ops), len(written))
        for (r, t), text in zip(ops, written):
            r2, t2 = st.parse_symm(text)
            np.testing.assert_allclose(r, r2)
            np.testing.assert_allclose(t, t2, err_msg=text)
        self.assertEqual(len(st.operators(-4, [])), 4)   # F, acentric
        with self.assertRaises(ValueError):
            st.operators(8, [])

    def test_codes(self):
        cases = [("", None), (".", None), ("1_555", None), ("1", None),
                 ("3", (3, (0, 0, 0))), ("3_555", (3, (0, 0, 0))),
                 ("2_655", (2, (1, 0, 0))), ("7_466", (7, (-1, 1, 1)))]
        for text, parsed in cases:
            with self.subTest(text=text):
                self.assertEqual(st.parse_code(text), parsed)
        for bad in ("0", "2_65", "x", "2_6555"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                st.parse_code(bad)
        self.assertTrue(st.same_code("3", "3_555"))
        self.assertTrue(st.same_code(".", "1_555"))
        self.assertFalse(st.same_code("3", "3_655"))


class ResTest(unittest.TestCase):
    def test_free_variables(self):
        fvar = [1.5, 0.3, 0.8]
        cases = [(0.25, 0.25), (-0.25, -0.25), (10.5, 0.5), (11.0, 1.0),
                 (-10.5, -0.5), (21.0, 0.3), (20.5, 0.15), (-21.0, 0.7),
                 (31.0, 0.8), (41.0, NAN)]
        for coded, value in cases:
            with self.subTest(coded=coded):
                got = shelxfiles.free_variable(coded, fvar)
                if math.isnan(value):
                    self.assertTrue(math.isnan(got))
                else:
                    self.assertAlmostEqual(got, value)

    RES = (
        "TITL test = not a continuation\r\n"
        "REM C9 1 0.9 0.9 0.9 11 0.05\r\n"
        "CELL 0.71073 10 10 10 90 90 90\r\n"
        "ZERR 4 0.001 0.001 0.001 0 0 0\r\n"
        "LATT -1\r\n"
        "SYMM -X, -Y, 1/2+Z\r\n"
        "SFAC C H N CU\r\n"
        "SFAC ZN 14.07 3.27 7.03 0.23 5.17 12.21 2.41 72.88 1.30 =\r\n"
        "     0.00 0.00 0.00 0.00 0 0 0\r\n"
        "UNIT 8 8 2 1 1\r\n"
        "FVAR 1.2 0.6\r\n"
        "FVAR 0.4\r\n"
        "FRAG 17 1 1 1 90 90 90\r\n"
        "C9 1 1.2 0.0 0.0\r\n"
        "FEND\r\n"
        "PART 1 21\r\n"
        "RESI 3 PYR\r\n"
        "AFIX 137\r\n"
        "CU1 4 10.5 0.25 0.1 11.0 0.02 0.03 0.04 =\r\n"
        "   0.0 0.0 0.0\r\n"
        "AFIX 0\r\n"
        "RESI 0\r\n"
        "PART 0\r\n"
        "N1 3 21.0 -30.5 0.2 11.0 0.03 ! comment\r\n"
        "H1 2 0.3 0.1 0.2 11.0 -1.5\r\n"
        "ZN1 5 0.1 0.2 0.3 11.0 31.0\r\n"
        "HKLF 4\r\n"
        "C2 1 0.9 0.9 0.9 11 0.05\r\n"
        "END\r\n"
        "Q1 1 0.5 0.5 0.5 11 0.05 1.2\r\n")

    def test_atom_lines(self):
        m = shelxfiles.parse_res(self.RES)
        self.assertEqual([a.name for a in m.atoms], ["CU1", "N1", "H1", "ZN1"])
        self.assertEqual([a.element for a in m.atoms], ["CU", "N", "H", "ZN"])
        # 10.5 fixed; 21.0 = fv(2); -30.5 = -0.5 * (fv(3) - 1)
        np.testing.assert_allclose(m.atoms[0].x, [0.5, 0.25, 0.1])
        np.testing.assert_allclose(m.atoms[1].x, [0.6, 0.3, 0.2])
        # Ueq of a cubic cell: the mean of U11, U22, U33; a riding H takes
        # 1.5 x the Ueq of the atom before it; 31.0 = fv(3)
        self.assertAlmostEqual(m.atoms[0].ueq, 0.03)
        self.assertAlmostEqual(m.atoms[2].ueq, 0.045)
        self.assertAlmostEqual(m.atoms[3].ueq, 0.4)
        self.assertEqual(len(m.ops), 2)  # LATT -1: no inversion
        # names are case-insensitive; NAME_residue as SHELXL's CIF writes it
        self.assertIs(m.atom("cu1_3"), m.atoms[0])
        self.assertIs(m.atom("Cu1"), m.atoms[0])
        self.assertIsNone(m.atom("C2"))  # after HKLF
        np.testing.assert_allclose(m.fractional("N1", "2_656"),
                                   [-0.6 + 1, -0.3, 0.7 + 1])

    def test_failures(self):
        for text in ("TITL x\nSFAC C\nHKLF 4\n",
                     "CELL 0.7 10 10\n",
                     "CELL 0.7 10 10 10 90 90 90\nLATT 9\n",
                     "CELL 0.7 10 10 10 90 90 90\nSYMM X, Y\n"):
            with self.subTest(text=text), self.assertRaises(geo.InputError):
                shelxfiles.parse_res(text, "x.res")


class ComputedTest(unittest.TestCase):
    def test_closed_forms(self):
        o, x, y, z = (np.array(v, float) for v in
                      ([0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]))
        self.assertAlmostEqual(st.distance([o, 3 * x + 4 * y]), 5.0)
        self.assertAlmostEqual(st.angle([x, o, y]), 90.0)
        self.assertAlmostEqual(st.angle([x, o, x + y]), 45.0)
        # seen along o -> z (from below the xy plane), x turns clockwise
        # into +y: +90
        self.assertAlmostEqual(st.torsion([x, o, z, z + y]), 90.0)
        self.assertAlmostEqual(st.torsion([x, o, z, z - y]), -90.0)
        self.assertAlmostEqual(abs(st.torsion([x, o, z, z - x])), 180.0)
        # a monoclinic cell: |a + c| from the cosine rule
        m = st.orthogonalisation((5, 6, 7, 90, 100, 90))
        self.assertAlmostEqual(np.linalg.norm(m @ [1, 0, 1]), math.sqrt(
            25 + 49 + 2 * 35 * math.cos(math.radians(100))))

    def test_octahedron(self):
        regular = [90.0] * 12 + [180.0] * 3
        self.assertEqual(st.octahedral_sigma(regular), 0.0)
        bent = [85.0] * 6 + [95.0] * 6 + [175.0, 180.0, 180.0]
        self.assertAlmostEqual(st.octahedral_sigma(bent), 60.0)
        self.assertTrue(math.isnan(st.octahedral_sigma(regular[:14])))
        self.assertAlmostEqual(st.zeta([2.0] * 4 + [2.3, 2.3]), 0.8)
        self.assertTrue(math.isnan(st.zeta([])))
        # dmean's s.u. from independent s.u.s; Sigma only for six
        values = geo.around_values([2.0, 2.1], [0.003, 0.004], [180.0])
        np.testing.assert_allclose(values[:2], [2.05, 0.0025])
        self.assertTrue(math.isnan(values[2]))
        self.assertAlmostEqual(values[3], 0.1)


class RealCifTest(unittest.TestCase):
    """The coordinate path against the values SHELXL wrote into its CIF,
    on real files that embed the .res they came from."""

    CASES = [
        # file, block, rows of (bonds, angles, torsions), Ueq checked
        # P2(1)/c, residues (labels such as O1_4), disorder
        ("multi.cif", "p21c", (126, 233, 226), 128),
        # C2/c (LATT 7): codes of a centred cell (7_566), special positions
        ("1552546.cif", "1552546", (65, 302, 0), 13),
    ]

    def test_coordinates_give_the_cifs_values(self):
        for name, block, counts, n_ueq in self.CASES:
            path = os.path.join(REALCIF, name)
            res, text = embedded_res(path, block)
            model = shelxfiles.parse_res(res, name)
            cif = shelxfiles.read_cif_text(text, name)
            for kind, count in zip(("bond", "angle", "torsion"), counts):
                rows = cif.rows[kind]
                self.assertEqual(len(rows), count, (name, kind))
                for atoms, written in rows:
                    with self.subTest(name=name, atoms=atoms):
                        value, su = shelxfiles.value_su(written)
                        computed, none = geo.res_value(
                            model, geo.Quantity(kind, "", atoms))
                        self.assertTrue(math.isnan(none))
                        diff = computed - value
                        if kind == "torsion":
                            diff -= 360 * round(diff / 360)
                        # the .res gives six decimals, the CIF rounds: no
                        # more than 0.7 of its last digit and 0.1 s.u.
                        self.assertLessEqual(abs(diff), max(
                            0.7 * last_digit(written), 0.1 * su))
            checked = 0
            for label, written in cif.ueq.items():
                value, _ = shelxfiles.value_su(written)
                with self.subTest(name=name, ueq=label):
                    self.assertAlmostEqual(model.atom(label).ueq, value,
                                           delta=0.6 * last_digit(written))
                    checked += 1
            self.assertEqual(checked, n_ueq)

    def test_old_value_tags(self):
        # SHELXL97: _geom_angle and _geom_torsion hold the values
        with open(os.path.join(REALCIF, "2205750.cif")) as f:
            cif = shelxfiles.read_cif_text(f.read(), "2205750.cif")
        self.assertEqual([len(cif.rows[k]) for k in ("bond", "angle",
                                                     "torsion")],
                         [13, 19, 15])
        cases = [
            ("bond", "o1-c1", (1.209, 0.003)),
            ("bond", "C1-O1", (1.209, 0.003)),
            ("bond", "C3-H3A", (0.93, NAN)),
            ("angle", "O1-C1-C2", (122.9, 0.2)),
            ("angle", "C2-C1-O1", (122.9, 0.2)),
            ("torsion", "O1-C1-C2-C3", (-170.5, 0.2)),
            ("torsion", "C3-C2-C1-O1", (-170.5, 0.2)),
            ("torsion", "C2-C1-O1-C3", (NAN, NAN)),
        ]
        for kind, text, expected in cases:
            with self.subTest(text=text):
                got = geo.cif_value(cif, geo.parse_quantity(kind, text))
                np.testing.assert_allclose(got, expected)


class CifTest(unittest.TestCase):
    CIF = """\
data_test
_shelx_res_file
;
TITL
;
loop_
_GEOM_BOND_ATOM_SITE_LABEL_1
_Geom_Bond_Atom_Site_Label_2
_geom_bond_distance
_geom_bond_site_symmetry_2
_geom_bond_publ_flag
Cu1 N1 2.0183(15) . ?
Cu1 N1 2.0183(15) 3 ?
Cu1 O1 2.412(2) 3_655 ?
Cu1 N3 2.041(3) . ?
loop_
_geom_angle_atom_site_label_1
_geom_angle_atom_site_label_2
_geom_angle_atom_site_label_3
_geom_angle_value
_geom_angle_site_symmetry_1
_geom_angle_site_symmetry_3
N1 Cu1 N1 180.0 3 .
N1 Cu1 N3 91.27(6) . .
N3 Cu1 O1 88.2(1) . 3_655
loop_
_atom_site_label
_atom_site_U_iso_or_equiv
Cu1 0.01500(8)
N1 0.0180(4)
N3 ?
"""

    def test_matching(self):
        cif = shelxfiles.read_cif_text(self.CIF, "t.cif")
        cases = [
            ("bond", "Cu1-N1", (2.0183, 0.0015)),
            ("bond", "n1-CU1", (2.0183, 0.0015)),
            ("bond", "Cu1-N1@3", (2.0183, 0.0015)),
            ("bond", "Cu1-N1@3_555", (2.0183, 0.0015)),
            ("bond", "Cu1-O1@3_655", (2.412, 0.002)),
            ("bond", "Cu1-O1", (NAN, NAN)),         # only with its code
            ("bond", "O1@3_655-Cu1", (2.412, 0.002)),
            ("bond", "O1-Cu1@3_655", (NAN, NAN)),   # another pair
            ("angle", "N1@3-Cu1-N1", (180.0, NAN)),
            ("angle", "N1-Cu1-N1@3", (180.0, NAN)),
            ("angle", "N3-Cu1-N1", (91.27, 0.06)),
            ("angle", "N3-Cu1-O1@3_655", (88.2, 0.1)),
            ("angle", "O1@3_655-Cu1-N3", (88.2, 0.1)),
            ("angle", "N3-Cu1-O1", (NAN, NAN)),
            ("torsion", "N1-Cu1-N3-C1", (NAN, NAN)),
            ("ueq", "cu1", (0.015, 0.00008)),
            ("ueq", "N3", (NAN, NAN)),
            ("ueq", "X9", (NAN, NAN)),
        ]
        for kind, text, expected in cases:
            with self.subTest(text=text):
                got = geo.cif_value(cif, geo.parse_quantity(kind, text))
                np.testing.assert_allclose(got, expected)
        d, su, angles = geo.cif_around(cif, "CU1")
        np.testing.assert_allclose(d, [2.0183, 2.0183, 2.412, 2.041])
        self.assertEqual(sorted(angles), [88.2, 91.27, 180.0])

    def test_values_and_sus(self):
        cases = [("1.523(3)", (1.523, 0.003)), ("90", (90.0, NAN)),
                 ("-74.8(9)", (-74.8, 0.9)), ("110(2)", (110.0, 2.0)),
                 ("?", (NAN, NAN)), (".", (NAN, NAN)), ("0.01500(8)",
                                                         (0.015, 8e-5))]
        for text, expected in cases:
            with self.subTest(text=text):
                np.testing.assert_allclose(shelxfiles.value_su(text), expected)

    def test_selection_text(self):
        good = [("bond", "Fe1-N2@2_655", [("Fe1", ""), ("N2", "2_655")]),
                ("angle", "O1@3-Cu1-N1", [("O1", "3"), ("Cu1", ""),
                                          ("N1", "")]),
                ("ueq", "C1_2", [("C1_2", "")])]
        for kind, text, atoms in good:
            with self.subTest(text=text):
                self.assertEqual(geo.parse_quantity(kind, text).atoms, atoms)
        bad = [("bond", "Fe1"), ("bond", "Fe1-N2-C3"), ("angle", "A--B"),
               ("bond", "Fe1-N2@x"), ("ueq", "Fe1@2"), ("torsion", "A-B-C")]
        for kind, text in bad:
            with self.subTest(text=text), self.assertRaises(ValueError):
                geo.parse_quantity(kind, text)


# A SHELXL CIF, a .res and a CrysAlis CIF for the datasets of a tree.
RES = """TITL t
CELL 0.71073 10 10 10 90 90 90
LATT 1
SFAC C N CU
FVAR 1
CU1 3 10.0 10.0 10.0 10.5 0.02
N1 2 0.2 0 0 11 0.03
N2 2 0 0.2 0 11 0.03
N3 2 0 0 0.2 11 0.03
HKLF 4
END
"""
SHELXL_CIF = CifTest.CIF  # it holds _shelx_res_file
CRYSALIS_CIF = ("data_x\n_cell_length_a 10\n_diffrn_ambient_temperature "
                "100\n")


class CommandTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.top = os.path.join(self.dir.name, "series")
        os.makedirs(self.top)

    def tearDown(self):
        self.dir.cleanup()

    def dataset(self, name, files):
        work = os.path.join(self.top, name, "struct", "tmp")
        os.makedirs(work, exist_ok=True)
        for rel, text in files.items():
            write(os.path.join(work, rel.replace("NAME", name)), text)
        return work

    def test_source_per_dataset(self):
        # kept CIF first; a SHELXL CIF in the work directory; never the
        # lab's CIF: then the .res; nothing at all
        self.dataset("a_100K", {"shelxl/NAME.cif": SHELXL_CIF,
                                "NAME.cif": CRYSALIS_CIF, "NAME.res": RES})
        self.dataset("b_200K", {"NAME.cif": SHELXL_CIF, "NAME.res": RES})
        self.dataset("c_300K", {"NAME.cif": CRYSALIS_CIF, "NAME.res": RES})
        self.dataset("d_400K", {"NAME.cif": CRYSALIS_CIF})
        status, out, err = scxtest.run(
            ["geometry", "-d", self.top, "-r", r"_(\d+)K",
             "--bond", "Cu1-N1", "--ueq", "N1", "--angle", "N1-Cu1-N3"])
        self.assertEqual(out, (
            "#ID Cu1-N1 su N1:Ueq su N1-Cu1-N3 su\n"
            "100 2.01830 0.00150 0.01800 0.00040 91.27000 0.06000\n"
            "200 2.01830 0.00150 0.01800 0.00040 91.27000 0.06000\n"
            "300 2.00000 NaN 0.03000 NaN 90.00000 NaN\n"
            "400 NaN NaN NaN NaN NaN NaN\n"))
        self.assertEqual(status, 1)
        self.assertIn("d_400K: neither SHELXL's CIF nor d_400K.res", err)
        status, out, err = scxtest.run(
            ["geometry", "-d", self.top, "--format", "csv", "--around", "CU1",
             "-r", r"^(.)"])
        self.assertEqual(out.splitlines()[:2], [
            "ID,CU1:dmean,su,CU1:Sigma,CU1:zeta",
            "a,2.12240,0.00105,NaN,0.57920"])
        # from the .res: six N at 2 Å, all angles 90 or 180
        self.assertEqual(out.splitlines()[3], "c,2.00000,NaN,0.00000,0.00000")

    def test_formats_figure_and_exit_statuses(self):
        self.dataset("a 1", {"NAME.res": RES})
        self.dataset("b_2", {"NAME.res": RES})
        fig = os.path.join(self.dir.name, "g.png")
        status, out, err = scxtest.run(
            ["geometry", "-d", self.top, "--format", "tex", "--bond",
             "Cu1-N1", "--torsion", "N1-Cu1-N2-N3", "--plot", fig])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines()[:4], [
            r"\begin{tabular}{lrr}", r"\toprule",
            r"ID & Cu1-N1 / \AA{} & N1-Cu1-N2-N3 / $^\circ$ \\",
            r"\midrule"])
        # value(s.u.) as a paper gives it; no s.u.: the value's decimals
        self.assertIn(r"b\_2 & 2.00000 & ", out)
        with open(fig, "rb") as f:
            self.assertEqual(f.read(8), PNG_MAGIC)
        # a directory where the .res should be, a FIFO (which would block)
        # as SHELXL's CIF: those datasets unreadable, the others read
        os.makedirs(os.path.join(self.top, "c", "struct", "tmp", "c.res"))
        os.makedirs(os.path.join(self.top, "d", "struct", "tmp", "shelxl"))
        os.mkfifo(os.path.join(self.top, "d", "struct", "tmp", "shelxl",
                               "d.cif"))
        status, out, err = scxtest.run(
            ["geometry", "-d", self.top, "--bond", "Cu1-N1"])
        self.assertEqual(status, 2)
        self.assertEqual(out.splitlines()[1:], [
            "a 1 2.00000 NaN", "b_2 2.00000 NaN", "c NaN NaN", "d NaN NaN"])
        self.assertIn("scxseries: c: cannot read", err)
        self.assertIn("d.cif: not a regular file", err)
        usage = [["--bond", "Cu1"], [], ["--bond", "A-B", "--plot", "g.gif"],
                 ["--angle", "A-B-C@1_55"], ["--format", "xml", "--ueq", "A"]]
        for argv in usage:
            with self.subTest(argv=argv):
                status, out, err = scxtest.run(
                    ["geometry", "-d", self.top] + argv)
                self.assertEqual((status, out), (2, ""))
        status, _, err = scxtest.run(["geometry", "-d",
                                      os.path.join(self.top, "none"),
                                      "--ueq", "A"])
        self.assertEqual(status, 2)
        self.assertIn("cannot read directory", err)


STAND_IN = os.path.join(REPO, "build", "tests", "fakebin", "shelxl")


class ExamplesTest(unittest.TestCase):
    def test_template_model(self):
        # the made-up CuPz model of examples/start.res: an elongated
        # octahedron around Cu1 on the inversion centre
        with open(os.path.join(EXAMPLES, "start.res")) as f:
            model = shelxfiles.parse_res(f.read())
        d, su, angles = geo.res_around(model, "Cu1")
        self.assertEqual(len(d), 6)
        np.testing.assert_allclose(sorted(d), [2.018] * 2 + [2.041] * 2
                                   + [2.412] * 2, atol=0.002)
        dmean, _, sigma, zeta = geo.around_values(d, su, angles)
        self.assertTrue(5 < sigma < 20)
        # every other atom has only the bonds of its own ligand
        for atom in model.atoms:
            for name, _, dist in st.neighbours(model, atom.name):
                self.assertLess(dist, 2.5, (atom.name, name))

    @unittest.skipUnless(os.access(STAND_IN, os.X_OK),
                         "the SHELXL stand-in is not built (scripts/build.sh "
                         "build -DSCX_TESTS=ON)")
    def test_stand_in_cif_agrees_with_the_res(self):
        # The stand-in's CIF for the template with ACTA against the numbers
        # computed here from the .res it writes: two implementations of
        # the same geometry, symmetry codes included.
        import subprocess
        with open(os.path.join(EXAMPLES, "start.res")) as f:
            template = f.read().replace("PLAN 20\n", "PLAN 20\nACTA\n")
        with tempfile.TemporaryDirectory() as d:
            write(os.path.join(d, "CuPz.ins"), template)
            subprocess.run([STAND_IN, "CuPz"], cwd=d, check=True,
                           capture_output=True, timeout=60)
            with open(os.path.join(d, "CuPz.cif")) as f:
                cif = shelxfiles.read_cif_text(f.read(), "CuPz.cif")
            with open(os.path.join(d, "CuPz.res")) as f:
                model = shelxfiles.parse_res(f.read())
        counts = {k: len(v) for k, v in cif.rows.items()}
        self.assertEqual(counts, {"bond": 16, "angle": 29, "torsion": 34})
        for kind, rows in cif.rows.items():
            for atoms, written in rows:
                with self.subTest(atoms=atoms):
                    value, su = shelxfiles.value_su(written)
                    computed, _ = geo.res_value(
                        model, geo.Quantity(kind, "", atoms))
                    diff = computed - value
                    diff -= 360 * round(diff / 360) if kind == "torsion" else 0
                    self.assertLessEqual(abs(diff),
                                         0.6 * last_digit(written))
        d, su, angles = geo.cif_around(cif, "Cu1")
        self.assertEqual((len(d), len(angles)), (6, 15))


if __name__ == "__main__":
    unittest.main()
