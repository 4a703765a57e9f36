"""Subcommand compression: principal compressibilities, equations of state
and the cell lengths' linearised equations of a pressure series.

The equations of state, their fits and how each is started are in eos.py,
the empirical fit of a principal strain against pressure in fits.py, the
plain formats of a pressure series in tables.py; here they are put together
and printed. The numbers are computed in compute(), which takes the cells
and returns a Result; document() makes its notes and tables, which the
subcommand writes as text, CSV or LaTeX and the report as HTML, and
draw()/draw_indicatrix() the figures, so that the report shows exactly the
same numbers.

Pressures are in GPa, compressibilities in TPa^-1 (10^-3 GPa^-1), bulk moduli
in GPa, volumes in cubic angstrom.
"""

import math
import sys

from scxseries import eos, indicatrix, tables, tabular, tree
from scxseries import strain as st
from scxseries.eos import (DEFAULT_FORMS, PASCAL_EOS_EVALUATIONS, axis_eos,
                           eos_compressibility, fit_eos_default,
                           fit_eos_pascal, linear_modulus, volume_bounds)
from scxseries.errors import InputError
from scxseries.figures import check_figure_name, legend_number, save_figure
from scxseries.files import check_outputs
from scxseries.fits import (NU_MIN, PASCAL_EVALUATIONS, PC_FAR, PER_TPA,
                            FitFailure, compressibility, empirical,
                            fit_empirical, fit_empirical_effective,
                            fit_empirical_pascal, pascal_line,
                            pascal_weights)
from scxseries.packages import np, plt
from scxseries.tables import (VOLUME_FROM_CELL, VOLUME_FROM_TABLE,
                              parse_series, read_text)

# Four parameters are fitted to each principal strain: five rows leave one
# degree of freedom, the least for which the residuals say anything.
MIN_ROWS = 5
# The tables' number format.
NUMBER = "%.4f"

DEFAULT = "default"
PASCAL = "pascal"


class Axis:
    """One principal axis: name (X1, X2, X3); strain and strain_su (the
    principal strain at every row, its s.u. or None); params and cov of the
    empirical fit (eps0, lambda, pc, nu; NaN when it failed); chi2nu (of a
    weighted fit, else NaN) and settled (false when its weights had not
    settled); failure (the message of a fit that did not converge, else
    None); k and k_su at every
    row (TPa^-1); k_middle, k_middle_su; uvw, the direction in crystal
    coordinates at the middle row; vector, the same as a Cartesian unit
    vector in the frame of Result.frame."""


class Result:
    """What compute() finds. Arrays run over the rows in the order used
    (pressure order by default, input order with --pascal):

    method (DEFAULT or PASCAL), volume_only (a series of volumes without
    cells: no axes), p, p_su, line (input line numbers), cell, cell_su,
    volume, volume_su; reference and middle (row indices); weighted (the
    principal strains fitted with weights from the cell s.u.s); strain_p_su
    (and from s.u.(p), by effective variance);
    eos_weighted; axes (three Axis, none for volume_only); volume_k,
    volume_k_su (TPa^-1, the V row: 1/K of the first equation of state at
    the middle row by default, the web service's straight line with
    --pascal); kv, kv_su (1/K of the first equation of state at every row);
    eos (list of Eos); v0 (the V0 held, or None); axis_eos (list of
    (a|b|c, Eos)); frame (3 x 3, the middle row's cell vectors as columns
    in the Cartesian frame of the axes' vectors); failures (the messages of
    the fits that did not converge).
    """

    # s.u.(p) in the weights of the principal strains' fits.
    strain_p_su = False

    @property
    def k_middle(self):
        return np.array([a.k_middle for a in self.axes])

    @property
    def vectors(self):
        return np.stack([a.vector for a in self.axes], axis=1)


def _check(cells):
    volume_only = bool(getattr(cells, "volume_only", False))
    if len(cells) < MIN_ROWS:
        raise InputError("the series has %d rows; the fits need at least %d"
                         % (len(cells), MIN_ROWS))
    for i in range(len(cells)):
        if not math.isfinite(cells.x[i]):
            raise InputError("line %d: the pressure is not a finite number"
                             % cells.line[i])
        if volume_only:
            if not (math.isfinite(cells.volume[i]) and cells.volume[i] > 0):
                raise InputError("line %d: the volume is not a positive "
                                 "number" % cells.line[i])
        elif not np.all(np.isfinite(cells.cell[i])) or np.any(
                cells.cell[i, :3] <= 0):
            raise InputError("line %d: the cell is not a cell" % cells.line[i])
    if not volume_only:
        try:
            np.linalg.cholesky(st.metric(cells.cell))
        except np.linalg.LinAlgError:
            bad = next(i for i, g in enumerate(st.metric(cells.cell))
                       if np.any(np.linalg.eigvalsh(g) <= 0))
            raise InputError("line %d: the angles make no cell"
                             % cells.line[bad])
        # A cell whose axes lie in one plane passes the factorisation by a
        # rounding error, with a volume of nothing.
        for i, cell in enumerate(cells.cell):
            if tables.is_flat(cell):
                raise InputError("line %d: the angles make no cell"
                                 % cells.line[i])
    if np.ptp(cells.x) <= 0:
        raise InputError("the pressure does not vary")


def _middle(n):
    """Row ceil(n/2), counted from one: the middle row."""
    return (n + 1) // 2 - 1


def _failed_fit():
    return np.full(4, math.nan), np.full((4, 4), math.nan), None


def _axes(names, p, values, su, vectors, fits, middle, uvw):
    axes = []
    for j, name in enumerate(names):
        a = Axis()
        a.name = name
        a.strain = values[:, j]
        a.strain_su = None if su is None else su[:, j]
        a.failure = fits[j] if isinstance(fits[j], str) else None
        fit = _failed_fit() if a.failure else fits[j]
        a.params, a.cov = fit[:2]
        a.limit = fit[2] if len(fit) > 2 else None
        a.chi2nu = fit[3] if len(fit) > 3 else math.nan
        a.settled = fit[4] if len(fit) > 4 else True
        a.k, a.k_su = compressibility(p, a.params, a.cov)
        a.k_middle, a.k_middle_su = a.k[middle], a.k_su[middle]
        a.uvw = uvw[:, j]
        a.vector = vectors[middle][:, j]
        axes.append(a)
    return axes


def _try(fit, *args):
    """fit(*args), or the message of its FitFailure."""
    try:
        return fit(*args)
    except FitFailure as e:
        return str(e)


def compute(cells, pascal=False, pc=None, forms=DEFAULT_FORMS, v0=None):
    """Principal compressibilities and equations of state of a series of
    cells against pressure (tables.Cells; x the pressure in GPa; a series
    with volume_only true has volumes and no cells). forms are the
    equations of state to fit (eos.NAMES' values), pc (GPa) adds the
    third-order equation referred to a transition at pc, v0 holds V0.
    Raises InputError for a series that cannot be fitted; a fit that does
    not converge leaves its row NaN and its message in Result.failures."""
    _check(cells)
    missing = None if pascal else tables.missing_su(cells)  # --pascal: sigp
    if missing is not None:
        raise InputError("line %d: %s" % (cells.line[missing[0]], missing[1]))
    r = (_compute_pascal if pascal else _compute_default)(cells, pc, forms,
                                                          v0)
    r.v0 = v0
    r.failures = ([a.failure for a in r.axes if a.failure]
                  + [e.failure for e in r.eos if e.failure]
                  + [e.failure for _, e in r.axis_eos if e.failure])
    return r


def _eos_tables(r, forms, v0, pc, pascal):
    """The equations of state, the axes' linearised ones and 1/K of the
    first equation at every row."""
    if pascal:
        sigma = _pascal_sigma(r.p_su)
        r.eos = fit_eos_pascal(r.p, r.volume, sigma, pc, forms, v0)
        r.eos_weighted = r.weighted
    else:
        sigma = None
        r.eos, r.eos_weighted = fit_eos_default(
            r.p, r.volume, r.p_su, r.volume_su, pc, forms, v0)
    r.axis_eos = [] if r.volume_only else axis_eos(
        r.p, r.cell[:, :3], r.p_su, r.cell_su[:, :3], pascal, sigma)
    if pascal and not r.weighted:
        # sigma = 1 stands in for a missing s.u.(p): no chi-square.
        for e in r.eos + [e for _, e in r.axis_eos]:
            e.chi2 = math.nan
    r.bounds = volume_bounds(r.volume, r.eos)
    r.kv, r.kv_su = eos_compressibility(r.eos[0], r.p, r.bounds)


# The name of an axis in a message before the axes are ordered.
AXIS = "\0"


def _compute_default(cells, pc, forms, v0):
    r = Result()
    r.method = DEFAULT
    order = np.argsort(cells.x, kind="stable")
    _take(r, cells, order)
    n = len(order)
    r.reference, r.middle = 0, _middle(n)
    r.weighted = False
    r.axes = []
    if not r.volume_only:
        _default_axes(r, n)
    _eos_tables(r, forms, v0, pc, False)
    r.volume_k, r.volume_k_su = r.kv[r.middle], r.kv_su[r.middle]
    return r


def _default_axes(r, n):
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
    # s.u.(p) enters the weights when some row gives one (a row without
    # counts as zero, as in the equations of state).
    r.strain_p_su = r.weighted and bool(np.any(np.nan_to_num(r.p_su) > 0))
    # Named once they are ordered: AXIS stands for the name meanwhile.
    if su is None:
        fits = [_try(fit_empirical, AXIS, r.p, values[:, j])
                for j in range(3)]
    else:
        fits = [_try(fit_empirical_effective, AXIS, r.p, values[:, j],
                     su[:, j], r.p_su) for j in range(3)]
    frame = st.basis(st.metric(ref)[0])
    uvw = st.crystal_direction(vectors[r.middle], frame)
    axes = _axes(("", "", ""), r.p, values, su, vectors, fits,
                 r.middle, uvw)
    # X1 <= X2 <= X3 by the compressibility at the middle pressure; an axis
    # whose fit failed comes last.
    axes.sort(key=lambda a: (a.failure is not None,
                             0.0 if a.failure else a.k_middle))
    for j, a in enumerate(axes):
        a.name = "X%d" % (j + 1)
        if a.failure:
            a.failure = a.failure.replace(AXIS, a.name)
    r.axes = axes
    # The middle cell's vectors in the reference's frame: F L0 = L.
    r.frame = st.deformed_frame(ref, r.cell[r.middle])


def _take(r, cells, order):
    r.volume_only = bool(getattr(cells, "volume_only", False))
    # tables.parse_cells says only which format it read.
    r.volume_from = getattr(cells, "volume_from", None) or (
        VOLUME_FROM_CELL if cells.plain else VOLUME_FROM_TABLE)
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
    return 1.0 / pascal_weights(p_su)


def _compute_pascal(cells, pc, forms, v0):
    r = Result()
    r.method = PASCAL
    n = len(cells)
    _take(r, cells, np.arange(n))
    r.reference, r.middle = 0, _middle(n)
    r.weighted = bool(np.all(np.isfinite(r.p_su)) and np.all(r.p_su > 0))
    r.axes = []
    sigma = _pascal_sigma(r.p_su)
    if not r.volume_only:
        eps = st.pascal_strain(r.cell, r.cell[0])
        values, vectors = st.principal(eps)
        # Ordered by size at the second row and followed against it.
        values, vectors = st.follow(values, vectors, anchor=1,
                                    against=st.FOLLOW_FIXED)
        fits = []
        for j in range(3):
            line = pascal_line(r.p, values[:, j], r.p_su)
            fits.append(_try(fit_empirical_pascal, "X%d" % (j + 1), r.p,
                             values[:, j], sigma, line.slope,
                             line.intercept))
        m = st.pascal_m(r.cell[r.middle])[0]
        uvw = st.normalise_direction(m @ vectors[r.middle])
        r.axes = _axes(("X1", "X2", "X3"), r.p, values, None, vectors,
                       fits, r.middle, uvw)
        # The cell vectors are the columns of M^-1 (M maps Cartesian to
        # fractional coordinates).
        r.frame = np.linalg.inv(m)
    line = pascal_line(r.p, r.volume, r.p_su)
    r.volume_k = -line.slope / r.volume[0] * PER_TPA
    r.volume_k_su = line.slope_su / r.volume[0] * PER_TPA
    _eos_tables(r, forms, v0, pc, True)
    return r


# Output.

# A row whose s.u.(p) lies this many times below the median weighs
# (ratio)^2 times as much as a median row in the web service's fits.
LOPSIDED = 1e3


def _lopsided_row(r):
    """The row whose s.u.(p) lies more than LOPSIDED times below the
    median, or None."""
    su = r.p_su
    if not (np.all(np.isfinite(su)) and np.all(su > 0)):
        return None
    i = int(np.argmin(su))
    return i if su[i] * LOPSIDED < np.median(su) else None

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


# The units of the tables' columns.
UNITS = {"K": "TPa^-1", "K1": "TPa^-1", "K2": "TPa^-1", "K3": "TPa^-1",
         "KV": "TPa^-1", "pc": "GPa", "p": "GPa", "B0": "GPa", "V0": "A^3",
         "Bpp": "GPa^-1", "M0": "GPa", "l0": "A"}


def _numbers(names, su=None):
    """A table of numbers whose s.u. columns follow their values (or are
    those of su)."""
    return tabular.Table(names, number, units=UNITS,
                         su=su or tabular.pairs_after(names))


def _strain_weights(r):
    """How the principal strains were fitted (the default method)."""
    if not r.weighted:
        return "unweighted, s.u.s scaled by the residual variance"
    if r.strain_p_su:
        how = ("weights 1/sigma^2, sigma^2 = s.u.(e)^2 + (de/dp s.u.(p))^2 "
               "(effective variance: s.u.(e) from the cell s.u.s, de/dp of "
               "the fitted curve), fitted again until the weights settle")
    else:
        how = "weights 1/s.u.^2 from the cell s.u.s (no s.u.(p))"
    return ("%s; s.u.s from the weights, multiplied by sqrt(chi2/nu) where "
            "chi2/nu > 1, chi2/nu = sum ((e - e(p))/sigma)^2/(n - 4)" % how)


def _chi2(value):
    return "%.3g" % value if math.isfinite(value) else "-"


# A weighted fit whose chi2 (per degree of freedom) lies below this says
# that the input's s.u.s are larger than its scatter: the s.u.s from the
# weights, which are scaled up where chi2 > 1 but never down, are then
# too large.
SMALL_CHI2 = 0.1


def _warn_small(note, label, what, fits, inputs, values=False):
    """A warning note naming the weighted fits (name, chi2) whose chi2 (by
    label) is below SMALL_CHI2: "<label> of <what><names> is below 0.1";
    values puts each one's chi2 after its name."""
    low = [(name, c) for name, c in fits
           if math.isfinite(c) and c < SMALL_CHI2]
    if not low:
        return
    names = ["%s (%s)" % (name, _chi2(c)) if values else name
             for name, c in low]
    note("%s of %s%s is below %g: the s.u.s of the input (%s) are probably "
         "overestimated, and the s.u.s printed here too large (they are "
         "multiplied by sqrt(%s) where it exceeds 1, never divided by it)"
         % (label, what % ("s" if len(low) > 1 else ""), _listed(names),
            SMALL_CHI2, inputs, label), warning=True)


def _listed(names):
    """a; a and b; a, b and c."""
    return (names[0] if len(names) == 1 else
            ", ".join(names[:-1]) + " and " + names[-1])


def _inputs(what, p_su, su):
    """The inputs whose s.u.s weight a fit of p against what: those of
    p and of what, each where some row gives one."""
    given = [name for name, values in (("p", p_su), (what, su))
             if np.any(np.nan_to_num(values) > 0)]
    return " and ".join(given)


def eos_correlations(e):
    """r(B0,V0), r(B0,Bp), r(V0,Bp) of an Eos from its covariance; NaN
    where a parameter is not fitted (held, fixed or the fit failed)."""
    out = []
    for i, j in ((1, 0), (1, 2), (0, 2)):
        if e.fit is None or not (e.fit.free[i] and e.fit.free[j]):
            out.append(math.nan)
            continue
        c = e.fit.cov
        with np.errstate(all="ignore"):
            out.append(float(c[i, j] / math.sqrt(c[i, i] * c[j, j]))
                       if c[i, i] > 0 and c[j, j] > 0 else math.nan)
    return out


def format_result(r):
    """The table that the subcommand prints."""
    return tabular.text(document(r))


def document(r):
    """The notes and tables of the result."""
    pascal = r.method == PASCAL
    n = len(r.p)
    doc = tabular.Document()
    note = doc.note
    note("equations of state" if r.volume_only else
         "principal compressibilities and equations of state")
    if r.volume_only:
        note("rows in %s order; a series of volumes: no axes"
             % ("input" if pascal else "pressure"))
    elif pascal:
        for text in (
            "method: the web service's conventions (--pascal): rows in "
            "input order; orthogonalisation c along z, a* along x; "
            "e = I - M0^-1 Mn, strain (e + e^T + e e^T)/2; axes ordered by "
            "size at the second row and followed against it",
            "reference: the first row, p = %s GPa (line %d)"
            % (number(r.p[0]), r.line[0]),
            "fits: e(p) = eps0 + lambda*(p - pc)^nu, trust-region least "
            "squares from eps0 = slope and lambda = intercept of the "
            "straight line, pc = lowest p - 0.001, nu = 0.5; %s; "
            "covariance scaled by the residuals; at most %d evaluations"
            % ("sigma = s.u.(p)" if r.weighted else
               "sigma = s.u.(p), 1 where a row has none",
               PASCAL_EVALUATIONS)):
            note(text)
    else:
        for text in (
            "method: logarithmic (Hencky) strain 1/2 ln(F^T F) from the "
            "metric tensors; rows in order of pressure; principal axes "
            "followed each row against its neighbour",
            "reference: the lowest pressure, p = %s GPa (line %d)"
            % (number(r.p[0]), r.line[0]),
            "fits: e(p) = eps0 + lambda*(p - pc)^nu, pc <= lowest p, "
            "nu >= 0; %s" % _strain_weights(r)):
            note(text)
        note("chi2/nu: %s (- where unweighted or without a fit)"
             % ", ".join("%s %s" % (a.name, _chi2(a.chi2nu))
                         for a in r.axes))
        _warn_small(note, "chi2/nu", "the fit%s of ",
                    [(a.name, a.chi2nu) for a in r.axes],
                    "p and the cells" if r.strain_p_su else "the cells")
        restless = [a.name for a in r.axes if not a.settled]
        if restless:
            note("the weights of the fit%s of %s did not settle (each round "
                 "weights the rows by the slope of the round before): the "
                 "fit and s.u.s are those of the last round"
                 % ("s" if len(restless) > 1 else "", _listed(restless)),
                 warning=True)
    first = r.eos[0].name
    if not r.volume_only:
        note(
            "K = -de/dp in TPa^-1 at the middle row, p = %s GPa (row %d of "
            "%d in %s order), s.u. from the covariance of eps0, lambda, pc, "
            "nu (first order); u v w: the axis in crystal coordinates, "
            "u^2 + v^2 + w^2 = 1, largest component positive"
            % (number(r.p[r.middle]), r.middle + 1, n,
               "input" if pascal else "pressure"))
        if pascal:
            note("V: K = -slope/V(first row) of the straight line V(p), "
                 "weights 1/s.u.(p), HC0 s.u.")
        else:
            note("V: K = 1/B of %s at the middle row's pressure (equal to "
                 "K1 + K2 + K3 there when the cells follow it), s.u. from "
                 "its covariance (first order)" % first)
    if pascal:
        how = ("Levenberg-Marquardt, BM2 from V0 = first V, sigma = s.u.(p)%s, "
               "covariance scaled by the residuals, at most %d evaluations; "
               "chi2 = sum ((p - p(V))/sigma)^2/(n - parameters)%s"
               % ("" if r.weighted else " (1 where a row has none)",
                  PASCAL_EOS_EVALUATIONS,
                  "" if r.weighted else ", NaN without s.u.(p)"))
    elif r.eos_weighted:
        how = ("weights 1/sigma^2, sigma^2 = s.u.(p)^2 + (dp/dV s.u.(V))^2 "
               "(effective variance), dp/dV = -B/V of the fitted curve, "
               "fitted again until the weights settle; chi2 = "
               "sum ((p - p(V))/sigma)^2/(n - parameters), s.u.s scaled by "
               "sqrt(chi2) where chi2 > 1")
    else:
        how = ("unweighted (not every row has an s.u.), s.u.s scaled by the "
               "residual variance; chi2 NaN")
    note("volumes: %s" % r.volume_from)
    note(
        "equations of state p(V): B0 in GPa, V0 in A^3, Bpp = B'' in "
        "GPa^-1 (BM4 only); BM2 fixes B' = 4%s; %s"
        % ("" if r.v0 is None else ", V0 held at %s (s.u. 0) but in "
           "BM3pc" % number(r.v0), how))
    if not pascal:
        _warn_small(note, "chi2", "the fit%s of ",
                    [(e.name, e.chi2) for e in r.eos
                     if e.fit is not None and e.fit.weighted],
                    _inputs("V", r.p_su, r.volume_su))
    note("eos-corr: the correlation coefficients of B0, V0 and Bp within "
         "each equation of state, from the covariance that gives its s.u.s; "
         "NaN where a parameter is held or fixed, or the fit failed")
    if r.axis_eos:
        note(
            "axis-eos: each cell length as the linearised third-order "
            "Birch-Murnaghan equation of l^3 (s.u. 3 l^2 s.u.(l)), weighted "
            "as the equations of state: M0 = 3 B0 of l^3 = 1/beta0 = "
            "-l0 dp/dl in GPa, Mp = dM/dp at p = 0 (3 B'), l0 in A")
        if not pascal:
            # Their chi2 is in no table: each is given.
            _warn_small(note, "chi2", "the linearised BM3 fit%s of ",
                        [(name, e.chi2) for name, e in r.axis_eos
                         if e.fit is not None and e.fit.weighted],
                        _inputs("the lengths", r.p_su, r.cell_su[:, :3]),
                        values=True)
    note("KV: 1/B of %s at each pressure, TPa^-1" % first)
    for a in r.axes:
        if a.limit is not None:
            note(
                "%s: the fit stopped at the limit %s, where the form "
                "approaches %s; K is still defined by the data"
                % (a.name, a.limit, "a + b ln(p - pc)"
                   if a.limit.startswith("nu = %g" % NU_MIN) else
                   "a straight line" if "lowest p - %g" % (PC_FAR)
                   in a.limit else "its edge"))
    for message in r.failures:
        note("%s: its row is NaN" % message)
    lopsided = _lopsided_row(r) if pascal and any(
        a.failure for a in r.axes) else None
    if lopsided is not None:
        note(
            "the row at p = %s GPa has s.u.(p) = %g, %.0e times below "
            "the median, so that sigma = s.u.(p) pins the fits to it; that "
            "is what keeps the empirical fits from converging within the "
            "web service's limit"
            % (number(r.p[lopsided]), r.p_su[lopsided],
               np.median(r.p_su) / r.p_su[lopsided]))
    if not r.volume_only:
        axes = doc.table(_numbers(
            ["axis", "K", "su", "u", "v", "w", "eps0", "lambda", "pc", "nu"]))
        for a in r.axes:
            axes.add(a.name, a.k_middle, a.k_middle_su, *a.uvw, *a.params)
        axes.add("V", r.volume_k, r.volume_k_su)
    eos = doc.table(_numbers(
        ["eos", "B0", "su", "V0", "su", "Bp", "su", "pc", "Bpp", "su",
         "chi2"]))
    for e in r.eos:
        eos.add(e.name, e.b0, e.b0_su, e.v0, e.v0_su, e.bp, e.bp_su, e.pc,
                e.bpp, e.bpp_su, e.chi2)
    corr = doc.table(_numbers(["eos-corr", "r(B0,V0)", "r(B0,Bp)",
                               "r(V0,Bp)"]))
    for e in r.eos:
        corr.add(e.name, *eos_correlations(e))
    if r.axis_eos:
        axis_eos = doc.table(_numbers(
            ["axis-eos", "M0", "su", "Mp", "su", "l0", "su"]))
        for name, e in r.axis_eos:
            axis_eos.add(name, *linear_modulus(e))
    if r.volume_only:
        kv = doc.table(_numbers(["p", "KV", "suV"], su={2: 1}))
        for i in range(n):
            kv.add(r.p[i], r.kv[i], r.kv_su[i])
    else:
        k = doc.table(_numbers(
            ["p", "K1", "K2", "K3", "su1", "su2", "su3", "KV", "suV"],
            su={4: 1, 5: 2, 6: 3, 8: 7}))
        for i in range(n):
            k.add(r.p[i], *[a.k[i] for a in r.axes],
                  *[a.k_su[i] for a in r.axes], r.kv[i], r.kv_su[i])
    return doc


# Figures.

# Points along each fitted curve.
CURVE_POINTS = 200
EOS_STYLES = {"BM2": ("C2", "--"), "BM3": ("C3", "-"), "BM3pc": ("C4", ":"),
              "BM4": ("C5", "-."), "Vinet": ("C6", (0, (5, 1, 1, 1))),
              "Murnaghan": ("C8", (0, (1, 1)))}


def _grid(r):
    lo, hi = float(np.min(r.p)), float(np.max(r.p))
    return np.linspace(lo, hi, CURVE_POINTS)


def _draw_strains(ax, r):
    pp = _grid(r)
    for j, a in enumerate(r.axes):
        colour = "C%d" % j
        yerr = None if a.strain_su is None else a.strain_su * 100
        ax.errorbar(r.p, a.strain * 100, yerr=yerr, fmt="o", markersize=4,
                    capsize=2, color=colour,
                    label=a.name + (" (no fit)" if a.failure else ""))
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
    pcs = [a.params[2] for a in r.axes if a.failure is None]
    if pcs:
        pp = pp[pp > np.max(pcs)]
    for j, a in enumerate(r.axes):
        if a.failure:
            continue
        colour = "C%d" % j
        k, su = compressibility(pp, a.params, a.cov)
        ax.plot(pp, k, "-", color=colour, linewidth=1.2,
                label="%s: %s at %g GPa" % (
                    a.name, legend_number(a.k_middle, a.k_middle_su),
                    r.p[r.middle]))
        good = np.isfinite(su)
        ax.fill_between(pp[good], (k - su)[good], (k + su)[good],
                        color=colour, alpha=0.25, linewidth=0)
        ax.plot(r.p, a.k, "o", color=colour, markersize=3)
    ax.plot(r.p, r.kv, "s", color="k", markersize=3,
            label="V: 1/B of %s" % r.eos[0].name)
    ax.axhline(0, color="0.6", linewidth=0.5)
    ax.axvline(r.p[r.middle], color="0.6", linewidth=0.5, linestyle=":")
    ax.set_xlabel("p / GPa")
    ax.set_ylabel("K / TPa⁻¹")
    ax.set_title("compressibilities K = −de/dp (bands: ±1 s.u.)",
                 fontsize="medium")
    ax.legend(loc="best", fontsize="small", frameon=False)


def _eos_label(e):
    if e.fit is None:
        return "%s: no fit" % e.name
    bp = ("B' = 4 (fixed)" if e.name == "BM2" else
          "B' = %s" % legend_number(e.bp, e.bp_su))
    return "%s: B0 = %s GPa, %s" % (e.name, legend_number(e.b0, e.b0_su), bp)


def _volume_grid(r):
    span = np.ptp(r.volume)
    return np.linspace(np.min(r.volume) - 0.05 * span,
                       np.max(r.volume) + 0.05 * span, CURVE_POINTS)


def _draw_volume(ax, r):
    """p(V): the points with the s.u.s of p (and of V), the curve of each
    equation of state."""
    yerr = np.where(np.isfinite(r.p_su), r.p_su, 0.0)
    xerr = np.where(np.isfinite(r.volume_su), r.volume_su, 0.0)
    ax.errorbar(r.volume, r.p, yerr=yerr, xerr=xerr, fmt="o", markersize=4,
                capsize=2, color="k", label="data (±1 s.u.)")
    vv = _volume_grid(r)
    for e in r.eos:
        colour, style = EOS_STYLES[e.name]
        with np.errstate(all="ignore"):
            pv = e.curve(vv)
        ax.plot(vv, pv, linestyle=style, color=colour, linewidth=1.2,
                label=_eos_label(e))
    lo, hi = float(np.min(r.p)), float(np.max(r.p))
    ax.set_ylim(lo - 0.08 * (hi - lo), hi + 0.08 * (hi - lo))
    ax.set_xlabel("V / Å³")
    ax.set_ylabel("p / GPa")
    ax.set_title("p(V) and the equations of state", fontsize="medium")
    ax.ticklabel_format(axis="x", useOffset=False)
    ax.legend(loc="best", fontsize="small", frameon=False)


def _reference_v0(r):
    """The V0 of the F-f plot: that of the first equation of state that
    was fitted, else the volume of the lowest pressure."""
    for e in r.eos:
        if e.fit is not None and e.name != eos.BM3PC:
            return e.v0, e.v0_su
    return float(r.volume[np.argmin(r.p)]), 0.0


def _draw_normalised(ax, r):
    """F against f, the points with V0 of the first equation of state: a
    Birch-Murnaghan equation is the polynomial K0 (1 + a f + b f^2) in its
    own f, so the second order is flat, the third a straight line and the
    fourth a parabola; each form's line is drawn in its own f (its own V0),
    from f = 0 where F = K0. The s.u. of F from those of p and V, to first
    order. Points with f or p not above zero (the row at V0) have no F."""
    v0, _ = _reference_v0(r)
    f, big_f = eos.normalised_pressure(r.p, r.volume, v0)
    p_su = np.nan_to_num(r.p_su)
    v_su = np.nan_to_num(r.volume_su)
    h = 1e-6 * r.volume
    dfdv = (eos.normalised_pressure(r.p, r.volume + h, v0)[1]
            - eos.normalised_pressure(r.p, r.volume - h, v0)[1]) / (2 * h)
    with np.errstate(divide="ignore", invalid="ignore"):
        f_su = np.sqrt((big_f / r.p * p_su) ** 2 + (dfdv * v_su) ** 2)
        keep = np.isfinite(big_f) & (f > 0) & (r.p > 0)
    ax.errorbar(f[keep], big_f[keep], yerr=f_su[keep], fmt="o",
                markersize=4, capsize=2, color="k", label="data (±1 s.u.)")
    top = 1.05 * float(np.max(f[keep])) if np.any(keep) else 0.01
    ff = np.linspace(top / CURVE_POINTS, top, CURVE_POINTS)
    for e in r.eos:
        if e.fit is None or e.name == eos.BM3PC:
            continue  # BM3pc is referred to pc, not to zero pressure
        colour, style = EOS_STYLES[e.name]
        vv = e.v0 * (1 + 2 * ff) ** -1.5
        with np.errstate(all="ignore"):
            line = eos.normalised_pressure(e.curve(vv), vv, e.v0)[1]
        ax.plot(np.concatenate([[0.0], ff]),
                np.concatenate([[e.b0], line]), linestyle=style,
                color=colour, linewidth=1.2, label=_eos_label(e))
    # The scale of the points that say something (s.u. of F below a
    # quarter of F), not of the largest error bars.
    telling = keep & (f_su < 0.25 * np.abs(big_f))
    if not np.any(telling):
        telling = keep
    if np.any(telling):
        values = np.concatenate([big_f[telling],
                                 [e.b0 for e in r.eos if e.fit is not None
                                  and e.name != eos.BM3PC]])
        lo, hi = np.min(values), np.max(values)
        pad = max(0.15 * (hi - lo), 0.02 * abs(hi))
        ax.set_ylim(lo - pad, hi + pad)
    ax.set_xlim(left=0)
    ax.set_xlabel("Eulerian strain f = ((V0/V)^(2/3) − 1)/2")
    ax.set_ylabel("normalised pressure F / GPa")
    ax.set_title("F–f plot, points with V0 = %.5g Å³ of %s" % (
        v0, next((e.name for e in r.eos if e.fit is not None and e.name !=
                  eos.BM3PC), "the lowest pressure")), fontsize="medium")
    ax.legend(loc="best", fontsize="small", frameon=False)


# The joint confidence region of two parameters at 68.3 % (one standard
# deviation in one) is chi2 within 2.30 of its least: the chi-square
# distribution of two degrees of freedom has 1 - exp(-2.30/2) = 0.683
# below 2.30.
ELLIPSE_DCHI2 = 2.30
# The forms whose B0 and B' are drawn as an ellipse.
ELLIPSE_FORMS = ("BM3", "BM4")


def confidence_ellipse(centre, cov, points=CURVE_POINTS):
    """The ellipse (x - c)^T cov^-1 (x - c) = ELLIPSE_DCHI2 around centre c
    of two parameters with the covariance cov (2 x 2): x = c + sqrt(2.30)
    L (cos t, sin t) with cov = L L^T (Cholesky), since then (x - c)^T
    cov^-1 (x - c) = 2.30 (cos^2 t + sin^2 t). Returns (x, y), or None when
    cov is not positive definite."""
    try:
        low = np.linalg.cholesky(np.asarray(cov, dtype=float))
    except np.linalg.LinAlgError:
        return None
    t = np.linspace(0.0, 2 * math.pi, points)
    xy = math.sqrt(ELLIPSE_DCHI2) * low @ np.stack([np.cos(t), np.sin(t)])
    return centre[0] + xy[0], centre[1] + xy[1]


def _draw_ellipses(ax, r):
    """B0 against B' of BM3 and BM4: the point with bars of 1 s.u. and the
    68.3 % confidence ellipse from the 2 x 2 block of the covariance that
    gives the s.u.s."""
    drawn = False
    for e in r.eos:
        if e.name not in ELLIPSE_FORMS or e.fit is None:
            continue
        colour, _ = EOS_STYLES[e.name]
        cov = e.fit.cov[np.ix_([1, 2], [1, 2])]
        ellipse = confidence_ellipse((e.b0, e.bp), cov)
        if ellipse is None:
            continue
        ax.plot(*ellipse, "-", color=colour, linewidth=1.2,
                label="%s: r(B0,B') = %.3f" % (e.name,
                                               eos_correlations(e)[1]))
        ax.errorbar([e.b0], [e.bp], xerr=[e.b0_su], yerr=[e.bp_su], fmt="o",
                    color=colour, markersize=4, capsize=2)
        drawn = True
    if not drawn:
        ax.text(0.5, 0.5, "no BM3 or BM4 fitted", ha="center",
                va="center", transform=ax.transAxes)
    ax.set_xlabel("B0 / GPa")
    ax.set_ylabel("B′")
    ax.set_title("B0 and B′: 68.3 %% confidence (Δχ² = %.2f),\n"
                 "bars ±1 s.u." % ELLIPSE_DCHI2, fontsize="medium")
    if drawn:
        ax.legend(loc="best", fontsize="small", frameon=False)


def _draw_axis_eos(ax, r):
    """l/l0 of a, b, c against p with their linearised third-order
    equations."""
    pp = _grid(r)
    for k, (name, e) in enumerate(r.axis_eos):
        colour = "C%d" % (k + 7)
        length = r.cell[:, k]
        if e.fit is None:
            ax.plot(r.p, length / length[0], "s", color=colour,
                    markersize=4, label="%s: no fit" % name)
            continue
        m0, m0_su, mp, mp_su, l0, _ = linear_modulus(e)
        ax.plot(r.p, length / l0, "s", color=colour, markersize=4)
        cube = _volume_grid_of(length ** 3)
        with np.errstate(all="ignore"):
            pc = e.curve(cube)
        ax.plot(pc, cube ** (1 / 3) / l0, "-", color=colour, linewidth=1,
                label="%s: M0 = %s GPa, M' = %s" % (
                    name, legend_number(m0, m0_su), legend_number(mp, mp_su)))
    lo, hi = pp[0], pp[-1]
    ax.set_xlim(lo - 0.05 * (hi - lo), hi + 0.05 * (hi - lo))
    ax.set_xlabel("p / GPa")
    ax.set_ylabel("l / l0")
    ax.set_title("cell lengths, linearised BM3 of l³", fontsize="medium")
    ax.legend(loc="best", fontsize="small", frameon=False)


def _volume_grid_of(v):
    span = np.ptp(v)
    return np.linspace(np.min(v) - 0.05 * span, np.max(v) + 0.05 * span,
                       CURVE_POINTS)


def _draw_indicatrix(ax, r):
    """The surface of radius |sum_i K_i (n . v_i)^2| over directions n at
    the middle pressure: red where K is positive (the crystal shortens),
    blue where negative, with a, b, c and the principal axes (an axis
    without a fit counts as 0)."""
    indicatrix.draw(ax, (r.vectors * np.nan_to_num(r.k_middle))
                    @ r.vectors.T, r.frame, r.vectors,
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
    K(p) with their s.u. bands, p(V) with the equations of state and the
    F-f plot; a series of volumes has the last two only."""
    if r.volume_only:
        fig, axes = plt.subplots(1, 2, figsize=(11, 4.5),
                                 layout="constrained")
        _draw_volume(axes[0], r)
        _draw_normalised(axes[1], r)
        fig.suptitle("Equations of state")
        return fig
    fig, axes = plt.subplots(2, 2, figsize=(11, 9), layout="constrained")
    _draw_strains(axes[0, 0], r)
    _draw_compressibilities(axes[0, 1], r)
    _draw_volume(axes[1, 0], r)
    _draw_normalised(axes[1, 1], r)
    fig.suptitle(_title(r))
    return fig


def draw_indicatrix(r):
    """The compressibility indicatrix at the middle pressure as a figure of
    its own."""
    fig = plt.figure(figsize=(5.5, 5.5), layout="constrained")
    _draw_indicatrix(fig.add_subplot(projection="3d"), r)
    return fig


def draw_all(r):
    """Strains, compressibilities and the indicatrix above; p(V), the F-f
    plot, the confidence ellipses of B0 and B' and the cell lengths'
    equations below (--plot). A series of volumes: p(V), the F-f plot and
    the ellipses."""
    if r.volume_only:
        fig, axes = plt.subplots(1, 3, figsize=(16, 4.5),
                                 layout="constrained")
        _draw_volume(axes[0], r)
        _draw_normalised(axes[1], r)
        _draw_ellipses(axes[2], r)
        fig.suptitle("Equations of state")
        return fig
    fig = plt.figure(figsize=(20, 10), layout="constrained")
    # Three panels above and four below, on a grid of twelve columns.
    grid = fig.add_gridspec(2, 12)
    _draw_strains(fig.add_subplot(grid[0, 0:4]), r)
    _draw_compressibilities(fig.add_subplot(grid[0, 4:8]), r)
    _draw_indicatrix(fig.add_subplot(grid[0, 8:12], projection="3d"), r)
    _draw_volume(fig.add_subplot(grid[1, 0:3]), r)
    _draw_normalised(fig.add_subplot(grid[1, 3:6]), r)
    _draw_ellipses(fig.add_subplot(grid[1, 6:9]), r)
    _draw_axis_eos(fig.add_subplot(grid[1, 9:12]), r)
    fig.suptitle(_title(r))
    return fig


# Reading.

# The CIF item that --pressures reads, in kPa, and GPa per kPa.
PRESSURE_ITEM = "_diffrn_ambient_pressure"
GPA_PER_KPA = 1e-6


def read_pressures(cells, top, source):
    """Replaces x and x_su of the cells by each dataset's
    _diffrn_ambient_pressure (kPa, converted to GPa), read with gemmi from
    the CIF that scxbatch reads; the identifiers are the dataset names."""
    return tree.read_ambient(cells, top, source, PRESSURE_ITEM,
                            GPA_PER_KPA)


def parse_forms(text):
    """The row names of a comma-separated --eos list (bm2, bm3, bm4,
    vinet, murnaghan; any case), in its order, each once. Raises
    ValueError naming what is not a form."""
    forms = []
    for word in text.split(","):
        key = word.strip().lower()
        if key not in eos.NAMES:
            raise ValueError("%r is not one of %s%s" % (
                word.strip(), ", ".join(eos.NAMES),
                " (BM3pc comes with --pc P)" if key == "bm3pc" else ""))
        if eos.NAMES[key] not in forms:
            forms.append(eos.NAMES[key])
    return tuple(forms)


SUMMARY = "principal compressibilities and equations of state of a pressure series"
DESCRIPTION = (
    "Principal compressibilities of a series of cells against pressure, "
    "the equations of state of its volume and the linearised ones of its "
    "cell lengths. TABLE is the cell table of `scxbatch cell` whose "
    "identifiers are the pressures in GPa (for instance `scxbatch cell -r "
    "'_([0-9.]+)GPa$'`; with --pressures the dataset names), or a plain "
    "format, one row per pressure, \"#\" starting a comment: `p sigp a b c "
    "alpha beta gamma`, `p sigp a sa b sb c sc alpha salpha beta sbeta "
    "gamma sgamma`, or `p sigp V sigV` (volumes only: the equations of "
    "state alone). At least %d rows." % MIN_ROWS)
EPILOG = (
    "Default method: rows in order of pressure, the lowest the "
    "reference; the logarithmic strain 1/2 ln(F^T F) from the metric "
    "tensors (no orthogonalisation enters); its principal values "
    "followed row to row; each fitted as e(p) = eps0 + lambda (p - "
    "pc)^nu (when the cell s.u.s are all present, with effective-variance "
    "weights from them and s.u.(p), s.u.s scaled by sqrt(chi2/nu) when "
    "chi2/nu > 1; a row without an s.u. (NaN) that other rows give is "
    "refused, named by its line); "
    "K = -de/dp in TPa^-1 with its s.u. from the fit's covariance. The "
    "equations of state are fitted with effective-variance weights from "
    "s.u.(p) and s.u.(V) when every row has them, s.u.s scaled by "
    "sqrt(chi2) when chi2 > 1; a chi2 below 0.1 is warned of. "
    "--pascal takes the web service's conventions instead. Exit status: 0 "
    "on success, 1 when a fit does not converge or a length's linearised "
    "equation has no positive M0 (it is named on standard error, its row "
    "is NaN, the rest is printed), 2 when the input cannot be read, an "
    "output cannot be written, or the command line is wrong.")


def configure(parser):
    parser.add_argument(
        "table", metavar="TABLE",
        help='cell table or plain file, "-" for standard input')
    parser.add_argument(
        "--pressures", metavar="DIR",
        help="identifiers are dataset names under DIR: take p and its s.u. "
             "from each dataset's CIF (%s, kPa, converted to GPa)"
             % PRESSURE_ITEM)
    parser.add_argument(
        "--pascal", action="store_true",
        help="the web service's conventions: first row the reference, its "
             "orthogonalisation and strain, K at the middle row in input "
             "order")
    parser.add_argument(
        "--eos", metavar="LIST", default=",".join(
            k for k, v in eos.NAMES.items() if v in DEFAULT_FORMS),
        help="the equations of state to fit, comma-separated, the first the "
             "one of the V row and KV: bm2, bm3, bm4, vinet, murnaghan "
             "(default: %(default)s)")
    parser.add_argument(
        "--pc", metavar="P", type=float,
        help="also fit the third-order Birch-Murnaghan equation referred "
             "to a phase transition at P GPa (BM3pc)")
    parser.add_argument(
        "--v0", metavar="V", type=float,
        help="hold V0 at V cubic angstrom in the equations referred to "
             "zero pressure (its s.u. is then 0)")
    tabular.add_output_options(parser)
    parser.add_argument(
        "--plot", metavar="FIG",
        help="draw the strains, compressibilities, the indicatrix, p(V), "
             "the F-f plot, the 68.3 %% confidence ellipses of B0 and B' "
             "and the axes' equations; .png, .svg or .pdf chooses the "
             "format")


def run(args):
    if args.pc is not None and not math.isfinite(args.pc):
        args.parser.error("--pc %s: not a finite pressure" % args.pc)
    if args.v0 is not None and not (math.isfinite(args.v0) and args.v0 > 0):
        args.parser.error("--v0 %s: not a positive volume" % args.v0)
    try:
        forms = parse_forms(args.eos)
    except ValueError as e:
        args.parser.error("--eos %s: %s" % (args.eos, e))
    check_figure_name(args.parser, "--plot", args.plot)
    check_outputs([("-o", args.output), ("--plot", args.plot)],
                  [(None, args.table)], work_top=args.pressures)
    text, source = read_text(args.table)
    if args.pressures is not None:
        cells = tables.parse_cells(text, source, numeric=False)
        if cells.plain:
            args.parser.error("--pressures needs a cell table whose "
                              "identifiers are dataset names; %s is in the "
                              "plain format" % source)
        cells.volume_only = False
        read_pressures(cells, args.pressures, source)
    else:
        cells = tables.parse_numbered(parse_series, text, source,
                                      "--pressures")
    try:
        result = compute(cells, pascal=args.pascal, pc=args.pc, forms=forms,
                         v0=args.v0)
    except InputError as e:
        raise InputError("%s: %s" % (source, e))
    tabular.write(document(result), args.format, args.output)
    if args.plot is not None:
        save_figure(draw_all(result), args.plot)
    for message in result.failures:
        print("scxseries: %s: %s" % (source, message), file=sys.stderr)
    return 1 if result.failures else 0
