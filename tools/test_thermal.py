"""Tests of the Einstein and Debye models (thermal.py): the oscillator's
energy and its derivatives against series, quadrature and differences,
and the fit of Q0 + k u(theta, T) on closed-form series with noise of
known size, with its error paths.

Run: /usr/bin/python3 -m unittest discover -s tools
"""

import math
import unittest
from unittest import mock

import numpy as np
from scipy import integrate

from scxseries import thermal as th

MODELS = th.MODELS
T_SERIES = np.array([10.0, 20.0] + list(np.arange(40.0, 301.0, 20.0)))


def debye3_quadrature(x):
    return 3 / x ** 3 * integrate.quad(
        lambda t: t ** 3 / math.expm1(t) if t > 0 else 0.0, 0, x,
        epsabs=0, epsrel=1e-13, limit=200)[0]


class DebyeFunctionTest(unittest.TestCase):
    """D3 to rounding over the whole range of x = theta/T: against its
    series about 0 (A&S 27.1.1), its large-x form pi^4/(5x^3) less the
    first exponential term (A&S 27.1.2), and quadrature between, on both
    sides of the switch at x = 2."""

    def test_against_series_asymptote_and_quadrature(self):
        def series(x):
            return 1 - 3 * x / 8 + x ** 2 / 20 - x ** 4 / 1680 \
                + x ** 6 / 90720

        def asymptote(x):
            return math.pi ** 4 / (5 * x ** 3) - 3 * math.exp(-x) * (
                1 + 3 / x + 6 / x ** 2 + 6 / x ** 3)

        cases = ([(x, series, 1e-14) for x in (1e-9, 1e-4, 1e-2, 0.1)]
                 + [(x, asymptote, 1e-14) for x in (40.0, 100.0, 1e3, 1e5)]
                 + [(x, debye3_quadrature, 1e-12)
                    for x in (0.5, 1.0, 1.999999, 2.0, 2.000001, 3.0, 7.0,
                              20.0)])
        for x, exact, rtol in cases:
            with self.subTest(x=x, form=exact.__name__):
                self.assertAlmostEqual(th.debye3(np.array([x]))[0] / exact(x),
                                       1, delta=rtol)
        self.assertEqual(th.debye3(np.array([0.0]))[0], 1.0)


class OscillatorTest(unittest.TestCase):
    def test_derivatives_against_differences(self):
        # du/dT, du/dtheta and d2u/dT dtheta by central differences, from
        # x = 1e-3 (T far above theta) to x = 50 (far below)
        for model in MODELS:
            for theta, t in ((1.0, 1000.0), (100.0, 300.0), (300.0, 100.0),
                             (250.0, 2.0), (5000.0, 100.0)):
                with self.subTest(model=model, theta=theta, T=t):
                    u, c, u_theta, c_theta = (
                        v[0] for v in th.energy_parts(model, theta, [t]))
                    # steps small against the scale theta/T of the curve
                    step = 1e-4 / max(1.0, theta / t)
                    ht, hq = step * t, step * theta

                    def at(q, s, i=0):
                        return th.energy_parts(model, q, [s])[i][0]

                    self.assertAlmostEqual(u, th.energy(model, theta,
                                                        [t])[0], delta=0)
                    # each difference to its rounding, 1e-16 of the
                    # function over the step
                    for value, diff, rounding in (
                            (c, (at(theta, t + ht) - at(theta, t - ht))
                             / (2 * ht), u / ht),
                            (u_theta, (at(theta + hq, t)
                                       - at(theta - hq, t)) / (2 * hq),
                             u / hq),
                            (c_theta, (at(theta + hq, t, 1)
                                       - at(theta - hq, t, 1)) / (2 * hq),
                             c / hq)):
                        np.testing.assert_allclose(
                            value, diff, rtol=1e-7, atol=1e-15 * rounding)

    def test_limits_without_overflow_or_cancellation(self):
        # T >> theta: u = T - theta/2 + theta^2/(12 T) (Einstein), 3T -
        # 9 theta/8 + 3 theta^2/(20 T) (Debye), the capacities 1 and 3;
        # T << theta: all of it vanishes, with no overflow on the way.
        high = {th.EINSTEIN: lambda q, t: t - q / 2 + q * q / (12 * t),
                th.DEBYE: lambda q, t: 3 * t - 9 * q / 8 + 3 * q * q
                / (20 * t)}
        with np.errstate(over="raise", divide="raise", invalid="raise"):
            for model in MODELS:
                with self.subTest(model=model):
                    t = np.array([1e4, 1e7])
                    u, c, u_theta, _ = th.energy_parts(model, 1.0, t)
                    np.testing.assert_allclose(u, high[model](1.0, t),
                                               rtol=1e-15)
                    np.testing.assert_allclose(
                        c, 1 if model == th.EINSTEIN else 3, rtol=1e-8)
                    np.testing.assert_allclose(
                        u_theta, -0.5 if model == th.EINSTEIN else -9 / 8,
                        rtol=1e-4)
                    low = th.energy_parts(model, 5000.0, [1e-3, 1.0])
                    self.assertTrue(all(np.all(np.isfinite(v)) for v in low))
                    self.assertTrue(all(np.all(np.abs(v) < 1e-8)
                                        for v in low))


def noisy_series(model, theta, q0, k, su, seed, t=T_SERIES):
    rng = np.random.default_rng(seed)
    return q0 + k * th.energy(model, theta, t) + rng.normal(0, su, len(t))


def fit_one(model, y, su, t=T_SERIES):
    return th.fit(model, t, y, [True], np.full((len(t), 1, 1), su ** 2),
                  name="V")


class ClosedFormFitTest(unittest.TestCase):
    """V0 + k u(theta, T) with normal noise of its s.u.: the parameters
    come back within their s.u.s, and over many copies the s.u.s describe
    the scatter."""

    CASES = ((th.EINSTEIN, 180.0), (th.DEBYE, 250.0))

    def test_parameters_recovered(self):
        for model, theta in self.CASES:
            with self.subTest(model=model):
                f = fit_one(model, noisy_series(model, theta, 1204.2, 0.02,
                                                0.08, 3), 0.08)
                self.assertIsNone(f.problem)
                sus = np.sqrt(np.diag(f.cov))
                np.testing.assert_array_less(
                    np.abs(f.params - [1204.2, 0.02, theta]), 3 * sus)
                self.assertEqual(f.theta, f.params[-1])
                self.assertAlmostEqual(f.theta_su, sus[-1])
                self.assertAlmostEqual(f.nu[0], len(T_SERIES) - 3)

    def test_sus_describe_the_scatter(self):
        # 40 copies each: the spread of (theta - true)/s.u. and of
        # (alpha(150 K) - true)/s.u. near 1 (0.7 to 1.3 holds the spread
        # of 40 normal draws at the 99 % level)
        for model, theta in self.CASES:
            with self.subTest(model=model):
                exact = th.fit(model, T_SERIES, 1204.2 + 0.02 * th.energy(
                    model, theta, T_SERIES), name="exact")
                pulls = []
                for seed in range(40):
                    f = fit_one(model, noisy_series(model, theta, 1204.2,
                                                    0.02, 0.08, 100 + seed),
                                0.08)
                    alpha, alpha_su = th.relative_rate(f, 150.0)
                    pulls.append([(f.theta - theta) / f.theta_su,
                                  (alpha - th.relative_rate(exact, 150.0)[0])
                                  / alpha_su])
                spread = np.std(pulls, axis=0)
                np.testing.assert_array_less(0.7, spread)
                np.testing.assert_array_less(spread, 1.3)


class ErrorPathTest(unittest.TestCase):
    def test_theta_not_determined(self):
        # Far above theta u is T - theta/2: a straight line, whose theta
        # ends at a bound or has an s.u. larger than itself; and a
        # quantity that does not change has none at all.
        t = np.arange(200.0, 301.0, 10.0)
        line = 1000 + 0.05 * th.energy(th.EINSTEIN, 20.0, t)
        rng = np.random.default_rng(5)
        for name, y in (("line", line + rng.normal(0, 0.05, len(t))),
                        ("straight", 1000 + 0.05 * t
                         + rng.normal(0, 0.05, len(t)))):
            for model in MODELS:
                with self.subTest(series=name, model=model):
                    f = fit_one(model, y, 0.05, t)
                    self.assertRegex(f.problem, r"^the %s fit of V: theta "
                                     r"is not determined by the data \("
                                     r"(it ends at the bound|theta = .* "
                                     r"with s\.u\. )" % th.NAMES[model])
        f = fit_one(th.DEBYE, np.full(len(t), 1000.0), 0.05, t)
        self.assertEqual(f.problem, "V is the same at every T: no theta")

    def test_rows_needed(self):
        for t, text in (([100, 200, 300], "needs at least 4 rows at 3 "
                         "different temperatures; the series has 3 row(s) "
                         "at 3"),
                        ([100, 100, 200, 200], "the series has 4 row(s) "
                         "at 2"),
                        ([0, 100, 200, 300], "needs temperatures in kelvin, "
                         "above 0 K (T = 0)"),
                        ([100, 150, 200, 250], None)):
            with self.subTest(t=t):
                if text is None:
                    self.assertIsNone(th.rows_needed(t))
                else:
                    self.assertIn(text, th.rows_needed(t))

    def test_search_that_does_not_converge(self):
        # the refinement stopped by its limit of evaluations
        y = noisy_series(th.DEBYE, 250.0, 1204.2, 0.02, 0.08, 3)
        with mock.patch.object(th, "MAX_EVALUATIONS", 1):
            f = fit_one(th.DEBYE, y, 0.08)
        self.assertRegex(f.problem, r"^the Debye fit of V did not converge "
                                    r"\(.*maximum number of function "
                                    r"evaluations")


class SharedThetaTest(unittest.TestCase):
    def test_quantities_without_su_weigh_by_their_scatter(self):
        # Two quantities of one theta, one with s.u.s and one without whose
        # scatter is ten times larger: the shared theta comes back, each
        # quantity's chi2/nu (- for the one whose variance is its scatter)
        # and share of the degrees of freedom add up to n - 5 (2 x 2 + 1
        # parameters), and the noisy one weighs less.
        rng = np.random.default_rng(11)
        u = th.energy(th.EINSTEIN, 150.0, T_SERIES)
        y = np.stack([1 + 2e-4 * u + rng.normal(0, 1e-4, len(u)),
                      5 - 1e-3 * u + rng.normal(0, 1e-3, len(u))], axis=1)
        cov = np.zeros((len(u), 2, 2))
        cov[:, 0, 0] = 1e-8
        f = th.fit(th.EINSTEIN, T_SERIES, y, [True, False], cov)
        self.assertIsNone(f.problem)
        self.assertLess(abs(f.theta - 150) / f.theta_su, 3)
        self.assertAlmostEqual(np.sum(f.nu), len(u) * 2 - 5)
        self.assertTrue(np.isfinite(f.chi2nu[0]))
        self.assertTrue(np.isnan(f.chi2nu[1]))
        self.assertAlmostEqual(f.chi2[1] / f.nu[1], 1, places=6)
        np.testing.assert_allclose(f.weights[:, 1], 1 / f.excess[1])
        self.assertTrue(f.settled)
