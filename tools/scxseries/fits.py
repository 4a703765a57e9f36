"""Fits that the subcommands make: straight lines with s.u.s (weighted by
1/s.u.^2 or scaled by the residuals), polynomials by weighted least squares
in a centred and scaled basis, the web service's weighted line with its
heteroscedasticity-consistent s.u., and SciPy's curve_fit with its failures
as one exception that names what was fitted.
"""

import math
import warnings

from scxseries import tabular
from scxseries.packages import np, optimize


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
