"""Tests of `scxseries compression`: synthetic pressure series with known
compressibilities and equations of state, and the web service's conventions
computed independently.

Run: /usr/bin/python3 -B -m unittest discover -s tools -p 'test_*.py'
"""

import math
import os
import tempfile
import unittest
from unittest import mock

import numpy as np
from scipy.optimize import brentq, curve_fit, minimize

import scxtest  # noqa: E402
from scxseries import compression as cp
from scxseries import tables

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def series(p, cell, p_su=None, cell_su=None, volume_su=None):
    """A tables.Cells of the given pressures and cells (n x 6)."""
    p = np.asarray(p, dtype=float)
    cell = np.asarray(cell, dtype=float)
    n = len(p)
    nan = np.full(n, math.nan)
    return tables.Cells(
        line=np.arange(1, n + 1), ident=["%g" % x for x in p], x=p,
        x_su=nan if p_su is None else p_su,
        cell=cell, cell_su=np.full((n, 6), math.nan) if cell_su is None
        else cell_su,
        volume=tables.cell_volume(cell),
        volume_su=nan if volume_su is None else volume_su, plain=True)


def orthorhombic(a, b, c):
    return np.stack([a, b, c] + [np.full(len(a), 90.0)] * 3, axis=1)


def bm3_eulerian(v, v0, b0, bp):
    """Third-order Birch-Murnaghan in the Eulerian strain f, written
    independently of the module's eta form:
    p = 3 B0 f (1 + 2f)^(5/2) (1 + 3/2 (B' - 4) f), f = ((V0/V)^(2/3) - 1)/2.
    """
    f = ((v0 / v) ** (2.0 / 3.0) - 1) / 2
    return 3 * b0 * f * (1 + 2 * f) ** 2.5 * (1 + 1.5 * (bp - 4) * f)


def volumes(eos, p, *params):
    """V at each pressure of an equation of state p(V), by root finding."""
    v0 = params[0]
    return np.array([brentq(lambda v: eos(v, *params) - x, 0.5 * v0,
                            1.5 * v0, xtol=1e-13) for x in p])


def table_text(p, cell, p_su=0.01):
    return "".join("%.4f %.4f %.7f %.7f %.7f %.5f %.5f %.5f\n"
                   % ((x, p_su) + tuple(c)) for x, c in zip(p, cell))


def run_main(argv):
    """Runs `scxseries compression ARGV...`: (exit status, stdout, stderr)."""
    return scxtest.run(["compression"] + argv)


# The orthorhombic laws: each axis l(p) with its compressibility
# -(1/l) dl/dp in closed form (GPa^-1).
L0 = (8.0, 10.0, 12.0)
LAWS = {
    # Murnaghan-like stiffening: l = l0 (1 + K' p/K0)^(-1/K').
    "stiffening": (lambda p: L0[0] * (1 + 8 * p / 100) ** (-1 / 8),
                   lambda p: 1 / (100 + 8 * p)),
    # Negative linear compressibility, lengthening ever more slowly.
    "negative": (lambda p: L0[1] * (1 + 0.006 * ((p + 1) ** 0.6 - 1)),
                 lambda p: -0.006 * 0.6 * (p + 1) ** -0.4
                 / (1 + 0.006 * ((p + 1) ** 0.6 - 1))),
    # A length straight in p.
    "straight": (lambda p: L0[2] * (1 - 0.004 * p),
                 lambda p: 0.004 / (1 - 0.004 * p)),
}

# Axes whose logarithmic strain follows the empirical form itself,
# ln(l/l0) = lambda ((p + c)^nu - c^nu): (lambda, c, nu) of each.
FAMILY = ((-0.02, 2.0, 0.5), (0.004, 1.0, 0.6), (-0.008, 3.0, 0.8))


def family_strain(p, lam, c, nu):
    return lam * ((p + c) ** nu - c ** nu)


def family_k(p, lam, c, nu):
    """-d/dp of family_strain in TPa^-1."""
    return -lam * nu * (p + c) ** (nu - 1) * 1e3


def family_cell(p):
    return orthorhombic(*[l0 * np.exp(family_strain(p, *law))
                          for l0, law in zip(L0, FAMILY)])


class EquationOfStateTest(unittest.TestCase):
    """A cubic cell whose volume follows a known third-order equation."""

    V0, B0, BP = 1000.0, 50.0, 5.5
    P = np.linspace(0.0, 10.0, 11)

    def cubic(self, p, v):
        a = v ** (1 / 3)
        return orthorhombic(a, a, a)

    def test_bm3_recovers_v0_b0_bp_in_both_methods(self):
        v = volumes(bm3_eulerian, self.P, self.V0, self.B0, self.BP)
        sigp = np.full(11, 0.02)
        cells = series(self.P, self.cubic(self.P, v), p_su=sigp)
        # The web service's own empirical fit does not converge on this
        # series (its axes stiffen as the logarithmic limit of the form), so
        # its equations of state are fitted on their own.
        for pascal, eos in (
                (False, cp.compute(cells).eos),
                (True, cp.fit_eos_pascal(self.P, v, sigp))):
            with self.subTest(pascal=pascal):
                bm2, bm3 = eos
                self.assertEqual((bm2.name, bm3.name), ("BM2", "BM3"))
                self.assertAlmostEqual(bm3.v0, self.V0, places=4)
                self.assertAlmostEqual(bm3.b0, self.B0, places=3)
                self.assertAlmostEqual(bm3.bp, self.BP, places=4)
                # B' = 5.5 is not 4: the second order misses B0.
                self.assertEqual(bm2.bp, 4.0)
                self.assertTrue(math.isnan(bm2.bp_su))
                self.assertGreater(abs(bm2.b0 - self.B0), 1.0)

    def test_each_axis_has_a_third_of_the_volume_compressibility(self):
        v = volumes(bm3_eulerian, self.P, self.V0, self.B0, self.BP)
        r = cp.compute(series(self.P, self.cubic(self.P, v)))
        # -(1/a) da/dp = 1/(3B) with B = -V dp/dV, by central differences.
        h = 1e-6 * v
        b = -v * (bm3_eulerian(v + h, self.V0, self.B0, self.BP)
                  - bm3_eulerian(v - h, self.V0, self.B0, self.BP)) / (2 * h)
        for axis in r.axes:
            np.testing.assert_allclose(axis.k, 1e3 / (3 * b), rtol=0.01)

    def test_form_referred_to_a_transition(self):
        # Referred to P = 0 it is the third order itself.
        v = np.linspace(800, 1000, 7)
        np.testing.assert_allclose(cp.bm3_pc(v, 1000, 50, 5.5, 0.0),
                                   bm3_eulerian(v, 1000, 50, 5.5), rtol=1e-12)
        np.testing.assert_allclose(cp.bm3(v, 1000, 50, 5.5),
                                   bm3_eulerian(v, 1000, 50, 5.5), rtol=1e-12)
        # At V0 it gives P; a series above a transition at 2 GPa made from
        # the form is fitted back with P held.
        self.assertAlmostEqual(float(cp.bm3_pc(900.0, 900.0, 60, 4.5, 2.0)),
                               2.0)
        p = np.linspace(2.5, 10.0, 9)
        vp = volumes(cp.bm3_pc, p, 900.0, 60.0, 4.5, 2.0)
        cells = series(p, self.cubic(p, vp))
        for pascal, eos in (
                (False, cp.compute(cells, pc=2.0).eos),
                (True, cp.fit_eos_pascal(p, vp, None, pc=2.0))):
            with self.subTest(pascal=pascal):
                self.assertEqual([e.name for e in eos],
                                 ["BM2", "BM3", "BM3pc"])
                pc = eos[2]
                self.assertEqual(pc.pc, 2.0)
                self.assertAlmostEqual(pc.v0, 900.0, places=4)
                self.assertAlmostEqual(pc.b0, 60.0, places=3)
                self.assertAlmostEqual(pc.bp, 4.5, places=3)


class AxesTest(unittest.TestCase):
    """Orthorhombic axes following known laws, one of them lengthening."""

    P = np.linspace(0.0, 8.0, 9)

    def cells(self, **options):
        return series(self.P, orthorhombic(*[LAWS[k][0](self.P) for k in
                                             ("stiffening", "negative",
                                              "straight")]), **options)

    def test_compressibility_is_minus_dlnl_dp(self):
        n = len(self.P)
        cell_su = np.tile([1e-4, 1e-4, 1e-4, 0, 0, 0], (n, 1))
        for name, options in (("unweighted", {}),
                              ("weighted", {"cell_su": cell_su})):
            with self.subTest(name):
                r = cp.compute(self.cells(**options))
                self.assertEqual(r.weighted, name == "weighted")
                # X1 <= X2 <= X3 at the middle pressure: b (negative), c, a.
                for axis, law, uvw in zip(
                        r.axes, ("negative", "straight", "stiffening"),
                        ([0, 1, 0], [0, 0, 1], [1, 0, 0])):
                    expected = LAWS[law][1](self.P) * 1e3
                    np.testing.assert_allclose(axis.k, expected, rtol=0.01,
                                               err_msg=law)
                    self.assertAlmostEqual(axis.k_middle, expected[4],
                                           delta=0.01 * abs(expected[4]))
                    np.testing.assert_allclose(axis.uvw, uvw, atol=1e-9)
                self.assertLess(r.axes[0].k_middle, 0)

    def test_rows_are_taken_in_order_of_pressure(self):
        shuffled = [3, 0, 8, 5, 1, 7, 2, 6, 4]
        cell = self.cells().cell
        a = cp.compute(self.cells())
        b = cp.compute(series(self.P[shuffled], cell[shuffled]))
        self.assertEqual(cp.format_result(a).replace("line 1", "line 2"),
                         cp.format_result(b))

    def test_turning_axes_are_followed(self):
        # A monoclinic cell stretched by U(p) = R diag(exp e_i(p)) R^T whose
        # axes turn in the a-c plane by 3 degrees per GPa: the logarithmic
        # principal strains are e_i exactly, so K_i = -de_i/dp.
        beta = math.radians(105.0)
        lattice = np.array([[7.0, 0, 11.0 * math.cos(beta)],
                            [0, 9.0, 0],
                            [0, 0, 11.0 * math.sin(beta)]])
        laws = [lambda p, law=law: family_strain(p, *law) for law in FAMILY]
        cells, directions = [], []
        for p in self.P:
            t = math.radians(20 + 3 * p)
            rot = np.array([[math.cos(t), 0, -math.sin(t)], [0, 1, 0],
                            [math.sin(t), 0, math.cos(t)]])
            u = rot @ np.diag([math.exp(f(p)) for f in laws]) @ rot.T
            g = (u @ lattice).T @ (u @ lattice)
            lengths = np.sqrt(np.diag(g))
            cells.append(list(lengths) + [
                math.degrees(math.acos(g[1, 2] / lengths[1] / lengths[2])),
                math.degrees(math.acos(g[0, 2] / lengths[0] / lengths[2])),
                math.degrees(math.acos(g[0, 1] / lengths[0] / lengths[1]))])
            directions.append(np.linalg.solve(lattice, rot))
        r = cp.compute(series(self.P, cells))
        # By K at the middle pressure: the second law (negative), the first,
        # the third. The first and the third cross in strain between 4 and
        # 8 GPa; their axes, turning together, keep them apart.
        for axis, k in zip(r.axes, (1, 0, 2)):
            np.testing.assert_allclose(axis.k, family_k(self.P, *FAMILY[k]),
                                       rtol=1e-4)
            d = directions[4][:, k]
            d = d / np.linalg.norm(d)
            self.assertAlmostEqual(abs(float(d @ axis.uvw)), 1.0, places=6)


class PascalConventionTest(unittest.TestCase):
    """--pascal against the conventions computed here by other means."""

    # Input deliberately not in pressure order; the first row is the
    # reference and row ceil(10/2) = 5 the middle.
    ORDER = [2, 0, 1, 3, 4, 6, 5, 7, 8, 9]
    P = np.linspace(0.0, 9.0, 10)[ORDER]
    SIGP = np.array([0.02, 0.05, 0.03, 0.04, 0.02, 0.06, 0.03, 0.05, 0.04,
                     0.03])
    N = len(P)

    def cells(self, sigp=SIGP):
        rng = np.random.default_rng(7)
        cell = family_cell(self.P)
        cell[:, :3] *= 1 + 3e-5 * rng.standard_normal((self.N, 3))
        return series(self.P, cell, p_su=sigp)

    def test_against_curve_fit_with_the_stated_conventions(self):
        cells = self.cells()
        calls = []

        def recording(*args, **kwargs):
            calls.append((args, kwargs))
            return curve_fit(*args, **kwargs)

        with mock.patch.object(cp, "curve_fit", recording):
            r = cp.compute(cells, pascal=True)
        self.assertEqual(list(r.p), list(self.P))
        self.assertEqual(r.middle, 4)
        # For an orthorhombic cell M = diag(1/a, 1/b, 1/c), so
        # e = I - M0^-1 Mn = diag(1 - l0/l) and the strain e + e^2/2.
        l = cells.cell[:, :3]
        e = 1 - l[0] / l
        strains = e + e * e / 2
        # Ordered by size at the second row.
        order = np.argsort(strains[1])
        w = 1 / self.SIGP
        pmin = self.P.min()
        for axis, k, (args, kwargs) in zip(r.axes, order, calls):
            y = strains[:, k]
            slope, intercept = np.polyfit(self.P, y, 1, w=np.sqrt(w))
            # The start in the web service's order: eps0 = slope, lambda =
            # intercept.
            np.testing.assert_allclose(
                kwargs["p0"], [slope, intercept, pmin - 0.001, 0.5],
                rtol=1e-9)
            self.assertEqual((kwargs["method"], kwargs["absolute_sigma"]),
                             ("trf", False))
            np.testing.assert_array_equal(kwargs["sigma"], self.SIGP)
            np.testing.assert_allclose(args[2], y, atol=1e-12)
            params, cov = curve_fit(
                lambda p, a, b, c, d: a + b * (p - c) ** d, self.P, y,
                p0=[slope, intercept, pmin - 0.001, 0.5],
                bounds=([-1000, -1000, -1000, 0], [1000, 1000, pmin, 1000]),
                method="trf", sigma=self.SIGP, absolute_sigma=False)
            # The same fit from starts that differ by rounding only (the
            # straight line computed another way): the same result within
            # the fit's own tolerance.
            np.testing.assert_allclose(axis.params, params, rtol=1e-4)
            a, b, c, d = params
            x = self.P[4] - c
            expected = -b * d * x ** (d - 1) * 1e3
            self.assertAlmostEqual(axis.k_middle, expected, places=4)
            grad = np.array([0, -d * x ** (d - 1),
                             b * d * (d - 1) * x ** (d - 2),
                             -b * x ** (d - 1) * (1 + d * math.log(x))]) * 1e3
            self.assertAlmostEqual(axis.k_middle_su,
                                   math.sqrt(grad @ cov @ grad), places=4)
            self.assertEqual(abs(axis.uvw[k]), 1.0)

    def test_volume_slope_over_the_first_volume_with_hc0(self):
        cells = self.cells()
        r = cp.compute(cells, pascal=True)
        v = cells.volume
        # Weighted least squares on rows scaled by sqrt(w), w = 1/sigp; the
        # HC0 sandwich from the scaled design and residuals.
        sw = np.sqrt(1 / self.SIGP)
        x = np.stack([np.ones(self.N), self.P], axis=1) * sw[:, None]
        beta = np.linalg.lstsq(x, v * sw, rcond=None)[0]
        resid = v * sw - x @ beta
        bread = np.linalg.inv(x.T @ x)
        hc0 = bread @ (x.T * resid**2) @ x @ bread
        self.assertAlmostEqual(r.volume_k, -beta[1] / v[0] * 1e3, places=9)
        self.assertAlmostEqual(r.volume_k_su,
                               math.sqrt(hc0[1, 1]) / v[0] * 1e3, places=9)

    def test_equations_of_state_weighted_by_sigp(self):
        cells = self.cells()
        calls = []

        def recording(*args, **kwargs):
            calls.append((args, kwargs))
            return curve_fit(*args, **kwargs)

        with mock.patch.object(cp, "curve_fit", recording):
            r = cp.compute(cells, pascal=True)
        v = cells.volume
        # Starts: V0 = the first V, B0 = -V_first (p_last - p_first) /
        # (V_last - V_first); the third order from the second's result and
        # B' = that B0 / (p_last - p_first); Levenberg-Marquardt, no bounds.
        b0 = -v[0] * (self.P[-1] - self.P[0]) / (v[-1] - v[0])
        (_, bm2), (_, bm3) = calls[3:5]
        np.testing.assert_allclose(bm2["p0"], [v[0], b0], rtol=1e-12)
        np.testing.assert_allclose(
            bm3["p0"], [r.eos[0].v0, r.eos[0].b0,
                        b0 / (self.P[-1] - self.P[0])], rtol=1e-12)
        for kwargs in (bm2, bm3):
            self.assertEqual((kwargs["method"], kwargs["absolute_sigma"]),
                             ("lm", False))
            self.assertNotIn("bounds", kwargs)
            np.testing.assert_array_equal(kwargs["sigma"], self.SIGP)
        # The same minimum found by another minimiser of
        # sum ((p - p(V))/sigp)^2.
        for eos, fn, n in ((r.eos[0], bm3_eulerian, 2),
                           (r.eos[1], bm3_eulerian, 3)):
            def chi2(q):
                bp = q[2] if n == 3 else 4.0
                return np.sum(((self.P - fn(v, q[0], q[1], bp))
                               / self.SIGP) ** 2)
            start = [eos.v0, eos.b0, eos.bp][:n]
            best = minimize(chi2, np.array(start) * 1.001, method="Nelder-Mead",
                            options={"xatol": 1e-9, "fatol": 1e-12,
                                     "maxiter": 20000})
            np.testing.assert_allclose(best.x, start, rtol=1e-5)

    def test_sus_scaled_by_the_residuals(self):
        # Scaling every sigp leaves the web service's s.u.s as they are; the
        # default's s.u.s from the cell s.u.s follow the weights.
        a = cp.compute(self.cells(), pascal=True)
        b = cp.compute(self.cells(sigp=10 * self.SIGP), pascal=True)
        for x, y in zip(a.axes, b.axes):
            self.assertAlmostEqual(x.k_middle_su, y.k_middle_su, places=7)
        self.assertAlmostEqual(a.eos[1].b0_su, b.eos[1].b0_su, places=6)
        cell = self.cells().cell
        su = np.tile([1e-4, 1e-4, 1e-4, 0, 0, 0], (self.N, 1))
        c = cp.compute(series(self.P, cell, cell_su=su))
        d = cp.compute(series(self.P, cell, cell_su=10 * su))
        for x, y in zip(c.axes, d.axes):
            self.assertAlmostEqual(y.k_middle_su / x.k_middle_su, 10, places=3)


class OutputTest(unittest.TestCase):
    P = np.linspace(0.0, 8.0, 9)

    def text(self):
        rng = np.random.default_rng(5)
        cell = family_cell(self.P)
        cell[:, :3] *= 1 + 3e-5 * rng.standard_normal((9, 3))
        return table_text(self.P, cell)

    def test_table_layout(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "p.txt")
            with open(path, "w") as f:
                f.write(self.text())
            for argv, eos in (([], ["BM2", "BM3"]),
                              (["--pascal"], ["BM2", "BM3"]),
                              (["--pc", "0.5"], ["BM2", "BM3", "BM3pc"])):
                with self.subTest(argv=argv):
                    status, out, err = run_main([path] + argv)
                    self.assertEqual((status, err), (0, ""))
                    body = [l for l in out.splitlines()
                            if not l.startswith("# ")]
                    self.assertEqual(body[0],
                                     "#axis K su u v w eps0 lambda pc nu")
                    self.assertEqual([l.split()[0] for l in body[1:5]],
                                     ["X1", "X2", "X3", "V"])
                    self.assertEqual([len(l.split()) for l in body[1:5]],
                                     [10, 10, 10, 3])
                    self.assertEqual(body[5], "#eos B0 su V0 su Bp su pc")
                    rows = body[6:6 + len(eos)]
                    self.assertEqual([l.split()[0] for l in rows], eos)
                    self.assertEqual(rows[0].split()[5:7], ["4.0000", "NaN"])
                    rest = body[6 + len(eos):]
                    self.assertEqual(rest[0], "#p K1 K2 K3 su1 su2 su3")
                    self.assertEqual(len(rest), 10)
                    for line in body[1:]:
                        for field in line.split()[1:]:
                            if not line.startswith("#") and field != "NaN":
                                self.assertRegex(field, r"^-?\d+\.\d{4}$")

    def test_output_file_and_figure(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "p.txt")
            with open(path, "w") as f:
                f.write(self.text())
            out_path = os.path.join(tmp, "k.txt")
            fig = os.path.join(tmp, "k.png")
            status, out, err = run_main([path, "-o", out_path, "--plot",
                                         fig])
            self.assertEqual((status, out, err), (0, "", ""))
            with open(out_path) as f:
                written = f.read()
            r = cp.compute(tables.parse_cells(self.text(), path))
            self.assertEqual(written, cp.format_result(r))
            with open(fig, "rb") as f:
                self.assertEqual(f.read(8), PNG_MAGIC)

    def test_errors(self):
        rows = ("#ID a ae b be c ce alpha alphae beta betae gamma gammae v "
                "ve rfactor\n")
        row = ("%s 8.00000 0.00010 10.00000 0.00010 12.00000 0.00010 "
               "90.00000 0.00000 90.00000 0.00000 90.00000 0.00000 "
               "960.00000 0.10000 0.03000\n")
        cases = [
            ("four rows", table_text(self.P[:4], orthorhombic(
                *[LAWS[k][0](self.P[:4]) for k in LAWS])),
             "at least 5"),
            ("identifier", rows + row % "0.1" + row % "P2GPa" + row % "0.3",
             "line 3: the identifier is not a number: P2GPa"),
            ("pascal fit", table_text(self.P, orthorhombic(
                *[LAWS[k][0](self.P) for k in LAWS]), p_su=0),
             "the fit of X"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bad.txt")
            for name, text, message in cases:
                with self.subTest(name):
                    with open(path, "w") as f:
                        f.write(text)
                    status, out, err = run_main(
                        [path] + (["--pascal"] if name == "pascal fit"
                                  else []))
                    self.assertEqual(status, 2)
                    self.assertIn(path, err)
                    self.assertIn(message, err)
                    self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
