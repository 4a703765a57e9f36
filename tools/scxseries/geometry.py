"""Subcommand geometry: bond lengths, angles, torsion angles, hydrogen
bonds, displacement parameters and the coordination polyhedron of an atom,
one row per dataset.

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
_geom_bond, _geom_angle, _geom_torsion and _geom_hbond and from
_atom_site_U_iso_or_equiv (shelxfiles.py reads the files); what its loops
do not list is computed from its model (cell, operators, atom sites), the
s.u.s propagated from those of the coordinates (polyhedra.py).

The coordination polyhedron of an atom is found in the model whatever the
file: its neighbours are the atoms and their images within a cutoff
(structure.contacts), so that a CIF and the .res of one structure give the
same polyhedron.

With --fit, the Ueq of each --ueq atom over a temperature series is
fitted with the Einstein or the Debye model (adp.py).
"""

import argparse
import math
import os
import re
import stat
import sys

from scxseries import (adp, layout, polyhedra, shelxfiles, structure,
                        tabular, tree)
from scxseries.errors import InputError
from scxseries.figures import (check_figure_name, drawable, drawn_x,
                               literal, name_ticks, save_figure)
from scxseries.files import (NAME_NOTE, check_outputs, message_name,
                             table_names)
from scxseries.packages import matplotlib, np, plt
from scxseries.tables import format_su, numeric_x, write_table

# How values and s.u.s are printed: five decimals keep every digit that a
# CIF gives a bond length, an angle or a Ueq.
NUMBER_FORMAT = "%.5f"
MISSING = "NaN"

# The smallest span of a panel's y axis in each unit, so that changes far
# below what a structure determines (1e-6 °) do not fill a panel: about a
# tenth of a good s.u. of a bond, an angle, a Ueq, a polyhedral volume,
# a bond-angle variance, a ratio (Delta, lambda); a count spans 1.
MIN_SPAN = {"Å": 0.002, "°": 0.2, "Å²": 0.001, "Å³": 0.02, "°²": 0.5,
            "": 0.0005, None: 1.0}

# The kinds of quantity (each an option --KIND): the number of atoms it
# names and its unit (for the figure; --around and --hbond have several).
KINDS = {
    "bond": (2, "Å"),
    "angle": (3, "°"),
    "torsion": (4, "°"),
    "ueq": (1, "Å²"),
    "around": (1, None),
    "hbond": (3, None),
}
# The columns of --around A after A:n, each with its s.u., and their units
# ("": a ratio; n has none).
AROUND_UNITS = {"dmean": "Å", "Delta": "", "Vpoly": "Å³", "lambda": "",
                "sigma2": "°²", "Sigma": "°", "Theta": "°", "zeta": "Å"}
# The columns of --hbond D-H..A, each with its s.u.: D-H, H...A, D...A
# and the angle D-H...A.
HBOND_PARTS = (("DH", "Å"), ("HA", "Å"), ("DA", "Å"), ("DHA", "°"))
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
            return [self.text + ":n"] + [c for m in polyhedra.MEASURES
                                         for c in (self.text + ":" + m, "su")]
        if self.kind == "hbond":
            return [c for part, _ in HBOND_PARTS
                    for c in (self.text + ":" + part, "su")]
        if self.kind == "ueq":
            return [self.text + ":Ueq", "su"]
        return [self.text, "su"]

    def units(self):
        """{column name: unit} of its value columns."""
        if self.kind == "around":
            return {self.text + ":" + m: u for m, u in AROUND_UNITS.items()
                    if u}
        if self.kind == "hbond":
            return {self.text + ":" + part: u for part, u in HBOND_PARTS}
        return {self.columns()[0]: KINDS[self.kind][1]}


def parse_quantity(kind, text):
    """The Quantity of `--KIND TEXT`: atom names joined by "-", each with
    an optional "@code" (usually on the last atom only: Fe1-N2@2_655); a
    hydrogen bond D-H..A@code. Raises ValueError with the reason."""
    count = KINDS[kind][0]
    if kind == "hbond":
        donor, dots, acceptor = text.partition("..")
        parts = donor.split("-") + [acceptor] if dots else [text]
        if len(parts) != 3:
            raise ValueError("%s: a hydrogen bond is D-H..A (donor, "
                             "hydrogen, acceptor)" % text)
    else:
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


class Rule:
    """Which atoms are the neighbours of the atom of --around: those within
    cutoff Å (None: the sum of the two covalent radii +
    structure.COORDINATION_TOLERANCE), hydrogen atoms only with with_h
    (or around a hydrogen atom)."""

    def __init__(self, cutoff=None, with_h=False):
        self.cutoff = cutoff
        self.with_h = with_h

    def text(self):
        """The rule as a note says it."""
        within = ("within %g A" % self.cutoff if self.cutoff is not None
                  else "within the sum of the two covalent radii (Cordero "
                  "et al. 2008) + %g A" % structure.COORDINATION_TOLERANCE)
        return "%s, hydrogen atoms %s" % (
            within, "counted" if self.with_h else
            "left out (unless A is one)")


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


def cif_hbond(hbonds, quantity):
    """[D-H, s.u., H...A, s.u., D...A, s.u., D-H...A, s.u.] of a hydrogen
    bond from the rows of a CIF's _geom_hbond loop; None when the loop
    does not list it (its atoms in the order D, H, A, each with its
    code)."""
    for atoms, texts in hbonds:
        if _same_atoms(atoms, quantity.atoms):
            return [v for text in texts for v in shelxfiles.value_su(text)]
    return None


def _sus(model, images, points, function):
    """The s.u.s of function(points) (a list of values) by first-order
    propagation of the s.u.s of the coordinates of the atoms; images[j] =
    (atom, R) of points[j]. All NaN when the model has no s.u.s."""
    count = len(function(points))
    if not model.has_sus:
        return [math.nan] * count
    blocks, links, sus = {}, [], []
    for atom, rot in images:
        if id(atom) not in blocks:
            blocks[id(atom)] = len(sus)
            sus.append(model.coordinate_sus(atom))
        links.append((blocks[id(atom)], model.matrix @ rot))
    return [float(v) for v in polyhedra.propagated_sus(
        function, np.array(points, dtype=float), links, sus)]


def _unwrapped(compute, value):
    """compute (a torsion, -180 .. 180) kept within 180° of value, so that
    the derivatives at ±180° see no jump."""
    def function(points):
        t = compute(points)
        return [value + (t - value + 180.0) % 360.0 - 180.0]
    return function


def model_value(model, quantity):
    """(value, s.u.) of a bond, angle, torsion or Ueq computed from a
    Structure, the s.u. by propagation from the coordinates' s.u.s (NaN
    without them, as from a .res); a Ueq without s.u."""
    if quantity.kind == "ueq":
        atom = model.atom(quantity.atoms[0][0])
        return (atom.ueq if atom is not None else math.nan), math.nan
    images = [model.image(label, code) for label, code in quantity.atoms]
    points = [model.cartesian(label, code) for label, code in quantity.atoms]
    if any(p is None for p in points):
        return math.nan, math.nan
    compute = {"bond": structure.distance, "angle": structure.angle,
               "torsion": structure.torsion}[quantity.kind]
    value = compute(points)
    function = (_unwrapped(compute, value) if quantity.kind == "torsion"
                else lambda p: [compute(p)])
    return value, _sus(model, images, points, function)[0]


def model_hbond(model, quantity):
    """[D-H, s.u., H...A, s.u., D...A, s.u., D-H...A, s.u.] of a hydrogen
    bond computed from a Structure."""
    images = [model.image(label, code) for label, code in quantity.atoms]
    points = [model.cartesian(label, code) for label, code in quantity.atoms]
    if any(p is None for p in points):
        return [math.nan] * 8

    def function(p):
        return [structure.distance([p[0], p[1]]),
                structure.distance([p[1], p[2]]),
                structure.distance([p[0], p[2]]), structure.angle(p)]

    values = function(points)
    sus = _sus(model, images, points, function)
    return [v for pair in zip(values, sus) for v in pair]


class Around:
    """The polyhedron of one atom in one dataset: n (NaN when it was not
    found), names (its neighbours, as the options name them, nearest
    first), values and sus ({measure: number}), why (the measures that do
    not apply and why, None when all do) and missing (why there is no
    polyhedron, None when there is one), off (the measures that do not
    apply) and rule (the Rule that found the neighbours)."""

    def __init__(self, missing=None, rule=None):
        self.n = math.nan
        self.names = []
        self.values = dict.fromkeys(polyhedra.MEASURES, math.nan)
        self.sus = dict.fromkeys(polyhedra.MEASURES, math.nan)
        self.why = None
        self.missing = missing
        self.off = set()
        self.rule = rule

    def row(self):
        """The row's values: n, then each measure and its s.u."""
        return [self.n] + [v for m in polyhedra.MEASURES
                           for v in (self.values[m], self.sus[m])]


def cif_polyhedron_rows(geometry, label):
    """What a CIF's loops give of the polyhedron of the atom label (as the
    model holds it): ([(partner (label, code), distance)] of its bond
    loop, [(outer atom, outer atom, angle)] of the angles at it). Raises
    OutOfRange for a number too large for a float."""
    label = label.upper()
    bonds = []
    for atoms, text in geometry.rows["bond"]:
        (l1, c1), (l2, c2) = atoms
        if l1.upper() == label and _identity(c1):
            bonds.append(((l2, c2), shelxfiles.value_su(text)[0]))
        elif l2.upper() == label and _identity(c2):
            bonds.append(((l1, c1), shelxfiles.value_su(text)[0]))
    angles = []
    for atoms, text in geometry.rows["angle"]:
        (l1, c1), (l2, c2), (l3, c3) = atoms
        if l2.upper() == label and _identity(c2):
            angles.append(((l1, c1), (l3, c3),
                           shelxfiles.value_su(text)[0]))
    return bonds, angles


def _listed(model, found, rows):
    """The distances and angles of the polyhedron found as the CIF's loops
    give them (the loops' rows, matched to the neighbours by position):
    (distances or None, angles {(i, j): degrees} or None), each None
    unless the loop lists every one."""
    bonds, angles = rows

    def index(atom):
        try:
            p = model.cartesian(*atom)
        except ValueError:  # a code that is none
            return None
        if p is None:
            return None
        return next((i for i, c in enumerate(found) if np.linalg.norm(
            c.position - p) < structure.SAME_SITE), None)

    d = [math.nan] * len(found)
    for atom, value in bonds:
        i = index(atom)
        if i is not None and math.isfinite(value):
            d[i] = value
    a = {}
    for one, other, value in angles:
        i, j = index(one), index(other)
        if i is not None and j is not None and i != j and \
                math.isfinite(value):
            a.setdefault((min(i, j), max(i, j)), value)
    n = len(found)
    return (d if all(map(math.isfinite, d)) else None,
            a if len(a) == n * (n - 1) // 2 else None)


def around(model, label, rule, rows=None):
    """The Around of the atom label in a Structure, its neighbours by the
    Rule; rows (cif_polyhedron_rows of a CIF) give the distances and
    angles where they list every one."""
    found = structure.contacts(model, label, rule.cutoff, rule.with_h)
    if found is None:
        return Around("no atom %s in the model" % label, rule)
    result = Around(rule=rule)
    result.n = len(found)
    if not found:
        result.missing = "no neighbours %s" % rule.text()
        return result
    result.names = [c.name for c in found]
    centre = model.cartesian(label)
    ligands = np.array([c.position for c in found]).reshape(-1, 3)
    shape = polyhedra.Shape(centre, ligands)
    result.why = shape.why
    result.off = {m for m in polyhedra.MEASURES if not shape.applies[m]}
    listed = _listed(model, found, rows) if rows else (None, None)
    result.values = polyhedra.measures(centre, ligands, shape, *listed)
    if model.has_sus:
        atom = model.atom(label)
        images = [(atom, np.eye(3))] + [(c.atom, model.ops[c.op][0])
                                        for c in found]
        points = [centre] + list(ligands)

        def function(p):
            values = polyhedra.measures(p[0], p[1:], shape)
            return [values[m] for m in polyhedra.MEASURES]

        result.sus = dict(zip(polyhedra.MEASURES,
                              _sus(model, images, points, function)))
    return result


# --- the datasets ------------------------------------------------------------

class Record:
    """One dataset: name, ident, source (the file read, None when there is
    none), reason (why it gave nothing, else None), unreadable (True when a
    file could not be read), values (one float per column after #ID), x
    and x_su (T or p from the dataset's CIF with --temperatures or
    --pressures, None without; x_reason why it has none), around
    ({text of --around: Around}), inapplicable (the indices of values
    that are NaN because their measure does not apply) and computed (a
    value that the CIF's loops do not list was computed from its
    model), elements ({text of --ueq: the element of that atom, "" when
    it cannot be told}, for the models of U(T))."""

    def __init__(self, name, ident, width):
        self.name = name
        self.ident = ident
        self.source = None
        self.reason = None
        self.unreadable = False
        self.values = [math.nan] * width
        self.x = self.x_su = self.x_reason = None
        self.around = {}
        self.inapplicable = set()
        self.computed = False
        self.elements = {}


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


def fill(record, kind, text, path, quantities, rule):
    """Sets the record's values from a CIF's or a .res's text. Raises
    InputError naming the file when a number in it is out of range or
    what it holds makes no sense."""
    try:
        _fill(record, kind, text, path, quantities, rule)
    except shelxfiles.OutOfRange as e:
        raise InputError("%s: %s" % (path, e))
    except (ValueError, ArithmeticError, np.linalg.LinAlgError) as e:
        raise InputError("%s: makes no sense: %s" % (path, e))


def _fill(record, kind, text, path, quantities, rule):
    out = []
    if kind == "cif":
        cif = shelxfiles.read_cif(text, path)
    else:
        model = shelxfiles.parse_res(text, path)
    for q in quantities:
        if q.kind == "around":
            if kind == "cif":
                rows = cif_polyhedron_rows(cif.geometry, q.text)
                model = cif.model()
                result = (around(model, q.text, rule, rows)
                          if model is not None else Around("no model in the CIF: %s"
                                      % cif.problem, rule))
            else:
                result = around(model, q.text, rule)
            record.around[q.text] = result
            record.inapplicable.update(
                len(out) + 1 + 2 * k for k, m in enumerate(polyhedra.MEASURES)
                if m in result.off)
            out += result.row()
        elif q.kind == "hbond":
            values = cif_hbond(cif.hbonds, q) if kind == "cif" else None
            if values is None:
                if kind == "cif":
                    model = cif.model()
                    record.computed = record.computed or model is not None
                values = (model_hbond(model, q) if model is not None
                          else [math.nan] * 8)
            out += values
        elif kind == "cif":
            if q.kind == "ueq":
                record.elements[q.text] = _element(cif.model(), q.text)
            value, su = cif_value(cif.geometry, q)
            if not math.isfinite(value) and q.kind != "ueq":
                model = cif.model()
                if model is not None:
                    value, su = model_value(model, q)
                    record.computed = True
            out += [value, su]
        else:
            if q.kind == "ueq":
                record.elements[q.text] = _element(model, q.text)
            out += list(model_value(model, q))
    record.values = out


def _element(model, label):
    """The element of the atom label as the model gives it (a CIF's type
    symbol, else its label; a .res's SFAC); from the label when there is
    no model; "" when none can be told."""
    atom = model.atom(label) if model is not None else None
    return atom.element if atom is not None else shelxfiles.element_of(label)


def header(quantities):
    return [c for q in quantities for c in q.columns()]


def collect(top, pattern, quantities, datasets=None, rule=None,
            ambient=None):
    """The records of every dataset under top (datasets, when given, are
    those under top as layout.datasets lists them), the neighbours of
    --around by the Rule rule (default: Rule()), with x and x_su read from
    the CIFs under DIR where ambient = (DIR, "T" or "p") is given (see
    read_ambient), in the order of ordered(). Raises InputError when top
    cannot be read."""
    rule = rule or Rule()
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
                fill(r, kind, text, r.source, quantities, rule)
        except InputError as e:
            r.reason = "%s: %s" % (d.name, e)
            r.unreadable = True
            r.around, r.inapplicable = {}, set()
        if ambient is not None:
            read_ambient(r, *ambient)
        records.append(r)
    return ordered(records)


class _Row:
    """One dataset as the readers of a cell table's --temperatures and
    --pressures take it: its name as the identifier."""

    def __init__(self, name):
        self.ident = [name]
        self.line = [1]
        self.x = [math.nan]
        self.x_su = [math.nan]


def read_ambient(record, top, name):
    """Sets the record's x and x_su to T or p (name "T" or "p", AMBIENT)
    of the CIF of the dataset of its name under top, read by
    tree.read_ambient; NaN, and x_reason why, when there is none."""
    row = _Row(record.name)
    source = "DIR"
    item, scale = AMBIENT[name]
    try:
        tree.read_ambient(row, top, source, item, scale)
    except InputError as e:
        text = str(e)
        # the readers name the line of a cell table, which here is none
        prefix = "%s: line 1: dataset %s: " % (source,
                                                message_name(record.name))
        record.x_reason = "%s: %s" % (record.name, text[len(prefix):]
                                      if text.startswith(prefix) else text)
    record.x, record.x_su = float(row.x[0]), float(row.x_su[0])


def ordered(records):
    """The records in the order of x (T or p) where it was read, else of
    their identifiers when every one is a number (as the fits of the
    other subcommands take their rows), else as walked; rows of one x keep
    their order, those without x come last."""
    if records and records[0].x is not None:
        xs = [r.x for r in records]
    else:
        xs = numeric_x(records)
    if xs is None:
        return records
    order = np.argsort(np.asarray(xs, dtype=float), kind="stable")
    return [records[i] for i in order]


# --- the table ---------------------------------------------------------------

def _field(value):
    return NUMBER_FORMAT % value if math.isfinite(value) else MISSING


def _pressure(value):
    """p in GPa to ten digits: 1 kPa of a CIF is 1e-6 GPa, written 1e-06,
    never 0.049999999999999996."""
    return "%.10g" % value if math.isfinite(value) else MISSING


def _count(value):
    return "%d" % value if math.isfinite(value) else MISSING


# The columns that --temperatures and --pressures add after #ID, and their
# units.
X_UNITS = {"T": "K", "p": "GPa"}
# What --temperatures and --pressures read from each dataset's CIF (by
# tree.read_ambient, as `expansion --temperatures` and `compression
# --pressures` do): the item and the factor to the unit of X_UNITS (a CIF
# gives p in kPa).
AMBIENT = {"T": ("_diffrn_ambient_temperature", 1.0),
           "p": ("_diffrn_ambient_pressure", 1e-6)}

DEFINITIONS = (
    "n neighbours; dmean their mean distance; Delta = (1/n) sum |d_i - "
    "dmean| / dmean (Baur 1974); Vpoly the volume of their convex hull in "
    "A^3; lambda = (1/n) sum (d_i / l0)^2, l0 of the regular polyhedron of "
    "the same volume, and sigma2 = sum (phi_i - phi0)^2 / (m - 1) in deg^2 "
    "over the 6 angles of a tetrahedron (phi0 = 109.47 deg) or the 12 cis "
    "angles of an octahedron (90 deg) (Robinson et al. 1971); Sigma = sum "
    "|90 - phi| over the 12 cis angles (McCusker et al. 1996); Theta = sum "
    "|60 - theta| over the 24 trigonal twist angles, seen along the normals "
    "of the four pairs of opposite faces (Marchivie et al. 2005); zeta = "
    "sum |d_i - dmean| over the 6 distances")
DOMAINS = ("lambda and sigma2 to 4 or 6 neighbours with the centre inside "
           "their polyhedron, Sigma and Theta to 6 such, zeta to 6, Vpoly to "
           "4 or more not in one plane")
FROM_LOOPS = (
    "the distances and angles of a polyhedron are those of the CIF's loops "
    "where they list every one, else computed from the coordinates, as are "
    "Vpoly, lambda and Theta")
SU_NOTE = (
    "s.u.s of what is computed from the coordinates (the polyhedra; from a "
    "CIF, what its loops do not list): first-order propagation of the "
    "s.u.s of the coordinates, taken as independent (one that the CIF "
    "writes without s.u.: 0 on a special position, else unknown), the "
    "cell's s.u.s neglected; NaN from a .res, which has none")


def _ids(idents):
    return ", ".join(idents)


def notes(records, quantities, idents=None):
    """The notes above the table: for each --around, a warning when the
    number of neighbours changes, why measures are NaN where they do not
    apply (once, with the rows), the neighbours of each dataset; what the
    measures are and what their s.u.s assume."""
    idents = idents or table_names([r.ident for r in records])[0]
    rule = next((a.rule for r in records for a in r.around.values()
                 if a.rule is not None), Rule())
    warnings, domains, lists = [], [], []
    arounds = [q for q in quantities if q.kind == "around"]
    for q in arounds:
        counts, whys = {}, {}
        for r, ident in zip(records, idents):
            a = r.around.get(q.text)
            if a is None:
                continue
            lists.append(tabular.Note("%s: %s: %s" % (
                ident, q.text, ", ".join(a.names) or a.missing)))
            if math.isfinite(a.n):
                counts.setdefault(a.n, []).append(ident)
            if a.why:
                whys.setdefault(a.why, []).append(ident)
        if len(counts) > 1:
            warnings.append(tabular.Note(
                "%s: the number of neighbours changes across the series: "
                "%s" % (q.text, "; ".join("%d in %s" % (n, _ids(ids))
                                          for n, ids in counts.items())),
                warning=True))
        if whys:
            domains.append(tabular.Note(
                "%s: NaN where a measure does not apply (%s): %s" % (
                    q.text, DOMAINS, "; ".join(
                        "%s (%s)" % (why, _ids(ids))
                        for why, ids in whys.items()))))
    out = warnings
    if arounds:
        out.append(tabular.Note(
            "--around A: the neighbours of A are the atoms of the model and "
            "their images by symmetry and lattice translation %s"
            % rule.text()))
        out += [tabular.Note(DEFINITIONS), tabular.Note(FROM_LOOPS)]
    if arounds or any(r.computed for r in records):
        out.append(tabular.Note(SU_NOTE))
    return out + domains + lists


def document(records, quantities, x_name=None):
    """The notes and the table: a row per dataset, after the identifier
    x_name and its s.u. where given ("T" or "p", the records' x), a value
    and its s.u. per quantity (--around A: A:n and each measure with its
    s.u.)."""
    xs = [x_name, "su"] if x_name else []
    names = ["ID"] + xs + header(quantities)
    units = {x_name: X_UNITS[x_name]} if x_name else {}
    formats = [str] + [_field] * (len(names) - 1)
    for q in quantities:
        units.update(q.units())
        if q.kind == "around":
            formats[names.index(q.text + ":n")] = _count
    table = tabular.Table(names, formats, su=tabular.pairs_after(names),
                          units=units)
    idents, escaped = table_names([r.ident for r in records])
    for r, ident in zip(records, idents):
        table.add(ident, *(([r.x, r.x_su] if x_name else []) + r.values))
    # A name with a line feed would break its row: written escaped, and
    # the table says so.
    return tabular.Document(([tabular.Note(NAME_NOTE)] if escaped else [])
                            + notes(records, quantities, idents)
                            + [table])


def format_table(records, quantities):
    """The table as the subcommand prints it by default."""
    return tabular.text(document(records, quantities))


def pv_document(records, quantity):
    """--format pv: the volume of the polyhedron of one --around against
    p, as `p sigp V sigV` rows that `compression` reads as a P-V table
    (its equations of state then give the polyhedral bulk modulus); rows
    without p or a volume are left out and named in a note."""
    column = header([quantity]).index(quantity.text + ":Vpoly")
    kept, left = [], []
    for r in records:
        v, v_su = r.values[column], r.values[column + 1]
        (kept if math.isfinite(r.x) and math.isfinite(v) else left).append(
            (r, v, v_su))
    out = [tabular.Note("the volume of the polyhedron around %s (A^3) "
                        "against p (GPa), for `scxseries compression`: p "
                        "sigp V sigV; rows from %s" % (
                            quantity.text,
                            _ids(table_names([r.ident for r, _, _ in kept])
                                 [0]) or "no dataset"))]
    if left:
        out.append(tabular.Note("left out, without p or Vpoly: %s" % _ids(
            table_names([r.ident for r, _, _ in left])[0])))
    table = tabular.Table(["p", "sigp", "V", "sigV"],
                          [_pressure, _pressure, _field, _field])
    for r, v, v_su in kept:
        table.add(r.x, r.x_su, v, v_su)
    return tabular.Document(out + notes(records, [quantity]) + [table])


# --- the figure --------------------------------------------------------------

# How the figure names the measures of --around.
AROUND_TITLES = {"dmean": "mean distance", "Delta": "Δ", "Vpoly": "V$_{poly}$",
                 "lambda": "⟨λ⟩", "sigma2": "σ²", "Sigma": "Σ", "Theta": "Θ",
                 "zeta": "ζ"}


def panels(quantities, records=()):
    """[(title, unit, column index of the value, of its s.u. or None)] in
    table order: one panel per value column; of --around A, A:n only
    where it changes and a measure only where some row has it. The atoms'
    names are never math text (figures.literal)."""
    out = []
    col = 0
    for q in quantities:
        text = literal(q.text)
        if q.kind == "around":
            counts = {r.values[col] for r in records
                      if math.isfinite(r.values[col])}
            if len(counts) > 1:
                out.append(("%s: n" % text, None, col, None))
            for k, m in enumerate(polyhedra.MEASURES):
                c = col + 1 + 2 * k
                if not records or any(math.isfinite(r.values[c])
                                      for r in records):
                    out.append(("%s: %s" % (text, AROUND_TITLES[m]),
                                AROUND_UNITS[m], c, c + 1))
            col += 1 + 2 * len(polyhedra.MEASURES)
        elif q.kind == "hbond":
            for k, (part, unit) in enumerate(HBOND_PARTS):
                out.append(("%s: %s" % (text, part), unit, col + 2 * k,
                            col + 2 * k + 1))
            col += 2 * len(HBOND_PARTS)
        else:
            title = ("U$_{eq}$(%s)" % text if q.kind == "ueq" else text)
            out.append((title, KINDS[q.kind][1], col, col + 1))
            col += 2
    return out


def ueq_columns(quantities):
    """{text of --ueq: the column index of its value after #ID}."""
    out, col = {}, 0
    for q in quantities:
        if q.kind == "ueq":
            out[q.text] = col
        col += len(q.columns())
    return out


# --- the harmonic models of Ueq against T (--fit) ----------------------------

def ueq_fits(records, quantities, model):
    """The adp.AdpFit of each --ueq atom: its Ueq over the series against
    T (the records' x where --temperatures read it, else the identifiers,
    which must all be numbers), by the model "einstein" or "debye". The
    atom's element is the one its files give; one that differs between
    datasets is no fit. Raises InputError when there is no T."""
    read = bool(records) and records[0].x is not None
    if read:
        xs = [r.x for r in records]
    else:
        xs = numeric_x(records) if records else []
        if xs is None:
            raise InputError("--fit: the identifiers are not all numbers "
                             "(temperatures in K); give --temperatures DIR "
                             "or -r REGEX")
    columns = ueq_columns(quantities)
    fits = []
    for text, col in columns.items():
        elements = sorted({r.elements.get(text) for r in records}
                          - {None, ""})
        if len(elements) > 1:
            f = adp.AdpFit(text, model)
            f.problem = ("its element differs across the series (%s)"
                         % ", ".join(e.title() for e in elements))
        else:
            f = adp.fit_atom(text, model, xs,
                             [r.values[col] for r in records],
                             [r.values[col + 1] for r in records],
                             elements[0] if elements else "",
                             [r.x_su for r in records] if read else None)
        fits.append(f)
    return fits


def draw(records, quantities, xlabel="identifier", fits=None):
    """Each quantity against x (T or p read from the CIFs, else the
    identifier when every one is a number) with its s.u. as an error bar
    (and that of x where it has one); against the row with the
    identifiers as labels otherwise. fits (ueq_fits()) add the curve of
    each Ueq's model from 0 K."""
    found = panels(quantities, records)
    curves = {col: f for f in fits or ()
              for text, col in ueq_columns(quantities).items()
              if f.label == text}
    n = max(len(found), 1)
    ncols = 1 if n <= 3 else 2
    nrows = math.ceil(n / ncols)
    fig, axes = plt.subplots(nrows, ncols, figsize=(5.5 * ncols,
                                                    1.2 + 2.2 * nrows),
                             sharex=True, squeeze=False,
                             layout="constrained")
    read = bool(records) and records[0].x is not None
    xs = (drawn_x([r.x for r in records] if read else numeric_x(records))
          if records else None)
    x = np.asarray(xs if xs is not None else range(len(records)), dtype=float)
    x_err = np.array([r.x_su if read and xs is not None else math.nan
                      for r in records], dtype=float)
    x_err = np.where(drawable(x_err), x_err, 0.0)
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
        # a model's curve takes the place of the line through the points
        fit = curves.get(col) if xs is not None else None
        if fit is not None and fit.problem is not None:
            ax.text(0.02, 0.96, "no %s fit (see the table)"
                    % adp.NAMES[fit.model], transform=ax.transAxes,
                    ha="left", va="top", fontsize="small", color="0.4")
            fit = None
        ax.errorbar(x[order], y[order], yerr=err[order], xerr=x_err[order],
                    fmt="-" if fit is None else "none",
                    linewidth=0.8, capsize=2.5, elinewidth=0.9, color="C0")
        ax.plot(x[~hollow], y[~hollow], "o", markersize=4, color="C0")
        ax.plot(x[hollow], y[hollow], "o", markersize=5, color="C0",
                markerfacecolor="white",
                label="no s.u. (from the .res)" if hollow.any() else None)
        if fit is not None:
            grid = np.linspace(0, np.nanmax(x) * 1.02, 300)[1:]
            ax.plot(grid, fit.curve(grid), "-", color="C1", linewidth=1.0,
                    label="%s, θ = %s K" % (adp.NAMES[fit.model],
                                            format_su(fit.theta,
                                                      fit.theta_su)))
            ax.set_xlim(left=0)
        if hollow.any() or fit is not None:
            ax.legend(loc="best", fontsize="small", frameon=False)
        ax.set_ylabel("%s / %s" % (title, unit) if unit else title)
        if unit is None:  # a count
            ax.yaxis.set_major_locator(
                matplotlib.ticker.MaxNLocator(integer=True))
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

SUMMARY = ("tabulate bond lengths, angles, torsions, hydrogen bonds, Ueq "
           "and coordination polyhedra of every dataset, from SHELXL's CIF "
           "or the .res")
DESCRIPTION = (
    "Walk DIR as scxbatch does and print, for each dataset NAME, the "
    "quantities asked for, in the order given: from NAME/struct/tmp/"
    "shelxl/NAME.cif (SHELXL's CIF, which `scxbatch shelx` keeps there "
    "for a template with ACTA), else from NAME/struct/tmp/NAME.cif when "
    "it is SHELXL's (it holds _shelx_res_file or geometry loops), else "
    "computed from NAME/struct/tmp/NAME.res. The first column is the "
    "identifier (the name, or the first group of REGEX where it "
    "matches); each quantity adds a column named as given and a column "
    "su. Rows are in the order of T or p with --temperatures or "
    "--pressures, else of the identifiers when every one is a number, "
    "else as walked.")
EPILOG = (
    "Atoms: names are case-insensitive; A-B is the same bond as B-A, "
    "A-B-C the same angle as C-B-A, a torsion likewise reversed. A "
    "partner related by symmetry carries SHELXL's site-symmetry code "
    "after @, e.g. Fe1-N2@2_655 (each atom may carry one: "
    "O1@3-Cu1-N1); without @ the atom as the model holds it is meant. "
    "From a CIF, values and s.u.s are those of its loops _geom_bond, "
    "_geom_angle (value tag _geom_angle_value or the older _geom_angle), "
    "_geom_torsion and _geom_hbond and of _atom_site_U_iso_or_equiv; what "
    "the loops do not list is computed from its cell, its operator loop "
    "(the codes count in its order) and its atom sites, with s.u.s by "
    "first-order propagation of those of the coordinates (taken as "
    "independent; the cell's neglected). From a .res everything is "
    "computed from the atoms (free-variable coded coordinates, "
    "continuation lines), the cell and the symmetry of LATT and SYMM, "
    "and the s.u.s are NaN. --ueq A adds A:Ueq su; --hbond D-H..A adds "
    "D-H..A:DH, :HA, :DA and :DHA, each with su. --around A adds A:n "
    "A:dmean su A:Delta su A:Vpoly su A:lambda su A:sigma2 su A:Sigma su "
    "A:Theta su A:zeta su: the polyhedron of the neighbours of A, the "
    "atoms of the model and their images within the sum of the covalent "
    "radii + %g A (--cutoff D: within D A), hydrogen atoms left out "
    "unless A is one or --with-h; its neighbours are listed in a note "
    "per dataset, and a warning says when their number changes. dmean "
    "is the mean distance, Delta Baur's distortion index, Vpoly the "
    "volume of their convex hull (A^3), lambda the quadratic elongation "
    "and sigma2 the bond-angle variance (deg^2; 4 and 6 neighbours), "
    "Sigma the sum of |90 - phi| over the 12 cis angles, Theta the sum of "
    "|60 - theta| over the 24 trigonal twist angles and zeta the sum of "
    "|d_i - dmean| (6 neighbours); a measure that does not apply is NaN, "
    "and a note says why. --temperatures DIR and --pressures DIR add "
    "the columns T su or p su from each dataset's CIF under DIR, as "
    "`expansion` and `compression` read them; --format pv writes, for "
    "one --around A, the rows p sigp V sigV of its polyhedral volume, a "
    "P-V table that `compression` reads. Values and s.u.s are written "
    "%%.5f, NaN where a dataset lacks the quantity. "
    "Exit status: 0 when every value is there, 1 when any value is NaN "
    "(a measure that does not apply does not count), 2 on a usage error, "
    "an unreadable DIR or file (the table is still written, the file's "
    "dataset NaN) or an output that cannot be written."
    % structure.COORDINATION_TOLERANCE)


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


# The largest --cutoff, Å: a coordination sphere, not a cluster.
MAX_CUTOFF = 5.0


def _cutoff(text):
    """A distance of --cutoff: above zero, at most MAX_CUTOFF Å."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and 0 < value <= MAX_CUTOFF):
        raise argparse.ArgumentTypeError(
            "not a distance above 0 and at most %g A: %s" % (MAX_CUTOFF,
                                                            text))
    return value


def add_selection(parser):
    """The options that choose the quantities and the neighbours of
    --around (also those of report)."""
    for kind, metavar, help_text in (
            ("bond", "A-B", "a bond length (Å)"),
            ("angle", "A-B-C", "an angle at B (°)"),
            ("torsion", "A-B-C-D", "a torsion angle about B-C (°)"),
            ("hbond", "D-H..A", "a hydrogen bond: D-H, H...A, D...A (Å) "
                                "and the angle D-H...A (°)"),
            ("ueq", "A", "the equivalent isotropic displacement "
                         "parameter of A (Å²)"),
            ("around", "A", "the coordination polyhedron of A: n, mean "
                            "distance, Δ, volume, ⟨λ⟩, σ², Σ, Θ and ζ")):
        parser.add_argument("--" + kind, metavar=metavar, dest="quantities",
                            action=_Append, const=kind, default=[],
                            help=help_text + "; repeatable")
    parser.add_argument(
        "--cutoff", metavar="D", type=_cutoff,
        help="the neighbours of --around are the atoms within D Å (at most "
             "%g Å; default: the sum of the covalent radii + %g Å)"
             % (MAX_CUTOFF, structure.COORDINATION_TOLERANCE))
    parser.add_argument(
        "--with-h", action="store_true",
        help="count hydrogen atoms among the neighbours of --around")


def rule_of(args):
    """The Rule of --cutoff and --with-h."""
    return Rule(getattr(args, "cutoff", None),
                bool(getattr(args, "with_h", False)))


def configure(parser):
    tree.add_series_options(parser)
    # -d defaults to the DIR of --temperatures or --pressures
    parser.set_defaults(dir=None)
    add_selection(parser)
    parser.add_argument(
        "-o", "--output", metavar="FILE",
        help="write the table to FILE instead of standard output")
    parser.add_argument(
        "--format", choices=sorted(tabular.FORMATS) + ["pv"],
        default="text",
        help=tabular.FORMAT_HELP + "; or pv: for one --around A, the rows "
             "'p sigp V sigV' of the volume of its polyhedron against p "
             "(--pressures, else numeric identifiers in GPa), a P-V table "
             "for `compression`")
    ambient = parser.add_mutually_exclusive_group()
    ambient.add_argument(
        "--temperatures", metavar="DIR",
        help="add T and its s.u. from each dataset's CIF under DIR (%s, "
             "as `expansion --temperatures`); the rows and the figure "
             "follow T. DIR is also the series when -d is not given"
             % AMBIENT["T"][0])
    ambient.add_argument(
        "--pressures", metavar="DIR",
        help="add p and its s.u. from each dataset's CIF under DIR (%s, "
             "kPa, in GPa, as `compression --pressures`); the rows and the "
             "figure follow p. DIR is also the series when -d is not given"
             % AMBIENT["p"][0])
    parser.add_argument(
        "--fit", metavar="MODEL", choices=adp.MODELS,
        help="fit the Ueq of each --ueq atom against T with a harmonic "
             "model plus a static d2: einstein or debye; adds the table "
             "#adp theta su d2 su chi2/nu (T from --temperatures, else the "
             "identifiers)")
    parser.add_argument(
        "--plot", metavar="FIG",
        help="draw each quantity against the identifier (or T, p) with its "
             "s.u. into FIG (with --fit, the models' curves); .png, .svg or "
             ".pdf chooses the format")
    parser.add_argument(
        "--xlabel", metavar="TEXT",
        help='label of a numeric x axis, e.g. "T / K" (default: '
             '"identifier"; "T / K" with --temperatures, "p / GPa" with '
             '--pressures)')


def run(args):
    check_figure_name(args.parser, "--plot", args.plot)
    quantities = args.quantities
    if not quantities:
        args.parser.error("give at least one of --bond, --angle, --torsion, "
                          "--hbond, --ueq, --around")
    if args.format == "pv" and (
            len(quantities) != 1 or quantities[0].kind != "around"
            or args.temperatures is not None):
        args.parser.error("--format pv writes the polyhedral volume of one "
                          "--around A against p: give --around A alone, "
                          "without --temperatures")
    if args.fit is not None and (
            not any(q.kind == "ueq" for q in quantities)
            or args.pressures is not None or args.format == "pv"):
        args.parser.error("--fit fits the Ueq of --ueq A against T: give "
                          "--ueq A, without --pressures or --format pv")
    if args.dir is None:
        args.dir = args.temperatures or args.pressures or "."
    ambient = x_name = None
    if args.temperatures is not None:
        ambient, x_name = (args.temperatures, "T"), "T"
    elif args.pressures is not None:
        ambient, x_name = (args.pressures, "p"), "p"
    xlabel = args.xlabel or {"T": "T / K", "p": "p / GPa"}.get(
        x_name, "identifier")
    # The outputs never replace each other nor a file of the series.
    check_outputs([("-o", args.output), ("--plot", args.plot)],
                  work_top=args.dir)
    records = collect(args.dir, tree.compile_pattern(args.regex), quantities,
                      rule=rule_of(args), ambient=ambient)
    if args.format == "pv" and x_name is None:
        xs = numeric_x(records)
        if xs is None:
            raise InputError("--format pv: the identifiers are not all "
                             "numbers (pressures in GPa); give --pressures "
                             "DIR or -r REGEX")
        for r, x in zip(records, xs):
            r.x, r.x_su = x, math.nan
    fits = (ueq_fits(records, quantities, args.fit)
            if args.fit is not None else [])
    for r in records:
        for reason in (r.reason, r.x_reason):
            if reason:
                print("scxseries: %s" % message_name(reason),
                      file=sys.stderr)
    for f in fits:
        if f.problem is not None:
            print("scxseries: %s" % message_name(f.message()),
                  file=sys.stderr)
    if args.format == "pv":
        write_table(tabular.text(pv_document(records, quantities[0])),
                    args.output)
    else:
        doc = document(records, quantities, x_name)
        if fits:
            doc.extend(adp.document(fits, args.fit))
        tabular.write(doc, args.format, args.output)
    if args.plot is not None:
        save_figure(draw(records, quantities, xlabel, fits), args.plot)
    if any(r.unreadable for r in records):
        return 2
    return 1 if any(missing(r, quantities) for r in records) or any(
        f.problem is not None for f in fits) else 0


def missing(record, quantities):
    """True when a value of the record that applies is NaN (an s.u. does
    not count, nor a measure that does not apply to the polyhedron), or
    its T or p."""
    values = [i for i, name in enumerate(header(quantities))
              if name != "su" and i not in record.inapplicable]
    return (record.x is not None and not math.isfinite(record.x)) or any(
        not math.isfinite(record.values[i]) for i in values)
