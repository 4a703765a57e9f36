"""Tests of the table model: one Document rendered as text, CSV and LaTeX,
and every subcommand's document agreeing across the three."""

import csv
import io
import math
import os
import unittest

import scxtest  # noqa: F401  (puts the package on the path)
from scxseries import (compression, expansion, fits, geometry, refinements,
                       tables, tabular)

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
NAN = math.nan


def sample():
    """Notes, a table of value/s.u. pairs with a missing value and a text
    that needs escaping, and a padded table with a row that has no
    numbers."""
    doc = tabular.Document().note("method: F^T F")
    doc.note("degree 1 is too low", warning=True)
    four = "%.4f".__mod__
    t = doc.table(tabular.Table(["axis", "K", "su", "u"], [str] + [four] * 3,
                                su={2: 1}, units={"K": "TPa^-1"}))
    t.add("X1", 1.23456, 0.0123, -0.5)
    t.add("a_b&c", NAN, NAN, 0.25)
    t.add("V", 3.0, 0.2)
    padded = doc.table(tabular.Table(["name", "n", "x", "su"],
                                     [str, "%d".__mod__, four, four],
                                     su={3: 2}, widths=["%-5s", "%3s",
                                                        "%8s", "%8s"]))
    padded.add("a", 7, 1.5, 0.25)
    padded.add("b", 2, rest="needs at least 3 rows")
    return doc


class RenderTest(unittest.TestCase):
    def test_text(self):
        self.assertEqual(tabular.text(sample()), (
            "# method: F^T F\n"
            "# warning: degree 1 is too low\n"
            "#axis K su u\n"
            "X1 1.2346 0.0123 -0.5000\n"
            "a_b&c nan nan 0.2500\n"
            "V 3.0000 0.2000\n"
            "#name   n        x       su\n"
            "a       7   1.5000   0.2500\n"
            "b       2 needs at least 3 rows\n"))

    def test_commented_rows_stay_in_their_columns(self):
        t = tabular.Table(["name", "n"], widths=["%-5s", "%3s"],
                          commented=True).add("a", "7")
        self.assertEqual(tabular.table_lines(t), ["#name   n", "#a      7"])

    def test_csv_reads_back_as_the_text_writes_the_cells(self):
        text = tabular.to_csv(sample())
        lines = text.splitlines()
        self.assertEqual(lines[:2], ["# method: F^T F",
                                     "# warning: degree 1 is too low"])
        first, second = "\n".join(lines[2:]).split("\n\n")
        self.assertEqual(list(csv.reader(io.StringIO(first))), [
            ["axis", "K", "su", "u"], ["X1", "1.2346", "0.0123", "-0.5000"],
            ["a_b&c", "nan", "nan", "0.2500"], ["V", "3.0000", "0.2000"]])
        self.assertEqual(list(csv.reader(io.StringIO(second))), [
            ["name", "n", "x", "su"], ["a", "7", "1.5000", "0.2500"],
            ["b", "2", "needs at least 3 rows"]])

    def test_tex(self):
        self.assertEqual(tabular.to_tex(sample()), "\n".join([
            "% method: F^T F",
            "% warning: degree 1 is too low",
            r"\begin{tabular}{lrr}", r"\toprule",
            r"axis & K / TPa$^{-1}$ & u \\",
            r"\midrule",
            r"X1 & 1.235(12) & -0.5000 \\",
            r"a\_b\&c & -- & 0.2500 \\",
            r"V & 3.0(2) &  \\",
            r"\bottomrule", r"\end{tabular}",
            # a paragraph of its own, not beside the first
            "",
            r"\begin{tabular}{lrr}", r"\toprule", r"name & n & x \\",
            r"\midrule",
            r"a & 7 & 1.5(3) \\",
            r"b & 2 & \multicolumn{1}{l}{needs at least 3 rows} \\",
            r"\bottomrule", r"\end{tabular}"]) + "\n")

    def test_tex_units(self):
        for unit, tex in (("GPa", "GPa"), ("A^3", r"\AA{}$^{3}$"),
                          ("e A^-3", r"e~\AA{}$^{-3}$"), ("Å²", r"\AA{}$^{2}$"),
                          ("°", r"$^\circ$"), ("10^-6 K^-1",
                                               r"10$^{-6}$~K$^{-1}$")):
            with self.subTest(unit):
                self.assertEqual(tabular.tex_unit(unit), tex)

    def test_shown_rounds_only_values_without_an_su(self):
        t = tabular.Table(["ID", "GooF", "flack", "flacksu"],
                          [str] + ["%.4f".__mod__] * 3, su={3: 2})
        t.add("1", 1.03456, 0.0131, 0.04)
        t.add("2", NAN, 0.0131, NAN)
        t.add("3", 1.0, 0.5)  # a row that ends before the s.u.
        shown = [t.shown(row, {"GooF": 3, "flack": 1}, "–")
                 for row in t.rows]
        self.assertEqual(shown, [[(0, "1"), (1, "1.035"), (2, "0.01(4)")],
                                 [(0, "2"), (1, "–"), (2, "0.0")],
                                 [(0, "3"), (1, "1.000"), (2, "0.5")]])

    def test_select_keeps_each_value_with_its_su(self):
        four = "%.4f".__mod__
        t = tabular.Table(["ID", "x", "su", "y", "su", "T"],
                          [str] + [four] * 5, su={2: 1, 4: 3},
                          units={"T": "deg"})
        t.add("a", 1.5, 0.25, 2.0, 0.5, 10.0)
        t.add("b", 1.0, rest="no fit")
        picked = t.select(["ID", "T", "y"], rename={"y": "Y"},
                        formats={"T": "%.1f".__mod__}, unit_row=True)
        self.assertEqual(picked.names, ["ID", "T", "Y", "su"])
        self.assertEqual(picked.su, {3: 2})
        self.assertEqual(picked.units, {"T": "deg"})
        self.assertEqual([(r.cells, r.rest) for r in picked.rows],
                         [(["a", 10.0, 2.0, 0.5], None), (["b"], "no fit")])
        self.assertEqual(tabular.table_tex(picked), [
            r"\begin{tabular}{lrr}", r"\toprule", r"ID & T & Y \\",
            r" & $^\circ$ &  \\", r"\midrule", r"a & 10.0 & 2.0(5) \\",
            r"b & \multicolumn{2}{l}{no fit} \\", r"\bottomrule",
            r"\end{tabular}"])

    def test_tex_aligns_text_left_and_numbers_right(self):
        # whatever row comes first: here one that ends before the numbers
        t = tabular.Table(["ID", "status", "x"],
                          [str, str, "%.1f".__mod__]).add("a", "ok")
        t.add("b", "ok", 1.0)
        self.assertEqual(tabular.table_tex(t)[0], r"\begin{tabular}{llr}")


class SubcommandDocumentsTest(unittest.TestCase):
    """Each subcommand's document: its CSV holds the text's tables cell for
    cell, its LaTeX one tabular per table, and both its notes."""

    def documents(self):
        with open(os.path.join(EXAMPLES, "pressure-synthetic.txt")) as f:
            pressure = compression.parse_series(f.read(), "pressure")
        with open(os.path.join(EXAMPLES, "expansion-curved.txt")) as f:
            temperature = tables.parse_cells(f.read(), "curved")
        record = refinements.Record("run_1", "run_1")
        record.status = refinements.OK
        record.values = {c: 0.5 for c in refinements.COLUMNS}
        q = [geometry.parse_quantity("bond", "Cu1-N1")]
        g = geometry.Record("CuPz_100K", "100", 2)
        g.values = [2.018, NAN]
        fit = fits.linear_fit([1, 2, 3, 4], [1.0, 1.1, 1.3, 1.3],
                              [0.1] * 4)
        return {
            "expansion": expansion.document(expansion.compute(temperature,
                                                              degree=2)),
            "expansion --pascal": expansion.document(
                expansion.compute(temperature, pascal=True)),
            "compression": compression.document(
                compression.compute(pressure)),
            "refinements": refinements.document([record]),
            "geometry": geometry.document([g], q),
            "plot": fits.fits_document([("a", fit)], "T / K", 4),
        }

    def test_csv_and_tex_hold_what_the_text_holds(self):
        for name, doc in self.documents().items():
            with self.subTest(name):
                notes = ["%s%s" % ("warning: " if n.warning else "", n.text)
                         for n in doc.notes()]
                self.assertEqual([line[2:] for line in tabular.text(doc)
                                  .splitlines() if line.startswith("# ")],
                                 notes)
                text = tabular.to_csv(doc)
                self.assertEqual([line[2:] for line in text.splitlines()
                                  if line.startswith("# ")], notes)
                blocks = "".join(line + "\n" for line in text.splitlines()
                                 if not line.startswith("# ")).split("\n\n")
                self.assertEqual(len(blocks), len(doc.tables()))
                for table, block in zip(doc.tables(), blocks):
                    lines = tabular.table_lines(table)
                    if table.commented:  # "#a" over the padding
                        lines = [lines[0]] + [
                            line[1:5] + " " + line[5:] for line in lines[1:]]
                    self.assertEqual(
                        list(csv.reader(io.StringIO(block))),
                        [lines[0][1:].split()]
                        + [line.split() for line in lines[1:]])
                tex = tabular.to_tex(doc)
                self.assertEqual(tex.count(r"\begin{tabular}"),
                                 len(doc.tables()))
                self.assertEqual([line[2:] for line in tex.splitlines()
                                  if line.startswith("% ")], notes)


class FormatOptionTest(unittest.TestCase):
    """--format of each subcommand writes its document in that format."""

    def test_each_subcommand_writes_the_format_asked_for(self):
        import tempfile
        curved = os.path.join(EXAMPLES, "expansion-curved.txt")
        pressure = os.path.join(EXAMPLES, "pressure-synthetic.txt")
        with open(curved) as f:
            temperature = tables.parse_cells(f.read(), curved)
        with open(pressure) as f:
            series = compression.parse_series(f.read(), pressure)
        with tempfile.TemporaryDirectory() as top:
            cells = os.path.join(top, "cells.txt")
            with open(cells, "w") as f:
                f.write(scxtest.EXAMPLE_CELLS)
            figure = os.path.join(top, "cells.png")
            cases = [
                (["expansion", curved, "--format", "csv"],
                 tabular.to_csv(expansion.document(
                     expansion.compute(temperature)))),
                (["compression", pressure, "--format", "tex"],
                 tabular.to_tex(compression.document(
                     compression.compute(series)))),
                (["refinements", "-d", top, "--format", "tex"],
                 tabular.to_tex(refinements.paper_document([]))),
                (["plot", cells, "-o", figure, "--format", "csv"], None),
            ]
            for argv, expected in cases:
                with self.subTest(argv[0]):
                    status, out, err = scxtest.run(argv)
                    self.assertEqual((status, err), (0, ""))
                    if expected is not None:
                        self.assertEqual(out, expected)
                    else:
                        self.assertIn("\nname,n,weights,slope,su,L0,su,"
                                      "alpha,su,chi2/nu\n", out)


if __name__ == "__main__":
    unittest.main()
