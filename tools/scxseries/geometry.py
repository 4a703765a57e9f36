"""Subcommand geometry: bond lengths, angles, torsion angles, displacement
parameters and the coordination around one atom, one row per dataset.

For a dataset NAME with the work directory <top>/NAME/struct/tmp, the
numbers come from the first of:
  1. <work>/shelxl/NAME.cif, where `scxbatch shelx` keeps the CIF that
     SHELXL writes for a template with ACTA;
  2. <work>/NAME.cif when it is SHELXL's own (it holds _shelx_res_file or a
     geometry loop: SHELXL run by hand writes it there), never a CrysAlis
     CIF;
  3. <work>/NAME.res: distances, angles and torsions computed from its atoms,
     cell and symmetry (s.u.s NaN: a .res holds no covariance).
A CIF's values and s.u.s are taken as the file gives them, from the loops
_geom_bond, _geom_angle and _geom_torsion and from _atom_site_U_iso_or_equiv
(shelxfiles.py reads the files).
"""

import argparse
import math
import os
import re
import stat
import sys

from scxseries import layout, shelxfiles, structure, tabular, tree
from scxseries.errors import InputError
from scxseries.figures import (check_figure_name, drawable, drawn_x,
                               literal, name_ticks, save_figure)
from scxseries.files import (NAME_NOTE, check_outputs, message_name,
                             table_names)
from scxseries.packages import np, plt
from scxseries.tables import numeric_x

# How values and s.u.s are printed: five decimals keep every digit that a
# CIF gives a bond length, an angle or a Ueq.
NUMBER_FORMAT = "%.5f"
MISSING = "NaN"

# The smallest span of a panel's y axis in each unit, so that changes far
# below what a structure determines (1e-6 °) do not fill a panel: about a
# tenth of a good s.u. of a bond, an angle, a Ueq.
MIN_SPAN = {"Å": 0.002, "°": 0.2, "Å²": 0.001}

# The kinds of quantity (each an option --KIND): the number of atoms it
# names and its unit (for the figure; --around has several).
KINDS = {
    "bond": (2, "Å"),
    "angle": (3, "°"),
    "torsion": (4, "°"),
    "ueq": (1, "Å²"),
    "around": (1, None),
}
# The SHELXL CIF of NAME, relative to the work directory, where `scxbatch
# shelx` keeps it apart from the dataset's own CIF.
KEPT_CIF_DIR = "shelxl"

_LABEL = re.compile(r"[^\s@-]+\Z")


class Quantity:
    """One quantity asked for: kind (a key of KINDS), text (as given on the
    command line) and atoms [(label, symmetry code)], the code "" for
    the atom as the model holds it."""

    def __init__(self, kind, text, atoms):
        self.kind = kind
        self.text = text
        self.atoms = atoms

    def columns(self):
        """The column names that the quantity adds to the table."""
        if self.kind == "around":
            a = self.text
            return [a + ":dmean", "su", a + ":Sigma", a + ":zeta"]
        if self.kind == "ueq":
            return [self.text + ":Ueq", "su"]
        return [self.text, "su"]


def parse_quantity(kind, text):
    """The Quantity of `--KIND TEXT`: atom names joined by "-", each with
    an optional "@code" (usually on the last atom only: Fe1-N2@2_655).
    Raises ValueError with the reason."""
    count = KINDS[kind][0]
    parts = text.split("-") if count > 1 else [text]
    if len(parts) != count:
        raise ValueError("%s: a %s names %d atoms joined by '-'"
                         % (text, kind, count))
    atoms = []
    for part in parts:
        label, _, code = part.partition("@")
        if not _LABEL.match(label):
            raise ValueError("%s: %r is not an atom name" % (text, label))
        if count == 1 and code:
            raise ValueError("%s: no symmetry code here" % text)
        structure.parse_code(code)  # raises ValueError
        atoms.append((label, code))
    return Quantity(kind, text, atoms)


# --- the quantities, from a CIF or a model -----------------------------------

def _same_atoms(a, b):
    return all(la.upper() == lb.upper() and structure.same_code(ca, cb)
               for (la, ca), (lb, cb) in zip(a, b))


def cif_value(geometry, quantity):
    """(value, s.u.) of a bond, angle, torsion or Ueq in a CifGeometry; NaN
    when the CIF does not list it. A row matches forwards or reversed,
    each atom keeping its own code."""
    if quantity.kind == "ueq":
        text = geometry.ueq.get(quantity.atoms[0][0].upper())
        return (shelxfiles.value_su(text) if text is not None
                else (math.nan, math.nan))
    for atoms, text in geometry.rows[quantity.kind]:
        if _same_atoms(atoms, quantity.atoms) or \
                _same_atoms(atoms[::-1], quantity.atoms):
            return shelxfiles.value_su(text)
    return math.nan, math.nan


def _identity(code):
    try:
        return structure.parse_code(code) is None
    except ValueError:
        return False


def cif_around(geometry, label):
    """(distances, s.u.s, angles) around the atom label from a CIF: the
    bonds that its bond loop lists with the atom (as the model holds it),
    and the angles at it between two of those partners."""
    label = label.upper()
    partners, d, su = [], [], []
    for atoms, text in geometry.rows["bond"]:
        (l1, c1), (l2, c2) = atoms
        if l1.upper() == label and _identity(c1):
            partner = (l2.upper(), c2)
        elif l2.upper() == label and _identity(c2):
            partner = (l1.upper(), c1)
        else:
            continue
        value, s = shelxfiles.value_su(text)
        partners.append(partner)
        d.append(value)
        su.append(s)

    def index(atom):
        return next((i for i, p in enumerate(partners)
                     if _same_atoms([p], [atom])), None)

    angles = {}
    for atoms, text in geometry.rows["angle"]:
        (l1, c1), (l2, c2), (l3, c3) = atoms
        if l2.upper() != label or not _identity(c2):
            continue
        i, j = index((l1, c1)), index((l3, c3))
        if i is not None and j is not None and i != j:
            angles.setdefault(frozenset((i, j)),
                              shelxfiles.value_su(text)[0])
    return d, su, list(angles.values())


def res_value(model, quantity):
    """(value, NaN) of a quantity computed from a Structure."""
    if quantity.kind == "ueq":
        atom = model.atom(quantity.atoms[0][0])
        return (atom.ueq if atom is not None else math.nan), math.nan
    points = [model.cartesian(label, code) for label, code in quantity.atoms]
    if any(p is None for p in points):
        return math.nan, math.nan
    compute = {"bond": structure.distance, "angle": structure.angle,
               "torsion": structure.torsion}[quantity.kind]
    return compute(points), math.nan


def res_around(model, label):
    """(distances, s.u.s, angles) around the atom label computed from a
    Structure: its bonded neighbours and the angles between them."""
    found = structure.neighbours(model, label)
    if not found:
        return [], [], []
    centre = model.cartesian(label)
    d = [dist for _, _, dist in found]
    angles = [structure.angle([found[i][1], centre, found[j][1]])
              for i in range(len(found)) for j in range(i + 1, len(found))]
    return d, [math.nan] * len(d), angles


def around_values(d, su, angles):
    """[dmean, s.u.(dmean), Σ, ζ] of the distances (s.u.s) and the angles
    around an atom: the s.u. of the mean from independent s.u.s; Σ for six
    neighbours only, ζ for any number."""
    if not d:
        return [math.nan] * 4
    n = len(d)
    dmean = float(np.mean(d))
    dmean_su = math.sqrt(sum(s * s for s in su)) / n
    sigma = structure.octahedral_sigma(angles) if n == 6 else math.nan
    return [dmean, dmean_su, sigma, structure.zeta(d)]


# --- the datasets ------------------------------------------------------------

class Record:
    """One dataset: name, ident, source (the file read, None when there is
    none), reason (why it gave nothing, else None), unreadable (True when a
    file could not be read) and values (one float per column after #ID)."""

    def __init__(self, name, ident, width):
        self.name = name
        self.ident = ident
        self.source = None
        self.reason = None
        self.unreadable = False
        self.values = [math.nan] * width


def _read(path):
    """The text of a regular file; None when there is none. Anything else
    (a directory, a FIFO, which would block) is refused before it is
    opened."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise InputError("cannot read %s: not a regular file" % path)
        with open(path, "rb") as f:
            data = f.read()
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError as e:
        raise InputError("cannot read %s: %s" % (path, e.strerror or e))
    return data.decode("utf-8", errors="replace")


def source_of(dataset):
    """(kind, path, text) of what the dataset's numbers come from: "cif"
    or "res"; None when there is nothing. Raises InputError when a file
    cannot be read."""
    base = dataset.name
    kept = os.path.join(dataset.work, KEPT_CIF_DIR, base + ".cif")
    text = _read(kept)
    if text is not None:
        return "cif", kept, text
    own = os.path.join(dataset.work, base + ".cif")
    text = _read(own)
    if text is not None and shelxfiles.is_shelxl_cif(text):
        return "cif", own, text
    res = os.path.join(dataset.work, base + ".res")
    text = _read(res)
    if text is not None:
        return "res", res, text
    return None


def values_of(kind, text, path, quantities):
    """The row's values (one per column) from a CIF's or a .res's text.
    Raises InputError naming the file when a number in it is out of range
    or what it holds makes no sense."""
    try:
        return _values_of(kind, text, path, quantities)
    except shelxfiles.OutOfRange as e:
        raise InputError("%s: %s" % (path, e))
    except (ValueError, ArithmeticError, np.linalg.LinAlgError) as e:
        raise InputError("%s: makes no sense: %s" % (path, e))


def _values_of(kind, text, path, quantities):
    out = []
    if kind == "cif":
        geometry = shelxfiles.read_cif_text(text, path)
        for q in quantities:
            if q.kind == "around":
                out += around_values(*cif_around(geometry, q.text))
            else:
                out += list(cif_value(geometry, q))
    else:
        model = shelxfiles.parse_res(text, path)
        for q in quantities:
            if q.kind == "around":
                out += around_values(*res_around(model, q.text))
            else:
                out += list(res_value(model, q))
    return out


def header(quantities):
    return [c for q in quantities for c in q.columns()]


def collect(top, pattern, quantities, datasets=None):
    """The records of every dataset under top in scxbatch's walk order;
    datasets, when given, are those under top as layout.datasets lists
    them. Raises InputError when top cannot be read."""
    width = len(header(quantities))
    records = []
    for d in layout.datasets(top) if datasets is None else datasets:
        r = Record(d.name, tree.identifier(d.name, pattern), width)
        try:
            found = source_of(d)
            if found is None:
                r.reason = ("%s: neither SHELXL's CIF nor %s.res in %s"
                            % (d.name, d.name, d.work))
            else:
                kind, r.source, text = found
                r.values = values_of(kind, text, r.source, quantities)
        except InputError as e:
            r.reason = "%s: %s" % (d.name, e)
            r.unreadable = True
        records.append(r)
    return records


# --- the table ---------------------------------------------------------------

def _field(value):
    return NUMBER_FORMAT % value if math.isfinite(value) else MISSING


def document(records, quantities):
    """The table: a row per dataset, a value and its s.u. per quantity."""
    names = ["ID"] + header(quantities)
    units = {}
    for q in quantities:
        if q.kind == "around":
            units.update({q.text + ":dmean": "Å", q.text + ":Sigma": "°",
                          q.text + ":zeta": "Å"})
        else:
            units[q.columns()[0]] = KINDS[q.kind][1]
    table = tabular.Table(names, [str] + [_field] * (len(names) - 1),
                          su=tabular.pairs_after(names), units=units)
    idents, escaped = table_names([r.ident for r in records])
    for r, ident in zip(records, idents):
        table.add(ident, *r.values)
    # A name with a line feed would break its row: written escaped, and
    # the table says so.
    return tabular.Document(([tabular.Note(NAME_NOTE)] if escaped else [])
                            + [table])


def format_table(records, quantities):
    """The table as the subcommand prints it by default."""
    return tabular.text(document(records, quantities))


# --- the figure --------------------------------------------------------------

def panels(quantities):
    """[(title, unit, column index of the value, of its s.u. or None)] in
    table order: one panel per value column. The atoms' names are never
    math text (figures.literal)."""
    out = []
    col = 0
    for q in quantities:
        text = literal(q.text)
        if q.kind == "around":
            out += [("%s: mean distance" % text, "Å", col, col + 1),
                    ("%s: Σ" % text, "°", col + 2, None),
                    ("%s: ζ" % text, "Å", col + 3, None)]
            col += 4
        else:
            title = ("U$_{eq}$(%s)" % text if q.kind == "ueq" else text)
            out.append((title, KINDS[q.kind][1], col, col + 1))
            col += 2
    return out


def draw(records, quantities, xlabel="identifier"):
    """Each quantity against the identifier (a number: T or p) with its
    s.u. as an error bar; against the row with the identifiers as labels
    when they are not all numbers."""
    found = panels(quantities)
    n = max(len(found), 1)
    ncols = 1 if n <= 3 else 2
    nrows = math.ceil(n / ncols)
    fig, axes = plt.subplots(nrows, ncols, figsize=(5.5 * ncols,
                                                    1.2 + 2.2 * nrows),
                             sharex=True, squeeze=False,
                             layout="constrained")
    xs = drawn_x(numeric_x(records)) if records else None
    x = np.asarray(xs if xs is not None else range(len(records)), dtype=float)
    order = np.argsort(x, kind="stable")  # the line runs along x
    flat = axes.ravel()
    for ax, (title, unit, col, su_col) in zip(flat, found):
        y = np.array([r.values[col] for r in records], dtype=float)
        y[~drawable(y)] = math.nan
        err = (np.array([r.values[su_col] for r in records], dtype=float)
               if su_col is not None else np.full(len(records), math.nan))
        # A value without s.u. where the others have one (computed from a
        # .res) is drawn hollow.
        hollow = ~np.isfinite(err) if su_col is not None and np.isfinite(
            err).any() else np.zeros(len(records), dtype=bool)
        err = np.where(drawable(err), err, 0.0)
        ax.errorbar(x[order], y[order], yerr=err[order], fmt="-",
                    linewidth=0.8, capsize=2.5, elinewidth=0.9, color="C0")
        ax.plot(x[~hollow], y[~hollow], "o", markersize=4, color="C0")
        ax.plot(x[hollow], y[hollow], "o", markersize=5, color="C0",
                markerfacecolor="white",
                label="no s.u. (from the .res)" if hollow.any() else None)
        if hollow.any():
            ax.legend(loc="best", fontsize="small", frameon=False)
        ax.set_ylabel("%s / %s" % (title, unit))
        ax.ticklabel_format(axis="y", useOffset=False)
        finite = np.isfinite(y)
        if finite.any():
            # the error bars included: a panel never cuts one
            low = float(np.min(y[finite] - err[finite]))
            high = float(np.max(y[finite] + err[finite]))
            if high - low < MIN_SPAN[unit]:
                middle = (high + low) / 2
                ax.set_ylim(middle - MIN_SPAN[unit] / 2,
                            middle + MIN_SPAN[unit] / 2)
        ax.grid(True, linewidth=0.3)
        if not np.any(np.isfinite(y)):
            ax.text(0.5, 0.5, "not in the files", transform=ax.transAxes,
                    ha="center", va="center", color="0.4")
    for ax in flat[len(found):]:
        ax.set_visible(False)
    for ax in axes[-1]:
        if xs is None:
            name_ticks(ax, [r.ident for r in records], most=30)
        else:
            ax.set_xlabel(xlabel)
    if len(found) < ncols * nrows and nrows > 1:
        # the lone panel of the last row: the x axis of the one above
        axes[-2][-1].xaxis.set_tick_params(labelbottom=True)
        axes[-2][-1].set_xlabel(xlabel if xs is not None else "")
    if not records:
        flat[0].text(0.5, 0.5, "no datasets", transform=flat[0].transAxes,
                     ha="center", va="center")
    return fig


# --- the subcommand ----------------------------------------------------------

SUMMARY = ("tabulate bond lengths, angles, torsions and Ueq of every "
           "dataset, from SHELXL's CIF or the .res")
DESCRIPTION = (
    "Walk DIR as scxbatch does and print, for each dataset NAME, the "
    "quantities asked for, in the order given: from NAME/struct/tmp/"
    "shelxl/NAME.cif (SHELXL's CIF, which `scxbatch shelx` keeps there "
    "for a template with ACTA), else from NAME/struct/tmp/NAME.cif when "
    "it is SHELXL's (it holds _shelx_res_file or geometry loops), else "
    "computed from NAME/struct/tmp/NAME.res. The first column is the "
    "identifier (the name, or the first group of REGEX where it "
    "matches); each quantity adds a column named as given and a column "
    "su.")
EPILOG = (
    "Atoms: names are case-insensitive; A-B is the same bond as B-A, "
    "A-B-C the same angle as C-B-A, a torsion likewise reversed. A "
    "partner related by symmetry carries SHELXL's site-symmetry code "
    "after @, e.g. Fe1-N2@2_655 (each atom may carry one: "
    "O1@3-Cu1-N1); without @ the entry without a code is meant. From a "
    "CIF, values and s.u.s are those of its loops _geom_bond, "
    "_geom_angle (value tag _geom_angle_value or the older _geom_angle) "
    "and _geom_torsion and of _atom_site_U_iso_or_equiv; from a .res "
    "they are computed from the atoms (free-variable coded "
    "coordinates, continuation lines), the cell and the symmetry of "
    "LATT and SYMM, and the s.u.s are NaN. --ueq A adds A:Ueq su. "
    "--around A adds A:dmean su "
    "A:Sigma A:zeta: the mean distance from A to the atoms bonded to it "
    "(those the CIF's bond loop lists with A; from a .res, those closer "
    "than the sum of covalent radii + 0.5 A), with the s.u. of the "
    "mean; Sigma, the sum of |90 - phi| over the 12 cis angles of an "
    "octahedron (six neighbours; NaN otherwise), and zeta, the sum of "
    "|d_i - dmean|. Values and s.u.s are written %.5f, NaN where a "
    "dataset lacks the quantity. "
    "Exit status: 0 when every value is there, 1 when any value is "
    "NaN, 2 on a usage error, an unreadable DIR or file (the table is "
    "still written, the file's dataset NaN) or an output that cannot be "
    "written.")


class _Append(argparse.Action):
    """Adds (kind, text) to the one list of quantities, so that the table
    keeps the order of the command line across options."""

    def __call__(self, parser, namespace, value, option_string=None):
        try:
            q = parse_quantity(self.const, value)
        except ValueError as e:
            parser.error("%s %s" % (option_string, e))
        items = list(getattr(namespace, self.dest, None) or [])
        items.append(q)
        setattr(namespace, self.dest, items)


def add_selection(parser):
    """The options that choose the quantities (also those of report)."""
    for kind, metavar, help_text in (
            ("bond", "A-B", "a bond length (Å)"),
            ("angle", "A-B-C", "an angle at B (°)"),
            ("torsion", "A-B-C-D", "a torsion angle about B-C (°)"),
            ("ueq", "A", "the equivalent isotropic displacement "
                         "parameter of A (Å²)"),
            ("around", "A", "mean distance, Σ and ζ around A")):
        parser.add_argument("--" + kind, metavar=metavar, dest="quantities",
                            action=_Append, const=kind, default=[],
                            help=help_text + "; repeatable")


def configure(parser):
    tree.add_series_options(parser)
    add_selection(parser)
    tabular.add_output_options(parser)
    parser.add_argument(
        "--plot", metavar="FIG",
        help="draw each quantity against the identifier with its s.u. "
             "into FIG; .png, .svg or .pdf chooses the format")
    parser.add_argument(
        "--xlabel", metavar="TEXT", default="identifier",
        help='label of a numeric x axis, e.g. "T / K" (default: '
             '%(default)s)')


def run(args):
    check_figure_name(args.parser, "--plot", args.plot)
    quantities = args.quantities
    if not quantities:
        args.parser.error("give at least one of --bond, --angle, --torsion, "
                          "--ueq, --around")
    # The outputs never replace each other nor a file of the series.
    check_outputs([("-o", args.output), ("--plot", args.plot)],
                  work_top=args.dir)
    records = collect(args.dir, tree.compile_pattern(args.regex), quantities)
    for r in records:
        if r.reason:
            print("scxseries: %s" % message_name(r.reason), file=sys.stderr)
    tabular.write(document(records, quantities), args.format, args.output)
    if args.plot is not None:
        save_figure(draw(records, quantities, args.xlabel), args.plot)
    if any(r.unreadable for r in records):
        return 2
    value_columns = [i for i, name in enumerate(header(quantities))
                     if name != "su"]
    return 1 if any(not math.isfinite(r.values[i]) for r in records
                    for i in value_columns) else 0
