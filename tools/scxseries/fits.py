"""Fits that the subcommands make: straight lines with s.u.s (weighted by
1/s.u.^2 or scaled by the residuals), polynomials by weighted least squares
in a centred and scaled basis, the web service's weighted line with its
heteroscedasticity-consistent s.u., and SciPy's curve_fit with its failures
as one exception that names what was fitted.

The fits of strains against T or p live here too: polynomials in T fitted
to the six components of a strain tensor with the covariance of all their
coefficients, the F-test of one degree more, V against T, and the empirical
form e(p) = eps0 + lambda (p - pc)^nu of a principal strain with the
compressibility K = -de/dp it gives. The equations of state are in eos.py.
"""

import math
import warnings

from scxseries import strain as st
from scxseries import tabular
from scxseries.packages import np, optimize, stats


class FitFailure(Exception):
    """A fit that did not converge; the message names what was fitted."""


def curve_fit(label, fn, x, y, start, sigma, absolute, **options):
    """SciPy's curve_fit, with a fit that gives no result raised as
    FitFailure naming label (what was fitted). Returns (params,
    covariance); a covariance that cannot be estimated is all NaN."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", optimize.OptimizeWarning)
            warnings.simplefilter("ignore", RuntimeWarning)
            params, cov = optimize.curve_fit(
                fn, x, y, p0=start, sigma=sigma, absolute_sigma=absolute,
                **options)
    except (RuntimeError, ValueError, np.linalg.LinAlgError) as e:
        raise FitFailure("the fit of %s did not converge (%s)"
                         % (label, str(e).split("\n")[0]))
    with np.errstate(all="ignore"):
        curve = fn(x, *params)
    if not np.all(np.isfinite(params)) or not np.all(np.isfinite(curve)):
        raise FitFailure("the fit of %s did not converge (it ended at "
                         "parameters that give no finite curve)" % label)
    cov = np.asarray(cov, dtype=float)
    if not np.all(np.isfinite(cov)):
        cov = np.full(cov.shape, math.nan)
    return np.asarray(params, dtype=float), cov


class Polynomial:
    """The basis of polynomials sum_j c_j s^j (j = 0 .. degree) in
    s = (x - centre)/scale: centred and scaled, so that the normal equations
    stay well conditioned for T in kelvin and a cubic."""

    def __init__(self, x, degree):
        x = np.asarray(x, dtype=float)
        self.degree = degree
        self.centre = float(np.mean(x))
        self.scale = float(np.ptp(x)) / 2

    def basis(self, x):
        """n x (degree + 1): the powers s^j at each x."""
        s = (np.asarray(x, dtype=float).reshape(-1) - self.centre) / self.scale
        return s[:, None] ** np.arange(self.degree + 1)

    def derivative(self, x):
        """n x (degree + 1): d(s^j)/dx at each x."""
        s = (np.asarray(x, dtype=float).reshape(-1) - self.centre) / self.scale
        j = np.arange(self.degree + 1)
        return j * s[:, None] ** np.maximum(j - 1, 0) / self.scale


def polynomial_fit(basis, y, w):
    """Weighted least squares of y on the columns of basis (n x p),
    minimising sum w r^2. Returns (coef, h, residuals, chi2): coef = h y
    with h = (X^T W X)^-1 X^T W (p x n), so that any covariance of the y's
    propagates exactly, and chi2 = sum w r^2."""
    xw = basis.T * np.asarray(w, dtype=float)
    h = np.linalg.solve(xw @ basis, xw)
    coef = h @ y
    r = y - basis @ coef
    return coef, h, r, float(np.sum(w * r * r))



# A straight line needs three points to leave a residual.
MIN_FIT_ROWS = 3


class Fit:
    """A straight line y = l0 + slope * (x - x0) through n points.

    x0 is the plain mean of the x values used, l0 the fitted value there, and
    rel = slope / l0 the relative coefficient (1/L0)(dL/dx). The *_su members
    are standard uncertainties; weighted tells whether the weights were
    1/s.u.^2 (else every point counted alike); chi2nu is the reduced
    chi-square of a weighted fit, None for an unweighted one. problem is None
    for a good fit, else the reason why there is none (the numbers are then
    None).
    """

    def __init__(self, n, weighted):
        self.n = n
        self.weighted = weighted
        self.x0 = self.l0 = self.l0_su = self.slope = self.slope_su = None
        self.rel = self.rel_su = self.chi2nu = None
        self.problem = None


def linear_fit(x, y, su):
    """Least-squares straight line through the points (x, y) with s.u. su.

    Points where x, y or su is not finite are left out. When every s.u. left
    is positive, point i has the weight w_i = 1/su_i^2 and the s.u.s of the
    line come from the weights alone: the covariance of (l0, slope) is
    (X^T W X)^-1. When some s.u. is zero, every weight is 1 and the
    covariance is (X^T X)^-1 scaled by the residual variance
    sum(r_i^2) / (n - 2). The s.u. of rel = slope / l0 follows by first-order
    propagation with the covariance of slope and l0.
    """
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    su = np.asarray(su, dtype=float)
    keep = np.isfinite(x) & np.isfinite(y) & np.isfinite(su)
    x, y, su = x[keep], y[keep], su[keep]
    n = len(x)
    weighted = n > 0 and bool(np.all(su > 0))
    fit = Fit(n, weighted)
    if n < MIN_FIT_ROWS:
        fit.problem = "needs at least %d rows" % MIN_FIT_ROWS
        return fit
    w = 1.0 / su**2 if weighted else np.ones(n)
    x0 = float(np.mean(x))
    d = x - x0
    s, sd, sdd = np.sum(w), np.sum(w * d), np.sum(w * d * d)
    sy, sdy = np.sum(w * y), np.sum(w * d * y)
    det = s * sdd - sd * sd
    if not det > 0 or np.ptp(x) <= 1e-12 * np.max(np.abs(x)):
        fit.problem = "x does not vary"
        return fit
    l0 = (sdd * sy - sd * sdy) / det
    slope = (s * sdy - sd * sy) / det
    var_l0, var_slope, cov = sdd / det, s / det, -sd / det
    residuals = y - (l0 + slope * d)
    chi2 = float(np.sum(w * residuals**2)) / (n - 2)
    if weighted:
        fit.chi2nu = chi2
    else:
        var_l0, var_slope, cov = var_l0 * chi2, var_slope * chi2, cov * chi2
    fit.x0, fit.l0, fit.slope = x0, float(l0), float(slope)
    fit.l0_su = math.sqrt(var_l0)
    fit.slope_su = math.sqrt(var_slope)
    if l0 != 0:
        rel = slope / l0
        var_rel = (var_slope / l0**2 + slope**2 * var_l0 / l0**4
                   - 2 * slope * cov / l0**3)
        fit.rel = float(rel)
        fit.rel_su = math.sqrt(max(var_rel, 0.0))
    return fit


# The fit table's columns: name, text format of a number, text field.
FIT_COLUMNS = (("name", str, "%-5s"), ("n", "%d", "%3s"),
               ("weights", str, "%-7s"), ("slope", "%.4e", "%12s"),
               ("su", "%.2e", "%10s"), ("L0", "%.5f", "%12s"),
               ("su", "%.5f", "%10s"), ("alpha", "%.3f", "%10s"),
               ("su", "%.3f", "%9s"), ("chi2/nu", "%.3g", "%8s"))


def fits_document(fits, xlabel, row_count, commented=False):
    """The fit table, one row per fitted parameter (alpha in 10^-6 per x
    unit), with its notes; commented writes its rows as comments too."""
    doc = tabular.Document()
    if row_count < MIN_FIT_ROWS:
        return doc.note("linear fits need at least %d rows with a numeric "
                        "identifier; the table has %d"
                        % (MIN_FIT_ROWS, row_count))
    x0 = next((f.x0 for _, f in fits if f.x0 is not None), None)
    doc.note("straight lines L = L0 + slope*(x - x0) against x = %s" % xlabel)
    doc.note("x0 = mean x%s; L0 = value of the line at x0; "
             "alpha = (1/L0)(dL/dx) in 10^-6 per x unit"
             % ("" if x0 is None else " = %g" % x0))
    doc.note("weights 1/s.u.^2 with s.u.s from the weights; where an s.u. is "
             "zero: no weights, s.u.s scaled by the residual variance")
    table = doc.table(tabular.Table(
        [name for name, _, _ in FIT_COLUMNS],
        [f if f is str else (lambda v, f=f: f % v) for _, f, _ in FIT_COLUMNS],
        su={4: 3, 6: 5, 8: 7}, widths=[w for _, _, w in FIT_COLUMNS],
        commented=commented))
    for name, f in fits:
        weights = "1/su^2" if f.weighted else "none"
        if f.problem:
            table.add(name, f.n, weights, rest=f.problem)
            continue
        rel = ((f.rel * 1e6, f.rel_su * 1e6) if f.rel is not None
               else ("-", "-"))
        table.add(name, f.n, weights, f.slope, f.slope_su, f.l0, f.l0_su,
                  *rel, f.chi2nu if f.chi2nu is not None else "-")
    return doc


def format_fits(fits, xlabel, row_count):
    """The fit table as text, one line per fitted parameter."""
    return tabular.text(fits_document(fits, xlabel, row_count))


class Line:
    """A straight line y = intercept + slope * x with s.u.(slope)."""

    def __init__(self, intercept, slope, slope_su):
        self.intercept = intercept
        self.slope = slope
        self.slope_su = slope_su

    def __call__(self, x):
        return self.intercept + self.slope * np.asarray(x, dtype=float)


def weighted_line(x, y, w):
    """Weighted least-squares line through (x, y), minimising sum w r^2.

    Returns (intercept, slope, h, residuals) where h holds the coefficients
    with which the slope is the linear combination sum h_i y_i (so that any
    covariance of the y's propagates exactly)."""
    x, y, w = (np.asarray(v, dtype=float) for v in (x, y, w))
    xm = np.sum(w * x) / np.sum(w)
    d = x - xm
    h = w * d / np.sum(w * d * d)
    slope = float(np.sum(h * y))
    ym = np.sum(w * y) / np.sum(w)
    intercept = float(ym - slope * xm)
    return intercept, slope, h, y - (intercept + slope * x)


def pascal_weights(x_su):
    """The web service's weights: 1/sigT, and 1 where the input has no
    sigT (a zero or missing one: 1/0 would be no weight at all)."""
    x_su = np.asarray(x_su, dtype=float)
    good = np.isfinite(x_su) & (x_su > 0)
    return np.where(good, 1 / np.where(good, x_su, 1), 1.0)


def pascal_line(x, y, x_su):
    """The web service's straight line: weighted least squares with weights
    1/sigT on the squared residuals, the slope's s.u. the
    heteroscedasticity-consistent (White, HC0) standard error, the sandwich
    (X^T W X)^-1 X^T W diag(r^2) W X (X^T W X)^-1, whose slope element is
    sum h_i^2 r_i^2."""
    intercept, slope, h, r = weighted_line(x, y, pascal_weights(x_su))
    return Line(intercept, slope, math.sqrt(float(np.sum(h * h * r * r))))


# The empirical fit of a principal strain e(p) against pressure and the
# compressibility K = -de/dp that it gives.

# Compressibilities are printed in TPa^-1; pressures are read in GPa.
PER_TPA = 1e3

# The web service's start values and bounds of the empirical fit, in its own
# parameter order (eps0, lambda, pc, nu): eps0 starts at the straight line's
# slope and lambda at its intercept (the web service's order, kept as it is),
# pc a thousandth of a GPa below the lowest pressure, nu at 1/2.
PASCAL_PC_OFFSET = 0.001
PASCAL_NU_START = 0.5
PASCAL_LIMIT = 1000.0
# ...and its evaluation limit (curve_fit's maxfev; without one SciPy stops
# the trust-region fit after 100 evaluations per parameter).
PASCAL_EVALUATIONS = 100000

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
            res = optimize.least_squares(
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


# The effective-variance weights of the empirical fit are recomputed from
# the fitted curve until neither the curve at the pressures moves by more
# than this fraction of sigma nor any sigma by more than this fraction of
# itself: a thousandth, ten times what the search itself reaches on the
# flat valley floor of the limit nu -> 0 (1e-4 of sigma), and far below
# anything the s.u.s resolve. (The parameters themselves are no test:
# there eps0 and lambda drift along the valley by a tenth of their s.u.s
# while the curve stays put.) A series whose weights never settle stops
# after EFFECTIVE_CYCLES with the last fit.
EFFECTIVE_SETTLED = 1e-3
EFFECTIVE_CYCLES = 100


def empirical_slope(p, params):
    """de/dp = lambda nu (p - pc)^(nu - 1) of the empirical form."""
    _, lam, pc, nu = params
    with np.errstate(divide="ignore", invalid="ignore"):
        return lam * nu * np.power(np.asarray(p, dtype=float) - pc, nu - 1)


def fit_empirical_effective(name, p, e, su, p_su):
    """The default fit of e(p) = eps0 + lambda (p - pc)^nu weighted by both
    s.u.s: weights 1/sigma^2 with the effective variance sigma^2 = su^2 +
    (de/dp p_su)^2 (an error dp in p moves the point off the curve by de/dp
    dp to first order), de/dp from the curve fitted before, the first fit
    weighted by 1/su^2 alone; fitted again until neither the curve at the
    pressures nor sigma moves by more than EFFECTIVE_SETTLED of sigma. The
    covariance (J^T W J)^-1 comes from the weights and is multiplied by
    chi2/nu = sum ((e - e(p))/sigma)^2/(n - 4) where that exceeds 1 (the
    points scatter more than their s.u.s say), never divided by it. An
    absent p_su (NaN) counts as zero. Returns (params, cov, at_limit,
    chi2nu, settled) as
    fit_empirical, with chi2nu that ratio and settled false when the
    weights had not settled after EFFECTIVE_CYCLES fits (the last is
    returned)."""
    p = np.asarray(p, dtype=float)
    e = np.asarray(e, dtype=float)
    su = np.asarray(su, dtype=float)
    p_su = np.nan_to_num(np.asarray(p_su, dtype=float))

    def sigma(params):
        s = np.sqrt(su**2 + (empirical_slope(p, params) * p_su) ** 2)
        if not np.all(np.isfinite(s)):
            raise FitFailure("the fit of %s did not converge (the curve's "
                             "slope de/dp is not finite at every pressure)"
                             % name)
        return s

    params, cov, at_limit = fit_empirical(name, p, e, su)
    weights = sigma(params)
    settled = False
    for _ in range(EFFECTIVE_CYCLES):
        curve, before = empirical(p, *params), weights
        params, cov, at_limit = fit_empirical(name, p, e, weights)
        weights = sigma(params)
        if (np.all(np.abs(empirical(p, *params) - curve)
                   <= EFFECTIVE_SETTLED * before)
                and np.all(np.abs(weights - before)
                           <= EFFECTIVE_SETTLED * before)):
            settled = True
            break
    chi2nu = float(np.sum(((e - empirical(p, *params)) / weights) ** 2)
                   / (len(p) - len(params)))
    if chi2nu > 1:
        cov = cov * chi2nu
    return params, cov, at_limit, chi2nu, settled


def fit_empirical_pascal(name, p, e, sigp, line_slope, line_intercept):
    """The web service's empirical fit: start (eps0, lambda, pc, nu) =
    (slope, intercept, lowest p - 0.001, 0.5), bounds eps0 and lambda in
    [-1000, 1000], pc in [-1000, lowest p], nu in [0, 1000], trust-region
    least squares with sigma = sigp and the covariance scaled by the
    residuals, at most PASCAL_EVALUATIONS evaluations. Returns (params,
    cov)."""
    p = np.asarray(p, dtype=float)
    pmin = p.min()
    start = [line_slope, line_intercept, pmin - PASCAL_PC_OFFSET,
             PASCAL_NU_START]
    lower = [-PASCAL_LIMIT, -PASCAL_LIMIT, -PASCAL_LIMIT, 0.0]
    upper = [PASCAL_LIMIT, PASCAL_LIMIT, pmin, PASCAL_LIMIT]
    # The bounded fit needs a start inside the bounds.
    start = list(np.clip(start, lower, upper))
    return curve_fit(name, empirical, p, np.asarray(e, dtype=float), start,
                     sigp, False, method="trf", bounds=(lower, upper),
                     maxfev=PASCAL_EVALUATIONS)


# Polynomials in T fitted to the six components of a strain tensor, with
# the covariance of all their coefficients, the F-test of one degree more,
# and the polynomial of V.

# A strain component whose s.u. is below this in some row has no usable
# s.u. there (a symmetry-fixed angle carries s.u. 0, and the components it
# alone decides are then constant): its fit goes unweighted, as `plot` fits a
# column with a zero s.u.
ZERO_STRAIN_SU = 1e-12
# A further degree is significant when the F-test of the reduction in
# chi^2 that its one more coefficient brings, F = (chi2_d - chi2_d+1) /
# (chi2_d+1 / (n - d - 2)) on 1 and n - d - 2 degrees of freedom, rejects
# the lower degree at this level (the 1 % level customary for such tests).
SIGNIFICANCE = 0.01
# A component whose residuals are all below this (a strain) is fitted to
# rounding: nothing is left for a further degree to explain (an angle fixed
# at 90 degrees leaves components of 1e-17).
ROUNDING_RESIDUAL = 1e-12


class StrainFits:
    """Polynomials of one degree fitted to the six strain components:
    poly (the Polynomial), coef (6 x p), cov (6 x p x 6 x p, the
    coefficients' covariance after scaling), chi2nu (6; NaN for a component
    fitted unweighted), weighted (6 booleans)."""

    def strain(self, x):
        """The fitted strain tensors at x (n x 3 x 3)."""
        return st.tensor(self.poly.basis(x) @ self.coef.T)

    # What expansion.py computes alpha(T) with; thermal.StrainModel has
    # the same for the Einstein and Debye models.

    def change(self, t, t_ref):
        """E(t) - E(t_ref) of the fits (3 x 3)."""
        return st.tensor(self.coef @ (self.poly.basis([t])[0]
                                      - self.poly.basis([t_ref])[0]))

    def tensors_at(self, t, t_ref):
        """(E(t) - E(t_ref), dE/dT at t), 3 x 3 each."""
        b = self.poly.basis([t])[0] - self.poly.basis([t_ref])[0]
        db = self.poly.derivative([t])[0]
        return st.tensor(self.coef @ b), st.tensor(self.coef @ db)

    def gradient(self, t, t_ref, by_e, by_e_dot):
        """The six components of a function of (E - E_ref, dE/dT) whose
        derivatives by them are by_e and by_e_dot (6 x 6), by the
        coefficients (6 x 6p)."""
        b = self.poly.basis([t])[0] - self.poly.basis([t_ref])[0]
        db = self.poly.derivative([t])[0]
        return (by_e[:, :, None] * b + by_e_dot[:, :, None] * db).reshape(
            6, -1)

    def flat_cov(self):
        """The coefficients' covariance as a 6p x 6p matrix."""
        n = self.cov.shape[0] * self.cov.shape[1]
        return self.cov.reshape(n, -1)


def strain_weights(cov):
    """(w, weighted): weights 1/s.u.^2 of the strain components (n x 6) and
    which components have a usable s.u. in every row; the others get 1."""
    var = np.einsum("nkk->nk", cov)
    usable = np.isfinite(var) & (var > ZERO_STRAIN_SU ** 2)
    weighted = np.all(usable, axis=0)
    w = np.where(weighted & usable, 1 / np.where(usable, var, 1.0), 1.0)
    return w, weighted


def component_fits(x, comps, cov, degree):
    """Polynomials of the given degree in T fitted to the six strain
    components, with the covariance of all their coefficients.

    A component whose s.u. is usable in every row (above ZERO_STRAIN_SU) is
    fitted with weights 1/s.u.^2 and its coefficients' covariance with the
    other such components follows from the rows' covariances (first order,
    exact for a linear fit); when its chi2/nu (nu = n - degree - 1) exceeds
    1 the points scatter more than their s.u.s say, and its covariances are
    multiplied by sqrt(chi2/nu) for each such component they involve (so
    that its s.u.s grow by sqrt(chi2/nu)), as crystallographic least
    squares does with the goodness of fit. The others are fitted
    unweighted and take their covariance from the residuals, as `plot`
    does: among themselves h_k h_l^T times the residual covariance
    sum r_k r_l / nu, nothing with the weighted ones."""
    n = len(x)
    f = StrainFits()
    f.poly = Polynomial(x, degree)
    p = degree + 1
    nu = n - p
    w, weighted = strain_weights(cov)
    basis = f.poly.basis(x)
    f.coef, hs, rs = np.empty((6, p)), np.empty((6, p, n)), np.empty((6, n))
    chi2 = np.empty(6)
    for k in range(6):
        f.coef[k], hs[k], rs[k], chi2[k] = polynomial_fit(basis, comps[:, k],
                                                          w[:, k])
    good = np.where(np.isfinite(cov), cov, 0.0)
    f.cov = np.zeros((6, p, 6, p))
    for k in range(6):
        for l in range(6):
            if weighted[k] and weighted[l]:
                f.cov[k, :, l, :] = (hs[k] * good[:, k, l]) @ hs[l].T
            elif not weighted[k] and not weighted[l]:
                f.cov[k, :, l, :] = hs[k] @ hs[l].T * (rs[k] @ rs[l]) / nu
    f.chi2nu = np.where(weighted, chi2 / nu, np.nan)
    factor = np.where(weighted, np.sqrt(np.maximum(1.0, f.chi2nu)), 1.0)
    f.cov *= factor[:, None, None, None] * factor[None, None, :, None]
    f.weighted = weighted
    return f


def next_degree_significant(x, comps, w, weighted, degree):
    """The components (indices) whose fit one degree higher lowers chi^2
    significantly (F-test at SIGNIFICANCE), or None when the series is too
    short to tell (the higher degree would leave no residual).

    For a component weighted by its s.u.s (weighted[k]) the variance in the
    ratio's denominator is chi2/nu of the higher degree but no less than 1,
    as its s.u.s are scaled: points that scatter less than their s.u.s say
    do not make a curvature within those s.u.s significant (a series whose
    cells are linear in T has slightly curved strains, E13 from a c cos
    beta, far inside the s.u.s)."""
    nu = len(x) - degree - 2
    if nu < 1 or len(np.unique(x)) < degree + 2:
        return None
    low = Polynomial(x, degree).basis(x)
    high = Polynomial(x, degree + 1).basis(x)
    found = []
    for k in range(comps.shape[1]):
        _, _, r_low, chi2_low = polynomial_fit(low, comps[:, k], w[:, k])
        _, _, _, chi2_high = polynomial_fit(high, comps[:, k], w[:, k])
        if np.max(np.abs(r_low)) <= ROUNDING_RESIDUAL:
            continue
        if chi2_high <= 0 and not weighted[k]:
            found.append(k)
            continue
        variance = chi2_high / nu
        if weighted[k]:
            variance = max(variance, 1.0)
        ratio = (chi2_low - chi2_high) / variance
        if stats.f.sf(ratio, 1, nu) < SIGNIFICANCE:
            found.append(k)
    return found


def fit_volume(x, volume, volume_su, degree):
    """(poly, coef, cov, chi2nu) of V against T: weights 1/s.u.^2 when every
    row has an s.u. (covariance scaled by chi2/nu when it exceeds 1), else
    unweighted with the covariance from the residuals (chi2nu NaN)."""
    poly = Polynomial(x, degree)
    basis = poly.basis(x)
    nu = len(x) - degree - 1
    weighted = bool(np.all(np.isfinite(volume_su) & (volume_su > 0)))
    w = 1 / volume_su ** 2 if weighted else np.ones(len(x))
    coef, h, _, chi2 = polynomial_fit(basis, volume, w)
    if weighted:
        chi2nu = chi2 / nu
        cov = (h / w) @ h.T * max(1.0, chi2nu)
    else:
        chi2nu = math.nan
        cov = h @ h.T * chi2 / nu
    return poly, coef, cov, chi2nu


# The same fits when x itself carries an s.u. (s.u.(T) of a temperature
# series): each row's y is weighted by its effective variance, the variance
# of y - f(x) when x is off by its s.u., s.u.(y)^2 + (dy/dx s.u.(x))^2 to
# first order, with dy/dx from the fit itself, refitted until the weights
# settle. A series of y without s.u.s (zero or none) still has an s.u. from
# x there, but the scatter that the missing s.u.s would have described is
# unknown: a variance s^2 common to every row is added to the effective
# one and chosen so that chi2/nu = 1 (zero where the s.u.s of x already
# account for all the scatter), the same rule by which an unweighted fit
# takes its variance from its residuals.

# The weights have settled when none changes by more than this fraction
# from one round to the next; a fit that has not after X_SU_ROUNDS rounds
# is marked unsettled.
X_SU_SETTLED = 1e-9
X_SU_ROUNDS = 100
# Of the variance s^2 that is solved for, this relative precision.
EXCESS_PRECISION = 1e-12

# How each y is weighted (EffectiveFit.kind): by its own s.u.s and those
# of x; by those of x and the variance s^2 from the residuals; not at all
# (no usable s.u. in some row), as without s.u.s of x.
BY_SU = "su"
BY_X_SU = "x su"
UNWEIGHTED = "none"


class EffectiveFit:
    """One y fitted with the effective variance: kind (BY_SU, BY_X_SU or
    UNWEIGHTED), coef, h (coef = h y), r (residuals), chi2 (sum w r^2),
    var (n: the effective variances of the rows, s^2 included; None for
    UNWEIGHTED), excess (s^2, 0 unless BY_X_SU), settled (the weights
    settled within X_SU_ROUNDS)."""


def usable_x_su(x_su):
    """s.u.s of x with those that are missing or not positive as 0."""
    x_su = np.asarray(x_su, dtype=float)
    return np.where(np.isfinite(x_su) & (x_su > 0), x_su, 0.0)


def _excess_variance(basis, y, var):
    """s^2 >= 0 for which the fit weighted by 1/(s^2 + var) has chi2/nu =
    1, or 0 when chi2/nu <= 1 already at s^2 = 0. chi2 decreases as s^2
    grows, and at s^2 = sum r^2 / nu of the unweighted fit it is no more
    than nu (each weight is below 1/s^2 and the unweighted coefficients
    leave sum r^2), so the root lies between."""
    nu = len(y) - basis.shape[1]

    def excess_chi2(s2):
        return polynomial_fit(basis, y, 1 / (s2 + var))[3] - nu

    if excess_chi2(0.0) <= 0:
        return 0.0
    high = polynomial_fit(basis, y, np.ones(len(y)))[3] / nu
    if excess_chi2(high) >= 0:
        return high
    return optimize.brentq(excess_chi2, 0.0, high, xtol=EXCESS_PRECISION
                           * high, rtol=EXCESS_PRECISION)


def effective_fit(basis, slope_basis, y, var, x_var):
    """The polynomial fit of y with the effective variance (see above).

    basis and slope_basis (n x p) are the polynomial's powers and their
    derivatives at each x; var (n) the variances of y (all above
    ZERO_STRAIN_SU^2 for a y weighted by its s.u.s, else none is used);
    x_var (n) the variances of x. The first round starts from the fit
    without the s.u.s of x."""
    f = EffectiveFit()
    own = var is not None
    f.kind = BY_SU if own else BY_X_SU
    base = np.asarray(var, dtype=float) if own else np.zeros(len(y))
    w = 1 / base if own else np.ones(len(y))
    f.coef = polynomial_fit(basis, y, w)[0]
    f.excess, f.settled = 0.0, False
    for _ in range(X_SU_ROUNDS):
        known = base + (slope_basis @ f.coef) ** 2 * x_var
        if not own and not np.all(known > ZERO_STRAIN_SU ** 2):
            # some row has no s.u. at all (a constant y, or no s.u.(x)
            # there): fitted without weights, as without s.u.s of x
            f.kind, f.var, f.settled = UNWEIGHTED, None, True
            f.coef, f.h, f.r, f.chi2 = polynomial_fit(basis, y,
                                                      np.ones(len(y)))
            return f
        if not own:
            f.excess = _excess_variance(basis, y, known)
        w_new = 1 / (known + f.excess)
        f.coef, f.h, f.r, f.chi2 = polynomial_fit(basis, y, w_new)
        f.var = 1 / w_new
        if np.all(np.abs(w_new - w) <= X_SU_SETTLED * w_new):
            f.settled = True
            break
        w = w_new
    return f


def component_fits_x_su(x, x_su, comps, cov, degree):
    """component_fits() with the s.u.s of x (n; missing as 0): with none,
    exactly component_fits(). Else each component is fitted by
    effective_fit(): a component with a usable s.u. in every row (as
    strain_weights() says) by 1/(s.u.^2 + (dE/dx s.u.(x))^2), its
    coefficients' s.u.s multiplied by sqrt(chi2/nu) where that exceeds 1;
    one without by 1/(s^2 + (dE/dx s.u.(x))^2) with s^2 from its residuals
    (BY_X_SU), or without weights where some row has no s.u.(x) or no slope
    (UNWEIGHTED). The coefficients' covariance is h_k S_kl h_l^T with S_kl
    the rows' covariance of components k and l, cov[:, k, l] + dE_k/dx
    dE_l/dx s.u.(x)^2, plus for two BY_X_SU components the covariance of
    their s^2 parts, r_kl s_k s_l with r_kl the correlation of their
    residuals; two UNWEIGHTED components as in component_fits(), and
    nothing between an UNWEIGHTED one and the others. The StrainFits has
    besides: kinds (6), excess (6: s^2), settled (all settled), weights
    (n x 6: 1/variance, 1 where unweighted) and the flags of
    next_degree_significant() in floor (6: the fit's variance is that of
    its s.u.s, not estimated from its residuals)."""
    x_su = usable_x_su(x_su)
    if not np.any(x_su > 0):
        f = component_fits(x, comps, cov, degree)
        f.kinds = [BY_SU if w else UNWEIGHTED for w in f.weighted]
        f.excess = np.zeros(6)
        f.settled = True
        f.weights, f.floor = strain_weights(cov)
        return f
    n = len(x)
    f = StrainFits()
    f.poly = Polynomial(x, degree)
    p = degree + 1
    nu = n - p
    basis, slope_basis = f.poly.basis(x), f.poly.derivative(x)
    var = np.einsum("nkk->nk", cov)
    _, weighted = strain_weights(cov)
    x_var = x_su ** 2
    fits = [effective_fit(basis, slope_basis, comps[:, k],
                          var[:, k] if weighted[k] else None, x_var)
            for k in range(6)]
    f.coef = np.array([e.coef for e in fits])
    f.kinds = [e.kind for e in fits]
    f.excess = np.array([e.excess for e in fits])
    f.settled = all(e.settled for e in fits)
    f.weighted = np.array(weighted)
    f.weights = np.array([1 / e.var if e.var is not None else np.ones(n)
                          for e in fits]).T
    f.floor = np.array([e.kind == BY_SU or (e.kind == BY_X_SU
                                              and e.excess == 0)
                        for e in fits])
    slope = slope_basis @ f.coef.T  # n x 6
    good = np.where(np.isfinite(cov), cov, 0.0)
    f.cov = np.zeros((6, p, 6, p))
    for k in range(6):
        for l in range(6):
            a, b = fits[k], fits[l]
            if (a.kind == UNWEIGHTED) != (b.kind == UNWEIGHTED):
                continue
            if a.kind == UNWEIGHTED:
                f.cov[k, :, l, :] = a.h @ b.h.T * (a.r @ b.r) / nu
                continue
            rows = slope[:, k] * slope[:, l] * x_var
            if weighted[k] and weighted[l]:
                rows = rows + good[:, k, l]
            if k == l:
                rows = a.var
            elif a.kind == BY_X_SU and b.kind == BY_X_SU:
                size = math.sqrt((a.r @ a.r) * (b.r @ b.r))
                if size > 0:
                    rows = rows + (a.r @ b.r) / size * math.sqrt(
                        a.excess * b.excess)
            f.cov[k, :, l, :] = (a.h * rows) @ b.h.T
    chi2 = np.array([e.chi2 for e in fits])
    f.chi2nu = np.where(f.floor, chi2 / nu, np.nan)
    factor = np.where(f.floor, np.sqrt(np.maximum(1.0, f.chi2nu)), 1.0)
    f.cov *= factor[:, None, None, None] * factor[None, None, :, None]
    return f


def fit_volume_x_su(x, x_su, volume, volume_su, degree):
    """fit_volume() with the s.u.s of x (missing as 0): with none, exactly
    fit_volume(); else V fitted by effective_fit(), weighted by its own
    s.u.s where every row has one (covariance scaled by chi2/nu where it
    exceeds 1), else with s^2 from the residuals (chi2nu NaN unless s^2 =
    0). Returns (poly, coef, cov, chi2nu, kind)."""
    x_su = usable_x_su(x_su)
    if not np.any(x_su > 0):
        poly, coef, cov, chi2nu = fit_volume(x, volume, volume_su, degree)
        return poly, coef, cov, chi2nu, (UNWEIGHTED if np.isnan(chi2nu)
                                         else BY_SU)
    poly = Polynomial(x, degree)
    basis = poly.basis(x)
    nu = len(x) - degree - 1
    weighted = bool(np.all(np.isfinite(volume_su) & (volume_su > 0)))
    e = effective_fit(basis, poly.derivative(x), np.asarray(volume, float),
                      volume_su ** 2 if weighted else None, x_su ** 2)
    if e.kind == UNWEIGHTED:
        return poly, e.coef, e.h @ e.h.T * e.chi2 / nu, math.nan, e.kind
    chi2nu = e.chi2 / nu
    cov = (e.h * e.var) @ e.h.T
    if e.kind == BY_SU or e.excess == 0:
        cov = cov * max(1.0, chi2nu)
    else:
        chi2nu = math.nan
    return poly, e.coef, cov, chi2nu, e.kind
