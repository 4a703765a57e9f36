"""Tests of `scxseries compression`: synthetic pressure series with known
compressibilities and equations of state, and the web service's conventions
computed independently.

Run: /usr/bin/python3 -B -m unittest discover -s tools -p 'test_*.py'
"""

import math
import os
import re
import tempfile
import types
import unittest
from unittest import mock

import numpy as np
from scipy.optimize import brentq, curve_fit, minimize

import scxtest  # noqa: E402
from scxseries import compression as cp
from scxseries import eos as eq
from scxseries import fits, tables
from scxseries.packages import optimize, plt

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
                (True, eq.fit_eos_pascal(self.P, v, sigp))):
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
        np.testing.assert_allclose(eq.bm3_pc(v, 1000, 50, 5.5, 0.0),
                                   bm3_eulerian(v, 1000, 50, 5.5), rtol=1e-12)
        np.testing.assert_allclose(eq.bm3(v, 1000, 50, 5.5),
                                   bm3_eulerian(v, 1000, 50, 5.5), rtol=1e-12)
        # At V0 it gives P; a series above a transition at 2 GPa made from
        # the form is fitted back with P held.
        self.assertAlmostEqual(float(eq.bm3_pc(900.0, 900.0, 60, 4.5, 2.0)),
                               2.0)
        p = np.linspace(2.5, 10.0, 9)
        vp = volumes(eq.bm3_pc, p, 900.0, 60.0, 4.5, 2.0)
        cells = series(p, self.cubic(p, vp))
        for pascal, eos in (
                (False, cp.compute(cells, pc=2.0).eos),
                (True, eq.fit_eos_pascal(p, vp, None, pc=2.0))):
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

        with mock.patch.object(optimize, "curve_fit", recording):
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
            self.assertEqual((kwargs["method"], kwargs["absolute_sigma"],
                              kwargs["maxfev"]), ("trf", False, 100000))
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

        with mock.patch.object(optimize, "curve_fit", recording):
            r = cp.compute(cells, pascal=True)
        v = cells.volume
        # Starts: V0 = the first V, B0 = -V_first (p_last - p_first) /
        # (V_last - V_first); the third order from the second's result and
        # B' = that B0 / (p_last - p_first); Levenberg-Marquardt, no bounds,
        # at most 5000 evaluations.
        b0 = -v[0] * (self.P[-1] - self.P[0]) / (v[-1] - v[0])
        (_, bm2), (_, bm3) = calls[3:5]
        np.testing.assert_allclose(bm2["p0"], [v[0], b0], rtol=1e-12)
        np.testing.assert_allclose(
            bm3["p0"], [r.eos[0].v0, r.eos[0].b0,
                        b0 / (self.P[-1] - self.P[0])], rtol=1e-12)
        for kwargs in (bm2, bm3):
            self.assertEqual((kwargs["method"], kwargs["absolute_sigma"],
                              kwargs["maxfev"]), ("lm", False, 5000))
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
        # default's s.u.s from the cell s.u.s follow the weights, times
        # sqrt(chi2/nu) where that exceeds 1 (never divided by it): s.u.s ten
        # times larger divide chi2/nu by 100.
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
            self.assertGreater(x.chi2nu, 1)
            self.assertAlmostEqual(y.chi2nu, x.chi2nu / 100, delta=1e-6
                                   * x.chi2nu)
            self.assertAlmostEqual(
                y.k_middle_su / x.k_middle_su,
                10 * math.sqrt(max(1, y.chi2nu) / x.chi2nu), places=3)


# What standard error says of the family's b, which lengthens under
# pressure: no linearised BM3 describes it, whatever the method.
NLC_B = (r"b lengthens under pressure \(negative linear compressibility\), "
         r"which a linearised BM3 cannot describe: the fit of the linearised "
         r"BM3 of b ends at M0 = -\d+(\.\d+)? GPa, not a positive modulus")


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
                    # b lengthens: its row is NaN, said on standard error.
                    self.assertEqual(status, 1)
                    self.assertRegex(err, r"^scxseries: %s: %s\n$"
                                     % (re.escape(path), NLC_B))
                    body = [l for l in out.splitlines()
                            if not l.startswith("# ")]
                    self.assertEqual(body[0],
                                     "#axis K su u v w eps0 lambda pc nu")
                    self.assertEqual([l.split()[0] for l in body[1:5]],
                                     ["X1", "X2", "X3", "V"])
                    self.assertEqual([len(l.split()) for l in body[1:5]],
                                     [10, 10, 10, 3])
                    self.assertEqual(body[5],
                                     "#eos B0 su V0 su Bp su pc Bpp su chi2")
                    rows = body[6:6 + len(eos)]
                    self.assertEqual([l.split()[0] for l in rows], eos)
                    self.assertEqual([len(l.split()) for l in rows],
                                     [11] * len(eos))
                    # BM2: B' fixed, no s.u.; B'' only for BM4.
                    self.assertEqual(rows[0].split()[5:7], ["4.0000", "NaN"])
                    self.assertEqual(rows[0].split()[8:10], ["NaN", "NaN"])
                    corr = body[6 + len(eos):7 + 2 * len(eos)]
                    self.assertEqual(corr[0],
                                     "#eos-corr r(B0,V0) r(B0,Bp) r(V0,Bp)")
                    self.assertEqual([l.split()[0] for l in corr[1:]], eos)
                    # BM2 fixes B': no correlation with it.
                    self.assertEqual(corr[1].split()[2:], ["NaN", "NaN"])
                    rest = body[7 + 2 * len(eos):]
                    self.assertEqual(rest[0], "#axis-eos M0 su Mp su l0 su")
                    self.assertEqual([l.split()[0] for l in rest[1:4]],
                                     ["a", "b", "c"])
                    self.assertEqual(rest[2].split()[1:], ["NaN"] * 6)
                    self.assertEqual(rest[4],
                                     "#p K1 K2 K3 su1 su2 su3 KV suV")
                    self.assertEqual([len(l.split()) for l in rest[5:]],
                                     [9] * 9)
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
            self.assertEqual((status, out), (1, ""))
            self.assertRegex(err, r"^scxseries: %s: %s\n$"
                             % (re.escape(path), NLC_B))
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
            ("one pressure", table_text(np.full(6, 2.0), family_cell(
                self.P[:6])), "the pressure does not vary"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bad.txt")
            for name, text, message in cases:
                with self.subTest(name):
                    with open(path, "w") as f:
                        f.write(text)
                    status, out, err = run_main([path])
                    self.assertEqual(status, 2)
                    self.assertIn(path, err)
                    self.assertIn(message, err)
                    self.assertEqual(out, "")


REALDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                        "tests", "data", "realdata", "series")


def realdata(name):
    """The numeric rows of a fixture (lines that begin with a number)."""
    rows = []
    with open(os.path.join(REALDATA, name)) as f:
        for line in f:
            fields = line.split()
            if fields and tables.parse_number(fields[0]) is not None:
                rows.append([float(x) for x in fields])
    return np.array(rows)


def quartz():
    """p, s.u.(p), V, s.u.(V) of Angel et al. (1997): columns P V SigP SigV."""
    p, v, sp, sv = realdata("PV_quartz.dat").T
    return p, sp, v, sv


def topaz():
    """p, s.u.(p), V, s.u.(V) and the lengths a, b, c with their s.u.s
    (n x 3 each) of Gatta et al. (2014): columns P sigmaP V sigmaV a sigmaA
    b sigmaB c sigmaC."""
    t = realdata("PV_topaz.dat")
    return t[:, 0], t[:, 1], t[:, 2], t[:, 3], t[:, 4:10:2], t[:, 5:10:2]


def volume_table(p, sp, v, sv):
    return "".join("%r %r %r %r\n" % row for row in zip(p, sp, v, sv))


def fitted(name, p, sp, v, sv, **options):
    """eq.fit of the named form from the straight line's start."""
    v0, k0 = eq.start_line(p, v)
    return eq.fit(name, p, v, sp, sv, [v0, k0, 4.0, -0.1], **options)


def modulus_derivatives(name, params, h=0.05):
    """K, dK/dp and d2K/dp2 at p = 0 by central differences over the
    pressures -h, 0, h, each volume found by root finding."""
    v0 = params[0]
    ks = []
    for p in (-h, 0.0, h):
        v = brentq(lambda x: eq.pressure(name, x, params) - p, 0.7 * v0,
                   1.3 * v0, xtol=1e-14)
        ks.append(float(eq.modulus(name, v, params)))
    return ks[1], (ks[2] - ks[0]) / (2 * h), (ks[2] - 2 * ks[1] + ks[0]) / h**2


class PiecesTest(unittest.TestCase):
    """Parts of the result that the tables above do not show."""

    P = np.linspace(0.0, 8.0, 9)

    def test_figure_titles_name_the_method(self):
        cells = series(self.P, family_cell(self.P), p_su=np.full(9, 0.01))
        for pascal, title in (
                (False, "Compression, reference p = 0 GPa (the lowest)"),
                (True, "Compression (web service conventions), reference "
                       "p = 0 GPa")):
            with self.subTest(pascal=pascal):
                fig = cp.draw(cp.compute(cells, pascal=pascal))
                self.assertEqual(fig._suptitle.get_text(), title)
                plt.close(fig)

    def test_an_equation_without_a_fit_gives_nan_rows(self):
        k, su = eq.eos_compressibility(types.SimpleNamespace(fit=None),
                                       [0.5, 1.0, 2.0], (100.0, 200.0))
        self.assertEqual((len(k), len(su)), (3, 3))
        self.assertTrue(np.all(np.isnan(k)) and np.all(np.isnan(su)))

    def test_a_row_without_su_pins_nothing(self):
        # An s.u.(p) of 0 is a missing one, not a pin.
        r = types.SimpleNamespace(p_su=np.array([0.0, 0.1, 0.1, 0.1, 0.1]))
        self.assertIsNone(cp._lopsided_row(r))
        r.p_su[0] = 1e-7
        self.assertEqual(cp._lopsided_row(r), 0)

    def test_a_fit_that_fails_names_its_form(self):
        p = np.linspace(0.0, 4.0, 6)
        v = np.full(6, math.nan)  # nothing to fit
        start = [1000.0, 50.0, 4.0, 0.0]
        for fit in (lambda: eq.fit("BM3", p, v, None, None, start),
                    lambda: eq.fit_unscaled("BM3", p, v, None, start)):
            with self.assertRaisesRegex(cp.FitFailure,
                                        r"^the fit of BM3 did "):
                fit()

    def test_a_logarithmic_law_stops_at_the_lowest_nu(self):
        p = np.linspace(0.0, 6.0, 10)
        _, _, at_limit = fits.fit_empirical("X1", p, -0.01 * np.log(p + 1.0))
        self.assertEqual(at_limit, "nu = %g" % fits.NU_MIN)


class FormsTest(unittest.TestCase):
    """The equations of state against closed forms written here."""

    V0, K0, KP, KPP = 100.0, 40.0, 5.0, -0.3
    V = np.linspace(70.0, 104.0, 12)

    def test_pressure_and_modulus_against_closed_forms(self):
        v0, k0, kp, kpp = self.V0, self.K0, self.KP, self.KPP
        v = self.V
        f = ((v0 / v) ** (2 / 3) - 1) / 2
        x = (v / v0) ** (1 / 3)
        # The fourth order as Angel (2000) writes it, eq. 3.6.
        b4 = 1.5 * (k0 * kpp + (kp - 4) * (kp - 3) + 35 / 9)
        cases = {
            "BM2": 3 * k0 * f * (1 + 2 * f) ** 2.5,
            "BM3": bm3_eulerian(v, v0, k0, kp),
            "BM4": 3 * k0 * f * (1 + 2 * f) ** 2.5
            * (1 + 1.5 * (kp - 4) * f + b4 * f * f),
            # Vinet, Ferrante, Rose & Smith (1987), exact.
            "Vinet": 3 * k0 * (1 - x) / x**2 * np.exp(1.5 * (kp - 1)
                                                      * (1 - x)),
            # Murnaghan from V = V0 (1 + K' p/K0)^(-1/K').
            "Murnaghan": k0 / kp * ((v0 / v) ** kp - 1),
        }
        for name, p in cases.items():
            with self.subTest(name):
                params = [v0, k0, kp, kpp]
                np.testing.assert_allclose(eq.pressure(name, v, params), p,
                                           rtol=1e-12, atol=1e-12)
                # K = -V dp/dV by central differences.
                h = 1e-5 * v
                k = -v * (eq.pressure(name, v + h, params)
                          - eq.pressure(name, v - h, params)) / (2 * h)
                np.testing.assert_allclose(eq.modulus(name, v, params), k,
                                           rtol=1e-7)
        # The third order referred to pc = 2 GPa: K = -V dp/dV too.
        h = 1e-5 * v
        np.testing.assert_allclose(
            eq.modulus("BM3pc", v, [v0, k0, kp, 0], pc=2.0),
            -v * (eq.bm3_pc(v + h, v0, k0, kp, 2.0)
                  - eq.bm3_pc(v - h, v0, k0, kp, 2.0)) / (2 * h), rtol=1e-7)
        # Murnaghan: V(p) = V0 (1 + K' p/K0)^(-1/K') and K = K0 + K' p
        # exactly.
        p = np.linspace(-2.0, 12.0, 8)
        vp = v0 * (1 + kp * p / k0) ** (-1 / kp)
        np.testing.assert_allclose(
            eq.pressure("Murnaghan", vp, [v0, k0, kp, 0]), p, atol=1e-12)
        np.testing.assert_allclose(
            eq.modulus("Murnaghan", vp, [v0, k0, kp, 0]), k0 + kp * p,
            rtol=1e-12)

    def test_k_prime_and_k_second_at_zero_pressure(self):
        # dK/dp and d2K/dp2 at p = 0 of each form: K' as given; K'' as given
        # by BM4, implied by BM3 (-((K'-4)(K'-3) + 35/9)/K0) and BM2
        # (-35/(9 K0)), 0 for Murnaghan.
        k0, kp, kpp = self.K0, self.KP, self.KPP
        cases = (("BM2", 4.0, -35 / (9 * k0)),
                 ("BM3", kp, -((kp - 4) * (kp - 3) + 35 / 9) / k0),
                 ("BM4", kp, kpp),
                 ("Vinet", kp, None),
                 ("Murnaghan", kp, 0.0))
        for name, expected_kp, expected_kpp in cases:
            with self.subTest(name):
                k, dk, d2k = modulus_derivatives(
                    name, [self.V0, k0, 4.0 if name == "BM2" else kp, kpp])
                self.assertAlmostEqual(k, k0, places=9)
                self.assertAlmostEqual(dk, expected_kp, places=4)
                if expected_kpp is not None:
                    self.assertAlmostEqual(d2k, expected_kpp, places=3)

    def test_each_form_fitted_back(self):
        p = np.linspace(0.0, 9.0, 10)
        for name in ("BM2", "BM3", "BM4", "Vinet", "Murnaghan"):
            params = [self.V0, self.K0, 4.0 if name == "BM2" else self.KP,
                      self.KPP if name == "BM4" else 0.0]
            v = volumes(lambda x, *q: eq.pressure(name, x, q), p, *params)
            sp, sv = np.full(10, 0.01), np.full(10, 0.005)
            for v0 in (None, self.V0):
                with self.subTest(name, v0=v0):
                    f = fitted(name, p, sp, v, sv, v0=v0)
                    free = eq.FREE[name]
                    np.testing.assert_allclose(
                        f.params[np.array(free)],
                        np.array(params)[np.array(free)], rtol=1e-6)
                    self.assertLess(f.chi2, 1e-6)
                    self.assertEqual(f.su[0] == 0, v0 is not None)
                    self.assertEqual(np.isnan(f.su[2]), name == "BM2")
                    self.assertEqual(np.isnan(f.su[3]), name != "BM4")


class EffectiveVarianceTest(unittest.TestCase):
    """The weighted fit as EosFit makes it, on quartz (Angel et al. 1997)."""

    def test_weights_settle_and_the_covariance_is_theirs(self):
        p, sp, v, sv = quartz()
        f = fitted("BM3", p, sp, v, sv)
        # The weights of the final curve give the same fit again.
        sigma = np.sqrt(sp**2 + (f.modulus(v) / v * sv) ** 2)
        q, cov = curve_fit(lambda x, a, b, c: bm3_eulerian(x, a, b, c), v,
                           p, p0=f.params[:3], sigma=sigma,
                           absolute_sigma=True)
        np.testing.assert_allclose(q, f.params[:3], rtol=1e-7)
        chi2 = np.sum(((p - bm3_eulerian(v, *q)) / sigma) ** 2) / (len(p) - 3)
        self.assertAlmostEqual(f.chi2, chi2, places=6)
        np.testing.assert_allclose(f.su[:3],
                                   np.sqrt(np.diag(cov) * max(1, chi2)),
                                   rtol=1e-4)

    def test_sus_scaled_by_sqrt_chi2_only_above_one(self):
        p, sp, v, sv = quartz()
        a = fitted("BM3", p, sp, v, sv)
        self.assertLess(a.chi2, 1)  # quartz: 0.95, the s.u.s as they are
        # s.u.s a fifth as large: chi2 25 times, the s.u.s scaled back.
        b = fitted("BM3", p, sp / 5, v, sv / 5)
        self.assertAlmostEqual(b.chi2 / a.chi2, 25, places=4)
        np.testing.assert_allclose(b.params, a.params, rtol=1e-7)
        np.testing.assert_allclose(b.su[:3], a.su[:3] * math.sqrt(a.chi2),
                                   rtol=1e-4)


def rounded_as(value, published, su):
    """True when value lies within one unit of the published last digit of
    the published value, the unit being the published s.u.'s last digit."""
    unit = 10 ** math.floor(math.log10(su) + 1e-9)
    return abs(value - published) <= unit + 1e-12


class PublishedValuesTest(unittest.TestCase):
    """Third-order Birch-Murnaghan fits against the papers' values."""

    def test_quartz(self):
        # Angel et al. (1997): V0 112.981(2), K0 37.12(9), K' 5.99(4).
        status, out, err = run_text(volume_table(*quartz()),
                                    ["--eos", "bm3"])
        self.assertEqual((status, err), (0, ""))
        row = next(l for l in out.splitlines() if l.startswith("BM3 "))
        b0, b0_su, v0, v0_su, bp, bp_su = map(float, row.split()[1:7])
        for value, published, su in ((v0, 112.981, 0.002),
                                     (v0_su, 0.002, 0.001),
                                     (b0, 37.12, 0.09), (b0_su, 0.09, 0.01),
                                     (bp, 5.99, 0.04), (bp_su, 0.04, 0.01)):
            self.assertTrue(rounded_as(value, published, su),
                            (value, published))

    def test_topaz(self):
        # Gatta et al. (2014): K0 158(4) GPa, K' 3.3(3); beta0 of a, b, c
        # 2.28(6), 1.52(4), 2.52(7) TPa^-1 (linearised BM3). The file
        # merges two data sets; the fit agrees within the combined s.u.s,
        # with chi2 well above 1 (the s.u.s scaled by its root).
        p, sp, v, sv, length, length_su = topaz()
        f = fitted("BM3", p, sp, v, sv)
        self.assertGreater(f.chi2, 10)
        for value, su, published, published_su in (
                (f.params[1], f.su[1], 158, 4), (f.params[2], f.su[2], 3.3,
                                                 0.3)):
            self.assertLess(abs(value - published), math.hypot(
                su, published_su))
        cells = tables.parse_series("".join(
            "%r %r %r %r %r %r %r %r 90 0 90 0 90 0\n"
            % (x, s, l[0], u[0], l[1], u[1], l[2], u[2])
            for x, s, l, u in zip(p, sp, length, length_su)), "topaz")
        r = cp.compute(cells)
        self.assertEqual(r.failures, [])
        for (name, e), published, su in zip(r.axis_eos, (2.28, 1.52, 2.52),
                                            (0.06, 0.04, 0.07)):
            m0, m0_su = eq.linear_modulus(e)[:2]
            with self.subTest(name):
                self.assertLess(abs(1e3 / m0 - published), su)
                # M0 = 3 K0 of l^3.
                lone = fitted("BM3", p, sp, length[:, "abc".index(name)] ** 3,
                              3 * length[:, "abc".index(name)] ** 2
                              * length_su[:, "abc".index(name)])
                self.assertAlmostEqual(m0, 3 * lone.params[1], places=6)
                self.assertAlmostEqual(m0_su, 3 * lone.su[1], places=6)


def tables_of(out):
    """The tables of a text output: {header's first name (without "#"):
    {first field of each row: the other fields}}."""
    found, rows = {}, None
    for line in out.splitlines():
        if line.startswith("# ") or not line.strip():
            continue
        fields = line.split()
        if line.startswith("#"):
            rows = found.setdefault(fields[0][1:], {})
        else:
            rows[fields[0]] = fields[1:]
    return found


def run_text(text, argv):
    """Runs `scxseries compression FILE ARGV...` on a file holding text."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "p.txt")
        with open(path, "w") as f:
            f.write(text)
        status, out, err = run_main([path] + argv)
        return status, out, err.replace(path, "FILE")


class VolumeRowTest(unittest.TestCase):
    """Axes l_i = l0_i (V/V0)^w_i with w1 + w2 + w3 = 1 and V on a known
    third-order equation: K_i = w_i / B exactly, so K1 + K2 + K3 = 1/B."""

    W = (-0.1, 0.4, 0.7)
    V0, B0, BP = 1000.0, 40.0, 6.0
    P = np.linspace(0.0, 6.0, 9)

    def cells(self):
        v = volumes(bm3_eulerian, self.P, self.V0, self.B0, self.BP)
        cell = orthorhombic(*[l0 * (v / self.V0) ** w
                              for l0, w in zip(L0, self.W)])
        return series(self.P, cell, p_su=np.full(9, 0.01))

    def test_v_row_is_one_over_b_of_the_first_equation(self):
        for forms in (("BM3", "BM2"), ("BM2", "BM3")):
            with self.subTest(forms=forms):
                r = cp.compute(self.cells(), forms=forms)
                first = r.eos[0]
                self.assertEqual(first.name, forms[0])
                # 1/B at each pressure from the fitted parameters.
                v = volumes(lambda x, *q: first.curve(x), self.P, first.v0)
                b = -v * (first.curve(v * (1 + 1e-6))
                          - first.curve(v * (1 - 1e-6))) / (2e-6 * v)
                np.testing.assert_allclose(r.kv, 1e3 / b, rtol=1e-6)
                self.assertAlmostEqual(r.volume_k, r.kv[r.middle], places=12)
                self.assertAlmostEqual(r.volume_k_su, r.kv_su[r.middle],
                                       places=12)
        # With the law's own form first, the V row is K1 + K2 + K3.
        r = cp.compute(self.cells(), forms=("BM3",))
        self.assertAlmostEqual(r.volume_k, sum(r.k_middle),
                               delta=1e-3 * r.volume_k)
        v = volumes(bm3_eulerian, self.P, self.V0, self.B0, self.BP)
        h = 1e-6 * v
        b = -v * (bm3_eulerian(v + h, self.V0, self.B0, self.BP)
                  - bm3_eulerian(v - h, self.V0, self.B0, self.BP)) / (2 * h)
        np.testing.assert_allclose(r.kv, 1e3 / b, rtol=1e-6)

    def test_su_of_kv_from_the_covariance(self):
        # Noisy pressures: the s.u. of 1/B at p from the covariance of V0,
        # B0, B', checked against sampling the parameters.
        rng = np.random.default_rng(3)
        cells = self.cells()
        cells.x = cells.x + 0.01 * rng.standard_normal(9)
        r = cp.compute(cells, forms=("BM3",))
        fit = r.eos[0].fit
        draws = rng.multivariate_normal(fit.params[:3], fit.cov[:3, :3],
                                        size=400)
        at = r.p[r.middle]
        k = []
        for v0, b0, bp in draws:
            v = brentq(lambda x: bm3_eulerian(x, v0, b0, bp) - at, 500, 1500)
            h = 1e-6 * v
            k.append(1e3 * 2 * h / (-v * (bm3_eulerian(v + h, v0, b0, bp)
                                          - bm3_eulerian(v - h, v0, b0, bp))))
        self.assertAlmostEqual(r.volume_k_su, np.std(k), delta=0.15 * np.std(k))


class InputsTest(unittest.TestCase):
    """The volume-only and fourteen-column formats, --pressures, --eos,
    --v0 and their errors."""

    P = np.linspace(0.0, 8.0, 9)

    def test_volume_su_of_the_fourteen_columns(self):
        cell = np.array([[7.6, 9.9, 16.4, 84.0, 102.0, 95.0]])
        su = np.array([[1e-3, 2e-3, 3e-3, 0.02, 0.03, 0.04]])
        grad = []
        for k in range(6):
            h = np.zeros(6)
            h[k] = 1e-6
            grad.append((tables.cell_volume(cell + h)[0]
                         - tables.cell_volume(cell - h)[0]) / 2e-6)
        expected = math.sqrt(sum((g * s) ** 2 for g, s in zip(grad, su[0])))
        self.assertAlmostEqual(tables.volume_su(cell, su)[0], expected,
                               places=7)

    def test_formats_give_the_same_equations(self):
        v = volumes(bm3_eulerian, self.P, 1000.0, 50.0, 5.5)
        a = v ** (1 / 3)
        sp, sa = np.full(9, 0.02), np.full(9, 1e-4)
        sv = tables.volume_su(orthorhombic(a, a, a),
                              np.stack([sa] * 3 + [np.zeros(9)] * 3, axis=1))
        four = volume_table(self.P, sp, v, sv)
        fourteen = "".join("%r %r %r %r %r %r %r %r 90 0 90 0 90 0\n"
                           % (x, s, l, u, l, u, l, u)
                           for x, s, l, u in zip(self.P, sp, a, sa))
        results = {}
        for name, text in (("four", four), ("fourteen", fourteen)):
            status, out, err = run_text(text, [])
            self.assertEqual((status, err), (0, ""), name)
            results[name] = [l for l in out.splitlines()
                             if l.split()[0] in ("BM2", "BM3")]
            self.assertEqual("#axis K su u v w eps0 lambda pc nu" in out,
                             name == "fourteen")
            self.assertEqual("#axis-eos" in out, name == "fourteen")
            self.assertIn("# volumes: " + (
                tables.VOLUME_GIVEN if name == "four" else
                tables.VOLUME_FROM_CELL_SU) + "\n", out)
        self.assertEqual(results["four"], results["fourteen"])
        self.assertIn("\n#p KV suV\n", run_text(four, [])[1])

    def test_pressures_from_the_cifs(self):
        cell_row = ("%s 8.00000 0.00010 10.00000 0.00010 12.00000 0.00010 "
                    "90.00000 0.00000 90.00000 0.00000 90.00000 0.00000 "
                    "960.00000 0.10000 0.03000\n")
        with tempfile.TemporaryDirectory() as tmp:
            lines = []
            for i, p in enumerate(self.P):
                name = "Q_%d" % i
                work = os.path.join(tmp, name, "struct", "tmp")
                os.makedirs(work)
                with open(os.path.join(work, "x.cif"), "w") as f:
                    f.write("data_x\n_diffrn_ambient_pressure %d(%d)\n"
                            % (p * 1e6, 20000))
                scale = math.exp(-p / 300)
                lines.append(cell_row.replace("8.00000", "%.5f" % (8 * scale))
                             .replace("10.00000", "%.5f" % (10 * scale))
                             .replace("12.00000", "%.5f" % (12 * scale))
                             % name)
            table = os.path.join(tmp, "cells.txt")
            with open(table, "w") as f:
                f.write("".join(lines))
            r = cp.compute(cp.read_pressures(
                tables.parse_cells("".join(lines), "t", numeric=False), tmp,
                "t"))
            np.testing.assert_allclose(r.p, self.P)
            np.testing.assert_allclose(r.p_su, 0.02)
            status, out, err = run_main([table, "--pressures", tmp])
            self.assertEqual((status, err), (0, ""))
            # The identifiers are not pressures without --pressures; a
            # dataset without the item is named.
            status, _, err = run_main([table])
            self.assertEqual(status, 2)
            self.assertIn("need --pressures DIR", err)
            with open(os.path.join(tmp, "Q_3", "struct", "tmp", "x.cif"),
                      "w") as f:
                f.write("data_x\n_cell_length_a 8\n")
            status, _, err = run_main([table, "--pressures", tmp])
            self.assertEqual(status, 2)
            self.assertIn("dataset Q_3: ", err)
            self.assertIn("has no _diffrn_ambient_pressure", err)

    def test_usage_errors(self):
        v = volumes(bm3_eulerian, self.P, 1000.0, 50.0, 5.5)
        text = volume_table(self.P, np.full(9, 0.02), v, np.full(9, 0.1))
        for argv, message in ((["--eos", "bm3,bm5"], "'bm5' is not one of"),
                              (["--eos", "bm3pc"], "comes with --pc"),
                              (["--v0", "-1"], "not a positive volume"),
                              (["--v0", "nan"], "not a positive volume")):
            with self.subTest(argv=argv):
                status, out, err = run_text(text, argv)
                self.assertEqual((status, out), (2, ""))
                self.assertIn(message, err)
        status, out, err = run_text(text + "1 2 3\n", [])
        self.assertEqual(status, 2)
        self.assertIn("line 10: a row of this plain format holds 4 numbers",
                      err)

    def test_v0_held_in_the_table(self):
        v = volumes(bm3_eulerian, self.P, 1000.0, 50.0, 5.5)
        text = volume_table(self.P, np.full(9, 0.02), v, np.full(9, 0.1))
        status, out, err = run_text(text, ["--v0", "1000", "--eos",
                                           "vinet,bm4,murnaghan", "--pc",
                                           "1"])
        self.assertEqual((status, err), (0, ""))
        rows = {name: [name] + fields
                for name, fields in tables_of(out)["eos"].items()}
        self.assertEqual(list(rows), ["Vinet", "BM4", "Murnaghan", "BM3pc"])
        self.assertIn("V0 held at 1000.0000 (s.u. 0) but in BM3pc", out)
        for name in ("Vinet", "BM4", "Murnaghan"):
            self.assertEqual(rows[name][3:5], ["1000.0000", "0.0000"])
        # BM3pc's V0 is the volume at pc, fitted.
        self.assertNotEqual(rows["BM3pc"][4], "0.0000")
        self.assertNotEqual(rows["BM4"][9], "NaN")
        self.assertEqual(rows["Vinet"][8:10], ["NaN", "NaN"])


class FailureTest(unittest.TestCase):
    """A fit that does not converge: named on standard error, its row NaN,
    the rest printed, exit status 1."""

    P = np.linspace(0.0, 8.0, 9)

    def test_failed_fits(self):
        text = table_text(self.P, family_cell(self.P))
        real_pascal, real_fit = cp.fit_empirical_pascal, eq.fit

        def pascal_axis(name, *args):
            if name == "X2":
                raise cp.FitFailure("the fit of X2 did not converge (test)")
            return real_pascal(name, *args)

        def no_bm4(name, *args, **kwargs):
            if name == "BM4":
                raise cp.FitFailure("the fit of BM4 did not converge (test)")
            return real_fit(name, *args, **kwargs)

        for argv, patch, row, said in (
                (["--pascal"], ("fit_empirical_pascal", cp, pascal_axis),
                 "X2", "the fit of X2 did not converge (test)"),
                (["--eos", "bm3,bm4"], ("fit", eq, no_bm4), "BM4",
                 "the fit of BM4 did not converge (test)")):
            with self.subTest(argv=argv):
                name, module, fake = patch
                with mock.patch.object(module, name, fake):
                    status, out, err = run_text(text, argv)
                self.assertEqual(status, 1)
                # b, which lengthens, is named after the fits of the axes
                # and of the equations of state.
                self.assertRegex(err, r"^scxseries: FILE: %s\nscxseries: "
                                 r"FILE: %s\n$" % (re.escape(said), NLC_B))
                found = tables_of(out)
                rows = dict(found["axis"], **found["eos"],
                            **found["axis-eos"])
                self.assertEqual(set(rows[row][:2]), {"NaN"})
                if row in found["eos"]:
                    self.assertEqual(set(found["eos-corr"][row]), {"NaN"})
                # The rest is there: the other axes, V, the equations, and
                # the lengths but b.
                for other in ("X1", "X3", "V", "BM3", "a", "c"):
                    self.assertNotIn("NaN", rows[other][:2], other)
                self.assertEqual(set(rows["b"]), {"NaN"})
                self.assertIn("# %s: its row is NaN" % said, out)
                self.assertNotIn("pins the fits", out)
        # A row whose s.u.(p) is a stand-in far below the others is named.
        lopsided = text.replace("0.0000 0.0100", "0.0000 0.0000001", 1)
        with mock.patch.object(cp, "fit_empirical_pascal", pascal_axis):
            status, out, err = run_text(lopsided, ["--pascal"])
        self.assertEqual(status, 1)
        self.assertIn("# the row at p = 0.0000 GPa has s.u.(p) = 1e-07, "
                      "1e+05 times below the median, so that sigma = "
                      "s.u.(p) pins the fits to it", out)


class PascalLimitsTest(unittest.TestCase):
    """The web service's two awkward inputs, which stop after SciPy's
    default number of evaluations, converge with its own limits."""

    def test_awkward_inputs(self):
        for name in ("pascal_sample_p_tricky.tsv",
                     "pascal_sample_p_tricky_v1.tsv"):
            with self.subTest(name):
                status, out, err = run_main(
                    [os.path.join(REALDATA, name), "--pascal"])
                self.assertEqual((status, err), (0, ""))
                self.assertNotIn("NaN NaN", out.split("#eos")[0])


def bm3_modulus(v, v0, b0, bp):
    """K = -V dp/dV of the third-order Birch-Murnaghan equation in the
    Eulerian strain: K0 (1 + 2f)^(5/2) (1 + (3K' - 5) f
    + 27/2 (K' - 4) f^2)."""
    f = ((v0 / v) ** (2.0 / 3.0) - 1) / 2
    return b0 * (1 + 2 * f) ** 2.5 * (1 + (3 * bp - 5) * f
                                      + 13.5 * (bp - 4) * f * f)


class PressureSuTest(unittest.TestCase):
    """s.u.(p) in the fits of the principal strains: orthorhombic series
    whose axes follow known linearised BM3 equations (l^3 a BM3 with
    V0 = l0^3, B0 = M0/3, B' = M'/3), measured with s.u.(p) 0.03 GPa and
    cell s.u.s 0.0006 A, at 12 pressures to 6 GPa. Over many series the
    misfit (K - true K)/s.u. at the middle row scatters as a standard
    normal when the s.u.s are honest."""

    # (l0 / A, M0 / GPa, M') of a, b, c.
    AXES = ((8.0, 90.0, 15.0), (10.0, 200.0, 10.0), (12.0, 450.0, 12.0))
    P = np.linspace(0.0, 6.0, 12)
    P_SU, LENGTH_SU = 0.03, 0.0006
    SERIES = 40

    def true_k(self, p, l0, m0, mp):
        """-(1/l) dl/dp = 1/(3 K) of l^3 at pressure p, TPa^-1."""
        v = volumes(bm3_eulerian, [p], l0**3, m0 / 3, mp / 3)[0]
        return 1e3 / (3 * bm3_modulus(v, l0**3, m0 / 3, mp / 3))

    def spreads(self):
        """The standard deviation over the series of (K - true K)/s.u. at
        the middle row, for a, b, c."""
        rng = np.random.default_rng(2024)
        n = len(self.P)
        lengths = np.stack([volumes(bm3_eulerian, self.P, l0**3, m0 / 3,
                                    mp / 3) ** (1 / 3)
                            for l0, m0, mp in self.AXES], axis=1)
        su = np.tile([self.LENGTH_SU] * 3 + [0.0] * 3, (n, 1))
        z = []
        for _ in range(self.SERIES):
            p = self.P + self.P_SU * rng.standard_normal(n)
            measured = lengths + self.LENGTH_SU * rng.standard_normal((n, 3))
            r = cp.compute(series(p, orthorhombic(*measured.T),
                                  p_su=np.full(n, self.P_SU), cell_su=su))
            self.assertEqual(r.failures, [])
            row = [0.0] * 3
            for axis in r.axes:
                k = int(np.argmax(np.abs(axis.uvw)))
                row[k] = ((axis.k_middle - self.true_k(r.p[r.middle],
                                                       *self.AXES[k]))
                          / axis.k_middle_su)
            z.append(row)
        return np.std(z, axis=0, ddof=1)

    def test_misfit_over_su_scatters_as_a_standard_normal(self):
        # The truth's modulus is -V dp/dV of the truth's p(V).
        v = np.linspace(800.0, 1000.0, 5)
        h = 1e-5 * v
        np.testing.assert_allclose(
            bm3_modulus(v, 1000.0, 30.0, 5.0),
            -v * (bm3_eulerian(v + h, 1000.0, 30.0, 5.0)
                  - bm3_eulerian(v - h, 1000.0, 30.0, 5.0)) / (2 * h),
            rtol=1e-7)
        after = self.spreads()
        # The fits weighted by the cell s.u.s alone, as before s.u.(p)
        # entered them.
        def cell_su_only(name, p, e, su, p_su):
            return fits.fit_empirical(name, p, e, su)
        with mock.patch.object(cp, "fit_empirical_effective", cell_su_only):
            before = self.spreads()
        print("\nspread of (K - true K)/s.u. at the middle row over %d "
              "series, a b c: weights from the cell s.u.s alone %s; with "
              "s.u.(p) %s" % (self.SERIES,
                              " ".join("%.2f" % x for x in before),
                              " ".join("%.2f" % x for x in after)))
        for name, x in zip("abc", after):
            self.assertTrue(0.7 <= x <= 1.4, (name, x))
        self.assertGreater(max(before), 1.4)


class EffectiveVarianceStrainTest(unittest.TestCase):
    """fits.fit_empirical_effective against the effective variance and
    chi2/nu computed here from its result."""

    P = np.linspace(0.0, 6.0, 10)
    LAW = (-0.02, 2.0, 0.5)  # family_strain's (lambda, c, nu)

    def data(self, e_su, p_su, seed=4):
        rng = np.random.default_rng(seed)
        p = self.P + p_su * rng.standard_normal(len(self.P))
        e = family_strain(self.P, *self.LAW) + e_su * rng.standard_normal(
            len(self.P))
        return p, e

    def test_the_weights_are_those_of_the_final_curve(self):
        for e_su, p_su in ((1e-5, 0.03), (1e-4, 0.01), (2e-4, 0.0)):
            with self.subTest(e_su=e_su, p_su=p_su):
                p, e = self.data(e_su, p_su)
                su, psu = np.full(len(p), e_su), np.full(len(p), p_su)
                params, cov, _, chi2nu, settled = \
                    fits.fit_empirical_effective("X1", p, e, su, psu)
                self.assertTrue(settled)
                eps0, lam, pc, nu = params
                # sigma^2 = su^2 + (de/dp su(p))^2, de/dp = lambda nu
                # (p - pc)^(nu - 1).
                sigma = np.sqrt(su**2 + (lam * nu * (p - pc) ** (nu - 1)
                                         * psu) ** 2)
                curve = eps0 + lam * (p - pc) ** nu
                self.assertAlmostEqual(
                    chi2nu, np.sum(((e - curve) / sigma) ** 2) / (len(p) - 4),
                    delta=1e-9 * chi2nu)
                # Fitted again with those weights: the same curve, within
                # the settling tolerance, and the covariance theirs, times
                # chi2/nu where that exceeds 1.
                again, cov_w, _ = fits.fit_empirical("X1", p, e, sigma)
                np.testing.assert_allclose(
                    fits.empirical(p, *again), curve,
                    atol=2 * fits.EFFECTIVE_SETTLED * float(np.min(sigma)))
                k, k_su = fits.compressibility(p, params, cov)
                _, k_su_w = fits.compressibility(p, again, cov_w)
                np.testing.assert_allclose(
                    k_su, k_su_w * math.sqrt(max(1.0, chi2nu)), rtol=1e-2)
                np.testing.assert_allclose(
                    k, family_k(p, *self.LAW), atol=5 * float(np.max(k_su)))

    def test_sus_scaled_up_by_chi2_never_down(self):
        # s.u.s a fifth as large: chi2/nu 25 times, the same fit, and the
        # s.u.s back where they were once chi2/nu exceeds 1.
        # The s.u.s given twice the scatter: chi2/nu near 1/4.
        p, e = self.data(5e-5, 0.01)
        su, psu = np.full(len(p), 1e-4), np.full(len(p), 0.02)
        a = fits.fit_empirical_effective("X1", p, e, su, psu)
        b = fits.fit_empirical_effective("X1", p, e, su / 5, psu / 5)
        self.assertLess(a[3], 1)
        self.assertGreater(b[3], 1)
        self.assertAlmostEqual(b[3] / a[3], 25, delta=0.01)
        _, k_su_a = fits.compressibility(p, a[0], a[1])
        _, k_su_b = fits.compressibility(p, b[0], b[1])
        np.testing.assert_allclose(k_su_b, k_su_a / 5 * math.sqrt(b[3]),
                                   rtol=1e-2)

    def test_the_output_says_the_weights_and_chi2(self):
        p = np.linspace(0.0, 8.0, 9)
        rng = np.random.default_rng(8)
        cell = family_cell(p)
        cell[:, :3] *= 1 + 1e-4 * rng.standard_normal((9, 3))
        su = np.tile([1e-3, 1e-3, 1e-3, 0, 0, 0], (9, 1))
        effective = ("weights 1/sigma^2, sigma^2 = s.u.(e)^2 + (de/dp "
                     "s.u.(p))^2 (effective variance: s.u.(e) from the cell "
                     "s.u.s, de/dp of the fitted curve), fitted again until "
                     "the weights settle; s.u.s from the weights, multiplied "
                     "by sqrt(chi2/nu) where chi2/nu > 1, chi2/nu = sum ((e "
                     "- e(p))/sigma)^2/(n - 4)")
        cases = (
            ("cell s.u.s and s.u.(p)", dict(p_su=np.full(9, 0.02),
                                           cell_su=su), effective, True),
            ("cell s.u.s alone", dict(cell_su=su),
             "weights 1/s.u.^2 from the cell s.u.s (no s.u.(p)); s.u.s from "
             "the weights, multiplied by sqrt(chi2/nu) where chi2/nu > 1, "
             "chi2/nu = sum ((e - e(p))/sigma)^2/(n - 4)", True),
            ("no cell s.u.s", dict(p_su=np.full(9, 0.02)),
             "unweighted, s.u.s scaled by the residual variance", False),
        )
        for name, options, weights, weighted in cases:
            with self.subTest(name):
                r = cp.compute(series(p, cell, **options))
                text = cp.format_result(r)
                self.assertIn("\n# fits: e(p) = eps0 + lambda*(p - pc)^nu, "
                              "pc <= lowest p, nu >= 0; %s\n" % weights, text)
                self.assertIn(
                    "\n# chi2/nu: %s (- where unweighted or without a fit)\n"
                    % ", ".join("%s %s" % (a.name, "%.3g" % a.chi2nu
                                           if weighted else "-")
                                for a in r.axes), text)
                self.assertEqual(all(math.isfinite(a.chi2nu)
                                     for a in r.axes), weighted)
        # --pascal keeps the web service's fits: no such line.
        r = cp.compute(series(p, cell, p_su=np.full(9, 0.02), cell_su=su),
                       pascal=True)
        self.assertNotIn("# chi2/nu", cp.format_result(r))
        # Weights that have not settled when the rounds run out are said.
        with mock.patch.object(fits, "EFFECTIVE_CYCLES", 1):
            r = cp.compute(series(p, cell, p_su=np.full(9, 0.02),
                                  cell_su=su))
        self.assertIn("\n# warning: the weights of the fits of X1, X2 and X3 "
                      "did not settle (each round weights the rows by the "
                      "slope of the round before): the fit and s.u.s are "
                      "those of the last round\n", cp.format_result(r))


class SmallChi2Test(unittest.TestCase):
    """A weighted fit whose chi2 lies below 0.1 is named in a warning; the
    s.u.s are still scaled up only."""

    WARNING = ("# warning: %s of %s is below 0.1: the s.u.s of the input "
               "(%s) are probably overestimated, and the s.u.s printed here "
               "too large (they are multiplied by sqrt(%s) where it exceeds "
               "1, never divided by it)")

    def warnings(self, out):
        return [l for l in out.splitlines() if l.startswith("# warning: ")]

    def test_placeholder_su_of_p(self):
        # A soft solid measured to 2 GPa whose s.u.(p) are placeholders of
        # 1 GPa: chi2 far below 1, the s.u.s from the weights far too large
        # (B0's larger than B0 itself).
        p = np.linspace(0.0, 2.0, 8)
        v = volumes(bm3_eulerian, p, 500.0, 12.0, 6.0)
        rng = np.random.default_rng(11)
        text = volume_table(p + 0.02 * rng.standard_normal(8),
                            np.full(8, 1.0), v, np.full(8, 0.2))
        status, out, err = run_text(text, [])
        self.assertEqual((status, err), (0, ""))
        eos = tables_of(out)["eos"]
        self.assertGreater(float(eos["BM3"][1]), float(eos["BM3"][0]))
        r = cp.compute(tables.parse_series(text, "p"))
        self.assertTrue(all(e.chi2 < 0.01 for e in r.eos))
        self.assertEqual(self.warnings(out), [self.WARNING % (
            "chi2", "the fits of BM2 and BM3", "p and V", "chi2")])
        # --pascal scales its s.u.s by the residuals: nothing to say.
        status, out, err = run_text(text, ["--pascal"])
        self.assertEqual(self.warnings(out), [])

    def test_honest_sus_say_nothing(self):
        # Quartz (chi2 0.95) and the published values reproduced above.
        status, out, err = run_text(volume_table(*quartz()), [])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.warnings(out), [])

    def test_cell_sus_too_large(self):
        # Lengths on linearised BM3 equations scattering by 1e-5 of
        # themselves with s.u.s of 1e-3 A: every strain fit and every
        # length's equation has chi2 below 0.1.
        p = np.linspace(0.0, 8.0, 9)
        rng = np.random.default_rng(5)
        cell = orthorhombic(*[volumes(bm3_eulerian, p, l0**3, m0 / 3,
                                      mp / 3) ** (1 / 3)
                              for l0, m0, mp in PressureSuTest.AXES])
        cell[:, :3] *= 1 + 1e-5 * rng.standard_normal((9, 3))
        su = np.tile([1e-3, 1e-3, 1e-3, 0, 0, 0], (9, 1))
        r = cp.compute(series(p, cell, p_su=np.full(9, 1e-3), cell_su=su))
        out = cp.format_result(r)
        self.assertTrue(all(a.chi2nu < 0.1 for a in r.axes))
        self.assertTrue(all(e.chi2 < 0.1 for _, e in r.axis_eos))
        # The volumes have no s.u.s here: the equations of state are
        # weighted by s.u.(p) alone, which says nothing of the cells.
        self.assertTrue(all(e.chi2 > 0.1 for e in r.eos))
        a, b, c = (e.chi2 for _, e in r.axis_eos)
        expected = [
            self.WARNING % ("chi2/nu", "the fits of X1, X2 and X3",
                            "p and the cells", "chi2/nu"),
            self.WARNING % ("chi2", "the linearised BM3 fits of a (%.3g), b "
                            "(%.3g) and c (%.3g)" % (a, b, c),
                            "p and the lengths", "chi2")]
        self.assertEqual(self.warnings(out), expected)


class CorrelationTest(unittest.TestCase):
    """#eos-corr and the confidence ellipses of B0 and B'."""

    def test_correlations_from_the_covariance(self):
        # Quartz: the weighted BM3 fitted again here with the final
        # weights; r = cov_ij / sqrt(cov_ii cov_jj) of curve_fit's
        # covariance (its scaling by chi2 changes no r).
        p, sp, v, sv = quartz()
        status, out, err = run_text(volume_table(p, sp, v, sv),
                                    ["--eos", "bm3,bm2,bm4"])
        self.assertEqual((status, err), (0, ""))
        corr = tables_of(out)["eos-corr"]
        self.assertEqual(list(corr), ["BM3", "BM2", "BM4"])
        f = fitted("BM3", p, sp, v, sv)
        sigma = np.sqrt(sp**2 + (f.modulus(v) / v * sv) ** 2)
        _, cov = curve_fit(bm3_eulerian, v, p, p0=f.params[:3], sigma=sigma,
                           absolute_sigma=True)
        r = cov / np.sqrt(np.outer(np.diag(cov), np.diag(cov)))
        for got, (i, j) in zip(corr["BM3"], ((1, 0), (1, 2), (0, 2))):
            self.assertAlmostEqual(float(got), r[i, j], places=3)
        # B0 and B' of quartz: strongly anticorrelated.
        self.assertLess(float(corr["BM3"][1]), -0.9)
        # BM2 fixes B'.
        self.assertEqual(corr["BM2"][1:], ["NaN", "NaN"])
        self.assertNotEqual(corr["BM2"][0], "NaN")

    def test_nan_where_a_parameter_is_not_fitted(self):
        v = volumes(bm3_eulerian, np.linspace(0.0, 8.0, 9), 1000.0, 50.0,
                    5.5)
        text = volume_table(np.linspace(0.0, 8.0, 9), np.full(9, 0.02), v,
                            np.full(9, 0.1))
        status, out, err = run_text(text, ["--v0", "1000", "--pc", "1",
                                           "--eos", "bm2,bm3"])
        self.assertEqual((status, err), (0, ""))
        corr = tables_of(out)["eos-corr"]
        nan = "NaN"
        # V0 held: no r with it; BM2 holds B' too; BM3pc fits its V0.
        self.assertEqual(corr["BM2"], [nan, nan, nan])
        self.assertEqual([x == nan for x in corr["BM3"]],
                         [True, False, True])
        self.assertNotIn(nan, corr["BM3pc"])
        # A fit that failed.
        self.assertEqual(cp.eos_correlations(eq.Eos("BM3", failure="x")),
                         [math.nan] * 3)

    def test_ellipse(self):
        # (x - c)^T C^-1 (x - c) = 2.30 on the ellipse; its half-widths are
        # sqrt(2.30) times the s.u.s; 2.30 leaves 68.3 % of a
        # two-dimensional normal inside, 1 - exp(-2.30/2).
        self.assertAlmostEqual(1 - math.exp(-cp.ELLIPSE_DCHI2 / 2), 0.683,
                               places=3)
        c = np.array([[4.0, -1.5], [-1.5, 1.0]])
        x, y = cp.confidence_ellipse((40.0, 5.0), c)
        d = np.stack([x - 40.0, y - 5.0])
        np.testing.assert_allclose(
            np.einsum("in,ij,jn->n", d, np.linalg.inv(c), d), 2.30,
            rtol=1e-12)
        self.assertAlmostEqual(np.ptp(x) / 2, math.sqrt(2.30 * 4.0), places=3)
        self.assertAlmostEqual(np.ptp(y) / 2, math.sqrt(2.30 * 1.0), places=3)
        self.assertIsNone(cp.confidence_ellipse((0, 0), [[1.0, 2.0],
                                                         [2.0, 1.0]]))

    def test_figure_draws_bm3_and_bm4(self):
        p, sp, v, sv = quartz()
        r = cp.compute(tables.parse_series(volume_table(p, sp, v, sv), "q"),
                       forms=("BM2", "BM3", "BM4"))
        fig = cp.draw_all(r)
        try:
            ax = next(a for a in fig.axes
                      if a.get_title().startswith("B0 and B′"))
            labels = [l.get_label() for l in ax.get_lines()
                      if not l.get_label().startswith("_")]
            self.assertEqual(labels, [
                "%s: r(B0,B') = %.3f" % (e.name, cp.eos_correlations(e)[1])
                for e in r.eos[1:]])
            e = r.eos[1]
            line = ax.get_lines()[0]
            expected = cp.confidence_ellipse(
                (e.b0, e.bp), e.fit.cov[np.ix_([1, 2], [1, 2])])
            np.testing.assert_allclose(line.get_xdata(), expected[0])
            np.testing.assert_allclose(line.get_ydata(), expected[1])
        finally:
            plt.close(fig)


class LengtheningAxisTest(unittest.TestCase):
    """An axis that the linearised BM3 cannot describe: NaN in its
    #axis-eos row, one line on standard error and exit status 1, by
    default and with --pascal alike."""

    P = np.linspace(0.0, 8.0, 9)

    def test_both_methods(self):
        cell = orthorhombic(*[LAWS[k][0](self.P) for k in
                              ("stiffening", "negative", "straight")])
        # Measured: without scatter the web service's empirical fits take
        # their full number of evaluations.
        cell[:, :3] *= 1 + 3e-5 * np.random.default_rng(1).standard_normal(
            (len(self.P), 3))
        text = table_text(self.P, cell)
        for argv in ([], ["--pascal"]):
            with self.subTest(argv=argv):
                status, out, err = run_text(text, argv)
                self.assertEqual(status, 1)
                self.assertRegex(err, r"^scxseries: FILE: %s\n$" % NLC_B)
                rows = tables_of(out)["axis-eos"]
                self.assertEqual(rows["b"], ["NaN"] * 6)
                for name in "ac":
                    self.assertNotIn("NaN", rows[name])
                    self.assertGreater(float(rows[name][0]), 0)
                self.assertIn("# %s: its row is NaN\n"
                              % err.split("FILE: ")[1].strip(), out)

    def test_a_modulus_that_is_not_positive(self):
        fit = types.SimpleNamespace
        for b0, message in (
                (50.0, None),
                (-0.05, "the fit of X ends at M0 = -0.15 GPa, not a positive "
                        "modulus"),
                (0.0, "the fit of X ends at M0 = 0 GPa, not a positive "
                      "modulus"),
                (math.nan, "the fit of X ends at M0 = nan GPa, not a "
                           "positive modulus"),
                (math.inf, "the fit of X ends at M0 = inf GPa, not a "
                           "positive modulus")):
            with self.subTest(b0=b0):
                self.assertEqual(eq._unphysical_axis(
                    "X", fit(params=[1000.0, b0, 4.0, 0.0])), message)


if __name__ == "__main__":
    unittest.main()
