"""Tests of the harmonic models of displacement parameters (adp.py): Phi
against its series, the models' limits and Warren's published form, the
fits recovering the parameters of closed-form series, and the atoms that
get no fit.

Run: /usr/bin/python3 -m unittest discover -s tools -p 'test_*.py'
"""

import math
import os
import tempfile
import unittest

import numpy as np
from scipy import integrate

import scxtest
from scxseries import adp, shelxfiles

C = adp.HBAR2_KB_U


def phi_quad(x):
    """Phi by adaptive quadrature, for the middle range."""
    value = integrate.quad(lambda t: t / math.expm1(t) if t else 1.0, 0, x,
                           epsabs=0, epsrel=1e-13, limit=200)[0]
    return value / x


class PhiTest(unittest.TestCase):
    def test_against_its_series_and_quadrature(self):
        small = [1e-9, 1e-4, 0.01, 0.03]
        for x in small:
            # t/(e^t - 1) = sum B_n t^n / n!: 1 - x/4 + x^2/36 - x^4/3600
            # + x^6/211680
            series = 1 - x / 4 + x ** 2 / 36 - x ** 4 / 3600 \
                + x ** 6 / 211680
            self.assertAlmostEqual(adp.phi(np.array([x]))[0], series,
                                   delta=1e-15, msg=x)
        for x in [40.0, 100.0, 1e4, 1e8]:
            # pi^2/6 less the tail e^-x (x + 1), exponentially small
            large = (math.pi ** 2 / 6 - math.exp(-x) * (x + 1)) / x
            self.assertAlmostEqual(adp.phi(np.array([x]))[0] / large, 1,
                                   delta=1e-15, msg=x)
        # both sides of where the two ways of computing it meet
        for x in [0.7, 2.0, adp.PHI_SWITCH, adp.PHI_SWITCH * 1.0001, 4.5,
                  12.0, 25.0]:
            self.assertAlmostEqual(adp.phi(np.array([x]))[0] / phi_quad(x),
                                   1, delta=2e-15, msg=x)
        self.assertEqual(adp.phi(np.array([0.0]))[0], 1.0)


class ModelTest(unittest.TestCase):
    def test_constant(self):
        # hbar^2 / (k_B u) as the models are usually written: 48.508 A^2 K
        self.assertAlmostEqual(C, 48.508, delta=0.001)

    def test_limits(self):
        m, theta = 50.0, 200.0
        cases = [
            # model, T, closed form
            # the zero-point motion as T -> 0
            ("einstein", 0.5, C / (2 * m * theta)),
            ("debye", 0.5, 3 * C / (4 * m * theta)
             + math.pi ** 2 * C * 0.25 / (2 * m * theta ** 3)),
            # the classical line far above theta plus the first quantum
            # correction, C/(12 m T) for any spectrum: coth y = 1/y + y/3,
            # Phi(x) + x/4 = 1 + x^2/36
            ("einstein", 1e4, C * 1e4 / (m * theta ** 2)
             + C / (12 * m * 1e4)),
            ("debye", 1e4, 3 * C * 1e4 / (m * theta ** 2)
             + C / (12 * m * 1e4)),
        ]
        for model, t, expected in cases:
            got = adp.thermal_u(model, np.array([t]), theta, m)[0]
            self.assertAlmostEqual(got / expected, 1, delta=1e-9,
                                   msg=(model, t))

    def test_debye_as_warren_writes_it(self):
        # Warren, X-ray Diffraction (1969), eq. 11.64: B = (11492 T /
        # (A theta^2)) [Phi(x) + x/4] A^2, with 11492 from the constants of
        # his day; B = 8 pi^2 U.
        a, theta = 207.2, 88.0
        for t in [10.0, 88.0, 295.0]:
            x = theta / t
            b = 11492 * t / (a * theta ** 2) * (phi_quad(x) + x / 4)
            u = adp.thermal_u("debye", np.array([t]), theta, a)[0]
            self.assertAlmostEqual(8 * math.pi ** 2 * u / b, 1, delta=3e-4)


class FitTest(unittest.TestCase):
    T = np.array([15, 30, 50, 75, 100, 150, 200, 250, 300, 350, 400, 450,
                  500.0])

    def test_recovers_the_parameters(self):
        rng = np.random.default_rng(7)
        cases = [
            # model, element, theta, d2: lead over 15-500 K, a light atom
            # with static disorder
            ("debye", "PB", 88.0, 0.0),
            ("einstein", "PB", 60.0, 0.001),
            ("debye", "O", 450.0, 0.004),
            ("einstein", "C", 300.0, 0.0),
        ]
        for model, element, theta, d2 in cases:
            truth = adp.model_u(model, self.T, theta, d2,
                                adp.mass_of(element))
            su = 0.0003 + 0.02 * truth
            misses = []
            for _ in range(20):
                y = truth + rng.normal(size=self.T.size) * su
                f = adp.fit_atom("X1", model, self.T, y, su, element)
                self.assertIsNone(f.problem, (model, element))
                self.assertTrue(f.weighted)
                misses.append(abs(f.theta - theta) / f.theta_su)
                misses.append(abs(f.d2 - d2) / f.d2_su)
            # about 68 % within 1 s.u. if the s.u.s are honest
            within = np.mean(np.array(misses) < 1)
            self.assertGreater(within, 0.5, (model, element, misses))
            self.assertLess(max(misses), 4.5, (model, element))

    def test_exact_series_and_no_su(self):
        y = adp.model_u("debye", self.T, 88.0, 0.002, 207.2)
        f = adp.fit_atom("Pb1", "debye", self.T, y, [math.nan] * 13, "PB")
        self.assertFalse(f.weighted)
        self.assertTrue(math.isnan(f.chi2nu))
        self.assertAlmostEqual(f.theta, 88.0, delta=1e-5)
        self.assertAlmostEqual(f.d2, 0.002, delta=1e-9)

    def test_atoms_without_a_fit(self):
        flat = np.full(self.T.size, 0.02)
        # a scatter of 0.01 A^2 about a change of a few 0.001 A^2
        noisy = np.array([0.02, 0.01, 0.03, 0.015])
        cases = [
            # element, t, u, what the problem says
            (None, self.T, flat, "cannot be told"),
            ("TC", self.T, flat, "no standard atomic weight"),
            # no U: told as such, whatever the element
            (None, self.T, flat * math.nan, "3 different temperatures"),
            ("C", self.T[:2], flat[:2], "3 different temperatures"),
            ("C", np.array([100, 100, 100.0]), flat[:3],
             "3 different temperatures"),
            # a U that does not change with T: theta runs off
            ("C", self.T, flat, "bound"),
            ("C", np.array([100, 200, 300, 400.0]), noisy, "not determined"),
        ]
        for element, t, u, reason in cases:
            f = adp.fit_atom("A1", "einstein", t, u,
                             np.full(len(t), 0.01 if u is noisy else 1e-4),
                             element)
            self.assertIn(reason, f.problem or "", (element, u))
            self.assertTrue(math.isnan(f.theta))
            self.assertTrue(np.all(np.isnan(f.curve(t))))

    def test_element(self):
        cases = [
            # type symbol, label, element
            # what the readers give: a type symbol, else the label
            ("Pb2+", "PB"), ("O2-", "O"), ("C12A", "C"), ("Cl1", "CL"),
            ("CA1", "CA"), ("Q1", ""), ("1C", ""),
        ]
        for text, element in cases:
            self.assertEqual(shelxfiles.element_of(text), element, text)
        self.assertEqual(adp.mass_of("PB"), 207.2)
        self.assertIsNone(adp.mass_of("TC"))


class DocumentTest(unittest.TestCase):
    def test_table_and_warning(self):
        t = FitTest.T
        good = adp.fit_atom("Pb1", "debye", t, adp.model_u(
            "debye", t, 88.0, 0.0, 207.2), np.full(t.size, 1e-4), "PB")
        bad = adp.fit_atom("Q1", "debye", t, t * 0, t * 0, None)
        text = adp.tabular.text(adp.document([good, bad], "debye"))
        lines = text.splitlines()
        self.assertIn("isotropic and harmonic", text)
        self.assertIn("# warning: Q1: no Debye fit of its Ueq: its element cannot be "
                      "told from its type symbol or label", lines)
        self.assertIn("#adp theta su d2 su chi2/nu", lines)
        self.assertEqual(lines[-2].split()[:2], ["Pb1", "88.00"])
        self.assertEqual(lines[-1], "Q1 NaN NaN NaN NaN NaN")


if __name__ == "__main__":
    unittest.main()


# A SHELXL CIF of a lead crystal at T with Uiso of Pb1 and of an atom whose
# element cannot be told (no type symbol, a label that names none).
LEAD_CIF = """\
data_pb
_shelx_res_file
;
TITL pb
;
_diffrn_ambient_temperature {t}(2)
_cell_length_a 4.9502(3)
_cell_length_b 4.9502(3)
_cell_length_c 4.9502(3)
_cell_angle_alpha 90
_cell_angle_beta 90
_cell_angle_gamma 90
loop_
_space_group_symop_operation_xyz
'x, y, z'
loop_
_atom_site_label
_atom_site_type_symbol
_atom_site_fract_x
_atom_site_fract_y
_atom_site_fract_z
_atom_site_U_iso_or_equiv
Pb1 Pb 0 0 0 {u:.5f}({su})
Q1 ? 0.5 0.5 0.5 {u:.5f}({su})
"""


class CommandTest(unittest.TestCase):
    """geometry --ueq A --fit on a series of CIFs at temperatures that
    their names do not give."""

    # Uiso of lead from the Debye model with theta_D = 88 K, d2 = 0, each
    # written to five decimals with an s.u. of 2 % (at least 0.00005):
    # the model is recovered from what a CIF holds.
    T = [15, 40, 80, 120, 180, 240, 300, 400, 500]

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.top = os.path.join(self.tmp.name, "series")
        for i, t in enumerate(self.T):
            u = adp.model_u("debye", np.array([t]), 88.0, 0.0, 207.2)[0]
            su = max(5, int(round(u * 0.02 * 1e5)))
            name = "run%d" % (i + 1)
            work = os.path.join(self.top, name, "struct", "tmp")
            os.makedirs(work)
            with open(os.path.join(work, name + ".cif"), "w") as f:
                f.write(LEAD_CIF.format(t=t, u=u, su=su))

    def tearDown(self):
        self.tmp.cleanup()

    def run_geometry(self, *args):
        return scxtest.run(["geometry", "--temperatures", self.top]
                           + list(args))

    def test_debye_of_lead(self):
        fig = os.path.join(self.tmp.name, "adp.png")
        code, out, err = self.run_geometry("--ueq", "Pb1", "--ueq", "Q1",
                                           "--fit", "debye", "--plot", fig)
        rows = {line.split()[0]: line.split() for line in out.splitlines()
                if not line.startswith("#")}
        theta, theta_su, d2, d2_su = (float(v) for v in rows["Pb1"][1:5])
        self.assertLess(abs(theta - 88.0), 2 * theta_su)
        self.assertLess(theta_su, 2.0)
        self.assertLess(abs(d2), 2 * d2_su)
        self.assertEqual(rows["Q1"], ["Q1"] + ["NaN"] * 5)
        # the rows follow the CIFs' T: run1 .. run9 in order
        self.assertEqual([k for k in rows if k.startswith("run")],
                         ["run%d" % i for i in range(1, 10)])
        self.assertIn("# warning: Q1: no Debye fit of its Ueq: its element "
                      "cannot be told from its type symbol or label\n", out)
        self.assertEqual(err, "scxseries: Q1: no Debye fit of its Ueq: its "
                         "element cannot be told from its type symbol or "
                         "label\n")
        self.assertEqual(code, 1)
        with open(fig, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_einstein_and_the_identifiers(self):
        code, out, _ = scxtest.run(["geometry", "-d", self.top, "--ueq",
                                    "Pb1", "--fit", "einstein"])
        self.assertEqual(code, 2)
        self.assertIn("not all numbers", out + _)
        code, out, err = self.run_geometry("--ueq", "Pb1", "--fit",
                                           "einstein")
        self.assertEqual((code, err), (0, ""))
        theta = float(out.splitlines()[-1].split()[1])
        # far above theta both are lines, C T/(m theta_E^2) and
        # 3 C T/(m theta_D^2): they meet at theta_E = theta_D / sqrt(3)
        self.assertAlmostEqual(theta, 88 / math.sqrt(3), delta=1.5)

    def test_usage(self):
        for args in (["--bond", "Pb1-Pb1@1_655", "--fit", "debye"],
                     ["--ueq", "Pb1", "--fit", "harmonic"],
                     ["--ueq", "Pb1", "--fit", "debye", "--format", "pv"]):
            code, _, err = self.run_geometry(*args)
            self.assertEqual(code, 2, args)
            self.assertIn("--fit", err)

    def test_on_the_page(self):
        # the datasets named by T, which the page's fit takes
        for i, t in enumerate(self.T):
            old, new = "run%d" % (i + 1), "pb_%dK" % t
            work = os.path.join(self.top, old, "struct", "tmp")
            os.rename(os.path.join(work, old + ".cif"),
                      os.path.join(work, new + ".cif"))
            os.rename(os.path.join(self.top, old),
                      os.path.join(self.top, new))
        cells = os.path.join(self.tmp.name, "cells.txt")
        with open(cells, "w") as f:
            f.write(scxtest.HEADER + "".join(
                "%d 4.95020 0.00030 4.95020 0.00030 4.95020 0.00030 90 0 90 0 "
                "90 0 121.30000 0.02000 0.03000\n" % t for t in self.T))
        page = os.path.join(self.tmp.name, "page.html")
        code, _, err = scxtest.run([
            "report", "-d", self.top, "-r", r"_(\d+)K$", "--cells", cells,
            "-o", page, "--ueq", "Pb1", "--ueq-fit", "debye"])
        self.assertEqual(code, 0, err)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<h3>Displacement parameters against T</h3>", text)
        # T from the names, without s.u.s
        self.assertTrue("<td>88.0(4)</td>" in text,
                        text[text.find("<h3>"):][:800])
        self.assertIn("isotropic and harmonic", text)
        self.assertIn("--ueq-fit debye", text)
        code, _, err = scxtest.run(["report", "-d", self.top, "--cells",
                                    cells, "--ueq-fit", "debye"])
        self.assertEqual(code, 2)
        self.assertIn("--ueq-fit", err)

    def test_series_that_give_no_fit(self):
        # one dataset says Bi where the others say Pb: no mass to take
        cif = os.path.join(self.top, "run3", "struct", "tmp", "run3.cif")
        with open(cif) as f:
            text = f.read()
        with open(cif, "w") as f:
            f.write(text.replace("Pb1 Pb ", "Pb1 Bi "))
        code, out, err = self.run_geometry("--ueq", "Pb1", "--fit", "debye")
        self.assertEqual(code, 1)
        self.assertEqual(err, "scxseries: Pb1: no Debye fit of its Ueq: its "
                         "element differs across the series (Bi, Pb)\n")
        self.assertTrue(out.endswith("\nPb1 NaN NaN NaN NaN NaN\n"))
        # no dataset at all: a row without a fit, not a failure
        empty = os.path.join(self.tmp.name, "empty")
        os.mkdir(empty)
        code, out, err = scxtest.run(["geometry", "-d", empty, "--ueq", "Pb1",
                                      "--fit", "einstein"])
        self.assertEqual(code, 1)
        self.assertIn("3 different temperatures", err)

    def test_page_without_temperatures(self):
        # identifiers run1 .. run9 are no temperatures: the page says so
        # in the section and is still written
        cells = os.path.join(self.tmp.name, "cells.txt")
        with open(cells, "w") as f:
            f.write(scxtest.HEADER + "".join(
                "run%d 4.95020 0.00030 4.95020 0.00030 4.95020 0.00030 90 0 "
                "90 0 90 0 121.30000 0.02000 0.03000\n" % (i + 1)
                for i in range(len(self.T))))
        page = os.path.join(self.tmp.name, "page.html")
        code, _, err = scxtest.run([
            "report", "-d", self.top, "--cells", cells, "-o", page, "--ueq",
            "Pb1", "--ueq-fit", "einstein"])
        self.assertEqual(code, 0, err)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('<p class="missing">--fit: the identifiers are not all '
                      'numbers', text)
