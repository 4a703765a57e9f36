"""Subcommand report: one self-contained HTML page for a series.

The page shows what the other subcommands print and draw, for one top
directory: the cell table (written with s.u.s in the crystallographer's
notation) and the figure of `plot`, the expansion (or, for a pressure
series, the compression), the refinement table and figure of `refinements`,
and the datasets to look at. It computes nothing of its own: every number
comes from the functions that the subcommands print with. The figures are
inline SVG, the styles inline; there is no script and nothing that a browser
would fetch, so the one file can be mailed as it is.
"""

import base64
import datetime
import html
import io
import math
import os
import re

from scxseries import __version__
from scxseries import compression, expansion, geometry, plot
from scxseries import refinements, scxbatch, tables, tabular, tree
from scxseries.errors import InputError
from scxseries.files import check_outputs, printable, write_file
from scxseries.packages import matplotlib, np, plt
from scxseries.tables import format_su, plain_number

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
        "alphaV": "α<sub>V</sub> / 10⁻⁶ K⁻¹"},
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


# --- figures as inline SVG -----------------------------------------------

_SVG_ID = re.compile(r'\bid="([^"]+)"')
_SVG_REF = re.compile(r'(href="#|url\(#)([^")]+)')
_SVG_SIZE = re.compile(r'\s(width|height)="([0-9.]+)pt"')
# Points per CSS pixel: the SVG's natural size in px is its size in pt * 4/3.
_PX_PER_PT = 4 / 3


def svg_of(fig, prefix):
    """The figure as an <svg> element to put into the page (the figure is
    closed). Every id in it begins with prefix, so that several SVGs on one
    page do not share one; the XML prologue, the comments, the metadata and
    the style element (the page's style sheet carries its rule) are left
    out, and width and height become a max-width, so that the figure shrinks
    with a narrow window."""
    image = io.StringIO()
    with matplotlib.rc_context({"svg.hashsalt": prefix}):
        # A tight box, so that labels outside the axes (the statuses along
        # the top of the refinement figure) are never cut.
        fig.savefig(image, format="svg", bbox_inches="tight", pad_inches=0.05,
                    metadata={"Date": None, "Creator": None,
                              "Format": None, "Type": None})
    plt.close(fig)
    text = image.getvalue()
    text = text[text.index("<svg"):]
    text = re.sub(r"<!--.*?-->\n?", "", text, flags=re.S)
    text = re.sub(r"<metadata>.*?</metadata>\n?", "", text, flags=re.S)
    text = re.sub(r"<style[^>]*>.*?</style>\n?", "", text, flags=re.S)
    size = dict(_SVG_SIZE.findall(text[:text.index(">")]))
    text = _SVG_SIZE.sub("", text, count=2)
    width = float(size.get("width", 576)) * _PX_PER_PT
    text = text.replace(
        "<svg", '<svg class="fig" role="img" style="max-width: %.0fpx"'
        % width, 1)
    ids = set(_SVG_ID.findall(text))
    text = _SVG_ID.sub(lambda m: 'id="%s-%s"' % (prefix, m.group(1)), text)
    return _SVG_REF.sub(
        lambda m: (m.group(1) + prefix + "-" + m.group(2)
                   if m.group(2) in ids else m.group(0)), text).strip()



# --- tables into HTML -------------------------------------------------------

_SUPERSCRIPTS = str.maketrans("0123456789", "⁰¹²³⁴⁵⁶⁷⁸⁹")

# Column names of the printed tables as the page heads them (HTML); others
# are shown as printed. A section adds the units of its own columns.
HEADINGS = {
    "ID": "ID", "axis": "axis", "name": "", "n": "n", "weights": "weights",
    "slope": "slope", "L0": "L<sub>0</sub>", "chi2/nu": "χ²/ν",
    "alpha": "α", "angle_a": "∠(X, a) / °",
    "angle_b": "∠(X, b) / °", "angle_c": "∠(X, c) / °",
    "eps0": "ε<sub>0</sub>", "lambda": "λ", "pc": "p<sub>c</sub>",
    "nu": "ν", "eos": "equation of state", "B0": "B<sub>0</sub> / GPa",
    "V0": "V<sub>0</sub> / Å³", "Bp": "B′", "p": "p / GPa",
    "K1": "K<sub>1</sub>", "K2": "K<sub>2</sub>", "K3": "K<sub>3</sub>",
    "R1": "R1", "R1all": "R1 (all)", "wR2": "wR2", "GooF": "GooF",
    "rGooF": "GooF<sub>restr</sub>", "Nobs": "N<sub>obs</sub>",
    "Nall": "N<sub>all</sub>", "Npar": "N<sub>par</sub>",
    "Nrestr": "N<sub>restr</sub>", "peak": "Δρ<sub>max</sub>",
    "hole": "Δρ<sub>min</sub>", "sigma": "σ(Δρ)", "flack": "Flack",
    "maxshift": "(Δ/σ)<sub>max</sub>", "cycles": "cycles",
    "Rint": "R<sub>int</sub>", "Rsigma": "R<sub>σ</sub>", "basf": "BASF",
    "shelxl": "SHELXL", "flags": "flags",
}


# What a cell shows for a value that is not there (NaN in the text).
MISSING = "–"

# The plain-text notation of the printed comment lines, typeset for the
# page: superscripts, subscripts, Greek letters and Å (applied in order, to
# text that html.escape has made safe).
_TYPESET = [(re.compile(a), b) for a, b in (
    (r"\bchi2/nu\b", "χ²/ν"), (r"\bchi2\b", "χ²"), (r"\bsqrt\(", "√("),
    (r"\bsu\b", "s.u."), (r"\bA\^3", "Å³"), (r"\bin A\b", "in Å"),
    (r"\balphaV\b", "α<sub>V</sub>"), (r"\balpha\b", "α"),
    (r"\bbeta0\b", "β<sub>0</sub>"), (r"\beps0\b", "ε<sub>0</sub>"),
    (r"\blambda\b", "λ"), (r"\bsigma\b", "σ"), (r"\^nu\b", "<sup>ν</sup>"),
    (r"\bnu\b", "ν"), (r"\b([BVMLlx])0\b", r"\1<sub>0</sub>"),
    (r"\bpc\b", "p<sub>c</sub>"), (r"\bT_ref\b", "T<sub>ref</sub>"),
    (r"\bKV\b", "K<sub>V</sub>"), (r"\bE([123]{2})\b", r"E<sub>\1</sub>"),
    (r"\bK([123])\b", r"K<sub>\1</sub>"), (r"\bB''", "B″"), (r"\bB'", "B′"),
    (r"\^-T\b", "⁻ᵀ"), (r"\^T\b", "ᵀ"),
    (r"\^-(\d+)", lambda m: "⁻" + m.group(1).translate(_SUPERSCRIPTS)),
    (r"\^(\d+)", lambda m: m.group(1).translate(_SUPERSCRIPTS)),
    (r"&lt;=", "≤"), (r"&gt;=", "≥"),
)]


def typeset(text):
    """A printed note or text cell as the page shows it (HTML): "F^T F" as
    Fᵀ F, "1/su^2" as 1/s.u.², "A^3" as Å³, "MK^-1" as MK⁻¹, chi2/nu as
    χ²/ν."""
    text = html.escape(text, quote=False)
    for pattern, replacement in _TYPESET:
        text = pattern.sub(replacement, text)
    return text


def _cell(text, header=False, css=None, compact=False):
    tag = "th" if header else "td"
    if compact:  # HTML lets a cell's end tag out
        return "<%s%s>%s" % (tag, ' class="%s"' % css if css else "", text)
    attr = ' class="%s"' % css if css else ""
    return "<%s%s>%s</%s>" % (tag, attr, text, tag)


# A table of more rows than this is written compact: its cells and rows
# without their end tags, which HTML lets out, so that 10,000 datasets make
# a page of a few MB.
COMPACT_ROWS = 1000


# A compact table is cut into tables of this many rows, each with the head
# again; the browser lays out only those in view (content-visibility), so a
# page of 10,000 rows opens in seconds, not in the quarter of a minute that
# one table of them takes.
CHUNK_ROWS = 500
CHUNK_STYLE = ("content-visibility: auto; contain-intrinsic-size: auto %dpx"
               % (CHUNK_ROWS * 22))


def _chunked(out):
    """out (the opening <div><table>, the head and <tbody>, then one row per
    item) cut into tables of CHUNK_ROWS rows."""
    opening, head, rows = out[0], out[1], out[2:]
    again = ('</tbody></table></div>\n%s\n%s' % (
        opening.replace('<div class="scroll">',
                        '<div class="scroll" style="%s">' % CHUNK_STYLE),
        head))
    chunks = [opening, head]
    for k in range(0, len(rows), CHUNK_ROWS):
        if k:
            chunks.append(again)
        chunks.extend(rows[k:k + CHUNK_ROWS])
    return chunks


def _row(cells, css=None, compact=False):
    attr = ' class="%s"' % css if css else ""
    return "<tr%s>%s%s" % (attr, "".join(cells), "" if compact else "</tr>")


def table_html(table, status_column=None, headings=None, decimals=None):
    """A table as an HTML table: each s.u. with its value as value(s.u.), a
    value that is not there as a dimmed dash, and, with status_column, each
    row whose status is not "ok" marked. headings adds to HEADINGS;
    decimals, by column name, rounds the values without an s.u. to so many
    decimals."""
    headings = dict(HEADINGS, **(headings or {}))
    names = table.names
    typeset_column = names.index("weights") if "weights" in names else None
    shown = table.value_columns()
    status = names.index(status_column) if status_column in names else None
    # The flags of a refinement table: a row that carries one is shaded.
    flags = (names.index("flags")
             if status is not None and "flags" in names else None)
    out = ['<div class="scroll"><table>']
    out.append("<thead><tr>%s</tr></thead><tbody>" % "".join(
        _cell(headings.get(names[j], html.escape(names[j])),
              True, "text" if j == status else None) for j in shown))
    compact = len(table.rows) > COMPACT_ROWS
    for row in table.rows:
        cells = row.cells
        bad = status is not None and cells[status] != refinements.OK
        flagged = flags is not None and cells[flags] != refinements.NONE
        out_cells = []
        for j, text in table.shown(row, decimals, MISSING):
            if text is None:
                if row.rest is not None:
                    # why a row has no numbers spans the columns it leaves
                    out_cells.append('<td colspan="%d" class="text">%s%s' % (
                        len(shown) - len(out_cells), html.escape(row.rest),
                        "" if compact else "</td>"))
                    break
                text = ""
            css = "na" if text == MISSING and not isinstance(
                cells[j], str) else None
            # (a compact table leaves out what only aligns the text)
            if j == status:
                css = "text bad" if bad else None if compact else "text"
            if j == flags:
                css = "text flag" if flagged else None if compact else "text"
            text = (typeset(text) if j == typeset_column
                    else html.escape(text))
            out_cells.append(_cell(text, css=css, compact=compact))
        out.append(_row(out_cells, "bad" if bad else "flagged" if flagged
                        else None, compact))
    if compact:
        out = _chunked(out)
    out.append("</tbody></table></div>")
    return "\n".join(out)


def document_html(document, status_column=None, headings=None,
                  decimals=None):
    """A subcommand's notes (typeset, its warnings left to the caller) and
    tables."""
    out = []
    notes = []
    for block in document.blocks:
        if isinstance(block, tabular.Note):
            if not block.warning:
                notes.append("<li>%s</li>" % typeset(block.text))
            continue
        if notes:
            out.append('<ul class="notes">%s</ul>' % "".join(notes))
            notes = []
        out.append(table_html(block, status_column, headings, decimals))
    if notes:
        out.append('<ul class="notes">%s</ul>' % "".join(notes))
    return "\n".join(out)


# --- the page ----------------------------------------------------------------

def ident_heading(kind, items):
    """What heads the identifiers: the quantity with its unit (T / K, p /
    GPa) when they are numbers, else ID."""
    return SERIES[kind][1] if items and tables.numeric_x(items) is not None \
        else "ID"


# The decimals of SHELXL's own listing where they are fewer than the
# table's four: GooF and the maximum shift to three, the residual density
# to two.
SHELXL_DECIMALS = {"GooF": 3, "rGooF": 3, "maxshift": 3, "peak": 2,
                   "hole": 2, "sigma": 2}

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


def cell_rows(text, source):
    """The rows of a cell table. A table in the plain format
    ("x sigx a b c alpha beta gamma") gives rows of the same shape, without
    s.u.s and R(int) (NaN), with the volumes that tables.parse_cells gives
    it; each such row keeps, as given, the text of its six cell parameters
    and of its volume. Raises InputError naming the line."""
    try:
        cells = tables.parse_cells(text, source, numeric=False)
    except InputError:
        cells = None  # parse_table below says what is wrong, if anything
    if cells is None or not cells.plain:
        return tables.parse_table(text, source)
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
           "</thead><tbody>" % "".join(_cell(html.escape(h), True) for h in
                                       (ident,) + CELL_HEADINGS[1:])]
    compact = len(rows) > COMPACT_ROWS
    for row in rows:
        cells = [_cell(html.escape(row.ident), compact=compact)]
        given = getattr(row, "given", {})
        for value, su in CELL_COLUMNS:
            number = row.numbers[value]
            text = (given[value] if value in given
                    else format_su(number, row.numbers[su]) if su is not None
                    else RINT_FORMAT % number if math.isfinite(number)
                    else plain_number(number))
            missing = text == "NaN"
            cells.append(_cell(MISSING if missing else html.escape(text),
                               css="na" if missing else None,
                               compact=compact))
        out.append(_row(cells, compact=compact))
    if compact:
        out = _chunked(out)
    out.append("</tbody></table></div>")
    return "\n".join(out)


class Figures:
    """Numbers the figures of one page, so that their ids differ."""

    def __init__(self):
        self.count = 0

    def figure(self, fig, caption, small=False):
        """A figure and its caption (HTML); small ones print smaller. A
        dense figure is embedded as a PNG image, a light one as SVG."""
        self.count += 1
        image = (png_of(fig, caption) if point_count(fig) > DENSE_POINTS
                 else svg_of(fig, "f%d" % self.count))
        return ('<figure%s>\n%s\n<figcaption>Figure %d. %s</figcaption>\n'
                '</figure>' % (' class="small"' if small else "",
                               image, self.count, caption))


# A figure with more data points than this is embedded as a PNG image:
# as SVG, every point and error bar would be an element of the page (10,000
# datasets made a 38 MB page that a browser needs most of a minute for).
DENSE_POINTS = 10000
# The resolution of such an image: that of the PNG figures the subcommands
# write.
DENSE_DPI = 100


def point_count(fig):
    """The number of data points and segments drawn in a figure."""
    count = 0
    for ax in fig.axes:
        for line in ax.get_lines():
            count += len(line.get_xdata())
        for collection in ax.collections:
            count += max(len(collection.get_offsets()),
                         len(getattr(collection, "get_segments",
                                     lambda: ())()))
        count += len(ax.patches)
    return count


def png_of(fig, caption):
    """The figure as an <img> with the PNG inline (the figure is closed)."""
    image = io.BytesIO()
    fig.savefig(image, format="png", dpi=DENSE_DPI, bbox_inches="tight",
                pad_inches=0.05, metadata={"Software": None})
    plt.close(fig)
    width = fig.get_figwidth() * 96
    return ('<img class="fig" style="display: block; width: 100%%; '
            'height: auto; max-width: %.0fpx" alt="%s" '
            'src="data:image/png;base64,%s">' % (
                width, html.escape(re.sub(r"<[^>]*>", "", caption)),
                base64.b64encode(image.getvalue()).decode("ascii")))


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
section.refinements table { font-size: .9em; }
section.refinements th, section.refinements td { padding: .15em .4em; }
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


def series_section(kind, rows, cells_text, source, figures):
    """The expansion (kind "expansion") or compression section: the
    subcommand's printed result and its figures, or one sentence that says
    why it is missing."""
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
        cells = tables.parse_cells(cells_text, source)
        result = module.compute(cells)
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
    out.extend('<p class="warning">Warning: %s</p>' % html.escape(w)
               for w in warnings)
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


# What each flag says of a refinement, with the value that broke the limit.
def flag_meanings(record, limits):
    limits = dict(refinements.DEFAULT_LIMITS, **(limits or {}))
    v = record.values
    said = {
        "ls0": "L.S. 0: structure factors only, nothing refined",
        "shift": "last maximum shift/esd %.3f, beyond ±%g: not converged"
                 % (v["maxshift"], limits["max_shift"]),
        "r1": "R1 %.4f > %g" % (v["R1"], limits["max_r1"]),
        "wr2": "wR2 %.4f > %g" % (v["wR2"], limits["max_wr2"]),
        "goof": "GooF %.3f outside %g to %g" % (
            v["GooF"], limits["min_goof"], limits["max_goof"]),
        "peak": "highest peak %.2f e Å⁻³ > %g" % (v["peak"],
                                                  limits["max_peak"]),
        "hole": "deepest hole %.2f e Å⁻³ < %g" % (v["hole"],
                                                  limits["min_hole"]),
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
            reasons.append("no CIF in %s" % os.path.join(*tree.WORK_DIR))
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
                 cif_of, cell_text, cell_source, cell_reasons, records, kind,
                 limits=None, geometry=None):
        self.title = title
        self.command = command
        self.date = date
        self.scxbatch_version = scxbatch_version
        self.datasets = datasets
        self.cif_of = cif_of
        self.cell_text = cell_text
        self.cell_source = cell_source
        self.cell_reasons = cell_reasons
        self.records = records
        self.kind = kind
        self.limits = limits
        # (quantities, records) of `geometry`, None when none was asked for
        self.geometry = geometry


def _count(n, one, many):
    return "%d %s" % (n, one if n == 1 else many)


def page(inputs):
    """The page as one string of HTML."""
    e = html.escape
    rows = cell_rows(inputs.cell_text, inputs.cell_source)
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
        out.append(cell_table_html(rows, ident_heading(inputs.kind, rows)))
        out.append('<p class="meta">From %s; s.u.s in parentheses, in units '
                   "of the last digit.</p>" % e(inputs.cell_source))
        out.append(figures.figure(
            plot.draw(rows, xs, xlabel, fits, None),
            "The cell against %s, as <code>scxseries plot%s</code> draws it."
            % ("the identifier" if xs is None else xlabel.split(" /")[0],
               "" if xs is None else " --fit")))
    else:
        out.append('<p class="missing">The cell table has no rows.</p>')
    out.append("</section>")
    out.append(series_section(inputs.kind, rows, inputs.cell_text,
                              inputs.cell_source, figures))
    out.append('<section class="refinements" id="refinements">')
    out.append("<h2>Refinements</h2>")
    if inputs.records:
        out.append(document_html(
            refinements.document(inputs.records), status_column="status",
            headings={"ID": html.escape(ident_heading(inputs.kind,
                                                      inputs.records))},
            decimals=SHELXL_DECIMALS))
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


def geometry_headings(quantities):
    """The geometry table's column heads as the page writes them (HTML)."""
    e = html.escape
    heads = {}
    for q in quantities:
        name = e(q.text.replace("-", "–"))
        if q.kind == "around":
            heads.update({q.text + ":dmean": "%s: d̄ / Å" % name,
                          q.text + ":Sigma": "%s: Σ / °" % name,
                          q.text + ":zeta": "%s: ζ / Å" % name})
        elif q.kind == "ueq":
            heads[q.text + ":Ueq"] = "U<sub>eq</sub>(%s) / Å²" % name
        else:
            heads[q.text] = "%s / %s" % (name, geometry.KINDS[q.kind][1])
    return heads


def geometry_section(quantities, records, kind, figures):
    """The quantities chosen with the geometry options: the table of
    `geometry` with value(s.u.), where each dataset's numbers come from,
    and its figure."""
    e = html.escape
    out = ['<section class="geometry" id="geometry">', "<h2>Geometry</h2>"]
    if not records:
        out.append('<p class="missing">No datasets.</p>')
        out.append("</section>")
        return "\n".join(out)
    table = geometry.document(records, quantities).tables()[0]
    out.append(table_html(table, headings=dict(
        geometry_headings(quantities),
        ID=html.escape(ident_heading(kind, records)))))
    from_res = [r.ident for r in records
                if r.source is not None and r.source.endswith(".res")]
    nothing = [r.ident for r in records
               if r.source is None and not r.unreadable]
    notes = ["d̄: the mean distance to the bonded atoms, Σ = Σ|90° − φ| "
             "over the 12 cis angles of an octahedron, ζ = "
             "Σ|d<sub>i</sub> − d̄|; s.u.s in parentheses; –: not in the "
             "files."]
    if from_res:
        notes.append("Computed from the .res (no s.u.s, no SHELXL CIF): %s."
                     % e(", ".join(from_res)))
    if nothing:
        notes.append("Neither SHELXL's CIF nor a .res: %s."
                     % e(", ".join(nothing)))
    notes += [e(r.reason) for r in records if r.unreadable]
    out.append('<ul class="notes">%s</ul>' % "".join(
        "<li>%s</li>" % n for n in notes))
    numeric = tables.numeric_x(records) is not None
    out.append(figures.figure(
        geometry.draw(records, quantities,
                      SERIES[kind][1] if numeric else "identifier"),
        "The chosen bonds, angles and displacement parameters with their "
        "s.u.s, as <code>scxseries geometry --plot</code> draws them."))
    out.append("</section>")
    return "\n".join(out)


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
    parser.add_argument(
        "--log", metavar="FILE",
        help="the log of the last `scxbatch shelx` batch (default: "
             "DIR/scxbatch.log, where there is one), as `refinements --log`")
    refinements.add_limit_options(parser)
    # The quantities of a geometry section, chosen as for `geometry`; the
    # page has no such section without one.
    geometry.add_selection(parser.add_argument_group(
        "geometry section",
        "The page gains a section with the table and figure of `scxseries "
        "geometry` for the quantities these options choose; without them "
        "it has none."))


def _command_line(args):
    words = ["scxseries", "report", "-d", args.dir]
    for flag, value in (("-r", args.regex), ("--cells", args.cells),
                        ("--scxbatch", args.scxbatch), ("--log", args.log)):
        if value is not None:
            words += [flag, value]
    if args.pressure:
        words.append("--pressure")
    limits = refinements.limits_of(args)
    for _, option, default, _ in refinements.LIMITS:
        if limits[option] != default:
            words += ["--" + option.replace("_", "-"), "%g" % limits[option]]
    for q in getattr(args, "quantities", None) or []:
        words += ["--" + q.kind, q.text]
    return " ".join(_quote(w) for w in words)


def _quote(word):
    return word if re.fullmatch(r"[\w@%+=:,./-]+", word) else \
        "'" + word.replace("'", "'\\''") + "'"


def gather(args, now=None):
    """Reads the tree, runs scxbatch (or reads --cells) and the refinement
    walk; returns Inputs. Raises InputError."""
    top = args.dir
    pattern = tree.compile_pattern(args.regex)
    datasets = tree.datasets(top)
    cif = {d.name: tree.cif_of(d) for d in datasets}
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
    records = refinements.collect(top, pattern, args.log, limits)
    quantities = getattr(args, "quantities", None) or []
    chosen = ((quantities, geometry.collect(top, pattern, quantities))
              if quantities else None)
    title = os.path.basename(os.path.normpath(os.path.abspath(top))) or top
    date = (now or datetime.datetime.now()).strftime("%Y-%m-%d %H:%M")
    return Inputs(title, _command_line(args), date, version, datasets,
                  cif, text, source, reasons, records,
                  "compression" if args.pressure else "expansion", limits,
                  chosen)


def run(args):
    output = (args.output if args.output is not None
              else os.path.join(args.dir, DEFAULT_NAME))
    logs = [args.log] if args.log is not None else [
        os.path.join(args.dir, n) for n in scxbatch.LOG_NAMES]
    check_outputs([("-o", output)],
                  [("--cells", args.cells)]
                  + [("--log", log) for log in logs], work_top=args.dir)
    text = page(gather(args))
    # A name's bytes that are not UTF-8 are written \xNN: the page is UTF-8.
    write_file(output, text.encode("utf-8", "scxseries-escape"))
    return 0
