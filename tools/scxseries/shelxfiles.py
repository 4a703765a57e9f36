"""The files of SHELX, read: SHELXL's summary in a .res and what its .lst
adds, the model of a .res or .ins (its atoms, cell and symmetry as a
structure.Structure), and the geometry loops, hydrogen bonds, displacement
parameters and model (cell, operators, atom sites) of a SHELXL CIF.

Knows no dataset and no subcommand: each reader is given a file's bytes or
text, and a name for its messages where it has any.
"""

import math
import re

from scxseries import packages
from scxseries.errors import InputError
from scxseries.files import visible
from scxseries.structure import (Atom, Structure, cell_problem, operators,
                                 parse_symm, ueq_from_uij)
from scxseries.tables import parse_number, shorten


class Unreadable(Exception):
    """What a SHELXL result file holds cannot be read (a number out of
    range); the message says why, and the caller names the file."""


# --- SHELXL's summary: the .res and the .lst ---------------------------------

# SHELXL's summary in its .res, as versions 2013 to 2019 write it between
# the HKLF instruction and END. The fields are Fortran edit descriptors, so a
# wide number may fill its field and leave no blank before it ("peak 11.361,",
# "using 953041 restraints"): every blank before a number is optional. Older
# versions give the R1 values with six decimals and may leave out "data".
_NUMBER = r"(\S+?)"
_COUNT = r"(\d+|\*+)"
RES_R1 = re.compile(
    r"\s*REM\s+R1\s*=\s*" + _NUMBER + r"\s+for\s*" + _COUNT
    + r"\s+Fo\s*>\s*4sig\(Fo\)\s+and\s*" + _NUMBER + r"\s+for\s+all\s*"
    + _COUNT + r"(?:\s+data)?\s*$")
_WR2 = (r"wR2\s*=\s*" + _NUMBER + r",\s*GooF\s*=\s*S\s*=\s*" + _NUMBER
        + r",\s*Restrained\s+GooF\s*=\s*" + _NUMBER + r"\s+for\s+all\s+data")
RES_WR2 = re.compile(r"\s*REM\s+" + _WR2)
RES_PARAMETERS = re.compile(
    r"\s*REM\s*" + _COUNT + r"\s+parameters\s+refined\s+using\s*" + _COUNT
    + r"\s+restraints")
# After END, SHELXL writes the proposed weights, perhaps HTAB suggestions,
# this line at the start of a line, and then its difference peaks Q1, Q2,
# ... . Other programs append their own blocks after the peaks (Olex2's
# indented "  REM Highest difference peak 0.16, deepest hole -0.22" has no
# 1-sigma level), so only a complete line before the first Q peak counts.
RES_PEAK = re.compile(
    r"REM\s+Highest\s+difference\s+peak\s*" + _NUMBER
    + r",\s*deepest\s+hole\s*" + _NUMBER + r",\s*1-sigma\s+level\s*"
    + r"(\S+)\s*$")
RES_Q_PEAK = re.compile(r"Q\d+\s")
# A Flack parameter among SHELXL's REM lines between HKLF and END, as in
# the .lst ("REM Flack x = 0.02(3) ..."); SHELXT's before HKLF is no result.
RES_FLACK = re.compile(
    r"\s*REM\s+Flack\s+x\s*=\s*([-+]?(?:\d+\.?\d*|\.\d+))\s*"
    r"\(\s*(\d*\.?\d+)\s*\)")

# In the .lst: wR2 and the two GooFs as at the end of the .res (versions
# before 2018 write them only here), the Flack parameter with its s.u. in
# parentheses ("0.213(653)", or "0.474 ( 0.071 )" in 2014), the largest
# shift of a cycle ("shift/esd", later "shift/su") and each cycle's number.
LST_WR2 = re.compile(r"\s*" + _WR2)
LST_FLACK = re.compile(
    r"\s*Flack\s+x\s*=\s*([-+]?(?:\d+\.?\d*|\.\d+))\s*\(\s*(\d*\.?\d+)\s*\)")
LST_SHIFT = re.compile(
    r"\s*Mean\s+shift/(?:esd|su)\s*=\s*\S+\s+Maximum\s*=\s*(\S+)")
LST_CYCLE = re.compile(r"\s*Least-squares\s+cycle\s+(\d+)")
# The merging line, "R(int) = 0.0243     R(sigma) = 0.0033      Friedel...".
LST_MERGING = re.compile(
    r"\s*R\(int\)\s*=\s*(\S+)\s+R\(sigma\)\s*=\s*(\S+)")
# The count of atoms whose displacement tensor is not positive definite,
# "    0  atoms may be split and     0  atoms NPD".
LST_NPD = re.compile(
    r"\s*(?:\d+|\*+)\s+atoms\s+may\s+be\s+split\s+and\s*(\d+|\*+)\s+atoms\s+NPD")
# A warning begins with "**"; this one only says how times were measured.
LST_WARNING = re.compile(r"\s*\*\*")
LST_TIMES_NOTE = "times are only approximate for multiple threads"
# In the .lst, before the first least-squares cycle, what SHELXL says of
# the data: the reflections read ("     2519  Reflections read, of which
# 0  rejected"), the index ranges ending in "Max. 2-theta =  100.28", the
# unique reflections after merging ("     2519  Unique reflections, of
# which       0  suppressed") and, to the largest angle (the first number)
# and to the CIF's "full" one, the unique reflections found and possible
# in the Laue group.
LST_READ = re.compile(r"\s*(\d+|\*+)\s+Reflections\s+read\b")
LST_TWO_THETA = re.compile(r".*\bMax\.\s+2-theta\s*=\s*(\S+)\s*$")
LST_UNIQUE = re.compile(r"\s*(\d+|\*+)\s+Unique\s+reflections,")
LST_LAUE_FOUND = re.compile(
    r"\s*Unique\s+reflections\s+found\s+\(Laue\s+group\)\s+(\d+|\*+)")
LST_LAUE_POSSIBLE = re.compile(
    r"\s*Unique\s+reflections\s+possible\s+\(Laue\s+group\)\s+(\d+|\*+)")
# In the .res, before HKLF: the version in SHELXL's header line
# ("    created by SHELXL-2018/3 at 15:13:52 on 03-Jan-2022").
RES_VERSION = re.compile(r".*\bcreated\s+by\s+SHELXL-(\S+)")


class Overflowed(float):
    """NaN for a field of SHELXL's output that holds asterisks: the number
    did not fit its field, so it is out of any limit (see refinements.flag).
    A float, so that tables write it as NaN like any value not in the
    files."""

    def __new__(cls, value=math.nan):
        return super().__new__(cls, math.nan)


def overflowed(value):
    """True for a value whose field SHELXL filled with asterisks."""
    return isinstance(value, Overflowed)


def _value(text):
    """A number of SHELXL's output; NaN for anything that is not a finite
    number, Overflowed for a field with asterisks in it."""
    if "*" in text:
        return Overflowed()
    value = parse_number(text)
    return value if value is not None and math.isfinite(value) else math.nan


def _su(value_text, su_text):
    """The s.u. written in parentheses after value_text: digits alone count
    in units of the value's last decimal ("0.213(653)" -> 0.653), a number
    with a decimal point is the s.u. itself ("( 0.071 )"). Raises
    Unreadable for one too large for a number."""
    if "." in su_text:
        return _value(su_text)
    decimals = len(value_text.partition(".")[2])
    try:
        return int(su_text) / 10 ** decimals
    except (OverflowError, ValueError):
        raise Unreadable("the s.u. %s of the Flack parameter %s is out of "
                         "range" % (shorten(su_text, 20), value_text))


def _lines(text):
    return [line[:-1] if line.endswith("\r") else line
            for line in text.split("\n")]


# The files are read as bytes and searched for what they are known to hold
# with bytes.find (at the speed of reading them); only the lines found are
# decoded (UTF-8, a bad byte as U+FFFD) and matched by the expressions
# above.
_BLANK = frozenset(b" \t\r\n\x0b\x0c")


def _as_bytes(data):
    return data.encode("utf-8", "surrogateescape") if isinstance(data, str) \
        else data


def _line_at(data, i, start=0):
    """(begin, end) of the line that holds byte i; end is at its LF."""
    begin = data.rfind(b"\n", start, i) + 1 or start
    end = data.find(b"\n", i)
    return begin, len(data) if end < 0 else end


def _decoded(data, begin, end):
    line = data[begin:end].decode("utf-8", "replace")
    return line[:-1] if line.endswith("\r") else line


def _instruction_lines(data, upper, word, start=0, end=None):
    """(begin, end) of every line in data[start:end] whose first field is
    word (upper holds data in upper case), in order."""
    end = len(data) if end is None else end
    i = upper.find(word, start, end)
    while i >= 0:
        begin, line_end = _line_at(data, i, start)
        after = i + len(word)
        if not data[begin:i].strip() and (
                after >= len(data) or data[after] in _BLANK):
            yield begin, line_end
        i = upper.find(word, max(line_end, i + 1), end)


def _first(lines):
    return next(lines, None)


def read_res(data):
    """SHELXL's summary in a .res (bytes or text): (found, values). found
    tells whether the R1 line is there; values maps columns to numbers for
    the lines found (the last of each kind between HKLF and END, the peak
    line after END)."""
    data = _as_bytes(data)
    upper = data.upper()
    hklf = _first(_instruction_lines(data, upper, b"HKLF"))
    if hklf is None:
        return False, {}
    values = _header(data, upper, hklf[0])
    end = _first(_instruction_lines(data, upper, b"END", hklf[1]))
    if end is None:
        return False, values
    found = False
    for line in _lines(data[hklf[1] + 1:end[0]].decode("utf-8", "replace")):
        m = RES_R1.match(line)
        if m:
            found = True
            values.update(zip(("R1", "Nobs", "R1all", "Nall"),
                              map(_value, m.groups())))
        m = RES_WR2.match(line)
        if m:
            values.update(zip(("wR2", "GooF", "rGooF"),
                              map(_value, m.groups())))
        m = RES_PARAMETERS.match(line)
        if m:
            values.update(zip(("Npar", "Nrestr"), map(_value, m.groups())))
        m = RES_FLACK.match(line)
        if m:
            values["flack"] = _value(m.group(1))
            values["flacksu"] = _su(m.group(1), m.group(2))
    if end[1] < len(data):
        for line in _lines(data[end[1] + 1:].decode("utf-8", "replace")):
            if RES_Q_PEAK.match(line):
                break
            m = RES_PEAK.match(line)
            if m:
                values.update(zip(("peak", "hole", "sigma"),
                                  map(_value, m.groups())))
                break
    return found, values


# The atomic numbers of the elements, by symbol in upper case; D is
# hydrogen.
ATOMIC_NUMBERS = {symbol.upper(): z for z, symbol in enumerate("""
H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu
Zn Ga Ge As Se Br Kr Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs
Ba La Ce Pr Nd Pm Sm Eu Gd Tb Dy Ho Er Tm Yb Lu Hf Ta W Re Os Ir Pt Au Hg Tl
Pb Bi Po At Rn Fr Ra Ac Th Pa U Np Pu Am Cm Bk Cf""".split(), start=1)}
ATOMIC_NUMBERS["D"] = 1


def _sfac_elements(data, upper, stop):
    """The element labels of the SFAC instructions in data[:stop], in
    order: every field of the short form ("SFAC C H N O"), the first of
    the long form ("SFAC Pt a1 b1 ..."); a line ending in " =" goes on in
    the next."""
    labels = []
    for begin, end in _instruction_lines(data, upper, b"SFAC", 0, stop):
        text = _decoded(data, begin, end).partition("!")[0].rstrip()
        while text.endswith("=") and end < stop:
            begin, end = _line_at(data, end + 1)
            text = text[:-1] + " " + _decoded(data, begin, end).partition(
                "!")[0].rstrip()
        rest = text.split()[1:]
        if len(rest) > 1 and parse_number(rest[1]) is not None:
            labels.append(rest[0])
        else:
            labels.extend(rest)
    return labels


def heaviest(labels):
    """(Z, symbol) of the heaviest element among SFAC labels; None when
    there is none or a label is no element (a heavier one may hide behind
    it)."""
    known = [(ATOMIC_NUMBERS.get(label.upper()), label) for label in labels]
    if not known or any(z is None for z, _ in known):
        return None
    return max(known, key=lambda zl: zl[0])


def read_res_model(data):
    """What the instructions of a .res (bytes or text) before HKLF say of
    the structure: {"heaviest": (Z, label) of the heaviest element of SFAC
    or None, "centric": True when LATT makes it centrosymmetric (LATT n,
    n > 0; n = 1 without LATT), False when not, None when unreadable}."""
    data = _as_bytes(data)
    upper = data.upper()
    hklf = _first(_instruction_lines(data, upper, b"HKLF"))
    stop = len(data) if hklf is None else hklf[0]
    latt = _first(_instruction_lines(data, upper, b"LATT", 0, stop))
    fields = _decoded(data, *latt).split() if latt is not None else []
    n = parse_number(fields[1]) if len(fields) > 1 else \
        (1 if latt is None else None)
    return {"heaviest": heaviest(_sfac_elements(data, upper, stop)),
            "centric": n > 0 if n is not None and n == n and n != 0
            else None}


def _weights(data, upper, stop):
    """The weighting scheme of the last WGHT instruction in data[:stop] as
    "a/b" (%.4f each; SHELXL's defaults a = 0.1 and b = 0 where the line
    gives fewer), or None where there is none or it holds no numbers."""
    lines = list(_instruction_lines(data, upper, b"WGHT", 0, stop))
    if not lines:
        return None
    fields = _decoded(data, *lines[-1]).partition("!")[0].split()[1:3]
    numbers = [parse_number(f) for f in fields]
    if any(n is None or not math.isfinite(n) for n in numbers):
        return None
    a, b = (numbers + [0.1, 0.0][len(numbers):])[:2]
    return "%.4f/%.4f" % (a, b)


def read_res_weights(data):
    """The weighting scheme that the refinement of a .res (bytes or text)
    used: its WGHT instruction before HKLF, as "a/b", or None. (The WGHT
    line after END is the scheme SHELXL proposes for the next run.)"""
    data = _as_bytes(data)
    upper = data.upper()
    hklf = _first(_instruction_lines(data, upper, b"HKLF"))
    return None if hklf is None else _weights(data, upper, hklf[0])


def _header(data, upper, stop):
    """What the instructions before HKLF (data[:stop]) say: {"_cycles": the
    count of the first L.S. or CGLS, "basf": the first BASF value,
    "_version": SHELXL's version from its header line}, each only when
    found."""
    values = {}
    firsts = [line for line in (
        _first(_instruction_lines(data, upper, word, 0, stop))
        for word in (b"L.S.", b"CGLS")) if line is not None]
    if firsts:
        fields = _decoded(data, *min(firsts)).split()
        values["_cycles"] = _value(fields[1]) if len(fields) > 1 \
            else math.nan
    for line in _instruction_lines(data, upper, b"BASF", 0, stop):
        fields = _decoded(data, *line).split()
        if len(fields) > 1:
            values["basf"] = _value(fields[1])
            break
    i = data.find(b"SHELXL-", 0, stop)
    while i >= 0:
        begin, end = _line_at(data, i)
        m = RES_VERSION.match(_decoded(data, begin, end))
        if m:
            values["_version"] = m.group(1)
            break
        i = data.find(b"SHELXL-", end, stop)
    return values


# The kinds of .lst line in the order in which a line is told to be one:
# (expression, a text every such line holds, the names of its values).
LST_KINDS = (
    (LST_MERGING, b"R(int)"),
    (LST_NPD, b"NPD"),
    (LST_WR2, b"wR2"),
    (LST_FLACK, b"Flack"),
    (LST_SHIFT, b"shift/"),
    (LST_CYCLE, b"Least-squares"),
    (LST_READ, b"Reflections read"),
    (LST_TWO_THETA, b"2-theta"),
    (LST_UNIQUE, b"Unique reflections,"),
    (LST_LAUE_FOUND, b"found (Laue"),
    (LST_LAUE_POSSIBLE, b"possible (Laue"),
)
# Where the .lst's parts begin: its merging line comes before the first
# least-squares cycle, the last shift, wR2, the Flack parameter and the
# NPD count after the beginning of the last one.
LST_CYCLE_MARK = b"Least-squares cycle"


def _kind(line):
    """The index in LST_KINDS of the kind of line (-1: a warning), with its
    match; (None, None) for a line of no kind."""
    if LST_WARNING.match(line):
        return -1, None
    for k, (expression, _) in enumerate(LST_KINDS):
        m = expression.match(line)
        if m:
            return k, m
    return None, None


def _last_of_kind(data, k, start, end):
    """The match of the last line of kind k in data[start:end], or None."""
    mark = LST_KINDS[k][1]
    i = data.rfind(mark, start, end)
    while i >= 0:
        begin, line_end = _line_at(data, i)
        kind, m = _kind(_decoded(data, begin, line_end))
        if kind == k:
            return m
        i = data.rfind(mark, start, begin) if begin > start else -1
    return None


def read_lst(data):
    """What the .lst (bytes or text) adds: {column: number} for wR2, GooF,
    rGooF, flack, flacksu, maxshift, cycles, Rint and Rsigma, from the last
    line of each kind (Rint and Rsigma before the first least-squares
    cycle, the others from the last cycle on); Nmeas, thetamax (half the
    largest 2-theta), Nuniq and complete (the unique reflections found in
    the Laue group over those possible, to the largest angle) before the
    first cycle; "_wght", the weighting scheme of the echo of the WGHT
    instruction before HKLF (not the recommended one) as "a/b"; "_npd",
    the count of atoms NPD, and "_warnings", SHELXL's warning lines,
    wherever they are."""
    data = _as_bytes(data)
    values = {}
    size = len(data)
    first = data.find(LST_CYCLE_MARK)
    head = size if first < 0 else first
    tail = 0 if first < 0 else _line_at(data, data.rfind(LST_CYCLE_MARK))[0]
    m = _last_of_kind(data, 0, 0, head)
    if m:
        values["Rint"], values["Rsigma"] = map(_value, m.groups())
    m = _last_of_kind(data, 1, tail, size)
    if m:
        values["_npd"] = _value(m.group(1))
    m = _last_of_kind(data, 2, tail, size)
    if m:
        values.update(zip(("wR2", "GooF", "rGooF"), map(_value, m.groups())))
    m = _last_of_kind(data, 3, tail, size)
    if m:
        values["flack"] = _value(m.group(1))
        values["flacksu"] = _su(m.group(1), m.group(2))
    m = _last_of_kind(data, 4, tail, size)
    if m:
        values["maxshift"] = _value(m.group(1))
    m = _last_of_kind(data, 5, tail, size)
    if m:
        values["cycles"] = float(m.group(1))
    found = {}
    for k, key in ((6, "Nmeas"), (7, "thetamax"), (8, "Nuniq"),
                   (9, "_found"), (10, "_possible")):
        m = _last_of_kind(data, k, 0, head)
        if m:
            found[key] = _value(m.group(1))
    if "thetamax" in found:
        found["thetamax"] /= 2
    if "_found" in found and "_possible" in found:
        possible = found["_possible"]
        found["complete"] = (found["_found"] / possible if possible > 0
                             else math.nan)
    values.update((key, value) for key, value in found.items()
                  if not key.startswith("_"))
    hklf = _first(_instruction_lines(data, data.upper(), b"HKLF", 0, head))
    weights = _weights(data, data.upper(), head if hklf is None
                       else hklf[0])
    if weights is not None:
        values["_wght"] = weights
    warnings = []
    i = data.find(b"**")
    while i >= 0:
        begin, end = _line_at(data, i)
        line = _decoded(data, begin, end)
        if LST_WARNING.match(line) and LST_TIMES_NOTE not in line:
            warnings.append(line.strip())
        i = data.find(b"**", end)
    if warnings:
        values["_warnings"] = warnings
    return values


# --- a model: the .res or .ins -----------------------------------------------

# The instructions of SHELXL (and of SHELXS and SHELXT's .res): a line that
# begins with one of them is not an atom.
INSTRUCTIONS = frozenset("""
ABIN ACTA AFIX ANIS ANSC ANSR BASF BIND BLOC BOND BUMP CELL CGLS CHIV CONF
CONN DAMP DANG DEFS DELU DFIX DISP EADP END EQIV EXTI EXYZ FEND FLAT FMAP
FRAG FREE FVAR GRID HFIX HKLF HOPE HTAB ISOR LATT LAUE LIST L.S. MERG MORE
MOVE MPLA NCSY NEUT OMIT PART PLAN PRIG REM RESI RIGU RTAB SADI SAME SFAC
SHEL SIMU SIZE SPEC STIR SUMP SWAT SYMM TEMP TIME TITL TWIN TWST UNIT WGHT
WIGL WPDB XNPD ZERR BEDE LONE BEDT DIMS PSEE ESEL ECHO EOF MOLE
""".split())


def logical_lines(text):
    """The lines of a .res with every continuation joined: a line ending
    in " =" (after any "!" comment is cut) goes on in the next line. REM
    lines and what follows "!" are dropped; so are blank lines."""
    out = []
    pending = None
    for raw in text.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        line = raw
        word = line.split(None, 1)[0].upper() if line.split() else ""
        if pending is None and word.startswith("REM"):
            continue
        if "!" in line:
            line = line[:line.index("!")]
        stripped = line.rstrip()
        go_on = stripped.endswith("=") and word not in ("TITL",)
        if go_on:
            stripped = stripped[:-1]
        if pending is not None:
            pending += " " + stripped
        else:
            pending = stripped
        if not go_on:
            if pending.strip():
                out.append(pending)
            pending = None
    if pending is not None and pending.strip():
        out.append(pending)
    return out


def free_variable(value, fvar):
    """A SHELX parameter coded with a free variable: 10*m + p with |p| < 5
    is p fixed for |m| = 1, p * fv(m) for m > 1 and p * (fv(-m) - 1) for
    m < -1; plain p when m = 0. fvar lists fv(1), fv(2), ... ."""
    m = int(round(value / 10.0))
    p = value - 10.0 * m
    if m == 0:
        return value
    if abs(m) == 1:
        return p
    k = abs(m)
    if k > len(fvar):
        return math.nan
    return p * fvar[k - 1] if m > 0 else p * (fvar[k - 1] - 1.0)


def _quoted(text, limit=80):
    """Text of the file as a message quotes it: shortened, its control
    characters escaped."""
    return visible(shorten(text, limit))


def _numbers(fields):
    out = []
    for f in fields:
        try:
            out.append(float(f))
        except ValueError:
            return None
    return out


def parse_res(text, source="the .res"):
    """The Structure of a SHELX .res (or .ins): CELL, LATT, SYMM, SFAC,
    FVAR and the atom lines before HKLF or END. Other instructions (PART,
    AFIX, RESI, restraints, ...) are passed over, and so are the lines
    between FRAG and FEND (the coordinates of a fragment to fit). Raises
    InputError when the file has no CELL or a line cannot be read."""
    cell = None
    latt = 1
    symm = []
    elements = []
    fvar = []
    atoms = []
    last_ueq = math.nan  # of the last atom that is not a hydrogen
    residue = 0
    in_fragment = False  # between FRAG and FEND: a fragment's own atoms
    for line in logical_lines(text):
        fields = line.split()
        word = fields[0].upper()
        key = word[:4]
        if key in ("HKLF", "END"):
            break
        if key in ("FRAG", "FEND"):
            in_fragment = key == "FRAG"
            continue
        if in_fragment:
            continue
        if key == "CELL":
            values = _numbers(fields[1:8])
            if values is None or len(values) != 7:
                raise InputError("%s: cannot read %s" % (source, line.strip()))
            problem = cell_problem(values[1:])
            if problem:
                raise InputError("%s: %s: %s" % (source, _quoted(line),
                                                 problem))
            cell = values[1:]
        elif key == "LATT":
            try:
                latt = int(fields[1])
            except (IndexError, ValueError):
                raise InputError("%s: cannot read %s" % (source, line.strip()))
        elif key == "SYMM":
            try:
                symm.append(parse_symm(line.split(None, 1)[1]))
            except (IndexError, ValueError):
                raise InputError("%s: cannot read %s" % (source, line.strip()))
        elif key == "SFAC":
            rest = fields[1:]
            if len(rest) > 1 and _numbers(rest[1:2]) is not None:
                elements.append(rest[0].upper())  # the long form
            else:
                elements.extend(f.upper() for f in rest)
        elif key == "FVAR":
            values = _numbers(fields[1:])
            if values is None or not all(map(math.isfinite, values)):
                raise InputError("%s: cannot read %s" % (source, line.strip()))
            fvar.extend(values)
        elif key == "RESI":
            # RESI class number or RESI number class; RESI 0 ends one
            numbers = [f for f in fields[1:3] if re.fullmatch(r"-?\d+", f)]
            try:
                residue = int(numbers[0]) if numbers else 0
            except ValueError:  # more digits than Python makes an int of
                raise InputError("%s: cannot read %s" % (source,
                                                         _quoted(line)))
        elif word in INSTRUCTIONS or key in INSTRUCTIONS or len(word) > 4:
            continue
        else:
            values = _numbers(fields[1:])
            if values is None or len(values) < 4:
                continue  # not an atom line (an instruction not known here)
            bad = next((f for f, v in zip(fields[1:], values)
                        if not math.isfinite(v)), None)
            if bad is not None:
                raise InputError("%s: atom %s: %s is not a finite number"
                                 % (source, _quoted(fields[0], 20),
                                    _quoted(bad, 20)))
            sfac = int(values[0])
            element = elements[sfac - 1] if 0 < sfac <= len(elements) else ""
            x = [free_variable(v, fvar) for v in values[1:4]]
            if any(map(math.isinf, x)):  # NaN: a free variable not there
                raise InputError("%s: atom %s: a coordinate is out of range"
                                 % (source, _quoted(fields[0], 20)))
            u = [free_variable(v, fvar) if abs(v) >= 5 else v
                 for v in values[5:]]
            ueq = math.nan
            if len(u) == 6 and cell is not None:
                ueq = ueq_from_uij(cell, u)
            elif len(u) >= 1:
                ueq = u[0] if u[0] > 0 else (-u[0] * last_ueq
                                             if -5 < u[0] < -0.5 else math.nan)
            if element not in ("H", "D"):
                last_ueq = ueq
            atoms.append(Atom(fields[0], element, x, ueq, residue))
    if cell is None:
        raise InputError("%s: no CELL instruction" % source)
    try:
        ops = operators(latt, symm)
    except ValueError as e:
        raise InputError("%s: %s" % (source, e))
    return Structure(cell, ops, atoms)


# --- a SHELXL CIF ------------------------------------------------------------

_VALUE_SU = re.compile(r"([-+]?(?:\d+\.?\d*|\.\d+))(?:\((\d+)\))?\Z")


def value_su(text):
    """(value, s.u.) of a CIF number: "1.523(3)" -> (1.523, 0.003), "90"
    -> (90.0, NaN); (NaN, NaN) for "?", "." or anything else. Raises
    OutOfRange for a number or an s.u. too large for a float."""
    m = _VALUE_SU.match(text.strip())
    if not m:
        return math.nan, math.nan
    value = float(m.group(1))
    if not math.isfinite(value):
        raise OutOfRange("the number %s is out of range"
                         % shorten(m.group(1), 20))
    if m.group(2) is None:
        return value, math.nan
    decimals = len(m.group(1).partition(".")[2])
    try:
        su = int(m.group(2)) / 10 ** decimals
    except (OverflowError, ValueError):
        su = math.inf
    if not math.isfinite(su):
        raise OutOfRange("the s.u. %s of %s is out of range"
                         % (shorten(m.group(2), 20), shorten(m.group(1), 20)))
    return value, su


# Items whose presence makes a CIF SHELXL's and not the lab's.
SHELXL_CIF_ITEMS = ("_shelx_res_file", "_geom_bond_distance",
                    "_geom_angle_value", "_geom_angle")


def is_shelxl_cif(text):
    """True when the CIF's text holds one of SHELXL_CIF_ITEMS, each at the
    start of a line."""
    lower = text.lower()
    return any(re.search(r"(?m)^\s*" + re.escape(item) + r"\s", lower)
               for item in SHELXL_CIF_ITEMS)


class OutOfRange(ValueError):
    """A number of a CIF too large for a float."""


class CifGeometry:
    """What a SHELXL CIF gives: bonds, angles and torsions as lists of
    (atoms [(label, code)], value text) and ueq {LABEL: text}."""

    def __init__(self):
        self.rows = {"bond": [], "angle": [], "torsion": []}
        self.ueq = {}


# Tags of each loop (read case-insensitively by gemmi): the labels, the
# codes (optional), the value. SHELXL writes only the codes of the outer
# atoms; the others are read when present. Older CIFs name the angle's
# value _geom_angle itself.
_LOOPS = {
    "bond": ("_geom_bond", 2, "distance"),
    "angle": ("_geom_angle", 3, "value"),
    "torsion": ("_geom_torsion", 4, "value"),
}


def _block(doc):
    """The data block with geometry loops or atoms (SHELXL writes one)."""
    for block in doc:
        if block.find_values("_geom_bond_distance") or \
                block.find_values("_atom_site_label"):
            return block
    return doc[0] if len(doc) else None


def _read_cif_doc(text, source):
    """gemmi's document of a CIF's text; raises InputError when it is not
    CIF."""
    gemmi = packages.gemmi()
    try:
        return gemmi.cif.read_string(text)
    except (RuntimeError, ValueError) as e:
        raise InputError("%s: not a CIF: %s" % (source, str(e).strip()))


def read_cif_text(text, source):
    """The CifGeometry of a CIF's text; raises InputError when it is not
    CIF."""
    return _geometry_of(_block(_read_cif_doc(text, source)))


def _geometry_of(block):
    """The CifGeometry of a data block (None: an empty one)."""
    geometry = CifGeometry()
    if block is None:
        return geometry
    for kind, (prefix, count, value) in _LOOPS.items():
        tags = (["_atom_site_label_%d" % i for i in range(1, count + 1)]
                + ["?_site_symmetry_%d" % i for i in range(1, count + 1)]
                + ["?_" + value, "?"])  # "?": the old value tag itself
        table = block.find(prefix, tags)
        for row in table:
            atoms = [(row.str(j), row.str(count + j) if row.has(count + j)
                      else "") for j in range(count)]
            column = next((j for j in (2 * count, 2 * count + 1)
                           if row.has(j)), None)
            if column is not None:
                geometry.rows[kind].append((atoms, row.str(column)))
    table = block.find("_atom_site_", ["label", "?U_iso_or_equiv"])
    if table.has_column(1):
        for row in table:
            geometry.ueq.setdefault(row.str(0).upper(), row.str(1))
    return geometry


# --- a SHELXL CIF: its model and its hydrogen bonds ------------------------

CELL_ITEMS = ("_cell_length_a", "_cell_length_b", "_cell_length_c",
              "_cell_angle_alpha", "_cell_angle_beta", "_cell_angle_gamma")
# The operator loop, in the order in which the symmetry codes count: the
# current name and the older one (SHELXL-97).
SYMOP_ITEMS = ("_space_group_symop_operation_xyz",
               "_symmetry_equiv_pos_as_xyz")
# The most operators a CIF may list (as structure.MAX_OPERATORS).
MAX_CIF_OPERATORS = 192
# The _geom_hbond loop: labels, codes, then D-H, H...A, D...A and the
# angle D-H...A.
HBOND_ITEMS = ("distance_DH", "distance_HA", "distance_DA", "angle_DHA")


def element_of(symbol):
    """The element (upper case) that a CIF type symbol or an atom label
    begins with ("Cu2+" and "CU1" are CU, "O1W" is O); "" for none: two
    letters where they name an element, else one."""
    m = re.match(r"[A-Za-z]{1,2}", symbol.strip())
    if not m:
        return ""
    letters = m.group(0).upper()
    if letters in ATOMIC_NUMBERS:
        return letters
    return letters[0] if letters[0] in ATOMIC_NUMBERS else ""


class CifFile:
    """What a SHELXL CIF gives the geometry, from one reading: geometry
    (its CifGeometry, as read_cif_text gives it), hbonds (the rows of its
    _geom_hbond loop: (atoms [(label, code)] of D, H and A, [texts of
    D-H, H...A, D...A, D-H...A])) and model() (the structure.Structure of
    its cell, operators and atom sites, read when first asked for; None
    when the CIF lacks them, and problem then says why)."""

    def __init__(self, text, source):
        self.source = source
        self._doc = _read_cif_doc(text, source)
        self._block = _block(self._doc)
        self.geometry = _geometry_of(self._block)
        self.hbonds = _hbonds_of(self._block)
        self.problem = None
        self._model = self._read = None

    def model(self):
        """The Structure of the CIF, None when it has none (problem says
        why). Raises OutOfRange for a number too large for a float."""
        if not self._read:
            self._read = True
            self._model, self.problem = _model_of(self._block)
        return self._model


def read_cif(text, source):
    """The CifFile of a CIF's text; raises InputError when it is not
    CIF."""
    return CifFile(text, source)


def _hbonds_of(block):
    if block is None:
        return []
    table = block.find("_geom_hbond_", [
        "atom_site_label_D", "atom_site_label_H", "atom_site_label_A",
        "?site_symmetry_D", "?site_symmetry_H", "?site_symmetry_A"]
        + ["?" + item for item in HBOND_ITEMS])
    rows = []
    for row in table:
        atoms = [(row.str(j), row.str(3 + j) if row.has(3 + j) else "")
                 for j in range(3)]
        rows.append((atoms, [row.str(6 + k) if row.has(6 + k) else "?"
                             for k in range(len(HBOND_ITEMS))]))
    return rows


def _model_of(block):
    """(Structure, None) of a data block, or (None, why not)."""
    gemmi = packages.gemmi()
    if block is None:
        return None, "no data block"
    cell = []
    for item in CELL_ITEMS:
        text = block.find_value(item)
        cell.append(value_su(gemmi.cif.as_string(text))[0]
                    if text is not None else math.nan)
    if not all(math.isfinite(v) for v in cell):
        return None, "no cell (%s to %s)" % (CELL_ITEMS[0], CELL_ITEMS[-1])
    problem = cell_problem(cell)
    if problem:
        return None, "the cell: %s" % problem
    texts = []
    for item in SYMOP_ITEMS:
        texts = [gemmi.cif.as_string(v) for v in block.find_values(item)]
        if texts:
            break
    if len(texts) > MAX_CIF_OPERATORS:
        return None, "more than %d symmetry operators" % MAX_CIF_OPERATORS
    ops = []
    for text in texts:
        try:
            ops.append(parse_symm(text))
        except ValueError:
            return None, "cannot read the operator %s" % _quoted(text)
    embedded = block.find_value("_shelx_res_file")
    if not ops and embedded is not None:
        # No operator loop: those of LATT and SYMM of the .res that the
        # CIF holds, in the order in which SHELXL counts its codes.
        try:
            ops = parse_res(gemmi.cif.as_string(embedded), "").ops
        except InputError:
            pass
    if not ops:
        return None, "no symmetry operators (%s)" % SYMOP_ITEMS[0]
    table = block.find("_atom_site_", ["label", "fract_x", "fract_y",
                                       "fract_z", "?type_symbol",
                                       "?U_iso_or_equiv"])
    atoms = []
    has_sus = False
    for row in table:
        read = [value_su(row.str(j)) for j in (1, 2, 3)]
        x = [v for v, _ in read]
        if not all(math.isfinite(v) for v in x):
            continue  # a site without coordinates ("?")
        su = [s for _, s in read]
        has_sus = has_sus or any(math.isfinite(s) for s in su)
        label = row.str(0)
        element = element_of(row.str(4)) if row.has(4) else ""
        ueq = value_su(row.str(5))[0] if row.has(5) else math.nan
        atoms.append(Atom(label, element or element_of(label), x, ueq,
                          x_su=su))
    if not atoms:
        return None, "no atom coordinates (_atom_site_fract_x)"
    return Structure(cell, ops, atoms, has_sus), None


# --- a SHELXL CIF: the figures of a refinement table ----------------------

# The items of SHELXL's CIF (ACTA) that the refinements table takes, by
# column: the measured reflections, the unique ones, theta max, the
# completeness to theta max (or, where the CIF gives only that, to theta
# full) and the parameters refined.
CIF_FIGURES = (
    ("Nmeas", ("_diffrn_reflns_number",)),
    ("Nuniq", ("_reflns_number_total",)),
    ("thetamax", ("_diffrn_reflns_theta_max",)),
    ("complete", ("_diffrn_measured_fraction_theta_max",
                  "_diffrn_measured_fraction_theta_full")),
    ("_npar", ("_refine_ls_number_parameters",)),
)
# The Flack parameter with its s.u., "0.02(3)".
CIF_FLACK = "_refine_ls_abs_structure_Flack"
# The weighting scheme: "w=1/[\s^2^(Fo^2^)+(0.0421P)^2^+1.2370P] where
# P=(Fo^2^+2Fc^2^)/3"; without "+bP" where b is 0.
CIF_WEIGHTS = ("_refine_ls_weighting_details", "_refine_ls_weighting_scheme")
_CIF_WEIGHT = re.compile(
    r"\(\s*([-+]?(?:\d+\.?\d*|\.\d+))\s*P\s*\)\s*\^2\^"
    r"(?:\s*\+\s*([-+]?(?:\d+\.?\d*|\.\d+))\s*P\b)?")


def _cif_token(text):
    """The first value in text: a quoted string without its quotes, else
    the first field."""
    text = text.strip()
    if text[:1] in ("'", '"'):
        end = text.find(text[0], 1)
        return text[1:] if end < 0 else text[1:end]
    return text.split()[0] if text else ""


def cif_items(text, tags):
    """{tag (lower case): value text} of the single items of a CIF's text
    whose tags are among tags (case does not count): a value on the tag's
    line or the next, quoted, or a text field (";" lines). The first of
    each counts; loops and the text inside other text fields are passed
    over."""
    wanted = {t.lower() for t in tags}
    found = {}
    pending = None
    lines = _lines(text)
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if line.startswith(";"):
            body = [line[1:]]
            while i < len(lines) and not lines[i].startswith(";"):
                body.append(lines[i])
                i += 1
            i += 1
            if pending is not None:
                found.setdefault(pending, "\n".join(body).strip())
                pending = None
            continue
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if pending is not None:
            if stripped.startswith("_") or stripped.lower().startswith(
                    ("loop_", "data_")):
                pending = None
            else:
                found.setdefault(pending, _cif_token(stripped))
                pending = None
                continue
        if stripped.startswith("_"):
            parts = stripped.split(None, 1)
            tag, rest = parts[0].lower(), parts[1] if len(parts) > 1 else ""
            if tag in wanted and tag not in found:
                if rest.strip():
                    found[tag] = _cif_token(rest)
                else:
                    pending = tag
    return found


def read_cif_figures(data):
    """What SHELXL's CIF (bytes or text) gives of a refinement: {column:
    number} for Nmeas, Nuniq, thetamax, complete and "_npar" (the
    parameters refined), each only where the CIF holds a number, "_flack"
    (value, s.u.) of the Flack parameter where it gives one, and "_wght",
    the weighting scheme as "a/b", where its details give one.
    Raises Unreadable for a number too large for a float."""
    text = data.decode("utf-8", "replace") if isinstance(data, bytes) \
        else data
    items = cif_items(text, [tag for _, tags in CIF_FIGURES for tag in tags]
                      + list(CIF_WEIGHTS) + [CIF_FLACK])
    values = {}
    for column, tags in CIF_FIGURES:
        for tag in tags:
            try:
                value = value_su(items.get(tag, "?"))[0]
            except OutOfRange as e:
                raise Unreadable("%s: %s" % (tag, e))
            if math.isfinite(value):
                values[column] = value
                break
    try:
        flack = value_su(items.get(CIF_FLACK.lower(), "?"))
    except OutOfRange as e:
        raise Unreadable("%s: %s" % (CIF_FLACK, e))
    if math.isfinite(flack[0]):
        values["_flack"] = flack
    for tag in CIF_WEIGHTS:
        m = _CIF_WEIGHT.search(items.get(tag, ""))
        if m:
            a, b = float(m.group(1)), float(m.group(2) or 0)
            if math.isfinite(a) and math.isfinite(b):
                values["_wght"] = "%.4f/%.4f" % (a, b)
                break
    return values
