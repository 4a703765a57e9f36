"""Tables in: the cell table that `scxbatch cell` writes, the plain
"T sigT a b c alpha beta gamma" format that labs keep and the two plain
formats of a pressure series (volumes; cells with their s.u.s); reading a
file or standard input. Numbers out as a crystallographer writes them:
value(s.u.) by one rule for the page's tables and the figures' legends."""

import array
import decimal
import math
import re

from scxseries.packages import np

from scxseries.errors import InputError
from scxseries.files import read_bytes, write_output

# Numbers after the identifier in a row of the cell table: a, s.u.(a), b,
# s.u.(b), c, s.u.(c), alpha, s.u.(alpha), beta, s.u.(beta), gamma,
# s.u.(gamma), V, s.u.(V), R(int).
NUMBERS_PER_ROW = 15
# Numbers in a row of the plain format: x, s.u.(x), a, b, c, alpha, beta, gamma.
PLAIN_NUMBERS = 8

# A number as the cell table writes it ("%.5f", "NaN", "+Inf", "-Inf"), or
# any other plain decimal number a user may have typed.
_DECIMAL = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\Z")
_SPECIAL = re.compile(r"(?i)(?:nan|[+-]?inf(?:inity)?)\Z")


class Row:
    """One row of the cell table: its line number, the identifier and the
    15 numbers (an array of doubles: a million rows fit in a few hundred
    MB); given, where set, what the report shows as written."""

    __slots__ = ("line_number", "ident", "numbers", "given")

    def __init__(self, line_number, ident, numbers):
        self.line_number = line_number
        self.ident = ident
        self.numbers = array.array("d", numbers)


def parse_number(text):
    """The float that the text stands for, or None when it is not a number."""
    if _DECIMAL.match(text) or _SPECIAL.match(text):
        return float(text)
    return None


def read_text(path):
    """(text, source) of a file, or of standard input for "-"; source is the
    name that messages use. Bytes that are not UTF-8 become U+FFFD. Raises
    InputError for a text in UTF-16 or UTF-32, or one with NUL bytes."""
    data, source = read_bytes(path)
    encoding = wide_encoding(data)
    if encoding is not None:
        raise InputError("%s is %s, not UTF-8: save it as UTF-8"
                         % (source, encoding))
    if b"\x00" in data:
        raise InputError("%s holds NUL bytes: it is not a text table"
                         % source)
    return data.decode("utf-8", errors="replace"), source


def wide_encoding(data):
    """"UTF-32" or "UTF-16" when the bytes are a text in one of them (by
    its byte order mark, or by the share of NUL bytes in its first 4 KB:
    three in four characters of plain text in UTF-32 are NUL, one in two
    in UTF-16); None otherwise."""
    if data.startswith((b"\xff\xfe\x00\x00", b"\x00\x00\xfe\xff")):
        return "UTF-32"
    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        return "UTF-16"
    head = data[:4096]
    share = head.count(0) / len(head) if head else 0
    if share > 0.6:
        return "UTF-32"
    if share > 0.3:
        return "UTF-16"
    return None


def write_table(text, path):
    """Writes a table to the file path (whole or not at all), or to standard
    output for None; rows end in LF on every system, names that are not
    UTF-8 keep their bytes. Raises InputError when it cannot be written."""
    write_output(text, path)


def _lines(text):
    """(line number, line) of every line that is not a header or blank.

    Lines end at each LF (a CR before it is dropped); a byte order mark of
    a table saved by an editor is skipped."""
    start = 1 if text.startswith("\ufeff") else 0
    for number, line in enumerate(_split(text, start), start=1):
        if line.endswith("\r"):
            line = line[:-1]
        if line.startswith("#") or not line.strip():
            continue
        yield number, line


def text_lines(text):
    """Every line of a table's text, line n (as messages number it) at
    index n - 1."""
    return list(_split(text, 1 if text.startswith("\ufeff") else 0))


# A line and its end (LF, CR LF, CR, or none at the end of the text).
_CR_SPLIT = re.compile(r"(?=[\s\S])([^\r\n]*)(?:\r\n?|\n)?")


def _split(text, start):
    """The lines of text from start on, one at a time (a million rows are
    not held twice); no empty line after the LF that ends the last. A
    line ends at LF, CR LF or a CR alone (a table saved with the line ends
    of old Macs)."""
    if "\r" in text:
        for line in _CR_SPLIT.finditer(text, start):
            yield line.group(1)
        return
    size = len(text)
    while start < size:
        end = text.find("\n", start)
        if end < 0:
            end = size
        yield text[start:end]
        start = end + 1


def parse_table(text, source):
    """Reads the rows of a cell table.

    Lines beginning with "#" are header lines; blank lines are skipped. A
    row is the identifier followed by 15 numbers separated by white space.
    The identifier is everything before the last 15 fields, so it may itself
    hold blanks (a directory name such as "run 1"), and it is empty when the
    row begins with white space. Raises InputError naming the first bad line.
    """
    rows = []
    for number, line in _lines(text):
        fields = line.rsplit(None, NUMBERS_PER_ROW)
        if len(fields) == NUMBERS_PER_ROW + 1:
            ident, values = fields[0], fields[1:]
        elif len(fields) == NUMBERS_PER_ROW and line[0].isspace():
            ident, values = "", fields
        else:
            raise InputError(
                "%s: line %d: a row must hold the identifier and %d numbers, "
                "this one has %d field(s): %s"
                % (source, number, NUMBERS_PER_ROW, len(line.split()),
                   shorten(line)))
        rows.append(Row(number, ident, row_numbers(values, source, number)))
    return rows


def row_numbers(fields, source, number):
    """The numbers of a row's fields; raises InputError naming the line
    and the first field that is not a number."""
    numbers = []
    for column, field in enumerate(fields, start=1):
        value = parse_number(field)
        if value is None:
            raise InputError(
                "%s: line %d: number %d of the row is not a number: %s"
                % (source, number, column, shorten(field)))
        numbers.append(value)
    return numbers


def plain_rows(rows, width, name, what, source):
    """(line number, fields, numbers) of each (line number, line) of rows
    in a plain format of width numbers a row; name and what say in a
    message which format it is and what its numbers are. Raises InputError
    naming the line of a row of another width or of a field that is not a
    number."""
    out = []
    for number, line in rows:
        fields = line.split()
        if len(fields) != width:
            raise InputError(
                "%s: line %d: a row of %s holds %d numbers (%s), this one "
                "has %d field(s): %s" % (source, number, name, width, what,
                                         len(fields), shorten(line)))
        out.append((number, fields, row_numbers(fields, source, number)))
    return out


def shorten(text, limit=80):
    text = text.strip()
    return text if len(text) <= limit else text[:limit - 3] + "..."


def numeric_x(rows):
    """The identifiers as numbers when every one of them is a finite number,
    else None."""
    xs = []
    for row in rows:
        value = parse_number(row.ident)
        if value is None or not math.isfinite(value):
            return None
        xs.append(value)
    return xs


class Cells:
    """A series of cells against one variable x (temperature, pressure).

    Arrays over the n rows, in input order: line (line numbers), ident (the
    identifiers as written), x, x_su (NaN where the input has none), cell
    (n x 6: a, b, c in Å, alpha, beta, gamma in degrees), cell_su (n x 6,
    NaN where the input has none), volume and volume_su (Å³; NaN where the
    input has none). plain tells which format was read.
    """

    def __init__(self, line, ident, x, x_su, cell, cell_su, volume,
                 volume_su, plain):
        self.line = np.asarray(line, dtype=int)
        self.ident = list(ident)
        self.x = np.asarray(x, dtype=float)
        self.x_su = np.asarray(x_su, dtype=float)
        self.cell = np.asarray(cell, dtype=float).reshape(-1, 6)
        self.cell_su = np.asarray(cell_su, dtype=float).reshape(-1, 6)
        self.volume = np.asarray(volume, dtype=float)
        self.volume_su = np.asarray(volume_su, dtype=float)
        self.plain = plain

    def __len__(self):
        return len(self.ident)


# The cell parameters by name, in the order of Cells.cell.
CELL_NAMES = ("a", "b", "c", "alpha", "beta", "gamma")


def missing_su(cells):
    """(row, message) for the first row, in input order, whose s.u. of a
    cell parameter or of V is not a finite number while another row's is:
    fits weighted by 1/s.u.^2 have no weight for it, and fitting without
    weights because of it would drop every other row's s.u. None when
    there is none. V counts when every row has one (else the volumes are
    the cells')."""
    columns = [(name, cells.cell_su[:, k])
               for k, name in enumerate(CELL_NAMES)]
    if len(cells) and np.all(np.isfinite(cells.volume)):
        columns.append(("V", cells.volume_su))
    found = None
    for name, su in columns:
        finite = np.isfinite(su)
        if finite.any() and not finite.all():
            i = int(np.argmin(finite))
            if found is None or i < found[0]:
                found = (i, "the s.u. of %s is %s, while other rows give "
                            "theirs: the fits weight each row by 1/s.u.^2; "
                            "write its s.u. (0 fits without weights) or "
                            "leave the row out" % (name, _number_text(su[i])))
    return found


def _number_text(value):
    return "NaN" if math.isnan(value) else "%+g" % value


def cell_volume(cell):
    """Volumes (Å³) of an n x 6 array of cells (lengths, angles in degrees)."""
    cell = np.asarray(cell, dtype=float).reshape(-1, 6)
    ca, cb, cg = np.cos(np.radians(cell[:, 3:6])).T
    return cell[:, 0] * cell[:, 1] * cell[:, 2] * np.sqrt(
        1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg)


def volume_su(cell, cell_su):
    """s.u.s of the volumes of an n x 6 array of cells from the s.u.s of
    the six parameters, taken as independent (first order): with
    V = abc sqrt(D), D = 1 - cos^2 alpha - cos^2 beta - cos^2 gamma
    + 2 cos alpha cos beta cos gamma, dV/da = V/a and
    dV/dalpha = abc sin alpha (cos alpha - cos beta cos gamma)/sqrt(D)
    (per radian), and likewise for b, c, beta, gamma."""
    cell = np.asarray(cell, dtype=float)
    su = np.asarray(cell_su, dtype=float)
    v = cell_volume(cell)
    abc = np.prod(cell[:, :3], axis=1)
    ang = np.radians(cell[:, 3:6])
    cos, sin = np.cos(ang), np.sin(ang)
    root = v / abc
    terms = [v / cell[:, k] * su[:, k] for k in range(3)]
    for k in range(3):
        i, j = [m for m in range(3) if m != k]
        terms.append(abc * sin[:, k] * (cos[:, k] - cos[:, i] * cos[:, j])
                     / root * np.radians(su[:, k + 3]))
    return np.sqrt(np.sum(np.square(terms), axis=0))


# The smallest volume of a cell per unit of abc (the root in cell_volume)
# that counts as a cell: below it the three axes lie in one plane. The
# square root's argument carries the rounding of the cosines (some 1e-16,
# which differs between machines' cos), so the limit must lie well above
# it; any real cell has a volume of more than 0.1 abc.
FLAT_CELL = 1e-6


def is_flat(cell):
    """True when the angles of a cell (a, b, c, alpha, beta, gamma) leave no
    volume: its axes lie in one plane."""
    ca, cb, cg = np.cos(np.radians(np.asarray(cell, dtype=float)[3:6]))
    root = 1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg
    return not root > FLAT_CELL ** 2


# What parse_cells says of an identifier that is not a number.
NOT_A_NUMBER = "the identifier is not a number"


def parse_numbered(parse, text, source, option):
    """parse(text, source) of a series whose identifiers must be numbers;
    where one is not, the error adds that dataset names need option DIR
    (--temperatures, --pressures)."""
    try:
        return parse(text, source)
    except InputError as e:
        if NOT_A_NUMBER in str(e):
            raise InputError("%s (identifiers that are dataset names need "
                             "%s DIR)" % (e, option))
        raise


def parse_cells(text, source, numeric=True):
    """Reads a series of cells from a cell table or from the plain format.

    The plain format is recognised by eight numbers on its first row; its
    volumes are computed from the cells (without s.u.s). With numeric true
    (the default), every identifier of a cell table must be a finite number
    (it becomes x); else the identifiers are kept as text and x is NaN.
    Raises InputError naming the file and line.
    """
    rows = list(_lines(text))
    if not rows:
        raise InputError("%s: the table has no rows" % source)
    first = rows[0][1].split()
    plain = (len(first) == PLAIN_NUMBERS
             and all(parse_number(f) is not None for f in first))
    line, ident, x, x_su, cell, cell_su, vol, vol_su = ([] for _ in range(8))
    if plain:
        for number, fields, values in plain_rows(
                rows, PLAIN_NUMBERS, "the plain format",
                "x, s.u.(x), a, b, c, alpha, beta, gamma", source):
            line.append(number)
            ident.append(fields[0])
            x.append(values[0])
            x_su.append(values[1])
            cell.append(values[2:])
            cell_su.append([math.nan] * 6)
        vol = cell_volume(cell)
        vol_su = np.full(len(vol), math.nan)
    else:
        for row in parse_table(text, source):
            value = parse_number(row.ident)
            if numeric and (value is None or not math.isfinite(value)):
                raise InputError(
                    "%s: line %d: %s: %s"
                    % (source, row.line_number, NOT_A_NUMBER,
                       shorten(row.ident) or '""'))
            n = row.numbers
            line.append(row.line_number)
            ident.append(row.ident)
            x.append(value if value is not None else math.nan)
            x_su.append(math.nan)
            cell.append(n[0:12:2])
            cell_su.append(n[1:12:2])
            vol.append(n[12])
            vol_su.append(n[13])
    return Cells(line, ident, x, x_su, cell, cell_su, vol, vol_su, plain)


# The two plain formats that only `compression` reads: p sigp V sigV (a
# series of volumes, which gives the equations of state alone) and p sigp
# followed by a, b, c, alpha, beta, gamma each with its s.u.; the
# eight-number format of parse_cells is the third. Numbers in a row:
VOLUME_NUMBERS = 4
CELL_SU_NUMBERS = 14
# Where the volumes and their s.u.s come from, as the output says it.
VOLUME_FROM_TABLE = "the cell table's, with their s.u.s"
VOLUME_FROM_CELL = "computed from the cells, without s.u.s"
VOLUME_FROM_CELL_SU = ("computed from the cells, s.u.s from the six s.u.s "
                       "of each (taken as independent, first order)")
VOLUME_GIVEN = "as given, with their s.u.s"


def parse_series(text, source):
    """A pressure series from a cell table or one of the three plain
    formats (told apart by the numbers on the first row: 4, 8 or 14).
    Returns Cells with volume_only set (true for p sigp V sigV,
    whose cells are NaN) and, for the two formats of its own,
    volume_from. Raises InputError naming the file and line."""
    rows = list(_lines(text))
    first = rows[0][1].split() if rows else []
    width = len(first)
    if width not in (VOLUME_NUMBERS, CELL_SU_NUMBERS) or not all(
            parse_number(f) is not None for f in first):
        cells = parse_cells(text, source)
        cells.volume_only = False
        return cells
    what = ("p, s.u.(p), V, s.u.(V)" if width == VOLUME_NUMBERS else
            "p, s.u.(p), then a, b, c, alpha, beta, gamma each with its s.u.")
    values = np.array([numbers for _, _, numbers in plain_rows(
        rows, width, "this plain format", what, source)], dtype=float)
    n = len(values)
    lines = [number for number, _ in rows]
    idents = [line.split()[0] for _, line in rows]
    if width == VOLUME_NUMBERS:
        cells = Cells(lines, idents, values[:, 0], values[:, 1],
                      np.full((n, 6), math.nan), np.full((n, 6), math.nan),
                      values[:, 2], values[:, 3], True)
        cells.volume_only = True
        cells.volume_from = VOLUME_GIVEN
        return cells
    cell, cell_su = values[:, 2::2], values[:, 3::2]
    cells = Cells(lines, idents, values[:, 0], values[:, 1], cell, cell_su,
                  cell_volume(cell), volume_su(cell, cell_su), True)
    cells.volume_only = False
    cells.volume_from = VOLUME_FROM_CELL_SU
    return cells


# Numbers as a crystallographer writes them.

# The s.u. keeps two significant digits when they read 19 or less, else one,
# and the value is rounded to the s.u.'s last digit: the "rule of 19" of the
# IUCr's Notes for Authors (0.0015 -> (15), 0.0023 -> (2)).
SU_TWO_DIGITS_UP_TO = 19


def plain_number(value):
    """A number with all the digits it has and no more (90.0 -> "90",
    7.6113 -> "7.6113"); NaN and infinities as the cell table writes them."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "+Inf" if value > 0 else "-Inf"
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def format_su(value, su):
    """value(su) in the crystallographer's notation: 7.6113(3), 102.074(2),
    1.2345(15), 12350(30).

    The s.u. is rounded to two significant digits when they are 19 or less,
    else to one (the rule of 19), and the value to the same last digit,
    halves away from zero. A zero, missing (NaN) or infinite s.u. leaves the
    value as given, without s.u."""
    value, su = float(value), abs(float(su))
    if not math.isfinite(value) or not math.isfinite(su) or su == 0:
        return plain_number(value)
    with decimal.localcontext() as context:
        context.prec = 60
        context.rounding = decimal.ROUND_HALF_UP
        d = decimal.Decimal(repr(su))
        lead = d.adjusted()  # the power of ten of the first digit
        two = int(d.scaleb(1 - lead).to_integral_value())  # 10 .. 100
        if two <= SU_TWO_DIGITS_UP_TO:
            digits, last = two, lead - 1
        else:
            digits, last = int(d.scaleb(-lead).to_integral_value()), lead
        try:
            v = decimal.Decimal(repr(value)).quantize(
                decimal.Decimal(1).scaleb(last))
        except decimal.InvalidOperation:  # more digits than any cell has
            return "%s(%s)" % (plain_number(value), plain_number(su))
    if v == 0:
        v = abs(v)  # no "-0.000"
    text = format(v, "f")
    if last > 0:
        digits *= 10 ** last  # no decimals: the s.u. written in full
    return "%s(%d)" % (text, digits)
