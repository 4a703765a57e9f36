"""Documents (tabular.py) rendered as HTML, for the report's page: notes
typeset, tables with each value and its s.u. as value(s.u.), the column
heads in the page's notation, and long tables written compact and cut into
chunks that a browser lays out only when in view. The text, CSV and LaTeX
renderers are in tabular.py."""

import html
import re

from scxseries import tabular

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
    "maxshift": "(Δ/\u2060σ)<sub>max</sub>", "cycles": "cycles",
    "Rint": "R<sub>int</sub>", "Rsigma": "R<sub>σ</sub>", "basf": "BASF",
    "shelxl": "SHELXL", "flags": "flags", "hooft": "Hooft",
    "complete": "completeness", "thetamax": "θ<sub>max</sub> / °",
    "Nmeas": "N<sub>meas</sub>", "Nuniq": "N<sub>uniq</sub>",
    "datapar": "data / param.", "wght": "weights a / b",
    "eos-corr": "equation of state", "r(B0,V0)": "r(B<sub>0</sub>, V<sub>0</sub>)",
    "r(B0,Bp)": "r(B<sub>0</sub>, B′)", "r(V0,Bp)": "r(V<sub>0</sub>, B′)",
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


def cell_html(text, header=False, css=None, compact=False):
    """A table cell (th for a header) holding text, which is HTML already;
    a compact one without its end tag."""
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


def chunked(out):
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


def row_html(cells, css=None, compact=False):
    """A table row of the cells (HTML); a compact one without its end
    tag."""
    attr = ' class="%s"' % css if css else ""
    return "<tr%s>%s%s" % (attr, "".join(cells), "" if compact else "</tr>")


def table_html(table, status_column=None, headings=None, decimals=None,
               ok="ok", no_flags="-"):
    """A table as an HTML table: each s.u. with its value as value(s.u.), a
    value that is not there as a dimmed dash, and, with status_column, each
    row whose status is not ok marked and, when the table has a column
    flags, each row whose flags are not no_flags shaded (the statuses and
    flags of refinements). headings adds to HEADINGS; decimals, by column
    name, rounds the values without an s.u. to so many decimals."""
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
        cell_html(headings.get(names[j], html.escape(names[j])),
                  True, "text" if j in (status, flags) else None)
        for j in shown))
    compact = len(table.rows) > COMPACT_ROWS
    for row in table.rows:
        cells = row.cells
        bad = status is not None and cells[status] != ok
        flagged = flags is not None and cells[flags] != no_flags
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
            if j == flags:
                # a long list of flags may break after each comma
                text = text.replace(",", ",<wbr>")
            out_cells.append(cell_html(text, css=css, compact=compact))
        out.append(row_html(out_cells, "bad" if bad else "flagged" if flagged
                            else None, compact))
    if compact:
        out = chunked(out)
    out.append("</tbody></table></div>")
    return "\n".join(out)


def document_html(document, status_column=None, headings=None,
                  decimals=None, ok="ok", no_flags="-"):
    """A subcommand's notes (typeset, its warnings left to the caller) and
    tables, the tables as table_html writes them."""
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
        out.append(table_html(block, status_column, headings, decimals, ok,
                              no_flags))
    if notes:
        out.append('<ul class="notes">%s</ul>' % "".join(notes))
    return "\n".join(out)
