"""Tests of `scxseries plot`.

Run: /usr/bin/python3 -m unittest discover -s tools
"""

import math
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "scxseries")

import scxtest  # noqa: E402
from scxseries import fits  # noqa: E402
from scxseries.figures import legend_number  # noqa: E402
from scxseries import plot as pc  # noqa: E402
from scxseries import tables  # noqa: E402
from scxseries import thermal  # noqa: E402

HEADER = scxtest.HEADER
EXAMPLES = scxtest.EXAMPLE_CELLS

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def row(ident, a=7.6, a_su=0.0003):
    """One table row: the identifier, a and its s.u., then fixed numbers."""
    rest = ("9.9 0.0004 16.4 0.0005 90 0 102.1 0.002 90 0 1216.2 0.07 "
            "0.029")
    return "%s %.5f %.5f %s\n" % (ident, a, a_su, rest)


def run_main(argv):
    """Runs `scxseries plot ARGV...`: (exit status, stdout, stderr)."""
    return scxtest.run(["plot"] + argv)


class FitTest(unittest.TestCase):
    def test_examples_a_against_hand_computation(self):
        # The a column against T, weights w = 1/s.u.^2, x0 = mean T = 190 K.
        # By hand, in y' = (a - 7.6113 A) / 1e-4 A and u = (T - 190 K) / 30 K:
        #   u  = -3 -2 -1 0 1 2 3
        #   y' =  0 27 55 82 110 137 164
        #   s.u.' = 3 4 5 3 4 5 3, so w' = 3600 / s.u.'^2 = 400 225 144 ...
        #   S = sum w' = 1938, Su = -81, Suu = 9045, Sy = 156873,
        #   Suy = 240936, D = S*Suu - Su^2 = 17522649
        #   L0' = (Suu*Sy - Su*Suy) / D = 17758421/216329 = 82.089877
        #   b'  = (S*Suy - Su*Sy) / D  = 53293409/1946961 = 27.372612
        #   var(b') = 3600*S/D, var(L0') = 3600*Suu/D, cov = -3600*Su/D
        # so L0 = 7.6113 + 1e-4*L0' = 7.619509 A, slope = 1e-4*b'/30 =
        # 9.124204e-5 A/K with s.u. 2.1033e-6, s.u.(L0) = 1.36319e-4 A,
        # cov(L0, slope) = 5.5471e-12; alpha = slope/L0 = 11.97479e-6 /K,
        # var(alpha) = var(b)/L0^2 + b^2 var(L0)/L0^4 - 2 b cov/L0^3
        # gives s.u.(alpha) = 0.276041e-6 /K.
        rows = tables.parse_table(EXAMPLES, "examples")
        xs = tables.numeric_x(rows)
        self.assertEqual(xs, [100, 130, 160, 190, 220, 250, 280])
        fits = dict(pc.fit_rows(rows, xs))
        # beta changes, alpha and gamma are 90 in every row.
        self.assertEqual([n for n, _ in pc.fit_rows(rows, xs)],
                         ["a", "b", "c", "beta", "V"])
        f = fits["a"]
        self.assertTrue(f.weighted)
        self.assertEqual(f.n, 7)
        self.assertEqual(f.x0, 190)
        self.assertAlmostEqual(f.l0, 7.6195089877, places=9)
        self.assertAlmostEqual(f.slope, 9.124204166e-5, delta=1e-13)
        self.assertAlmostEqual(f.slope_su, 2.10332799e-6, delta=1e-14)
        self.assertAlmostEqual(f.l0_su, 1.3631877e-4, delta=1e-11)
        self.assertAlmostEqual(f.rel * 1e6, 11.9747928, places=6)
        self.assertAlmostEqual(f.rel_su * 1e6, 0.2760410, places=6)
        # The end points quoted for the series: 7.6113 A at 100 K and
        # 7.6277 A at 280 K lie within 0.0001 A of the line.
        for t, a in ((100, 7.6113), (280, 7.6277)):
            self.assertAlmostEqual(f.l0 + f.slope * (t - f.x0), a, delta=1e-4)

    def test_unweighted_fit_scales_by_residual_variance(self):
        # y = 1, 2, 4 at x = 0, 1, 2, every s.u. zero: slope 3/2, L0 = 7/3
        # at x0 = 1; residuals 1/6, -1/3, 1/6, s^2 = (1/6)/(3-2) = 1/6;
        # var(slope) = s^2/sum(dx^2) = 1/12, var(L0) = s^2/3 = 1/18, no
        # covariance about the mean; alpha = 9/14 and
        # var(alpha) = 9/588 + 81/19208.
        f = fits.linear_fit([0, 1, 2], [1, 2, 4], [0, 0, 0])
        self.assertFalse(f.weighted)
        self.assertIsNone(f.chi2nu)
        self.assertAlmostEqual(f.slope, 1.5)
        self.assertAlmostEqual(f.slope_su, math.sqrt(1 / 12))
        self.assertAlmostEqual(f.l0, 7 / 3)
        self.assertAlmostEqual(f.l0_su, math.sqrt(1 / 18))
        self.assertAlmostEqual(f.rel, 9 / 14)
        self.assertAlmostEqual(f.rel_su, math.sqrt(9 / 588 + 81 / 19208))

    def test_points_that_give_no_fit(self):
        nan = float("nan")
        cases = [
            # (x, y, su, problem, n)
            ([1, 2], [1, 2], [0.1, 0.1], "needs at least 3 rows", 2),
            ([1, 2, 3], [1, nan, 3], [0.1, 0.1, 0.1],
             "needs at least 3 rows", 2),
            ([5, 5, 5], [1, 2, 3], [0.1, 0.1, 0.1], "x does not vary", 3),
        ]
        for x, y, su, problem, n in cases:
            with self.subTest(x=x, y=y):
                f = fits.linear_fit(x, y, su)
                self.assertEqual(f.problem, problem)
                self.assertEqual(f.n, n)

    def test_three_rows_are_enough_for_the_table(self):
        f = fits.linear_fit([0, 1, 2], [1, 2, 4], [0.1, 0.1, 0.1])
        text = fits.format_fits([("a", f)], "T / K", 3)
        self.assertIn("\na       3 1/su^2", text)
        self.assertIn("need at least 3 rows",
                      fits.format_fits([("a", f)], "T / K", 2))

    def test_one_zero_su_makes_the_fit_unweighted(self):
        f = fits.linear_fit([0, 1, 2], [1, 2, 4], [0.1, 0, 0.1])
        self.assertFalse(f.weighted)
        self.assertAlmostEqual(f.slope, 1.5)


    def test_an_angle_that_changes_is_fitted_by_its_slope(self):
        # beta of the examples: 102.074 + 0.0011 deg/K * (T - 100 K)
        # exactly, so the line goes through every point; an angle has no
        # relative coefficient.
        rows = tables.parse_table(EXAMPLES, "examples")
        f = dict(pc.fit_rows(rows, tables.numeric_x(rows)))["beta"]
        self.assertAlmostEqual(f.slope, 0.0011, delta=1e-12)
        self.assertAlmostEqual(f.l0, 102.173, delta=1e-9)
        self.assertIsNone(f.rel)
        self.assertIsNone(f.rel_su)

    def test_angles_the_same_in_every_row(self):
        cases = [
            # (alpha, beta, gamma of each row, constant, fitted angles)
            ([(90, 102.1, 90), (90, 102.2, 90)],
             [("alpha", 90), ("gamma", 90)], ["beta"]),
            ([(90, 90, 120)] * 2, [("alpha", 90), ("beta", 90),
                                   ("gamma", 120)], []),
            ([(90, 90, 90), (90, 90, 90.001)], [("alpha", 90), ("beta", 90)],
             ["gamma"]),
            # A missing value is not the same value.
            ([(90, 90, 90), (float("nan"), 90, 90)],
             [("beta", 90), ("gamma", 90)], ["alpha"]),
        ]
        for angles, constant, fitted in cases:
            with self.subTest(angles=angles):
                rows = [tables.Row(i, str(i), [7.6, 0, 9.9, 0, 16.4, 0,
                                               al, 0, be, 0, ga, 0, 1200, 0,
                                               0.03])
                        for i, (al, be, ga) in enumerate(angles)]
                self.assertEqual(pc.constant_angles(rows), constant)
                self.assertEqual(pc.varying_angles(rows), fitted)

    def test_note_for_the_angles_left_out(self):
        cases = [
            ([("alpha", 90.0), ("gamma", 90.0)],
             "α = γ = 90° in every row (not drawn)"),
            ([("alpha", 90.0), ("beta", 90.0), ("gamma", 120.0)],
             "α = β = 90°, γ = 120° in every row (not drawn)"),
            ([("beta", 95.5)], "β = 95.5° in every row (not drawn)"),
        ]
        for constant, note in cases:
            with self.subTest(note=note):
                self.assertEqual(pc.constant_note(constant), note)


class PanelTest(unittest.TestCase):
    def test_no_empty_r_int_panel(self):
        # A table without R(int) (as a plain table gives) has no panel for
        # it; one with R(int) has.
        without = "".join(
            line if line.startswith("#") else
            line.rsplit(" ", 1)[0] + " NaN\n"
            for line in EXAMPLES.splitlines(keepends=True))
        for text, shown in ((EXAMPLES, True), (without, False)):
            rows = tables.parse_table(text, "t")
            self.assertEqual(len(rows), 7)
            fig = pc.draw(rows, tables.numeric_x(rows), "T / K", None)
            labels = [ax.get_ylabel() for ax in fig.axes]
            self.assertEqual("R(int)" in labels, shown, labels)


class TickTest(unittest.TestCase):
    def test_identifiers_that_are_not_numbers_name_their_ticks(self):
        rows = tables.parse_table(
            "".join(line if line.startswith("#") else "T" + line
                    for line in EXAMPLES.splitlines(keepends=True)), "t")
        self.assertIsNone(tables.numeric_x(rows))
        fig = pc.draw(rows, None, "identifier", None)
        bottom = [ax for ax in fig.axes if ax.get_xticklabels()
                  and ax.get_xticklabels()[0].get_text()][0]
        self.assertEqual([t.get_text() for t in bottom.get_xticklabels()],
                         [r.ident for r in rows])


class LabelTest(unittest.TestCase):
    def test_value_with_su_in_parentheses(self):
        # The rule of 19, as the page's tables write them.
        cases = [
            (11.9747928, 0.2760410, "12.0(3)"),
            (32.813, 0.503, "32.8(5)"),
            (1.1, 0.0137, "1.100(14)"),
            (5.0, 0.0996, "5.00(10)"),   # the s.u. rounds up to 0.10
            (-3.14159, 0.0012, "-3.1416(12)"),
            (1234.5, 123, "1230(120)"),
            (7.5, 0.0, "7.5"),
            (7.5, float("nan"), "7.5"),
        ]
        for value, su, text in cases:
            with self.subTest(value=value, su=su):
                self.assertEqual(legend_number(value, su), text)

    def test_unit_and_symbol_of_the_x_label(self):
        cases = [
            ("T / K", "K", "T"),
            ("p / GPa", "GPa", "p"),
            ("T (K)", "K", "T"),
            ("T [K]", "K", "T"),
            ("identifier", None, "x"),
            ("run / number of the run", "number of the run", "run"),
        ]
        for label, unit, symbol in cases:
            with self.subTest(label=label):
                self.assertEqual(pc.x_unit(label), unit)
                self.assertEqual(pc.x_symbol(label), symbol)

    def test_legends_of_the_examples(self):
        rows = tables.parse_table(EXAMPLES, "examples")
        fits = pc.fit_rows(rows, tables.numeric_x(rows))
        cases = [
            ("T / K", [r"$\alpha_{a}$ = 12.0(3) × 10⁻⁶ K⁻¹",
                       r"$\alpha_{b}$ = 9.0(2) × 10⁻⁶ K⁻¹",
                       r"$\alpha_{c}$ = 16.0(2) × 10⁻⁶ K⁻¹",
                       "dβ/dT = 1.100(14) × 10⁻³ ° K⁻¹",
                       r"$\alpha_{V}$ = 32.8(5) × 10⁻⁶ K⁻¹"]),
            ("identifier", [r"$\alpha_{a}$ = 12.0(3) × 10⁻⁶",
                            r"$\alpha_{b}$ = 9.0(2) × 10⁻⁶",
                            r"$\alpha_{c}$ = 16.0(2) × 10⁻⁶",
                            "dβ/dx = 1.100(14) × 10⁻³ °",
                            r"$\alpha_{V}$ = 32.8(5) × 10⁻⁶"]),
        ]
        for xlabel, labels in cases:
            with self.subTest(xlabel=xlabel):
                self.assertEqual([pc.fit_label(n, f, xlabel)
                                  for n, f in fits], labels)


class DrawTest(unittest.TestCase):
    def panels(self, fig):
        return [(ax.get_ylabel(), ax.get_xlabel()) for ax in fig.axes]

    def test_examples_figure(self):
        rows = tables.parse_table(EXAMPLES, "examples")
        xs = tables.numeric_x(rows)
        fits = pc.fit_rows(rows, xs)
        fig = pc.draw(rows, xs, "T / K", fits)
        self.addCleanup(pc.plt.close, fig)
        self.assertEqual(self.panels(fig), [
            ("a / Å", ""), ("b / Å", ""), ("c / Å", ""), ("β / °", ""),
            ("V / Å³", "T / K"), ("R(int)", "T / K")])
        self.assertEqual([t.get_text() for t in fig.texts],
                         ["α = γ = 90° in every row (not drawn)"])
        self.assertIsNone(fig._suptitle)
        legends = [ax.get_legend().get_texts()[0].get_text()
                   for ax in fig.axes[:5]]
        self.assertEqual(legends[3], "dβ/dT = 1.100(14) × 10⁻³ ° K⁻¹")

    def test_orthorhombic_cell_and_a_title(self):
        # Five panels: the place beside R(int) stays empty and V above it
        # carries the x axis of its column.
        rows = [tables.Row(i, str(t), [7.6 + t * 1e-4, 1e-4, 9.9, 1e-4, 16.4,
                                       1e-4, 90, 0, 90, 0, 90, 0, 1200, 0.1,
                                       0.03])
                for i, t in enumerate((100, 200, 300))]
        fig = pc.draw(rows, [100, 200, 300], "T / K", None, "CuPz")
        self.addCleanup(pc.plt.close, fig)
        self.assertEqual(self.panels(fig), [
            ("a / Å", ""), ("b / Å", ""), ("c / Å", ""), ("V / Å³", "T / K"),
            ("R(int)", "T / K")])
        self.assertEqual([t.get_text() for t in fig.texts],
                         ["α = β = γ = 90° in every row (not drawn)", "CuPz"])
        self.assertEqual(fig._suptitle.get_text(), "CuPz")


class TableTest(unittest.TestCase):
    def test_rows_and_identifiers(self):
        # A blank line; an identifier with a blank; an empty identifier (the
        # row begins with the space before a); a row ending in CR LF.
        text = (HEADER + "\n" + row("run 1", 7.5) + row("", 7.7)
                + row("X", 7.8).replace("\n", "\r\n"))
        rows = tables.parse_table(text, "t")
        self.assertEqual([r.ident for r in rows], ["run 1", "", "X"])
        self.assertEqual([r.numbers[0] for r in rows], [7.5, 7.7, 7.8])
        self.assertEqual([r.line_number for r in rows], [3, 4, 5])

    def test_special_numbers(self):
        rows = tables.parse_table(row("1").replace(" 0.029\n", " NaN\n")
                              .replace("1216.2", "+Inf"), "t")
        self.assertTrue(math.isnan(rows[0].numbers[14]))
        self.assertEqual(rows[0].numbers[12], math.inf)

    def test_byte_order_mark_and_separators_inside_a_line(self):
        # A BOM before the header (a table saved by a Windows editor) is
        # dropped; only LF ends a line, so a form feed stays inside the
        # identifier and the line numbers count LFs.
        rows = tables.parse_table("\ufeff" + HEADER + row("a\x0cb") + row("c"),
                              "t")
        self.assertEqual([(r.line_number, r.ident) for r in rows],
                         [(2, "a\x0cb"), (3, "c")])

    def test_numeric_identifiers(self):
        cases = [
            (["100", "130"], [100.0, 130.0]),
            (["-20", "1.5e2", ".5"], [-20.0, 150.0, 0.5]),
            (["100", "CuPz_130K"], None),
            (["100", ""], None),
            (["NaN", "1"], None),
            (["1_000"], None),
        ]
        for idents, expected in cases:
            with self.subTest(idents=idents):
                rows = [tables.Row(i + 1, ident, [0.0] * 15)
                        for i, ident in enumerate(idents)]
                self.assertEqual(tables.numeric_x(rows), expected)

    def test_bad_rows_name_the_line(self):
        cases = [
            (row("100").replace(" 0.029", ""), "line 3: a row must hold "
             "the identifier and 15 numbers, this one has 15 field(s)"),
            ("7.6 " * 14 + "7.6\n", "line 3: a row must hold the identifier "
             "and 15 numbers, this one has 15 field(s)"),
            (row("100").replace("16.4", "16,4"),
             "line 3: number 5 of the row is not a number: 16,4"),
            (row("100").replace("0.0003", "3(1)"),
             "line 3: number 2 of the row is not a number: 3(1)"),
        ]
        for bad, message in cases:
            with self.subTest(row=bad):
                with self.assertRaises(tables.InputError) as cm:
                    tables.parse_table(HEADER + row("90") + bad + row("110"),
                                   "t.txt")
                self.assertIn("t.txt: " + message, str(cm.exception))


class CommandTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)
        return self.path(name)

    def test_examples_through_standard_input(self):
        out = self.path("cells.png")
        p = subprocess.run(
            [sys.executable, PACKAGE, "plot", "-", "--xlabel", "T / K", "--fit",
             "-o", out], input=EXAMPLES.encode(), capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, b"")
        text = p.stdout.decode()
        self.assertIn("against x = T / K", text)
        self.assertIn("x0 = mean x = 190", text)
        lines = {l.split()[0]: l.split() for l in text.splitlines()
                 if not l.startswith("#")}
        self.assertEqual(sorted(lines), ["V", "a", "b", "beta", "c"])
        self.assertEqual(lines["a"], ["a", "7", "1/su^2", "9.1242e-05",
                                      "2.10e-06", "7.61951", "0.00014",
                                      "11.975", "0.276", "0.00711"])
        self.assertEqual(lines["beta"][:9], ["beta", "7", "1/su^2",
                                             "1.1000e-03", "1.37e-05",
                                             "102.17300", "0.00087", "-",
                                             "-"])
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), PNG_MAGIC)

    def test_format_follows_the_extension(self):
        table = self.write("t.txt", EXAMPLES)
        for name, start in (("c.png", PNG_MAGIC), ("c.svg", b"<?xml"),
                            ("c.PDF", b"%PDF")):
            with self.subTest(name=name):
                status, _, err = run_main([table, "-o", self.path(name)])
                self.assertEqual((status, err), (0, ""))
                with open(self.path(name), "rb") as f:
                    self.assertEqual(f.read(len(start)), start)
        status, _, err = run_main([table, "-o", self.path("c.jpg")])
        self.assertEqual(status, 2)
        self.assertIn("must end in .png, .svg or .pdf", err)

    def test_default_output_is_cells_png(self):
        table = self.write("t.txt", EXAMPLES)
        cwd = os.getcwd()
        os.chdir(self.dir.name)
        self.addCleanup(os.chdir, cwd)
        status, _, _ = run_main([table])
        self.assertEqual(status, 0)
        with open("cells.png", "rb") as f:
            self.assertEqual(f.read(8), PNG_MAGIC)

    def test_non_numeric_identifiers(self):
        table = self.write("t.txt", HEADER + row("CuPz_100K") + row("B2")
                           + row("C3"))
        out = self.path("o.png")
        status, text, err = run_main([table, "--fit", "-o", out])
        self.assertEqual(status, 0)
        self.assertEqual(text, "# no fits: not every identifier is a number\n")
        self.assertIn("--fit: no lines drawn", err)
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), PNG_MAGIC)

    def test_nan_and_inf_are_left_out_of_the_fit(self):
        lines = EXAMPLES.splitlines(keepends=True)
        lines[2] = lines[2].replace("7.61400", "NaN")
        lines[3] = lines[3].replace("0.00050", "+Inf", 1)
        lines[4] = lines[4].replace("1219.81000", "-Inf")
        table = self.write("t.txt", "".join(lines))
        out = self.path("o.png")
        status, text, err = run_main([table, "--fit", "-o", out])
        self.assertEqual((status, err), (0, ""))
        n = {l.split()[0]: l.split()[1] for l in text.splitlines()
             if not l.startswith("#")}
        self.assertEqual(n, {"a": "5", "b": "7", "c": "7", "beta": "7",
                             "V": "6"})
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), PNG_MAGIC)

    def test_fewer_than_three_rows(self):
        table = self.write("t.txt", HEADER + row("100") + row("130", 7.7))
        out = self.path("o.png")
        status, text, err = run_main([table, "--fit", "-o", out])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(text, "# linear fits need at least 3 rows with a "
                         "numeric identifier; the table has 2\n")
        self.assertTrue(os.path.getsize(out) > 0)

    def test_failures_write_no_figure(self):
        cases = [
            ("bad.txt", HEADER + row("100") + "100 7.6 0.1\n",
             "scxseries: %s: line 3: a row must hold the identifier and "
             "15 numbers, this one has 3 field(s): 100 7.6 0.1\n"),
            ("header.txt", HEADER, "scxseries: %s: the table has no rows\n"),
            ("empty.txt", "", "scxseries: %s: the table has no rows\n"),
        ]
        for name, text, message in cases:
            with self.subTest(name=name):
                table = self.write(name, text)
                out = self.path(name + ".png")
                status, stdout, err = run_main([table, "-o", out])
                self.assertEqual(status, 2)
                self.assertEqual(stdout, "")
                self.assertEqual(err, message % table)
                self.assertFalse(os.path.exists(out))

    def test_unreadable_input_and_unwritable_output(self):
        status, _, err = run_main([self.path("missing.txt")])
        self.assertEqual(status, 2)
        self.assertIn("cannot read %s" % self.path("missing.txt"), err)
        table = self.write("t.txt", EXAMPLES)
        out = self.path("no/such/dir/c.png")
        status, _, err = run_main([table, "-o", out])
        self.assertEqual(status, 2)
        self.assertIn("cannot write %s" % out, err)


DEBYE_EXAMPLE = os.path.join(os.path.dirname(HERE), "examples",
                             "expansion-debye-synthetic.txt")
MODEL_HEADER = ("#name   n weights           Q0         su            k    "
                "     su    theta      su    alpha      su  chi2/nu")


class ModelFitTest(unittest.TestCase):
    """--fit einstein and debye: the straight lines' table as before, then
    the model's of a, b, c and V, each with a theta of its own, and the
    model's curves in the figure."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def run_plot(self, table, *options):
        out = os.path.join(self.dir.name, "o.png")
        result = run_main([table, "--xlabel", "T / K", "-o", out,
                           *options])
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), PNG_MAGIC)
        return result

    def test_synthetic_debye_series(self):
        # made with theta = 250 K (its header says how): every theta
        # within 3 s.u.s of it, alpha of V at the mean T within 3 s.u.s
        # of the exact (1/V)(dV/dT) there
        lines_only = self.run_plot(DEBYE_EXAMPLE, "--fit")
        status, out, err = self.run_plot(DEBYE_EXAMPLE, "--fit", "debye")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith(lines_only[1]))
        self.assertEqual(lines_only, self.run_plot(DEBYE_EXAMPLE, "--fit",
                                                   "line"))
        # a --fit right before the table takes no model: the table, as
        # always
        png = os.path.join(self.dir.name, "o.png")
        self.assertEqual(lines_only, run_main(["--fit", DEBYE_EXAMPLE,
                                               "--xlabel", "T / K", "-o",
                                               png]))
        model = out[len(lines_only[1]):].splitlines()
        self.assertTrue(model[0].startswith("# Debye model Q(T) = Q0 + k "
                                            "u(theta, T)"))
        rows = {l.split()[0]: l.split() for l in model
                if not l.startswith("#")}
        self.assertIn(MODEL_HEADER, model)
        self.assertEqual(list(rows), ["a", "b", "c", "V"])
        for name, fields in rows.items():
            theta, su = float(fields[7]), float(fields[8])
            self.assertLess(abs(theta - 250) / su, 3, name)
        # V of the construction, E = K u with K of eigenvalues l = (-1, 4,
        # 15) x 10^-6: V = V(0 K) det(I + 2E)^(1/2), dV/du = V(0 K) sum l
        # at u = 0 and (1/V)(dV/dT) = sum l c/(1 + 2 l u)
        v0, k, alpha, alpha_su = (float(rows["V"][i]) for i in (3, 5, 9, 10))
        self.assertLess(abs(v0 - 1204.2) / float(rows["V"][4]), 3)
        self.assertLess(abs(k - v0 * 18e-6) / float(rows["V"][6]), 3)
        u, c = thermal.energy_parts(thermal.DEBYE, 250.0, [150.625])[:2]
        exact = sum(l * c[0] / (1 + 2 * l * u[0])
                    for l in (-1e-6, 4e-6, 15e-6)) * 1e6
        self.assertLess(abs(alpha - exact), 3 * alpha_su)

    def test_theta_not_determined_and_too_few_rows(self):
        # The CuPz cells are straight in T: each model row NaN with its
        # warning and its message, exit status 1. Three rows: too few for
        # three parameters, said in the row, exit status 0.
        table = os.path.join(self.dir.name, "c.txt")
        with open(table, "w") as f:
            f.write(EXAMPLES)
        status, out, err = self.run_plot(table, "--fit", "einstein")
        self.assertEqual(status, 1)
        warnings = [l for l in out.splitlines()
                    if l.startswith("# warning: the Einstein fit of ")]
        self.assertEqual([w.split(":")[1] for w in warnings],
                         [" the Einstein fit of %s" % n for n in "abcV"])
        self.assertEqual(len(err.splitlines()), 4)
        rows = [l.split() for l in out.splitlines()[-4:]]
        self.assertEqual(rows, [[name, "7", "1/su^2"] + ["NaN"] * 9
                                for name in "abcV"])
        with open(table, "w") as f:
            f.write(HEADER + row("100") + row("130", 7.7) + row("160", 7.8))
        status, out, err = self.run_plot(table, "--fit", "debye")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("\na       3 1/su^2  needs at least 4 rows at 3 "
                      "different temperatures; the series has 3 row(s) at "
                      "3\n", out)

    def test_fit_values(self):
        status, _, err = run_main([DEBYE_EXAMPLE, "--fit", "cubic"])
        self.assertEqual(status, 2)
        self.assertIn("invalid choice: 'cubic'", err)


if __name__ == "__main__":
    unittest.main()
