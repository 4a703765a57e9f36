"""Tests of `scxseries expansion`: synthetic series with known expansion
tensors, the web service's conventions checked by hand, input and output.

Run: /usr/bin/python3 -m unittest discover -s tools
"""

import math
import os
import re
import tempfile
import unittest

import matplotlib.pyplot as plt
import numpy as np

import scxtest  # noqa: E402
from scxseries import expansion as ex
from scxseries import tables
from test_plot import EXAMPLES, PNG_MAGIC
from test_strain import rotation, vectors_by_construction

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES_DIR = os.path.join(os.path.dirname(HERE), "examples")
TEMPERATURES = np.arange(100.0, 301.0, 25.0)


def rotation_about_y(degrees):
    p = math.radians(degrees)
    return np.array([[math.cos(p), 0, math.sin(p)], [0, 1, 0],
                     [-math.sin(p), 0, math.cos(p)]])


def cell_of(l):
    """a, b, c, alpha, beta, gamma of cell vectors (columns)."""
    g = l.T @ l
    abc = np.sqrt(np.diag(g))
    angle = lambda i, j: math.degrees(math.acos(g[i, j] / (abc[i] * abc[j])))
    return [*abc, angle(1, 2), angle(0, 2), angle(0, 1)]


def stretched_series(ref, stretch, temps=TEMPERATURES):
    """Cells whose vectors are (I + D(T)) L0, L0 built in the frame of
    vectors_by_construction and D(T) a symmetric stretch (no rotation): a
    crystal whose lengths along the eigenvectors of D grow as l0 (1 + d)."""
    l0 = vectors_by_construction(np.array(ref, dtype=float))
    return np.array([cell_of((np.eye(3) + stretch(t)) @ l0) for t in temps])


def table_text(temps, cells, su=(0.0002, 0.0002, 0.0003, 0.002, 0.002,
                                  0.002)):
    """A cell table as scxbatch writes it, numbers in %.5f; an angle of
    exactly 90 or 120 degrees gets s.u. 0, as a symmetry-fixed one does."""
    lines = ["#ID a ae b be c ce alpha alphae beta betae gamma gammae v ve "
             "rfactor"]
    for t, cell in zip(temps, cells):
        fields = ["%g" % t]
        for k, value in enumerate(cell):
            fixed = k >= 3 and min(abs(value - 90), abs(value - 120)) < 1e-9
            fields += ["%.5f" % value, "%.5f" % (0 if fixed else su[k])]
        fields += ["%.5f" % tables.cell_volume(cell)[0], "0.05000",
                   "0.03000"]
        lines.append(" ".join(fields))
    return "\n".join(lines) + "\n"


def plain_text(temps, cells, sig_t=0.1):
    return "# T sigT a b c alpha beta gamma\n" + "".join(
        "%g %g %s\n" % (t, sig_t, " ".join("%.5f" % v for v in cell))
        for t, cell in zip(temps, cells))


def angle_between(u, v):
    c = abs(np.dot(u, v)) / (np.linalg.norm(u) * np.linalg.norm(v))
    return math.degrees(math.acos(min(1.0, c)))


def run_main(argv):
    """Runs `scxseries expansion ARGV...`: (exit status, stdout, stderr)."""
    return scxtest.run(["expansion"] + argv)


# Known expansion tensors: (name, reference cell, principal values in
# 10^-6/K, rotation from the construction frame's axes to the principal
# axes). The monoclinic one keeps b (y in that frame) principal.
TENSORS = [
    ("orthorhombic", [5.0, 7.0, 9.0, 90, 90, 90], [10.0, 25.0, 60.0],
     np.eye(3)),
    ("monoclinic", [7.6113, 9.9494, 16.4236, 90, 102.074, 90],
     [-5.0, 20.0, 45.0], rotation_about_y(30)),
    ("triclinic", [7.1, 8.3, 9.2, 81.0, 97.0, 104.0], [8.0, 30.0, 55.0],
     rotation(7)),
]


# The web service's strain (e + e^T + e e^T)/2 with e = I - M0^-1 Mn counts
# a rotation of its frame by theta as a strain of 2(1 - cos theta) ~
# theta^2 in the plane normal to the rotation axis. Its frame (c along z, a*
# along x) turns by 0.25 degrees over the monoclinic series here (a shear of
# the a-c plane), adding theta^2 ~ 2e-5 to the strains along X1 and X3:
# 0.1 x 10^-6/K on their slopes, 1.8 % of the -5 x 10^-6/K. So its check
# allows that much besides the 1 % (10^-6/K).
WEB_ROTATION = 0.15


class KnownTensorTest(unittest.TestCase):
    """A crystal whose lengths along three fixed axes grow as
    l0 (1 + alpha_i (T - T0)): both methods recover alpha_i within 1 % and
    the axes within 1 degree (the finite strain of 0.5 % bends the
    Lagrangian strain by alpha (T - T0)/2 relative: below 0.6 % here); the
    web service's within 1 % and WEB_ROTATION."""

    def check(self, result, alphas, axes, ref_cell, name, atol=0.0):
        self.assertEqual(len(result.alpha), 3)
        order = np.argsort(result.alpha)
        np.testing.assert_allclose(result.alpha[order] * 1e6, alphas,
                                   rtol=0.01, atol=atol, err_msg=name)
        l0 = vectors_by_construction(np.array(ref_cell, dtype=float))
        for i in range(3):
            got = l0 @ result.uvw[:, order[i]]
            self.assertLess(angle_between(got, axes[:, i]), 1.0, name)

    def test_each_tensor_by_each_method_and_format(self):
        for name, ref, alphas, r in TENSORS:
            a = r @ np.diag(np.array(alphas) * 1e-6) @ r.T
            cells = stretched_series(ref, lambda t: a * (t - 100))
            for fmt, text in (("cell table", table_text(TEMPERATURES, cells)),
                              ("plain", plain_text(TEMPERATURES, cells))):
                series = tables.parse_cells(text, fmt)
                for pascal in (False, True):
                    with self.subTest(tensor=name, format=fmt, pascal=pascal):
                        result = ex.compute(series, pascal=pascal)
                        self.check(result, alphas, r, ref, name,
                                   WEB_ROTATION if pascal else 0.0)
                        self.assertEqual(result.degenerate, [])
                        self.assertIsNone(ex.degenerate_note(result))

    def test_volume_expansivity(self):
        # V = V0 prod(1 + alpha_i t): the slope over V0 is near sum alpha_i.
        name, ref, alphas, r = TENSORS[2]
        a = r @ np.diag(np.array(alphas) * 1e-6) @ r.T
        cells = stretched_series(ref, lambda t: a * (t - 100))
        for pascal in (False, True):
            result = ex.compute(tables.parse_cells(
                table_text(TEMPERATURES, cells), "t"), pascal=pascal)
            self.assertAlmostEqual(result.volume_alpha * 1e6, sum(alphas),
                                   delta=0.01 * sum(alphas))

    def test_input_order_does_not_matter_to_the_default(self):
        name, ref, alphas, r = TENSORS[1]
        a = r @ np.diag(np.array(alphas) * 1e-6) @ r.T
        cells = stretched_series(ref, lambda t: a * (t - 100))
        shuffle = [4, 0, 8, 2, 6, 1, 7, 3, 5]
        one = ex.compute(tables.parse_cells(table_text(TEMPERATURES, cells),
                                            "t"))
        two = ex.compute(tables.parse_cells(
            table_text(TEMPERATURES[shuffle], cells[shuffle]), "t"))
        self.assertEqual(ex.format_result(one), ex.format_result(two))


class CrossingTest(unittest.TestCase):
    """Two principal strains cross as T rises: along x the crystal grows as
    s1 = 10e-6 t + 2e-7 t^2 (t = T - 100 K), along z as s2 = 40e-6 t, so s1
    passes s2 at t = 150 K; the axes stay fixed. Each method's alpha along x
    is the straight-line slope of its own strain measure of that stretch;
    the web service's strain follows the axis only because it follows
    eigenvectors rather than sorted values."""

    def test_crossing(self):
        ref = [6.0, 7.0, 8.0, 90, 90, 90]
        t = TEMPERATURES - 100
        s = np.array([10e-6 * t + 2e-7 * t * t, 25e-6 * t, 40e-6 * t])
        self.assertGreater(s[0, -1], s[2, -1])  # they do cross
        cells = stretched_series(
            ref, lambda temp: np.diag([10e-6 * (temp - 100)
                                       + 2e-7 * (temp - 100) ** 2,
                                       25e-6 * (temp - 100),
                                       40e-6 * (temp - 100)]))
        lam = 1 + s
        lagrangian = (lam * lam - 1) / 2
        e = 1 - 1 / lam
        web = e + e * e / 2
        series = tables.parse_cells(plain_text(TEMPERATURES, cells), "t")
        for pascal, measure in ((False, lagrangian), (True, web)):
            with self.subTest(pascal=pascal):
                expected = [np.polyfit(TEMPERATURES, m, 1)[0]
                            for m in measure]
                result = ex.compute(series, pascal=pascal)
                for i, axis in enumerate(np.eye(3)):
                    l0 = np.diag(ref[:3])
                    j = int(np.argmax([angle_between(l0 @ result.uvw[:, k],
                                                     axis) < 1
                                       for k in range(3)]))
                    self.assertLess(angle_between(l0 @ result.uvw[:, j],
                                                  axis), 1.0)
                    self.assertAlmostEqual(result.alpha[j], expected[i],
                                           delta=0.01 * abs(expected[i]))
                if pascal:
                    # Followed, the x strain is the first at the second row
                    # (the smallest there) and ends the largest.
                    self.assertGreater(result.principal_strain[-1, 0],
                                       result.principal_strain[-1, 2])


class DegenerateTest(unittest.TestCase):
    def series(self, ref, alpha_a, alpha_c):
        return stretched_series(ref, lambda t: np.diag(
            [alpha_a, alpha_a, alpha_c]) * (t - 100))

    def test_pairs(self):
        cases = [
            ("cubic", [5.43, 5.43, 5.43, 90, 90, 90], 12e-6, 12e-6,
             "X1, X2 and X3 agree"),
            ("hexagonal", [4.9, 4.9, 5.4, 90, 90, 120], 15e-6, 35e-6,
             "X1 and X2 agree"),
            ("hexagonal, c contracting", [4.9, 4.9, 5.4, 90, 90, 120],
             15e-6, -6e-6, "X2 and X3 agree"),
        ]
        for name, ref, aa, ac, note in cases:
            cells = self.series(ref, aa, ac)
            for fmt, text in (("cell table", table_text(TEMPERATURES, cells)),
                              ("plain", plain_text(TEMPERATURES, cells))):
                for pascal in (False, True):
                    with self.subTest(name, format=fmt, pascal=pascal):
                        result = ex.compute(tables.parse_cells(text, fmt),
                                            pascal=pascal)
                        self.assertIn(note, ex.format_result(result))


class WebServiceConventionTest(unittest.TestCase):
    def test_hc0_against_the_sandwich(self):
        # (X^T W X)^-1 X^T W diag(r^2) W X (X^T W X)^-1 with W = diag(1/sigT)
        # written out as matrices; the slope is element [1, 1].
        x = np.array([100.0, 130, 160, 190, 220, 250, 280])
        y = np.array([0.0, 3.1, 5.9, 9.2, 12.0, 14.8, 18.3]) * 1e-4
        sig = np.array([0.1, 0.2, 0.1, 0.5, 0.1, 0.2, 0.3])
        xm = np.column_stack([np.ones_like(x), x])
        w = np.diag(1 / sig)
        bread = np.linalg.inv(xm.T @ w @ xm)
        beta = bread @ xm.T @ w @ y
        r = y - xm @ beta
        cov = bread @ xm.T @ w @ np.diag(r * r) @ w @ xm @ bread
        line = ex.pascal_line(x, y, sig)
        self.assertAlmostEqual(line.slope, beta[1], delta=1e-15)
        self.assertAlmostEqual(line.intercept, beta[0], delta=1e-12)
        self.assertAlmostEqual(line.slope_su, math.sqrt(cov[1, 1]),
                               delta=1e-15)
        # Without sigT every weight is 1.
        plain = ex.pascal_line(x, y, np.full(7, np.nan))
        self.assertAlmostEqual(plain.slope, np.polyfit(x, y, 1)[0],
                               delta=1e-15)

    def test_reference_and_middle_row(self):
        # The first row in input order is the reference even when it is not
        # the lowest T; the directions refer to row ceil(N/2).
        name, ref, alphas, r = TENSORS[1]
        a = r @ np.diag(np.array(alphas) * 1e-6) @ r.T
        for n in (6, 7):
            temps = TEMPERATURES[:n][::-1]
            cells = stretched_series(ref, lambda t: a * (t - 100), temps)
            series = tables.parse_cells(plain_text(temps, cells), "t")
            with self.subTest(n=n):
                result = ex.compute(series, pascal=True)
                self.assertEqual(result.ref, 0)
                self.assertEqual(result.ref_x, temps[0])
                self.assertEqual(result.direction_row, math.ceil(n / 2) - 1)
                np.testing.assert_allclose(
                    result.volume_alpha * result.volume[0],
                    result.volume_line.slope)
                default = ex.compute(series)
                self.assertEqual(default.ref_x, min(temps))

    def test_directions_are_m_times_the_eigenvectors(self):
        # [u v w] = Mn v at the middle row, by hand from M built as the
        # inverse of the cell vectors.
        name, ref, alphas, r = TENSORS[2]
        a = r @ np.diag(np.array(alphas) * 1e-6) @ r.T
        cells = stretched_series(ref, lambda t: a * (t - 100))
        series = tables.parse_cells(plain_text(TEMPERATURES, cells), "t")
        result = ex.compute(series, pascal=True)
        middle = series.cell[result.direction_row]
        m = np.linalg.inv(vectors_by_construction(middle))
        for i in range(3):
            uvw = m @ result.vectors[:, i]
            uvw /= np.linalg.norm(uvw)
            uvw *= np.sign(uvw[np.argmax(np.abs(uvw))])
            np.testing.assert_allclose(result.uvw[:, i], uvw, atol=1e-12)


ALPHA_T_HEADER = "#T alpha1 alpha2 alpha3 alphaV su1 su2 su3 suV"
ALPHA_T_ROW = re.compile(r"\d+( -?\d+\.\d{4}){4}( \d+\.\d{4}){4}\Z")
EXAMPLE_ROW = re.compile(
    r"X[123] -?\d+\.\d{4} \d+\.\d{4}( -?\d\.\d{4}){3}( \d+\.\d){3}\Z")


class CommandTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name, text=None):
        p = os.path.join(self.tmp.name, name)
        if text is not None:
            with open(p, "w") as f:
                f.write(text)
        return p

    def test_examples_table(self):
        table = self.path("cells.txt", EXAMPLES)
        for options in ([], ["--pascal"]):
            with self.subTest(options=options):
                status, out, err = run_main([table] + options)
                self.assertEqual((status, err), (0, ""))
                lines = out.splitlines()
                i = lines.index("#axis alpha su u v w angle_a angle_b "
                                "angle_c")
                for line in lines[i + 1:i + 4]:
                    self.assertRegex(line, EXAMPLE_ROW)
                self.assertRegex(lines[i + 4], r"V \d+\.\d{4} \d+\.\d{4}\Z")
                self.assertTrue(all(l.startswith("#") for l in lines[:i]))
                # After V only comments, but for the default's rows of
                # alpha(T), one per T: T and eight numbers.
                rest = lines[i + 5:]
                rows = [l for l in rest if not l.startswith("#")]
                if options:
                    self.assertEqual(rows, [])
                else:
                    header = rest.index(ALPHA_T_HEADER)
                    self.assertEqual(rest[header + 1:header + 8], rows)
                    self.assertEqual([r.split()[0] for r in rows],
                                     ["100", "130", "160", "190", "220",
                                      "250", "280"])
                    for row in rows:
                        self.assertRegex(row, ALPHA_T_ROW)
                alphas = [float(l.split()[1]) for l in lines[i + 1:i + 4]]
                np.testing.assert_allclose(alphas, [1.9, 9.0, 22.0],
                                           rtol=0.02)
                # X1 and X3 lie in the a-c plane, between a and c.
                for line in (lines[i + 1], lines[i + 3]):
                    self.assertEqual(line.split()[7], "90.0")

    def test_output_file_and_plot(self):
        table = self.path("cells.txt", EXAMPLES)
        out_file, fig = self.path("out.txt"), self.path("x.png")
        status, out, err = run_main([table, "-o", out_file, "--plot", fig])
        self.assertEqual((status, out, err), (0, "", ""))
        with open(out_file) as f:
            text = f.read()
        self.assertEqual(text, run_main([table])[1])
        with open(fig, "rb") as f:
            self.assertEqual(f.read(8), PNG_MAGIC)

    def test_temperatures_from_the_cifs(self):
        named = re.sub(r"(?m)^(\d+) ", r"CuPz_\1K ", EXAMPLES)
        by_name = self.path("named.txt", named)
        status, out, err = run_main([by_name, "--temperatures",
                                     EXAMPLES_DIR])
        self.assertEqual((status, err), (0, ""))
        # Same T as the identifiers; the CIFs' s.u. of T does not enter the
        # default method.
        self.assertEqual(out.replace("reference: CuPz_100K", "reference: 100"),
                         run_main([self.path("c.txt", EXAMPLES)])[1])

    def test_errors_name_the_line_or_dataset(self):
        top = self.path("tree")
        os.makedirs(os.path.join(top, "A", "struct", "tmp"))
        with open(os.path.join(top, "A", "struct", "tmp", "a.cif"), "w") as f:
            f.write("data_a\n_cell_length_a 5\n")
        two_rows = "\n".join(EXAMPLES.splitlines()[:3]) + "\n"
        named = EXAMPLES.replace("\n130 ", "\nA ")
        cases = [
            ([self.path("few.txt", two_rows)], "2 row(s)"),
            ([self.path("named.txt", named)],
             "line 3: the identifier is not a number: A"),
            ([self.path("named.txt"), "--temperatures", top],
             "line 2: dataset 100: no such dataset in " + top),
            ([self.path("a.txt", "#ID x\nA" + EXAMPLES.splitlines()[1][3:]
                        + "\n" + EXAMPLES.split("\n", 2)[2]),
              "--temperatures", top], "dataset A: " + top),
            ([self.path("named.txt"), "--reference", "150"],
             "line 3: the identifier is not a number"),
            ([self.path("c.txt", EXAMPLES), "--reference", "150"],
             "--reference 150: no row has this T"),
            ([self.path("p.txt", "1 0 5 5 5 90 90 90\n2 0 5 5 5 90 90 90\n"
                        "3 0 5 5 5 30 30 100\n")], "line 3 (3): the angles"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                status, out, err = run_main(argv)
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)
        for argv in ([self.path("c.txt"), "--plot", "x.gif"],
                     [self.path("c.txt"), "--pascal", "--reference", "100"]):
            with self.subTest(argv=argv):
                self.assertEqual(run_main(argv)[0], 2)

    def test_figures_for_the_report(self):
        # draw and draw_indicatrix give figures for both methods, also for
        # an isotropic series (the indicatrix a sphere).
        import matplotlib.figure
        cubic = stretched_series([5.43, 5.43, 5.43, 90, 90, 90],
                                 lambda t: np.eye(3) * 12e-6 * (t - 100))
        for text in (EXAMPLES, plain_text(TEMPERATURES, cubic)):
            for pascal in (False, True):
                result = ex.compute(tables.parse_cells(text, "t"),
                                    pascal=pascal)
                for fn in (ex.draw, ex.draw_indicatrix):
                    with self.subTest(fn=fn.__name__, pascal=pascal):
                        fig = fn(result)
                        self.assertIsInstance(fig, matplotlib.figure.Figure)
                        plt.close(fig)

    def test_reference_row(self):
        status, out, err = run_main([self.path("c.txt", EXAMPLES),
                                     "--reference", "190"])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("# reference: 190 (T = 190, the row chosen)", out)


if __name__ == "__main__":
    unittest.main()
