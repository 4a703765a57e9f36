"""Equations of state p(V) and their fits: Birch-Murnaghan of second, third
and fourth order (and the third referred to a transition pressure), Vinet
and Murnaghan; weights from the s.u.s of p and V by effective variance.

Every form is written with the parameters (V0, K0, K', K''): V0 in cubic
angstrom, K0 in GPa, K' dimensionless, K'' in GPa^-1, as in Angel (2000),
Rev. Mineral. Geochem. 41, 35-59, whose conventions EosFit follows. Each
form gives p(V) and the bulk modulus K(V) = -V dp/dV in closed form.

The functions take arrays and return arrays. Below the forms and their fits
are the fits of a series as `compression` prints them: each chosen form
started from the straight line V(p) or from the form before it, by default
or as the web service does, an Eos per row of the table, the linearised
equations of the cell lengths and 1/K at any pressure.
"""

import math

from scxseries.fits import PER_TPA, FitFailure, curve_fit
from scxseries.packages import np, optimize

# The second-order Birch-Murnaghan equation fixes K' = 4 (its Taylor series
# in the Eulerian strain stops after the first term).
KP_SECOND_ORDER = 4.0

# The effective-variance weights are recomputed from the fitted curve until
# no parameter moves by more than this fraction of its s.u. (or of 1e-12 of
# its size); EosFit iterates the same way. A series whose weights never
# settle stops after MAX_CYCLES with the last fit.
SETTLED = 1e-6
MAX_CYCLES = 100

# The forms by the names that --eos takes, in the order the rows are named.
NAMES = {"bm2": "BM2", "bm3": "BM3", "bm4": "BM4", "vinet": "Vinet",
         "murnaghan": "Murnaghan"}
BM3PC = "BM3pc"


# --- the forms ---------------------------------------------------------------

def eulerian(v, v0):
    """The Eulerian finite strain f = ((V0/V)^(2/3) - 1)/2."""
    return ((v0 / np.asarray(v, dtype=float)) ** (2.0 / 3.0) - 1) / 2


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


def _bm_coefficients(k0, kp, kpp):
    """a and b of p = 3 K0 f (1 + 2f)^(5/2) (1 + a f + b f^2): a = 3/2 (K' -
    4), b = 3/2 (K0 K'' + (K' - 4)(K' - 3) + 35/9) (Angel 2000, eq. 3.6);
    b = 0 is the third order, whose K'' is implied."""
    return 1.5 * (kp - 4), 1.5 * (k0 * kpp + (kp - 4) * (kp - 3) + 35.0 / 9)


def bm4(v, v0, k0, kp, kpp):
    """Fourth-order Birch-Murnaghan:
    p = 3 K0 f (1 + 2f)^(5/2) (1 + a f + b f^2), a and b above."""
    f = eulerian(v, v0)
    a, b = _bm_coefficients(k0, kp, kpp)
    return 3 * k0 * f * (1 + 2 * f) ** 2.5 * (1 + a * f + b * f * f)


def bm_implied_kpp(k0, kp):
    """The K'' that the third order implies (b = 0):
    -((K' - 4)(K' - 3) + 35/9)/K0; the second order's with K' = 4."""
    return -((kp - 4) * (kp - 3) + 35.0 / 9) / k0


def vinet(v, v0, k0, kp):
    """Vinet: p = 3 K0 (1 - x)/x^2 exp(3/2 (K' - 1)(1 - x)),
    x = (V/V0)^(1/3)."""
    x = np.power(np.asarray(v, dtype=float) / v0, 1.0 / 3.0)
    return 3 * k0 * (1 - x) / x**2 * np.exp(1.5 * (kp - 1) * (1 - x))


def murnaghan(v, v0, k0, kp):
    """Murnaghan: p = K0/K' ((V0/V)^K' - 1), so that K = K0 + K' p
    exactly."""
    return k0 / kp * ((v0 / np.asarray(v, dtype=float)) ** kp - 1)


def _bm_modulus(f, k0, a, b):
    """K = -V dp/dV of p = 3 K0 f (1 + 2f)^(5/2) g(f), g = 1 + a f + b f^2:
    with df/dV = -(1 + 2f)/(3V), K = (1 + 2f)/3 dp/df
    = K0 (1 + 2f)^(5/2) [(1 + 7f) g + f (1 + 2f) g']."""
    g = 1 + a * f + b * f * f
    dg = a + 2 * b * f
    return k0 * (1 + 2 * f) ** 2.5 * ((1 + 7 * f) * g + f * (1 + 2 * f) * dg)


def modulus(name, v, params, pc=0.0):
    """The bulk modulus K(V) = -V dp/dV in GPa of the named form with the
    full parameters (V0, K0, K', K'')."""
    v0, k0, kp, kpp = params
    v = np.asarray(v, dtype=float)
    if name in ("BM2", "BM3", "BM4"):
        a, b = _bm_coefficients(k0, kp, kpp)
        return _bm_modulus(eulerian(v, v0), k0, 0 if name == "BM2" else a,
                           b if name == "BM4" else 0)
    if name == BM3PC:
        # p = (1 + 2f)^(5/2) h(f), h = pc + (3 K0 - 5 pc) f + c2 f^2 with
        # c2 = 9/2 K0 (K' - 4) + 35/2 pc (the form above with 1 - eta^2 =
        # -2f); K = (1 + 2f)^(5/2) [5 h + (1 + 2f) h']/3.
        f = eulerian(v, v0)
        c1 = 3 * k0 - 5 * pc
        c2 = 4.5 * k0 * (kp - 4) + 17.5 * pc
        h = pc + c1 * f + c2 * f * f
        return (1 + 2 * f) ** 2.5 * (5 * h + (1 + 2 * f) * (c1 + 2 * c2 * f)) / 3
    if name == "Vinet":
        # K = -(x/3) dp/dx = K0 x^-2 [2 - x + eta x (1 - x)] exp(eta (1 - x)),
        # eta = 3/2 (K' - 1).
        x = np.power(v / v0, 1.0 / 3.0)
        eta = 1.5 * (kp - 1)
        return k0 / x**2 * (2 - x + eta * x * (1 - x)) * np.exp(eta * (1 - x))
    if name == "Murnaghan":
        return k0 * (v0 / v) ** kp
    raise ValueError(name)


def pressure(name, v, params, pc=0.0):
    """p(V) in GPa of the named form with the full parameters."""
    v0, k0, kp, kpp = params
    if name == "BM2":
        return bm2(v, v0, k0)
    if name == "BM3":
        return bm3(v, v0, k0, kp)
    if name == "BM4":
        return bm4(v, v0, k0, kp, kpp)
    if name == BM3PC:
        return bm3_pc(v, v0, k0, kp, pc)
    if name == "Vinet":
        return vinet(v, v0, k0, kp)
    if name == "Murnaghan":
        return murnaghan(v, v0, k0, kp)
    raise ValueError(name)


# Which of (V0, K0, K', K'') each form fits; the others are fixed (K' = 4
# of the second order) or implied (K'' of the second and third orders).
FREE = {"BM2": (True, True, False, False),
        "BM3": (True, True, True, False),
        "BM4": (True, True, True, True),
        BM3PC: (True, True, True, False),
        "Vinet": (True, True, True, False),
        "Murnaghan": (True, True, True, False)}


class Fit:
    """One fitted equation of state: name; params (V0, K0, K', K''), the
    full four; su (their s.u.s: 0 for a parameter held, NaN for K' of BM2
    and K'' of every form but BM4, which are not fitted); cov (4 x 4, zero
    for what is held or implied); pc (GPa); chi2 (the weighted chi-square
    per degree of freedom, NaN for an unweighted fit); weighted; free (the
    mask of fitted parameters)."""

    def __init__(self, name, params, cov, pc, chi2, weighted, free):
        self.name = name
        self.params = np.asarray(params, dtype=float)
        self.cov = np.asarray(cov, dtype=float)
        self.pc = pc
        self.chi2 = chi2
        self.weighted = weighted
        self.free = np.asarray(free, dtype=bool)
        self.su = np.sqrt(np.maximum(np.diag(self.cov), 0.0))
        base = np.asarray(FREE[name])
        # Not a parameter of the form: no s.u.
        self.su[~base] = math.nan

    def pressure(self, v):
        return pressure(self.name, v, self.params, self.pc)

    def modulus(self, v):
        return modulus(self.name, v, self.params, self.pc)

    def volume_at(self, p, lo, hi):
        """V at pressure p, the root of p(V) - p between lo and hi (NaN
        when p(V) does not cross p there)."""
        g = lambda v: float(self.pressure(v)) - p  # noqa: E731
        try:
            if g(lo) * g(hi) > 0:
                return math.nan
            return optimize.brentq(g, lo, hi, xtol=1e-12 * hi, rtol=1e-14)
        except (ValueError, RuntimeError):
            return math.nan

    def modulus_at(self, p, lo, hi):
        """K at pressure p (GPa) and its s.u. from the covariance, to first
        order: the gradient of K(V(p; theta); theta) with respect to the
        fitted parameters theta, by central differences, V(p) found anew at
        each step."""
        k = float(self.modulus(self.volume_at(p, lo, hi)))
        if not math.isfinite(k):
            return math.nan, math.nan
        grad = np.zeros(4)
        for i in np.flatnonzero(self.free):
            step = 1e-6 * max(abs(self.params[i]), 1e-3)
            values = []
            for sign in (1, -1):
                q = self.params.copy()
                q[i] += sign * step
                moved = Fit(self.name, q, self.cov, self.pc, self.chi2,
                            self.weighted, self.free)
                values.append(float(moved.modulus(
                    moved.volume_at(p, lo, hi))))
            grad[i] = (values[0] - values[1]) / (2 * step)
        var = grad @ self.cov @ grad
        return k, math.sqrt(var) if var >= 0 else math.nan


def _function(name, free, fixed, pc):
    """p(V, *free parameters) with the others taken from fixed."""
    def fn(v, *q):
        full = np.array(fixed, dtype=float)
        full[free] = q
        if name not in ("BM4",):
            full[3] = 0.0  # K'' enters no other form
        return pressure(name, v, full, pc)
    return fn


def _problem(name, p, v, start, v0, pc):
    """What a fit of the named form works with: p and v as arrays, which
    parameters are free, the full start (K' held at 4 for BM2, V0 at v0
    when given) and p(V, *free parameters)."""
    p = np.asarray(p, dtype=float)
    v = np.asarray(v, dtype=float)
    free = np.array(FREE[name])
    fixed = np.array(start, dtype=float)
    if name == "BM2":
        fixed[2] = KP_SECOND_ORDER
    if v0 is not None:
        free[0] = False
        fixed[0] = v0
    return p, v, free, fixed, _function(name, free, fixed, pc)


def _full_cov(free, cov):
    full = np.zeros((4, 4))
    full[np.ix_(free, free)] = cov
    return full


def effective_sigma(name, params, v, p_su, v_su, pc=0.0):
    """sqrt(su(p)^2 + (dp/dV su(V))^2) with dp/dV = -K(V)/V of the curve;
    absent s.u.s count as zero."""
    dpdv = -modulus(name, v, params, pc) / np.asarray(v, dtype=float)
    p_su = np.zeros_like(dpdv) if p_su is None else np.asarray(p_su, float)
    v_su = np.zeros_like(dpdv) if v_su is None else np.asarray(v_su, float)
    return np.sqrt(np.nan_to_num(p_su) ** 2
                   + (dpdv * np.nan_to_num(v_su)) ** 2)


def fit(name, p, v, p_su, v_su, start, v0=None, pc=0.0, label=None):
    """The fit of the named form to p(V), started from the full parameters
    start (V0, K0, K', K''; K' is held at 4 for BM2). v0 holds V0.

    Unweighted first (Levenberg-Marquardt, covariance scaled by the
    residual variance); then, when every point has a positive s.u. from
    su(p) and su(V), weighted by 1/sigma^2 with the effective variance
    sigma^2 = su(p)^2 + (dp/dV su(V))^2, dp/dV from the curve of the fit
    before, until the weights settle. The weighted fit's covariance comes
    from the weights and is scaled by chi2 = sum (r/sigma)^2/(n - fitted
    parameters) when chi2 > 1. Returns a Fit; raises FitFailure."""
    label = label or name
    p, v, free, fixed, fn = _problem(name, p, v, start, v0, pc)
    q, cov = curve_fit(label, fn, v, p, fixed[free], None, False,
                       method="lm")
    dof = len(p) - int(free.sum())

    def full(q):
        f = fixed.copy()
        f[free] = q
        return f

    sigma = effective_sigma(name, full(q), v, p_su, v_su, pc)
    if not (np.all(np.isfinite(sigma)) and np.all(sigma > 0)):
        return Fit(name, full(q), _full_cov(free, cov), pc, math.nan, False,
                   free)
    for _ in range(MAX_CYCLES):
        before = q
        q, cov = curve_fit(label, fn, v, p, q, sigma, True, method="lm")
        sigma = effective_sigma(name, full(q), v, p_su, v_su, pc)
        scale = np.sqrt(np.abs(np.diag(cov)))
        moved = np.abs(q - before)
        if np.all(moved <= SETTLED * scale + 1e-12 * np.abs(q)):
            break
    chi2 = float(np.sum(((p - fn(v, *q)) / sigma) ** 2) / dof) if dof > 0 \
        else math.nan
    if chi2 > 1:
        cov = cov * chi2
    return Fit(name, full(q), _full_cov(free, cov), pc, chi2, True, free)


def fit_unscaled(name, p, v, sigma, start, v0=None, pc=0.0, label=None,
                 **options):
    """One fit of the named form with sigma as given and the covariance
    scaled by the residuals (curve_fit's absolute_sigma=False), the web
    service's way; chi2 = sum (r/sigma)^2/(n - fitted parameters) when
    sigma is given, else NaN. options go to curve_fit. Returns a Fit."""
    label = label or name
    p, v, free, fixed, fn = _problem(name, p, v, start, v0, pc)
    q, cov = curve_fit(label, fn, v, p, fixed[free], sigma, False,
                       **options)
    full = fixed.copy()
    full[free] = q
    dof = len(p) - int(free.sum())
    chi2 = math.nan
    if sigma is not None and dof > 0:
        chi2 = float(np.sum(((p - fn(v, *q)) / sigma) ** 2) / dof)
    return Fit(name, full, _full_cov(free, cov), pc, chi2, sigma is not None,
               free)


def start_line(p, v, p_at=0.0):
    """(V, K) at pressure p_at from the straight line V(p) through the
    points: V on the line there and K = -V/slope."""
    slope, intercept = np.polyfit(p, v, 1)
    v_at = intercept + slope * p_at
    return v_at, -v_at / slope


def normalised_pressure(p, v, v0):
    """The Eulerian strain f and the normalised pressure
    F = p / (3 f (1 + 2f)^(5/2)), on which a Birch-Murnaghan equation is
    the polynomial K0 (1 + a f + b f^2): constant for the second order, a
    straight line for the third."""
    f = eulerian(v, v0)
    with np.errstate(divide="ignore", invalid="ignore"):
        return f, np.asarray(p, dtype=float) / (3 * f * (1 + 2 * f) ** 2.5)


# --- the fits of a series, as `compression` prints them ----------------------

class Eos:
    """One equation of state as the table prints it: name (BM2, BM3,
    BM3pc, BM4, Vinet, Murnaghan), B0 and its s.u. (GPa), V0 and its s.u.
    (cubic angstrom; s.u. 0 when --v0 holds it), Bp and its s.u. (NaN for
    the fixed B' = 4), pc (GPa, 0 for the forms referred to zero pressure),
    Bpp and its s.u. (GPa^-1, BM4 only, else NaN), chi2 (weighted
    chi-square per degree of freedom, NaN unweighted); fit (the Fit,
    None when the fit failed) and failure (the message then, else None);
    curve(v), the fitted p(V)."""

    def __init__(self, name, fit=None, pc=0.0, failure=None):
        self.name = name
        self.fit = fit
        self.pc = pc
        self.failure = failure
        if fit is None:
            params = su = [math.nan] * 4
            self.chi2 = math.nan
        else:
            params, su = fit.params, fit.su
            self.chi2 = fit.chi2
        self.v0, self.b0, self.bp = params[:3]
        self.v0_su, self.b0_su, self.bp_su = su[:3]
        if name == "BM4":
            self.bpp, self.bpp_su = params[3], su[3]
        else:
            self.bpp = self.bpp_su = math.nan

    def curve(self, v):
        if self.fit is None:
            return np.full(np.shape(v), math.nan)
        return self.fit.pressure(v)


# The forms that --eos chooses when it is not given.
DEFAULT_FORMS = ("BM2", "BM3")


def _start_chain(p, v, fitter, v0):
    """Start values of every form: BM2 from the straight line V(p) (V0 at
    zero pressure, B0 = -V0/slope), BM3 from BM2's result with B' = 4, the
    others from BM3's result (BM4 with the K'' that BM3 implies). fitter(name,
    start) fits a form; a start fit that fails leaves the line's values.
    Returns (starts, fits): the start of each form by name and the start
    fits made on the way."""
    v_line, b_line = start_line(p, v, 0.0)
    line = [v_line if v0 is None else v0, b_line, KP_SECOND_ORDER, 0.0]
    starts = {"BM2": line}
    fits = {}
    try:
        fits["BM2"] = fitter("BM2", line)
        base = fits["BM2"].params.copy()
        base[2] = KP_SECOND_ORDER
    except FitFailure as e:
        fits["BM2"] = e
        base = np.array(line)
    starts["BM3"] = list(base)
    try:
        fits["BM3"] = fitter("BM3", starts["BM3"])
        third = fits["BM3"].params.copy()
    except FitFailure as e:
        fits["BM3"] = e
        third = np.array(base)
    third[3] = bm_implied_kpp(third[1], third[2])
    for name in ("BM4", "Vinet", "Murnaghan"):
        starts[name] = list(third)
    return starts, fits


def fit_eos_default(p, v, p_su, v_su, pc=None, forms=DEFAULT_FORMS, v0=None):
    """The chosen forms (and BM3pc when pc is given) fitted as p(V) by
    Levenberg-Marquardt with fit(): unweighted, then weighted by the
    effective variance until the weights settle (see there); v0 holds V0
    of the forms referred to zero pressure. Starts as _start_chain says.
    Returns ([Eos], weighted); an equation whose fit fails is an Eos with
    its failure."""
    def fitter(name, start):
        return fit(name, p, v, p_su, v_su, start, v0=v0)

    starts, done = _start_chain(p, v, fitter, v0)
    result = _fit_forms(
        forms, done, lambda name: fitter(name, starts[name]),
        lambda start: fit(BM3PC, p, v, p_su, v_su, start, pc=pc),
        p, v, pc)
    weighted = any(e.fit is not None and e.fit.weighted for e in result)
    return result, weighted


def _fit_forms(forms, done, fit_form, fit_pc, p, v, pc):
    """An Eos for each of forms: its fit in done (a Fit or its FitFailure)
    or else fit_form(name); then, when pc is given, BM3pc by fit_pc(start) from
    _pc_start. A fit that fails is an Eos with its failure."""
    result = []
    for name in forms:
        try:
            f = done.get(name)
            if f is None:
                f = fit_form(name)
            if isinstance(f, FitFailure):
                raise f
            result.append(Eos(name, f))
        except FitFailure as e:
            result.append(Eos(name, failure=str(e)))
    if pc is not None:
        try:
            result.append(Eos(BM3PC, fit_pc(_pc_start(p, v, result, pc)),
                              pc))
        except FitFailure as e:
            result.append(Eos(BM3PC, pc=pc, failure=str(e)))
    return result


def _pc_start(p, v, fitted, pc):
    """A start for the form referred to pc: V0 at pc on the straight line
    V(p), B0 = B0 + B' pc and B' of the third-order fit (of the second when
    there is none, of the line when neither was fitted)."""
    v_pc, b_line = start_line(p, v, pc)
    for name in ("BM3", "BM2"):
        for e in fitted:
            if e.name == name and e.fit is not None:
                return [v_pc, e.b0 + e.bp * pc, e.bp, 0.0]
    return [v_pc, b_line, KP_SECOND_ORDER, 0.0]


# The web service's evaluation limit of its Birch-Murnaghan fits
# (curve_fit's maxfev).
PASCAL_EOS_EVALUATIONS = 5000


def fit_eos_pascal(p, v, sigp, pc=None, forms=DEFAULT_FORMS, v0=None):
    """The web service's fits of p(V): Levenberg-Marquardt without bounds,
    sigma = sigp, covariance scaled by the residuals, at most
    PASCAL_EOS_EVALUATIONS evaluations. BM2 starts from V0 = the first V
    and B0 = -V_first (p_last - p_first)/(V_last - V_first); BM3 from BM2's
    result and B' = that B0 guess/(p_last - p_first). The forms that are
    not the web service's (BM4, Vinet, Murnaghan, BM3pc) start from BM3's
    result, BM3pc as in the default. Returns [Eos]."""
    b0_guess = -v[0] * (p[-1] - p[0]) / (v[-1] - v[0])

    def fitter(name, start, pc=0.0):
        return fit_unscaled(name, p, v, sigp, start, v0=v0, pc=pc,
                            method="lm", maxfev=PASCAL_EOS_EVALUATIONS)

    done = {}
    try:
        done["BM2"] = fitter("BM2", [v[0], b0_guess, KP_SECOND_ORDER, 0])
        third = [done["BM2"].params[0], done["BM2"].params[1],
                 b0_guess / (p[-1] - p[0]), 0.0]
    except FitFailure as e:
        done["BM2"] = e
        third = [v[0], b0_guess, b0_guess / (p[-1] - p[0]), 0.0]
    try:
        done["BM3"] = fitter("BM3", third)
        rest = done["BM3"].params.copy()
        rest[3] = bm_implied_kpp(rest[1], rest[2])
    except FitFailure as e:
        done["BM3"] = e
        rest = third
    return _fit_forms(forms, done, lambda name: fitter(name, list(rest)),
                      lambda start: fitter(BM3PC, start, pc), p, v, pc)


def volume_bounds(v, fitted):
    """The volumes between which p(V) is solved for V: a fifth below the
    smallest measured and above the largest (or V0)."""
    top = max([float(np.max(v))] + [e.v0 for e in fitted
                                    if math.isfinite(e.v0)])
    return 0.8 * float(np.min(v)), 1.2 * top


def eos_compressibility(e, p, bounds):
    """1/K in TPa^-1 of the equation of state e at each pressure p, and its
    s.u. (first order, from the covariance); NaN where e has no fit."""
    k, su = [], []
    for x in np.atleast_1d(p):
        if e.fit is None:
            k.append(math.nan)
            su.append(math.nan)
            continue
        b, b_su = e.fit.modulus_at(float(x), *bounds)
        k.append(PER_TPA / b)
        su.append(PER_TPA * b_su / b**2)
    return np.array(k), np.array(su)


def axis_eos(p, lengths, p_su, length_su, pascal, sigma=None):
    """The linearised third-order Birch-Murnaghan of each cell length: l^3
    fitted as a volume, with s.u. 3 l^2 s.u.(l), as the equation of state
    of the method (fit(), or the web service's way with sigma = sigma).
    Returns a list of (name, Eos) for a, b, c."""
    out = []
    for k, name in enumerate("abc"):
        cube = lengths[:, k] ** 3
        cube_su = 3 * lengths[:, k] ** 2 * length_su[:, k]
        v_line, b_line = start_line(p, cube, 0.0)
        start = [v_line, b_line, KP_SECOND_ORDER, 0.0]
        label = "the linearised BM3 of %s" % name
        try:
            if pascal:
                f = fit_unscaled("BM3", p, cube, sigma, start,
                                 label=label, method="lm",
                                 maxfev=PASCAL_EOS_EVALUATIONS)
            else:
                f = fit("BM3", p, cube, p_su, cube_su, start, label=label)
            failure = _unphysical_axis(label, f)
        except FitFailure as e:
            f, failure = None, str(e)
        if failure is not None and np.polyfit(p, lengths[:, k], 1)[0] > 0:
            failure = ("%s lengthens under pressure (negative linear "
                       "compressibility), which a linearised BM3 cannot "
                       "describe: %s" % (name, failure))
        out.append((name, Eos("BM3", f) if failure is None else
                    Eos("BM3", failure=failure)))
    return out


def _unphysical_axis(label, f):
    """None when the linearised BM3 f (label names it) of an axis ends at a
    modulus M0 = 3 B0 that is finite and positive; else the message that
    says what it ends at. (The form's
    modulus is positive by construction: an axis that lengthens under
    pressure, a negative linear compressibility, has no such equation,
    and a fit that ends at M0 <= 0 describes no compression.)"""
    m0 = 3 * f.params[1]
    if math.isfinite(m0) and m0 > 0:
        return None
    return ("the fit of %s ends at M0 = %.4g GPa, not a positive modulus"
            % (label, m0))


def linear_modulus(e):
    """(M0, su, Mp, su, l0, su) of the linearised BM3 e of one axis:
    M0 = 3 K0 of l^3 = 1/beta0 (GPa), Mp = 3 K' = dM/dp at p = 0 (M = 3K
    at every pressure), l0 = V0^(1/3) with s.u. l0 s.u.(V0)/(3 V0)."""
    l0 = e.v0 ** (1.0 / 3.0)
    return (3 * e.b0, 3 * e.b0_su, 3 * e.bp, 3 * e.bp_su, l0,
            l0 * e.v0_su / (3 * e.v0))
