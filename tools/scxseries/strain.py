"""Strain between unit cells, its principal values and axes.

Every function takes arrays and returns arrays. Cells are n x 6 arrays
(a, b, c in Å; alpha, beta, gamma in degrees); a single cell may be given as
a 6-vector. Tensors are 3 x 3 arrays (n x 3 x 3 for a series); the six
independent components of a symmetric tensor are taken in the order of
COMPONENTS.

The default route needs no orthogonalisation convention: a cell enters only
through its metric tensor G = L^T L (L holding the cell vectors a, b, c as
columns in any Cartesian frame), and the one Cartesian frame used is the one
that the reference metric itself defines, L0 = the upper-triangular
Cholesky factor of G0 (G0 = L0^T L0). With F = L L0^-1 the right
Cauchy-Green tensor is

    F^T F = L0^-T G L0^-1,

which depends on the row's cell only through G. Principal axes are then
written in crystal coordinates of the reference cell, [u v w] = L0^-1 v,
so that no frame is left in any number that leaves this module.

The web service's own conventions (an orthogonalisation matrix M and its
strain e = I - M0^-1 Mn) are here as well, for the --pascal modes.
"""

import itertools

from scxseries.packages import np

# The six components of a symmetric tensor, in this order everywhere:
# 11, 22, 33, 23, 13, 12.
COMPONENTS = ((0, 0), (1, 1), (2, 2), (1, 2), (0, 2), (0, 1))
COMPONENT_NAMES = ("E11", "E22", "E33", "E23", "E13", "E12")

# The finite-strain measures offered. Lagrangian (Green-Lagrange):
# E = (F^T F - I)/2, the strain of thermal expansion studies. Hencky
# (logarithmic): E = 1/2 ln(F^T F), whose derivative is the true linear
# coefficient (1/l)(dl/dx) at every strain reached, used for pressure.
LAGRANGIAN = "lagrangian"
HENCKY = "hencky"
STRAINS = (LAGRANGIAN, HENCKY)

# How principal axes are followed from row to row: against one fixed row (the
# web service follows them against its second row) or each row against the
# one before it (slowly turning axes stay followed).
FOLLOW_FIXED = "fixed"
FOLLOW_PREVIOUS = "previous"

# Steps of the central differences by which cell s.u.s are propagated: a
# relative step for the lengths, an absolute one (degrees) for the angles.
# Strains are smooth in the cell; these steps keep truncation and rounding
# errors near 1e-10 relative, far below any cell s.u.
LENGTH_STEP = 1e-6
ANGLE_STEP = 1e-4


# Components of a unit direction that differ by less than this count as
# equally large when the sign of a direction is chosen ([1 0 -1] and
# [-1 0 1] are the same axis; rounding must not choose between them).
TIE = 1e-9


def _cells(cell):
    return np.asarray(cell, dtype=float).reshape(-1, 6)


def metric(cell):
    """Metric tensors G (n x 3 x 3, Å²) of cells."""
    cell = _cells(cell)
    a, b, c = cell[:, 0], cell[:, 1], cell[:, 2]
    ca, cb, cg = np.cos(np.radians(cell[:, 3:6])).T
    g = np.empty((len(cell), 3, 3))
    g[:, 0, 0], g[:, 1, 1], g[:, 2, 2] = a * a, b * b, c * c
    g[:, 0, 1] = g[:, 1, 0] = a * b * cg
    g[:, 0, 2] = g[:, 2, 0] = a * c * cb
    g[:, 1, 2] = g[:, 2, 1] = b * c * ca
    return g


def basis(g):
    """Cell vectors as columns in the frame a metric defines by itself.

    L is the upper-triangular Cholesky factor with L^T L = G (a along x, b in
    the x-y plane): fixed by G alone, so no convention is chosen here.
    Accepts one metric (3 x 3) or a stack (n x 3 x 3) and returns the same
    shape. Raises numpy.linalg.LinAlgError for a metric that is not positive
    definite (angles that make no cell)."""
    g = np.asarray(g, dtype=float)
    return np.swapaxes(np.linalg.cholesky(g), -1, -2)


def cauchy_green(g, g0):
    """Right Cauchy-Green tensors C = F^T F = L0^-T G L0^-1 of metrics g
    (n x 3 x 3) against the reference metric g0 (3 x 3), in the reference's
    own frame (basis(g0))."""
    l0inv = np.linalg.inv(basis(g0))
    return np.swapaxes(l0inv, -1, -2) @ np.asarray(g, dtype=float) @ l0inv


def _symmetric_function(c, fn):
    w, v = np.linalg.eigh(c)
    return (v * fn(w)[..., None, :]) @ np.swapaxes(v, -1, -2)


def strain_of(c, kind=LAGRANGIAN):
    """Strain tensors of Cauchy-Green tensors c (n x 3 x 3)."""
    c = np.asarray(c, dtype=float)
    if kind == LAGRANGIAN:
        return (c - np.eye(3)) / 2
    if kind == HENCKY:
        return _symmetric_function(c, np.log) / 2
    raise ValueError("unknown strain %r (one of %s)" % (kind, STRAINS))


def strain(cell, reference, kind=LAGRANGIAN):
    """Strain tensors (n x 3 x 3) of cells against the reference cell, in
    the reference's own frame (basis(metric(reference)))."""
    g0 = metric(reference)[0]
    return strain_of(cauchy_green(metric(cell), g0), kind)


def components(t):
    """The six components (..., 6) of symmetric tensors (..., 3, 3)."""
    t = np.asarray(t, dtype=float)
    return np.stack([t[..., i, j] for i, j in COMPONENTS], axis=-1)


def tensor(comp):
    """Symmetric tensors (..., 3, 3) from their six components (..., 6)."""
    comp = np.asarray(comp, dtype=float)
    t = np.empty(comp.shape[:-1] + (3, 3))
    for k, (i, j) in enumerate(COMPONENTS):
        t[..., i, j] = t[..., j, i] = comp[..., k]
    return t


def principal(t):
    """Eigenvalues (ascending, ..., 3) and unit eigenvectors (columns,
    ..., 3, 3) of symmetric tensors."""
    return np.linalg.eigh(np.asarray(t, dtype=float))


def eigenvalue_gradient(v):
    """d(lambda_i)/d(component k) of a symmetric tensor: for the unit
    eigenvector v_i, v_i^T dT v_i to first order, so the diagonal components
    weigh v_a^2 and the off-diagonal ones (each standing for two elements)
    2 v_a v_b. v: eigenvectors as columns (3 x 3); returns 3 x 6."""
    v = np.asarray(v, dtype=float)
    grad = np.empty((3, 6))
    for k, (a, b) in enumerate(COMPONENTS):
        grad[:, k] = v[a, :] * v[b, :] * (1 if a == b else 2)
    return grad


def eigenvalue_su(v, cov):
    """First-order s.u.s (3) of the eigenvalues of a symmetric tensor whose
    six components have the covariance cov (6 x 6); v its eigenvectors."""
    grad = eigenvalue_gradient(v)
    var = np.einsum("ik,kl,il->i", grad, np.asarray(cov, dtype=float), grad)
    return np.sqrt(np.maximum(var, 0.0))


def crystal_direction(v, frame):
    """Directions in crystal coordinates of a cell: [u v w] = frame^-1 v
    for Cartesian vectors v (columns, 3 x k) in the frame whose cell vectors
    are the columns of frame (3 x 3). Each is normalised to u^2 + v^2 + w^2
    = 1 with its largest component (in size) positive. Returns 3 x k."""
    uvw = np.linalg.solve(np.asarray(frame, dtype=float),
                          np.asarray(v, dtype=float))
    return normalise_direction(uvw)


def normalise_direction(uvw):
    """Columns scaled to unit length with the largest component (in size)
    positive; of components equal in size within TIE the first decides."""
    uvw = np.array(uvw, dtype=float)
    uvw /= np.linalg.norm(uvw, axis=0)
    size = np.abs(uvw)
    first = np.argmax(size >= size.max(axis=0) - TIE, axis=0)
    largest = uvw[first, np.arange(uvw.shape[1])]
    return uvw * np.where(largest < 0, -1.0, 1.0)


def angles_to_axes(v, frame):
    """Angles in degrees (k x 3) between the Cartesian vectors v (columns,
    3 x k) and the cell vectors a, b, c (columns of frame)."""
    v = np.asarray(v, dtype=float)
    frame = np.asarray(frame, dtype=float)
    cos = (v.T @ frame) / np.outer(np.linalg.norm(v, axis=0),
                                   np.linalg.norm(frame, axis=0))
    return np.degrees(np.arccos(np.clip(cos, -1.0, 1.0)))


# The six orderings of three axes.
PERMUTATIONS = tuple(itertools.permutations(range(3)))


def best_permutation(v_ref, v):
    """The ordering p of the columns of v that matches those of v_ref best:
    the largest sum over i of |v_ref_i . v_p(i)|."""
    overlap = np.abs(np.asarray(v_ref).T @ np.asarray(v))
    scores = [sum(overlap[i, p[i]] for i in range(3)) for p in PERMUTATIONS]
    return PERMUTATIONS[int(np.argmax(scores))]


def follow(values, vectors, anchor=0, against=FOLLOW_FIXED):
    """Principal values and axes of a series, followed from row to row.

    values (n x 3) and vectors (n x 3 x 3, eigenvectors as columns) as
    principal() returns them. At the anchor row the axes are ordered by
    value, ascending. Every other row takes the permutation of its axes that
    matches best (best_permutation) either the anchor row's (FOLLOW_FIXED)
    or its neighbour's nearer the anchor (FOLLOW_PREVIOUS). Each vector's
    sign is turned to agree with the vector it was matched with, so that a
    followed axis does not flip. Returns reordered copies (values, vectors).
    """
    values = np.array(values, dtype=float)
    vectors = np.array(vectors, dtype=float)
    order = np.argsort(values[anchor], kind="stable")
    values[anchor] = values[anchor][order]
    vectors[anchor] = vectors[anchor][:, order]
    n = len(values)
    if against == FOLLOW_FIXED:
        walk = [(i, anchor) for i in range(n) if i != anchor]
    elif against == FOLLOW_PREVIOUS:
        walk = ([(i, i - 1) for i in range(anchor + 1, n)]
                + [(i, i + 1) for i in range(anchor - 1, -1, -1)])
    else:
        raise ValueError("unknown way to follow axes %r" % (against,))
    for i, j in walk:
        p = list(best_permutation(vectors[j], vectors[i]))
        values[i] = values[i][p]
        vectors[i] = vectors[i][:, p]
        signs = np.sign(np.sum(vectors[i] * vectors[j], axis=0))
        vectors[i] *= np.where(signs < 0, -1.0, 1.0)
    return values, vectors


def jacobian(fn, cell):
    """Central-difference derivatives of fn (n x 6 cells -> n x k) with
    respect to each cell parameter: n x k x 6."""
    cell = _cells(cell)
    steps = np.where(np.arange(6) < 3, LENGTH_STEP * cell, ANGLE_STEP)
    columns = []
    for p in range(6):
        up, down = cell.copy(), cell.copy()
        up[:, p] += steps[:, p]
        down[:, p] -= steps[:, p]
        columns.append((np.asarray(fn(up)) - np.asarray(fn(down)))
                       / (2 * steps[:, p])[:, None])
    return np.stack(columns, axis=-1)


def propagate(fn, cell, cell_su):
    """First-order covariance (n x k x k) of fn's k outputs for cells whose
    six parameters are independent with s.u.s cell_su (n x 6)."""
    j = jacobian(fn, cell)
    var = np.asarray(cell_su, dtype=float).reshape(-1, 6) ** 2
    return np.einsum("nkp,np,nlp->nkl", j, var, j)


def strain_covariance(cell, cell_su, reference, kind=LAGRANGIAN):
    """Covariance (n x 6 x 6) of the six strain components of each cell
    against the reference, from that cell's own s.u.s to first order; the
    reference defines the frame and is held fixed."""
    return propagate(lambda c: components(strain(c, reference, kind)),
                     cell, cell_su)


# The web service's orthogonalisation and strain.

def pascal_m(cell):
    """The web service's orthogonalisation M (n x 3 x 3), which maps
    Cartesian to fractional coordinates, with c along z, a* along x and b in
    the y-z plane. With cos(gamma*) = (cos alpha cos beta - cos gamma) /
    (sin alpha sin beta) its rows are
      [1/(a sin beta sin gamma*), 0, 0],
      [cos gamma*/(b sin alpha sin gamma*), 1/(b sin alpha), 0],
      [-(cos alpha cos gamma*/sin alpha + cos beta/sin beta)/(c sin gamma*),
       -cos alpha/(c sin alpha), 1/c]."""
    cell = _cells(cell)
    a, b, c = cell[:, 0], cell[:, 1], cell[:, 2]
    al, be, ga = np.radians(cell[:, 3:6]).T
    cgs = (np.cos(al) * np.cos(be) - np.cos(ga)) / (np.sin(al) * np.sin(be))
    sgs = np.sqrt(1 - cgs * cgs)
    m = np.zeros((len(cell), 3, 3))
    m[:, 0, 0] = 1 / (a * np.sin(be) * sgs)
    m[:, 1, 0] = cgs / (b * np.sin(al) * sgs)
    m[:, 1, 1] = 1 / (b * np.sin(al))
    m[:, 2, 0] = -(np.cos(al) * cgs / np.sin(al)
                   + np.cos(be) / np.sin(be)) / (c * sgs)
    m[:, 2, 1] = -np.cos(al) / (c * np.sin(al))
    m[:, 2, 2] = 1 / c
    return m


def pascal_strain(cell, reference):
    """The web service's strain of cells against the reference cell:
    e = I - M0^-1 Mn and epsilon = (e + e^T + e e^T)/2, in its Cartesian
    frame. Returns epsilon (n x 3 x 3)."""
    m0 = pascal_m(reference)[0]
    e = np.eye(3) - np.linalg.solve(m0, pascal_m(cell))
    et = np.swapaxes(e, -1, -2)
    return (e + et + e @ et) / 2


# The rate of deformation of a series whose Lagrangian strain E(x) is a
# smooth function of x (temperature): with F^T F = I + 2E, a line element
# dx = F dX has |dx|^2 = dX^T (I + 2E) dX, so d|dx|^2/dx = 2 dX^T (dE/dx) dX
# and (1/l)(dl/dx) along the unit direction n of the deformed crystal is
# n^T F^-T (dE/dx) F^-1 n. F is fixed by E up to a rotation, which turns the
# tensor and its axes alike; the rotation-free F = U = (I + 2E)^(1/2) is
# taken, so that the tensor is written in the reference's frame.

def inverse_stretch(e):
    """U^-1 = (I + 2E)^(-1/2) of Lagrangian strains e (..., 3, 3): the
    inverse of the symmetric stretch that gives them."""
    return _symmetric_function(np.eye(3) + 2 * np.asarray(e, dtype=float),
                               lambda c: 1 / np.sqrt(c))


def rate_of_deformation(e, e_dot):
    """D = U^-1 (dE/dx) U^-1 (..., 3, 3) at the strains e with the
    derivatives e_dot (both ..., 3, 3): (1/l)(dl/dx) along a unit direction
    n is n^T D n, its trace (1/V)(dV/dx)."""
    w = inverse_stretch(e)
    return w @ np.asarray(e_dot, dtype=float) @ w


def rate_of_deformation_jacobian(e, e_dot):
    """First-order derivatives of the six components of D =
    rate_of_deformation(e, e_dot) of one tensor (e, e_dot 3 x 3) with
    respect to the six components of e and of e_dot: (by_e, by_e_dot), each
    6 x 6 with [m, k] = dD_m/d(component k).

    D is linear in e_dot: dD = W dE' W (W = U^-1). For W = f(C) with
    C = I + 2E and f(c) = c^(-1/2), in the eigenbasis of C (values c_k,
    u_k = sqrt(c_k)) dW has the elements (Q^T dC Q)_kl times the divided
    difference (f(c_k) - f(c_l))/(c_k - c_l) = -1/(u_k u_l (u_k + u_l)),
    which is f'(c_k) = -1/(2 u_k^3) at k = l, with no cancellation when two
    values meet."""
    e = np.asarray(e, dtype=float)
    e_dot = np.asarray(e_dot, dtype=float)
    c, q = np.linalg.eigh(np.eye(3) + 2 * e)
    u = np.sqrt(c)
    w = (q / u) @ q.T
    divided = -1 / (np.outer(u, u) * (u[:, None] + u[None, :]))
    by_e = np.empty((6, 6))
    by_e_dot = np.empty((6, 6))
    for k in range(6):
        unit = tensor(np.eye(6)[k])  # both elements of an off-diagonal one
        dw = q @ ((q.T @ (2 * unit) @ q) * divided) @ q.T
        by_e[:, k] = components(dw @ e_dot @ w + w @ e_dot @ dw)
        by_e_dot[:, k] = components(w @ unit @ w)
    return by_e, by_e_dot


# Cells, lengths and volumes of a deformed series.

def deformed_frame(ref, cell):
    """The cell's vectors (columns) in the reference's own frame, up to a
    rotation: L0 times the stretch sqrt(C) expressed back."""
    c = cauchy_green(metric(cell), metric(ref)[0])[0]
    w, v = np.linalg.eigh(c)
    stretch = (v * np.sqrt(w)) @ v.T
    return stretch @ basis(metric(ref)[0])


def length_change(e, directions):
    """Relative changes of length sqrt(1 + 2 m^T E m) - 1 (n x k) along the
    unit directions m (columns, 3 x k) of the reference under the
    Lagrangian strains e (n x 3 x 3)."""
    return np.sqrt(1 + 2 * np.einsum("ki,nkl,li->ni", directions, e,
                                     directions)) - 1


def volumes_of(cell):
    """Volumes from cells (for rows whose table gives none)."""
    return np.sqrt(np.linalg.det(metric(cell)))
