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
from scxseries import fits
from scxseries import strain as st
from scxseries import tables, thermal
from scxseries.expansion import FIT_AUTO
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
        line = fits.pascal_line(x, y, sig)
        self.assertAlmostEqual(line.slope, beta[1], delta=1e-15)
        self.assertAlmostEqual(line.intercept, beta[0], delta=1e-12)
        self.assertAlmostEqual(line.slope_su, math.sqrt(cov[1, 1]),
                               delta=1e-15)
        # Without sigT every weight is 1.
        plain = fits.pascal_line(x, y, np.full(7, np.nan))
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


def sqrtm_sym(c):
    w, v = np.linalg.eigh(c)
    return (v * np.sqrt(w)) @ v.T


# Errors of the noisy series in units of their stated s.u.s.
NOISE = 10


class StrainPath:
    """A crystal whose Lagrangian strain against the cell L0 (at T0, not a
    row of the series) is E(T) = A t + B t^2 / 2, t = T - T0, in the fixed
    Cartesian frame of vectors_by_construction: L(T) = U(T) L0 with
    U = (I + 2E)^(1/2), so that the exact expansivity is
    alpha(T) = U^-1 (A + B t) U^-1 whatever row is the reference."""

    T0 = 90.0

    def __init__(self, ref, a, b):
        self.l0 = vectors_by_construction(np.array(ref, dtype=float))
        self.a, self.b = np.asarray(a) * 1e-6, np.asarray(b) * 1e-6

    def e(self, t):
        t = t - self.T0
        return self.a * t + self.b * t * t / 2

    def vectors(self, t):
        return sqrtm_sym(np.eye(3) + 2 * self.e(t)) @ self.l0

    def alpha(self, t):
        u_inv = np.linalg.inv(sqrtm_sym(np.eye(3) + 2 * self.e(t)))
        return u_inv @ (self.a + self.b * (t - self.T0)) @ u_inv

    def cells(self, temps, su=None, noise=None):
        """tables.Cells at full precision; with su (6) the cell s.u.s, and
        with noise (a generator) errors NOISE times that size added."""
        cell = np.array([cell_of(self.vectors(t)) for t in temps])
        cell_su = np.full(cell.shape, np.nan)
        if su is not None:
            cell_su = np.tile(su, (len(temps), 1))
            if noise is not None:
                cell = cell + NOISE * noise.normal(size=cell.shape) * cell_su
        n = len(temps)
        return tables.Cells(np.arange(2, n + 2), ["%g" % t for t in temps],
                            temps, np.full(n, np.nan), cell, cell_su,
                            tables.cell_volume(cell), np.full(n, np.nan),
                            False)


# Strain paths (A, B in 10^-6 K^-1 and 10^-6 K^-2), each with its
# components whose straight lines miss (the warning names them).
# Orthorhombic: E11 and E33 curve, E22 is straight. Monoclinic: A and B
# have different axes in the a-c plane (x-z), so the principal axes of
# alpha turn about b with T.
PATHS = [
    ("orthorhombic", [5.0, 7.0, 9.0, 90, 90, 90],
     np.diag([4.0, 20.0, 30.0]), np.diag([0.15, 0.0, -0.08]),
     ["E11", "E33"]),
    ("monoclinic, turning", [7.6113, 9.9494, 16.4236, 90, 102.074, 90],
     np.array([[2.0, 0, 6.0], [0, 15.0, 0], [6.0, 0, 40.0]]),
     np.array([[0.2, 0, -0.1], [0, 0.05, 0], [-0.1, 0, -0.1]]),
     ["E11", "E22", "E33", "E13"]),
]
PATH_TEMPERATURES = np.arange(100.0, 301.0, 20.0)


def exact_axes(path, t):
    """Exact principal values (ascending) and axes (unit columns) of alpha
    at T, in the construction frame."""
    return np.linalg.eigh(path.alpha(t))


class ClosedFormTest(unittest.TestCase):
    """Series built from a known quadratic E(T): a quadratic fit recovers
    alpha(T) = U^-1 (dE/dT) U^-1 exactly, its axes in crystal coordinates
    of the cell at T, and (1/l)(dl/dT) along a, b, c and of V from the
    cells themselves by differences."""

    def test_alpha_of_every_temperature_and_the_axes_at_t(self):
        for name, ref, a, b, curved in PATHS:
            path = StrainPath(ref, a, b)
            cells = path.cells(PATH_TEMPERATURES)
            for degree, at in ((2, 100.0), (3, 170.0), (FIT_AUTO, 300.0)):
                with self.subTest(name, degree=degree, at=at):
                    r = ex.compute(cells, degree=degree, at=at)
                    self.assertEqual(r.degree, 2 if degree == FIT_AUTO
                                     else degree)
                    self.assertIsNone(r.warning)
                    np.testing.assert_array_equal(r.temperatures,
                                                  PATH_TEMPERATURES)
                    for t, values, trace in zip(PATH_TEMPERATURES,
                                                r.alpha_t, r.alpha_v_t):
                        # (each column one axis followed, not ascending)
                        exact = exact_axes(path, t)[0]
                        np.testing.assert_allclose(np.sort(values), exact,
                                                   rtol=0, atol=1e-11)
                        self.assertAlmostEqual(trace, sum(exact),
                                               delta=1e-11)
                    values, axes = exact_axes(path, at)
                    np.testing.assert_allclose(r.alpha, values, atol=1e-11)
                    # [u v w] in the cell at T: L(T)^-1 n.
                    uvw = st.normalise_direction(
                        np.linalg.solve(path.vectors(at), axes))
                    np.testing.assert_allclose(r.uvw, uvw, atol=1e-6)
                    self.check_lengths(path, at, r)

    def check_lengths(self, path, t, r):
        # (1/l)(dl/dT) of a, b, c and of V by central differences of the
        # exact cells: n^T alpha n along each axis, the trace for V.
        h = 1e-3

        def logs(temp):
            l = path.vectors(temp)
            return np.log([*np.linalg.norm(l, axis=0),
                           abs(np.linalg.det(l))])

        rates = (logs(t + h) - logs(t - h)) / (2 * h)
        np.testing.assert_allclose(r.axial_alpha, rates[:3], atol=1e-11)
        self.assertAlmostEqual(np.trace(r.tensor), rates[3], delta=1e-11)

    def test_the_axes_do_turn(self):
        # The monoclinic path's X3 turns in the a-c plane by some degrees
        # between 100 and 300 K; b stays an axis.
        path = StrainPath(*PATHS[1][1:4])
        low, high = (exact_axes(path, t)[1] for t in (100.0, 300.0))
        self.assertGreater(angle_between(low[:, 2], high[:, 2]), 5)
        r = [ex.compute(path.cells(PATH_TEMPERATURES), degree=2, at=t)
             for t in (100.0, 300.0)]
        self.assertGreater(angle_between(r[0].vectors[:, 2],
                                         r[1].vectors[:, 2]), 5)
        for result in r:
            self.assertEqual(result.angles[1, 1], 0.0)

    def test_straight_lines_warn_and_name_the_curved_components(self):
        for name, ref, a, b, curved in PATHS:
            with self.subTest(name):
                r = ex.compute(StrainPath(ref, a, b).cells(PATH_TEMPERATURES))
                self.assertEqual(r.degree, 1)
                text = ex.format_result(r)
                warning = [l for l in text.splitlines()
                           if l.startswith("# warning:")]
                self.assertEqual(len(warning), 1, text)
                self.assertIn("--fit auto", warning[0])
                named = re.findall(r"E\d\d", warning[0])
                self.assertEqual(named, curved)


class FirstOrderTest(unittest.TestCase):
    """The s.u.s of alpha(T) against an independent propagation: the
    gradient of each principal value and of the trace by central
    differences in the fits' coefficients, with their covariance."""

    def test_sus_of_the_principal_values_and_the_trace(self):
        cells = tables.parse_cells(scxtest.EXAMPLE_CELLS, "examples")
        for degree in (1, 2):
            r = ex.compute(cells, degree=degree)
            fits, t, ref = r.fits, 250.0, r.ref_x
            a = ex.alpha_at(fits, t, ref)
            coef = fits.coef.copy()
            grad = np.empty((4, coef.size))
            for i in range(coef.size):
                h = 1e-7 * max(1.0, abs(coef.flat[i]))
                sides = []
                for step in (h, -h):
                    fits.coef = coef.copy()
                    fits.coef.flat[i] += step
                    b = ex.alpha_at(fits, t, ref)
                    sides.append(np.append(b.values, b.trace))
                grad[:, i] = (sides[0] - sides[1]) / (2 * h)
            fits.coef = coef
            cov = fits.cov.reshape(coef.size, coef.size)
            su = np.sqrt(np.einsum("ki,ij,kj->k", grad, cov, grad))
            with self.subTest(degree=degree):
                np.testing.assert_allclose(np.append(a.su, a.trace_su), su,
                                           rtol=1e-4)

    def test_no_covariance_between_a_weighted_and_an_unweighted_fit(self):
        # E23 and E12 of the monoclinic examples have zero s.u.s: fitted
        # without weights, with no covariance with the weighted ones.
        cells = tables.parse_cells(scxtest.EXAMPLE_CELLS, "examples")
        f = ex.compute(cells).fits
        self.assertEqual(list(f.weighted),
                         [True, True, True, False, True, False])
        for k in range(6):
            for l in range(6):
                if f.weighted[k] != f.weighted[l]:
                    self.assertFalse(np.any(f.cov[k, :, l, :]), (k, l))


class FigureTest(unittest.TestCase):
    def test_panels_do_not_overlap(self):
        cells = tables.parse_cells(scxtest.EXAMPLE_CELLS, "examples")
        for pascal in (False, True):
            fig = ex.draw_all(ex.compute(cells, pascal=pascal))
            fig.draw_without_rendering()
            boxes = [ax.get_position() for ax in fig.axes]
            for i, a in enumerate(boxes):
                for b in boxes[i + 1:]:
                    w = min(a.x1, b.x1) - max(a.x0, b.x0)
                    h = min(a.y1, b.y1) - max(a.y0, b.y0)
                    self.assertFalse(w > 1e-3 and h > 1e-3, (a, b))
            plt.close(fig)


class NoisyCopiesTest(unittest.TestCase):
    """Cells with errors ten times their s.u.s: chi2/nu of the fits near
    100, and the printed s.u.s, scaled by sqrt(chi2/nu), agree with the
    scatter of the values over the copies within a factor of 2 (without the
    scaling they were ten times too small)."""

    COPIES = 30

    def spread(self, make, degree=None, at=None):
        """(scatter, mean printed s.u.) of the headline alphas, V and the
        last row of alpha(T) over the noisy copies."""
        values, sus, chi2 = [], [], []
        for copy in range(self.COPIES):
            r = ex.compute(make(np.random.default_rng(copy)), degree=degree,
                           at=at)
            values.append([*r.alpha, r.volume_alpha, *r.alpha_t[-1],
                           r.alpha_v_t[-1]])
            sus.append([*r.alpha_su, r.volume_su, *r.alpha_t_su[-1],
                        r.alpha_v_t_su[-1]])
            chi2.append(np.nanmax(r.chi2nu))
        self.assertGreater(np.median(chi2), 20)
        return np.std(values, axis=0, ddof=1), np.mean(sus, axis=0)

    def test_example_series(self):
        base = tables.parse_cells(EXAMPLES, "t")

        def noisy(rng):
            cells = tables.parse_cells(EXAMPLES, "t")
            for k in (0, 1, 2, 4):  # a, b, c, beta
                cells.cell[:, k] += NOISE * base.cell_su[:, k] * rng.normal(
                    size=len(cells))
            cells.volume = tables.cell_volume(cells.cell)
            return cells

        scatter, su = self.spread(noisy)
        np.testing.assert_array_less(su / scatter, 2)
        np.testing.assert_array_less(scatter / su, 2)

    def test_curved_series(self):
        path = StrainPath(*PATHS[1][1:4])
        su = np.array([0.0003, 0.0004, 0.0005, 0, 0.002, 0])
        scatter, printed = self.spread(
            lambda rng: path.cells(PATH_TEMPERATURES, su, rng),
            degree=2, at=200.0)
        np.testing.assert_array_less(printed / scatter, 2)
        np.testing.assert_array_less(scatter / printed, 2)


ALPHA_T_HEADER = "#T alpha1 alpha2 alpha3 alphaV su1 su2 su3 suV"
ALPHA_T_ROW = re.compile(r"\d+( -?\d+\.\d{4}){4}( \d+\.\d{4}){4}\Z")
DIRECTIONS_HEADER = "#T axis u v w angle_a angle_b angle_c"
DIRECTIONS_ROW = re.compile(r"\d+ X[123]( -?\d\.\d{4}){3}( \d+\.\d){3}\Z")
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
                    # and the directions of the axes, three rows per T
                    header = rest.index(ALPHA_T_HEADER)
                    self.assertEqual(rest[header + 1:header + 8], rows[:7])
                    self.assertEqual([r.split()[0] for r in rows[:7]],
                                     ["100", "130", "160", "190", "220",
                                      "250", "280"])
                    for row in rows[:7]:
                        self.assertRegex(row, ALPHA_T_ROW)
                    header = rest.index(DIRECTIONS_HEADER)
                    self.assertEqual(rest[header + 1:header + 22], rows[7:])
                    self.assertEqual(
                        [r.split()[:2] for r in rows[7:]],
                        [[t, "X%d" % i] for t in ("100", "130", "160", "190",
                                                   "220", "250", "280")
                         for i in (1, 2, 3)])
                    for row in rows[7:]:
                        self.assertRegex(row, DIRECTIONS_ROW)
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
        # Same T as the identifiers, and the CIFs' s.u. of T, 0.1 K, in the
        # weights: the method line says so, the values are the same to
        # their last digit and the s.u.s grow a little, never shrink.
        plain = run_main([self.path("c.txt", EXAMPLES)])[1]
        self.assertIn("fitted by a straight line in T, weighted by "
                      "1/(s.u.(E)^2 + (dE/dT s.u.(T))^2) with dE/dT from "
                      "the fit, refitted until the weights settle;", out)
        self.assertNotIn("s.u.(T)", plain)

        def others(text):
            return [l for l in text.splitlines() if not l.startswith((
                "# method:", "# reference:", "# s.u.s:", "# chi2/nu:", "X",
                "V ")) and not ALPHA_T_ROW.match(l)]

        self.assertEqual(others(out), others(plain))

        def rows(text, pattern):
            return np.array([[float(v) for v in l.split()[1:]]
                             for l in text.splitlines()
                             if re.match(pattern, l)])

        # the headline (alpha, su, u v w, angles) and V (alpha, su)
        for pattern, values in ((r"X\d ", [0, 2, 3, 4, 5, 6, 7]),
                                (r"V ", [0])):
            new, old = rows(out, pattern), rows(plain, pattern)
            np.testing.assert_array_equal(new[:, values], old[:, values])
            np.testing.assert_array_less(old[:, 1], new[:, 1] + 1e-12)
            self.assertGreater(np.max(new[:, 1] - old[:, 1]), 0)
        # alpha(T): T, four values, four s.u.s
        new, old = rows(out, ALPHA_T_ROW), rows(plain, ALPHA_T_ROW)
        self.assertEqual(new.shape, (7, 8))
        np.testing.assert_array_equal(new[:, :4], old[:, :4])
        np.testing.assert_array_less(old[:, 4:], new[:, 4:] + 1e-12)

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
            ([self.path("c.txt"), "--at", "300"],
             "--at 300: outside the temperatures of the series (100 to 280)"),
            ([self.path("c.txt"), "--at", "99.9"], "--at 99.9: outside"),
            ([self.path("big.txt", plain_text(
                TEMPERATURES, np.tile([5.0, 6, 7, 90, 90, 90],
                                      (len(TEMPERATURES), 1)), 1e9))],
             "line 2 (100): s.u.(T) 1e+09 is more than 1e+06 times the "
             "range of T: the row would carry no weight"),
            ([self.path("four.txt", "\n".join(EXAMPLES.splitlines()[:5])
                        + "\n"), "--fit", "3"],
             "--fit 3 needs at least 5 rows at 4 different temperatures; "
             "the series has 4 row(s) at 4"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                status, out, err = run_main(argv)
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)
        for argv in ([self.path("c.txt"), "--plot", "x.gif"],
                     [self.path("c.txt"), "--pascal", "--reference", "100"],
                     [self.path("c.txt"), "--pascal", "--fit", "2"],
                     [self.path("c.txt"), "--pascal", "--at", "190"],
                     [self.path("c.txt"), "--fit", "4"]):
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

    def test_degree_and_chi2_lines(self):
        # The example's cells are linear in T within their s.u.s (chi2/nu
        # far below 1: no scaling, and the warning that says so); its
        # strains curve far inside them, so --fit auto keeps degree 1 and
        # no warning on the degree is given.
        table = self.path("c.txt", EXAMPLES)
        for options, degree in (([], 1), (["--fit", "auto"], 1),
                                (["--fit", "2"], 2), (["--fit", "3"], 3)):
            with self.subTest(options=options):
                status, out, err = run_main([table] + options)
                self.assertEqual((status, err), (0, ""))
                lines = out.splitlines()
                self.assertIn("# degree: %d" % degree, lines)
                self.assertEqual(
                    [l for l in lines if l.startswith("# warning:")],
                    ["# warning: chi2/nu of the fits of E11, E22, E33, E13 "
                     "and V is below 0.1: the s.u.s of the input are "
                     "probably overestimated, and the s.u.s printed here "
                     "too large (they are multiplied by sqrt(chi2/nu) "
                     "where it exceeds 1, never divided by it)"])
                chi2 = [l for l in lines if l.startswith("# chi2/nu: ")]
                self.assertEqual(len(chi2), 1)
                self.assertRegex(chi2[0], r"^# chi2/nu: E11 0\.00\d+, E22 "
                                 r"0\.00\d+, E33 0\.00\d+, E23 -, E13 "
                                 r"0\.00\d+, E12 -; V 0\.\d+ ")
        # With --at the headline is the row of alpha(T) at that T.
        out = run_main([table, "--at", "250"])[1].splitlines()
        at = [l.split()[1] for l in out if re.match(r"X\d ", l)]
        row = next(l for l in out if l.startswith("250 ")).split()
        self.assertEqual(at, row[1:4])

    def test_each_curve_passes_through_its_points(self):
        # An exact curved series (the monoclinic path, quadratic fits): in
        # the strain, axial and volume panels every curve meets each of its
        # points; the alpha(T) panel has a band per principal value and its
        # curves meet the #T table's values.
        path = StrainPath(*PATHS[1][1:4])
        r = ex.compute(path.cells(PATH_TEMPERATURES), degree=2, at=200.0)
        fig = ex.draw(r)
        strains, axial, volume, alpha = fig.axes[:4]
        for ax in (strains, axial, volume, alpha):
            lines = ax.get_lines()
            points = [l for l in lines if l.get_linestyle() == "None"]
            curves = [l for l in lines if l.get_linestyle() == "-"
                      and len(l.get_xdata()) > 2]
            self.assertEqual(len(points), len(curves), ax.get_title())
            for p, c in zip(points, curves):
                x, y = p.get_data()
                np.testing.assert_allclose(
                    y, np.interp(x, *c.get_data()),
                    atol=1e-3 * np.ptp(c.get_ydata()), err_msg=ax.get_title())
        self.assertEqual(len(alpha.collections), 3)
        plt.close(fig)

    def test_curved_example(self):
        # examples/expansion-curved.txt: straight lines draw the warning,
        # --fit auto takes degree 2 and gives the alpha(T) of the strain its
        # header says it was made from (there to 0.01), within 3 s.u.s.
        table = os.path.join(EXAMPLES_DIR, "expansion-curved.txt")
        out = run_main([table])[1]
        self.assertRegex(out, r"(?m)^# warning: degree 1 does not describe "
                              r"E11, E22, E33, E13: .*use --fit auto$")
        status, out, err = run_main([table, "--fit", "auto"])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("\n# degree: 2\n", out)
        self.assertNotIn("# warning:", out)
        rows = {l.split()[0]: [float(v) for v in l.split()[1:]]
                for l in out.splitlines() if ALPHA_T_ROW.match(l)}
        self.assertEqual(len(rows), 10)
        exact = {"20": [-4.42, 3.00, 5.42], "140": [3.08, 8.99, 24.24],
                 "290": [11.17, 16.41, 48.51]}
        for t, values in exact.items():
            with self.subTest(T=t):
                np.testing.assert_array_less(
                    np.abs(np.array(rows[t][:3]) - values),
                    3 * np.array(rows[t][4:7]) + 0.01)

    def test_reference_row(self):
        status, out, err = run_main([self.path("c.txt", EXAMPLES),
                                     "--reference", "190"])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("# reference: 190 (T = 190, the row chosen)", out)


class TemperatureSuTest(unittest.TestCase):
    """s.u.(T) in the strain fits: each row weighted by the effective
    variance s.u.(E)^2 + (dE/dT s.u.(T))^2, refitted until the weights
    settle; without s.u.(T) the fits and the text exactly as before."""

    def line(self, sig, sig_t, slope=2e-5, n=11, seed=0):
        """A straight line y = slope x with errors sig, x from 100 to 300
        off by sig_t (both may be arrays)."""
        rng = np.random.default_rng(seed)
        x = np.linspace(100.0, 300.0, n)
        y = slope * (x + sig_t * rng.normal(size=n)) + sig * rng.normal(
            size=n)
        poly = fits.Polynomial(x, 1)
        return x, y, poly.basis(x), poly.derivative(x)

    def test_straight_line_against_its_closed_form(self):
        # Equal s.u.s and s.u.(T) weigh every row alike: the slope is the
        # unweighted one and its variance (s.u.^2 + (g s.u.(T))^2) / Sxx,
        # times chi2/nu where that exceeds 1 (the scaling is applied by
        # the callers). Without s.u.s of y the variance s^2 makes chi2/nu
        # = 1: s^2 = sum r^2/nu - (g s.u.(T))^2, or 0 when that is
        # negative, and the slope's variance is then (g s.u.(T))^2 / Sxx.
        cases = [  # sig (None: no s.u.s), sig_t, s^2 > 0
            (4e-5, 1.0, None), (4e-5, 5.0, None), (1e-6, 2.0, None),
            (None, 0.3, True), (None, 20.0, False)]
        for sig, sig_t, positive in cases:
            with self.subTest(sig=sig, sig_t=sig_t):
                x, y, basis, slope_basis = self.line(sig or 4e-5, sig_t)
                n = len(x)
                var = None if sig is None else np.full(n, sig ** 2)
                f = fits.effective_fit(basis, slope_basis, y, var,
                                       np.full(n, sig_t ** 2))
                self.assertTrue(f.settled)
                d = x - x.mean()
                sxx = d @ d
                g = (d @ y) / sxx
                self.assertAlmostEqual(f.coef[1] / (x.ptp() / 2), g,
                                       delta=1e-12 * abs(g))
                rss = np.sum((y - y.mean() - g * d) ** 2)
                slope_var = ((f.h * f.var) @ f.h.T)[1, 1] / (x.ptp() / 2) ** 2
                if sig is not None:
                    self.assertEqual(f.kind, fits.BY_SU)
                    expected = (sig ** 2 + (g * sig_t) ** 2) / sxx
                else:
                    self.assertEqual(f.kind, fits.BY_X_SU)
                    s2 = max(0.0, rss / (n - 2) - (g * sig_t) ** 2)
                    self.assertEqual(f.excess > 0, positive)
                    self.assertAlmostEqual(f.excess, s2, delta=1e-9 * (
                        g * sig_t) ** 2 + 1e-12 * s2)
                    expected = (s2 + (g * sig_t) ** 2) / sxx
                self.assertAlmostEqual(slope_var, expected,
                                       delta=1e-9 * expected)

    def test_the_weights_settle_where_they_are_their_own_fit(self):
        # s.u.(T) that differ from row to row: the weights of the result
        # are those of its own slope, 1/(s.u.^2 + (g s.u.(T))^2).
        sig_t = np.linspace(0.2, 6.0, 11)
        for sig in (4e-5, None):
            with self.subTest(sig=sig):
                x, y, basis, slope_basis = self.line(4e-5, sig_t, seed=3)
                var = None if sig is None else np.full(len(x), sig ** 2)
                f = fits.effective_fit(basis, slope_basis, y, var,
                                       sig_t ** 2)
                self.assertTrue(f.settled)
                own = (0.0 if sig is None else sig ** 2) + f.excess + (
                    slope_basis @ f.coef) ** 2 * sig_t ** 2
                np.testing.assert_allclose(f.var, own, rtol=1e-8)

    def test_without_su_t_nothing_changes(self):
        # s.u.(T) of 0 or none: the fits are component_fits' to the bit,
        # the text that of a series with no sigT column at all.
        cells = tables.parse_cells(EXAMPLES, "examples")
        order = np.argsort(cells.x)
        ref = cells.cell[order[0]]
        e = st.components(st.strain(cells.cell[order], ref, ex.DEFAULT_STRAIN))
        cov = st.strain_covariance(cells.cell[order], cells.cell_su[order],
                                   ref, ex.DEFAULT_STRAIN)
        for degree in (1, 2):
            old = fits.component_fits(cells.x[order], e, cov, degree)
            for x_su in (np.zeros(len(e)), np.full(len(e), np.nan)):
                new = fits.component_fits_x_su(cells.x[order], x_su, e, cov,
                                               degree)
                np.testing.assert_array_equal(new.coef, old.coef)
                np.testing.assert_array_equal(new.cov, old.cov)
        with open(os.path.join(EXAMPLES_DIR, "expansion-curved.txt")) as f:
            curved = f.read()
        without = re.sub(r"(?m)^(\d+) 0\.1 ", r"\1 0 ", curved)
        results = [ex.format_result(ex.compute(
            tables.parse_cells(text, "t"), degree=FIT_AUTO))
            for text in (without, re.sub(r"(?m)^(\d+) 0 ", r"\1 nan ",
                                         without))]
        self.assertEqual(results[0], results[1])
        self.assertNotIn("s.u.(T)", results[0])

    def test_sig_t_enters(self):
        # The plain format with sigT 1 and 50: different s.u.s; 50 K
        # explains more than the scatter, so the s.u.s follow from it.
        with open(os.path.join(EXAMPLES_DIR, "expansion-curved.txt")) as f:
            curved = f.read()
        out = {}
        for sig_t in ("0", "1", "50"):
            text = re.sub(r"(?m)^(\d+) 0\.1 ", r"\1 %s " % sig_t, curved)
            r = ex.compute(tables.parse_cells(text, "t"))
            out[sig_t] = (r, ex.format_result(r))
        self.assertNotEqual(out["1"][1], out["50"][1])
        # X2 and X3 lie along components that 50 K explains: their s.u.s
        # grow; the values of a straight line with equal weights do not
        # move.
        np.testing.assert_array_less(2 * out["0"][0].alpha_su[1:],
                                     out["50"][0].alpha_su[1:])
        np.testing.assert_allclose(out["50"][0].alpha, out["0"][0].alpha,
                                   rtol=1e-9)
        self.assertIn("weighted by 1/(s^2 + (dE/dT s.u.(T))^2)",
                      out["50"][1])

    def test_weights_that_do_not_settle_are_said(self):
        cells = measured_series(np.random.default_rng(1))[1]
        self.assertNotIn("did not settle", ex.format_result(ex.compute(cells)))
        rounds = fits.X_SU_ROUNDS
        fits.X_SU_ROUNDS = 1
        try:
            text = ex.format_result(ex.compute(cells))
        finally:
            fits.X_SU_ROUNDS = rounds
        self.assertIn("\n# warning: the weights of the strain fits did not "
                      "settle (each round weights the rows by the slope of "
                      "the round before): the fits and s.u.s are those of "
                      "the last round\n", text)

    def test_spread_of_alpha_against_the_truth(self):
        # Series with known expansion (the monoclinic tensor, straight
        # strains), each row measured at T off by its s.u.(T) (1 to 3 K),
        # cells with errors of their s.u.s (or, in the plain format,
        # without s.u.s): (alpha - truth)/s.u. of each principal value and
        # of V spreads as a standard normal does, 0.7 to 1.4.
        figures = {}
        for plain in (False, True):
            z = []
            for seed in range(SPREAD_SERIES):
                path, cells = measured_series(np.random.default_rng(seed),
                                              plain)
                r = ex.compute(cells)
                exact = path.alpha(r.ref_x)
                z.append([*(r.alpha - np.linalg.eigvalsh(exact))
                          / r.alpha_su,
                          (r.volume_alpha - np.trace(exact)) / r.volume_su])
            figures["plain" if plain else "cell table"] = np.std(
                z, axis=0, ddof=1)
        print("\nspread of (alpha - truth)/s.u. over %d series "
              "(X1 X2 X3 V):" % SPREAD_SERIES)
        for name, spread in figures.items():
            print("  %-10s %s" % (name, " ".join("%.2f" % v for v in spread)))
            with self.subTest(name):
                np.testing.assert_array_less(0.7, spread)
                np.testing.assert_array_less(spread, 1.4)


# Series for the spread: SPREAD_SERIES of them, 100 to 300 K by 20 K, the
# monoclinic tensor of TENSORS as a straight Lagrangian strain, s.u.(T)
# drawn from 1 to 3 K for each row, cell s.u.s SPREAD_SU.
SPREAD_SERIES = 100
SPREAD_TEMPERATURES = np.arange(100.0, 301.0, 20.0)
SPREAD_SU = np.array([0.0005, 0.0005, 0.0008, 0, 0.003, 0])


def measured_series(rng, plain=False):
    """(path, tables.Cells): the series measured at T + error."""
    path = StrainPath([7.6113, 9.9494, 16.4236, 90, 102.074, 90],
                      [[4.0, 0, 6.0], [0, 15.0, 0], [6.0, 0, 40.0]],
                      np.zeros((3, 3)))
    n = len(SPREAD_TEMPERATURES)
    sig_t = rng.uniform(1.0, 3.0, n)
    true_t = SPREAD_TEMPERATURES + sig_t * rng.normal(size=n)
    cell = np.array([cell_of(path.vectors(t)) for t in true_t])
    cell_su = np.tile(SPREAD_SU, (n, 1))
    cell = cell + rng.normal(size=cell.shape) * cell_su
    volume = tables.cell_volume(cell)
    jac = st.jacobian(lambda c: tables.cell_volume(c)[:, None], cell)[:, 0]
    volume_su = np.sqrt(np.sum((jac * cell_su) ** 2, axis=1))
    if plain:
        cell_su = np.full(cell.shape, np.nan)
        volume_su = np.full(n, np.nan)
    return path, tables.Cells(
        np.arange(2, n + 2), ["%g" % t for t in SPREAD_TEMPERATURES],
        SPREAD_TEMPERATURES.copy(), sig_t, cell, cell_su, volume, volume_su,
        False)


class LowChi2Test(unittest.TestCase):
    """Weighted fits whose chi2/nu is below 0.1 draw one warning that
    names them."""

    WARNING = ("# warning: chi2/nu of the fit%s of %s is below 0.1: the "
               "s.u.s of the input are probably overestimated, and the "
               "s.u.s printed here too large (they are multiplied by "
               "sqrt(chi2/nu) where it exceeds 1, never divided by it)")

    def test_cases(self):
        base = tables.parse_cells(EXAMPLES, "t")

        def example():
            return tables.parse_cells(EXAMPLES, "t")

        def noisy(factor, volume_su=1.0):
            # errors of factor times the s.u.s on a, b, c and beta (V from
            # the cell, its s.u. times volume_su)
            cells = example()
            rng = np.random.default_rng(5)
            for k in (0, 1, 2, 4):
                cells.cell[:, k] += factor * base.cell_su[:, k] * rng.normal(
                    size=len(cells))
            cells.volume = tables.cell_volume(cells.cell)
            cells.volume_su = cells.volume_su * volume_su
            return cells

        cases = [
            ("the example", example(), "s", "E11, E22, E33, E13 and V"),
            ("errors of the s.u.s", noisy(1.0), None, None),
            ("errors of the s.u.s, V's s.u. 30 times too large",
             noisy(1.0, 30.0), "", "V"),
            ("plain format", tables.parse_cells(
                plain_text(TEMPERATURES, base.cell), "t"), None, None),
        ]
        for name, cells, plural, names in cases:
            with self.subTest(name):
                r = ex.compute(cells)
                warnings = [l for l in ex.format_result(r).splitlines()
                            if l.startswith("# warning: chi2/nu")]
                self.assertEqual(warnings, [] if names is None else
                                 [self.WARNING % (plural, names)])


class FollowedAxesTest(unittest.TestCase):
    """The axes keep their names through T: an orthorhombic crystal whose
    alpha along a rises from 2 to 22 x 10^-6/K through alpha_b = 5 and
    alpha_c = 12 (E11 quadratic in T): alpha1, alpha2, alpha3 are the axes
    X1, X2, X3 of the headline at every T, whichever T the headline is
    at, in the table, the table of directions and the figure."""

    def path(self):
        path = StrainPath([5.0, 7.0, 9.0, 90, 90, 90],
                          np.diag([2.0, 5.0, 12.0]), np.diag([0.1, 0, 0]))
        path.T0 = 100.0
        return path

    def test_a_keeps_its_column(self):
        path = self.path()
        temps = np.arange(100.0, 301.0, 20.0)
        cells = path.cells(temps)
        exact = np.array([np.diag(path.alpha(t)) for t in temps])
        # (the T of the headline, the column of a there, of b, of c; at
        # 130 K, between two rows, where a passes b, by the order of their
        # exact values there)
        at_crossing = tuple(np.argsort(np.argsort(np.diag(path.alpha(
            130.0)))))
        for at, columns in ((None, (0, 1, 2)), (170.0, (1, 0, 2)),
                            (300.0, (2, 0, 1)), (130.0, at_crossing)):
            with self.subTest(at=at):
                r = ex.compute(cells, degree=2, at=at)
                for axis, column in enumerate(columns):
                    np.testing.assert_allclose(r.alpha_t[:, column],
                                               exact[:, axis], rtol=0,
                                               atol=1e-11)
                    # its direction at every T, as in the headline
                    direction = np.eye(3)[:, axis]
                    np.testing.assert_allclose(
                        np.abs(r.uvw_t[:, :, column]),
                        np.tile(direction, (len(temps), 1)), atol=1e-9)
                    np.testing.assert_allclose(np.abs(r.uvw[:, column]),
                                               direction, atol=1e-9)
                text = ex.format_result(r)
                self.assertIn("each principal axis followed from T = %g "
                              "to each neighbouring T" % r.at_x, text)
                a = "X%d" % (columns[0] + 1)
                for t in temps:
                    self.assertIn("\n%g %s 1.0000 0.0000 0.0000 0.0 90.0 "
                                  "90.0\n" % (t, a), text)
                self.check_figure(r, path, columns[0])

    def check_figure(self, r, path, column):
        # the alpha(T) panel draws a in the colour of its axis in the
        # strain panel
        fig = ex.draw(r)
        strains, alpha = fig.axes[0], fig.axes[3]
        colour = ex.AXIS_COLOURS[column]
        curve = next(l for l in alpha.get_lines()
                     if l.get_label() == "α%d ± s.u." % (column + 1))
        self.assertEqual(curve.get_color(), colour)
        x, y = curve.get_data()
        np.testing.assert_allclose(
            y, [path.alpha(t)[0, 0] * 1e6 for t in x], atol=1e-5)
        label = next(l for l in strains.get_lines()
                     if l.get_label().startswith("X%d " % (column + 1)))
        self.assertEqual(label.get_color(), colour)
        plt.close(fig)

    def test_turning_axes_do_not_flip(self):
        # The monoclinic path, whose axes turn about b: each row's
        # direction is the exact axis of its value at that T, in the cell
        # at that T, with the sign of the row before; the row at the
        # headline's T is the headline's.
        path = StrainPath(*PATHS[1][1:4])
        r = ex.compute(path.cells(PATH_TEMPERATURES), degree=2, at=200.0)
        for k, t in enumerate(r.temperatures):
            values, axes = exact_axes(path, t)
            for i in range(3):
                n = path.vectors(t) @ r.uvw_t[k, :, i]
                j = int(np.argmin(np.abs(values - r.alpha_t[k, i])))
                self.assertLess(angle_between(n, axes[:, j]), 1e-5)
                if k:
                    before = path.vectors(r.temperatures[k - 1]) @ \
                        r.uvw_t[k - 1, :, i]
                    self.assertGreater(n @ before, 0)
        row = list(r.temperatures).index(200.0)
        np.testing.assert_array_equal(r.uvw_t[row], r.uvw)
        np.testing.assert_array_equal(r.alpha_t[row], r.alpha)



class ModelPath(StrainPath):
    """A crystal whose Lagrangian strain against its cell at 0 K follows
    a model: E(T) = K u(theta, T) (K in 10^-6 per K of u), so that
    alpha(T) = U^-1 K c(theta/T) U^-1 exactly."""

    def __init__(self, model, theta, ref, k):
        super().__init__(ref, k, np.zeros((3, 3)))
        self.model, self.theta = model, theta

    def e(self, t):
        return self.a * thermal.energy(self.model, self.theta, [t])[0]

    def alpha(self, t):
        u_inv = np.linalg.inv(sqrtm_sym(np.eye(3) + 2 * self.e(t)))
        c = thermal.energy_parts(self.model, self.theta, [t])[1][0]
        return u_inv @ (self.a * c) @ u_inv


# A monoclinic cell whose principal axes lie 25 degrees from x in the a-c
# plane, one of them contracting; temperatures from 10 to 300 K.
MODEL_K = (rotation_about_y(25) @ np.diag([-1.0, 4.0, 15.0])
           @ rotation_about_y(25).T)
MODEL_TEMPERATURES = np.array([10.0, 20.0] + list(np.arange(40.0, 301.0,
                                                            20.0)))
MODEL_SU = np.array([0.0003, 0.0004, 0.0005, 0, 0.003, 0])


class ModelTest(unittest.TestCase):
    """--fit einstein and debye: the shared theta of the strain, alpha(T)
    and the thetas of V, a, b, c of a series made with the model and
    errors of its s.u.s; a series that cannot tell theta, and the rows
    that a model needs."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name, text):
        p = os.path.join(self.tmp.name, name)
        with open(p, "w") as f:
            f.write(text)
        return p

    def test_monoclinic_series_recovered(self):
        for model, theta, seed in ((thermal.EINSTEIN, 180.0, 4),
                                   (thermal.DEBYE, 250.0, 8)):
            path = ModelPath(model, theta, [7.58, 9.93, 16.35, 90, 101.9,
                                            90], MODEL_K)
            noise = np.random.default_rng(seed)
            cells = path.cells(MODEL_TEMPERATURES, MODEL_SU, noise)
            # errors of the s.u.s themselves, not NOISE times them
            cells.cell = path.cells(MODEL_TEMPERATURES).cell + (
                cells.cell - path.cells(MODEL_TEMPERATURES).cell) / NOISE
            cells.volume = tables.cell_volume(cells.cell)
            with self.subTest(model=model):
                r = ex.compute(cells, degree=model, at=150.0)
                self.assertEqual((r.model, r.degree), (model, None))
                for name, fit in ex._model_fits(r):
                    # a changes least (1.9e-6 per K of u against its s.u.
                    # 4e-5): its theta may be left undetermined
                    if name == "a" and fit.problem is not None:
                        self.assertIn("theta is not determined", fit.problem)
                        continue
                    self.assertIsNone(fit.problem, name)
                    self.assertLess(abs(fit.theta - theta), 3 * fit.theta_su,
                                    name)
                for t, values, sus in zip(r.temperatures, r.alpha_t,
                                          r.alpha_t_su):
                    order = np.argsort(values)
                    np.testing.assert_array_less(
                        np.abs(values[order] - exact_axes(path, t)[0]),
                        3 * sus[order] + 1e-9)
                # alpha goes to 0 at 0 K: at 10 K below 1 % of its 300 K
                self.assertLess(np.max(np.abs(r.alpha_t[0])),
                                0.01 * np.max(np.abs(r.alpha_t[-1])))
                # b stays principal, the others in the a-c plane
                self.assertEqual(r.angles[1, 1], 0.0)

    def test_example_on_the_command_line(self):
        table = os.path.join(EXAMPLES_DIR, "expansion-debye-synthetic.txt")
        fig = os.path.join(self.tmp.name, "x.png")
        status, out, err = run_main([table, "--fit", "debye", "--at", "150",
                                     "--plot", fig])
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        self.assertIn("# model: Debye; theta in K, searched from 1 to 5000 "
                      "K; V, a, b and c fitted by the same model, each with "
                      "a theta of its own", lines)
        self.assertNotIn("# degree:", out)
        i = lines.index("#model theta su chi2/nu")
        rows = {l.split()[0]: [float(v) for v in l.split()[1:]]
                for l in lines[i + 1:i + 6]}
        self.assertEqual(list(rows), ["strain", "V", "a", "b", "c"])
        for name, (theta, su, chi2nu) in rows.items():
            self.assertLess(abs(theta - 250) / su, 3, name)
        # the exact alpha at 150 K that the file's header gives
        at = [float(l.split()[1]) for l in lines if re.match(r"X\d ", l)]
        su = [float(l.split()[2]) for l in lines if re.match(r"X\d ", l)]
        np.testing.assert_array_less(
            np.abs(np.array(at) - [-2.62, 10.47, 39.05]),
            3 * np.array(su) + 0.01)
        with open(fig, "rb") as f:
            self.assertEqual(f.read(8), PNG_MAGIC)

    def test_theta_not_determined(self):
        # The CuPz cells are straight in T: no model fit finds a theta.
        # Each says so on a warning line and on standard error, its rows
        # and what depends on it are NaN, the figure is still drawn, and
        # the exit status is 1.
        table = self.path("c.txt", EXAMPLES)
        fig = os.path.join(self.tmp.name, "x.png")
        for model in thermal.MODELS:
            with self.subTest(model=model):
                status, out, err = run_main([table, "--fit", model,
                                             "--plot", fig])
                self.assertEqual(status, 1)
                warnings = [l for l in out.splitlines()
                            if l.startswith("# warning: the %s fit of "
                                            % thermal.NAMES[model])]
                self.assertEqual([w.split(":")[1] for w in warnings],
                                 [" the %s fit of %s" % (
                                     thermal.NAMES[model], name)
                                  for name in ("the strain", "V", "a", "b",
                                               "c")])
                self.assertTrue(all("theta is not determined by the data"
                                    in w for w in warnings))
                self.assertEqual(len(err.splitlines()), 5)
                for name in ("X1", "X2", "X3"):
                    self.assertIn("\n%s NaN NaN NaN NaN NaN NaN NaN NaN\n"
                                  % name, out)
                self.assertIn("\nV NaN NaN\n", out)
                self.assertIn("\nstrain NaN NaN NaN\n", out)
                self.assertIn("\n100 NaN NaN NaN NaN NaN NaN NaN NaN\n", out)
                with open(fig, "rb") as f:
                    self.assertEqual(f.read(8), PNG_MAGIC)

    def test_rows_a_model_needs(self):
        three = "\n".join(EXAMPLES.splitlines()[:4]) + "\n"
        zero = plain_text([0.0, 100.0, 200.0, 300.0],
                          np.tile([5.0, 6, 7, 90, 90, 90], (4, 1)))
        for argv, message in (
                ([self.path("three.txt", three), "--fit", "einstein"],
                 "--fit einstein needs at least 4 rows at 3 different "
                 "temperatures; the series has 3 row(s) at 3"),
                ([self.path("zero.txt", zero), "--fit", "debye"],
                 "--fit debye needs temperatures in kelvin, above 0 K "
                 "(T = 0)"),
                ([self.path("c.txt", EXAMPLES), "--pascal", "--fit",
                  "debye"], "--fit and --at do not go with --pascal")):
            with self.subTest(argv=argv):
                status, out, err = run_main(argv)
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)

    def test_page_with_a_model(self):
        # report --fit debye: the expansion's section says the model and
        # shows its table, and the cell figure draws the model, as `plot
        # --fit debye` does.
        page = os.path.join(self.tmp.name, "p.html")
        status, out, err = scxtest.run([
            "report", "-d", self.tmp.name, "--cells",
            os.path.join(EXAMPLES_DIR, "expansion-debye-synthetic.txt"),
            "--fit", "debye", "-o", page])
        self.assertEqual((status, err), (0, ""))
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for shown in ("Fits: the Debye model", "<code>--fit debye</code>",
                      "<th>θ / K</th>", "<td>strain</td>",
                      "as <code>scxseries plot --fit debye</code> draws "
                      "it"):
            self.assertIn(shown, text)


if __name__ == "__main__":
    unittest.main()
