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
that batch wrote counts as current (see scxbatch.Batch). The files are read
by shelxfiles.py; a large series is read by forked workers (workers.py).
"""

import math
import os
import stat
import sys

from scxseries import layout, scxbatch, shelxfiles, tabular, tree, workers
from scxseries.errors import InputError
from scxseries.figures import (check_figure_name, drawable, drawn_x,
                               name_ticks, save_figure)
from scxseries.files import (NAME_NOTE, check_outputs, message_name,
                             printable, table_name)
from scxseries.packages import np, patches, plt
from scxseries.shelxfiles import Unreadable, overflowed
from scxseries.tables import numeric_x

# The numeric columns after the identifier, the status and the flags, in
# the order printed; SHELXL's version follows them.
COLUMNS = ("R1", "Nobs", "R1all", "Nall", "wR2", "GooF", "rGooF", "Npar",
           "Nrestr", "peak", "hole", "sigma", "flack", "flacksu", "maxshift",
           "cycles", "Rint", "Rsigma", "basf")
# The numeric columns after SHELXL's version, those an SI table needs: the
# Hooft parameter and its s.u., the completeness, theta max (degrees), the
# measured and the unique reflections and the data-to-parameter ratio; the
# weighting scheme, "a/b", ends the row.
DATA_COLUMNS = ("hooft", "hooftsu", "complete", "thetamax", "Nmeas", "Nuniq",
                "datapar")
WEIGHT_COLUMN = "wght"
# Columns that are counts, printed as integers.
COUNTS = frozenset(("Nobs", "Nall", "Npar", "Nrestr", "cycles", "Nmeas",
                    "Nuniq"))
VERSION_COLUMN = "shelxl"
# The table's columns, and its header in the text.
NAMES = (("ID", "status", "flags") + COLUMNS + (VERSION_COLUMN,)
         + DATA_COLUMNS + (WEIGHT_COLUMN,))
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
    ("peak", "max_peak", None,
     "the highest difference peak exceeds it (e/A^3; by default "
     "0.075*Z_max, Z_max the atomic number of the heaviest element of the "
     ".res's SFAC, or 2.0 where that is not known)"),
    ("hole", "min_hole", None,
     "the deepest difference hole is below it (e/A^3; by default "
     "-0.075*Z_max, or -2.0 where Z_max is not known)"),
)
DEFAULT_LIMITS = {option: default for _, option, default, _ in LIMITS}
# The residual density a structure may hold by default grows with its
# heaviest atom: |peak| and |hole| up to RESIDUAL_PER_Z * Z_max e/A^3, or
# the absolute limits where the .res names no heaviest element.
RESIDUAL_PER_Z = 0.075
FALLBACK_PEAK = 2.0
FALLBACK_HOLE = -2.0
# Every flag in the order printed; ls0, npd and warn have no limit.
FLAGS = ("ls0", "shift", "r1", "wr2", "goof", "peak", "hole", "flack",
         "npd", "warn")
# The Flack parameter x with s.u. u breaks its rule when x - FLACK_SUS * u
# > 0: significantly not the absolute structure refined.
FLACK_SUS = 3

# The statuses, from the best to the worst.
OK = "ok"                # a .res with SHELXL's summary, not older than the .ins
STALE = "stale"          # the .res is older than the .ins, or the last batch
                         # did not write it
NO_SUMMARY = "no-summary"  # a .res without SHELXL's summary lines
NO_RESULT = "no-result"  # an .ins and no .res
NOT_RUN = "not-run"      # no .ins: shelx never got as far as this dataset
UNREADABLE = "unreadable"  # one of the files could not be read (see reason)

class Record:
    """One dataset: name (its directory), ident (its identifier), status,
    reason (why it is unreadable, else None) and values (column name ->
    float, NaN where the files do not hold the value)."""

    def __init__(self, name, ident):
        self.name = name
        self.ident = ident
        self.status = None
        self.reason = None
        self.values = dict.fromkeys(COLUMNS + DATA_COLUMNS, math.nan)
        self.version = None   # SHELXL's, as the .res names it
        self.wght = None      # the weighting scheme used, "a/b"
        self.cycles_asked = None  # the L.S./CGLS count of the .res
        self.npd = math.nan   # atoms NPD, from the .lst
        self.warnings = []    # SHELXL's warning lines in the .lst
        self.heaviest = None  # (Z, SFAC label) of the heaviest element
        self.centric = None   # LATT > 0 (True), < 0 (False), or unknown
        self.flags = []       # set by flag()
        self.overflowed = []  # (flag, column) of asterisk fields, by flag()


def residual_limits(record, limits=None):
    """(highest peak, deepest hole) allowed for the record: those of the
    limits where given, else +-RESIDUAL_PER_Z * Z_max, else the fallbacks."""
    limits = dict(DEFAULT_LIMITS, **(limits or {}))
    peak, hole = limits["max_peak"], limits["min_hole"]
    if record.heaviest is not None:
        by_z = round(RESIDUAL_PER_Z * record.heaviest[0], 6)
        fallback = by_z, -by_z
    else:
        fallback = FALLBACK_PEAK, FALLBACK_HOLE
    return (fallback[0] if peak is None else peak,
            fallback[1] if hole is None else hole)


def residual_basis(record, option, limits=None):
    """How the limit of option ("max_peak" or "min_hole") came about, as a
    reason says it."""
    limits = dict(DEFAULT_LIMITS, **(limits or {}))
    if limits[option] is not None:
        return "--%s" % option.replace("_", "-")
    if record.heaviest is not None:
        return "%g*Z_max, Z_max = %d for %s" % (
            RESIDUAL_PER_Z, record.heaviest[0], record.heaviest[1])
    return ("the absolute limit: the .res's SFAC names no heaviest "
            "element")


def flack_broken(record):
    """True when the Flack parameter says the model is significantly not
    the absolute structure refined (x - 3u > 0), never for a
    centrosymmetric structure."""
    x, u = record.values["flack"], record.values["flacksu"]
    return record.centric is not True and x - FLACK_SUS * u > 0


def flag(record, limits=None):
    """Sets record.flags: the names of the limits its result breaks, in the
    order of FLAGS. A dataset without a result has none."""
    max_peak, min_hole = residual_limits(record, limits)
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
    if v["peak"] > max_peak:
        broken.add("peak")
    if v["hole"] < min_hole:
        broken.add("hole")
    if flack_broken(record):
        broken.add("flack")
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


def fallback_reasons(record, limits=None):
    """{flag: why} for peak and hole set by the absolute limits that hold
    where the .res names no heaviest element."""
    limits = dict(DEFAULT_LIMITS, **(limits or {}))
    if record.heaviest is not None:
        return {}
    max_peak, min_hole = residual_limits(record, limits)
    return {f: "%s %g beyond %g, %s" % (column, record.values[column], limit,
                                        residual_basis(record, option))
            for f, column, option, limit in (
                ("peak", "peak", "max_peak", max_peak),
                ("hole", "hole", "min_hole", min_hole))
            if f in record.flags and limits[option] is None
            and not overflowed(record.values[column])}


def _stat(path):
    """os.stat of a regular file, None when there is no such file; raises
    Unreadable with the reason otherwise."""
    try:
        st = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError as e:
        raise Unreadable("cannot read %s: %s" % (path, e.strerror or e))
    if not stat.S_ISREG(st.st_mode):
        raise Unreadable("cannot read %s: not a regular file" % path)
    return st


def _parse(path, reader):
    """reader(the bytes of the file path); raises Unreadable naming the file
    when it cannot be read or what it holds makes no sense. The file is
    read, never mapped: SHELXL or another process may cut it short while
    it is read, and a mapped page that is gone would kill the process
    (SIGBUS), where a read just ends sooner."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        return reader(data)
    except OSError as e:
        raise Unreadable("cannot read %s: %s" % (path, e.strerror or e))
    except MemoryError:
        raise Unreadable("cannot read %s: too large for the memory" % path)
    except Unreadable as e:
        raise Unreadable("%s: %s" % (path, e))
    except (ValueError, OverflowError, ArithmeticError) as e:
        raise Unreadable("%s: makes no sense: %s" % (path, e))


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
        (found, values), model, weights = _parse(
            base + ".res", lambda data: (shelxfiles.read_res(data),
                                         shelxfiles.read_res_model(data),
                                         shelxfiles.read_res_weights(data)))
        # The .res's own figures of the data, where neither the .lst nor
        # the CIF gives one: the unique data of its R1 line and the weights
        # of its WGHT instruction.
        if "Nall" in values:
            values["Nuniq"] = values["Nall"]
        if weights is not None:
            values["_wght"] = weights
        lst = _stat(base + ".lst")
        stale = res.st_mtime_ns < ins.st_mtime_ns
        # A .lst older than the .ins beside a .res that is not belongs to
        # an earlier run than the .res.
        if lst is not None and (stale or lst.st_mtime_ns >= ins.st_mtime_ns):
            more = _parse(base + ".lst", shelxfiles.read_lst)
            if "wR2" in values:
                for key in ("wR2", "GooF", "rGooF"):
                    more.pop(key, None)
            values.update(more)
        cif_path = os.path.join(dataset.work, *SHELXL_CIF) % dataset.name
        cif = _stat(cif_path)
        npar = values.get("Npar", math.nan)
        if cif is not None and (stale or cif.st_mtime_ns >= ins.st_mtime_ns):
            more = _parse(cif_path, shelxfiles.read_cif_figures)
            npar = more.pop("_npar", npar)
            flack = more.pop("_flack", None)
            # The listing's Flack parameter first; the CIF's where it has
            # none.
            if flack is not None and not math.isfinite(
                    values.get("flack", math.nan)):
                values["flack"], values["flacksu"] = flack
            values.update(more)
    except Unreadable as e:
        record.status = UNREADABLE
        record.reason = str(e)
        return record
    record.version = values.pop("_version", None)
    record.cycles_asked = values.pop("_cycles", None)
    record.npd = values.pop("_npd", math.nan)
    record.warnings = values.pop("_warnings", [])
    record.wght = values.pop("_wght", None)
    nuniq = values.get("Nuniq", math.nan)
    values["datapar"] = nuniq / npar if npar > 0 else math.nan
    record.heaviest = model["heaviest"]
    record.centric = model["centric"]
    record.values.update(values)
    missed = batch.missed(dataset.name, res) if batch is not None else None
    if missed is not None:
        record.status = STALE
        record.reason = missed
    else:
        record.status = STALE if stale else OK if found else NO_SUMMARY
    flag(record, limits)
    return record


# SHELXL's CIF of a dataset NAME, which `scxbatch shelx` moves out of the
# way of the dataset's own CIF: WORK/shelxl/NAME.cif.
SHELXL_CIF = ("shelxl", "%s.cif")


def collect(top, pattern, log=None, limits=None, datasets=None):
    """The records of every dataset under top, in scxbatch's walk order;
    pattern is the compiled identifier pattern or None, log the batch's log
    (None: the one in top, if any), limits overrides DEFAULT_LIMITS, and
    datasets, when given, are those under top as layout.datasets lists
    them. Raises InputError when top or the log cannot be read."""
    found = layout.datasets(top) if datasets is None else datasets
    batch = scxbatch.last_batch(top, log, [d.name for d in found])
    items = [(d, tree.identifier(d.name, pattern)) for d in found]
    count = min(os.cpu_count() or 1, MAX_WORKERS)
    if len(items) >= PARALLEL_FROM and count > 1:
        records = workers.in_parallel(
            lambda item: read_dataset(*item, batch, limits), items, count)
        if records is not None:
            return records
    return [read_dataset(d, ident, batch, limits) for d, ident in items]


# From this many datasets on, collect reads them in worker processes, one
# per CPU (at most MAX_WORKERS): finding SHELXL's lines in 1 MB of .lst
# costs more CPU than reading it, so a second CPU halves the time.
PARALLEL_FROM = 256
MAX_WORKERS = 8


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
                            for c in COLUMNS] + [str]
        + [_count if c in COUNTS else _number for c in DATA_COLUMNS] + [str],
        su={NAMES.index("flacksu"): NAMES.index("flack"),
            NAMES.index("hooftsu"): NAMES.index("hooft")},
        units=dict(dict.fromkeys(("peak", "hole", "sigma"), "e A^-3"),
                   thetamax="deg"))
    escaped = False
    for r in records:
        ident = table_name(r.ident)
        escaped = escaped or ident != r.ident
        table.add(ident, r.status, ",".join(r.flags) or NONE,
                  *[r.values[c] for c in COLUMNS], r.version or NONE,
                  *[r.values.get(c, math.nan) for c in DATA_COLUMNS],
                  r.wght or NONE)
    if escaped:
        doc.note(NAME_NOTE)
    doc.table(table)
    return doc


# The table in two, the figures of the model and those of the data, as a
# paper's supporting information prints them (--format tex): each of at
# most 11 narrow columns, with the units in a head row of their own, so
# that it fits an A4 page in portrait. The statuses, the flags and the
# figures a paper leaves out are in the text; a column that no dataset
# has a value in is left out.
PAPER_MODEL = ("ID", "R1", "wR2", "GooF", "Npar", "Nrestr", "peak", "hole",
               "flack", "hooft", "basf")
PAPER_DATA = ("ID", "Nmeas", "Nuniq", "complete", "thetamax", "Rint",
              "Rsigma", "datapar", "wght")
PAPER_NAMES = {"flack": "Flack", "hooft": "Hooft", "basf": "BASF"}
# The decimals a paper gives: SHELXL's for GooF and the residual density,
# the CIF's for theta max and the completeness.
PAPER_DECIMALS = {"GooF": 3, "peak": 2, "hole": 2, "complete": 3,
                  "thetamax": 2, "datapar": 1}
# The same two on the report's page, which shows every column and needs
# no sideways scrolling: the model with the statuses, the flags and the
# rest of SHELXL's figures of it, the data with the observed and all
# reflections of the R factors, the cycles run and SHELXL's version.
PAGE_MODEL = ("ID", "status", "flags", "R1", "R1all", "wR2", "GooF", "rGooF",
              "Npar", "Nrestr", "peak", "hole", "sigma", "flack", "hooft",
              "basf", "maxshift")
PAGE_DATA = ("ID", "Nobs", "Nall", "Nmeas", "Nuniq", "complete", "thetamax",
             "Rint", "Rsigma", "datapar", WEIGHT_COLUMN, "cycles",
             VERSION_COLUMN)


def _has_value(cell):
    if isinstance(cell, str):
        return cell != NONE
    return math.isfinite(cell)


def _decimals(places):
    return lambda value: "%.*f" % (places, value)


def paper_document(records):
    """The table as --format tex writes it: the figures of the model and
    those of the data, two tables (PAPER_MODEL, PAPER_DATA), each value
    with its s.u. as value(s.u.); a column that no dataset has a value in
    is left out, and a note says so."""
    whole = document(records)
    table = whole.tables()[0]
    doc = tabular.Document(whole.notes())
    formats = {name: _decimals(places)
               for name, places in PAPER_DECIMALS.items()}
    for names in (PAPER_MODEL, PAPER_DATA):
        empty = [n for n in names[1:] if records and not any(
            _has_value(row.cells[NAMES.index(n)]) for row in table.rows)]
        if empty:
            doc.note("left out, no dataset has a value: " + " ".join(
                PAPER_NAMES.get(n, n) for n in empty))
        doc.table(table.select([n for n in names if n not in empty],
                               PAPER_NAMES, formats, unit_row=True))
    return doc


def page_document(records):
    """The table as the report's page shows it: PAGE_MODEL and PAGE_DATA,
    two tables that need no sideways scrolling."""
    whole = document(records)
    table = whole.tables()[0]
    doc = tabular.Document(whole.notes())
    for names in (PAGE_MODEL, PAGE_DATA):
        doc.table(table.select(names))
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
    + " " + VERSION_COLUMN + ", then the figures of the data: "
    + " ".join(DATA_COLUMNS) + " " + WEIGHT_COLUMN + ".")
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
    "peak > --max-peak; by default > 0.075*Z_max e/A^3, Z_max the atomic "
    "number of the heaviest element that the .res's SFAC names, or > 2.0 "
    "where Z_max cannot be found (a label that is no element), as the "
    "reason on standard error says), hole (deepest hole < --min-hole; by "
    "default < -0.075*Z_max, or < -2.0 without Z_max), flack (the Flack "
    "parameter x with s.u. u has x - 3u > 0: the model is significantly "
    "not the absolute structure refined, inverted or twinned by "
    "inversion; never where LATT makes the structure centrosymmetric), "
    "npd (the .lst "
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
    "wR2 line, the Flack parameter and its s.u. (else from a 'REM Flack "
    "x =' line of the .res between HKLF and END), the last maximum "
    "shift/esd, the number of the last least-squares cycle and Rint "
    "Rsigma of the merging line. "
    "The figures of the data come from SHELXL's CIF, "
    "NAME/struct/tmp/shelxl/NAME.cif (ACTA; not older than the .ins), "
    "else from the .lst, else from the .res, each where the file holds "
    "it: complete, the completeness to theta max (the CIF's "
    "_diffrn_measured_fraction_theta_max, else _theta_full; the .lst's "
    "unique reflections found over those possible in the Laue group), "
    "thetamax in degrees (_diffrn_reflns_theta_max; half the .lst's "
    "'Max. 2-theta'), Nmeas, the measured reflections "
    "(_diffrn_reflns_number; the .lst's 'Reflections read'), Nuniq, the "
    "unique ones (_reflns_number_total; the .lst's 'Unique reflections'; "
    "the .res's Nall), datapar, Nuniq over the parameters refined "
    "(_refine_ls_number_parameters, else Npar), and wght, the weighting "
    "scheme the refinement used as a/b (%.4f each; the CIF's "
    "_refine_ls_weighting_details, else the WGHT instruction that the "
    ".lst echoes, else the .res's WGHT instruction before HKLF; never "
    "the scheme SHELXL recommends after END or in the .lst; '-' where no "
    "file gives it). hooft hooftsu, the Hooft parameter y and its s.u., "
    "are NaN: no SHELXL file read here gives one. Numbers "
    "are written %.4f, counts as integers, NaN where the files do not "
    "hold the value. "
    "--format tex writes the two tables of a paper, each a tabular that "
    "fits an A4 page in portrait: the model (" + " ".join(
        PAPER_NAMES.get(n, n) for n in PAPER_MODEL) + ") and the data ("
    + " ".join(PAPER_DATA) + "), Flack and Hooft as value(s.u.), the units "
    "in a head row of their own, a column that no dataset has a value in "
    "left out (a '%' comment says so); text and csv keep the one table. "
    "Exit status: 0 when every dataset is ok and carries no flag, 1 when "
    "any is not ok or carries a flag, 2 on a usage error, an unreadable "
    "DIR or log, or an output that cannot be written.")


def add_limit_options(parser):
    """The options that change the limits of the flags."""
    for flag_name, option, default, text in LIMITS:
        parser.add_argument(
            "--" + option.replace("_", "-"), type=float, metavar="X",
            default=default, dest=option,
            help="flag %s when %s%s" % (
                flag_name, text,
                "" if default is None else " (default: %s)" % default))


def limits_of(args):
    """The limits given by the options; raises InputError for a NaN (no
    value would break it) and for a lower limit above the upper one (no
    value would pass). An infinite limit is no limit, as asked."""
    limits = {option: getattr(args, option) for _, option, _, _ in LIMITS}
    for _, option, _, _ in LIMITS:
        if limits[option] is not None and math.isnan(limits[option]):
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
    limits = limits_of(args)
    records = collect(args.dir, tree.compile_pattern(args.regex), args.log,
                      limits)
    for r in records:
        if r.reason:
            print(printable("scxseries: %s: %s" % (message_name(r.name),
                                                   message_name(r.reason))
                            if r.status == STALE
                            else "scxseries: %s" % message_name(r.reason)),
                  file=sys.stderr)
        for f, why in dict(fallback_reasons(r, limits),
                           **overflow_reasons(r)).items():
            print(printable("scxseries: %s: flag %s: %s" % (
                message_name(r.name), f, why)),
                  file=sys.stderr)
    tabular.write(paper_document(records) if args.format == "tex"
                  else document(records), args.format, args.output)
    if args.plot is not None:
        save_figure(draw(records), args.plot)
    return 1 if any(needs_look(r) for r in records) else 0
