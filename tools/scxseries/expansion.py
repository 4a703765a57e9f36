"""Subcommand expansion: thermal expansion along the principal axes.

The default method fits each component of the strain tensor against T by a
polynomial (a straight line unless --fit says otherwise; no
orthogonalisation convention enters) and diagonalises the rate of
deformation alpha(T) = F^-T (dE/dT) F^-1 at every T, with s.u.s to first
order from the fits, scaled by sqrt(chi2/nu) where the points scatter more
than their s.u.s say; where T has an s.u. the fits weight each row by its
effective variance, s.u.(E)^2 + (dE/dT s.u.(T))^2, until the weights
settle (fits.py); each principal axis keeps its name through T, followed
from the T of the headline by the direction it keeps; --pascal reproduces the web service PASCal's
conventions so that its users get the numbers they publish. The fits of
the strain components and of V, with their covariance and the F-test of
one degree more, are in fits.py, the strain itself in strain.py. compute()
does the work, document() makes the notes and tables (written as text, CSV
or LaTeX, and as HTML by the report), draw() and draw_indicatrix() the
figures; the report calls them as they are.
"""

import math
import sys

from scxseries import indicatrix, tabular, thermal, tree
from scxseries import strain as st
from scxseries.errors import InputError
from scxseries.figures import (check_figure_name, legend_number, save_figure,
                               thinned)
from scxseries.files import check_outputs
from scxseries.fits import (BY_SU, BY_X_SU, SIGNIFICANCE, UNWEIGHTED,
                            component_fits_x_su,
                            fit_volume_x_su, fits_document, linear_fit,
                            next_degree_significant, pascal_line,
                            usable_x_su)
from scxseries.packages import np, plt
from scxseries.tables import (is_flat, missing_su, parse_cells,
                              parse_numbered, read_text)

# A straight line needs three points to leave a residual.
MIN_ROWS = 3
# The strain of the default method: the Lagrangian finite strain, the measure
# of thermal expansion studies (the tensor's slope at the reference is the
# expansivity); Hencky is strain.HENCKY, the one `compression` uses.
DEFAULT_STRAIN = st.LAGRANGIAN
# Two principal values that differ by less than this many times their
# combined s.u. are reported as a degenerate pair.
DEGENERATE_SUS = 2
# ...or by less than this fraction of the largest |alpha|: rounding, for a
# series without s.u.s that fits exactly.
DEGENERATE_ROUNDING = 1e-9
# Alphas are printed in this unit of 1/T.
SCALE = 1e6
# Degrees of the polynomial in T fitted to each strain component (--fit);
# the default is the straight line, the degree the expansivity tensor of a
# short series is published with.
DEGREES = (1, 2, 3)
DEFAULT_DEGREE = 1
FIT_AUTO = "auto"
# Points on each curve that the figure draws.
CURVE_POINTS = 120
# The CIF item that --temperatures reads.
TEMPERATURE_ITEM = "_diffrn_ambient_temperature"
# An s.u.(T) larger than this many times the range of T is refused: the
# row would have no weight (and its variance no finite value).
MAX_SU_T = 1e6
# A weighted fit whose chi2/nu is below this draws a warning: its points
# lie much closer to it than their s.u.s say.
LOW_CHI2NU = 0.1
# How the method line says that the axes are followed.
FOLLOWED = ("each principal axis followed from T = %g to each neighbouring "
            "T by the direction that it keeps (the ordering of the axes "
            "with the largest sum of |u.u'|), so that alpha1, alpha2, "
            "alpha3 below are the axes X1, X2, X3 at every T")
# Names of the methods as the output's first comment line gives them.
METHOD_TENSOR = "tensor"
METHOD_PASCAL = "pascal"


class Result:
    """What compute() finds; the attributes are documented in compute()."""


def _problem(cells, i, text):
    return InputError("line %d (%s): %s" % (cells.line[i], cells.ident[i],
                                            text))


def _check(cells, reference, pascal):
    n = len(cells)
    if n < MIN_ROWS:
        raise InputError("the series has %d row(s); a straight line needs at "
                         "least %d" % (n, MIN_ROWS))
    for i in range(n):
        if not np.isfinite(cells.x[i]):
            raise _problem(cells, i, "T is not a finite number")
        if not np.all(np.isfinite(cells.cell[i])) or np.any(
                cells.cell[i, :3] <= 0):
            raise _problem(cells, i, "the cell is not complete")
        try:
            st.basis(st.metric(cells.cell[i])[0])
        except np.linalg.LinAlgError:
            raise _problem(cells, i, "the angles make no cell")
        if is_flat(cells.cell[i]):
            raise _problem(cells, i, "the angles make no cell")
    if np.ptp(cells.x) <= 0:
        raise InputError("T does not vary: nothing to fit")
    missing = None if pascal else missing_su(cells)  # --pascal: sigT only
    if missing is not None:
        raise _problem(cells, *missing)
    if reference is not None and pascal:
        raise InputError("--reference does not go with --pascal, which "
                         "takes the first row as its reference")
    if not pascal:
        too_large = usable_x_su(cells.x_su) > MAX_SU_T * np.ptp(cells.x)
        if np.any(too_large):
            i = int(np.argmax(too_large))
            raise _problem(cells, i, "s.u.(T) %g is more than %g times the "
                           "range of T: the row would carry no weight"
                           % (cells.x_su[i], MAX_SU_T))


def _reference_index(cells, reference, order):
    if reference is None:
        return order[0]
    hits = [i for i in order
            if abs(cells.x[i] - reference) <= 1e-9 * max(1.0, abs(reference))]
    if not hits:
        raise InputError("--reference %g: no row has this T (the rows have "
                         "%s)" % (reference, ", ".join(
                             "%g" % cells.x[i] for i in order)))
    return hits[0]


class AlphaAt:
    """alpha at one T: values (3, ascending), su (3), tensor (3 x 3, in the
    reference's frame), vectors (3 x 3, columns), trace and trace_su,
    stretch (U, 3 x 3) and gradient (6 x 6p: the tensor's components by the
    fits' coefficients, for further first-order s.u.s)."""


def alpha_at(fits, t, t_ref):
    """alpha(T) = U^-1 (dE/dT) U^-1 at T from the strain fits (polynomials,
    fits.StrainFits, or a model, thermal.StrainModel), the strain at T
    taken as the fitted change from the reference, E(T) - E(T_ref), so
    that the reference cell itself is the undeformed state (F = I there);
    s.u.s to first order from the covariance of the fits' parameters."""
    e, e_dot = fits.tensors_at(t, t_ref)
    a = AlphaAt()
    a.tensor = st.rate_of_deformation(e, e_dot)
    a.values, a.vectors = st.principal(a.tensor)
    a.stretch = np.linalg.inv(st.inverse_stretch(e))
    by_e, by_e_dot = st.rate_of_deformation_jacobian(e, e_dot)
    a.gradient = fits.gradient(t, t_ref, by_e, by_e_dot)
    cov = fits.flat_cov()
    a.su = directional_su(a.vectors, a.gradient, cov)
    trace = np.array([1.0, 1, 1, 0, 0, 0]) @ a.gradient
    a.trace = float(np.trace(a.tensor))
    a.trace_su = math.sqrt(max(float(trace @ cov @ trace), 0.0))
    return a


def directional_su(directions, gradient, cov):
    """First-order s.u.s of n^T A n for unit directions n (columns) when the
    six components of A have the gradient (6 x m) by parameters of
    covariance cov (m x m)."""
    g = st.eigenvalue_gradient(directions) @ gradient
    return np.sqrt(np.maximum(np.einsum("ia,ab,ib->i", g, cov, g), 0.0))


class Followed:
    """alpha at a series of T with its axes followed: values, su (m x 3,
    column i the axis that is Xi at the T followed from), trace, trace_su
    (m), vectors (m x 3 x 3, the axes as columns in the reference's frame,
    signs continuous) and frames (m x 3 x 3, the cell at each T)."""


def followed(fits, temperatures, at_x, t_ref, frame0=None):
    """alpha at each of the temperatures (ascending) with each principal
    axis followed from at_x, where the axes are ordered by value as in the
    headline table, to each neighbouring T and on, by the direction that
    it keeps: of the orderings of the axes at the next T, the one with the
    largest sum of |u.u'| against the T before (as compression follows its
    axes from row to row). at_x joins the temperatures for the walk where
    it is not one of them. frame0 holds the reference's cell vectors as
    columns in its frame (default I); frames are the cells at each T,
    U frame0."""
    if frame0 is None:
        frame0 = np.eye(3)
    grid = np.union1d(temperatures, [at_x])
    anchor = int(np.searchsorted(grid, at_x))
    m = len(grid)
    values, su = np.empty((m, 3)), np.empty((m, 3))
    vectors, frames = np.empty((m, 3, 3)), np.empty((m, 3, 3))
    trace, trace_su = np.empty(m), np.empty(m)
    for k, t in enumerate(grid):
        a = alpha_at(fits, t, t_ref)
        values[k], su[k], vectors[k] = a.values, a.su, a.vectors
        trace[k], trace_su[k] = a.trace, a.trace_su
        frames[k] = a.stretch @ frame0
    f = Followed()
    f.values, f.vectors = st.follow(values, vectors, anchor=anchor,
                                    against=st.FOLLOW_PREVIOUS)
    # the ordering that the walk chose, to carry the s.u.s along: each
    # followed vector is one of the row's own, up to its sign
    picks = np.argmax(np.abs(np.einsum("mji,mjk->mik", vectors, f.vectors)),
                      axis=1)
    f.su = np.take_along_axis(su, picks, axis=1)
    keep = np.isin(grid, temperatures)
    f.values, f.su, f.vectors = f.values[keep], f.su[keep], f.vectors[keep]
    f.trace, f.trace_su = trace[keep], trace_su[keep]
    f.frames = frames[keep]
    return f


def _degenerate(alpha, alpha_su):
    """Pairs (i, j) of principal values that agree within DEGENERATE_SUS
    times their combined s.u."""
    scale = DEGENERATE_ROUNDING * max(np.max(np.abs(alpha)), 1e-300)
    pairs = []
    for i in range(3):
        for j in range(i + 1, 3):
            allowed = DEGENERATE_SUS * math.hypot(alpha_su[i], alpha_su[j])
            if abs(alpha[i] - alpha[j]) <= allowed + scale:
                pairs.append((i, j))
    return pairs


def _axial(cells, order):
    """plot --fit's lines of a, b, c against T (s.u.s absent count as zero,
    which makes those fits unweighted, as plot does with a zero s.u.)."""
    fits = []
    for k, name in enumerate("abc"):
        su = np.where(np.isfinite(cells.cell_su[order, k]),
                      cells.cell_su[order, k], 0.0)
        fits.append((name, linear_fit(cells.x[order], cells.cell[order, k],
                                      su)))
    return fits


def compute(cells, reference=None, pascal=False, degree=None, at=None):
    """Principal expansivities of a series of cells (tables.Cells, x = T).

    reference: the T of the reference row (default: the lowest T); pascal:
    the web service's conventions; degree: of the polynomials in T fitted
    to the strain components, one of DEGREES or FIT_AUTO (default
    DEFAULT_DEGREE); at: the T of the principal axes reported (default the
    reference's). degree and at do not go with pascal. degree may instead
    be thermal.EINSTEIN or DEBYE: the strain components are then fitted by
    that model with one theta (thermal.StrainModel), V, a, b and c each
    with a theta of their own. Raises InputError for a series that cannot
    be used. The Result holds:
      method (METHOD_TENSOR or METHOD_PASCAL), strain (the measure's name),
      n, ref (index of the reference row in input order), ref_x, ref_ident,
      order (row indices in the order used: by T, or input order),
      x (T in that order),
      alpha, alpha_su (3, per unit of T, not scaled), uvw (3 x 3, axes as
      columns in crystal coordinates), angles (3 x 3: axis i against a, b, c
      in degrees), direction_row (the row whose cell the directions refer to),
      volume_alpha, volume_su,
      degenerate (pairs of axis indices), axial (plot's fits of a, b, c),
      principal_strain (n x 3, the strain along each axis in every row),
      axial_strain (n x 3: (L - L_ref)/L_ref of a, b, c), volume (n),
      tensor (3 x 3, the expansivity tensor in a Cartesian frame), frame
      (3 x 3, a, b, c as columns in that frame), vectors (3 x 3, the axes in
      that frame), weights (text: how the fits were weighted).
    The web service's method adds strain_lines (three Lines of the
    principal strains against T) and volume_line. The default method adds:
      degree, degree_chosen (by FIT_AUTO), warning (text or None), fits
      (StrainFits), chi2nu (6) and volume_chi2nu (NaN where unweighted),
      at_x, temperatures (the distinct T, ascending), alpha_t, alpha_t_su
      (m x 3, column i the axis Xi followed from at_x), uvw_t (m x 3 x 3,
      the directions of those axes in crystal coordinates of the cell at
      each T, signs carried from uvw), angles_t (m x 3 x 3: axis i against
      a, b, c), alpha_v_t, alpha_v_t_su (m: the trace), x_su (s.u.(T) in
      the order used, 0 where none), x_su_given, volume_kind (how V was
      weighted, fits.BY_SU, BY_X_SU or UNWEIGHTED), axial_alpha, axial_alpha_su (3: along a, b, c at at_x),
      fibres (3 x 3: the principal axes at at_x as unit directions of the
      reference, along which principal_strain is the relative change of
      length), axes0 (unit a, b, c of the reference), strain_tensors
      (n x 3 x 3, measured), volume_fit (Polynomial, coefficients).
    With a model: model (thermal.EINSTEIN or DEBYE; None otherwise, and
    degree None), fits a thermal.StrainModel, volume_fit the ThermalFit of
    V, axis_models ((name, ThermalFit) of a, b, c); where the strain's fit
    gave no theta (fits.problem) everything that depends on it is NaN.
    """
    _check(cells, reference, pascal)
    if pascal and (degree is not None or at is not None):
        raise InputError("--fit and --at do not go with --pascal, whose "
                         "lines are straight and whose axes are at the "
                         "middle row")
    r = Result()
    r.n = len(cells)
    r.model = None
    r.strain = DEFAULT_STRAIN if not pascal else "web service"
    if pascal:
        _compute_pascal(cells, r)
    else:
        _compute_tensor(cells, reference, degree, at, r)
    r.ref_x = float(cells.x[r.ref])
    r.ref_ident = cells.ident[r.ref]
    cell = cells.cell[r.order]
    ref_cell = cells.cell[r.ref]
    r.ref_cell = ref_cell
    r.axial_strain = cell[:, :3] / ref_cell[:3] - 1
    r.degenerate = _degenerate(r.alpha, r.alpha_su)
    r.axial = _axial(cells, r.order)
    return r


def _compute_tensor(cells, reference, degree, at, r):
    r.method = METHOD_TENSOR
    order = np.argsort(cells.x, kind="stable")
    r.order = order
    r.ref = int(_reference_index(cells, reference, order))
    x = cells.x[order]
    r.x = x
    ref_x = float(cells.x[r.ref])
    ref_cell = cells.cell[r.ref]
    e = st.strain(cells.cell[order], ref_cell, DEFAULT_STRAIN)
    comps = st.components(e)
    cov = st.strain_covariance(cells.cell[order], cells.cell_su[order],
                               ref_cell, DEFAULT_STRAIN)
    r.strain_tensors = e
    # s.u.(T), 0 where a row has none
    r.x_su = usable_x_su(cells.x_su[order])
    r.x_su_given = bool(np.any(r.x_su > 0))
    r.model = degree if degree in thermal.MODELS else None
    if r.model is None:
        r.degree, r.degree_chosen, r.warning = _degree(x, r.x_su, comps,
                                                       cov, degree)
        fits = component_fits_x_su(x, r.x_su, comps, cov, r.degree)
        r.weights = (_weights_text_x_su(fits) if r.x_su_given
                     else _weights_text(fits.weighted))
    else:
        needed = thermal.rows_needed(x)
        if needed is not None:
            raise InputError("--fit %s %s" % (r.model, needed))
        r.degree, r.degree_chosen, r.warning = None, False, None
        fits = thermal.StrainModel(r.model, x, r.x_su, comps, cov)
        r.weights = _weights_text_model(fits.kinds, r.x_su_given)
    r.fits = fits
    r.chi2nu = fits.chi2nu
    r.component_weighted = fits.weighted
    r.at_x = ref_x if at is None else _at(x, at)
    frame0 = st.basis(st.metric(ref_cell)[0])
    r.temperatures = np.unique(x)
    if r.model is not None and fits.problem is not None:
        _no_strain_fit(r, e, frame0)
    else:
        _strain_fit(r, fits, e, ref_x, frame0)
    volume = cells.volume[order]
    volume_su = cells.volume_su[order]
    if not np.all(np.isfinite(volume)):
        volume = st.volumes_of(cells.cell[order])
        volume_su = np.zeros(len(volume))
    volume_su = np.where(np.isfinite(volume_su), volume_su, 0.0)
    r.volume = volume
    v_ref = cells.volume[r.ref] if np.isfinite(cells.volume[r.ref]) else \
        st.volumes_of(ref_cell)[0]
    v_ref_su = cells.volume_su[r.ref] if np.isfinite(
        cells.volume_su[r.ref]) else 0.0
    if r.model is not None:
        _volume_model(r, ref_x, volume, volume_su, v_ref, v_ref_su)
        _axis_models(r, cells)
        return
    poly, coef, vcov, r.volume_chi2nu, r.volume_kind = fit_volume_x_su(
        x, r.x_su, volume, volume_su, r.degree)
    r.volume_fit = (poly, coef)
    # V at T: the reference's V changed by the fitted change from T_ref.
    shift = poly.basis([r.at_x])[0] - poly.basis([ref_x])[0]
    slope_basis = poly.derivative([r.at_x])[0]
    slope = float(slope_basis @ coef)
    v_at = float(v_ref + shift @ coef)
    r.volume_alpha = slope / v_at
    grad = slope_basis / v_at - slope * shift / v_at ** 2
    r.volume_su = math.sqrt(max(float(grad @ vcov @ grad), 0.0)
                            + (slope * v_ref_su / v_at ** 2) ** 2)


def _strain_fit(r, fits, e, ref_x, frame0):
    """The headline's axes, alpha(T) and the directions from the strain
    fits (polynomials or a model)."""
    a = alpha_at(fits, r.at_x, ref_x)
    r.alpha, r.alpha_su = a.values, a.su
    r.vectors = a.vectors
    r.tensor = a.tensor
    # The cell at T: the reference's vectors stretched by U.
    r.frame = a.stretch @ frame0
    r.uvw = st.crystal_direction(r.vectors, r.frame)
    r.angles = st.angles_to_axes(r.frame @ r.uvw, r.frame)
    r.direction_row = r.ref
    # alpha along a, b and c at that T, for the figure.
    cov_flat = fits.flat_cov()
    unit = r.frame / np.linalg.norm(r.frame, axis=0)
    r.axial_alpha = np.einsum("ki,kl,li->i", unit, r.tensor, unit)
    r.axial_alpha_su = directional_su(unit, a.gradient, cov_flat)
    # alpha at every T of the series, each axis followed from at_x.
    f = followed(fits, r.temperatures, r.at_x, ref_x, frame0)
    r.alpha_t, r.alpha_t_su = f.values, f.su
    r.alpha_v_t, r.alpha_v_t_su = f.trace, f.trace_su
    # The directions of the followed axes at each T, in crystal coordinates
    # of the cell at that T, with the signs of the headline's axes at at_x
    # carried along (a direction that turns does not flip).
    raw = np.linalg.solve(r.frame, r.vectors)
    sign = np.where(np.sum(raw * r.uvw, axis=0) < 0, -1.0, 1.0)
    r.uvw_t = np.linalg.solve(f.frames, f.vectors * sign)
    r.uvw_t /= np.linalg.norm(r.uvw_t, axis=1)[:, None, :]
    r.angles_t = np.array([st.angles_to_axes(frame @ uvw, frame)
                           for frame, uvw in zip(f.frames, r.uvw_t)])
    # The strains that the figure draws, points and curves alike: along the
    # fibres of the crystal that are principal at that T (U^-1 n in the
    # reference, as unit vectors) and along a, b, c of the reference, as
    # relative changes of length sqrt(1 + 2 m^T E m) - 1.
    fibres = st.inverse_stretch(fits.change(r.at_x, ref_x)) @ r.vectors
    r.fibres = fibres / np.linalg.norm(fibres, axis=0)
    r.principal_strain = st.length_change(e, r.fibres)
    r.axes0 = frame0 / np.linalg.norm(frame0, axis=0)


def _no_strain_fit(r, e, frame0):
    """What depends on a strain model that gave no theta: NaN, the cell
    of the reference standing for the cell at T."""
    nan3 = np.full(3, math.nan)
    m = len(r.temperatures)
    r.alpha, r.alpha_su = nan3, nan3.copy()
    r.vectors = np.full((3, 3), math.nan)
    r.tensor = np.full((3, 3), math.nan)
    r.frame = frame0
    r.uvw = np.full((3, 3), math.nan)
    r.angles = np.full((3, 3), math.nan)
    r.direction_row = r.ref
    r.axial_alpha, r.axial_alpha_su = nan3.copy(), nan3.copy()
    r.alpha_t = np.full((m, 3), math.nan)
    r.alpha_t_su = np.full((m, 3), math.nan)
    r.alpha_v_t, r.alpha_v_t_su = np.full(m, math.nan), np.full(m, math.nan)
    r.uvw_t = np.full((m, 3, 3), math.nan)
    r.angles_t = np.full((m, 3, 3), math.nan)
    r.fibres = np.full((3, 3), math.nan)
    r.principal_strain = np.full((len(e), 3), math.nan)
    r.axes0 = frame0 / np.linalg.norm(frame0, axis=0)


def _volume_model(r, ref_x, volume, volume_su, v_ref, v_ref_su):
    """V fitted by the model with a theta of its own, weighted as the
    polynomial of V is, and its expansivity (dV/dT)/V at at_x with V
    there the reference's V changed by the fitted change since the
    reference; s.u. to first order from the covariance of V0, k and
    theta and from s.u.(V) of the reference."""
    weighted = bool(np.all(np.isfinite(volume_su) & (volume_su > 0)))
    fit = thermal.fit(r.model, r.x, volume, [weighted],
                      (volume_su ** 2)[:, None, None], r.x_su, "V")
    r.volume_fit = fit
    r.volume_chi2nu = fit.chi2nu[0]
    r.volume_kind = fit.kinds[0]
    if fit.problem is not None:
        r.volume_alpha = r.volume_su = math.nan
        return
    value = fit.value([r.at_x, ref_x])[:, 0]
    slope = float(fit.rate([r.at_x])[0, 0])
    v_at = float(v_ref + value[0] - value[1])
    dq, dr = fit.jacobians([r.at_x, ref_x])
    shift = dq[0, 0] - dq[1, 0]
    r.volume_alpha = slope / v_at
    grad = dr[0, 0] / v_at - slope * shift / v_at ** 2
    r.volume_su = math.sqrt(max(float(grad @ fit.cov @ grad), 0.0)
                            + (slope * v_ref_su / v_at ** 2) ** 2)


def _axis_models(r, cells):
    """a, b and c each fitted by the model with a theta of its own,
    weighted by their s.u.s where every row has one (else by their
    scatter), with s.u.(T) as V is: r.axis_models, (name, ThermalFit)."""
    r.axis_models = []
    for k, name in enumerate("abc"):
        su = cells.cell_su[r.order, k]
        weighted = bool(np.all(np.isfinite(su) & (su > 0)))
        r.axis_models.append((name, thermal.fit(
            r.model, r.x, cells.cell[r.order, k], [weighted],
            (np.nan_to_num(su) ** 2)[:, None, None], r.x_su, name)))


def _weights_text(weighted):
    if np.all(weighted):
        return ("every strain component weighted by 1/s.u.^2, s.u.s from "
                "the cell s.u.s to first order")
    if not np.any(weighted):
        return "no weights (the cells have no s.u.s), s.u.s from the residuals"
    return ("components %s weighted by 1/s.u.^2 from the cell s.u.s; %s "
            "(zero s.u.) unweighted, from their residuals"
            % (", ".join(n for n, w in zip(st.COMPONENT_NAMES, weighted)
                         if w),
               ", ".join(n for n, w in zip(st.COMPONENT_NAMES, weighted)
                         if not w)))


def _weights_text_x_su(fits):
    """How the fits were weighted, for a series with s.u.(T)."""
    said = {
        BY_SU: "weighted by 1/(s.u.(E)^2 + (dE/dT s.u.(T))^2), s.u.(E) from "
               "the cell s.u.s to first order",
        BY_X_SU: "weighted by 1/(s^2 + (dE/dT s.u.(T))^2), s^2 the scatter "
                 "that s.u.(T) leaves unexplained, from the residuals "
                 "(chi2/nu = 1; 0 where s.u.(T) explains it all)",
        UNWEIGHTED: "unweighted (in some row no s.u. from the cells nor "
                    "from s.u.(T)), from their residuals"}
    kinds = [k for k in (BY_SU, BY_X_SU, UNWEIGHTED) if k in fits.kinds]
    if len(kinds) == 1:
        return "every strain component %s" % said[kinds[0]]
    return "; ".join("%s %s" % (", ".join(
        n for n, k in zip(st.COMPONENT_NAMES, fits.kinds) if k == kind),
        said[kind]) for kind in kinds)


def _weights_text_model(kinds, x_su_given):
    """How the components of a strain model were weighted in its joint
    fit (kinds as thermal.StrainModel gives them)."""
    with_t = " + (dE/dT s.u.(T))^2" if x_su_given else ""
    said = {
        BY_SU: ("weighted by 1/(s.u.(E)^2%s), s.u.(E) from the cell s.u.s "
                "to first order" % with_t) if with_t else
               "weighted by 1/s.u.^2, s.u.s from the cell s.u.s to first "
               "order",
        BY_X_SU: "weighted by 1/(s^2%s), s^2 the scatter that s.u.(T) "
                 "leaves unexplained, from the residuals (chi2/nu = 1; 0 "
                 "where s.u.(T) explains it all)" % with_t,
        UNWEIGHTED: "(no s.u.s) weighted by 1/s^2, s^2 their scatter about "
                    "the fit (chi2/nu = 1), from the residuals",
        thermal.CONSTANT: "the same in every row: k = 0, outside the fit"}
    order = [k for k in (BY_SU, BY_X_SU, UNWEIGHTED, thermal.CONSTANT)
             if k in kinds]
    if len(order) == 1:
        return "every strain component %s" % said[order[0]]
    return "; ".join("%s %s" % (", ".join(
        n for n, k in zip(st.COMPONENT_NAMES, kinds) if k == kind),
        said[kind]) for kind in order)


def _degree(x, x_su, comps, cov, degree):
    """(degree, chosen, warning): the degree in use, whether --fit auto
    chose it, and the warning text when the next degree is significant in
    some component (None when it is not, or cannot be tested). The F-tests
    weight each component as its fit of the degree tested does."""

    def significant(d):
        f = component_fits_x_su(x, x_su, comps, cov, d)
        return next_degree_significant(x, comps, f.weights, f.floor, d)

    chosen = degree == FIT_AUTO
    if chosen:
        degree = DEGREES[0]
        while degree < DEGREES[-1] and significant(degree):
            degree += 1
    elif degree is None:
        degree = DEFAULT_DEGREE
    distinct = len(np.unique(x))
    if len(x) < degree + 2 or distinct < degree + 1:
        raise InputError("--fit %d needs at least %d rows at %d different "
                         "temperatures; the series has %d row(s) at %d"
                         % (degree, degree + 2, degree + 1, len(x), distinct))
    found = significant(degree)
    if not found:
        return degree, chosen, None
    names = ", ".join(st.COMPONENT_NAMES[k] for k in found)
    test = ("degree %d lowers chi^2 significantly (F-test, %g %% level)"
            % (degree + 1, SIGNIFICANCE * 100))
    if degree == DEGREES[-1]:
        return degree, chosen, (
            "degree %d, the highest offered, does not describe %s: %s; the "
            "range of T may be too wide or hold a transition" % (
                degree, names, test))
    return degree, chosen, (
        "degree %d does not describe %s: %s, so the alphas above are "
        "biased; use --fit auto" % (degree, names, test))


def _at(x, at):
    low, high = float(np.min(x)), float(np.max(x))
    if not low <= at <= high:
        raise InputError("--at %g: outside the temperatures of the series "
                         "(%g to %g); the fits are not extrapolated"
                         % (at, low, high))
    return float(at)


def _compute_pascal(cells, r):
    r.method = METHOD_PASCAL
    n = len(cells)
    order = np.arange(n)  # input order, no sorting
    r.order = order
    r.ref = 0
    x = cells.x
    r.x = x
    eps = st.pascal_strain(cells.cell, cells.cell[0])
    values, vectors = st.principal(eps)
    # Ordered by size at the second row, followed against it.
    values, vectors = st.follow(values, vectors, anchor=1,
                                against=st.FOLLOW_FIXED)
    lines = [pascal_line(x, values[:, i], cells.x_su) for i in range(3)]
    r.alpha = np.array([l.slope for l in lines])
    r.alpha_su = np.array([l.slope_su for l in lines])
    r.principal_strain = values
    r.strain_lines = lines
    middle = math.ceil(n / 2) - 1  # row ceil(N/2), counted from 1
    r.direction_row = middle
    m = st.pascal_m(cells.cell[middle])[0]
    v = vectors[middle]
    r.vectors = v
    r.frame = np.linalg.inv(m)
    r.tensor = v @ np.diag(r.alpha) @ v.T
    r.uvw = st.normalise_direction(m @ v)
    r.angles = st.angles_to_axes(r.frame @ r.uvw, r.frame)
    volume = st.volumes_of(cells.cell)
    line = pascal_line(x, volume, cells.x_su)
    r.volume = volume
    r.volume_line = line
    r.volume_alpha = line.slope / volume[0]
    r.volume_su = line.slope_su / volume[0]
    weighted = np.any(np.isfinite(cells.x_su) & (cells.x_su > 0))
    r.weights = ("least squares with weights 1/sigT%s; s.u.s the "
                 "heteroscedasticity-consistent (HC0) standard errors"
                 % ("" if weighted else " (none given: all 1)"))


def document(r):
    """The notes and tables of the result."""
    doc = tabular.Document()
    note = doc.note
    if r.method == METHOD_TENSOR:
        note("method: thermal expansion tensor from the %s strain "
                   "E = (F^T F - I)/2 of each cell against the reference, "
                   "from the metric tensors (no orthogonalisation; "
                   "components in the reference's frame, x along a, y in "
                   "the a-b plane); each component fitted by %s in T%s; "
                   "alpha(T) = F^-T (dE/dT) F^-1 with F^T F = I + 2 (E(T) - "
                   "E(T_ref)) from the fits, diagonalised; %s" % (
                       r.strain.capitalize(),
                       _model_method(r.model) if r.model is not None else
                       ("a straight line" if r.degree == 1 else
                        "a polynomial of degree %d" % r.degree)
                       + (" (the degree --fit auto chose: the lowest for "
                          "which one more is significant in no component, "
                          "F-test at %g %% with the variance no less than "
                          "the s.u.s give)" % (SIGNIFICANCE * 100)
                          if r.degree_chosen else ""),
                       (", weighted by 1/(s.u.(E)^2 + (dE/dT s.u.(T))^2) "
                        "with dE/dT from the fit, refitted until the "
                        "weights settle" if r.x_su_given else ""),
                       FOLLOWED % r.at_x))
        if r.model is None:
            note("degree: %d" % r.degree)
        else:
            note("model: %s; theta in K, searched from %g to %g K; V, a, b "
                 "and c fitted by the same model, each with a theta of its "
                 "own" % ((thermal.NAMES[r.model],)
                          + thermal.THETA_BOUNDS))
        note("reference: %s (T = %g, the %s)" % (
            r.ref_ident, r.ref_x,
            "lowest T" if r.ref == r.order[0] else "row chosen"))
        if r.model is None:
            note("s.u.s: %s; multiplied by sqrt(chi2/nu) where chi2/nu "
                       "exceeds 1; principal values' s.u.s to first order "
                       "from the fits' covariance" % r.weights)
            note("chi2/nu: %s; V %s (- where unweighted%s)" % (
                ", ".join("%s %s" % (name, _chi2nu(c)) for name, c in
                          zip(st.COMPONENT_NAMES, r.chi2nu)),
                _chi2nu(r.volume_chi2nu),
                " or s^2 comes from the residuals" if BY_X_SU in (
                    *r.fits.kinds, r.volume_kind) else ""))
        else:
            note("s.u.s: %s; the covariance of E0, k of each component "
                 "and theta from the Jacobian of the joint fit and the "
                 "rows' covariance, each component's entries multiplied by "
                 "sqrt(chi2/nu) where chi2/nu exceeds 1; principal "
                 "values' s.u.s to first order from it, theta included"
                 % r.weights)
            note("chi2/nu: %s; V %s (nu of a component: its share of the "
                 "degrees of freedom, n less the leverage of its rows; - "
                 "where s^2 comes from the residuals or the component is "
                 "constant)" % (
                     ", ".join("%s %s" % (name, _chi2nu(c)) for name, c in
                               zip(st.COMPONENT_NAMES, r.chi2nu)),
                     _chi2nu(r.volume_chi2nu)))
        if r.warning:
            note(r.warning, warning=True)
        for warning in fit_warnings(r):
            note(warning, warning=True)
        note("axes: principal directions of alpha at T = %g (%s), "
                   "[u v w] in crystal coordinates of the cell at that T"
                   % (r.at_x, "the reference" if r.at_x == r.ref_x
                      else "--at"))
    else:
        note("method: the web service PASCal's conventions: its "
                   "orthogonalisation M (c along z, a* along x), "
                   "e = I - M0^-1 Mn, epsilon = (e + e^T + e e^T)/2; "
                   "eigenvalues ordered at the second row and followed "
                   "against it; each fitted by a straight line against T")
        note("reference: %s (T = %g, the first row)" % (
            r.ref_ident, r.ref_x))
        note("s.u.s: %s" % r.weights)
        note("axes: [u v w] = Mn v at row %d (T = %g), the middle "
                   "row in input order" % (r.direction_row + 1,
                                           r.x[r.direction_row]))
    note("alpha and su in 10^-6 per unit of T (MK^-1 for T in "
               "kelvin); u v w normalised to u^2 + v^2 + w^2 = 1, largest "
               "component positive; angles to a, b, c in degrees; V: "
               + ("volume expansivity, slope of V over V of the reference"
                  if r.method == METHOD_PASCAL else
                  "volume expansivity (dV/dT)/V at that T from V fitted "
                  "like the components"))
    four, one = _fixed_to(4), _fixed_to(1)
    axes = doc.table(tabular.Table(
        ["axis", "alpha", "su", "u", "v", "w", "angle_a", "angle_b",
         "angle_c"], [str] + [four] * 5 + [one] * 3, su={2: 1},
        units=dict.fromkeys(("angle_a", "angle_b", "angle_c"), "deg")))
    for i in range(3):
        axes.add("X%d" % (i + 1), r.alpha[i] * SCALE, r.alpha_su[i] * SCALE,
                 *r.uvw[:, i], *r.angles[i])
    axes.add("V", r.volume_alpha * SCALE, r.volume_su * SCALE)
    degenerate = degenerate_note(r)
    if degenerate:
        note(degenerate)
    if r.model is not None:
        _model_table(doc, r)
    if r.method == METHOD_TENSOR:
        note("alpha(T) at each T of the series: alpha1, alpha2, alpha3 "
                   "along the axes X1, X2, X3 followed from T = %g, alphaV "
                   "their sum (1/V)(dV/dT) from the "
                   "strain fits (the V row above fits V itself), in 10^-6 "
                   "per unit of T, s.u.s to first order from the fits' "
                   "covariance" % r.at_x)
        at = doc.table(tabular.Table(
            ["T", "alpha1", "alpha2", "alpha3", "alphaV", "su1", "su2",
             "su3", "suV"], [_g] + [four] * 8,
            su={5: 1, 6: 2, 7: 3, 8: 4}))
        for t, values, sus, v, v_su in zip(r.temperatures, r.alpha_t,
                                           r.alpha_t_su, r.alpha_v_t,
                                           r.alpha_v_t_su):
            at.add(t, *(value * SCALE for value in (*values, v, *sus, v_su)))
        note("directions of the axes X1, X2, X3 at each T, followed as "
             "alpha1, alpha2, alpha3 are: [u v w] in crystal coordinates "
             "of the cell at that T, u^2 + v^2 + w^2 = 1, with the signs "
             "of the table above at T = %g carried along so that a turning "
             "axis does not flip; angles to a, b, c in degrees" % r.at_x)
        directions = doc.table(tabular.Table(
            ["T", "axis", "u", "v", "w", "angle_a", "angle_b", "angle_c"],
            [_g, str] + [four] * 3 + [one] * 3,
            units=dict.fromkeys(("angle_a", "angle_b", "angle_c"), "deg")))
        for t, uvw, angles in zip(r.temperatures, r.uvw_t, r.angles_t):
            for i in range(3):
                directions.add(t, "X%d" % (i + 1), *uvw[:, i], *angles[i])
    note("axial coefficients of a, b and c as `scxseries plot --fit` "
               "gives them (relative to L at the mean T), for comparison:")
    # plot's rows are comments here, in their columns under "#name"
    return doc.extend(fits_document(r.axial, "T", r.n, commented=True))


def _model_method(model):
    """How the method line says a model was fitted."""
    return ("the %s model E = E0 + k u(theta, T), %s the energy of one "
            "oscillator in K without its zero-point energy, one theta shared "
            "by the six components and E0, k for each (a joint weighted "
            "least-squares fit)" % (thermal.NAMES[model],
                                    thermal.FORMS[model]))


def _model_table(doc, r):
    """The table of the model fits' theta: the strain's (shared by its
    components), V's, a's, b's and c's."""
    doc.note("%s fits: theta in K with its s.u.; chi2/nu of the strain "
             "that of its components together (- where s^2 comes from the "
             "residuals); a fit whose theta the data do not determine is "
             "NaN, with a warning above" % thermal.NAMES[r.model])
    table = doc.table(tabular.Table(
        ["model", "theta", "su", "chi2/nu"],
        [str, _fixed_to(1), _fixed_to(1), _nan_or(_chi2nu)], su={2: 1},
        units={"theta": "K"}))
    for name, fit in _model_fits(r):
        if fit.problem is not None:
            table.add(name, math.nan, math.nan, math.nan)
        else:
            # "-" where the variance comes from the residuals, as in the
            # line of chi2/nu
            table.add(name, fit.theta, fit.theta_su,
                      _chi2nu(fit.chi2nu_all()))


def _model_fits(r):
    """(name, ThermalFit) of the strain, V, a, b and c."""
    return [("strain", r.fits.fit), ("V", r.volume_fit)] + r.axis_models


def _model_warnings(r):
    """The warnings on model fits that gave no theta, with what is NaN
    because of them."""
    out = []
    for name, fit in _model_fits(r):
        if fit.problem is None:
            continue
        out.append("%s: %s NaN" % (fit.problem, {
            "strain": "the rows X1, X2, X3, the tables of alpha(T) and of "
                      "the directions, and its row of the model table are",
            "V": "the row V and its row of the model table are"}.get(
                name, "its row of the model table is")))
    return out


def fit_warnings(r):
    """The warnings on the fits themselves: weights that did not settle,
    and chi2/nu far below 1."""
    out = []
    if r.model is not None:
        out.extend(_model_warnings(r))
        unsettled = [name for name, fit in _model_fits(r)[1:]
                     if not fit.settled]
        if unsettled:
            out.append("the weights of the %s fit%s of %s did not settle "
                       "(each round weights the rows by the slope of the "
                       "round before): the fits and s.u.s are those of the "
                       "last round" % (thermal.NAMES[r.model],
                                       "s" if len(unsettled) > 1 else "",
                                       ", ".join(unsettled)))
    if not r.fits.settled:
        out.append("the weights of the strain fits did not settle (each "
                   "round weights the rows by the slope of the round "
                   "before): the fits and s.u.s are those of the last "
                   "round")
    low = [name for name, c in zip((*st.COMPONENT_NAMES, "V"),
                                   (*r.chi2nu, r.volume_chi2nu))
           if np.isfinite(c) and c < LOW_CHI2NU]
    if low:
        out.append("chi2/nu of the fit%s of %s is below %g: the s.u.s of "
                   "the input are probably overestimated, and the s.u.s "
                   "printed here too large (they are multiplied by "
                   "sqrt(chi2/nu) where it exceeds 1, never divided by it)"
                   % ("s" if len(low) > 1 else "",
                      ", ".join(low[:-1]) + " and " + low[-1]
                      if len(low) > 1 else low[0], LOW_CHI2NU))
    return out


def format_result(r):
    """The table as the subcommand prints it."""
    return tabular.text(document(r))


def _chi2nu(value):
    return "-" if not np.isfinite(value) else "%.3g" % value


def _nan_or(format_):
    """A column format that writes NaN as NaN (a failed fit's row)."""
    return lambda value: "NaN" if math.isnan(value) else format_(value)


def _g(value):
    return "%g" % value


def _fixed_to(decimals):
    return lambda value: _fixed(value, decimals)


def _fixed(value, decimals):
    """value in "%.Nf", without the minus sign of a value that rounds to
    zero (-0.0000 would suggest a direction); NaN as the cell table writes
    it (a model fit that gave no theta)."""
    if math.isnan(value):
        return "NaN"
    text = "%.*f" % (decimals, value)
    return text[1:] if text.startswith("-") and float(text) == 0 else text


def degenerate_note(r):
    """The note on principal values that agree, or None."""
    if not r.degenerate:
        return None
    names = sorted({i for pair in r.degenerate for i in pair})
    if len(names) == 3:
        return ("X1, X2 and X3 agree within %d times their combined s.u.s: "
                "the expansion is isotropic within its s.u.s, every "
                "direction is principal and the axes printed are one choice"
                % DEGENERATE_SUS)
    i, j = r.degenerate[0]
    return ("X%d and X%d agree within %d times their combined s.u.: any "
            "direction in their plane is principal, the two printed are one "
            "choice" % (i + 1, j + 1, DEGENERATE_SUS))


# Figures.

AXIS_COLOURS = ("C0", "C2", "C3")
CELL_COLOURS = ("C1", "C4", "C5")


def _alpha_label(name, value, su):
    if not math.isfinite(value):
        return "%s: α not determined" % name
    return "%s: α = %s × 10⁻⁶ K⁻¹" % (name,
                                     legend_number(value * SCALE, su * SCALE))


def _draw_strains(ax_p, ax_a, ax_v, r):
    """Principal strains, axial strains and V, each with its fitted curve
    through its own points: the default method's curves are the strain
    fits themselves (points and curves both relative changes of length
    against the measured reference), the web service's its straight lines."""
    x = r.x
    xx = np.linspace(np.min(x), np.max(x), CURVE_POINTS)
    tensor = r.method == METHOD_TENSOR
    if tensor and r.model is not None:
        # a fit that gave no theta draws no curve
        e_fit = (r.fits.strain(xx) if r.fits.problem is None
                 else np.full((len(xx), 3, 3), math.nan))
        principal = st.length_change(e_fit, r.fibres)
        axial = st.length_change(e_fit, r.axes0)
        volume = (r.volume_fit.value(xx)[:, 0]
                  if r.volume_fit.problem is None else xx * math.nan)
    elif tensor:
        e_fit = r.fits.strain(xx)
        principal = st.length_change(e_fit, r.fibres)
        axial = st.length_change(e_fit, r.axes0)
        poly, coef = r.volume_fit
        volume = poly.basis(xx) @ coef
    else:
        principal = np.array([line(xx) for line in r.strain_lines]).T
        volume = r.volume_line(xx)
    at = " at %g K" % r.at_x if tensor else ""
    # the points of at most plot.MAX_DRAWN_ROWS rows (the curves are fitted
    # to all)
    drawn = thinned(len(x))
    x = x[drawn]
    for i in range(3):
        ax_p.plot(x, r.principal_strain[drawn, i] * 100, "o", markersize=4,
                  color=AXIS_COLOURS[i])
        ax_p.plot(xx, principal[:, i] * 100, "-", linewidth=1,
                  color=AXIS_COLOURS[i],
                  label=_alpha_label("X%d%s" % (i + 1, at), r.alpha[i],
                                     r.alpha_su[i]))
    ax_p.set_ylabel("principal strain / %" if not tensor else
                    "change of length / %")
    ax_p.set_title("principal strains (eigenvalues, followed)"
                   if not tensor else
                   "along the axes X1, X2, X3 at %g K" % r.at_x,
                   fontsize="medium")
    for k, name in enumerate("abc"):
        ax_a.plot(x, r.axial_strain[drawn, k] * 100, "s", markersize=4,
                  color=CELL_COLOURS[k])
        label = name
        if tensor:
            label = _alpha_label(name + at, r.axial_alpha[k],
                                 r.axial_alpha_su[k])
            ax_a.plot(xx, axial[:, k] * 100, "-", linewidth=1,
                      color=CELL_COLOURS[k])
        else:
            fit = r.axial[k][1]
            if fit.problem is None and fit.rel is not None:
                label = _alpha_label(name, fit.rel, fit.rel_su)
                # the fitted line against the measured reference length,
                # as the points are
                lref = r.ref_cell[k]
                ax_a.plot(xx, ((fit.l0 + fit.slope * (xx - fit.x0)) / lref
                               - 1) * 100, "-", linewidth=1,
                          color=CELL_COLOURS[k])
        ax_a.plot([], [], "s-", markersize=4, linewidth=1,
                  color=CELL_COLOURS[k], label=label)
    ax_a.set_ylabel("axial strain / %")
    ax_a.set_title("along a, b, c", fontsize="medium")
    ax_v.plot(x, r.volume[drawn], "o", markersize=4, color="C7")
    ax_v.plot(xx, volume, "-", linewidth=1, color="C3",
              label=_alpha_label("V" + at, r.volume_alpha, r.volume_su))
    ax_v.set_ylabel("V / Å³")
    ax_v.set_title("volume", fontsize="medium")
    for ax in (ax_p, ax_a, ax_v):
        _finish(ax)
    if tensor and r.model is not None and r.fits.problem is not None:
        ax_p.get_legend().remove()
        _no_strain_panel(ax_p, r, "principal axes")
    # Principal and axial strains on one scale, so that they compare.
    low = min(ax_p.get_ylim()[0], ax_a.get_ylim()[0])
    high = max(ax_p.get_ylim()[1], ax_a.get_ylim()[1])
    ax_p.set_ylim(low, high)
    ax_a.set_ylim(low, high)


def _finish(ax):
    ax.set_xlabel("T / K")
    ax.grid(True, linewidth=0.3)
    ax.legend(loc="upper left", fontsize="small", frameon=False)
    ax.ticklabel_format(axis="y", useOffset=False)


def _draw_alpha(ax, r):
    """alpha1, alpha2, alpha3 against T, each axis followed from the T of
    the axes (dotted) and drawn in its colour of the other panels, with
    bands of one s.u., the values of the #T table as points."""
    x = r.temperatures
    xx = np.linspace(np.min(x), np.max(x), CURVE_POINTS)
    if r.model is not None and r.fits.problem is not None:
        _no_strain_panel(ax, r, "α(T)")
        ax.set_ylabel("α / 10⁻⁶ K⁻¹")
        ax.set_title("principal expansivities α(T) (%s)" % _fit_name(r),
                     fontsize="medium")
        return
    curve = followed(r.fits, xx, r.at_x, r.ref_x)
    values = curve.values * SCALE
    sus = curve.su * SCALE
    for i in range(3):
        colour = AXIS_COLOURS[i]
        ax.fill_between(xx, values[:, i] - sus[:, i], values[:, i] + sus[:, i],
                        color=colour, alpha=0.2, linewidth=0)
        ax.plot(xx, values[:, i], "-", linewidth=1, color=colour,
                label="α%d ± s.u." % (i + 1))
        ax.plot(x, r.alpha_t[:, i] * SCALE, "o", markersize=3, color=colour)
    ax.axvline(r.at_x, linestyle=":", color="0.4", linewidth=0.8)
    ax.axhline(0, color="0.6", linewidth=0.5)
    ax.set_ylabel("α / 10⁻⁶ K⁻¹")
    ax.set_title("principal expansivities α(T) along X1, X2, X3, followed "
                 "from %g K (%s)" % (r.at_x, _fit_name(r)),
                 fontsize="medium")
    _finish(ax)


def _no_strain_panel(ax, r, what):
    """A panel that says why it shows no curve: the strain model gave no
    theta."""
    ax.text(0.5, 0.5, "no %s: the %s fit of the strain\ngave no θ"
            % (what, thermal.NAMES[r.model]), transform=ax.transAxes,
            ha="center", va="center", color="0.3")
    ax.set_xlim(np.min(r.x), np.max(r.x))
    ax.set_xlabel("T / K")
    ax.grid(True, linewidth=0.3)


def _draw_indicatrix(ax, r):
    """The expansivity indicatrix with a, b, c and the principal axes."""
    at = " at %g K" % r.at_x if r.method == METHOD_TENSOR else ""
    if not np.all(np.isfinite(r.tensor)):
        ax.set_axis_off()
        ax.set_title("no expansivity indicatrix:\nthe %s fit of the strain "
                     "gave no θ" % thermal.NAMES[r.model], fontsize="medium")
        return
    indicatrix.draw(ax, r.tensor * SCALE, r.frame, r.vectors,
                    "expansivity indicatrix%s / 10⁻⁶ K⁻¹\n(red: expansion, "
                    "blue: contraction)" % at)


def draw(r):
    """The figure of strains and volume: principal strains and the axial
    strains of a, b, c with their curves, V with its curve and, for the
    default method, alpha(T) with its s.u. bands."""
    if r.method == METHOD_PASCAL:
        fig, axes = plt.subplots(1, 3, figsize=(13, 4.2), layout="constrained")
        _draw_strains(axes[0], axes[1], axes[2], r)
    else:
        fig, axes = plt.subplots(2, 2, figsize=(10.5, 8.4),
                                 layout="constrained")
        axes[0, 1].sharey(axes[0, 0])
        _draw_strains(axes[0, 0], axes[0, 1], axes[1, 0], r)
        _draw_alpha(axes[1, 1], r)
    fig.suptitle(_title(r))
    return fig


def draw_indicatrix(r):
    """The expansivity indicatrix as a figure of its own."""
    fig = plt.figure(figsize=(5.5, 5.5), layout="constrained")
    _draw_indicatrix(fig.add_subplot(projection="3d"), r)
    return fig


def draw_all(r):
    """Strains, volume, alpha(T) (default method) and the indicatrix in one
    figure (--plot)."""
    fig = plt.figure(figsize=(13, 10), layout="constrained")
    grid = fig.add_gridspec(2, 3, height_ratios=(1, 1.35))
    ax_p = fig.add_subplot(grid[0, 0])
    ax_a = fig.add_subplot(grid[0, 1], sharey=ax_p)
    ax_v = fig.add_subplot(grid[0, 2])
    _draw_strains(ax_p, ax_a, ax_v, r)
    if r.method == METHOD_PASCAL:
        _draw_indicatrix(fig.add_subplot(grid[1, :], projection="3d"), r)
    else:
        _draw_alpha(fig.add_subplot(grid[1, :2]), r)
        _draw_indicatrix(fig.add_subplot(grid[1, 2], projection="3d"), r)
    fig.suptitle(_title(r))
    return fig


def _title(r):
    if r.method == METHOD_PASCAL:
        return ("Thermal expansion, web service conventions (reference: "
                "first row, T = %g K)" % r.ref_x)
    return "Thermal expansion tensor (reference T = %g K, %s)" % (
        r.ref_x, _fit_name(r))


def _fit_name(r):
    """"degree 2", or the model with the strain's theta, as the figures
    name the fits."""
    if r.model is None:
        return "degree %d" % r.degree
    fit = r.fits.fit
    if fit.problem is not None:
        return "%s model, θ not determined" % thermal.NAMES[r.model]
    return "%s model, θ = %s K" % (thermal.NAMES[r.model],
                                   legend_number(fit.theta, fit.theta_su))


# Reading.

def read_temperatures(cells, top, source):
    """Replaces x and x_su of the cells by each dataset's
    _diffrn_ambient_temperature, read with gemmi from the CIF that scxbatch
    reads; the identifiers are the dataset names."""
    return tree.read_ambient(cells, top, source, TEMPERATURE_ITEM)


SUMMARY = "principal thermal expansivities of a temperature series"
DESCRIPTION = (
    "Principal thermal expansion coefficients of a temperature series from "
    "a cell table (`scxbatch cell -r '_(\\d+)K$'`, whose identifiers are "
    "the temperatures) or the plain format 'T sigT a b c alpha beta gamma' "
    "(one row per temperature, # starts a comment). The default method fits "
    "the Lagrangian strain tensor of each cell against the reference "
    "(lowest T), computed from the metric tensors so that no "
    "orthogonalisation enters, by polynomials in T (straight lines unless "
    "--fit says otherwise; or Einstein's or Debye's model) and "
    "diagonalises alpha(T) = F^-T (dE/dT) F^-1 at every T; --pascal follows the web service PASCal's conventions.")
EPILOG = (
    "Output: comment lines (the degree, chi2/nu of each fit, a line "
    "beginning '# warning:' when the degree is too low or chi2/nu of "
    "weighted fits is below 0.1), then the table "
    "'#axis alpha su u v w angle_a angle_b angle_c' with rows X1, X2, X3 "
    "(alpha in 10^-6 per unit of T at the reference or --at, u v w the axis "
    "in crystal coordinates, angles in degrees) and V (the volume "
    "expansivity); a comment when two principal values agree within twice "
    "their combined s.u.; the table '#T alpha1 alpha2 alpha3 alphaV su1 su2 "
    "su3 suV', one row per T, each axis X1, X2, X3 followed through T from "
    "the headline's; the table '#T axis u v w angle_a angle_b angle_c' of "
    "their directions; the axial coefficients of a, b, c as plot "
    "--fit gives them. The default method weights the rows by 1/s.u.^2 "
    "from the cell s.u.s, and where T has an s.u. by the effective "
    "variance s.u.(E)^2 + (dE/dT s.u.(T))^2: a row without an s.u. (NaN) "
    "that other rows give is refused, named by its line. "
    "--fit einstein or debye fits Q0 + k u(theta, T) instead, u the energy "
    "of one Einstein or Debye oscillator (T in K), one theta shared by the "
    "six strain components and one each for V, a, b and c, theta searched "
    "from 1 to 5000 K; after the headline the table "
    "'#model theta su chi2/nu' with rows strain, V, a, b, c; a fit whose "
    "theta the data do not determine (at a bound, or its s.u. larger than "
    "itself) or that does not converge gives a '# warning:' line and NaN "
    "for its row and what depends on it. "
    "Exit status: 0 on success, 1 when such a model fit gave no theta "
    "(the rest is printed), 2 when the input cannot "
    "be read or used (the message names the line or dataset) or the command "
    "line is wrong.")


def configure(parser):
    parser.add_argument("table", metavar="TABLE",
                        help='cell table or plain T sigT a b c alpha beta '
                             'gamma file, "-" for standard input')
    parser.add_argument("--temperatures", metavar="DIR",
                        help="identifiers are dataset names under DIR: take "
                             "T and its s.u. from each dataset's CIF "
                             "(%s)" % TEMPERATURE_ITEM)
    parser.add_argument("--pascal", action="store_true",
                        help="the web service PASCal's conventions (first "
                             "row the reference, its orthogonalisation, "
                             "weights 1/sigT, HC0 s.u.s)")
    parser.add_argument("--reference", metavar="T", type=float,
                        help="the row with this T is the reference "
                             "(default: the lowest T)")
    parser.add_argument("--fit", metavar="N", choices=[
        str(d) for d in DEGREES] + [FIT_AUTO] + list(thermal.MODELS),
                        help="degree of the polynomial in T fitted to each "
                             "strain component: 1 (default), 2 or 3, or "
                             "auto (the lowest degree for which the next is "
                             "significant in no component, F-test at 1 %%); "
                             "or einstein or debye: Q0 + k u(theta, T) with "
                             "the energy u of Einstein's or Debye's "
                             "oscillator, one theta for the strain and one "
                             "each for V, a, b and c")
    parser.add_argument("--at", metavar="T", type=float,
                        help="give the principal axes, angles and V at this "
                             "T within the series (default: the reference)")
    tabular.add_output_options(parser)
    parser.add_argument("--plot", metavar="FIG",
                        help="draw strains, volume and the indicatrix to "
                             "FIG (.png, .svg or .pdf)")


def run(args):
    check_figure_name(args.parser, "--plot", args.plot)
    if args.reference is not None and not math.isfinite(args.reference):
        # inf would be as near to every row's T as to none
        raise InputError("--reference %s: not a finite temperature"
                         % args.reference)
    if args.reference is not None and args.pascal:
        args.parser.error("--reference does not go with --pascal, which "
                          "takes the first row as its reference")
    if args.pascal and (args.fit is not None or args.at is not None):
        args.parser.error("--fit and --at do not go with --pascal, whose "
                          "lines are straight and whose axes are at the "
                          "middle row")
    degree = None
    if args.fit is not None:
        degree = (args.fit if args.fit in (FIT_AUTO, *thermal.MODELS)
                  else int(args.fit))
    check_outputs([("-o", args.output), ("--plot", args.plot)],
                  [(None, args.table)], work_top=args.temperatures)
    text, source = read_text(args.table)
    if args.temperatures is not None:
        cells = parse_cells(text, source, numeric=False)
        if cells.plain:
            args.parser.error("--temperatures needs a cell table whose "
                              "identifiers are dataset names; %s is in the "
                              "plain format" % source)
        read_temperatures(cells, args.temperatures, source)
    else:
        cells = parse_numbered(parse_cells, text, source, "--temperatures")
    try:
        result = compute(cells, args.reference, args.pascal, degree,
                         args.at)
    except InputError as e:
        raise InputError("%s: %s" % (source, e))
    tabular.write(document(result), args.format, args.output)
    if args.plot:
        save_figure(draw_all(result), args.plot)
    failed = model_failures(result)
    for message in failed:
        print("scxseries: %s: %s" % (source, message), file=sys.stderr)
    return 1 if failed else 0


def model_failures(r):
    """Why each model fit that gave no theta gave none (empty for the
    polynomials and the web service's lines)."""
    if r.model is None:
        return []
    return [fit.problem for _, fit in _model_fits(r)
            if fit.problem is not None]
