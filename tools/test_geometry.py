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
from scxseries import polyhedra  # noqa: E402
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

    def test_torsion_su_across_180(self):
        # a torsion of 180°: the s.u. as at 170°, not the jump to -180°
        atoms = [st.Atom(name, "C", x, NAN, x_su=[1e-4] * 3) for name, x in (
            ("A", [0.1, 0.0, 0.0]), ("B", [0, 0, 0]), ("C", [0, 0, 0.15]),
            ("D", [-0.1, 0.0, 0.15]))]
        model = st.Structure((10, 10, 10, 90, 90, 90), [(np.eye(3),
                                                          np.zeros(3))],
                             atoms, has_sus=True)
        q = geo.parse_quantity("torsion", "A-B-C-D")
        value, su = geo.model_value(model, q)
        self.assertAlmostEqual(abs(value), 180.0)
        # each end moves 1e-3 Å across a lever of 1 Å, the axis atoms
        # tilt it too: about 0.1°
        self.assertTrue(0.05 < su < 0.3, su)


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
                        computed, none = geo.model_value(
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
        bonds, angles = geo.cif_polyhedron_rows(cif, "CU1")
        self.assertEqual(bonds, [(("N1", ""), 2.0183), (("N1", "3"), 2.0183),
                                 (("O1", "3_655"), 2.412), (("N3", ""), 2.041)])
        self.assertEqual(sorted(a for _, _, a in angles), [88.2, 91.27, 180.0])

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
        rows = [line for line in out.splitlines() if line[0] != "#"]
        self.assertEqual(rows[0].split(",")[:4], ["ID", "CU1:n", "CU1:dmean",
                                                  "su"])
        # the CIF holds no atom sites: no polyhedron, and a note says why
        self.assertEqual(rows[1], "a" + ",NaN" * 17)
        self.assertIn("# a: CU1: no model in the CIF: no cell", out)
        # from the .res: six N at 2 Å, all angles 90 or 180: a regular
        # octahedron of 4/3 (2 Å)³
        self.assertEqual(rows[3], "c,6,2.00000,NaN,0.00000,NaN,10.66667,NaN,"
                         "1.00000,NaN,0.00000,NaN,0.00000,NaN,0.00000,NaN,"
                         "0.00000,NaN")
        self.assertIn("# c: CU1: N1, N1@2, N2, N2@2, N3, N3@2", out)
        self.assertEqual(status, 1)

    def test_order_temperatures_and_neighbour_count(self):
        # walked: 105K, 80K, 95K; by identifier: 80, 95, 105; by the T of
        # the lab's CIFs: 80K 89(2), 105K 101(2), 95K 110(1). In 95K the
        # water O4 has left Ni1: four neighbours in a plane.
        lab = "data_x\n_diffrn_ambient_temperature %s\n"
        four = NI_RES.replace("O4 4 0.05234 0.66522 0.36526 11.00000 "
                              "0.0365\n", "")
        for name, t, res in (("105K", "101(2)", NI_RES),
                             ("80K", "89(2)", NI_RES), ("95K", "110(1)", four)):
            self.dataset(name, {"NAME.cif": lab % t, "NAME.res": res})
        status, out, err = scxtest.run(["geometry", "-d", self.top, "-r",
                                        r"(\d+)K", "--around", "Ni1"])
        lines = out.splitlines()
        self.assertEqual([line.split()[0] for line in lines
                          if line[0] != "#"], ["80", "95", "105"])
        self.assertIn("# warning: Ni1: the number of neighbours changes "
                      "across the series: 6 in 80, 105; 4 in 95", lines)
        domain = [line for line in lines
                  if line.startswith("# Ni1: NaN where a measure")]
        self.assertEqual(len(domain), 1)
        self.assertTrue(domain[0].endswith(
            ": Vpoly, lambda, sigma2, Sigma, Theta, zeta: n = 4, the "
            "neighbours lie in one plane (95)"), domain)
        self.assertIn("# 95: Ni1: O5, O5@2_566, N2, N2@2_566", lines)
        # a measure that does not apply is nothing missing
        self.assertEqual((status, err), (0, ""))
        # T from the CIFs: the rows in its order, -d the DIR of
        # --temperatures
        fig = os.path.join(self.dir.name, "t.png")
        status, out, err = scxtest.run(["geometry", "--temperatures",
                                        self.top, "--around", "Ni1",
                                        "--format", "csv", "--plot", fig])
        rows = [line.split(",")[:4] for line in out.splitlines()
                if line[0] != "#"]
        self.assertEqual(rows, [["ID", "T", "su", "Ni1:n"],
                                ["80K", "89.00000", "2.00000", "6"],
                                ["105K", "101.00000", "2.00000", "6"],
                                ["95K", "110.00000", "1.00000", "4"]])
        self.assertEqual(status, 0)
        with open(fig, "rb") as f:
            self.assertEqual(f.read(8), PNG_MAGIC)
        # a dataset whose CIF has no T: NaN, named, exit status 1
        write(os.path.join(self.top, "95K", "struct", "tmp", "95K.cif"),
              "data_x\n")
        status, out, err = scxtest.run(["geometry", "-d", self.top,
                                        "--temperatures", self.top,
                                        "--around", "Ni1"])
        self.assertIn("\n95K NaN NaN 4 ", out)
        self.assertEqual(err, "scxseries: 95K: %s has no "
                         "_diffrn_ambient_temperature\n" % os.path.join(
                             self.top, "95K", "struct", "tmp", "95K.cif"))
        self.assertEqual(status, 1)

    def test_polyhedral_volume_for_compression(self):
        # Five pressures, the cell 1 % shorter per GPa and the polyhedron
        # with it: `compression` reads what --format pv writes as a P-V
        # table of volumes with their s.u.s.
        for k in range(5):
            f = 1 - 0.01 * k
            cif = NI_CIF
            for axis, length in zip("abc", ("8.4478", "8.8751", "12.3854")):
                cif = cif.replace("_cell_length_%s                   %s" % (
                    axis, length), "_cell_length_%s %.6f" % (
                    axis, float(length) * f))
            self.dataset("p%d" % k, {
                "shelxl/NAME.cif": cif,
                "NAME.cif": "data_x\n_diffrn_ambient_pressure %d(50000)\n"
                            % (k * 1000000)})
        pv = os.path.join(self.dir.name, "pv.txt")
        status, out, err = scxtest.run(["geometry", "--pressures", self.top,
                                        "--around", "Ni1", "--format", "pv",
                                        "-o", pv])
        self.assertEqual((status, out, err), (0, "", ""))
        with open(pv) as f:
            text = f.read()
        rows = [line.split() for line in text.splitlines()
                if line[0] != "#"]
        self.assertIn("\n#p sigp V sigV\n", text)
        self.assertEqual([r[:2] for r in rows],
                         [[str(k), "0.05"] for k in range(5)])
        volumes = [float(r[2]) for r in rows]
        for k, v in enumerate(volumes):
            self.assertAlmostEqual(v / volumes[0], (1 - 0.01 * k) ** 3,
                                   places=5)
            self.assertTrue(0 < float(rows[k][3]) < 0.05)
        status, out, err = scxtest.run(["compression", pv])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("as given, with their s.u.s", out)
        # --format pv: one --around, against p
        for argv in (["--bond", "Ni1-O4"], ["--around", "Ni1", "--around",
                                            "O4"],
                     ["--around", "Ni1", "--temperatures", self.top]):
            with self.subTest(argv=argv):
                status, out, err = scxtest.run(
                    ["geometry", "-d", self.top, "--format", "pv"] + argv)
                self.assertEqual((status, out), (2, ""))
        status, out, err = scxtest.run(["geometry", "-d", self.top,
                                        "--format", "pv", "--around", "Ni1"])
        self.assertEqual(status, 2)
        self.assertIn("--format pv: the identifiers are not all numbers", err)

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
                 ["--angle", "A-B-C@1_55"], ["--format", "xml", "--ueq", "A"],
                 ["--hbond", "O1-H1-O2"], ["--around", "A", "--cutoff", "0"],
                 ["--around", "A", "--cutoff", "5.5"],
                 ["--around", "A", "--temperatures", "x", "--pressures",
                  "y"]]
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


# Cut from COD 2014129 (Pasaoglu et al., Acta Cryst. 2004, C60, m335, a
# SHELXL-97 CIF, in the real data's cod-tools-inputs.tar.xz): Ni1 on
# the inversion centre of P-1 with its six neighbours, the atoms of one
# hydrogen bond and a ligand carbon; the loops keep its rows for Ni1 (only
# the three unique bonds), for O4-H8 and its hydrogen bond. NI_RES holds the
# same atoms as a .res (Ni1 on the centre by fixed coordinates 10.0, 10.5).
NI_CIF = """\
data_2014129
_cell_length_a                   8.4478(7)
_cell_length_b                   8.8751(7)
_cell_length_c                   12.3854(9)
_cell_angle_alpha                81.560(6)
_cell_angle_beta                 72.655(6)
_cell_angle_gamma                64.257(6)
_diffrn_ambient_temperature      293(2)
loop_
_symmetry_equiv_pos_as_xyz
'x, y, z'
'-x, -y, -z'
loop_
_atom_site_label
_atom_site_fract_x
_atom_site_fract_y
_atom_site_fract_z
_atom_site_U_iso_or_equiv
_atom_site_adp_type
_atom_site_calc_flag
_atom_site_refinement_flags
_atom_site_occupancy
_atom_site_disorder_assembly
_atom_site_disorder_group
_atom_site_type_symbol
Ni1 0.0000 0.5000 0.5000 0.02811(10) Uani d S 1 . . Ni
O4 0.05234(19) 0.66522(16) 0.36526(11) 0.0365(3) Uani d . 1 . . O
O5 -0.22722(16) 0.53655(15) 0.45586(11) 0.0344(3) Uani d . 1 . . O
O2W 0.8759(2) 0.6675(3) 0.21039(15) 0.0527(4) Uani d . 1 . . O
N2 -0.18510(18) 0.70195(17) 0.59537(12) 0.0289(3) Uani d . 1 . . N
C2 -0.3541(2) 0.7604(2) 0.58212(14) 0.0289(3) Uani d . 1 . . C
H8 0.003(4) 0.670(4) 0.310(3) 0.081(10) Uiso d . 1 . . H
loop_
_geom_bond_atom_site_label_1
_geom_bond_atom_site_label_2
_geom_bond_site_symmetry_2
_geom_bond_distance
_geom_bond_publ_flag
Ni1 O5 . 2.0301(12) y
Ni1 N2 . 2.0343(13) y
Ni1 O4 . 2.1297(13) y
O4 H8 . 0.89(4) ?
loop_
_geom_angle_atom_site_label_1
_geom_angle_atom_site_label_2
_geom_angle_atom_site_label_3
_geom_angle_site_symmetry_1
_geom_angle_site_symmetry_3
_geom_angle
_geom_angle_publ_flag
O5 Ni1 O5 2_566 . 180.0 ?
O5 Ni1 N2 . 2_566 99.95(5) ?
O5 Ni1 N2 . . 80.05(5) y
N2 Ni1 N2 2_566 . 180.0 ?
O5 Ni1 O4 . . 89.14(6) y
N2 Ni1 O4 . . 89.17(5) y
O5 Ni1 O4 . 2_566 90.86(6) ?
N2 Ni1 O4 . 2_566 90.83(5) ?
O4 Ni1 O4 . 2_566 180.0 ?
loop_
_geom_hbond_atom_site_label_D
_geom_hbond_atom_site_label_H
_geom_hbond_atom_site_label_A
_geom_hbond_site_symmetry_A
_geom_hbond_distance_DH
_geom_hbond_distance_HA
_geom_hbond_distance_DA
_geom_hbond_angle_DHA
O4 H8 O2W 1_455 0.89(4) 1.87(4) 2.751(2) 171(3)
"""
NI_RES = """\
TITL 2014129 in P-1
CELL 0.71073 8.4478 8.8751 12.3854 81.560 72.655 64.257
ZERR 1 0.0007 0.0007 0.0009 0.006 0.006 0.006
LATT 1
SFAC C H N O NI
UNIT 26 32 6 14 1
FVAR 1.0
NI1 5 10.00000 10.50000 10.50000 10.50000 0.02811
O4 4 0.05234 0.66522 0.36526 11.00000 0.0365
O5 4 -0.22722 0.53655 0.45586 11.00000 0.0344
O2W 4 0.8759 0.6675 0.21039 11.00000 0.0527
N2 3 -0.18510 0.70195 0.59537 11.00000 0.0289
C2 1 -0.3541 0.7604 0.58212 11.00000 0.0289
H8 2 0.003 0.670 0.310 11.00000 0.081
HKLF 4
END
"""


def octahedral_sigma(angles):
    """Σ|90° - φ| over the 12 smallest of 15 angles."""
    return sum(abs(90 - a) for a in sorted(angles)[:12])


class InversionCentreTest(unittest.TestCase):
    def test_cif_and_res_give_one_polyhedron(self):
        cif = shelxfiles.read_cif(NI_CIF, "2014129.cif")
        rows = geo.cif_polyhedron_rows(cif.geometry, "Ni1")
        self.assertEqual(len(rows[0]), 3)  # the unique bonds only
        found = geo.around(cif.model(), "Ni1", geo.Rule(), rows)
        from_res = geo.around(shelxfiles.parse_res(NI_RES), "Ni1",
                              geo.Rule())
        names = ["O5", "O5@2_566", "N2", "N2@2_566", "O4", "O4@2_566"]
        self.assertEqual(found.names, names)
        self.assertEqual(from_res.names, names)
        for m in polyhedra.MEASURES:
            with self.subTest(m):
                self.assertAlmostEqual(found.values[m], from_res.values[m],
                                       places=9)
                self.assertTrue(math.isfinite(found.sus[m]))
                self.assertTrue(math.isnan(from_res.sus[m]))
        # the six bonds, twice each of the CIF's three: zeta twice what the
        # three gave; Sigma from its angles, each cis one listed or its
        # inverse (180° - φ)
        bonds = [2.0301, 2.0343, 2.1297]
        mean = sum(bonds) / 3
        cis = [80.05, 99.95, 89.14, 90.86, 89.17, 90.83] * 2
        values = found.values
        self.assertAlmostEqual(values["dmean"], mean, delta=1e-4)
        self.assertAlmostEqual(values["zeta"], 2 * sum(abs(d - mean)
                                                       for d in bonds),
                               delta=5e-4)
        self.assertAlmostEqual(values["Sigma"], octahedral_sigma(
            cis + [180] * 3), delta=0.05)
        # Ni1 is fixed: each bond's s.u. is its ligand's along the bond,
        # the image moves with it, so s.u.(dmean) = sqrt(Σ s.u.(d)²)/3 of
        # the three bonds (the CIF's s.u.s also hold the cell's)
        self.assertAlmostEqual(found.sus["dmean"], math.sqrt(
            0.0012 ** 2 + 2 * 0.0013 ** 2) / 3, delta=1e-4)

    def test_neighbour_rule(self):
        model = shelxfiles.read_cif(NI_CIF, "2014129.cif").model()
        cases = [
            # centre, rule, neighbours
            ("O4", geo.Rule(), ["Ni1"]),               # H left out
            ("O4", geo.Rule(with_h=True), ["H8", "Ni1"]),
            ("H8", geo.Rule(), ["O4"]),                # around an H atom
            ("Ni1", geo.Rule(cutoff=2.05), ["O5", "O5@2_566", "N2",
                                            "N2@2_566"]),
        ]
        for centre, rule, names in cases:
            with self.subTest(centre=centre, cutoff=rule.cutoff):
                self.assertEqual(geo.around(model, centre, rule).names, names)
        self.assertEqual(geo.around(model, "X9", geo.Rule()).missing,
                         "no atom X9 in the model")

    def test_a_shared_site_counts_once(self):
        # Al and Ti on one site (EXYZ), their images 3 Å away: Al-Al
        # (1.21 + 1.21 + 0.4 Å) is no contact, and the Ti of the shared site
        # none either, though Ti-Al (1.60 + 1.21 + 0.4 Å) would be one
        atoms = [st.Atom("Al1", "AL", [0, 0, 0], NAN),
                 st.Atom("Ti1", "TI", [1.0, 0, 0], NAN),
                 st.Atom("O1", "O", [0, 0.1, 0], NAN)]
        model = st.Structure((3.0, 20, 20, 90, 90, 90),
                             [(np.eye(3), np.zeros(3))], atoms)
        self.assertEqual(geo.around(model, "Al1", geo.Rule()).names,
                         ["O1"])

    def test_contacts_by_symmetry_code(self):
        cif = shelxfiles.read_cif(NI_CIF, "2014129.cif")
        hbond = geo.parse_quantity("hbond", "O4-H8..O2W@1_455")
        listed = [0.89, 0.04, 1.87, 0.04, 2.751, 0.002, 171.0, 3.0]
        self.assertEqual(geo.cif_hbond(cif.hbonds, hbond), listed)
        self.assertIsNone(geo.cif_hbond(cif.hbonds, geo.parse_quantity(
            "hbond", "O4-H8..O2W")))
        # the same from the coordinates: the values to the CIF's last
        # digit, the s.u.s of independent coordinates near the CIF's
        computed = geo.model_hbond(cif.model(), hbond)
        for k, (got, written, digit) in enumerate(zip(
                computed[::2], listed[::2], (0.01, 0.01, 0.001, 1))):
            with self.subTest(k):
                self.assertAlmostEqual(got, written, delta=digit / 2)
                self.assertTrue(0.7 < computed[2 * k + 1] / listed[2 * k + 1]
                                < 1.5)
        # a bond by symmetry code that the bond loop lacks
        value, su = geo.model_value(cif.model(), geo.parse_quantity(
            "bond", "O4-O2W@1_455"))
        self.assertAlmostEqual(value, 2.751, delta=0.0005)
        self.assertTrue(0.002 < su < 0.004, su)
        self.assertTrue(math.isnan(geo.cif_value(cif.geometry,
                                                 geo.parse_quantity(
                                                     "bond",
                                                     "O4-O2W@1_455"))[0]))


STAND_IN = os.path.join(REPO, "build", "tests", "fakebin", "shelxl")


class ExamplesTest(unittest.TestCase):
    def test_template_model(self):
        # the made-up CuPz model of examples/start.res: an elongated
        # octahedron around Cu1 on the inversion centre, whose axial Cu-O
        # of 2.412 Å lies beyond 1.32 + 0.66 + 0.4 Å: four neighbours in a
        # plane by default, six within 2.5 Å
        with open(os.path.join(EXAMPLES, "start.res")) as f:
            model = shelxfiles.parse_res(f.read())
        plane = geo.around(model, "Cu1", geo.Rule())
        self.assertEqual(plane.names, ["N1", "N1@3", "N3", "N3@3"])
        self.assertIn("lie in one plane", plane.why)
        self.assertEqual(plane.off, {"Vpoly", "lambda", "sigma2", "Sigma",
                                     "Theta", "zeta"})
        octahedron = geo.around(model, "Cu1", geo.Rule(cutoff=2.5))
        self.assertEqual(octahedron.n, 6)
        self.assertEqual(octahedron.names[4:], ["O1", "O1@3"])
        self.assertAlmostEqual(octahedron.values["dmean"],
                               (2.018 + 2.041 + 2.412) / 3, delta=0.001)
        self.assertTrue(5 < octahedron.values["Sigma"] < 20)
        self.assertTrue(all(math.isnan(v) for v in octahedron.sus.values()))
        # every other atom has only the bonds of its own ligand
        for atom in model.atoms:
            for c in st.contacts(model, atom.name):
                self.assertLess(c.distance, 2.5, (atom.name, c.name))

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
                    computed, _ = geo.model_value(
                        model, geo.Quantity(kind, "", atoms))
                    diff = computed - value
                    diff -= 360 * round(diff / 360) if kind == "torsion" else 0
                    self.assertLessEqual(abs(diff),
                                         0.6 * last_digit(written))
        bonds, angles = geo.cif_polyhedron_rows(cif, "Cu1")
        self.assertEqual((len(bonds), len(angles)), (6, 15))


if __name__ == "__main__":
    unittest.main()
