"""The coordination polyhedron of an atom: the measures of its size and
distortion that papers on temperature and pressure series report, the
domain in which each applies, and their s.u.s by first-order propagation
of the s.u.s of the coordinates.

Knows no file and no subcommand: it is given Cartesian positions in Å, the
central atom's and its neighbours' (structure.contacts finds them).

The measures, n neighbours at distances d_i from the centre, mean d̄:
  dmean   d̄;
  Delta   the distortion index (1/n) Σ |d_i - d̄| / d̄ (Baur, Acta Cryst.
          1974, B30, 1195);
  Vpoly   the volume of the convex hull of the neighbours, Å³;
  lambda  the quadratic elongation <λ> = (1/n) Σ (d_i / l0)², l0 the
          centre-to-vertex distance of the regular tetrahedron or
          octahedron of the same volume (Robinson, Gibbs & Ribbe, Science
          1971, 172, 567); 4 and 6 neighbours;
  sigma2  the bond-angle variance Σ (φ_i - φ0)² / (m - 1), deg², over the
          m = 6 angles of a tetrahedron (φ0 = 109.47°) or the m = 12 cis
          angles of an octahedron (φ0 = 90°) (Robinson et al. 1971);
  Sigma   Σ |90° - φ| over the 12 cis angles of an octahedron (McCusker et
          al., J. Appl. Cryst. 1996, 29, 304);
  Theta   Σ |60° - θ| over the 24 trigonal twist angles of an octahedron
          (Marchivie et al., Acta Cryst. 2005, B61, 25; twist_angles says
          exactly which angles);
  zeta    Σ |d_i - d̄| over the six distances of an octahedron.
The trans pairs of an octahedron are the three pairs of neighbours, each
neighbour in one, whose three angles at the centre have the largest sum
(for any octahedron that is not torn apart, its three near-linear L-M-L
angles); the 12 cis angles are the others.
"""

import itertools
import math

from scxseries.packages import np

MEASURES = ("dmean", "Delta", "Vpoly", "lambda", "sigma2", "Sigma", "Theta",
            "zeta")
# The ideal angles: the tetrahedral angle arccos(-1/3) = 109.4712° and the
# right angle of an octahedron.
TETRAHEDRAL = math.degrees(math.acos(-1.0 / 3.0))
OCTAHEDRAL = 90.0
# The volume of the regular polyhedron whose centre-to-vertex distance is
# l0 is K l0³: 8√3/27 for the tetrahedron, 4/3 for the octahedron.
REGULAR_VOLUME = {4: 8.0 * math.sqrt(3.0) / 27.0, 6: 4.0 / 3.0}
# Neighbours whose hull has a volume below FLAT d̄³ lie in one plane (a
# square-planar complex): no polyhedron. The centre is inside its
# polyhedron when it lies at least INSIDE d̄ within every face (a regular
# tetrahedron has d̄/3, a regular octahedron d̄/√3); a square plane, a
# trigonal pyramid with the centre in its base, are not tetrahedra.
FLAT = 1e-6
INSIDE = 0.05
# A facet holds every point that lies within HULL_TOLERANCE times the size
# of the polyhedron of its plane (a square face of a prism is one face).
HULL_TOLERANCE = 1e-9
# The step of the numerical derivatives, Å: far below any s.u. of a
# coordinate, far above the rounding of a double.
STEP = 1e-5
# The most neighbours whose hull is sought (by brute force over their
# triples): more are no coordination polyhedron.
MAX_HULL = 40


def _angle(u, v):
    """The angle between two vectors in degrees, accurate near 0 and 180
    (atan2 of the sine and cosine)."""
    return math.degrees(math.atan2(np.linalg.norm(np.cross(u, v)),
                                   float(np.dot(u, v))))


# --- the convex hull -----------------------------------------------------

def hull_faces(points):
    """The faces of the convex hull of the points (k x 3) as tuples of
    point indices in counter-clockwise order seen from outside; None when
    the points span no volume (fewer than four, or all in one plane). A
    face holds every point of its plane, so that a square face is one
    face and not two triangles. Brute force over the triples of points,
    which suits the few atoms of a coordination polyhedron."""
    points = np.asarray(points, dtype=float)
    k = len(points)
    if k < 4:
        return None
    centroid = points.mean(axis=0)
    size = float(np.max(np.linalg.norm(points - centroid, axis=1)))
    if not size > 0:
        return None
    tol = HULL_TOLERANCE * size
    found = {}
    for i, j, m in itertools.combinations(range(k), 3):
        normal = np.cross(points[j] - points[i], points[m] - points[i])
        length = np.linalg.norm(normal)
        if length <= tol * size:
            continue  # three points in a line
        normal /= length
        side = (points - points[i]) @ normal
        if side.max() <= tol:
            pass
        elif side.min() >= -tol:
            normal, side = -normal, -side
        else:
            continue  # points on both sides: no face
        members = tuple(int(v) for v in np.nonzero(np.abs(side) <= tol)[0])
        found.setdefault(members, normal)
    faces = []
    for members, normal in found.items():
        middle = points[list(members)].mean(axis=0)
        e1 = points[members[0]] - middle
        e1 /= np.linalg.norm(e1)
        e2 = np.cross(normal, e1)
        order = sorted(members, key=lambda v: math.atan2(
            float((points[v] - middle) @ e2), float((points[v] - middle) @ e1)))
        faces.append(tuple(order))
    if hull_volume(points, faces) <= FLAT * size ** 3:
        return None
    return faces


def hull_volume(points, faces):
    """The volume enclosed by faces (as hull_faces gives them) of the
    points: each face a fan of triangles about its centroid, each
    triangle the base of a cone to the centroid of the points. With the
    faces fixed the volume is a smooth function of the points, as the
    propagation of s.u.s needs."""
    points = np.asarray(points, dtype=float)
    origin = points.mean(axis=0)
    volume = 0.0
    for face in faces:
        middle = points[list(face)].mean(axis=0)
        for a, b in zip(face, face[1:] + face[:1]):
            volume += float(np.cross(points[a] - middle, points[b] - middle)
                            @ (middle - origin)) / 6.0
    return volume


def _outward(points, face):
    """The unit normal of a face pointing out of the hull."""
    a, b, c = (points[v] for v in face[:3])
    normal = np.cross(b - a, c - a)
    return normal / np.linalg.norm(normal)


# --- the shape: what stays fixed while the s.u.s are propagated ----------

def _matchings(items):
    """Every way to split items (an even number) into pairs."""
    if not items:
        yield []
        return
    first, rest = items[0], items[1:]
    for k, other in enumerate(rest):
        for tail in _matchings(rest[:k] + rest[k + 1:]):
            yield [(first, other)] + tail


class Shape:
    """What the measures of one polyhedron take from its geometry and keep
    while its atoms move by their s.u.s: n, faces (of the hull, None when
    there is none), inside (the centre lies inside the hull), trans (the
    three trans pairs of six neighbours, else None), face_pairs (the four
    pairs of opposite faces of an octahedron) and applies (measure ->
    True where the measure applies to this polyhedron), with why (the
    reason for the measures that do not, None when all apply)."""

    def __init__(self, centre, ligands):
        centre = np.asarray(centre, dtype=float)
        ligands = np.asarray(ligands, dtype=float).reshape(-1, 3)
        self.n = n = len(ligands)
        self.faces = hull_faces(ligands) if 4 <= n <= MAX_HULL else None
        d = np.linalg.norm(ligands - centre, axis=1)
        self.inside = False
        if self.faces is not None:
            margin = INSIDE * float(d.mean())
            self.inside = all(
                float((centre - ligands[f[0]]) @ _outward(ligands, f))
                < -margin for f in self.faces)
        self.trans = self.face_pairs = None
        if n == 6:
            angle = {(i, j): _angle(ligands[i] - centre, ligands[j] - centre)
                     for i, j in itertools.combinations(range(6), 2)}
            self.trans = max(_matchings(list(range(6))),
                             key=lambda m: sum(angle[p] for p in m))
            self.face_pairs = []
            for choice in itertools.product((0, 1), repeat=2):
                face = (self.trans[0][0],) + tuple(
                    p[c] for p, c in zip(self.trans[1:], choice))
                opposite = (self.trans[0][1],) + tuple(
                    p[1 - c] for p, c in zip(self.trans[1:], choice))
                self.face_pairs.append((face, opposite))
        solid = self.faces is not None
        regular = n in REGULAR_VOLUME and solid and self.inside
        octahedron = n == 6 and solid and self.inside
        self.applies = {"dmean": n >= 1, "Delta": n >= 2, "Vpoly": solid,
                        "lambda": regular, "sigma2": regular,
                        "Sigma": octahedron, "Theta": octahedron,
                        "zeta": n == 6}
        self.why = self._why(solid)

    def _why(self, solid):
        """Why the measures that do not apply do not: one short text."""
        off = [m for m in MEASURES if not self.applies[m]]
        if not off:
            return None
        if self.n == 0:
            return "no neighbours"
        causes = ["n = %d" % self.n]
        if self.n > MAX_HULL:
            causes.append("more than %d neighbours, no hull" % MAX_HULL)
        elif self.n >= 4 and not solid:
            causes.append("the neighbours lie in one plane")
        elif solid and not self.inside and self.n in REGULAR_VOLUME:
            causes.append("the centre not inside their polyhedron")
        return "%s: %s" % (", ".join(off), ", ".join(causes))


# --- the measures --------------------------------------------------------

def twist_angles(centre, ligands, shape):
    """The 24 trigonal twist angles of an octahedron (degrees), as four
    lists of six, one per pair of opposite faces (shape.face_pairs).

    Marchivie et al. (2005) view the octahedron along the normal of two
    opposite faces and measure the angles between the projections of the
    M-L bonds of one face and those of the other: 60° each in a regular
    octahedron, 0° and 120° in a trigonal prism. Computed here, for each
    pair of opposite faces F = (a, b, c) and F' = (a', b', c') (x' trans
    to x): u is the direction of n - n', n and n' the unit normals of F
    and F' pointing away from the centre (for parallel faces, as in a
    centrosymmetric octahedron, u is their common normal; otherwise the
    normal of the plane halfway between them); each M-L vector is
    projected onto the plane perpendicular to u, and the angles are those
    between the projection of M-a and those of M-b' and M-c', of M-b and
    those of M-a' and M-c', of M-c and those of M-a' and M-b' (the
    neighbours of each vertex in the hexagon that the projection draws).
    Θ = Σ |60° - θ| over the 24."""
    centre = np.asarray(centre, dtype=float)
    ligands = np.asarray(ligands, dtype=float)
    v = ligands - centre
    out = []
    for face, opposite in shape.face_pairs:
        normals = []
        for f in (face, opposite):
            normal = np.cross(v[f[1]] - v[f[0]], v[f[2]] - v[f[0]])
            if normal @ v[f[0]] < 0:
                normal = -normal
            normals.append(normal / np.linalg.norm(normal))
        u = normals[0] - normals[1]
        u = u / np.linalg.norm(u)
        projected = v - np.outer(v @ u, u)
        out.append([_angle(projected[face[k]], projected[opposite[m]])
                    for k in range(3) for m in range(3) if m != k])
    return out


def measures(centre, ligands, shape, distances=None, angles=None):
    """{measure: value} of the polyhedron (NaN where it does not apply).
    distances (n, in the order of ligands) and angles ({(i, j), i < j:
    degrees}), where given, stand for those computed from the positions
    (a CIF's loops give them from the unrounded coordinates); the volume,
    <λ> (which weighs the distances against the volume) and Θ always come
    from the positions."""
    centre = np.asarray(centre, dtype=float)
    ligands = np.asarray(ligands, dtype=float).reshape(-1, 3)
    n = shape.n
    out = dict.fromkeys(MEASURES, math.nan)
    if n == 0:
        return out
    v = ligands - centre
    computed = np.linalg.norm(v, axis=1)
    d = (np.asarray(distances, dtype=float) if distances is not None
         else computed)
    dmean = float(d.mean())
    spread = np.abs(d - dmean)
    out["dmean"] = dmean
    if shape.applies["Delta"]:
        out["Delta"] = float(spread.mean() / dmean)
    if shape.applies["zeta"]:
        out["zeta"] = float(spread.sum())
    volume = hull_volume(ligands, shape.faces) if shape.faces else math.nan
    if shape.applies["Vpoly"]:
        out["Vpoly"] = volume
    if angles is None and (shape.applies["sigma2"]
                           or shape.applies["Sigma"]):
        angles = {(i, j): _angle(v[i], v[j])
                  for i, j in itertools.combinations(range(n), 2)}
    if shape.applies["lambda"]:
        l0 = (volume / REGULAR_VOLUME[n]) ** (1.0 / 3.0)
        out["lambda"] = float(np.mean((computed / l0) ** 2))
    if shape.applies["sigma2"]:
        if n == 4:
            phi = [angles[p] - TETRAHEDRAL for p in angles]
        else:
            phi = [a - OCTAHEDRAL for p, a in angles.items()
                   if p not in shape.trans]
        out["sigma2"] = float(sum(x * x for x in phi) / (len(phi) - 1))
    if shape.applies["Sigma"]:
        out["Sigma"] = float(sum(abs(a - OCTAHEDRAL) for p, a in
                                 angles.items() if p not in shape.trans))
    if shape.applies["Theta"]:
        out["Theta"] = float(sum(abs(60.0 - t) for group in
                                 twist_angles(centre, ligands, shape)
                                 for t in group))
    return out


# --- s.u.s by first-order propagation ------------------------------------

def propagated_sus(function, points, links, sus):
    """The s.u.s of function(points), an array of values, to first order:
    points (k x 3, Cartesian) move with parameters, point j through
    links[j] = (b, D), D (3 x 3) the derivative of the point by the three
    parameters of block b; sus[b] the s.u.s of those parameters, taken as
    independent (0 for one that is exact, NaN for one not known, which
    makes every s.u. that depends on the block NaN). The derivatives by
    the points are central differences (STEP Å)."""
    points = np.array(points, dtype=float)
    values = np.asarray(function(points), dtype=float)
    blocks = {}
    for j, (b, jacobian) in enumerate(links):
        for axis in range(3):
            up, down = points.copy(), points.copy()
            up[j, axis] += STEP
            down[j, axis] -= STEP
            slope = (np.asarray(function(up), dtype=float)
                     - np.asarray(function(down), dtype=float)) / (2 * STEP)
            # d value / d parameters of b, through this point
            grad = np.outer(np.asarray(jacobian)[axis], slope)
            blocks[b] = blocks.get(b, 0.0) + grad
    variance = np.zeros(len(values))
    for b, grad in blocks.items():
        s = np.asarray(sus[b], dtype=float).reshape(3, 1)
        variance = variance + np.sum((grad * s) ** 2, axis=0)
    return np.where(np.isfinite(values), np.sqrt(variance), math.nan)
