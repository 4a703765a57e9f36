"""The tables the subcommands write, as objects: a Document of notes and
tables, each table with its columns, how each writes its numbers and which
columns hold the s.u.s of which. One Document is rendered as the text a
subcommand prints (text), as comma-separated values (csv) or as LaTeX
tabulars with booktabs rules (tex); tabular_html.py renders the same objects
as HTML for the report. Nothing is printed and read back."""

import csv
import io
import math

from scxseries.tables import format_su, write_table


class Note:
    """A comment line: "# text", or "# warning: text" for a warning, which
    the page shows above the tables."""

    def __init__(self, text, warning=False):
        self.text = text
        self.warning = warning


class Row:
    """The cells of a table row (str as written, numbers in their column's
    format), and rest: a text that stands for the columns after them (why a
    fit has no numbers), or None."""

    def __init__(self, cells, rest=None):
        self.cells = list(cells)
        self.rest = rest


def _str(value):
    return str(value)


def pairs_after(names, su="su"):
    """{s.u. column: value column} of a table whose s.u. columns, named su,
    each follow their value."""
    return {j: j - 1 for j, name in enumerate(names) if name == su and j}


class Table:
    """A table: names (the text's header, written "#name1 name2 ..."),
    formats (one per column, number -> text; a str cell is written as it
    is), su ({s.u. column: value column}), widths (printf fields that pad
    each column of the text, header included; None: one blank between
    fields), commented (the text writes the rows as comments too, "#"
    over the first field's fifth character, so that they align under the
    header) and units ({column name: unit}, in the notation of the notes:
    "GPa", "TPa^-1", "A^3", "deg", "e A^-3"; a paper's column heads show
    them), unit_row (LaTeX writes the units in a head row of their own,
    under the names, which keeps a column as narrow as its numbers)."""

    def __init__(self, names, formats=None, su=None, widths=None,
                 commented=False, units=None, unit_row=False):
        self.names = list(names)
        if formats is None or callable(formats):
            formats = [formats or _str] * len(self.names)
        self.formats = list(formats)
        self.su = dict(su or {})
        self.widths = widths
        self.commented = commented
        self.units = dict(units or {})
        self.unit_row = unit_row
        self.rows = []

    def add(self, *cells, rest=None):
        self.rows.append(Row(cells, rest))
        return self

    def select(self, names, rename=None, formats=None, unit_row=None):
        """A table of the named value columns of this one, in that order,
        each followed by its s.u. column where it has one, with their
        formats and units and the rows cut to them; rename maps a name to
        the new table's, formats a name to another format. A row keeps its
        rest."""
        index = {}
        for j in self.value_columns():
            index.setdefault(self.names[j], j)
        su_of = {v: s for s, v in self.su.items()}
        picked, su = [], {}
        for name in names:
            picked.append(index[name])
            if index[name] in su_of:
                su[len(picked)] = len(picked) - 1
                picked.append(su_of[index[name]])
        rename, formats = rename or {}, formats or {}
        table = Table([rename.get(self.names[j], self.names[j])
                       for j in picked],
                      [self.formats[j] if k in su
                       else formats.get(self.names[j], self.formats[j])
                       for k, j in enumerate(picked)],
                      su,
                      units={rename.get(n, n): self.units[n] for n in names
                             if n in self.units},
                      unit_row=(self.unit_row if unit_row is None
                                else unit_row))
        for row in self.rows:
            cells = []
            for j in picked:
                if j >= len(row.cells):
                    break
                cells.append(row.cells[j])
            table.add(*cells, rest=row.rest)
        return table

    def cell_text(self, j, cell):
        """The cell of column j as the text and CSV write it."""
        return cell if isinstance(cell, str) else self.formats[j](cell)

    def value_columns(self):
        """The columns other than s.u.s, in order."""
        return [j for j in range(len(self.names)) if j not in self.su]

    def shown(self, row, decimals=None, missing="NaN"):
        """[(column, text)] of a row as a page or a paper shows it: each
        value with its s.u. as value(s.u.) and the s.u. column left out, a
        value that is not there (NaN) as missing; decimals, by column
        name, rounds a value that has no s.u. A column past the row's cells
        is None."""
        decimals = decimals or {}
        su_of = {v: s for s, v in self.su.items()}
        out = []
        for j in self.value_columns():
            if j >= len(row.cells):
                out.append((j, None))
                continue
            cell = row.cells[j]
            if isinstance(cell, str):
                out.append((j, cell))
                continue
            if cell is None or not math.isfinite(cell):
                out.append((j, missing))
                continue
            s = su_of.get(j)
            su = (row.cells[s] if s is not None and s < len(row.cells)
                  else None)
            if isinstance(su, (int, float)) and math.isfinite(su):
                out.append((j, format_su(cell, su)))
            elif self.names[j] in decimals:
                out.append((j, "%.*f" % (decimals[self.names[j]], cell)))
            else:
                out.append((j, self.formats[j](cell)))
        return out


class Document:
    """Notes and tables in the order they are written."""

    def __init__(self, blocks=()):
        self.blocks = list(blocks)

    def note(self, text, warning=False):
        self.blocks.append(Note(text, warning))
        return self

    def table(self, table):
        self.blocks.append(table)
        return table

    def extend(self, other):
        self.blocks.extend(other.blocks)
        return self

    def tables(self):
        return [b for b in self.blocks if isinstance(b, Table)]

    def notes(self):
        return [b for b in self.blocks if isinstance(b, Note)]


# --- text --------------------------------------------------------------------

def _note_text(note):
    return "# %s%s" % ("warning: " if note.warning else "", note.text)


def _text_line(fields, widths):
    if widths is None:
        return " ".join(fields)
    return " ".join(w % f for w, f in zip(widths, fields))


def table_lines(table):
    """The table as text lines: the header, then a line per row."""
    lines = [_text_line(["#" + table.names[0]] + table.names[1:],
                        table.widths)]
    for row in table.rows:
        line = _text_line([table.cell_text(j, c)
                           for j, c in enumerate(row.cells)], table.widths)
        if row.rest is not None:
            line += " " + row.rest
        # a commented row keeps its columns under the header's: the "#"
        # takes the place of the first field's last padding blank
        lines.append("#" + line[:4] + line[5:] if table.commented else line)
    return lines


def text(document):
    """The document as the subcommands print it: notes as "# " lines, each
    table a "#" header and its rows."""
    lines = []
    for block in document.blocks:
        if isinstance(block, Note):
            lines.append(_note_text(block))
        else:
            lines.extend(table_lines(block))
    return "\n".join(lines) + "\n"


# --- CSV ---------------------------------------------------------------------

def to_csv(document):
    """The document as comma-separated values: notes as "# " lines, each
    table its header (the column names) and rows, a blank line between
    tables."""
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    first = True
    for block in document.blocks:
        if isinstance(block, Note):
            out.write(_note_text(block) + "\n")
            continue
        if not first:
            out.write("\n")
        first = False
        w.writerow(block.names)
        for row in block.rows:
            w.writerow([block.cell_text(j, c) for j, c in enumerate(row.cells)]
                       + ([row.rest] if row.rest is not None else []))
    return out.getvalue()


# --- LaTeX -------------------------------------------------------------------

_TEX_SPECIAL = {c: "\\" + c for c in "&%$#_{}"}
_TEX_SPECIAL.update({"~": r"\textasciitilde{}", "^": r"\textasciicircum{}",
                     "\\": r"\textbackslash{}"})

# What a LaTeX table shows for a value that is not there.
TEX_MISSING = "--"


def tex_escape(text):
    return "".join(_TEX_SPECIAL.get(c, c) for c in text)


# Units as LaTeX writes them: a unit is words apart by blanks, each a
# symbol with an optional power ("A^-3").
_TEX_UNITS = {"A": r"\AA{}", "Å": r"\AA{}", "deg": r"$^\circ$",
              "°": r"$^\circ$"}
_POWERS = str.maketrans({"²": "^2", "³": "^3"})


def tex_unit(unit):
    r"""A unit in the notes' notation as LaTeX: "e A^-3" as e \AA{}$^{-3}$."""
    words = []
    for word in unit.translate(_POWERS).split():
        base, _, power = word.partition("^")
        words.append(_TEX_UNITS.get(base, tex_escape(base))
                     + ("$^{%s}$" % power if power else ""))
    return "~".join(words)


def _numeric(table, j):
    return any(not isinstance(r.cells[j], str) for r in table.rows
               if j < len(r.cells))


def table_tex(table):
    """The table as a LaTeX tabular with booktabs rules: values with their
    s.u.s as value(s.u.), text columns left, numbers right."""
    columns = table.value_columns()
    names = [table.names[j] for j in columns]
    lines = [r"\begin{tabular}{%s}" % "".join(
                 "r" if j and _numeric(table, j) else "l" for j in columns),
             r"\toprule"]
    if table.unit_row:
        lines += [" & ".join(tex_escape(n) for n in names) + r" \\",
                  " & ".join(tex_unit(table.units[n]) if n in table.units
                             else "" for n in names) + r" \\"]
    else:
        lines.append(" & ".join(tex_escape(n)
                                + (" / " + tex_unit(table.units[n])
                                   if n in table.units else "")
                                for n in names) + r" \\")
    lines.append(r"\midrule")
    for row in table.rows:
        cells = []
        for j, shown in table.shown(row, missing=TEX_MISSING):
            if shown is None:
                if row.rest is not None:
                    cells.append(r"\multicolumn{%d}{l}{%s}" % (
                        len(columns) - len(cells), tex_escape(row.rest)))
                    break
                shown = ""
            cells.append(shown if shown == TEX_MISSING else tex_escape(shown))
        lines.append(" & ".join(cells) + r" \\")
    lines += [r"\bottomrule", r"\end{tabular}"]
    return lines


def to_tex(document):
    """The document as LaTeX: notes as "%" comments, each table a tabular,
    a blank line after a tabular that more follows, so that the next one
    starts a paragraph of its own instead of standing beside it."""
    lines = []
    for k, block in enumerate(document.blocks):
        if isinstance(block, Note):
            lines.append("%% %s%s" % ("warning: " if block.warning else "",
                                      block.text))
        else:
            lines.extend(table_tex(block))
            if k + 1 < len(document.blocks):
                lines.append("")
    return "\n".join(lines) + "\n"


# The formats of --format.
FORMATS = {"text": text, "csv": to_csv, "tex": to_tex}
FORMAT_HELP = ("text (default; notes as '#' lines, each table a '#' header "
               "and its rows), csv (a header row per table) or tex (a LaTeX "
               "tabular with booktabs rules per table, value(s.u.))")


def add_output_options(parser):
    """-o FILE and --format, of every subcommand that writes tables."""
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the table to FILE instead of standard "
                             "output")
    parser.add_argument("--format", choices=sorted(FORMATS), default="text",
                        help=FORMAT_HELP)


def add_format_option(parser):
    """--format alone, for a subcommand whose -o is its figure."""
    parser.add_argument("--format", choices=sorted(FORMATS), default="text",
                        help=FORMAT_HELP)


def write(document, form, path):
    """The document in the format form (a key of FORMATS) to the file path,
    whole or not at all, or to standard output for None."""
    write_table(FORMATS[form](document), path)
