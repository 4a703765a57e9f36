"""A crystal structure as SHELX describes it: its symmetry, its cell and
its atoms (the model that shelxfiles.parse_res reads from a .res), and
distances, angles, torsions and the bonded neighbours of an atom computed
from them.

Knows no subcommand and reads no file. Atom names are compared in upper
case (SHELX and CIF names are case-insensitive). A symmetry code is
SHELXL's "n_klm": the n-th operator of the list that SHELXL writes into its
CIF, then a lattice translation of (k-5, l-5, m-5); "." and "" stand for
the identity, and "n" for "n_555".
"""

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


def octahedral_sigma(angles):
    """Σ = Σ|90° - φ| over the 12 cis angles of an octahedron, given its
    15 L-M-L angles (the three largest are the trans ones); NaN for any
    other count."""
    angles = sorted(angles)
    if len(angles) != 15:
        return math.nan
    return float(sum(abs(90.0 - a) for a in angles[:12]))


def zeta(distances):
    """ζ = Σ|d_i - d̄| over the metal-ligand distances; NaN for none."""
    d = np.asarray(distances, dtype=float)
    if d.size == 0:
        return math.nan
    return float(np.sum(np.abs(d - d.mean())))


# --- the model ---------------------------------------------------------------

class Atom:
    """An atom of a .res: name (as written), residue (the number of the
    RESI it is in, 0 outside), element (from SFAC, upper case, "" when
    unknown), fractional x (3 floats) and ueq (Å², NaN when the line gives
    none that can be worked out)."""

    def __init__(self, name, element, x, ueq, residue=0):
        self.name = name
        self.residue = residue
        self.element = element
        self.x = np.asarray(x, dtype=float)
        self.ueq = ueq


class Structure:
    """What the geometry needs of a model: cell (a, b, c, α, β, γ),
    operators [(R, t)] in SHELXL's order, atoms [Atom] and elements (SFAC
    order)."""

    def __init__(self, cell, ops, atoms):
        self.cell = tuple(cell)
        self.ops = ops
        self.atoms = atoms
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

# Covalent radii in Å (Cordero et al., Dalton Trans. 2008, 2832), for the
# bonds that a .res does not list: two atoms are bonded when they are closer
# than the sum of their radii plus BOND_TOLERANCE, SHELXL's default of CONN.
COVALENT_RADII = {
    "H": 0.31, "D": 0.31, "B": 0.84, "C": 0.76, "N": 0.71, "O": 0.66,
    "F": 0.57, "SI": 1.11, "P": 1.07, "S": 1.05, "CL": 1.02, "BR": 1.20,
    "I": 1.39, "SE": 1.20, "LI": 1.28, "NA": 1.66, "K": 2.03, "MG": 1.41,
    "CA": 1.76, "AL": 1.21, "TI": 1.60, "V": 1.53, "CR": 1.39, "MN": 1.39,
    "FE": 1.32, "CO": 1.26, "NI": 1.24, "CU": 1.32, "ZN": 1.22, "GA": 1.22,
    "GE": 1.20, "AS": 1.19, "RB": 2.20, "SR": 1.95, "ZR": 1.75, "NB": 1.64,
    "MO": 1.54, "RU": 1.46, "RH": 1.42, "PD": 1.39, "AG": 1.45, "CD": 1.44,
    "SN": 1.39, "SB": 1.39, "TE": 1.38, "CS": 2.44, "BA": 2.15, "LA": 2.07,
    "W": 1.62, "RE": 1.51, "OS": 1.44, "IR": 1.41, "PT": 1.36, "AU": 1.36,
    "HG": 1.32, "PB": 1.46, "BI": 1.48,
}
# An element the table does not hold.
DEFAULT_RADIUS = 1.5
BOND_TOLERANCE = 0.5
# Two images closer than this (Å) are one site (an atom on a special
# position reached by two operators).
SAME_SITE = 0.01


def neighbours(structure, name):
    """The atoms bonded to the atom name, with symmetry images: [(label,
    Cartesian position, distance)], nearest first. Hydrogen atoms count
    only as neighbours of atoms that are not hydrogens."""
    centre = structure.atom(name)
    if centre is None:
        return []
    r0 = COVALENT_RADII.get(centre.element, DEFAULT_RADIUS)
    p0 = structure.matrix @ centre.x
    found = []
    for other in structure.atoms:
        if centre.element in ("H", "D") and other.element in ("H", "D"):
            continue
        limit = r0 + COVALENT_RADII.get(other.element, DEFAULT_RADIUS) \
            + BOND_TOLERANCE
        for rot, trans in structure.ops:
            image = rot @ other.x + trans
            base = np.round(centre.x - image)
            for shift in np.ndindex(3, 3, 3):
                f = image + base + np.asarray(shift) - 1
                p = structure.matrix @ f
                d = float(np.linalg.norm(p - p0))
                if d < SAME_SITE or d > limit:
                    continue
                if any(np.linalg.norm(p - q) < SAME_SITE for _, q, _ in found):
                    continue
                found.append((other.name, p, d))
    found.sort(key=lambda item: item[2])
    return found
