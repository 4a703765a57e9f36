"""Harmonic models of an atom's isotropic displacement parameter against
temperature: the Einstein and the Debye model, each with a term d^2 that
does not depend on T (static disorder, and whatever else the harmonic
model leaves out), fitted to the Ueq (or Uiso) of one atom over a series.

Einstein (one oscillator of frequency k_B theta_E / hbar per direction):

    U(T) = hbar^2 / (2 m k_B theta_E) coth(theta_E / 2T) + d^2

Debye (a Debye spectrum up to k_B theta_D; Willis & Pryor 1975, Thermal
Vibrations in Crystallography, eq. 4.3.3):

    U(T) = 3 hbar^2 T / (m k_B theta_D^2) [Phi(x) + x/4] + d^2,
    x = theta_D / T,  Phi(x) = (1/x) int_0^x t / (e^t - 1) dt.

m is the atom's mass. With m in unified atomic mass units u, hbar^2 /
(k_B u) is 48.509 A^2 K (CODATA 2018). In B = 8 pi^2 U the Debye form is
the one of Warren (X-ray Diffraction, 1969, eq. 11.64), B = (11492 T /
(A theta^2)) [Phi(x) + x/4] A^2 with A the atomic weight.

Both tend to the zero-point motion as T -> 0 (hbar^2 / (2 m k_B theta_E),
3 hbar^2 / (4 m k_B theta_D)) and to a line through the origin far above
theta. One theta per atom treats its Ueq as the mean of an isotropic,
harmonic motion: anisotropy and anharmonicity are outside the models.

Knows no subcommand and reads no file: geometry.py gives it the series.
"""

import math
import warnings

from scxseries import tabular
from scxseries.packages import np, optimize

# CODATA 2018: the reduced Planck constant (J s), the Boltzmann constant
# (J/K) and the atomic mass constant (kg).
HBAR = 1.054571817e-34
K_B = 1.380649e-23
ATOMIC_MASS = 1.66053906660e-27
# hbar^2 / (k_B u) in A^2 K: 48.509.
HBAR2_KB_U = HBAR ** 2 / (K_B * ATOMIC_MASS) * 1e20

MODELS = ("einstein", "debye")

# Standard atomic weights (IUPAC 2021, abridged to five significant
# figures; the conventional value for the elements given as an interval),
# in u. D is deuterium. Elements without a standard atomic weight (no
# stable isotope: Tc, Pm, Po and beyond Bi except Th, Pa, U) are not
# here, so that their atoms are told, not guessed.
ATOMIC_WEIGHTS = {
    "H": 1.008, "D": 2.0141, "HE": 4.0026, "LI": 6.94, "BE": 9.0122,
    "B": 10.81, "C": 12.011, "N": 14.007, "O": 15.999, "F": 18.998,
    "NE": 20.180, "NA": 22.990, "MG": 24.305, "AL": 26.982, "SI": 28.085,
    "P": 30.974, "S": 32.06, "CL": 35.45, "AR": 39.95, "K": 39.098,
    "CA": 40.078, "SC": 44.956, "TI": 47.867, "V": 50.942, "CR": 51.996,
    "MN": 54.938, "FE": 55.845, "CO": 58.933, "NI": 58.693, "CU": 63.546,
    "ZN": 65.38, "GA": 69.723, "GE": 72.630, "AS": 74.922, "SE": 78.971,
    "BR": 79.904, "KR": 83.798, "RB": 85.468, "SR": 87.62, "Y": 88.906,
    "ZR": 91.224, "NB": 92.906, "MO": 95.95, "RU": 101.07, "RH": 102.91,
    "PD": 106.42, "AG": 107.87, "CD": 112.41, "IN": 114.82, "SN": 118.71,
    "SB": 121.76, "TE": 127.60, "I": 126.90, "XE": 131.29, "CS": 132.91,
    "BA": 137.33, "LA": 138.91, "CE": 140.12, "PR": 140.91, "ND": 144.24,
    "SM": 150.36, "EU": 151.96, "GD": 157.25, "TB": 158.93, "DY": 162.50,
    "HO": 164.93, "ER": 167.26, "TM": 168.93, "YB": 173.05, "LU": 174.97,
    "HF": 178.49, "TA": 180.95, "W": 183.84, "RE": 186.21, "OS": 190.23,
    "IR": 192.22, "PT": 195.08, "AU": 196.97, "HG": 200.59, "TL": 204.38,
    "PB": 207.2, "BI": 208.98, "TH": 232.04, "PA": 231.04, "U": 238.03,
}

def mass_of(element):
    """The standard atomic weight (u) of an element symbol (as the readers
    of shelxfiles.py give it: from the type symbol, else the label, of a
    CIF; from SFAC of a .res); None when it has none."""
    return ATOMIC_WEIGHTS.get((element or "").upper())


# --- the models --------------------------------------------------------------

# Gauss-Legendre nodes for int_0^x t/(e^t - 1) dt where x is small enough
# for a fixed rule (the integrand's nearest poles are at +-2 pi i: 24 points
# give full double precision up to x = PHI_SWITCH), and the exponential
# series int_0^x = pi^2/6 - sum_k e^-kx (x/k + 1/k^2) above it.
_GL_NODES, _GL_WEIGHTS = None, None
PHI_SWITCH = 3.0


def _bose_t(t):
    """t / (e^t - 1), 1 at t = 0."""
    t = np.asarray(t, dtype=float)
    out = np.ones_like(t)
    nz = t != 0
    out[nz] = t[nz] / np.expm1(t[nz])
    return out


def _integral(x):
    """int_0^x t/(e^t - 1) dt for x >= 0 (an array)."""
    global _GL_NODES, _GL_WEIGHTS
    if _GL_NODES is None:
        _GL_NODES, _GL_WEIGHTS = np.polynomial.legendre.leggauss(24)
    x = np.asarray(x, dtype=float)
    out = np.empty_like(x)
    low = x <= PHI_SWITCH
    xl = x[low]
    t = (xl[:, None] / 2) * (_GL_NODES[None, :] + 1)
    out[low] = (xl / 2) * (_bose_t(t) @ _GL_WEIGHTS)
    xh = x[~low]
    if xh.size:
        # terms until e^-kx < 1e-18 at the smallest x of this branch
        kmax = int(math.ceil(18 * math.log(10) / PHI_SWITCH)) + 1
        k = np.arange(1, kmax + 1, dtype=float)[None, :]
        xs = xh[:, None]
        tail = np.sum(np.exp(-k * xs) * (xs / k + 1 / k ** 2), axis=1)
        out[~low] = math.pi ** 2 / 6 - tail
    return out


def phi(x):
    """Phi(x) = (1/x) int_0^x t/(e^t - 1) dt (1 at x = 0)."""
    x = np.asarray(x, dtype=float)
    out = np.ones_like(x)
    nz = x > 0
    out[nz] = _integral(x[nz]) / x[nz]
    return out


def _coth(y):
    """coth y for y > 0, without overflow for y large."""
    return 1 / np.tanh(y)


def thermal_u(model, t, theta, mass):
    """The harmonic part of U (A^2) at the temperatures t (K) of an atom of
    mass (u) in the model ("einstein" or "debye") with theta (K)."""
    t = np.asarray(t, dtype=float)
    if model == "einstein":
        return HBAR2_KB_U / (2 * mass * theta) * _coth(theta / (2 * t))
    x = theta / t
    return 3 * HBAR2_KB_U * t / (mass * theta ** 2) * (phi(x) + x / 4)


def model_u(model, t, theta, d2, mass):
    """U(T) = harmonic part + d^2."""
    return thermal_u(model, t, theta, mass) + d2


# --- the fit -----------------------------------------------------------------

# theta is searched between these (K): below 5 K or above 5000 K no atom of
# a crystal at the temperatures of a diffraction experiment is told apart
# from the bound, and a theta that ends at one is not determined.
THETA_LOW, THETA_HIGH = 5.0, 5000.0
# The scan that finds the start: theta on a log grid, d^2 solved for each.
_SCAN = 400
# A theta within this fraction of a bound is at the bound.
_AT_BOUND = 1e-3
# Fewest rows: two parameters and one residual.
MIN_ROWS = 3


class AdpFit:
    """The fit of one atom: label, element, model, theta and d2 with their
    s.u.s (scaled by sqrt(chi2/nu) when above 1), chi2nu (of a weighted
    fit; NaN unweighted), n (rows used), weighted, and problem: None for a
    fit whose numbers stand, else why they are NaN."""

    def __init__(self, label, model):
        self.label = label
        self.model = model
        self.element = None
        self.theta = self.theta_su = math.nan
        self.d2 = self.d2_su = math.nan
        self.chi2nu = math.nan
        self.n = 0
        self.weighted = False
        self.problem = None

    def message(self):
        """Why the atom has no fit, as the warning and the message say."""
        return "%s: no %s fit of its Ueq: %s" % (self.label,
                                                 NAMES[self.model],
                                                 self.problem)

    def curve(self, t):
        """The fitted U at the temperatures t; NaN without a fit."""
        t = np.asarray(t, dtype=float)
        if self.problem is not None:
            return np.full(t.shape, math.nan)
        return model_u(self.model, t, self.theta, self.d2,
                       mass_of(self.element))


def _d2_for(model, t, u, w, theta, mass):
    """The weighted best d^2 for a fixed theta and its chi2."""
    h = thermal_u(model, t, theta, mass)
    d2 = float(np.sum(w * (u - h)) / np.sum(w))
    r = u - h - d2
    return d2, float(np.sum(w * r * r))


def _solve(model, t, u, w, mass):
    """The least-squares result (scipy's) of theta and d2 for the weights
    w, started from the best theta of a scan."""
    grid = np.geomspace(THETA_LOW, THETA_HIGH, _SCAN)
    chi2 = [_d2_for(model, t, u, w, th, mass)[1] for th in grid]
    start = grid[int(np.argmin(chi2))]

    def residuals(p):
        return (u - model_u(model, t, p[0], p[1], mass)) * np.sqrt(w)

    d2_start = _d2_for(model, t, u, w, start, mass)[0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return optimize.least_squares(
            residuals, [start, d2_start],
            bounds=([THETA_LOW, -np.inf], [THETA_HIGH, np.inf]),
            x_scale=[start, max(abs(d2_start), 1e-4)],
            xtol=1e-12, ftol=1e-12, gtol=1e-12)


# The effective variance has settled when no weight changes by more than
# this fraction from one round to the next.
_SETTLED = 1e-9
_ROUNDS = 50


def fit_atom(label, model, t, u, su, element, t_su=None):
    """The AdpFit of one atom's U (A^2) at temperatures t (K) with s.u.s su
    (NaN where there is none): weighted by 1/su^2 when every row has one,
    else unweighted with the s.u.s from the residuals. With the s.u.s of
    T (t_su; NaN or 0 where there is none), a weighted fit takes each
    row's effective variance su^2 + (dU/dT s.u.(T))^2, dU/dT from the fit
    itself, refitted until the weights settle. Rows whose T or U is not a
    finite number (or T not positive) are left out."""
    f = AdpFit(label, model)
    f.element = element
    t = np.asarray(t, dtype=float)
    u = np.asarray(u, dtype=float)
    su = np.asarray(su, dtype=float)
    t_su = (np.zeros(t.shape) if t_su is None
            else np.asarray(t_su, dtype=float))
    keep = np.isfinite(t) & (t > 0) & np.isfinite(u)
    t, u, su, t_su = t[keep], u[keep], su[keep], t_su[keep]
    t_var = np.where(np.isfinite(t_su), t_su, 0.0) ** 2
    f.n = int(t.size)
    if f.n < MIN_ROWS or np.unique(t).size < MIN_ROWS:
        f.problem = ("it needs U at %d different temperatures at least"
                     % MIN_ROWS)
        return f
    mass = mass_of(element)
    if not element:
        f.problem = "its element cannot be told from its type symbol or label"
        return f
    if mass is None:
        f.problem = "%s has no standard atomic weight" % element.title()
        return f
    f.weighted = bool(np.all(np.isfinite(su) & (su > 0)))
    w = 1 / su ** 2 if f.weighted else np.ones(f.n)
    try:
        for _ in range(_ROUNDS):
            out = _solve(model, t, u, w, mass)
            if not f.weighted or not np.any(t_var > 0) or not out.success:
                break
            h = 1e-4 * t
            slope = (model_u(model, t + h, *out.x, mass)
                     - model_u(model, t - h, *out.x, mass)) / (2 * h)
            w_new = 1 / (su ** 2 + slope ** 2 * t_var)
            settled = np.all(np.abs(w_new - w) <= _SETTLED * w_new)
            w = w_new
            if settled:
                out = _solve(model, t, u, w, mass)
                break
        else:
            f.problem = ("the weights from the s.u.s of T did not settle "
                         "in %d rounds" % _ROUNDS)
            return f
    except (ValueError, np.linalg.LinAlgError) as e:
        f.problem = "the fit did not converge (%s)" % e
        return f
    if not out.success or not np.all(np.isfinite(out.x)):
        f.problem = "the fit did not converge (%s)" % out.message
        return f
    theta, d2 = (float(v) for v in out.x)
    nu = f.n - 2
    chi2 = float(np.sum(out.fun ** 2))
    jac = out.jac
    try:
        cov = np.linalg.inv(jac.T @ jac)
    except np.linalg.LinAlgError:
        cov = np.full((2, 2), math.nan)
    if f.weighted:
        f.chi2nu = chi2 / nu
        cov = cov * max(1.0, f.chi2nu)
    else:
        cov = cov * chi2 / nu
    theta_su, d2_su = (math.sqrt(v) if v >= 0 else math.nan
                       for v in np.diag(cov))
    if (theta <= THETA_LOW * (1 + _AT_BOUND)
            or theta >= THETA_HIGH * (1 - _AT_BOUND)):
        f.problem = ("theta ran to the bound of %g K: the data do not "
                     "determine it" % (THETA_LOW if theta < 100
                                       else THETA_HIGH))
        return f
    if not math.isfinite(theta_su) or theta_su > theta:
        f.problem = ("theta is not determined by the data (%.4g K with an "
                     "s.u. of %.2g K)" % (theta, theta_su))
        return f
    f.theta, f.theta_su, f.d2, f.d2_su = theta, theta_su, d2, d2_su
    return f


# --- the table ---------------------------------------------------------------

NAMES = {"einstein": "Einstein", "debye": "Debye"}


def method_notes(model):
    """The notes that say what the #adp table is and assumes."""
    if model == "einstein":
        form = ("U(T) = hbar^2/(2 m kB theta) coth(theta/2T) + d2 "
                "(Einstein)")
    else:
        form = ("U(T) = 3 hbar^2 T/(m kB theta^2) [Phi(theta/T) + "
                "theta/4T] + d2, Phi(x) = (1/x) int_0^x t/(e^t-1) dt "
                "(Debye)")
    return [
        "adp: %s; m the standard atomic weight of the atom's element, "
        "hbar^2/(kB u) = %.3f A^2 K; theta in K, d2 in A^2" % (form,
                                                              HBAR2_KB_U),
        "adp: one theta per atom treats its Ueq as isotropic and "
        "harmonic; d2 takes up static disorder and what the model leaves "
        "out; weighted by 1/s.u.(Ueq)^2, with s.u.(T) by the effective "
        "variance s.u.(Ueq)^2 + (dU/dT s.u.(T))^2; s.u.s scaled by "
        "sqrt(chi2/nu) where it exceeds 1 (by the residuals where the Ueq "
        "have no s.u.)",
    ]


def _g(value):
    return "%.2f" % value if math.isfinite(value) else "NaN"


def _number(value):
    if not math.isfinite(value):
        return "NaN"
    text = "%.6f" % value
    return text[1:] if text == "-0.000000" else text


def document(fits, model):
    """The notes, a warning per atom without a fit, and the table
    `#adp theta su d2 su chi2/nu` (one row per atom)."""
    doc = tabular.Document()
    for text in method_notes(model):
        doc.note(text)
    for f in fits:
        if f.problem is not None:
            doc.note(f.message(), warning=True)
    names = ["adp", "theta", "su", "d2", "su", "chi2/nu"]
    formats = [str, _g, _g, _number, _number, _g]
    table = doc.table(tabular.Table(
        names, formats, su=tabular.pairs_after(names),
        units={"theta": "K", "d2": "A^2"}))
    for f in fits:
        table.add(f.label, f.theta, f.theta_su, f.d2, f.d2_su, f.chi2nu)
    return doc
