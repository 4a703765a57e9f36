"""Subcommand refinements: what SHELXL left in each dataset's work directory,
as one row per dataset.

For a dataset NAME, `scxbatch shelx` writes NAME.ins into
<top>/NAME/struct/tmp/ and runs SHELXL there, which writes NAME.lst and, when
it gets to the end, NAME.res. The row tells whether that happened (the
status), which limits of a sound refinement the result breaks (the flags),
and what SHELXL's summary says: R factors, goodness of fit, the number of
parameters and restraints, the residual density, the Flack parameter, the
last shift, the number of cycles, the merging R factors, the twin fraction
and SHELXL's version.

When the top directory holds the log of a `scxbatch shelx` batch, only what
that batch wrote counts as current (see scxbatch.Batch).
"""

import math
import os
import re
import signal
import stat
import sys

from scxseries import scxbatch, tabular, tree
from scxseries.errors import InputError
from scxseries.figures import (check_figure_name, drawable, drawn_x,
                               name_ticks, save_figure)
from scxseries.files import (NAME_NOTE, check_outputs, message_name,
                             printable, table_name)
from scxseries.packages import np, patches, plt
from scxseries.tables import numeric_x, parse_number, shorten

# The numeric columns after the identifier, the status and the flags, in
# the order printed; SHELXL's version follows them.
COLUMNS = ("R1", "Nobs", "R1all", "Nall", "wR2", "GooF", "rGooF", "Npar",
           "Nrestr", "peak", "hole", "sigma", "flack", "flacksu", "maxshift",
           "cycles", "Rint", "Rsigma", "basf")
# Columns that are counts, printed as integers.
COUNTS = frozenset(("Nobs", "Nall", "Npar", "Nrestr", "cycles"))
VERSION_COLUMN = "shelxl"
# The table's columns, and its header in the text.
NAMES = ("ID", "status", "flags") + COLUMNS + (VERSION_COLUMN,)
HEADER = "#" + " ".join(NAMES)
# How every other number is printed, and a value that the files do not hold.
NUMBER_FORMAT = "%.4f"
MISSING = "NaN"
# The flags and the version column when there is nothing to say.
NONE = "-"

# The limits of a sound refinement, with their defaults: (flag, option,
# default, help). A result that breaks one carries its flag; a NaN breaks
# none. The flags are printed in this order, comma-separated.
LIMITS = (
    ("shift", "max_shift", 0.05,
     "the last maximum shift/esd of the .lst exceeds it (absolute value)"),
    ("r1", "max_r1", 0.10, "R1 exceeds it"),
    ("wr2", "max_wr2", 0.25, "wR2 exceeds it"),
    ("goof", "min_goof", 0.80, "GooF is below it"),
    ("goof", "max_goof", 2.00, "GooF exceeds it"),
    ("peak", "max_peak", 2.0,
     "the highest difference peak exceeds it (e/A^3)"),
    ("hole", "min_hole", -2.0,
     "the deepest difference hole is below it (e/A^3)"),
)
DEFAULT_LIMITS = {option: default for _, option, default, _ in LIMITS}
# Every flag in the order printed; ls0, npd and warn have no limit.
FLAGS = ("ls0", "shift", "r1", "wr2", "goof", "peak", "hole", "npd", "warn")

# The statuses, from the best to the worst.
OK = "ok"                # a .res with SHELXL's summary, not older than the .ins
STALE = "stale"          # the .res is older than the .ins, or the last batch
                         # did not write it
NO_SUMMARY = "no-summary"  # a .res without SHELXL's summary lines
NO_RESULT = "no-result"  # an .ins and no .res
NOT_RUN = "not-run"      # no .ins: shelx never got as far as this dataset
UNREADABLE = "unreadable"  # one of the files could not be read (see reason)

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
# In the .res, before HKLF: the version in SHELXL's header line
# ("    created by SHELXL-2018/3 at 15:13:52 on 03-Jan-2022").
RES_VERSION = re.compile(r".*\bcreated\s+by\s+SHELXL-(\S+)")


class Record:
    """One dataset: name (its directory), ident (its identifier), status,
    reason (why it is unreadable, else None) and values (column name ->
    float, NaN where the files do not hold the value)."""

    def __init__(self, name, ident):
        self.name = name
        self.ident = ident
        self.status = None
        self.reason = None
        self.values = dict.fromkeys(COLUMNS, math.nan)
        self.version = None   # SHELXL's, as the .res names it
        self.cycles_asked = None  # the L.S./CGLS count of the .res
        self.npd = math.nan   # atoms NPD, from the .lst
        self.warnings = []    # SHELXL's warning lines in the .lst
        self.flags = []       # set by flag()
        self.overflowed = []  # (flag, column) of asterisk fields, by flag()


class Overflowed(float):
    """NaN for a field of SHELXL's output that holds asterisks: the number
    did not fit its field, so it is out of any limit (see flag). A float,
    so that tables write it as NaN like any value not in the files."""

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
    _Unreadable for one too large for a number."""
    if "." in su_text:
        return _value(su_text)
    decimals = len(value_text.partition(".")[2])
    try:
        return int(su_text) / 10 ** decimals
    except (OverflowError, ValueError):
        raise _Unreadable("the s.u. %s of the Flack parameter %s is out of "
                          "range" % (shorten(su_text, 20), value_text))


def _lines(text):
    return [line[:-1] if line.endswith("\r") else line
            for line in text.split("\n")]


def _instruction(line):
    """The upper-case instruction word of a line (its first field)."""
    fields = line.split(None, 1)
    return fields[0].upper() if fields else ""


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
    cycle, the others from the last cycle on); "_npd", the count of atoms
    NPD, and "_warnings", SHELXL's warning lines, wherever they are."""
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


def flag(record, limits=None):
    """Sets record.flags: the names of the limits its result breaks, in the
    order of FLAGS. A dataset without a result has none."""
    limits = dict(DEFAULT_LIMITS, **(limits or {}))
    v = record.values
    broken = set()
    if record.cycles_asked == 0:
        broken.add("ls0")
    if abs(v["maxshift"]) > limits["max_shift"]:
        broken.add("shift")
    if v["R1"] > limits["max_r1"]:
        broken.add("r1")
    if v["wR2"] > limits["max_wr2"]:
        broken.add("wr2")
    if v["GooF"] < limits["min_goof"] or v["GooF"] > limits["max_goof"]:
        broken.add("goof")
    if v["peak"] > limits["max_peak"]:
        broken.add("peak")
    if v["hole"] < limits["min_hole"]:
        broken.add("hole")
    if record.npd > 0:
        broken.add("npd")
    if record.warnings:
        broken.add("warn")
    # A field of asterisks holds a number too large for it: beyond any
    # limit, never a pass.
    record.overflowed = [(f, column) for f, column in CHECKED
                         if overflowed(v[column])]
    if overflowed(record.npd):
        record.overflowed.append(("npd", "atoms NPD"))
    broken.update(f for f, _ in record.overflowed)
    record.flags = [f for f in FLAGS if f in broken]
    return record.flags


# The flags with a limit and the column that each checks.
CHECKED = (("shift", "maxshift"), ("r1", "R1"), ("wr2", "wR2"),
           ("goof", "GooF"), ("peak", "peak"), ("hole", "hole"))


def overflow_reasons(record):
    """{flag: why} for each flag that a field of asterisks set."""
    return {f: "%s overflowed its field (SHELXL wrote asterisks)" % column
            for f, column in record.overflowed}


class _Unreadable(Exception):
    pass


def _stat(path):
    """os.stat of a regular file, None when there is no such file; raises
    _Unreadable with the reason otherwise."""
    try:
        st = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError as e:
        raise _Unreadable("cannot read %s: %s" % (path, e.strerror or e))
    if not stat.S_ISREG(st.st_mode):
        raise _Unreadable("cannot read %s: not a regular file" % path)
    return st


def _parse(path, reader):
    """reader(the bytes of the file path); raises _Unreadable naming the file
    when it cannot be read or what it holds makes no sense. The file is
    read, never mapped: SHELXL or another process may cut it short while
    it is read, and a mapped page that is gone would kill the process
    (SIGBUS), where a read just ends sooner."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        return reader(data)
    except OSError as e:
        raise _Unreadable("cannot read %s: %s" % (path, e.strerror or e))
    except MemoryError:
        raise _Unreadable("cannot read %s: too large for the memory" % path)
    except _Unreadable as e:
        raise _Unreadable("%s: %s" % (path, e))
    except (ValueError, OverflowError, ArithmeticError) as e:
        raise _Unreadable("%s: makes no sense: %s" % (path, e))


def read_dataset(dataset, ident, batch=None, limits=None):
    """The record of one dataset; batch is the last batch over its top
    directory, or None."""
    record = Record(dataset.name, ident)
    base = os.path.join(dataset.work, dataset.name)
    try:
        ins = _stat(base + ".ins")
        if ins is None:
            record.status = NOT_RUN
            return record
        res = _stat(base + ".res")
        if res is None:
            record.status = NO_RESULT
            return record
        found, values = _parse(base + ".res", read_res)
        lst = _stat(base + ".lst")
        stale = res.st_mtime_ns < ins.st_mtime_ns
        # A .lst older than the .ins beside a .res that is not belongs to
        # an earlier run than the .res.
        if lst is not None and (stale or lst.st_mtime_ns >= ins.st_mtime_ns):
            more = _parse(base + ".lst", read_lst)
            if "wR2" in values:
                for key in ("wR2", "GooF", "rGooF"):
                    more.pop(key, None)
            values.update(more)
    except _Unreadable as e:
        record.status = UNREADABLE
        record.reason = str(e)
        return record
    record.version = values.pop("_version", None)
    record.cycles_asked = values.pop("_cycles", None)
    record.npd = values.pop("_npd", math.nan)
    record.warnings = values.pop("_warnings", [])
    record.values.update(values)
    missed = batch.missed(dataset.name, res) if batch is not None else None
    if missed is not None:
        record.status = STALE
        record.reason = missed
    else:
        record.status = STALE if stale else OK if found else NO_SUMMARY
    flag(record, limits)
    return record


def collect(top, pattern, log=None, limits=None):
    """The records of every dataset under top, in scxbatch's walk order;
    pattern is the compiled identifier pattern or None, log the batch's log
    (None: the one in top, if any), limits overrides DEFAULT_LIMITS. Raises
    InputError when top or the log cannot be read."""
    found = tree.datasets(top)
    batch = scxbatch.last_batch(top, log, [d.name for d in found])
    items = [(d, tree.identifier(d.name, pattern)) for d in found]
    workers = min(os.cpu_count() or 1, MAX_WORKERS)
    if len(items) >= PARALLEL_FROM and workers > 1:
        records = _in_parallel(items, batch, limits, workers)
        if records is not None:
            return records
    return [read_dataset(d, ident, batch, limits) for d, ident in items]


# From this many datasets on, collect reads them in worker processes, one
# per CPU (at most MAX_WORKERS): finding SHELXL's lines in 1 MB of .lst
# costs more CPU than reading it, so a second CPU halves the time.
PARALLEL_FROM = 256
MAX_WORKERS = 8


def _in_parallel(items, batch, limits, workers):
    """The records of items read by forked worker processes, in order; None
    where processes cannot be forked (the caller then reads them itself).

    Each worker has a pipe of its own to this process, which hands it the
    next slice of items (by index: the items came with the fork) when it
    sends back the records of the last one. The workers share no lock, so
    that one killed at any moment stops no other: on Ctrl-C (or any other
    exception here) every worker is killed and reaped before the exception
    goes on. The workers ignore SIGINT, which the terminal sends to all of
    them: this process alone answers it."""
    if not hasattr(os, "fork"):
        return None
    import multiprocessing.connection
    size = max(1, len(items) // (workers * 8))
    waiting = iter([(start, min(start + size, len(items)))
                    for start in range(0, len(items), size)])
    records = [None] * len(items)
    children = {}  # our end of a worker's pipe -> its process id
    try:
        # SIGINT waits while the workers are forked: a worker must not
        # get it before it ignores it, and this process gets it after.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            for _ in range(workers):
                ours, theirs = multiprocessing.Pipe()
                pid = os.fork()
                if pid == 0:  # the worker
                    try:
                        for other in list(children) + [ours]:
                            other.close()
                        _work(theirs, items, batch, limits)
                    finally:
                        os._exit(0)  # leaves our buffers and exit handlers
                theirs.close()
                children[ours] = pid
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        busy = set()
        for connection in children:
            task = next(waiting, None)
            if task is not None:
                connection.send(task)
                busy.add(connection)
        while busy:
            for connection in multiprocessing.connection.wait(list(busy)):
                answer = connection.recv()
                if answer[0] == "error":
                    raise answer[1]
                _, start, part = answer
                records[start:start + len(part)] = part
                task = next(waiting, None)
                if task is None:
                    busy.discard(connection)
                else:
                    connection.send(task)
    except (OSError, EOFError):
        # No worker could be forked, or one is gone: the caller reads the
        # items itself.
        _stop(children, kill=True)
        return None
    except BaseException as e:
        if isinstance(e, KeyboardInterrupt):
            signal.signal(signal.SIGINT, signal.SIG_IGN)  # ending anyway
        _stop(children, kill=True)
        raise
    _stop(children)
    return records


def _stop(children, kill=False):
    """Ends the workers, killed when kill is set (else each ends when its
    pipe closes), and reaps them."""
    for connection, pid in children.items():
        if kill:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        connection.close()
    for pid in children.values():
        try:
            os.waitpid(pid, 0)
        except OSError:
            pass
    children.clear()


def _work(connection, items, batch, limits):
    """A worker: reads the slices of items it is sent, by (start, stop),
    and sends back ("records", start, [records]), until its pipe closes.
    An exception goes back as ("error", it)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    while True:
        try:
            start, stop = connection.recv()
        except (EOFError, OSError):
            return
        try:
            answer = ("records", start, [
                read_dataset(d, ident, batch, limits)
                for d, ident in items[start:stop]])
        except Exception as e:
            answer = ("error", e)
        try:
            connection.send(answer)
        except (EOFError, OSError):
            return
        except Exception as e:  # what cannot be pickled
            connection.send(("error", RuntimeError(
                "%s: %s" % (type(e).__name__, e))))


def needs_look(record):
    """True when the dataset is not ok or its result breaks a limit."""
    return record.status != OK or bool(record.flags)


def _number(value):
    return MISSING if not math.isfinite(value) else NUMBER_FORMAT % value


def _count(value):
    return MISSING if not math.isfinite(value) else "%d" % value


def document(records):
    """The table of the records, with a note above it when a name holds a
    line feed or a carriage return."""
    doc = tabular.Document()
    table = tabular.Table(
        NAMES, [str] * 3 + [_count if c in COUNTS else _number
                            for c in COLUMNS] + [str],
        su={NAMES.index("flacksu"): NAMES.index("flack")},
        units=dict.fromkeys(("peak", "hole", "sigma"), "e A^-3"))
    escaped = False
    for r in records:
        ident = table_name(r.ident)
        escaped = escaped or ident != r.ident
        table.add(ident, r.status, ",".join(r.flags) or NONE,
                  *[r.values[c] for c in COLUMNS], r.version or NONE)
    if escaped:
        doc.note(NAME_NOTE)
    doc.table(table)
    return doc


def format_table(records):
    """The table as the subcommand prints it."""
    return tabular.text(document(records))


# The panels of the figure: (title of the y axis, [(column, marker, label)]).
PANELS = [
    ("R1", [("R1", "o", "R1, Fo > 4σ(Fo)"), ("R1all", "s", "R1, all data")]),
    ("wR2", [("wR2", "o", None)]),
    ("GooF", [("GooF", "o", "S"), ("rGooF", "s", "restrained S")]),
    ("Δρ / e Å⁻³", [("peak", "^", "highest peak"),
                     ("hole", "v", "deepest hole")]),
]
# How a dataset that is not ok shows: a red band across every panel.
NOT_OK_COLOUR = "C3"


def draw(records, xlabel="identifier"):
    """The figure: R1, wR2, GooF and the residual density against the
    identifier (named xlabel when the identifiers are numbers); datasets
    that are not ok are marked with a red band and their status, and the
    values they have (a stale .res) with a red ×."""
    fig, axes = plt.subplots(len(PANELS), 1, figsize=(8, 9), sharex=True,
                             layout="constrained")
    xs = drawn_x(numeric_x(records)) if records else None
    x = np.asarray(xs if xs is not None else range(len(records)), dtype=float)
    ok = np.array([r.status == OK for r in records], dtype=bool)
    width = (np.min(np.diff(np.unique(x))) if len(np.unique(x)) > 1
             else 1.0) * 0.4
    for ax, (ylabel, series) in zip(axes, PANELS):
        for i, (column, marker, label) in enumerate(series):
            y = np.array([r.values[column] for r in records], dtype=float)
            y[~drawable(y)] = np.nan
            # The second series of a panel hollow, so that equal values
            # (S and restrained S without restraints) both show.
            ax.plot(x[ok], y[ok], marker, color="C%d" % i,
                    markersize=4 + 2 * i, linestyle="none", label=label,
                    markerfacecolor=None if i == 0 else "none")
            ax.plot(x[~ok], y[~ok], "x", color=NOT_OK_COLOUR, markersize=5,
                    linestyle="none")
        for xi in x[~ok]:
            ax.axvspan(xi - width / 2, xi + width / 2, color=NOT_OK_COLOUR,
                       alpha=0.12, linewidth=0)
        if any(label for _, _, label in series):
            ax.legend(loc="best", fontsize="small", frameon=False)
        ax.set_ylabel(ylabel)
        ax.grid(True, linewidth=0.3)
    axes[-1].axhline(0, color="0.5", linewidth=0.5)
    bad = [(xi, r.status) for xi, r in zip(x, records) if r.status != OK]
    if bad:
        # The statuses along the top edge, where no value can hide them.
        statuses = axes[0].secondary_xaxis("top")
        statuses.set_xticks([xi for xi, _ in bad],
                            labels=[s for _, s in bad], rotation=90,
                            fontsize="x-small", color=NOT_OK_COLOUR)
        statuses.tick_params(colors=NOT_OK_COLOUR)
        handles, labels = axes[0].get_legend_handles_labels()
        handles.append(patches.Patch(color=NOT_OK_COLOUR, alpha=0.25))
        labels.append("not ok (status on top), its values ×")
        axes[0].legend(handles, labels, loc="best", fontsize="small",
                       frameon=False)
    bottom = axes[-1]
    if xs is None:
        name_ticks(bottom, [r.ident for r in records])
    else:
        bottom.set_xlabel(xlabel)
    if not records:
        axes[0].text(0.5, 0.5, "no datasets", transform=axes[0].transAxes,
                 ha="center", va="center")
    return fig


SUMMARY = "tabulate SHELXL's summary of every dataset that shelx refined"
DESCRIPTION = (
    "Walk DIR as scxbatch does (its sub-directories in byte order of name, "
    "links to directories skipped) and read, for each dataset NAME, what "
    "`scxbatch shelx` and SHELXL left in NAME/struct/tmp/: NAME.ins, "
    "NAME.res and NAME.lst. Print one row per dataset: the identifier "
    "(the name, or the first group of REGEX where it matches), the "
    "status, the flags and SHELXL's summary: " + " ".join(COLUMNS)
    + " " + VERSION_COLUMN + ".")
EPILOG = (
    "Status: ok (a .res with SHELXL's summary, not older than the .ins and "
    "written by the last batch), "
    "stale (the .res is older than the .ins, or the last batch did not "
    "write it: the reason goes to standard error), no-result (an .ins and "
    "no .res), not-run (no .ins), unreadable "
    "(a file could not be read; the reason goes to standard error), "
    "no-summary (a .res without SHELXL's summary lines). "
    "The last batch: when DIR holds the log of `scxbatch shelx` "
    "(scxbatch.log; --log names another), a .res counts only when that "
    "batch wrote it. A verbose log (shelx -v) names every dataset and how "
    "it ended; an empty one keeps the time the batch started, and a .res "
    "older than that is from an earlier batch. Without a log only the "
    "times of the .ins and the .res count. "
    "Flags, comma-separated in this order, '-' for none: ls0 (the .res "
    "asks for L.S. 0 or CGLS 0: structure factors only), shift (|last "
    "maximum shift/esd| > --max-shift), r1 (R1 > --max-r1), wr2 (wR2 > "
    "--max-wr2), goof (GooF < --min-goof or > --max-goof), peak (highest "
    "peak > --max-peak), hole (deepest hole < --min-hole), npd (the .lst "
    "counts atoms NPD), warn (the .lst holds a warning line of SHELXL's, "
    "'** ...', other than the note that times are approximate for "
    "multiple threads). A NaN breaks no limit; a field of asterisks (a "
    "number too wide for SHELXL's field) breaks its limit, and the "
    "reason goes to standard error. A limit is a number (inf: none), "
    "--min-goof at most --max-goof. "
    "From the .res: R1 Nobs R1all Nall, wR2 GooF rGooF and Npar Nrestr "
    "from the REM lines between HKLF and END, peak hole sigma from the "
    "'REM Highest difference peak' line that SHELXL writes after END; "
    "REM lines before HKLF and lines that other programs appended do not "
    "count; basf, the first BASF value, and shelxl, the version of its "
    "'created by SHELXL-' line ('-' when it names none). From the .lst "
    "beside it: wR2 GooF rGooF when the .res has no "
    "wR2 line, the Flack parameter and its s.u., the last maximum "
    "shift/esd, the number of the last least-squares cycle and Rint "
    "Rsigma of the merging line. Numbers "
    "are written %.4f, counts as integers, NaN where the files do not "
    "hold the value. "
    "Exit status: 0 when every dataset is ok and carries no flag, 1 when "
    "any is not ok or carries a flag, 2 on a usage error, an unreadable "
    "DIR or log, or an output that cannot be written.")


def add_limit_options(parser):
    """The options that change the limits of the flags."""
    for flag_name, option, default, text in LIMITS:
        parser.add_argument(
            "--" + option.replace("_", "-"), type=float, metavar="X",
            default=default, dest=option,
            help="flag %s when %s (default: %s)" % (flag_name, text,
                                                   default))


def limits_of(args):
    """The limits given by the options; raises InputError for a NaN (no
    value would break it) and for a lower limit above the upper one (no
    value would pass). An infinite limit is no limit, as asked."""
    limits = {option: getattr(args, option) for _, option, _, _ in LIMITS}
    for _, option, _, _ in LIMITS:
        if math.isnan(limits[option]):
            raise InputError("--%s %s: not a number: no value would break "
                             "the limit" % (option.replace("_", "-"),
                                            limits[option]))
    if limits["min_goof"] > limits["max_goof"]:
        raise InputError("--min-goof %g is above --max-goof %g: no GooF "
                         "would pass" % (limits["min_goof"],
                                         limits["max_goof"]))
    return limits


def configure(parser):
    tree.add_series_options(parser)
    tabular.add_output_options(parser)
    parser.add_argument(
        "--plot", metavar="FIG",
        help="draw R1, wR2, GooF and peak/hole against the identifier into "
             "FIG; .png, .svg or .pdf chooses the format")
    parser.add_argument(
        "--log", metavar="FILE",
        help="the log of the last `scxbatch shelx` batch (default: "
             "DIR/scxbatch.log, where there is one)")
    add_limit_options(parser)


def run(args):
    check_figure_name(args.parser, "--plot", args.plot)
    logs = [args.log] if args.log is not None else [
        os.path.join(args.dir, n) for n in scxbatch.LOG_NAMES]
    check_outputs([("-o", args.output), ("--plot", args.plot)],
                  [("--log", log) for log in logs], work_top=args.dir)
    records = collect(args.dir, tree.compile_pattern(args.regex), args.log,
                      limits_of(args))
    for r in records:
        if r.reason:
            print(printable("scxseries: %s: %s" % (message_name(r.name),
                                                   message_name(r.reason))
                            if r.status == STALE
                            else "scxseries: %s" % message_name(r.reason)),
                  file=sys.stderr)
        for f, why in overflow_reasons(r).items():
            print(printable("scxseries: %s: flag %s: %s" % (
                message_name(r.name), f, why)),
                  file=sys.stderr)
    tabular.write(document(records), args.format, args.output)
    if args.plot is not None:
        save_figure(draw(records), args.plot)
    return 1 if any(needs_look(r) for r in records) else 0
