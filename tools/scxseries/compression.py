"""Subcommand compression: principal compressibilities and equations of state
of a pressure series.

The numbers are computed in compute(), which takes the cells and returns a
Result; format_result() writes the table that the subcommand prints and
draw()/draw_indicatrix() the figures, so that the report shows exactly the
same numbers.

Pressures are in GPa, compressibilities in TPa^-1 (10^-3 GPa^-1), bulk moduli
in GPa, volumes in cubic angstrom.
"""

import math
import warnings

import matplotlib

matplotlib.use("Agg")  # files only, no window: needs no display

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy.optimize import OptimizeWarning, curve_fit, least_squares

from scxseries import expansion  # noqa: E402
from scxseries import indicatrix  # noqa: E402
from scxseries import strain as st  # noqa: E402
from scxseries.errors import InputError  # noqa: E402
from scxseries.plot import check_figure_name, save_figure  # noqa: E402
from scxseries.files import check_outputs  # noqa: E402
from scxseries.tables import parse_cells, read_text, write_table  # noqa: E402

# Four parameters are fitted to each principal strain: five rows leave one
# degree of freedom, the least for which the residuals say anything.
MIN_ROWS = 5
# Compressibilities are printed in TPa^-1; pressures are read in GPa.
PER_TPA = 1e3
# The second-order Birch-Murnaghan equation fixes B' = 4 (its Taylor series
# in the Eulerian strain stops after the first term).
BP_SECOND_ORDER = 4.0
# The output's number format, from the issue that defined the table.
NUMBER = "%.4f"

# The web service's start values and bounds of the empirical fit, in its own
# parameter order (eps0, lambda, pc, nu): eps0 starts at the straight line's
# slope and lambda at its intercept (the web service's order, kept as it is),
# pc a thousandth of a GPa below the lowest pressure, nu at 1/2.
PASCAL_PC_OFFSET = 0.001
PASCAL_NU_START = 0.5
PASCAL_LIMIT = 1000.0

# The default empirical fit solves for eps0 and lambda (linear) at each
# (pc, nu) and searches (pc, nu) within these limits. The form has two
# limits without a finite optimum, both met by real axes: nu -> 0 with
# lambda -> infinity (e = a + b ln(p - pc), an axis that stiffens as
# 1/(B + B' p)) and pc -> -infinity (a nearly straight strain). The search
# stops there, where K no longer changes: nu no smaller than NU_MIN, pc no
# further below the lowest pressure than PC_FAR times the pressure range,
# and no nearer than PC_NEAR times it (pc lies below every pressure).
NU_MIN = 1e-3
NU_MAX = 10.0
PC_FAR = 100.0
PC_NEAR = 1e-4
# The search's tolerances (relative, on the residuals, the step and the
# gradient): tighter than least_squares' defaults (1e-8), which stop on a
# flat valley floor far from its lowest point when the data fit well.
TOLERANCE = 1e-14
MAX_EVALUATIONS = 2000
# Start values of that search: the best of a grid, pc below the lowest
# pressure by these fractions of the pressure range, and these nu.
START_PC_FRACTIONS = (1e-3, 1e-2, 0.1, 0.3, 1.0, 3.0, 10.0)
START_NUS = (0.1, 0.2, 0.35, 0.5, 0.7, 1.5, 2.0)

DEFAULT = "default"
PASCAL = "pascal"


class FitFailure(Exception):
    """A fit that did not converge; the message names the axis or the
    equation."""


# The empirical form and its derivative.

def empirical(p, eps0, lam, pc, nu):
    """e(p) = eps0 + lambda (p - pc)^nu; pc lies below every p."""
    return eps0 + lam * np.power(np.maximum(np.asarray(p, float) - pc, 0.0),
                                 nu)


def compressibility(p, params, cov=None):
    """K(p) = -de/dp = -lambda nu (p - pc)^(nu - 1) in TPa^-1 at pressures p
    (GPa), and, when the 4 x 4 covariance of (eps0, lambda, pc, nu) is given,
    its first-order s.u.: the gradient of K with respect to the parameters
    is (0, -nu x^(nu-1), lambda nu (nu-1) x^(nu-2),
    -lambda x^(nu-1) (1 + nu ln x)) with x = p - pc. Returns (K, su); su is
    None without cov."""
    _, lam, pc, nu = params
    x = np.asarray(p, dtype=float) - pc
    with np.errstate(divide="ignore", invalid="ignore"):
        k = -lam * nu * np.power(x, nu - 1)
        if cov is None:
            return k * PER_TPA, None
        grad = np.stack([np.zeros_like(x),
                         -nu * np.power(x, nu - 1),
                         lam * nu * (nu - 1) * np.power(x, nu - 2),
                         -lam * np.power(x, nu - 1) * (1 + nu * np.log(x))],
                        axis=-1)
        var = np.einsum("...i,ij,...j->...", grad, np.asarray(cov), grad)
    return k * PER_TPA, np.sqrt(np.maximum(var, 0.0)) * PER_TPA


# The equations of state, p(V) in GPa.

def _eta(v, v0):
    return np.power(v0 / np.asarray(v, dtype=float), 1.0 / 3.0)


def bm2(v, v0, b0):
    """Second-order Birch-Murnaghan: p = 3/2 B0 (eta^7 - eta^5),
    eta = (V0/V)^(1/3)."""
    eta = _eta(v, v0)
    return 1.5 * b0 * (eta**7 - eta**5)


def bm3(v, v0, b0, bp):
    """Third-order Birch-Murnaghan: the second order times
    [1 + 3/4 (B' - 4)(eta^2 - 1)]."""
    eta = _eta(v, v0)
    return 1.5 * b0 * (eta**7 - eta**5) * (1 + 0.75 * (bp - 4) * (eta**2 - 1))


def bm3_pc(v, v0, b0, bp, pc):
    """Third-order Birch-Murnaghan referred to a phase transition at pc
    (V0, B0, B' the values at pc):
    p = eta^5 [pc - 1/2 (3 B0 - 5 pc)(1 - eta^2)
               + 9/8 B0 (B' - 4 + 35 pc/(9 B0))(1 - eta^2)^2]."""
    eta = _eta(v, v0)
    s = 1 - eta**2
    return eta**5 * (pc - 0.5 * (3 * b0 - 5 * pc) * s
                     + 9.0 / 8.0 * b0 * (bp - 4 + 35 * pc / (9 * b0)) * s**2)


# Fits.

def _curve_fit(name, fn, x, y, start, sigma, absolute, **options):
    """curve_fit that turns a fit without a result into FitFailure naming
    what was fitted. Returns (params, covariance); a covariance that cannot
    be estimated is all NaN."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", OptimizeWarning)
            warnings.simplefilter("ignore", RuntimeWarning)
            params, cov = curve_fit(fn, x, y, p0=start, sigma=sigma,
                                    absolute_sigma=absolute, **options)
    except (RuntimeError, ValueError, np.linalg.LinAlgError) as e:
        raise FitFailure("the fit of %s did not converge (%s)"
                         % (name, str(e).split("\n")[0]))
    if not np.all(np.isfinite(params)) or not np.all(
            np.isfinite(fn(x, *params))):
        raise FitFailure("the fit of %s did not converge (it ended at "
                         "parameters that give no finite curve)" % name)
    cov = np.asarray(cov, dtype=float)
    if not np.all(np.isfinite(cov)):
        cov = np.full(cov.shape, math.nan)
    return np.asarray(params, dtype=float), cov


def _linear_part(p, e, sw, pc, nu):
    """eps0 and lambda that fit best at fixed (pc, nu), and the weighted
    residuals; sw are the square roots of the weights."""
    a = np.stack([np.ones_like(p), np.power(p - pc, nu)], axis=1)
    coef = np.linalg.lstsq(a * sw[:, None], e * sw, rcond=None)[0]
    return coef, (a @ coef - e) * sw


def empirical_jacobian(p, params):
    """d e(p)/d(eps0, lambda, pc, nu): n x 4."""
    _, lam, pc, nu = params
    x = np.asarray(p, dtype=float) - pc
    xn = np.power(x, nu)
    return np.stack([np.ones_like(x), xn, -lam * nu * xn / x,
                     lam * xn * np.log(x)], axis=1)


def fit_empirical(name, p, e, su=None):
    """The default fit of e(p) = eps0 + lambda (p - pc)^nu.

    eps0 and lambda follow by linear least squares at each (pc, nu); (pc,
    nu) are searched by a bounded trust-region fit within the limits above,
    from the best point of the start grid. With s.u.s (every one positive)
    the weights are 1/su^2 and the covariance (J^T W J)^-1 comes from them;
    without, the fit is unweighted and the covariance is scaled by the
    residual variance. Returns (params, cov, at_limit) with at_limit the
    name of a limit the search stopped at, or None."""
    p = np.asarray(p, dtype=float)
    e = np.asarray(e, dtype=float)
    w = np.ones_like(p) if su is None else 1.0 / np.asarray(su) ** 2
    sw = np.sqrt(w)
    pmin, span = p.min(), np.ptp(p)
    lower, upper = [PC_NEAR * span, NU_MIN], [PC_FAR * span, NU_MAX]
    best = None
    for fraction in START_PC_FRACTIONS:
        for nu in START_NUS:
            ssr = np.sum(_linear_part(p, e, sw, pmin - fraction * span,
                                      nu)[1] ** 2)
            if best is None or ssr < best[0]:
                best = (ssr, [fraction * span, nu])
    # The search runs over the distance d = lowest p - pc and nu.
    with np.errstate(all="ignore"):
        try:
            res = least_squares(
                lambda q: _linear_part(p, e, sw, pmin - q[0], q[1])[1],
                np.clip(best[1], lower, upper), bounds=(lower, upper),
                x_scale=[span, 1.0], method="trf", ftol=TOLERANCE,
                xtol=TOLERANCE, gtol=TOLERANCE, max_nfev=MAX_EVALUATIONS)
        except (ValueError, np.linalg.LinAlgError) as ex:
            raise FitFailure("the fit of %s did not converge (%s)"
                             % (name, ex))
        if res.status <= 0 or not np.all(np.isfinite(res.x)):
            raise FitFailure("the fit of %s did not converge (%s)"
                             % (name, res.message))
        d, nu = res.x
        coef, r = _linear_part(p, e, sw, pmin - d, nu)
        params = np.array([coef[0], coef[1], pmin - d, nu])
        j = empirical_jacobian(p, params) * sw[:, None]
        cov = np.linalg.pinv(j.T @ j)
    if su is None:
        cov = cov * np.sum(r**2) / (len(p) - len(params))
    if not np.all(np.isfinite(params)) or not np.all(np.isfinite(r)):
        raise FitFailure("the fit of %s did not converge (it ended at "
                         "parameters that give no finite curve)" % name)
    at_limit = None
    for value, limit, label in ((d, lower[0], "pc = lowest p - %g GPa"),
                                (d, upper[0], "pc = lowest p - %g GPa"),
                                (nu, lower[1], "nu = %g"),
                                (nu, upper[1], "nu = %g")):
        if abs(value - limit) <= 1e-3 * abs(limit):
            at_limit = label % limit
    return params, cov, at_limit


def fit_empirical_pascal(name, p, e, sigp, line_slope, line_intercept):
    """The web service's empirical fit: start (eps0, lambda, pc, nu) =
    (slope, intercept, lowest p - 0.001, 0.5), bounds eps0 and lambda in
    [-1000, 1000], pc in [-1000, lowest p], nu in [0, 1000], trust-region
    least squares with sigma = sigp and the covariance scaled by the
    residuals. Returns (params, cov)."""
    p = np.asarray(p, dtype=float)
    pmin = p.min()
    start = [line_slope, line_intercept, pmin - PASCAL_PC_OFFSET,
             PASCAL_NU_START]
    lower = [-PASCAL_LIMIT, -PASCAL_LIMIT, -PASCAL_LIMIT, 0.0]
    upper = [PASCAL_LIMIT, PASCAL_LIMIT, pmin, PASCAL_LIMIT]
    # The bounded fit needs a start inside the bounds.
    start = list(np.clip(start, lower, upper))
    return _curve_fit(name, empirical, p, np.asarray(e, dtype=float), start,
                      sigp, False, method="trf", bounds=(lower, upper))


def _eos_start_line(p, v, p_at):
    """(V, B) at pressure p_at from the straight line V(p) through the
    points: V on the line there and B = -V/slope."""
    slope, intercept = np.polyfit(p, v, 1)
    v_at = intercept + slope * p_at
    return v_at, -v_at / slope


def _effective_sigma(fn, params, v, p_su, v_su):
    """s.u.s of p for a fit of p(V): sqrt(su(p)^2 + (dp/dV su(V))^2), the
    slope taken from the curve fitted so far; absent s.u.s count as zero."""
    h = 1e-6 * v
    dpdv = (fn(v + h, *params) - fn(v - h, *params)) / (2 * h)
    return np.sqrt(np.nan_to_num(p_su) ** 2 + (dpdv * np.nan_to_num(v_su)) ** 2)


def _fit_eos_default(name, fn, p, v, p_su, v_su, start):
    """The default fit of p(V): unweighted first; then, when every point has
    an s.u. from su(p) and su(V) (effective variance, the slope from the
    first fit), weighted by them with the covariance from the weights.
    Returns (params, cov, weighted)."""
    params, cov = _curve_fit(name, fn, v, p, start, None, False, method="lm")
    sigma = _effective_sigma(fn, params, v, p_su, v_su)
    if np.all(np.isfinite(sigma)) and np.all(sigma > 0):
        params, cov = _curve_fit(name, fn, v, p, params, sigma, True,
                                 method="lm")
        return params, cov, True
    return params, cov, False


class Eos:
    """One equation of state: name (BM2, BM3, BM3pc), B0 and its s.u. (GPa),
    V0 and its s.u. (cubic angstrom), Bp and its s.u. (NaN for the fixed
    B' = 4), pc (GPa, 0 for the forms referred to zero pressure), and
    curve(v), the fitted p(V)."""

    def __init__(self, name, fn, params, cov, pc=0.0):
        self.name = name
        su = np.sqrt(np.maximum(np.diag(cov), 0.0))
        self.v0, self.b0 = params[0], params[1]
        self.v0_su, self.b0_su = su[0], su[1]
        if len(params) > 2:
            self.bp, self.bp_su = params[2], su[2]
        else:
            self.bp, self.bp_su = BP_SECOND_ORDER, math.nan
        self.pc = pc
        self._fn, self._params = fn, params

    def curve(self, v):
        return self._fn(v, *self._params)


def _pc_start(p, v, bm3_eos, pc):
    """A start for the form referred to pc: V0 at pc on the straight line
    V(p), B0 = B0 + B' pc and B' of the third-order fit."""
    return [_eos_start_line(p, v, pc)[0], bm3_eos.b0 + bm3_eos.bp * pc,
            bm3_eos.bp]


def fit_eos_default(p, v, p_su, v_su, pc=None):
    """BM2, BM3 (and BM3pc when pc is given) fitted as p(V) by
    Levenberg-Marquardt, started from the straight line V(p) (V0 at zero
    pressure, B0 = -V0/slope, B' = 4; BM3 from BM2's result). Returns
    ([Eos], weighted)."""
    v0, b0 = _eos_start_line(p, v, 0.0)
    params2, cov2, weighted = _fit_eos_default("BM2", bm2, p, v, p_su, v_su,
                                               [v0, b0])
    params3, cov3, _ = _fit_eos_default("BM3", bm3, p, v, p_su, v_su,
                                        [params2[0], params2[1],
                                         BP_SECOND_ORDER])
    eos = [Eos("BM2", bm2, params2, cov2), Eos("BM3", bm3, params3, cov3)]
    if pc is not None:
        def fn(vv, v0, b0, bp):
            return bm3_pc(vv, v0, b0, bp, pc)

        params, cov, _ = _fit_eos_default("BM3pc", fn, p, v, p_su, v_su,
                                          _pc_start(p, v, eos[1], pc))
        eos.append(Eos("BM3pc", fn, params, cov, pc))
    return eos, weighted


def fit_eos_pascal(p, v, sigp, pc=None):
    """The web service's fits of p(V): Levenberg-Marquardt without bounds,
    sigma = sigp, covariance scaled by the residuals. BM2 starts from
    V0 = the first V and B0 = -V_first (p_last - p_first)/(V_last -
    V_first); BM3 from BM2's result and B' = that B0 guess/(p_last -
    p_first). The form referred to pc (not one of the web service's) starts
    as in the default. Returns [Eos]."""
    b0_guess = -v[0] * (p[-1] - p[0]) / (v[-1] - v[0])
    params2, cov2 = _curve_fit("BM2", bm2, v, p, [v[0], b0_guess], sigp,
                               False, method="lm")
    params3, cov3 = _curve_fit("BM3", bm3, v, p,
                               [params2[0], params2[1],
                                b0_guess / (p[-1] - p[0])],
                               sigp, False, method="lm")
    eos = [Eos("BM2", bm2, params2, cov2), Eos("BM3", bm3, params3, cov3)]
    if pc is not None:
        def fn(vv, v0, b0, bp):
            return bm3_pc(vv, v0, b0, bp, pc)

        params, cov = _curve_fit("BM3pc", fn, v, p,
                                 _pc_start(p, v, eos[1], pc), sigp,
                                 False, method="lm")
        eos.append(Eos("BM3pc", fn, params, cov, pc))
    return eos


def volume_compressibility(p, v, v_su, p_ref):
    """The default linear compressibility of V: the straight line
    V = V0 + slope (p - p_ref), weighted by 1/su(V)^2 with the covariance
    from the weights when every s.u. is positive, else unweighted with the
    covariance scaled by the residual variance; K = -slope/V0 in TPa^-1
    (V0 the line's value at the reference pressure), its s.u. to first
    order with the covariance of V0 and slope. Returns (K, su)."""
    p = np.asarray(p, dtype=float)
    v = np.asarray(v, dtype=float)
    v_su = np.asarray(v_su, dtype=float)
    weighted = bool(np.all(np.isfinite(v_su)) and np.all(v_su > 0))
    w = 1.0 / v_su**2 if weighted else np.ones_like(p)
    x = np.stack([np.ones_like(p), p - p_ref], axis=1)
    cov = np.linalg.inv(x.T @ (w[:, None] * x))
    v0, slope = cov @ (x.T @ (w * v))
    if not weighted:
        cov = cov * np.sum((v - x @ [v0, slope]) ** 2) / (len(p) - 2)
    grad = np.array([slope / v0**2, -1 / v0])
    return -slope / v0 * PER_TPA, math.sqrt(grad @ cov @ grad) * PER_TPA


class Axis:
    """One principal axis: name (X1, X2, X3); strain and strain_su (the
    principal strain at every row, its s.u. or None); params and cov of the
    empirical fit (eps0, lambda, pc, nu); k and k_su at every row (TPa^-1);
    k_middle, k_middle_su; uvw, the direction in crystal coordinates at the
    middle row; vector, the same as a Cartesian unit vector in the frame of
    Result.frame."""


class Result:
    """What compute() finds. Arrays run over the rows in the order used
    (pressure order by default, input order with --pascal):

    method (DEFAULT or PASCAL), p, p_su, line (input line numbers), cell,
    volume, volume_su; reference and middle (row indices); weighted (the
    principal strains fitted with weights from the cell s.u.s);
    eos_weighted; axes (three Axis); volume_k, volume_k_su (TPa^-1);
    eos (list of Eos); frame (3 x 3, the middle row's cell vectors as
    columns in the Cartesian frame of the axes' vectors).
    """

    @property
    def k_middle(self):
        return np.array([a.k_middle for a in self.axes])

    @property
    def vectors(self):
        return np.stack([a.vector for a in self.axes], axis=1)


def _check(cells):
    if len(cells) < MIN_ROWS:
        raise InputError("the series has %d rows; the fits need at least %d"
                         % (len(cells), MIN_ROWS))
    for i in range(len(cells)):
        if not math.isfinite(cells.x[i]):
            raise InputError("line %d: the pressure is not a finite number"
                             % cells.line[i])
        if not np.all(np.isfinite(cells.cell[i])) or np.any(
                cells.cell[i, :3] <= 0):
            raise InputError("line %d: the cell is not a cell" % cells.line[i])
    try:
        np.linalg.cholesky(st.metric(cells.cell))
    except np.linalg.LinAlgError:
        bad = next(i for i, g in enumerate(st.metric(cells.cell))
                   if np.any(np.linalg.eigvalsh(g) <= 0))
        raise InputError("line %d: the angles make no cell" % cells.line[bad])
    if np.ptp(cells.x) <= 0:
        raise InputError("the pressure does not vary")


def _middle(n):
    """Row ceil(n/2), counted from one: the middle row."""
    return (n + 1) // 2 - 1


def _axes(names, p, values, su, vectors, fits, middle, uvw):
    axes = []
    for j, name in enumerate(names):
        a = Axis()
        a.name = name
        a.strain = values[:, j]
        a.strain_su = None if su is None else su[:, j]
        a.params, a.cov = fits[j][:2]
        a.limit = fits[j][2] if len(fits[j]) > 2 else None
        a.k, a.k_su = compressibility(p, a.params, a.cov)
        a.k_middle, a.k_middle_su = a.k[middle], a.k_su[middle]
        a.uvw = uvw[:, j]
        a.vector = vectors[middle][:, j]
        axes.append(a)
    return axes


def compute(cells, pascal=False, pc=None):
    """Principal compressibilities and equations of state of a series of
    cells against pressure (tables.Cells; x the pressure in GPa). pc (GPa)
    adds the third-order equation referred to a transition at pc. Raises
    InputError for a series that cannot be fitted and FitFailure for a fit
    that does not converge."""
    _check(cells)
    return (_compute_pascal if pascal else _compute_default)(cells, pc)


def _compute_default(cells, pc):
    r = Result()
    r.method = DEFAULT
    order = np.argsort(cells.x, kind="stable")
    _take(r, cells, order)
    n = len(order)
    r.reference, r.middle = 0, _middle(n)
    ref = r.cell[0]
    e = st.strain(r.cell, ref, st.HENCKY)
    values, vectors = st.principal(e)
    # Followed from the highest pressure, where the axes are best defined,
    # each row against its neighbour; the reference row's strain is zero
    # and its axes are any.
    values, vectors = st.follow(values, vectors, anchor=n - 1,
                                against=st.FOLLOW_PREVIOUS)
    su = None
    if np.all(np.isfinite(r.cell_su)):
        cov = st.strain_covariance(r.cell, r.cell_su, ref, st.HENCKY)
        su = np.array([st.eigenvalue_su(vectors[i], cov[i])
                       for i in range(n)])
        if not np.all(su > 0):
            su = None
    r.weighted = su is not None
    fits = [fit_empirical("X%d" % (j + 1), r.p, values[:, j],
                          None if su is None else su[:, j])
            for j in range(3)]
    frame = st.basis(st.metric(ref)[0])
    uvw = st.crystal_direction(vectors[r.middle], frame)
    axes = _axes(("", "", ""), r.p, values, su, vectors, fits,
                 r.middle, uvw)
    # X1 <= X2 <= X3 by the compressibility at the middle pressure.
    axes.sort(key=lambda a: a.k_middle)
    for j, a in enumerate(axes):
        a.name = "X%d" % (j + 1)
    r.axes = axes
    # The middle cell's vectors in the reference's frame: F L0 = L.
    r.frame = _deformed_frame(ref, r.cell[r.middle])
    r.volume_k, r.volume_k_su = volume_compressibility(
        r.p, r.volume, r.volume_su, r.p[0])
    r.eos, r.eos_weighted = fit_eos_default(r.p, r.volume, r.p_su,
                                            r.volume_su, pc)
    return r


def _deformed_frame(ref, cell):
    """The cell's vectors (columns) in the reference's own frame, up to a
    rotation: L0 times the stretch sqrt(C) expressed back."""
    c = st.cauchy_green(st.metric(cell), st.metric(ref)[0])[0]
    w, v = np.linalg.eigh(c)
    stretch = (v * np.sqrt(w)) @ v.T
    return stretch @ st.basis(st.metric(ref)[0])


def _take(r, cells, order):
    r.line = cells.line[order]
    r.p = cells.x[order]
    r.p_su = cells.x_su[order]
    r.cell = cells.cell[order]
    r.cell_su = cells.cell_su[order]
    r.volume = cells.volume[order]
    r.volume_su = cells.volume_su[order]


def _pascal_sigma(p_su):
    """sigma = sigp, the inverse of the web service's weights as `expansion
    --pascal` takes them (1 where a row has no sigp)."""
    return 1.0 / expansion.pascal_weights(p_su)


def _compute_pascal(cells, pc):
    r = Result()
    r.method = PASCAL
    n = len(cells)
    _take(r, cells, np.arange(n))
    r.reference, r.middle = 0, _middle(n)
    eps = st.pascal_strain(r.cell, r.cell[0])
    values, vectors = st.principal(eps)
    # Ordered by size at the second row and followed against it.
    values, vectors = st.follow(values, vectors, anchor=1,
                                against=st.FOLLOW_FIXED)
    sigma = _pascal_sigma(r.p_su)
    r.weighted = bool(np.all(np.isfinite(r.p_su)) and np.all(r.p_su > 0))
    fits = []
    for j in range(3):
        line = expansion.pascal_line(r.p, values[:, j], r.p_su)
        fits.append(fit_empirical_pascal("X%d" % (j + 1), r.p, values[:, j],
                                         sigma, line.slope, line.intercept))
    m = st.pascal_m(r.cell[r.middle])[0]
    uvw = st.normalise_direction(m @ vectors[r.middle])
    r.axes = _axes(("X1", "X2", "X3"), r.p, values, None, vectors,
                   fits, r.middle, uvw)
    # The cell vectors are the columns of M^-1 (M maps Cartesian to
    # fractional coordinates).
    r.frame = np.linalg.inv(m)
    line = expansion.pascal_line(r.p, r.volume, r.p_su)
    r.volume_k = -line.slope / r.volume[0] * PER_TPA
    r.volume_k_su = line.slope_su / r.volume[0] * PER_TPA
    r.eos = fit_eos_pascal(r.p, r.volume, sigma, pc)
    r.eos_weighted = r.weighted
    return r


# Output.

def number(value):
    """NUMBER, with NaN and infinities written as the cell table writes
    them."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "+Inf" if value > 0 else "-Inf"
    text = NUMBER % value
    # A value that rounds to zero is written without a sign.
    return text[1:] if text.startswith("-") and not float(text) else text


def _row(*values):
    return " ".join(v if isinstance(v, str) else number(v) for v in values)


def format_result(r):
    """The table that the subcommand prints."""
    pascal = r.method == PASCAL
    n = len(r.p)
    lines = ["# principal compressibilities and equations of state"]
    if pascal:
        lines += [
            "# method: the web service's conventions (--pascal): rows in "
            "input order; orthogonalisation c along z, a* along x; "
            "e = I - M0^-1 Mn, strain (e + e^T + e e^T)/2; axes ordered by "
            "size at the second row and followed against it",
            "# reference: the first row, p = %s GPa (line %d)"
            % (number(r.p[0]), r.line[0]),
            "# fits: e(p) = eps0 + lambda*(p - pc)^nu, trust-region least "
            "squares from eps0 = slope and lambda = intercept of the "
            "straight line, pc = lowest p - 0.001, nu = 0.5; %s; "
            "covariance scaled by the residuals"
            % ("sigma = s.u.(p)" if r.weighted else
               "sigma = s.u.(p), 1 where a row has none"),
        ]
    else:
        lines += [
            "# method: logarithmic (Hencky) strain 1/2 ln(F^T F) from the "
            "metric tensors; rows in order of pressure; principal axes "
            "followed each row against its neighbour",
            "# reference: the lowest pressure, p = %s GPa (line %d)"
            % (number(r.p[0]), r.line[0]),
            "# fits: e(p) = eps0 + lambda*(p - pc)^nu, pc <= lowest p, "
            "nu >= 0; %s" % (
                "weights 1/s.u.^2 from the cell s.u.s, s.u.s from the "
                "weights" if r.weighted else
                "unweighted, s.u.s scaled by the residual variance"),
        ]
    lines += [
        "# K = -de/dp in TPa^-1 at the middle row, p = %s GPa (row %d of %d "
        "in %s order), s.u. from the covariance of eps0, lambda, pc, nu "
        "(first order); u v w: the axis in crystal coordinates, "
        "u^2 + v^2 + w^2 = 1, largest component positive"
        % (number(r.p[r.middle]), r.middle + 1, n,
           "input" if pascal else "pressure"),
    ]
    if pascal:
        lines.append("# V: K = -slope/V(first row) of the straight line "
                     "V(p), weights 1/s.u.(p), HC0 s.u.")
    else:
        lines.append("# V: K = -slope/V0 of the straight line V(p), V0 its "
                     "value at the reference; %s" % (
                         "weights 1/s.u.(V)^2" if np.all(r.volume_su > 0)
                         else "unweighted"))
    lines.append(
        "# equations of state p(V): B0 in GPa, V0 in A^3; BM2 fixes "
        "B' = 4; %s" % (
            "Levenberg-Marquardt from V0 = first V, sigma = s.u.(p), "
            "covariance scaled by the residuals" if pascal else
            ("weights from s.u.(p) and s.u.(V) (effective variance)"
             if r.eos_weighted else
             "unweighted, s.u.s scaled by the residual variance")))
    for a in r.axes:
        if a.limit is not None:
            lines.append(
                "# %s: the fit stopped at the limit %s, where the form "
                "approaches %s; K is still defined by the data"
                % (a.name, a.limit, "a + b ln(p - pc)"
                   if a.limit.startswith("nu = %g" % NU_MIN) else
                   "a straight line" if "lowest p - %g" % (PC_FAR)
                   in a.limit else "its edge"))
    lines.append("#axis K su u v w eps0 lambda pc nu")
    for a in r.axes:
        lines.append(_row(a.name, a.k_middle, a.k_middle_su, *a.uvw,
                          *a.params))
    lines.append(_row("V", r.volume_k, r.volume_k_su))
    lines.append("#eos B0 su V0 su Bp su pc")
    for e in r.eos:
        lines.append(_row(e.name, e.b0, e.b0_su, e.v0, e.v0_su, e.bp,
                          e.bp_su, e.pc))
    lines.append("#p K1 K2 K3 su1 su2 su3")
    for i in range(n):
        lines.append(_row(r.p[i], *[a.k[i] for a in r.axes],
                          *[a.k_su[i] for a in r.axes]))
    return "\n".join(lines) + "\n"


# Figures.

# Points along each fitted curve.
CURVE_POINTS = 200
EOS_STYLES = {"BM2": ("C2", "--"), "BM3": ("C3", "-"), "BM3pc": ("C4", ":")}


def _grid(r):
    lo, hi = float(np.min(r.p)), float(np.max(r.p))
    return np.linspace(lo, hi, CURVE_POINTS)


def _draw_strains(ax, r):
    pp = _grid(r)
    for j, a in enumerate(r.axes):
        colour = "C%d" % j
        yerr = None if a.strain_su is None else a.strain_su * 100
        ax.errorbar(r.p, a.strain * 100, yerr=yerr, fmt="o", markersize=4,
                    capsize=2, color=colour, label=a.name)
        ax.plot(pp, empirical(pp, *a.params) * 100, "-", color=colour,
                linewidth=1)
    ax.axhline(0, color="0.6", linewidth=0.5)
    ax.set_xlabel("p / GPa")
    ax.set_ylabel("principal strain / %")
    ax.set_title("%s strain, e = eps0 + λ(p − pc)^ν" % (
        "web service's" if r.method == PASCAL else "logarithmic"),
        fontsize="medium")
    ax.legend(loc="best", fontsize="small", frameon=False)


def _draw_compressibilities(ax, r):
    pp = _grid(r)
    # Leave out the lowest pressure itself, where K is infinite when nu < 1
    # and pc lies at it.
    pp = pp[pp > np.max([a.params[2] for a in r.axes])]
    for j, a in enumerate(r.axes):
        colour = "C%d" % j
        k, su = compressibility(pp, a.params, a.cov)
        ax.plot(pp, k, "-", color=colour, linewidth=1.2,
                label="%s: %.2f(%s) at %g GPa" % (
                    a.name, a.k_middle, _su_digits(a.k_middle_su),
                    r.p[r.middle]))
        good = np.isfinite(su)
        ax.fill_between(pp[good], (k - su)[good], (k + su)[good],
                        color=colour, alpha=0.25, linewidth=0)
        ax.plot(r.p, a.k, "o", color=colour, markersize=3)
    ax.axhline(0, color="0.6", linewidth=0.5)
    ax.axvline(r.p[r.middle], color="0.6", linewidth=0.5, linestyle=":")
    ax.set_xlabel("p / GPa")
    ax.set_ylabel("K / TPa⁻¹")
    ax.set_title("compressibilities K = −de/dp (bands: ±1 s.u.)",
                 fontsize="medium")
    ax.legend(loc="best", fontsize="small", frameon=False)


def _su_digits(su, decimals=2):
    """The s.u. in the parentheses notation for a value with this many
    decimals."""
    if not math.isfinite(su):
        return "?"
    return "%d" % max(1, round(su * 10**decimals))


def _draw_volume(ax, r):
    yerr = None
    if np.all(np.isfinite(r.volume_su)):
        yerr = r.volume_su
    ax.errorbar(r.p, r.volume, yerr=yerr, fmt="o", markersize=4, capsize=2,
                color="k", label="V")
    span = np.ptp(r.volume)
    vv = np.linspace(np.min(r.volume) - 0.05 * span,
                     np.max(r.volume) + 0.05 * span, CURVE_POINTS)
    for e in r.eos:
        colour, style = EOS_STYLES[e.name]
        with np.errstate(all="ignore"):
            pv = e.curve(vv)
        ax.plot(pv, vv, style, color=colour, linewidth=1.2,
                label="%s: B0 = %.1f(%s) GPa, B' = %s" % (
                    e.name, e.b0, _su_digits(e.b0_su, 1),
                    "4 (fixed)" if math.isnan(e.bp_su) else "%.2f" % e.bp))
    lo, hi = float(np.min(r.p)), float(np.max(r.p))
    ax.set_xlim(lo - 0.05 * (hi - lo), hi + 0.05 * (hi - lo))
    ax.set_xlabel("p / GPa")
    ax.set_ylabel("V / Å³")
    ax.set_title("volume and equations of state", fontsize="medium")
    ax.ticklabel_format(axis="y", useOffset=False)
    ax.legend(loc="best", fontsize="small", frameon=False)


def _draw_indicatrix(ax, r):
    """The surface of radius |sum_i K_i (n . v_i)^2| over directions n at
    the middle pressure: red where K is positive (the crystal shortens),
    blue where negative, with a, b, c and the principal axes."""
    indicatrix.draw(ax, (r.vectors * r.k_middle) @ r.vectors.T, r.frame,
                    r.vectors,
                    "compressibility indicatrix at %g GPa / TPa⁻¹\n(red: "
                    "positive, blue: negative linear compressibility)"
                    % r.p[r.middle])


def _title(r):
    if r.method == PASCAL:
        return ("Compression (web service conventions), reference p = %g GPa"
                % r.p[0])
    return "Compression, reference p = %g GPa (the lowest)" % r.p[0]


def draw(r):
    """The principal strains with their fitted curves, the compressibilities
    K(p) with their s.u. bands, V with the equations of state."""
    fig, axes = plt.subplots(1, 3, figsize=(14, 4.5), layout="constrained")
    _draw_strains(axes[0], r)
    _draw_compressibilities(axes[1], r)
    _draw_volume(axes[2], r)
    fig.suptitle(_title(r))
    return fig


def draw_indicatrix(r):
    """The compressibility indicatrix at the middle pressure as a figure of
    its own."""
    fig = plt.figure(figsize=(5.5, 5.5), layout="constrained")
    _draw_indicatrix(fig.add_subplot(projection="3d"), r)
    return fig


def draw_all(r):
    """Strains, compressibilities, volume and the indicatrix in one figure
    (--plot)."""
    fig = plt.figure(figsize=(14, 10), layout="constrained")
    grid = fig.add_gridspec(2, 3, height_ratios=(1, 1.3))
    _draw_strains(fig.add_subplot(grid[0, 0]), r)
    _draw_compressibilities(fig.add_subplot(grid[0, 1]), r)
    _draw_volume(fig.add_subplot(grid[0, 2]), r)
    _draw_indicatrix(fig.add_subplot(grid[1, :], projection="3d"), r)
    fig.suptitle(_title(r))
    return fig


SUMMARY = "principal compressibilities and equations of state of a pressure series"
DESCRIPTION = (
    "Principal compressibilities of a series of cells against pressure, "
    "and the Birch-Murnaghan equations of state of its volume. TABLE is "
    "the cell table of `scxbatch cell` whose identifiers are the "
    "pressures in GPa (for instance `scxbatch cell -r "
    "'_([0-9.]+)GPa$'`), or the plain format `p sigp a b c alpha beta "
    "gamma`, one row per pressure, \"#\" starting a comment. At least %d "
    "rows." % MIN_ROWS)
EPILOG = (
    "Default method: rows in order of pressure, the lowest the "
    "reference; the logarithmic strain 1/2 ln(F^T F) from the metric "
    "tensors (no orthogonalisation enters); its principal values "
    "followed row to row; each fitted as e(p) = eps0 + lambda (p - "
    "pc)^nu (weights 1/s.u.^2 from the cell s.u.s when all are present); "
    "K = -de/dp in TPa^-1 with its s.u. from the fit's covariance. "
    "--pascal takes the web service's conventions instead. Exit status: "
    "0 on success, 2 when the input cannot be read, a fit does not "
    "converge, an output cannot be written, or the command line is "
    "wrong.")


def configure(parser):
    parser.add_argument(
        "table", metavar="TABLE",
        help='cell table or plain p-and-cell file, "-" for standard input')
    parser.add_argument(
        "--pascal", action="store_true",
        help="the web service's conventions: first row the reference, its "
             "orthogonalisation and strain, K at the middle row in input "
             "order")
    parser.add_argument(
        "--pc", metavar="P", type=float,
        help="also fit the third-order Birch-Murnaghan equation referred "
             "to a phase transition at P GPa")
    parser.add_argument(
        "-o", "--output", metavar="FILE",
        help="write the table to FILE instead of standard output")
    parser.add_argument(
        "--plot", metavar="FIG",
        help="draw the strains, compressibilities, volume and the "
             "indicatrix; .png, .svg or .pdf chooses the format")


def run(args):
    if args.pc is not None and not math.isfinite(args.pc):
        args.parser.error("--pc %s: not a finite pressure" % args.pc)
    check_figure_name(args.parser, "--plot", args.plot)
    check_outputs([("-o", args.output), ("--plot", args.plot)],
                  [(None, args.table)])
    text, source = read_text(args.table)
    cells = parse_cells(text, source)
    try:
        result = compute(cells, pascal=args.pascal, pc=args.pc)
    except (InputError, FitFailure) as e:
        raise InputError("%s: %s" % (source, e))
    write_table(format_result(result), args.output)
    if args.plot is not None:
        save_figure(draw_all(result), args.plot)
    return 0
