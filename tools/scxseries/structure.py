"""A crystal structure as SHELX describes it: its symmetry, its cell and
its atoms (the model that shelxfiles.parse_res reads from a .res and
shelxfiles.read_cif from a CIF's atom sites), and distances, angles,
torsions and the neighbours of an atom computed from them.

Knows no subcommand and reads no file. Atom names are compared in upper
case (SHELX and CIF names are case-insensitive). A symmetry code is
SHELXL's "n_klm": the n-th operator of the list that SHELXL writes into its
CIF, then a lattice translation of (k-5, l-5, m-5); "." and "" stand for
the identity, and "n" for "n_555".
"""

import itertools
import math
import re

from scxseries.packages import np

from scxseries.tables import is_flat

# --- symmetry ----------------------------------------------------------------

# The centring translations of LATT 1..7 (P, I, R obverse, F, A, B, C), as
# SHELXL's manual lists them.
_CENTRING = {
    1: [(0, 0, 0)],
    2: [(0, 0, 0), (0.5, 0.5, 0.5)],
    3: [(0, 0, 0), (2 / 3, 1 / 3, 1 / 3), (1 / 3, 2 / 3, 2 / 3)],
    4: [(0, 0, 0), (0, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 0.5, 0)],
    5: [(0, 0, 0), (0, 0.5, 0.5)],
    6: [(0, 0, 0), (0.5, 0, 0.5)],
    7: [(0, 0, 0), (0.5, 0.5, 0)],
}

_TERM = re.compile(r"([+-]?)\s*(?:(\d+(?:\.\d*)?|\.\d+)\s*(?:/\s*(\d+))?"
                   r"\s*\*?\s*)?([XYZ])?")


def parse_symm(text):
    """(R, t) of a symmetry operator written as in SYMM or in a CIF's
    operator loop ("-X, 1/2+Y, 1/2-Z", "x+1/2, -y, z-0.5"). Raises
    ValueError when it is not one."""
    parts = text.upper().replace("'", "").split(",")
    if len(parts) != 3:
        raise ValueError("not three comma-separated parts: %s" % text)
    rot = np.zeros((3, 3))
    trans = np.zeros(3)
    for i, part in enumerate(parts):
        s = part.replace(" ", "")
        if not s:
            raise ValueError("an empty part: %s" % text)
        pos = 0
        while pos < len(s):
            m = _TERM.match(s, pos)
            if not m or m.end() == pos or not (m.group(2) or m.group(4)):
                raise ValueError("cannot read %s" % text)
            sign = -1.0 if m.group(1) == "-" else 1.0
            number = float(m.group(2)) if m.group(2) else 1.0
            if m.group(3):
                if not float(m.group(3)):
                    raise ValueError("a division by zero: %s" % text)
                number /= float(m.group(3))
            if m.group(4):
                rot[i, "XYZ".index(m.group(4))] += sign * number
            else:
                trans[i] += sign * number
            pos = m.end()
    if not (np.all(np.isfinite(rot)) and np.all(np.isfinite(trans))):
        raise ValueError("a number out of range: %s" % text)
    return rot, trans


def operators(latt, symm):
    """The symmetry operators [(R, t)] in the order in which SHELXL numbers
    them in its CIF: x,y,z and the SYMM operators, each with every
    centring translation of LATT, and then, for a positive LATT (a
    centrosymmetric structure), all of those again with x, y, z inverted
    before the centring is added. Translations are kept as written, not
    reduced into [0, 1), because the symmetry codes count from them.

    An operator met before (its translation may differ by whole cells: a
    SYMM line written twice) counts once. When the operators are not a
    group (a product of two is not among them), the products that are
    missing follow, their translations in [0, 1), until they are one.
    Raises ValueError when there would be more than MAX_OPERATORS."""
    base = [(np.eye(3), np.zeros(3))] + list(symm)
    centrings = _CENTRING.get(abs(latt))
    if centrings is None:
        raise ValueError("LATT %d is not one of -7 .. 7" % latt)
    signs = (1, -1) if latt > 0 else (1,)
    ops, seen = [], set()

    def add(op):
        key = _operator_key(*op)
        if key not in seen:
            seen.add(key)
            ops.append(op)
            if len(ops) > MAX_OPERATORS:
                raise ValueError(_NO_GROUP)

    for sign in signs:
        for c in centrings:
            for rot, trans in base:
                add((sign * rot, sign * trans + np.asarray(c)))
    # The closure: every operator times every one of the list given.
    given = len(ops)
    k = 0
    while k < len(ops):
        rot, trans = ops[k]
        for rot2, trans2 in ops[:given]:
            add((rot @ rot2, (rot @ trans2 + trans) % 1.0))
        k += 1
    return ops


# The most operators a space group has with its centrings (F m -3 m: 48
# times 4), and what a list that makes more is told.
MAX_OPERATORS = 192
_NO_GROUP = ("the symmetry operators (SYMM and LATT) make no space group: "
             "closed under products they are more than %d" % MAX_OPERATORS)


def _operator_key(rot, trans):
    """What two operators that are one share: the rotation and the
    translation up to whole cells, rounded to 1e-6."""
    scale = 10 ** 6
    try:
        return (tuple(int(round(v * scale)) for v in rot.flat)
                + tuple(int(round(v * scale)) % scale for v in trans))
    except (OverflowError, ValueError):  # products grown past the floats
        raise ValueError(_NO_GROUP)


_CODE = re.compile(r"(\d+)(?:_(\d)(\d)(\d))?\Z")


def parse_code(text):
    """(n, (k-5, l-5, m-5)) of a symmetry code, None for the identity ("",
    ".", "1", "1_555"). Raises ValueError when it is not a code."""
    text = text.strip()
    if text in ("", ".", "?"):
        return None
    m = _CODE.match(text)
    if not m or int(m.group(1)) < 1:
        raise ValueError("not a symmetry code: %s" % text)
    n = int(m.group(1))
    shift = tuple(int(g) - 5 for g in m.group(2, 3, 4)) if m.group(2) \
        else (0, 0, 0)
    if n == 1 and shift == (0, 0, 0):
        return None
    return n, shift


def same_code(a, b):
    """Whether two symmetry codes name the same operation ("3" and
    "3_555", "." and "1_555")."""
    try:
        return parse_code(a) == parse_code(b)
    except ValueError:
        return a.strip().upper() == b.strip().upper()


# --- the cell ----------------------------------------------------------------

def orthogonalisation(cell):
    """The matrix M with r = M x from fractional x to Cartesian r in Å: a
    along X, b in the XY plane (the usual convention)."""
    a, b, c, al, be, ga = cell
    ca, cb, cg = (math.cos(math.radians(v)) for v in (al, be, ga))
    sg = math.sin(math.radians(ga))
    v = math.sqrt(max(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg,
                      0.0))
    return np.array([[a, b * cg, c * cb],
                     [0, b * sg, c * (ca - cb * cg) / sg],
                     [0, 0, c * v / sg]])


def cell_problem(cell):
    """Why six numbers (a, b, c in Å, α, β, γ in degrees) are no cell, or
    None when they are one: every number finite, the lengths positive,
    the angles between 0 and 180 degrees and leaving the cell a volume
    (tables.is_flat)."""
    if not all(math.isfinite(v) for v in cell):
        return "a number of the cell is not finite"
    if min(cell[:3]) <= 0:
        return "a cell length is not positive"
    if not all(0 < v < 180 for v in cell[3:]):
        return "a cell angle is not between 0 and 180 degrees"
    if is_flat(cell):
        return "the angles make no cell"
    return None


# --- distances, angles, torsions ---------------------------------------------

def distance(p):
    """|p1 - p0| of two Cartesian points."""
    return float(np.linalg.norm(np.asarray(p[1]) - np.asarray(p[0])))


def angle(p):
    """The angle p0-p1-p2 in degrees."""
    u = np.asarray(p[0]) - np.asarray(p[1])
    v = np.asarray(p[2]) - np.asarray(p[1])
    cos = np.dot(u, v) / (np.linalg.norm(u) * np.linalg.norm(v))
    return float(np.degrees(np.arccos(np.clip(cos, -1.0, 1.0))))


def torsion(p):
    """The torsion angle p0-p1-p2-p3 in degrees, -180 .. 180, positive
    when, seen along p1 -> p2, the bond to p0 turns clockwise into the
    bond to p3 (the IUCr's sign convention, which SHELXL follows)."""
    b0 = np.asarray(p[0]) - np.asarray(p[1])
    b1 = np.asarray(p[2]) - np.asarray(p[1])
    b2 = np.asarray(p[3]) - np.asarray(p[2])
    b1 = b1 / np.linalg.norm(b1)
    v = b0 - np.dot(b0, b1) * b1
    w = b2 - np.dot(b2, b1) * b1
    x = np.dot(v, w)
    y = np.dot(np.cross(b1, v), w)
    return float(np.degrees(np.arctan2(y, x)))


# --- the model ---------------------------------------------------------------

class Atom:
    """An atom of a .res or a CIF: name (as written), residue (the number
    of the RESI it is in, 0 outside), element (from SFAC or the CIF's type
    symbol, upper case, "" when unknown), fractional x (3 floats), ueq (Å²,
    NaN when the line gives none that can be worked out) and x_su (the
    s.u.s of x that a CIF writes, NaN where it writes none; a .res has
    none)."""

    def __init__(self, name, element, x, ueq, residue=0, x_su=None):
        self.name = name
        self.residue = residue
        self.element = element
        self.x = np.asarray(x, dtype=float)
        self.ueq = ueq
        # the s.u.s of x as the file writes them, NaN where it gives none
        self.x_su = (np.full(3, math.nan) if x_su is None
                     else np.asarray(x_su, dtype=float))


class Structure:
    """What the geometry needs of a model: cell (a, b, c, α, β, γ),
    operators [(R, t)] in SHELXL's order (a CIF's in the order of its
    operator loop), atoms [Atom] and has_sus (the file gives s.u.s of
    coordinates: a CIF that writes them; never a .res)."""

    def __init__(self, cell, ops, atoms, has_sus=False):
        self.cell = tuple(cell)
        self.ops = ops
        self.atoms = atoms
        self.has_sus = has_sus
        self.matrix = orthogonalisation(self.cell)
        self._by_name = {}
        for a in atoms:
            if a.residue:
                # SHELXL's CIF label of an atom in a residue: NAME_number
                self._by_name.setdefault(
                    "%s_%d" % (a.name.upper(), a.residue), a)
            self._by_name.setdefault(a.name.upper(), a)

    def atom(self, name):
        """The atom of that name (or NAME_residue); the first one when
        residues repeat a name."""
        return self._by_name.get(name.upper())

    def fractional(self, name, code=""):
        """The fractional position of an atom moved by a symmetry code;
        None when there is no such atom or operator."""
        a = self.atom(name)
        if a is None:
            return None
        parsed = parse_code(code)
        if parsed is None:
            return a.x
        n, shift = parsed
        if n > len(self.ops):
            return None
        rot, trans = self.ops[n - 1]
        return rot @ a.x + trans + np.asarray(shift, dtype=float)

    def cartesian(self, name, code=""):
        f = self.fractional(name, code)
        return None if f is None else self.matrix @ f

    def image(self, name, code=""):
        """(atom, R) of an atom moved by a symmetry code, R the rotation
        that moves its coordinates; None when there is no such atom or
        operator."""
        a = self.atom(name)
        parsed = parse_code(code)
        if a is None or (parsed is not None and parsed[0] > len(self.ops)):
            return None
        return a, (np.eye(3) if parsed is None else self.ops[parsed[0] - 1][0])

    def coordinate_sus(self, atom):
        """The s.u.s of an atom's fractional coordinates as the s.u.s of a
        computed value take them: the file's; where it writes none, 0 for
        a coordinate of an atom other than hydrogen on a special position
        (fixed by the site's symmetry), else unknown (NaN: a riding
        hydrogen, a file without s.u.s). All NaN for a file that gives
        none (a .res)."""
        su = np.array(atom.x_su, dtype=float)
        if not self.has_sus:
            return np.full(3, math.nan)
        missing = ~np.isfinite(su)
        if missing.any() and atom.element not in ("H", "D") \
                and on_special_position(self, atom):
            su[missing] = 0.0
        return su


def ueq_from_uij(cell, u):
    """Ueq = (1/3) Σ_ij U^ij a*_i a*_j a_i·a_j of the six Uij of SHELX
    (U11 U22 U33 U23 U13 U12)."""
    m = orthogonalisation(cell)
    recip = np.linalg.inv(m).T  # columns: a*, b*, c* in Cartesian
    n = np.linalg.norm(recip, axis=0)
    u11, u22, u33, u23, u13, u12 = u
    uij = np.array([[u11, u12, u13], [u12, u22, u23], [u13, u23, u33]])
    ustar = uij * np.outer(n, n)
    g = m.T @ m  # metric tensor: a_i · a_j
    return float(np.sum(ustar * g) / 3.0)


# --- bonded neighbours -------------------------------------------------------

# Covalent radii in Å of the elements H to Cm (Cordero et al., Dalton
# Trans. 2008, 2832; C sp3, Mn, Fe and Co low spin): the neighbours of an
# atom are the atoms closer than the sum of their radii plus
# COORDINATION_TOLERANCE, unless a cutoff is given.
COVALENT_RADII = {
    "H": 0.31, "D": 0.31, "HE": 0.28, "LI": 1.28, "BE": 0.96, "B": 0.84,
    "C": 0.76, "N": 0.71, "O": 0.66, "F": 0.57, "NE": 0.58, "NA": 1.66,
    "MG": 1.41, "AL": 1.21, "SI": 1.11, "P": 1.07, "S": 1.05, "CL": 1.02,
    "AR": 1.06, "K": 2.03, "CA": 1.76, "SC": 1.70, "TI": 1.60, "V": 1.53,
    "CR": 1.39, "MN": 1.39, "FE": 1.32, "CO": 1.26, "NI": 1.24, "CU": 1.32,
    "ZN": 1.22, "GA": 1.22, "GE": 1.20, "AS": 1.19, "SE": 1.20, "BR": 1.20,
    "KR": 1.16, "RB": 2.20, "SR": 1.95, "Y": 1.90, "ZR": 1.75, "NB": 1.64,
    "MO": 1.54, "TC": 1.47, "RU": 1.46, "RH": 1.42, "PD": 1.39, "AG": 1.45,
    "CD": 1.44, "IN": 1.42, "SN": 1.39, "SB": 1.39, "TE": 1.38, "I": 1.39,
    "XE": 1.40, "CS": 2.44, "BA": 2.15, "LA": 2.07, "CE": 2.04, "PR": 2.03,
    "ND": 2.01, "PM": 1.99, "SM": 1.98, "EU": 1.98, "GD": 1.96, "TB": 1.94,
    "DY": 1.92, "HO": 1.92, "ER": 1.89, "TM": 1.90, "YB": 1.87, "LU": 1.87,
    "HF": 1.75, "TA": 1.70, "W": 1.62, "RE": 1.51, "OS": 1.44, "IR": 1.41,
    "PT": 1.36, "AU": 1.36, "HG": 1.32, "TL": 1.45, "PB": 1.46, "BI": 1.48,
    "PO": 1.40, "AT": 1.50, "RN": 1.50, "FR": 2.60, "RA": 2.21, "AC": 2.15,
    "TH": 2.06, "PA": 2.00, "U": 1.96, "NP": 1.90, "PU": 1.87, "AM": 1.80,
    "CM": 1.69,
}
# An element the table does not hold (a label that names none).
DEFAULT_RADIUS = 1.5
COORDINATION_TOLERANCE = 0.4
# Two images closer than this (Å) are one site (an atom on a special
# position reached by two operators).
SAME_SITE = 0.01


def is_hydrogen(atom):
    return atom.element in ("H", "D")


def format_code(ops, op, shift):
    """SHELXL's symmetry code of operator op (counted from 0) and the
    lattice translation shift: "" for the atom itself, "n" without a
    translation (as SHELXL writes it), else "n_klm" (k = 5 + shift along
    a, ...); a translation past what one digit holds as "n+(u,v,w)"."""
    rot, trans = ops[op]
    if not any(shift) and np.allclose(rot, np.eye(3)) \
            and np.allclose(trans, 0.0):
        return ""
    if not any(shift):
        return "%d" % (op + 1)
    if all(-5 <= s <= 4 for s in shift):
        return "%d_%d%d%d" % ((op + 1,) + tuple(s + 5 for s in shift))
    return "%d+(%d,%d,%d)" % ((op + 1,) + tuple(shift))


def on_special_position(structure, atom):
    """True when an operator other than the identity maps the atom onto
    itself (within SAME_SITE, any lattice translation added)."""
    for rot, trans in structure.ops:
        image = rot @ atom.x + trans
        if np.allclose(rot, np.eye(3)) and np.allclose(
                (image - atom.x) - np.round(image - atom.x), 0.0):
            continue  # the identity, or a pure translation of the lattice
        delta = image - atom.x
        delta -= np.round(delta)
        if np.linalg.norm(structure.matrix @ delta) < SAME_SITE:
            return True
    return False


def _shared_sites(structure):
    """The indices of the atoms that sit on the site of an atom before them
    in the model (up to a lattice translation)."""
    x = np.array([a.x for a in structure.atoms], dtype=float).reshape(-1, 3)
    out = set()
    for k in range(1, len(x)):
        delta = x[:k] - x[k]
        delta -= np.round(delta)
        if np.any(np.linalg.norm(delta @ structure.matrix.T, axis=1)
                  < SAME_SITE):
            out.add(k)
    return out


class Contact:
    """A neighbour: the atom, op (its operator, counted from 0), shift (the
    lattice translation added, 3 ints), code (SHELXL's symmetry code, ""
    for the atom itself), position (Cartesian, Å) and distance (Å)."""

    def __init__(self, atom, op, shift, code, position, distance):
        self.atom = atom
        self.op = op
        self.shift = shift
        self.code = code
        self.position = position
        self.distance = distance

    @property
    def name(self):
        """The neighbour as the options name it: N1, N1@2_665."""
        return self.atom.name + ("@" + self.code if self.code else "")


def contacts(structure, name, cutoff=None, with_h=False):
    """The neighbours of the atom name, nearest first: every atom of the
    model and every image of it by the operators and the lattice
    translations within cutoff Å of the atom (default: the sum of the two
    covalent radii + COORDINATION_TOLERANCE). Hydrogen atoms count only
    when the atom is one or with_h. A site reached by two operators (an
    atom on a special position) counts once, under the first operator
    and translation that reach it; atoms that share one site (a site of
    mixed occupancy, EXYZ) count once, as the first of them in the model.
    None when there is no such atom."""
    centre = structure.atom(name)
    if centre is None:
        return None
    m = structure.matrix
    # |Δx_i| <= |a*_i| |Δr|: the translations to try along each axis
    reach = np.linalg.norm(np.linalg.inv(m), axis=1)
    r0 = COVALENT_RADII.get(centre.element, DEFAULT_RADIUS)
    p0 = m @ centre.x
    hydrogens = with_h or is_hydrogen(centre)
    aliases = _shared_sites(structure)
    found = []
    for k, other in enumerate(structure.atoms):
        if is_hydrogen(other) and not hydrogens:
            continue
        if k in aliases:
            continue
        limit = cutoff if cutoff is not None else (
            r0 + COVALENT_RADII.get(other.element, DEFAULT_RADIUS)
            + COORDINATION_TOLERANCE)
        for op, (rot, trans) in enumerate(structure.ops):
            image = rot @ other.x + trans
            low = np.ceil(centre.x - image - limit * reach).astype(int)
            high = np.floor(centre.x - image + limit * reach).astype(int)
            shifts = np.array(list(itertools.product(
                *(range(a, b + 1) for a, b in zip(low, high)))),
                dtype=float).reshape(-1, 3)
            points = (image + shifts) @ m.T
            d = np.linalg.norm(points - p0, axis=1)
            for k in np.nonzero((d >= SAME_SITE) & (d <= limit))[0]:
                p = points[k]
                if any(np.linalg.norm(p - c.position) < SAME_SITE
                       for c in found):
                    continue
                shift = tuple(int(v) for v in shifts[k])
                found.append(Contact(other, op, shift, format_code(
                    structure.ops, op, shift), p, float(d[k])))
    # nearest first; images at one distance (to a rounding error) in the
    # order found: the atom itself before its images
    found.sort(key=lambda c: round(c.distance, 6))
    return found
