"""Subcommand report: one self-contained HTML page for a series.

The page shows what the other subcommands print and draw, for one top
directory: the cell table (written with s.u.s in the crystallographer's
notation) and the figure of `plot`, the expansion (or, for a pressure
series, the compression), the refinement table and figure of `refinements`,
and the datasets to look at. It computes nothing of its own: every number
comes from the functions that the subcommands print with, and their
documents are rendered by tabular_html.py. The figures are inline SVG (or a
PNG image, when dense: figures.py), the styles inline; there is no script
and nothing that a browser would fetch, so the one file can be mailed as it
is. The series is listed once and the cell table read once, and both are
handed to the parts that need them.
"""

import datetime
import html
import math
import os
import re

from scxseries import __version__
from scxseries import adp, compression, expansion, geometry, plot, thermal
from scxseries import layout, refinements, scxbatch, tables, tree
from scxseries.errors import InputError
from scxseries.figures import Figures
from scxseries.files import check_outputs, printable, write_file
from scxseries.packages import np
from scxseries.tables import format_su, plain_number
from scxseries.tabular_html import (COMPACT_ROWS, MISSING, cell_html,
                                    chunked, document_html, row_html,
                                    table_html, typeset)

# The page's name in the top directory when -o is not given.
DEFAULT_NAME = "scxseries-report.html"

# The series kinds: the subcommand whose section the page shows, its
# heading, the x axis of the figures, what the identifiers are with a
# pattern that captures them, the units of the columns that its printed
# tables hold (the subcommands print per K and GPa), and the caption of its
# figure.
SERIES = {
    "expansion": ("Thermal expansion", "T / K", "temperatures", r"_(\d+)K$", {
        "alpha": "α / 10⁻⁶ K⁻¹", "T": "T / K",
        "alpha1": "α<sub>1</sub> / 10⁻⁶ K⁻¹",
        "alpha2": "α<sub>2</sub> / 10⁻⁶ K⁻¹",
        "alpha3": "α<sub>3</sub> / 10⁻⁶ K⁻¹",
        "alphaV": "α<sub>V</sub> / 10⁻⁶ K⁻¹", "theta": "θ / K"},
        "The principal strains, the axial strains and the volume with their "
        "fitted curves, and the principal expansivities α(T) with bands of "
        "one s.u., against temperature"),
    "compression": ("Compression", "p / GPa", "pressures",
                    r"_([0-9.]+)GPa$", {
        "K": "K / TPa⁻¹", "K1": "K<sub>1</sub> / TPa⁻¹",
        "K2": "K<sub>2</sub> / TPa⁻¹", "K3": "K<sub>3</sub> / TPa⁻¹",
        "alpha": "α / 10⁻⁶ GPa⁻¹", "pc": "p<sub>c</sub> / GPa",
        "KV": "K<sub>V</sub> / TPa⁻¹", "Bpp": "B″ / GPa⁻¹",
        "chi2": "χ²<sub>w</sub>", "axis-eos": "axis",
        "M0": "M<sub>0</sub> / GPa", "Mp": "M′", "l0": "l<sub>0</sub> / Å"},
        "The principal strains with their fitted curves and the "
        "compressibilities against pressure, p(V) with the equations of "
        "state and their F–f plot (normalised pressure against Eulerian "
        "strain)"),
}


# --- the page ----------------------------------------------------------------

def ident_heading(kind, items):
    """What heads the identifiers: the quantity with its unit (T / K, p /
    GPa) when they are numbers, else ID."""
    return SERIES[kind][1] if items and tables.numeric_x(items) is not None \
        else "ID"


# The decimals of SHELXL's own listing where they are fewer than the
# table's four: GooF and the maximum shift to three, the residual density
# to two.
SHELXL_DECIMALS = dict(refinements.PAPER_DECIMALS, rGooF=3, maxshift=3,
                       sigma=2)

CELL_HEADINGS = ("ID", "a / Å", "b / Å", "c / Å", "α / °", "β / °", "γ / °",
                 "V / Å³", "R(int)")
# Columns of a cell table row (after the identifier) as (value, s.u.); the
# last, R(int), has no s.u.
CELL_COLUMNS = ((0, 1), (2, 3), (4, 5), (6, 7), (8, 9), (10, 11), (12, 13),
                (14, None))
# R(int) with the four decimals that CIFs and refinement tables give it.
RINT_FORMAT = "%.4f"


# A volume that the page has no s.u. for (computed from a cell of the plain
# format) is written to 0.01 Å³, as CIFs give volumes.
PLAIN_VOLUME_FORMAT = "%.2f"


class CellTable:
    """The cell table of the page, read once: rows (tables.Row), which the
    cell table and the cell figure show, and cells (tables.Cells, each
    identifier that is a number its x), which expansion and compression
    compute with."""

    def __init__(self, rows, cells):
        self.rows = rows
        self.cells = cells


def read_cells(text, source):
    """The CellTable of a cell table's text. A table in the plain format
    ("x sigx a b c alpha beta gamma") gives rows of the same shape, without
    s.u.s and R(int) (NaN), with the volumes that tables.parse_cells gives
    it; each such row keeps, as given, the text of its six cell parameters
    and of its volume. Raises InputError naming the line (of a table that
    is in neither format, as a cell table)."""
    try:
        rows = tables.parse_table(text, source)
    except InputError as e:
        try:
            cells = tables.parse_cells(text, source, numeric=False)
        except InputError:
            raise e
        return CellTable(plain_rows(text, cells), cells)
    return CellTable(rows, cells_of(rows))


def cells_of(rows):
    """The tables.Cells of a cell table's rows, as tables.parse_cells reads
    them from the table's text: x is the identifier where it is a number,
    else NaN."""
    xs = [tables.parse_number(r.ident) for r in rows]
    return tables.Cells(
        [r.line_number for r in rows], [r.ident for r in rows],
        [math.nan if x is None else x for x in xs], [math.nan] * len(rows),
        [r.numbers[0:12:2] for r in rows], [r.numbers[1:12:2] for r in rows],
        [r.numbers[12] for r in rows], [r.numbers[13] for r in rows], False)


def plain_rows(text, cells):
    """The rows of a table in the plain format (see read_cells), from its
    text and its cells."""
    lines = tables.text_lines(text)
    nan = math.nan
    rows = []
    for line, ident, cell, volume in zip(cells.line, cells.ident,
                                         cells.cell.tolist(),
                                         cells.volume.tolist()):
        row = tables.Row(line, ident, [
            number for value in cell for number in (value, nan)]
            + [volume, nan, nan])
        row.given = dict(zip(range(0, 13, 2), lines[line - 1].split()[2:]
                             + [PLAIN_VOLUME_FORMAT % volume]))
        rows.append(row)
    return rows


def cell_table_html(rows, ident="ID"):
    """The cell table with every value in value(s.u.) notation; ident heads
    the identifiers."""
    out = ['<div class="scroll"><table class="cells">', "<thead><tr>%s</tr>"
           "</thead><tbody>" % "".join(cell_html(html.escape(h), True)
                                       for h in (ident,) + CELL_HEADINGS[1:])]
    compact = len(rows) > COMPACT_ROWS
    for row in rows:
        cells = [cell_html(html.escape(row.ident), compact=compact)]
        given = getattr(row, "given", {})
        for value, su in CELL_COLUMNS:
            number = row.numbers[value]
            text = (given[value] if value in given
                    else format_su(number, row.numbers[su]) if su is not None
                    else RINT_FORMAT % number if math.isfinite(number)
                    else plain_number(number))
            missing = text == "NaN"
            cells.append(cell_html(MISSING if missing else html.escape(text),
                                   css="na" if missing else None,
                                   compact=compact))
        out.append(row_html(cells, compact=compact))
    if compact:
        out = chunked(out)
    out.append("</tbody></table></div>")
    return "\n".join(out)


STYLE = """
body { font-family: "DejaVu Sans", "Liberation Sans", Arial, Helvetica,
  sans-serif; color: #111; background: #fff; line-height: 1.4;
  max-width: 72em; margin: 1.5em auto; padding: 0 1em; }
h1 { font-size: 1.6em; margin: 0 0 .2em; }
h2 { font-size: 1.25em; margin: 1.8em 0 .5em; padding-bottom: .15em;
  border-bottom: 1px solid #888; }
.meta { color: #444; margin: .2em 0; }
.summary { font-weight: bold; margin: .6em 0; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; margin: .6em 0;
  font-variant-numeric: tabular-nums; }
caption { text-align: left; font-weight: bold; padding: .2em 0; }
th, td { padding: .15em .6em; text-align: right; white-space: nowrap;
  border-bottom: 1px solid #ddd; }
th { border-bottom: 1px solid #444; font-weight: bold; }
th:first-child, td:first-child { text-align: left; }
td.na { color: #999; }
tr.bad td { background: #fde3e1; }
td.bad { color: #a00000; font-weight: bold; }
tr.flagged td { background: #fdf1d6; }
td.flag { color: #8a5a00; font-weight: bold; }
th.text, td.text { text-align: left; }
ul.notes { color: #333; font-size: .92em; padding-left: 1.2em;
  margin: .4em 0; }
section.refinements table { font-size: .85em; }
section.refinements th, section.refinements td { padding: .15em .35em; }
section.refinements th { white-space: normal; vertical-align: bottom; }
section.refinements td.flag { white-space: normal; }
p.missing { font-style: italic; }
p.warning { color: #a00000; font-weight: bold; }
figure { margin: 1em 0; }
svg.fig { display: block; width: 100%; height: auto; }
svg.fig * { stroke-linejoin: round; stroke-linecap: butt; }
figcaption { font-size: .92em; color: #333; margin-top: .3em; }
table.problems td, table.problems th { white-space: normal;
  text-align: left; }
code { font-size: .95em; }
footer { margin-top: 2em; color: #555; font-size: .85em; }
@page { size: A4; margin: 14mm 12mm; }
@media print {
  body { max-width: none; margin: 0; padding: 0; font-size: 9pt; }
  .scroll { overflow: visible; }
  table, figure, ul.notes, p.summary { break-inside: avoid; }
  tr { break-inside: avoid; }
  thead { display: table-header-group; }
  h1, h2 { break-after: avoid; }
  figure svg.fig { max-height: 165mm; }
  figure.small svg.fig { max-height: 105mm; }
  th, td { padding: .1em .35em; }
  section.refinements table { font-size: 7.5pt; }
  section.refinements th, section.refinements td { padding: .1em .3em; }
  tr.bad td, td.bad, tr.flagged td, td.flag { print-color-adjust: exact;
    -webkit-print-color-adjust: exact; }
}
"""


def method_html(kind, result):
    """The sentence on the page that names the degree of the expansion's
    fits and why it is that one (None for a compression)."""
    if kind != "expansion":
        return None
    if result.method == expansion.METHOD_PASCAL:
        return ("Fits: straight lines in T, by the web service PASCal's "
                "conventions, as <code>--pascal</code> asked.")
    if result.model is not None:
        return ("Fits: the %s model Q<sub>0</sub> + k u(θ, T), one θ for "
                "the strain and one each for V, a, b and c, as "
                "<code>--fit %s</code> asked." % (
                    thermal.NAMES[result.model], result.model))
    name = ("straight lines in T (degree 1)" if result.degree == 1 else
            "polynomials of degree %d in T" % result.degree)
    if result.degree_chosen:
        return ("Fits: %s, the degree that <code>--fit auto</code> chose "
                "for this series: the lowest for which one degree more "
                "lowers χ² significantly in no strain component (F-test at "
                "the %g %% level). <code>scxseries expansion</code> fits "
                "straight lines unless <code>--fit</code> says otherwise."
                % (name, expansion.SIGNIFICANCE * 100))
    return ("Fits: %s, as <code>--fit %d</code> asked." % (name,
                                                           result.degree))


def series_section(kind, rows, cells, figures, options=None):
    """The expansion (kind "expansion") or compression section of the cell
    table's rows and cells (CellTable): the subcommand's printed result
    and its figures, or one sentence that says why it is missing. options
    are the keywords of the subcommand's compute() (SeriesOptions.of)."""
    heading, xlabel, what, pattern, headings, caption = SERIES[kind]
    module = expansion if kind == "expansion" else compression
    out = ['<section class="series" id="%s">' % kind,
           "<h2>%s</h2>" % heading]

    def missing(reason):
        out.append('<p class="missing">%s</p>' % reason)
        out.append("</section>")
        return "\n".join(out)

    if tables.numeric_x(rows) is None:
        return missing(
            "No %s: the identifiers are not numbers, so the rows have no %s "
            "(give -r a pattern whose group captures them, for instance "
            "<code>-r '%s'</code>)." % (kind, what, html.escape(pattern)))
    with_cells = sum(1 for r in rows
                     if all(math.isfinite(v) for v in r.numbers[0:12:2]))
    least = module.MIN_ROWS
    if with_cells < least:
        return missing("No %s: it needs at least %d rows with a cell, the "
                       "table has %d." % (kind, least, with_cells))
    try:
        result = module.compute(cells, **(options or {}))
        document = module.document(result)
        strains = module.draw(result)
        indicatrix = module.draw_indicatrix(result)
    except InputError as e:
        return missing("No %s: %s." % (kind, html.escape(str(e))))
    except (compression.FitFailure, ArithmeticError, ValueError,
            RuntimeError, np.linalg.LinAlgError) as e:
        # A fit that fails (SciPy's end in ValueError or RuntimeError) is
        # one sentence on the page.
        return missing("No %s: the fit failed (%s)." % (
            kind, html.escape(printable(str(e)) or type(e).__name__)))
    warnings = [n.text for n in document.notes() if n.warning]
    # A fit that did not converge leaves its row NaN and says so here.
    warnings += ["%s: its row is NaN" % printable(m)
                 for m in getattr(result, "failures", ())]
    # typeset as the notes are (chi2/nu as χ²/ν, E11 as E₁₁)
    out.extend('<p class="warning">Warning: %s</p>' % typeset(w)
               for w in warnings)
    method = method_html(kind, result)
    if method is not None:
        out.append('<p class="meta">%s</p>' % method)
    out.append(document_html(document, headings=headings))
    out.append(figures.figure(strains, "%s, as <code>scxseries %s --plot"
                              "</code> draws them." % (caption, kind)))
    out.append(figures.figure(indicatrix, "The indicatrix: the radius in "
                              "each direction is the coefficient along it; "
                              "red positive, blue negative.", small=True))
    out.append("</section>")
    return "\n".join(out)


# What a refinement status other than ok means, in the list of datasets to
# look at (the statuses are those of `refinements`).
STATUS_MEANING = {
    refinements.STALE: "the .res is older than the .ins: the last SHELXL "
                       "run did not write it",
    refinements.NO_RESULT: "an .ins and no .res: SHELXL wrote no result",
    refinements.NOT_RUN: "no .ins: shelx did not get as far as this dataset",
    refinements.NO_SUMMARY: "the .res holds no SHELXL summary",
    refinements.UNREADABLE: "a file could not be read",
}


def _su_digits(value, su):
    """The s.u. as the digits in parentheses after value written %.2f."""
    return "%d" % round(su * 100) if su == su else "?"


# What each flag says of a refinement, with the value that broke the limit.
def flag_meanings(record, limits):
    limits = dict(refinements.DEFAULT_LIMITS, **(limits or {}))
    max_peak, min_hole = refinements.residual_limits(record, limits)
    v = record.values
    said = {
        "ls0": "L.S. 0: structure factors only, nothing refined",
        "shift": "last maximum shift/esd %.3f, beyond ±%g: not converged"
                 % (v["maxshift"], limits["max_shift"]),
        "r1": "R1 %.4f > %g" % (v["R1"], limits["max_r1"]),
        "wr2": "wR2 %.4f > %g" % (v["wR2"], limits["max_wr2"]),
        "goof": "GooF %.3f outside %g to %g" % (
            v["GooF"], limits["min_goof"], limits["max_goof"]),
        "peak": "highest peak %.2f e Å⁻³ > %g (%s)" % (
            v["peak"], max_peak,
            refinements.residual_basis(record, "max_peak", limits)),
        "hole": "deepest hole %.2f e Å⁻³ < %g (%s)" % (
            v["hole"], min_hole,
            refinements.residual_basis(record, "min_hole", limits)),
        "flack": "Flack x %.2f(%s) > 3 s.u.: not the absolute structure "
                 "refined (inverted or twinned by inversion)" % (
                     v["flack"], _su_digits(v["flack"], v["flacksu"])),
        "npd": "%d atoms NPD" % record.npd if record.npd == record.npd
               else "atoms NPD",
        "warn": "SHELXL warns: %s" % "; ".join(record.warnings),
    }
    said.update(refinements.overflow_reasons(record))
    return ["flag %s: %s" % (f, said[f]) for f in record.flags]


def problems_html(datasets, cif_of, cell_reasons, records, limits=None):
    """The datasets to look at, each with its reasons, in walk order."""
    by_name = {r.name: r for r in records}
    items = []
    for d in datasets:
        reasons = []
        if cif_of.get(d.name) is None:
            reasons.append("no CIF in %s" % os.path.join(*layout.WORK_DIR))
        reasons.extend(cell_reasons.get(d.name, []))
        record = by_name.get(d.name)
        if record is not None and record.status != refinements.OK:
            reasons.append("refinement %s: %s" % (
                record.status, record.reason
                or STATUS_MEANING.get(record.status, "not ok")))
        if record is not None:
            reasons.extend(flag_meanings(record, limits))
        if reasons:
            items.append("<tr><td>%s</td><td>%s</td></tr>" % (
                html.escape(d.name),
                "<br>".join(html.escape(r) for r in reasons)))
    if not items:
        return "<p>None: every dataset has a CIF and a refinement that is " \
               "ok and breaks no limit.</p>"
    return ('<div class="scroll"><table class="problems"><thead><tr>'
            "<th>dataset</th><th>what is wrong</th></tr></thead><tbody>\n%s\n"
            "</tbody></table></div>" % "\n".join(items))


class Inputs:
    """Everything the page shows, gathered before it is written."""

    def __init__(self, title, command, date, scxbatch_version, datasets,
                 cif_of, cells, cell_source, cell_reasons, records, kind,
                 limits=None, geometry=None, options=None):
        self.title = title
        self.command = command
        self.date = date
        self.scxbatch_version = scxbatch_version
        self.datasets = datasets
        self.cif_of = cif_of
        self.cells = cells  # the CellTable
        self.cell_source = cell_source
        self.cell_reasons = cell_reasons
        self.records = records
        self.kind = kind
        self.limits = limits
        # (quantities, records, fits, fit_error) of `geometry`: fits the
        # models of Ueq (--ueq-fit, else []), fit_error why there are none
        # (else None); None when nothing was asked for
        self.geometry = geometry
        # the keywords of expansion's or compression's compute()
        self.options = options


def _count(n, one, many):
    return "%d %s" % (n, one if n == 1 else many)


def page(inputs):
    """The page as one string of HTML."""
    e = html.escape
    rows = inputs.cells.rows
    figures = Figures()
    ok = sum(1 for r in inputs.records if r.status == refinements.OK)
    with_cif = sum(1 for d in inputs.datasets
                   if inputs.cif_of.get(d.name) is not None)
    flagged = sum(1 for r in inputs.records if r.flags)
    summary = "%s, %d with a CIF, %s ok, %d not ok, %d flagged." % (
        _count(len(inputs.datasets), "dataset", "datasets"), with_cif,
        _count(ok, "refinement", "refinements"), len(inputs.records) - ok,
        flagged)
    out = [
        "<!DOCTYPE html>",
        '<html lang="en">',
        "<head>",
        '<meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        '<meta name="generator" content="scxseries %s">' % e(__version__),
        "<title>%s: series report</title>" % e(inputs.title),
        "<style>%s</style>" % STYLE,
        "</head>",
        "<body>",
        "<header>",
        "<h1>%s</h1>" % e(inputs.title),
        '<p class="meta">%s · scxbatch %s · scxseries %s</p>' % (
            e(inputs.date), e(inputs.scxbatch_version), e(__version__)),
        '<p class="summary">%s</p>' % e(summary),
        "</header>",
        '<section class="cells" id="cells">',
        "<h2>Cell parameters</h2>",
    ]
    if rows:
        xs = tables.numeric_x(rows)
        xlabel = SERIES[inputs.kind][1]
        fits = plot.fit_rows(rows, xs) if xs is not None else None
        # the page's --fit einstein or debye draws that model on a, b, c, V
        model = (inputs.options or {}).get("degree")
        models = (plot.model_rows(rows, xs, model)
                  if xs is not None and model in thermal.MODELS else None)
        out.append(cell_table_html(rows, ident_heading(inputs.kind, rows)))
        out.append('<p class="meta">From %s; s.u.s in parentheses, in units '
                   "of the last digit.</p>" % e(inputs.cell_source))
        out.append(figures.figure(
            plot.draw(rows, xs, xlabel, fits, None, models),
            "The cell against %s, as <code>scxseries plot%s</code> draws it."
            % ("the identifier" if xs is None else xlabel.split(" /")[0],
               "" if xs is None else " --fit" + (" " + model if models
                                                 else ""))))
    else:
        out.append('<p class="missing">The cell table has no rows.</p>')
    out.append("</section>")
    out.append(series_section(inputs.kind, rows, inputs.cells.cells,
                              figures, inputs.options))
    out.append('<section class="refinements" id="refinements">')
    out.append("<h2>Refinements</h2>")
    if inputs.records:
        out.append(document_html(
            refinements.page_document(inputs.records),
            status_column="status",
            headings={"ID": html.escape(ident_heading(inputs.kind,
                                                      inputs.records))},
            decimals=SHELXL_DECIMALS, ok=refinements.OK,
            no_flags=refinements.NONE))
        out.append('<p class="meta">Δρ<sub>max</sub>, Δρ<sub>min</sub> '
                   "and σ(Δρ) in e Å⁻³; –: not in the files; a "
                   "refinement that is not ok is marked red, one that "
                   "carries a flag (a limit it breaks, see below) "
                   "amber.</p>")
        out.append(figures.figure(
            refinements.draw(inputs.records,
                             ident_heading(inputs.kind, inputs.records)),
            "R1, wR2, GooF and the residual density of each refinement, "
            "as <code>scxseries refinements --plot</code> draws them; "
            "refinements that are not ok are marked."))
    else:
        out.append('<p class="missing">No datasets.</p>')
    out.append("</section>")
    if inputs.geometry is not None:
        out.append(geometry_section(*inputs.geometry, inputs.kind, figures))
    out.append('<section class="problems" id="problems">')
    out.append("<h2>Datasets to look at</h2>")
    out.append(problems_html(inputs.datasets, inputs.cif_of,
                             inputs.cell_reasons, inputs.records,
                             inputs.limits))
    out.append("</section>")
    out.append("<footer>Made by <code>%s</code>.</footer>" % e(inputs.command))
    out.append("</body>")
    out.append("</html>")
    return "\n".join(out) + "\n"


# The heads of the columns of --around A and --hbond D-H..A after "A: ".
GEOMETRY_AROUND = {
    "n": "n", "dmean": "d̄ / Å", "Delta": "Δ", "Vpoly": "V<sub>poly</sub> / Å³",
    "lambda": "⟨λ⟩", "sigma2": "σ² / °²", "Sigma": "Σ / °", "Theta": "Θ / °",
    "zeta": "ζ / Å"}
GEOMETRY_HBOND = {"DH": "D–H / Å", "HA": "H···A / Å", "DA": "D···A / Å",
                  "DHA": "D–H···A / °"}


def geometry_headings(quantities):
    """The geometry table's column heads as the page writes them (HTML)."""
    e = html.escape
    heads = {}
    for q in quantities:
        name = e(q.text.replace("-", "–"))
        if q.kind == "around":
            heads.update({q.text + ":" + m: "%s: %s" % (name, head)
                          for m, head in GEOMETRY_AROUND.items()})
        elif q.kind == "hbond":
            heads.update({q.text + ":" + part: "%s: %s" % (name, head)
                          for part, head in GEOMETRY_HBOND.items()})
        elif q.kind == "ueq":
            heads[q.text + ":Ueq"] = "U<sub>eq</sub>(%s) / Å²" % name
        else:
            heads[q.text] = "%s / %s" % (name, geometry.KINDS[q.kind][1])
    return heads


def geometry_section(quantities, records, fits, fit_error, kind, figures):
    """The quantities chosen with the geometry options: the table of
    `geometry` with value(s.u.), where each dataset's numbers come from,
    the models of Ueq against T (fits, as `geometry --fit` makes them; or
    fit_error, why there are none) and the figure."""
    e = html.escape
    out = ['<section class="geometry" id="geometry">', "<h2>Geometry</h2>"]
    if not records:
        out.append('<p class="missing">No datasets.</p>')
        out.append("</section>")
        return "\n".join(out)
    document = geometry.document(records, quantities)
    table = document.tables()[0]
    out.append(table_html(table, headings=dict(
        geometry_headings(quantities),
        ID=html.escape(ident_heading(kind, records)))))
    from_res = [r.ident for r in records
                if r.source is not None and r.source.endswith(".res")]
    nothing = [r.ident for r in records
               if r.source is None and not r.unreadable]
    notes = ["s.u.s in parentheses; –: not in the files or, for a measure of "
             "a polyhedron, not one that applies to it."]
    notes += note_items(document)
    if from_res:
        notes.append("Computed from the .res (no s.u.s, no SHELXL CIF): %s."
                     % e(", ".join(from_res)))
    if nothing:
        notes.append("Neither SHELXL's CIF nor a .res: %s."
                     % e(", ".join(nothing)))
    notes += [e(r.reason) for r in records if r.unreadable]
    out.append('<ul class="notes">%s</ul>' % "".join(
        "<li>%s</li>" % n for n in notes))
    if fits or fit_error:
        out.append(ueq_fits_html(fits, fit_error))
    numeric = tables.numeric_x(records) is not None
    out.append(figures.figure(
        geometry.draw(records, quantities,
                      SERIES[kind][1] if numeric else "identifier", fits),
        "The chosen bonds, angles, displacement parameters and polyhedra "
        "with their s.u.s, as <code>scxseries geometry --plot</code> draws "
        "them."))
    out.append("</section>")
    return "\n".join(out)


def ueq_fits_html(fits, fit_error):
    """The table #adp of `geometry --fit` with its notes, or why there is
    none."""
    e = html.escape
    out = ["<h3>Displacement parameters against T</h3>"]
    if fit_error:
        out.append('<p class="missing">%s</p>' % e(fit_error))
        return "\n".join(out)
    document = adp.document(fits, fits[0].model)
    out.append(table_html(document.tables()[0], headings={
        "adp": "atom", "theta": "θ / K", "d2": "d² / Å²",
        "chi2/nu": "χ²/ν"}))
    out.append('<ul class="notes">%s</ul>' % "".join(
        "<li>%s</li>" % n for n in note_items(document)))
    return "\n".join(out)


def note_items(document):
    """The notes of a Document as the page lists them (escaped HTML), a
    warning marked as one."""
    return [html.escape(("warning: " if n.warning else "") + n.text)
            for n in document.notes()]


# --- the subcommand ----------------------------------------------------------

SUMMARY = "write one self-contained HTML page about a series"
DESCRIPTION = (
    "Write one HTML page about the series under DIR: the cell table "
    "with its s.u.s and the figure of `plot`, the thermal expansion of "
    "`expansion` (with --pressure the compression of `compression`), "
    "the refinement table and figure of `refinements`, and the "
    "datasets that have no CIF, whose refinement is not ok or breaks a "
    "limit (the flags of `refinements`, whose limit options it takes), "
    "each with its reason. The cells come from running `scxbatch cell` "
    "over DIR, or from --cells TABLE. The page is one file: figures "
    "as inline SVG, no script, nothing fetched from the network; it "
    "prints on A4.")
EPILOG = (
    "scxbatch is the one given by --scxbatch, else the one beside the "
    "scxseries command, else the source tree's build/scxbatch when "
    "scxseries runs in place, else the one on PATH. "
    "Exit status: 0 when the page was written, 2 on a usage error, an "
    "unreadable DIR or cell table, a failed scxbatch run or a page "
    "that cannot be written.")


def configure(parser):
    parser.add_argument(
        "-d", "--dir", metavar="DIR", default=".",
        help="top directory of the series, its subdirectories the "
             "datasets (default: %(default)s)")
    parser.add_argument(
        "-r", "--regex", metavar="REGEX",
        help="the first group of its match in a dataset's name is the "
             "identifier (as `scxbatch cell -r`), e.g. '_(\\d+)K$'")
    parser.add_argument(
        "-o", "--output", metavar="FILE",
        help="the page (default: DIR/%s)" % DEFAULT_NAME)
    parser.add_argument(
        "--scxbatch", metavar="PATH",
        help="the scxbatch program that makes the cell table")
    parser.add_argument(
        "--cells", metavar="TABLE",
        help="take this cell table instead of running scxbatch")
    parser.add_argument(
        "--pressure", action="store_true",
        help="a pressure series: show the compression instead of the "
             "expansion")
    fits = parser.add_argument_group(
        "fits of the series",
        "Passed to `expansion` (or, with --pressure, `compression`) for the "
        "page's section on the series.")
    fits.add_argument(
        "--fit", metavar="N", choices=[str(d) for d in expansion.DEGREES]
        + [expansion.FIT_AUTO] + list(thermal.MODELS),
        help="degree of the expansion's polynomials in T, as `expansion "
             "--fit`: 1, 2, 3 or auto (default here: auto, the lowest "
             "degree for which the next is significant in no component, so "
             "that a curved series gets a curved fit); or einstein or "
             "debye, that model for the expansion and on a, b, c and V of "
             "the cell figure, as `plot --fit einstein`")
    fits.add_argument(
        "--at", metavar="T", type=float,
        help="the expansion's principal axes at this T, as `expansion --at`")
    fits.add_argument(
        "--eos", metavar="LIST",
        help="with --pressure: the equations of state, as `compression "
             "--eos`")
    fits.add_argument(
        "--pascal", action="store_true",
        help="the web service PASCal's conventions, as `expansion --pascal` "
             "(with --pressure, `compression --pascal`)")
    parser.add_argument(
        "--log", metavar="FILE",
        help="the log of the last `scxbatch shelx` batch (default: "
             "DIR/scxbatch.log, where there is one), as `refinements --log`")
    refinements.add_limit_options(parser)
    # The quantities of a geometry section, chosen as for `geometry`; the
    # page has no such section without one.
    group = parser.add_argument_group(
        "geometry section",
        "The page gains a section with the table and figure of `scxseries "
        "geometry` for the quantities these options choose; without them "
        "it has none.")
    geometry.add_selection(group)
    group.add_argument(
        "--ueq-fit", metavar="MODEL", choices=adp.MODELS,
        help="fit the Ueq of each --ueq atom against T (the identifiers) "
             "with a harmonic model, as `geometry --fit`: einstein or debye")


def series_options(args):
    """The keywords of expansion's compute() (or, with --pressure,
    compression's) from the command line; a usage error for options that
    do not go together, as the subcommands say."""
    fit, at, eos = (getattr(args, name, None) for name in ("fit", "at",
                                                          "eos"))
    pascal = bool(getattr(args, "pascal", False))
    if args.pressure:
        if fit is not None or at is not None:
            args.parser.error("--fit and --at go with a temperature series, "
                              "not with --pressure")
        options = {"pascal": pascal}
        if eos is not None:
            try:
                options["forms"] = compression.parse_forms(eos)
            except ValueError as e:
                args.parser.error("--eos %s: %s" % (eos, e))
        return options
    if eos is not None:
        args.parser.error("--eos goes with --pressure")
    if at is not None and not math.isfinite(at):
        args.parser.error("--at %s: not a finite temperature" % at)
    if pascal:
        if fit is not None or at is not None:
            args.parser.error("--fit and --at do not go with --pascal, whose "
                              "lines are straight and whose axes are at the "
                              "middle row")
        return {"pascal": True}
    degree = expansion.FIT_AUTO if fit is None or fit == expansion.FIT_AUTO \
        else fit if fit in thermal.MODELS else int(fit)
    return {"degree": degree, "at": at}


def _command_line(args):
    words = ["scxseries", "report", "-d", args.dir]
    for flag, value in (("-r", args.regex), ("--cells", args.cells),
                        ("--scxbatch", args.scxbatch), ("--log", args.log),
                        ("--fit", getattr(args, "fit", None)),
                        ("--ueq-fit", getattr(args, "ueq_fit", None)),
                        ("--eos", getattr(args, "eos", None))):
        if value is not None:
            words += [flag, value]
    if getattr(args, "at", None) is not None:
        words += ["--at", "%g" % args.at]
    if getattr(args, "pascal", False):
        words.append("--pascal")
    if args.pressure:
        words.append("--pressure")
    limits = refinements.limits_of(args)
    for _, option, default, _ in refinements.LIMITS:
        if limits[option] != default:
            words += ["--" + option.replace("_", "-"), "%g" % limits[option]]
    for q in getattr(args, "quantities", None) or []:
        words += ["--" + q.kind, q.text]
    if getattr(args, "cutoff", None) is not None:
        words += ["--cutoff", "%g" % args.cutoff]
    if getattr(args, "with_h", False):
        words.append("--with-h")
    return " ".join(_quote(w) for w in words)


def _quote(word):
    return word if re.fullmatch(r"[\w@%+=:,./-]+", word) else \
        "'" + word.replace("'", "'\\''") + "'"


class Listing:
    """The datasets under a top directory, listed once for every part of
    the page: found is the list, empty when top cannot be read (as the
    check of the outputs takes it), and datasets() the list or the
    InputError that reading top gave."""

    def __init__(self, top):
        try:
            self.found, self._error = layout.datasets(top), None
        except InputError as e:
            self.found, self._error = [], e

    def datasets(self):
        if self._error is not None:
            raise self._error
        return self.found


def gather(args, now=None, listing=None):
    """Reads the tree (the Listing of args.dir, listed here when not
    given), runs scxbatch (or reads --cells) and the refinement walk, and
    reads the cell table; returns Inputs. Raises InputError."""
    top = args.dir
    options = series_options(args)
    pattern = tree.compile_pattern(args.regex)
    datasets = (listing or Listing(top)).datasets()
    cif = {d.name: layout.cif_of(d) for d in datasets}
    if args.cells is not None:
        if args.scxbatch is not None:
            args.parser.error("--cells and --scxbatch: give one of them")
        text, source = tables.read_text(args.cells)
        version, reasons = "not run (cells from %s)" % source, {}
    else:
        program = scxbatch.find_scxbatch(args.scxbatch)
        run = scxbatch.run_cell(program, top, args.regex, [d.name for d in datasets])
        text, source = run.table, "scxbatch cell"
        version = run.version or "(version unknown)"
        reasons = run.reasons
    limits = refinements.limits_of(args)
    records = refinements.collect(top, pattern, args.log, limits, datasets)
    quantities = getattr(args, "quantities", None) or []
    chosen = None
    if quantities:
        found = geometry.collect(top, pattern, quantities, datasets,
                                 geometry.rule_of(args))
        fits, fit_error = [], None
        if getattr(args, "ueq_fit", None) is not None:
            try:
                fits = geometry.ueq_fits(found, quantities, args.ueq_fit)
            except InputError as e:
                fit_error = str(e)
        chosen = (quantities, found, fits, fit_error)
    cells = read_cells(text, source)
    title = os.path.basename(os.path.normpath(os.path.abspath(top))) or top
    date = (now or datetime.datetime.now()).strftime("%Y-%m-%d %H:%M")
    return Inputs(title, _command_line(args), date, version, datasets,
                  cif, cells, source, reasons, records,
                  "compression" if args.pressure else "expansion", limits,
                  chosen, options)


def run(args):
    series_options(args)  # a usage error before anything is read
    if getattr(args, "ueq_fit", None) is not None and (
            args.pressure or not any(q.kind == "ueq"
                                     for q in args.quantities or [])):
        args.parser.error("--ueq-fit fits the Ueq of --ueq A against T: "
                          "give --ueq A, without --pressure")
    output = (args.output if args.output is not None
              else os.path.join(args.dir, DEFAULT_NAME))
    logs = [args.log] if args.log is not None else [
        os.path.join(args.dir, n) for n in scxbatch.LOG_NAMES]
    # The series is listed once, for the check of the page's name and for
    # every part of the page.
    listing = Listing(args.dir)
    check_outputs([("-o", output)],
                  [("--cells", args.cells)]
                  + [("--log", log) for log in logs], work_top=args.dir,
                  datasets=listing.found)
    text = page(gather(args, listing=listing))
    # A name's bytes that are not UTF-8 are written \xNN: the page is UTF-8.
    write_file(output, text.encode("utf-8", "scxseries-escape"))
    return 0
