"""The identifier rule of a series and its options -d and -r, and an
ambient item (T, p) read from every dataset's CIF; the datasets themselves
are walked in layout.py.
"""

import math
import re

from scxseries import packages, pattern
from scxseries import pattern as _patterns  # "pattern" names arguments too
from scxseries.errors import InputError
from scxseries.files import check_input, message_name, table_name
from scxseries.layout import cif_of, datasets


def compile_pattern(text):
    """The identifier pattern of -r, or None without one: read as RE2 reads
    it and matched in linear time (see pattern.py); raises InputError when
    it does not compile or holds what RE2 reads differently."""
    if text is None:
        return None
    return pattern.compile(text)


def identifier(name, pattern):
    """The dataset's identifier: the first group of pattern's first match in
    the name; the whole name without a pattern, a group or a match, and
    empty when the group takes no part in the match."""
    if pattern is None or pattern.groups < 1:
        return name
    # Group 1 alone, as scxbatch asks RE2 (a Python re pattern that a
    # caller passes tracks every group).
    m = pattern.search(name, groups=1) if isinstance(
        pattern, _patterns.Pattern) else pattern.search(name)
    if m is None:
        return name
    return m.group(1) or ""


_SU = re.compile(r"^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?\((\d+)\)$")


def parse_cif_number(text):
    """(value, s.u.) of a CIF number such as 100.0(1); s.u. NaN without one,
    None when the text is not a number ("?", ".")."""
    text = text.strip()
    try:
        m = _SU.match(text)
        if m:
            decimals = len(m.group(3) or "")
            exponent = int(m.group(4) or 0)
            value = float(text[:text.index("(")])
            su = int(m.group(5)) * 10.0 ** (exponent - decimals)
        else:
            value, su = float(text), math.nan
    except (ValueError, OverflowError):  # ".(5)", "1e999(5)"
        return None
    if not math.isfinite(value):
        return None
    return value, su


def read_ambient(cells, top, source, item, scale=1.0):
    """Replaces x and x_su of the cells by each dataset's item (a number
    with its s.u., times scale), read with gemmi from the CIF that scxbatch
    reads; the identifiers are the dataset names. Raises InputError naming
    the line and the dataset when one has no such CIF or item."""
    gemmi = packages.gemmi()  # only the options that read CIFs need it

    found = datasets(top)
    by_name = {d.name: d for d in found}
    # A table writes a name with a line feed escaped (files.table_name):
    # so written, it names its dataset too.
    for d in found:
        by_name.setdefault(table_name(d.name), d)
    for i, name in enumerate(cells.ident):
        where = "%s: line %d: dataset %s" % (source, cells.line[i],
                                             message_name(name))
        dataset = by_name.get(name)
        if dataset is None:
            raise InputError("%s: no such dataset in %s" % (where, top))
        path = cif_of(dataset)
        if path is None:
            raise InputError("%s: no *.cif in %s" % (
                where, message_name(dataset.work)))
        try:
            check_input(path)  # a FIFO would hold the read
        except InputError as e:
            raise InputError(message_name(str(e)))
        try:
            doc = gemmi.cif.read(path)
        except (RuntimeError, ValueError, OSError) as e:
            raise InputError("%s: cannot read %s: %s" % (
                where, message_name(path),
                str(e).replace(path, message_name(path))))
        value = None
        for block in doc:
            value = block.find_value(item)
            if value is not None:
                break
        number = None if value is None else parse_cif_number(value)
        if number is None:
            raise InputError("%s: %s has no %s" % (where, message_name(path),
                                                   item))
        cells.x[i], cells.x_su[i] = number[0] * scale, number[1] * scale
    return cells


def add_series_options(parser):
    """-d DIR and -r REGEX of a subcommand that walks a series."""
    parser.add_argument(
        "-d", "--dir", metavar="DIR", default=".",
        help="top directory of the series (default: the current directory)")
    parser.add_argument(
        "-r", "--regex", metavar="REGEX",
        help="identifier: the first group of REGEX where it matches the "
             "dataset's name, as `scxbatch cell -r`")
