"""Einstein and Debye models of a quantity against temperature: the
internal energy of one oscillator without its zero-point energy, its
derivatives in T and in the characteristic temperature theta, and the fit
of Q(T) = Q0 + k u(theta, T) to one quantity, or to several that share one
theta, by weighted least squares.

The form is the first-order Grueneisen approximation of thermal expansion
(Grueneisen 1912, Ann. Phys. 344, 257; Wallace 1998, Thermodynamics of
Crystals, Dover; applied to cells by e.g. Vocadlo et al. 2002, Phys. Chem.
Minerals 29, 132): a strain, a length or a volume changes with T as the
vibrational energy does, Q - Q0 = k u(theta, T), with u the energy per
oscillator in kelvin (energy / k_B), zero-point energy left out:
  Einstein (1907, Ann. Phys. 327, 180): u = theta / (exp(theta/T) - 1),
  Debye (1912, Ann. Phys. 344, 789): u = 3 T D3(theta/T),
  D3(x) = (3/x^3) int_0^x t^3/(e^t - 1) dt.
Q0 is the value at 0 K, k = dQ/dT where T >> theta (u -> T - theta/2,
resp. 3T - 9 theta/8), and dQ/dT = k c(theta/T) with c the oscillator's
heat capacity in k_B, which goes to 0 at 0 K: alpha = (1/Q) dQ/dT does too.

Everything is written in x = theta/T so that nothing overflows for x huge
(T far below theta: exp(-x) underflows to 0) nor loses precision for x
tiny (expm1, and the series about x = 0 where a difference cancels).
D3 is summed from its two expansions (Abramowitz and Stegun 1964, 27.1.1
and 27.1.2): the Bernoulli series 1 - 3x/8 + 3 sum B_2k x^2k/((2k+3)(2k)!)
below x = 2 (it converges for x < 2 pi), and for x >= 2 the complement
int_x^inf t^3/(e^t - 1) dt = sum_k e^(-kx) (x^3/k + 3x^2/k^2 + 6x/k^3 +
6/k^4) taken from pi^4/15; both to rounding.

The fit (fit()): theta is searched on a logarithmic grid within
THETA_BOUNDS with each quantity's Q0 and k solved linearly at every theta,
then refined by a bounded least-squares search over ln theta (variable
projection: Q0 and k stay the linear solution); the covariance of all
parameters (Q0 and k of each quantity, theta) follows from the Jacobian,
(J^T W J)^-1 J^T W S W J (J^T W J)^-1 with S the covariance of the rows
(the quantities of one row may correlate, as the components of a strain
do), each quantity's rows and columns multiplied by sqrt(chi2/nu) where
that exceeds 1, as the polynomial fits of fits.py are. Weights as there:
1/s.u.^2 where the quantity has its s.u.s, with s.u.(T) the effective
variance s.u.^2 + (dQ/dT s.u.(T))^2; without s.u.s, 1/s^2 with s^2 the
scatter about the fit (chi2/nu = 1), which is also how quantities of
different scatter weigh
against each other in a shared theta.
"""

import math
from fractions import Fraction

from scxseries import strain as st
from scxseries import tabular
from scxseries.fits import (BY_SU, BY_X_SU, ROUNDING_RESIDUAL, UNWEIGHTED,
                            X_SU_ROUNDS, strain_weights, usable_x_su)
from scxseries.packages import np, optimize

EINSTEIN = "einstein"
DEBYE = "debye"
MODELS = (EINSTEIN, DEBYE)
NAMES = {EINSTEIN: "Einstein", DEBYE: "Debye"}
# The kind of weights (fits.BY_SU, ...) of a quantity that is the same in
# every row, outside the fit.
CONSTANT = "constant"
# What u is, as the output writes it.
FORMS = {EINSTEIN: "u = theta/(exp(theta/T) - 1)",
         DEBYE: "u = 3T D3(theta/T), D3(x) = (3/x^3) int_0^x t^3/(e^t - 1) dt"}

# theta is searched within these bounds (K): from 1 K, below which no
# lattice vibration of a crystal lies and a series above a few K can tell
# no smaller theta from a straight line, to 5000 K, above the Debye
# temperature of diamond (about 2200 K) and where u(T) of any series
# measured below 1000 K is a vanishing exponential. A theta that ends at
# a bound is not determined by the data, and the fit says so.
THETA_BOUNDS = (1.0, 5000.0)
# The start of the search: the best of this many theta, evenly spaced in
# ln theta over the bounds (5 % apart).
GRID_POINTS = 171
# A theta within this fraction of a bound is at that bound.
AT_BOUND = 1e-3
# The refinement's tolerances (relative: residuals, step, gradient) and
# its limit of evaluations.
TOLERANCE = 1e-14
MAX_EVALUATIONS = 400
# The weights of a fit with s.u.(T), or of quantities without s.u.s that
# share theta, have settled when none changes by more than this fraction
# from one round to the next (the search reaches about 1e-10 in theta).
SETTLED = 1e-7
# Three parameters: a fit needs four rows at three temperatures to leave a
# residual.
MIN_ROWS = 4
MIN_TEMPERATURES = 3
# A variance below this fraction of the quantity's size squared counts as
# none (a series that the model fits to rounding).
VARIANCE_FLOOR = 1e-24


# --- the oscillator ----------------------------------------------------------

def _bernoulli(n):
    """B_0 .. B_n as Fractions (Akiyama-Tanigawa), B_1 = -1/2."""
    out = []
    a = [Fraction(0)] * (n + 1)
    for m in range(n + 1):
        a[m] = Fraction(1, m + 1)
        for j in range(m, 0, -1):
            a[j - 1] = j * (a[j - 1] - a[j])
        out.append(a[0])
    if n >= 1:
        out[1] = Fraction(-1, 2)
    return out


# Terms of the series about x = 0, to 2k = 2 SERIES_TERMS: below
# SERIES_BELOW (x/2pi < 1/3) the last term is below 1e-19 of the first.
SERIES_TERMS = 20
SERIES_BELOW = 2.0
# Terms of the exponential sum for x >= SERIES_BELOW: e^(-2 * 22) < 1e-19.
EXPONENTIAL_TERMS = 22
# The coefficients, k = 1 .. SERIES_TERMS, as plain floats (NumPy is
# imported only when something is computed: the help needs none of it).
_B = _bernoulli(2 * SERIES_TERMS)
_KS = range(1, SERIES_TERMS + 1)
# D3(x) = 1 - 3x/8 + sum_k D3_SERIES[k] x^2k
D3_SERIES = tuple(float(3 * _B[2 * k] / ((2 * k + 3) * math.factorial(2 * k)))
                  for k in _KS)
# D3'(x) = -3/8 + sum_k D3_SLOPE[k] x^(2k-1)
D3_SLOPE = tuple(2 * k * c for k, c in zip(_KS, D3_SERIES))
# g'(x) = d/dx x/(e^x - 1) = -1/2 + sum_k G_SLOPE[k] x^(2k-1)
G_SLOPE = tuple(float(_B[2 * k] / math.factorial(2 * k - 1)) for k in _KS)
# x^2 e^x/(e^x - 1)^2 = 1 + sum_k c_k x^2k; its derivative
# sum_k C_SLOPE[k] x^(2k-1)
C_SLOPE = tuple(float(-_B[2 * k] * (2 * k - 1) / math.factorial(2 * k - 1))
                for k in _KS)
# 12 D3'(x) - 9 g'(x) = sum_k CD_SLOPE[k] x^(2k-1), the terms x^0 cancel
CD_SLOPE = tuple(12 * d - 9 * g for d, g in zip(D3_SLOPE, G_SLOPE))
PI4_15 = math.pi ** 4 / 15


def _even(coef, x, shift=0):
    """sum_k coef[k] x^(2k + shift) (k from 1), elementwise."""
    x = np.asarray(x, dtype=float)
    k = np.arange(1, len(coef) + 1)
    return np.sum(np.array(coef) * x[..., None] ** (2 * k + shift), axis=-1)


def _split(x, small, large, below=SERIES_BELOW):
    """small(x) where x < below, large(x) elsewhere, each evaluated only
    where it is used."""
    x = np.asarray(x, dtype=float)
    out = np.empty(x.shape)
    lo = x < below
    if np.any(lo):
        out[lo] = small(x[lo])
    if np.any(~lo):
        out[~lo] = large(x[~lo])
    return out


def _tail(x):
    """int_x^inf t^3/(e^t - 1) dt for x > 0 (A&S 27.1.2)."""
    k = np.arange(1, EXPONENTIAL_TERMS + 1)
    xk = x[..., None]
    terms = np.exp(-k * xk) * (xk ** 3 / k + 3 * xk ** 2 / k ** 2
                               + 6 * xk / k ** 3 + 6 / k ** 4)
    return np.sum(terms, axis=-1)


def debye3(x):
    """The Debye function D3(x) = (3/x^3) int_0^x t^3/(e^t - 1) dt, x >= 0
    (D3(0) = 1)."""
    return _split(x, lambda s: 1 - 3 * s / 8 + _even(D3_SERIES, s),
                  lambda s: 3 / s ** 3 * (PI4_15 - _tail(s)))


def debye3_derivative(x):
    """D3'(x) = 3/(e^x - 1) - 3 D3(x)/x = (3/x)(g(x) - D3(x))."""
    return _split(x, lambda s: -3 / 8 + _even(D3_SLOPE, s, -1),
                  lambda s: 3 / s * (bose(s) - debye3(s)))


def bose(x):
    """g(x) = x/(e^x - 1), x >= 0 (g(0) = 1): u/T of Einstein's
    oscillator, written x e^-x/(1 - e^-x) so that it neither overflows nor
    loses precision."""
    x = np.asarray(x, dtype=float)
    with np.errstate(invalid="ignore"):
        g = x * np.exp(-x) / -np.expm1(-x)
    return np.where(x == 0, 1.0, g)


def bose_derivative(x):
    """g'(x) = e^-x (1 - e^-x - x)/(1 - e^-x)^2 (-1/2 at x = 0)."""
    return _split(x, lambda s: -0.5 + _even(G_SLOPE, s, -1),
                  lambda s: np.exp(-s) * (-np.expm1(-s) - s)
                  / np.expm1(-s) ** 2, below=0.5)


def einstein_capacity(x):
    """c(x) = x^2 e^x/(e^x - 1)^2, Einstein's heat capacity in k_B (1 at
    x = 0)."""
    x = np.asarray(x, dtype=float)
    with np.errstate(invalid="ignore"):
        c = x ** 2 * np.exp(-x) / np.expm1(-x) ** 2
    return np.where(x == 0, 1.0, c)


def einstein_capacity_derivative(x):
    """c'(x) = c(x) (2/x - 1 - 2/(e^x - 1)), by its series below x = 1/2
    where that difference cancels."""
    return _split(x, lambda s: _even(C_SLOPE, s, -1),
                  lambda s: einstein_capacity(s)
                  * (2 / s - 1 - 2 * np.exp(-s) / -np.expm1(-s)),
                  below=0.5)


def debye_capacity(x):
    """c(x) = 12 D3(x) - 9x/(e^x - 1), the heat capacity of Debye's three
    oscillators in k_B (3 at x = 0)."""
    return 12 * debye3(x) - 9 * bose(x)


def debye_capacity_derivative(x):
    """c'(x) = 12 D3'(x) - 9 g'(x), by the series of the difference below
    x = 2 (the constant terms cancel)."""
    return _split(x, lambda s: _even(CD_SLOPE, s, -1),
                  lambda s: 12 * debye3_derivative(s)
                  - 9 * bose_derivative(s))


def energy(model, theta, t):
    """u(theta, T) in K at the temperatures t (K, > 0)."""
    t = np.asarray(t, dtype=float)
    x = theta / t
    if model == EINSTEIN:
        return t * bose(x)
    return 3 * t * debye3(x)


def energy_parts(model, theta, t):
    """(u, du/dT, du/dtheta, d2u/dT dtheta) at the temperatures t. With x =
    theta/T: Einstein u = T g(x), du/dT = c(x), du/dtheta = g'(x),
    d2u/dTdtheta = c'(x)/T; Debye u = 3T D3(x), du/dT = 12 D3 - 9g (its
    c(x)), du/dtheta = 3 D3'(x), d2u/dTdtheta = c'(x)/T."""
    t = np.asarray(t, dtype=float)
    x = theta / t
    if model == EINSTEIN:
        return (t * bose(x), einstein_capacity(x), bose_derivative(x),
                einstein_capacity_derivative(x) / t)
    return (3 * t * debye3(x), debye_capacity(x), 3 * debye3_derivative(x),
            debye_capacity_derivative(x) / t)


# --- the fit -----------------------------------------------------------------

class ThermalFit:
    """Q_j(T) = Q0_j + k_j u(theta, T) fitted to m quantities sharing one
    theta (fit()). params: Q0_1, k_1, ..., Q0_m, k_m, theta; cov their
    covariance (scaled by misfit); theta, theta_su; chi2, nu (m: each
    quantity's chi2 and its share of the degrees of freedom, n minus its
    rows' leverage), chi2nu (m; NaN where the variance comes from the
    residuals or the quantity is constant); kinds (m: fits.BY_SU, BY_X_SU
    or UNWEIGHTED), own (m: weighted by its s.u.s), floor (m: chi2/nu
    means something, its s.u.s scaled by it), fixed (m: the same in every
    row, k = 0, outside the fit), excess (m: s^2), weights (n x m),
    settled, problem (None, or why the fit gives no numbers)."""

    def q0(self, j):
        return self.params[2 * j]

    def k(self, j):
        return self.params[2 * j + 1]

    def value(self, t):
        """Q (len(t) x m) at the temperatures t."""
        u = energy(self.model, self.theta, np.atleast_1d(t))
        return self.params[0:-1:2] + np.outer(u, self.params[1:-1:2])

    def rate(self, t):
        """dQ/dT (len(t) x m) at the temperatures t."""
        c = energy_parts(self.model, self.theta, np.atleast_1d(t))[1]
        return np.outer(c, self.params[1:-1:2])

    def jacobians(self, t):
        """(dQ/dparams, d(dQ/dT)/dparams), each len(t) x m x P."""
        t = np.atleast_1d(np.asarray(t, dtype=float))
        u, c, u_theta, c_theta = energy_parts(self.model, self.theta, t)
        m = self.m
        dq = np.zeros((len(t), m, 2 * m + 1))
        dr = np.zeros((len(t), m, 2 * m + 1))
        for j in range(m):
            dq[:, j, 2 * j] = 1
            dq[:, j, 2 * j + 1] = u
            dq[:, j, -1] = self.k(j) * u_theta
            dr[:, j, 2 * j + 1] = c
            dr[:, j, -1] = self.k(j) * c_theta
        return dq, dr

    def chi2nu_all(self):
        """chi2/nu of the quantities whose chi2 means something, together;
        NaN when there is none."""
        use = self.floor & ~self.fixed
        if not np.any(use):
            return math.nan
        return float(np.sum(self.chi2[use]) / np.sum(self.nu[use]))


def rows_needed(x):
    """None when a model can be fitted to rows at the temperatures x, else
    why not (too few rows or temperatures, or a T that is not above 0 K)."""
    x = np.asarray(x, dtype=float)
    distinct = len(np.unique(x))
    if len(x) < MIN_ROWS or distinct < MIN_TEMPERATURES:
        return ("needs at least %d rows at %d different temperatures; the "
                "series has %d row(s) at %d" % (
                    MIN_ROWS, MIN_TEMPERATURES, len(x), distinct))
    if np.any(~(x > 0)):
        return ("needs temperatures in kelvin, above 0 K (T = %g)"
                % x[~(x > 0)][0])
    return None


def _linear(u, y, w):
    """Q0 and k (each m) of the weighted straight lines y_j = Q0_j + k_j u
    (y, w: n x m), centred so that u of some 1000 K and a change of 1e-6
    lose nothing; a u that does not vary gives k = 0."""
    sw = np.sum(w, axis=0)
    um = (w.T @ u) / sw
    ym = np.sum(w * y, axis=0) / sw
    du = u[:, None] - um
    suu = np.sum(w * du * du, axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        k = np.where(suu > 0, np.sum(w * du * (y - ym), axis=0) / suu, 0.0)
    return ym - k * um, k


def _residuals(model, x, y, w, theta):
    """The weighted residuals (n x m) of the best Q0 and k at theta, with
    those Q0 and k."""
    u = energy(model, theta, x)
    q0, k = _linear(u, y, w)
    return np.sqrt(w) * (y - q0 - np.outer(u, k)), q0, k


class _Search:
    """The search for theta at fixed weights: theta, q0, k (each m),
    converged, message."""


def _search(model, x, y, w):
    low, high = np.log(THETA_BOUNDS)
    grid = np.linspace(low, high, GRID_POINTS)
    with np.errstate(all="ignore"):
        chi2 = np.array([np.sum(_residuals(model, x, y, w, math.exp(s))[0]
                                ** 2) for s in grid])
    s = _Search()
    chi2 = np.where(np.isfinite(chi2), chi2, np.inf)
    start = grid[int(np.argmin(chi2))]
    try:
        with np.errstate(all="ignore"):
            res = optimize.least_squares(
                lambda v: _residuals(model, x, y, w,
                                     math.exp(v[0]))[0].ravel(),
                [start], bounds=([low], [high]), method="trf",
                jac="3-point", ftol=TOLERANCE, xtol=TOLERANCE,
                gtol=TOLERANCE, max_nfev=MAX_EVALUATIONS)
    except (ValueError, np.linalg.LinAlgError) as e:
        s.converged, s.message = False, str(e).split("\n")[0]
        s.theta = math.exp(start)
    else:
        s.converged = res.status > 0 and bool(np.all(np.isfinite(res.x)))
        s.message = res.message
        s.theta = math.exp(float(res.x[0]))
    _, s.q0, s.k = _residuals(model, x, y, w, s.theta)
    return s


def _excess(r, known, nu):
    """s^2 >= 0 with sum r^2/(known + s^2) = nu, 0 when the known
    variances already leave chi2 <= nu (the residuals r held)."""
    total = float(np.sum(r * r))
    if total == 0 or nu <= 0:
        return 0.0
    if not np.any(known > 0):
        return total / nu
    with np.errstate(divide="ignore", invalid="ignore"):
        if np.sum(r * r / known) <= nu:
            return 0.0
    # at s^2 = total/nu, chi2 <= nu; a row without a known variance makes
    # chi2 infinite at 0, so the search starts just above it
    high = total / nu
    with np.errstate(divide="ignore"):
        return optimize.brentq(lambda s2: np.sum(r * r / (known + s2)) - nu,
                               1e-30 * high, high, xtol=1e-14 * high,
                               rtol=1e-14)


def fit(model, x, y, own=None, rows_cov=None, x_su=None, name="Q"):
    """Q_j(T) = Q0_j + k_j u(theta, T) with one theta for the m columns of
    y (n x m; a vector is one quantity) at the temperatures x (K; rows
    checked by rows_needed()). own (m booleans) tells which quantities are
    weighted by their own s.u.s, rows_cov (n x m x m) the covariance of
    each row's quantities from them (only the own ones' entries are used);
    x_su the s.u.s of T (missing as 0). A quantity that is the same in
    every row (to rounding: a strain component that symmetry keeps at 0)
    takes k = 0 and stays out of the fit. name says what is fitted, in the
    messages. Returns a ThermalFit."""
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    if y.ndim == 1:
        y = y[:, None]
    n, m = y.shape
    own = np.zeros(m, bool) if own is None else np.asarray(own, bool)
    rows_cov = (np.zeros((n, m, m)) if rows_cov is None
                else np.where(np.isfinite(rows_cov), rows_cov, 0.0))
    x_var = usable_x_su(np.zeros(n) if x_su is None else x_su) ** 2
    f = ThermalFit()
    f.model, f.name, f.m, f.n = model, name, m, n
    f.own = own
    scale = np.maximum(1.0, np.max(np.abs(y), axis=0))
    f.fixed = np.ptp(y, axis=0) <= ROUNDING_RESIDUAL * scale
    f.kinds = [BY_SU if own[j] else BY_X_SU if np.any(x_var > 0)
               else UNWEIGHTED for j in range(m)]
    f.params = np.zeros(2 * m + 1)
    f.params[0:-1:2] = np.mean(y, axis=0)
    f.cov = np.zeros((2 * m + 1, 2 * m + 1))
    f.chi2, f.nu = np.zeros(m), np.full(m, float(n))
    f.excess = np.zeros(m)
    f.weights = np.ones((n, m))
    f.settled, f.problem = True, None
    f.theta = f.theta_su = math.nan
    f.params[-1] = math.nan
    active = np.flatnonzero(~f.fixed)
    if len(active) == 0:
        f.problem = ("%s is the same at every T: no theta" % name)
        f.floor = np.zeros(m, bool)
        f.chi2nu = np.full(m, math.nan)
        return f
    ya = y[:, active]
    var_own = np.einsum("nkk->nk", rows_cov)[:, active]
    owned = own[active]
    floor2 = VARIANCE_FLOOR * scale[active] ** 2
    # The first round: without s.u.(T), the quantities without s.u.s
    # weighted by the scatter about a parabola in T.
    s2 = np.array([np.sum((ya[:, j] - np.polyval(np.polyfit(
        x, ya[:, j], 2), x)) ** 2) / (n - 3) for j in range(len(active))])
    s2 = np.maximum(s2, floor2)
    var = np.where(owned, var_own, s2)
    var = np.maximum(var, floor2)
    search = _search(model, x, ya, 1 / var)
    settled = False
    for _ in range(X_SU_ROUNDS):
        theta, k = search.theta, search.k
        slope = np.outer(energy_parts(model, theta, x)[1], k)
        known = var_own * owned + slope ** 2 * x_var[:, None]
        r = ya - search.q0 - np.outer(energy(model, theta, x), k)
        nu = _shares(model, x, theta, k, 1 / var)
        for j in np.flatnonzero(~owned):
            s2[j] = _excess(r[:, j], known[:, j], nu[j])
        new = np.maximum(known + np.where(owned, 0.0, s2), floor2)
        search = _search(model, x, ya, 1 / new)
        done = np.all(np.abs(1 / new - 1 / var) <= SETTLED / new)
        var = new
        if done:
            settled = True
            break
    f.settled = settled
    theta, q0, k = search.theta, search.q0, search.k
    f.theta = theta
    for i, j in enumerate(active):
        f.params[2 * j], f.params[2 * j + 1] = q0[i], k[i]
    f.params[-1] = theta
    w = 1 / var
    f.weights[:, active] = w
    u, c, u_theta, _ = energy_parts(model, theta, x)
    r = ya - q0 - np.outer(u, k)
    nu = _shares(model, x, theta, k, w)
    chi2 = np.sum(w * r * r, axis=0)
    f.chi2[active], f.nu[active] = chi2, nu
    excess = np.where(owned, 0.0, s2)
    f.excess[active] = excess
    floor = owned | (excess == 0)
    f.floor = np.zeros(m, bool)
    f.floor[active] = floor
    f.chi2nu = np.full(m, math.nan)
    f.chi2nu[active] = np.where(floor, chi2 / nu, math.nan)
    factor = np.where(floor, np.sqrt(np.maximum(1.0, chi2 / nu)), 1.0)
    # S: the covariance of each row's quantities, as fits.py takes it for
    # the polynomials, each quantity's entries scaled by its factor.
    slope = np.outer(c, k)
    ma = len(active)
    s_rows = np.einsum("ni,nj->nij", slope, slope) * x_var[:, None, None]
    s_rows += rows_cov[:, active][:, :, active] * np.outer(owned, owned)
    size = np.sqrt(np.sum(r * r, axis=0))
    for a in range(ma):
        for b in range(ma):
            if a != b and not owned[a] and not owned[b] and \
                    size[a] > 0 and size[b] > 0:
                s_rows[:, a, b] += (r[:, a] @ r[:, b]) / (size[a] * size[b]) \
                    * math.sqrt(excess[a] * excess[b])
    s_rows[:, np.arange(ma), np.arange(ma)] = var
    s_rows *= np.outer(factor, factor)
    jac = _jacobian(u, u_theta, k)  # n x ma x P
    jw = jac * w[:, :, None]
    normal = np.einsum("nip,niq->pq", jw, jac)
    middle = np.einsum("nip,nij,njq->pq", jw, s_rows, jw)
    try:
        inverse = np.linalg.inv(normal)
        cov_a = inverse @ middle @ inverse
    except np.linalg.LinAlgError:
        cov_a = np.full(normal.shape, math.nan)
    index = [p for j in active for p in (2 * j, 2 * j + 1)] + [2 * m]
    f.cov[np.ix_(index, index)] = cov_a
    f.theta_su = math.sqrt(cov_a[-1, -1]) if cov_a[-1, -1] >= 0 \
        else math.nan
    f.problem = _problem(f, search)
    return f


def _jacobian(u, u_theta, k):
    """d(Q_j at each row)/d(Q0_1, k_1, ..., theta): n x m x (2m + 1)."""
    n, m = len(u), len(k)
    jac = np.zeros((n, m, 2 * m + 1))
    for j in range(m):
        jac[:, j, 2 * j] = 1
        jac[:, j, 2 * j + 1] = u
        jac[:, j, -1] = k[j] * u_theta
    return jac


def _shares(model, x, theta, k, w):
    """Each quantity's degrees of freedom: n minus the leverage of its
    rows, sum_i w_i J_i (J^T W J)^-1 J_i^T (the quantities' shares of the
    2m + 1 parameters add up to 2m + 1; n - 3 for a single one)."""
    u, _, u_theta, _ = energy_parts(model, theta, x)
    jac = _jacobian(u, u_theta, k)
    jw = jac * w[:, :, None]
    normal = np.einsum("nip,niq->pq", jw, jac)
    try:
        inverse = np.linalg.pinv(normal)
    except np.linalg.LinAlgError:
        return np.full(len(k), len(x) - 3.0)
    leverage = np.einsum("nip,pq,niq->ni", jw, inverse, jac)
    return len(x) - np.sum(leverage, axis=0)


def _problem(f, search):
    """Why the fit gives no numbers, or None."""
    what = "the %s fit of %s" % (NAMES[f.model], f.name)
    if not search.converged:
        return "%s did not converge (%s)" % (what, search.message)
    low, high = THETA_BOUNDS
    for bound in (low, high):
        if abs(math.log(f.theta / bound)) <= AT_BOUND:
            return ("%s: theta is not determined by the data (it ends at "
                    "the bound %g K of the search, %g to %g K)"
                    % (what, bound, low, high))
    if not f.theta_su <= f.theta:
        return ("%s: theta is not determined by the data (theta = %.4g K "
                "with s.u. %.2g K)" % (what, f.theta, f.theta_su))
    return None


# --- the strain of a cell ----------------------------------------------------

class StrainModel:
    """The six strain components fitted with one theta (fit()), with the
    interface of fits.StrainFits that expansion.py computes alpha with:
    strain(x), tensors_at(), gradient(), flat_cov(), change(); and
    chi2nu, weighted, kinds, weights, floor, settled, problem, fit (the
    ThermalFit)."""

    def __init__(self, model, x, x_su, comps, cov):
        _, weighted = strain_weights(cov)
        self.fit = fit(model, x, comps, weighted, cov, x_su,
                       "the strain")
        self.model = model
        self.weighted = weighted
        self.kinds = [CONSTANT if fixed else kind for fixed, kind
                      in zip(self.fit.fixed, self.fit.kinds)]
        self.chi2nu = self.fit.chi2nu
        self.settled = self.fit.settled
        self.weights = self.fit.weights
        self.floor = self.fit.floor
        self.problem = self.fit.problem

    def strain(self, x):
        """The fitted strain tensors at x (n x 3 x 3)."""
        return st.tensor(self.fit.value(x))

    def change(self, t, t_ref):
        """E(t) - E(t_ref) of the fit (3 x 3)."""
        return st.tensor(self.fit.value([t])[0] - self.fit.value([t_ref])[0])

    def tensors_at(self, t, t_ref):
        """(E(t) - E(t_ref), dE/dT at t), 3 x 3 each."""
        return self.change(t, t_ref), st.tensor(self.fit.rate([t])[0])

    def gradient(self, t, t_ref, by_e, by_e_dot):
        """The six components of a function of (E - E_ref, dE/dT) whose
        derivatives by them are by_e and by_e_dot (6 x 6), by the
        parameters (6 x 13)."""
        dq, dr = self.fit.jacobians([t, t_ref])
        return by_e @ (dq[0] - dq[1]) + by_e_dot @ dr[0]

    def flat_cov(self):
        return self.fit.cov


# --- a, b, c and V of a cell table, each on its own --------------------------

def relative_rate(f, t, j=0):
    """alpha = (1/Q)(dQ/dT) of quantity j at T = t and its s.u. to first
    order from the covariance of Q0, k and theta."""
    dq, dr = f.jacobians([t])
    q = float(f.value([t])[0, j])
    rate = float(f.rate([t])[0, j])
    grad = dr[0, j] / q - rate * dq[0, j] / q ** 2
    return rate / q, math.sqrt(max(float(grad @ f.cov @ grad), 0.0))


class QuantityFit:
    """One column of a cell table fitted by a model against T: model, name, n
    (rows used), weighted (by 1/s.u.^2), t0 (the mean T, where alpha is
    given), fit (ThermalFit, or None when the rows cannot be fitted: then
    rest says why), alpha and alpha_su at t0 (NaN where the fit gave no
    theta)."""


def fit_column(model, name, x, y, su):
    """The model fitted to one column (rows where x, y and su are all
    finite), weighted by 1/s.u.^2 where every s.u. left is positive, else
    by the scatter (chi2/nu = 1), as plot's straight lines are."""
    x, y, su = (np.asarray(v, dtype=float) for v in (x, y, su))
    keep = np.isfinite(x) & np.isfinite(y) & np.isfinite(su)
    x, y, su = x[keep], y[keep], su[keep]
    q = QuantityFit()
    q.model, q.name, q.n = model, name, len(x)
    q.weighted = len(x) > 0 and bool(np.all(su > 0))
    q.t0 = float(np.mean(x)) if len(x) else math.nan
    q.alpha = q.alpha_su = math.nan
    q.fit, q.rest = None, rows_needed(x)
    if q.rest is not None:
        return q
    q.fit = fit(model, x, y, [q.weighted], (su ** 2)[:, None, None],
                name=name)
    if q.fit.problem is None:
        q.alpha, q.alpha_su = relative_rate(q.fit, q.t0)
    return q


# The columns of the table of such fits: name, format, text field.
COLUMN_FITS = (("name", str, "%-5s"), ("n", "%d", "%3s"),
               ("weights", str, "%-7s"), ("Q0", "%.5f", "%12s"),
               ("su", "%.5f", "%10s"), ("k", "%.4e", "%12s"),
               ("su", "%.2e", "%10s"), ("theta", "%.1f", "%8s"),
               ("su", "%.1f", "%7s"), ("alpha", "%.3f", "%8s"),
               ("su", "%.3f", "%7s"), ("chi2/nu", "%.3g", "%8s"))


def _number(format_):
    return lambda v: "NaN" if isinstance(v, float) and math.isnan(v) \
        else format_ % v


def columns_document(model, fits, xlabel):
    """The table of QuantityFits (plot --fit einstein|debye) with its
    notes, and a warning for each fit that gave no theta."""
    doc = tabular.Document()
    t0 = next((q.t0 for q in fits if q.fit is not None), None)
    doc.note("%s model Q(T) = Q0 + k u(theta, T), %s, the energy of one "
             "oscillator in K without its zero-point energy, fitted to each "
             "column against x = %s taken as T in kelvin, each with a theta "
             "of its own (searched from %g to %g K)"
             % ((NAMES[model], FORMS[model], xlabel) + THETA_BOUNDS))
    doc.note("Q0 = value at 0 K; k = dQ/dT where T >> theta, in Q's unit "
             "per K; theta in K; alpha = (1/Q)(dQ/dT) at %s in 10^-6 K^-1"
             % ("the mean T" if t0 is None else "the mean T = %g" % t0))
    doc.note("weights 1/s.u.^2, s.u.s from the covariance of Q0, k and "
             "theta multiplied by sqrt(chi2/nu) where it exceeds 1 (nu = "
             "n - 3); where an s.u. is zero: no weights, s.u.s from the "
             "residual variance")
    for q in fits:
        if q.fit is not None and q.fit.problem is not None:
            doc.note("%s: its row is NaN" % q.fit.problem, warning=True)
    table = doc.table(tabular.Table(
        [name for name, _, _ in COLUMN_FITS],
        [f if f is str else _number(f) for _, f, _ in COLUMN_FITS],
        su={4: 3, 6: 5, 8: 7, 10: 9},
        widths=[w for _, _, w in COLUMN_FITS],
        units={"theta": "K"}))
    for q in fits:
        weights = "1/su^2" if q.weighted else "none"
        if q.fit is None:
            table.add(q.name, q.n, weights, rest=q.rest)
            continue
        f = q.fit
        if f.problem is not None:
            table.add(q.name, q.n, weights, *[math.nan] * 9)
            continue
        sus = np.sqrt(np.maximum(np.diag(f.cov), 0.0))
        chi2nu = f.chi2nu[0]
        table.add(q.name, q.n, weights, f.params[0], sus[0], f.params[1],
                  sus[1], f.theta, sus[2], q.alpha * 1e6, q.alpha_su * 1e6,
                  chi2nu if np.isfinite(chi2nu) else "-")
    return doc
