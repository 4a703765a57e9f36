"""Subcommand expansion: thermal expansion along the principal axes.

The default method fits the strain tensor against T and diagonalises its
slope (no orthogonalisation convention enters); --pascal reproduces the web
service PASCal's conventions so that its users get the numbers they publish.
compute() does the work, format_result() writes the table, draw() and
draw_indicatrix() the figures; the report calls them as they are.
"""

import math
import re

import matplotlib

matplotlib.use("Agg")  # files only, no window: needs no display

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from scxseries import indicatrix  # noqa: E402
from scxseries import strain as st  # noqa: E402
from scxseries import tree  # noqa: E402
from scxseries.errors import InputError  # noqa: E402
from scxseries.plot import check_figure_name, format_fits, linear_fit, save_figure  # noqa: E402
from scxseries.tables import parse_cells, read_text, write_table  # noqa: E402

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
# A strain component whose s.u. is below this in some row has no usable
# s.u. there (a symmetry-fixed angle carries s.u. 0, and the components it
# alone decides are then constant): its fit goes unweighted, as `plot` fits a
# column with a zero s.u.
ZERO_STRAIN_SU = 1e-12
# Alphas are printed in this unit of 1/T.
SCALE = 1e6
# The CIF item that --temperatures reads.
TEMPERATURE_ITEM = "_diffrn_ambient_temperature"
# Names of the methods as the output's first comment line gives them.
METHOD_TENSOR = "tensor"
METHOD_PASCAL = "pascal"


class Result:
    """What compute() finds; the attributes are documented in compute()."""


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
    if np.ptp(cells.x) <= 0:
        raise InputError("T does not vary: nothing to fit")
    if reference is not None and pascal:
        raise InputError("--reference does not go with --pascal, which "
                         "takes the first row as its reference")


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


def _component_fits(x, comps, cov):
    """Straight lines of the six strain components against x, and the
    covariance (6 x 6) of their slopes.

    A component whose s.u. is usable in every row (above ZERO_STRAIN_SU) is
    fitted with weights 1/s.u.^2 and its slope's covariance with the others
    follows from the rows' covariances (first order, exact for the linear
    fit). The others are fitted unweighted and take their covariance from the
    residuals, as `plot` does: among themselves sum h_i^2 times the residual
    covariance sum r_k r_l / (n - 2), nothing with the weighted ones."""
    n = len(x)
    var = np.einsum("nkk->nk", cov)
    weighted = np.all(np.isfinite(var) & (var > ZERO_STRAIN_SU ** 2), axis=0)
    intercepts, slopes = np.empty(6), np.empty(6)
    hs, rs = np.empty((6, n)), np.empty((6, n))
    for k in range(6):
        w = 1 / var[:, k] if weighted[k] else np.ones(n)
        intercepts[k], slopes[k], hs[k], rs[k] = weighted_line(
            x, comps[:, k], w)
    good = np.where(np.isfinite(cov), cov, 0.0)
    slope_cov = np.einsum("ki,ikl,li->kl", hs, good, hs)
    u = ~weighted
    resid = (rs[u] @ rs[u].T) / (n - 2)
    slope_cov[np.ix_(u, u)] = (hs[u] @ hs[u].T) * resid
    slope_cov[np.ix_(u, weighted)] = 0
    slope_cov[np.ix_(weighted, u)] = 0
    return intercepts, slopes, slope_cov, weighted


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


def compute(cells, reference=None, pascal=False):
    """Principal expansivities of a series of cells (tables.Cells, x = T).

    reference: the T of the reference row (default: the lowest T); pascal:
    the web service's conventions. Raises InputError for a series that
    cannot be used. The Result holds:
      method (METHOD_TENSOR or METHOD_PASCAL), strain (the measure's name),
      n, ref (index of the reference row in input order), ref_x, ref_ident,
      order (row indices in the order used: by T, or input order),
      x (T in that order),
      alpha, alpha_su (3, per unit of T, not scaled), uvw (3 x 3, axes as
      columns in crystal coordinates), angles (3 x 3: axis i against a, b, c
      in degrees), direction_row (the row whose cell the directions refer to),
      volume_alpha, volume_su, volume_line (V against T),
      degenerate (pairs of axis indices), axial (plot's fits of a, b, c),
      principal_strain (n x 3, the strain along each axis in every row),
      strain_lines (three Lines of those against T),
      axial_strain (n x 3: (L - L_ref)/L_ref of a, b, c), volume (n),
      tensor (3 x 3, the expansivity tensor in a Cartesian frame), frame
      (3 x 3, a, b, c as columns in that frame), vectors (3 x 3, the axes in
      that frame), weights (text: how the fits were weighted).
    """
    _check(cells, reference, pascal)
    r = Result()
    r.n = len(cells)
    r.strain = DEFAULT_STRAIN if not pascal else "web service"
    if pascal:
        _compute_pascal(cells, r)
    else:
        _compute_tensor(cells, reference, r)
    r.ref_x = float(cells.x[r.ref])
    r.ref_ident = cells.ident[r.ref]
    cell = cells.cell[r.order]
    ref_cell = cells.cell[r.ref]
    r.axial_strain = cell[:, :3] / ref_cell[:3] - 1
    r.degenerate = _degenerate(r.alpha, r.alpha_su)
    r.axial = _axial(cells, r.order)
    return r


def _compute_tensor(cells, reference, r):
    r.method = METHOD_TENSOR
    order = np.argsort(cells.x, kind="stable")
    r.order = order
    r.ref = int(_reference_index(cells, reference, order))
    x = cells.x[order]
    r.x = x
    ref_cell = cells.cell[r.ref]
    e = st.strain(cells.cell[order], ref_cell, DEFAULT_STRAIN)
    comps = st.components(e)
    cov = st.strain_covariance(cells.cell[order], cells.cell_su[order],
                               ref_cell, DEFAULT_STRAIN)
    intercepts, slopes, slope_cov, weighted = _component_fits(x, comps, cov)
    tensor = st.tensor(slopes)
    alpha, vectors = st.principal(tensor)
    frame = st.basis(st.metric(ref_cell)[0])
    r.alpha = alpha
    r.alpha_su = st.eigenvalue_su(vectors, slope_cov)
    r.vectors = vectors
    r.tensor = tensor
    r.frame = frame
    r.uvw = st.crystal_direction(vectors, frame)
    r.angles = st.angles_to_axes(frame @ r.uvw, frame)
    r.direction_row = r.ref
    r.slope_cov = slope_cov
    r.component_weighted = weighted
    if np.all(weighted):
        r.weights = ("every strain component weighted by 1/s.u.^2, s.u.s "
                     "from the cell s.u.s to first order")
    elif not np.any(weighted):
        r.weights = ("no weights (the cells have no s.u.s), s.u.s from the "
                     "residuals")
    else:
        r.weights = ("components %s weighted by 1/s.u.^2 from the cell "
                     "s.u.s; %s (zero s.u.) unweighted, from their residuals"
                     % (", ".join(n for n, w in zip(st.COMPONENT_NAMES,
                                                    weighted) if w),
                        ", ".join(n for n, w in zip(st.COMPONENT_NAMES,
                                                    weighted) if not w)))
    # The strain along each fixed principal axis in every row, v^T E v, and
    # its line v^T (E_0 + A T) v, whose slope is alpha exactly.
    r.principal_strain = np.einsum("ki,nkl,li->ni", vectors, e, vectors)
    e0 = st.tensor(intercepts)
    r.strain_lines = [Line(float(v @ e0 @ v), float(a), float(s))
                      for v, a, s in zip(vectors.T, alpha, r.alpha_su)]
    volume = cells.volume[order]
    volume_su = cells.volume_su[order]
    if not np.all(np.isfinite(volume)):
        volume = volumes_of(cells.cell[order])
        volume_su = np.zeros(len(volume))
    volume_su = np.where(np.isfinite(volume_su), volume_su, 0.0)
    fit = linear_fit(x, volume, volume_su)
    v_ref = cells.volume[r.ref] if np.isfinite(cells.volume[r.ref]) else \
        volumes_of(ref_cell)[0]
    v_ref_su = cells.volume_su[r.ref] if np.isfinite(
        cells.volume_su[r.ref]) else 0.0
    r.volume = volume
    r.volume_line = Line(fit.l0 - fit.slope * fit.x0, fit.slope,
                         fit.slope_su)
    r.volume_alpha = fit.slope / v_ref
    r.volume_su = math.hypot(fit.slope_su / v_ref,
                             fit.slope * v_ref_su / v_ref ** 2)


def volumes_of(cell):
    """Volumes from cells (for rows whose table gives none)."""
    return np.sqrt(np.linalg.det(st.metric(cell)))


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
    volume = volumes_of(cells.cell)
    line = pascal_line(x, volume, cells.x_su)
    r.volume = volume
    r.volume_line = line
    r.volume_alpha = line.slope / volume[0]
    r.volume_su = line.slope_su / volume[0]
    weighted = np.any(np.isfinite(cells.x_su) & (cells.x_su > 0))
    r.weights = ("least squares with weights 1/sigT%s; s.u.s the "
                 "heteroscedasticity-consistent (HC0) standard errors"
                 % ("" if weighted else " (none given: all 1)"))


def format_result(r):
    """The table as the subcommand prints it."""
    out = []
    if r.method == METHOD_TENSOR:
        out.append("# method: thermal expansion tensor from the %s strain "
                   "E = (F^T F - I)/2 of each cell against the reference, "
                   "from the metric tensors (no orthogonalisation); each "
                   "component fitted by a straight line against T, the "
                   "slopes diagonalised" % r.strain.capitalize())
        out.append("# reference: %s (T = %g, the %s)" % (
            r.ref_ident, r.ref_x,
            "lowest T" if r.ref == r.order[0] else "row chosen"))
        out.append("# s.u.s: %s; principal values' s.u.s to first order "
                   "from the slopes' covariance" % r.weights)
        out.append("# axes: principal directions of the tensor, [u v w] in "
                   "crystal coordinates of the reference cell")
    else:
        out.append("# method: the web service PASCal's conventions: its "
                   "orthogonalisation M (c along z, a* along x), "
                   "e = I - M0^-1 Mn, epsilon = (e + e^T + e e^T)/2; "
                   "eigenvalues ordered at the second row and followed "
                   "against it; each fitted by a straight line against T")
        out.append("# reference: %s (T = %g, the first row)" % (
            r.ref_ident, r.ref_x))
        out.append("# s.u.s: %s" % r.weights)
        out.append("# axes: [u v w] = Mn v at row %d (T = %g), the middle "
                   "row in input order" % (r.direction_row + 1,
                                           r.x[r.direction_row]))
    out.append("# alpha and su in 10^-6 per unit of T (MK^-1 for T in "
               "kelvin); u v w normalised to u^2 + v^2 + w^2 = 1, largest "
               "component positive; angles to a, b, c in degrees; V: "
               "volume expansivity, slope of V over V of the reference")
    out.append("#axis alpha su u v w angle_a angle_b angle_c")
    for i in range(3):
        out.append("X%d %s %s %s %s %s %s %s %s" % (
            i + 1, _fixed(r.alpha[i] * SCALE, 4),
            _fixed(r.alpha_su[i] * SCALE, 4),
            _fixed(r.uvw[0, i], 4), _fixed(r.uvw[1, i], 4),
            _fixed(r.uvw[2, i], 4), _fixed(r.angles[i, 0], 1),
            _fixed(r.angles[i, 1], 1), _fixed(r.angles[i, 2], 1)))
    out.append("V %.4f %.4f" % (r.volume_alpha * SCALE, r.volume_su * SCALE))
    note = degenerate_note(r)
    if note:
        out.append(note)
    out.append("# axial coefficients of a, b and c as `scxseries plot --fit` "
               "gives them (relative to L at the mean T), for comparison:")
    for line in format_fits(r.axial, "T", r.n).splitlines():
        # plot's rows become comments too, in their columns: "#a   ..."
        # under "#name".
        out.append(line if line.startswith("#") else "#" + line[:4] + line[5:])
    return "\n".join(out) + "\n"


def _fixed(value, decimals):
    """value in "%.Nf", without the minus sign of a value that rounds to
    zero (-0.0000 would suggest a direction)."""
    text = "%.*f" % (decimals, value)
    return text[1:] if text.startswith("-") and float(text) == 0 else text


def degenerate_note(r):
    """The comment line on principal values that agree, or None."""
    if not r.degenerate:
        return None
    names = sorted({i for pair in r.degenerate for i in pair})
    if len(names) == 3:
        return ("# X1, X2 and X3 agree within %d times their combined s.u.s: "
                "the expansion is isotropic within its s.u.s, every "
                "direction is principal and the axes printed are one choice"
                % DEGENERATE_SUS)
    i, j = r.degenerate[0]
    return ("# X%d and X%d agree within %d times their combined s.u.: any "
            "direction in their plane is principal, the two printed are one "
            "choice" % (i + 1, j + 1, DEGENERATE_SUS))


# Figures.

AXIS_COLOURS = ("C0", "C2", "C3")
CELL_COLOURS = ("C1", "C4", "C5")


def _draw_strains(ax_p, ax_a, ax_v, r):
    x = r.x
    xx = np.linspace(np.min(x), np.max(x), 50)
    for i in range(3):
        line = r.strain_lines[i]
        ax_p.plot(x, r.principal_strain[:, i] * 100, "o", markersize=4,
                  color=AXIS_COLOURS[i])
        ax_p.plot(xx, line(xx) * 100, "-", linewidth=1,
                  color=AXIS_COLOURS[i],
                  label="X%d: α = %.2f(%s)×10⁻⁶ K⁻¹" % (
                      i + 1, r.alpha[i] * SCALE,
                      _su_digits(r.alpha_su[i] * SCALE)))
    ax_p.set_ylabel("principal strain / %")
    ax_p.set_title("principal strains (eigenvalues, followed)"
                   if r.method == METHOD_PASCAL else
                   "strain along the principal axes X1, X2, X3",
                   fontsize="medium")
    for k, name in enumerate("abc"):
        fit = r.axial[k][1]
        ax_a.plot(x, r.axial_strain[:, k] * 100, "s", markersize=4,
                  color=CELL_COLOURS[k])
        label = name
        if fit.problem is None and fit.rel is not None:
            label = "%s: α = %.2f(%s)×10⁻⁶ K⁻¹" % (
                name, fit.rel * SCALE, _su_digits(fit.rel_su * SCALE))
            # the fitted line, as a strain against the reference row
            lref = fit.l0 + fit.slope * (r.ref_x - fit.x0)
            ax_a.plot(xx, ((fit.l0 + fit.slope * (xx - fit.x0)) / lref - 1)
                      * 100, "-", linewidth=1, color=CELL_COLOURS[k])
        ax_a.plot([], [], "s-", markersize=4, linewidth=1,
                  color=CELL_COLOURS[k], label=label)
    ax_a.set_ylabel("axial strain / %")
    ax_a.set_title("strain along a, b, c", fontsize="medium")
    ax_v.plot(x, r.volume, "o", markersize=4, color="C7")
    ax_v.plot(xx, r.volume_line(xx), "-", linewidth=1, color="C3",
              label="α_V = %.2f(%s)×10⁻⁶ K⁻¹" % (
                  r.volume_alpha * SCALE, _su_digits(r.volume_su * SCALE)))
    ax_v.set_ylabel("V / Å³")
    ax_v.set_title("volume", fontsize="medium")
    for ax in (ax_p, ax_a, ax_v):
        ax.set_xlabel("T / K")
        ax.grid(True, linewidth=0.3)
        ax.legend(loc="upper left", fontsize="small", frameon=False)
        ax.ticklabel_format(axis="y", useOffset=False)
    # Principal and axial strains on one scale, so that they compare.
    low = min(ax_p.get_ylim()[0], ax_a.get_ylim()[0])
    high = max(ax_p.get_ylim()[1], ax_a.get_ylim()[1])
    ax_p.set_ylim(low, high)
    ax_a.set_ylim(low, high)


def _su_digits(su):
    """The s.u. in parentheses notation's digits for 2 decimals."""
    return "%d" % max(1, round(su * 100))


def _draw_indicatrix(ax, r):
    """The expansivity indicatrix with a, b, c and the principal axes."""
    indicatrix.draw(ax, r.tensor * SCALE, r.frame, r.vectors,
                    "expansivity indicatrix / 10⁻⁶ K⁻¹\n(red: expansion, "
                    "blue: contraction)")


def draw(r):
    """The figure of strains and volume: principal strains with their lines,
    axial strains of a, b, c beside them, V with its line."""
    fig, axes = plt.subplots(1, 3, figsize=(13, 4.2), layout="constrained")
    _draw_strains(axes[0], axes[1], axes[2], r)
    fig.suptitle(_title(r))
    return fig


def draw_indicatrix(r):
    """The expansivity indicatrix as a figure of its own."""
    fig = plt.figure(figsize=(5.5, 5.5), layout="constrained")
    _draw_indicatrix(fig.add_subplot(projection="3d"), r)
    return fig


def draw_all(r):
    """Strains, volume and the indicatrix in one figure (--plot)."""
    fig = plt.figure(figsize=(13, 10), layout="constrained")
    grid = fig.add_gridspec(2, 3, height_ratios=(1, 1.35))
    ax_p = fig.add_subplot(grid[0, 0])
    ax_a = fig.add_subplot(grid[0, 1], sharey=ax_p)
    ax_v = fig.add_subplot(grid[0, 2])
    _draw_strains(ax_p, ax_a, ax_v, r)
    _draw_indicatrix(fig.add_subplot(grid[1, :], projection="3d"), r)
    fig.suptitle(_title(r))
    return fig


def _title(r):
    if r.method == METHOD_PASCAL:
        return ("Thermal expansion, web service conventions (reference: "
                "first row, T = %g K)" % r.ref_x)
    return "Thermal expansion tensor (reference T = %g K)" % r.ref_x


# Reading.

_SU = re.compile(r"^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?\((\d+)\)$")


def parse_cif_number(text):
    """(value, s.u.) of a CIF number such as 100.0(1); s.u. NaN without one,
    None when the text is not a number ("?", ".")."""
    text = text.strip()
    m = _SU.match(text)
    if m:
        decimals = len(m.group(3) or "")
        exponent = int(m.group(4) or 0)
        value = float(text[:text.index("(")])
        return value, int(m.group(5)) * 10.0 ** (exponent - decimals)
    try:
        return float(text), math.nan
    except ValueError:
        return None


def read_temperatures(cells, top, source):
    """Replaces x and x_su of the cells by each dataset's
    _diffrn_ambient_temperature, read with gemmi from the CIF that scxbatch
    reads; the identifiers are the dataset names."""
    import gemmi  # only this option needs it

    by_name = {d.name: d for d in tree.datasets(top)}
    for i, name in enumerate(cells.ident):
        where = "%s: line %d: dataset %s" % (source, cells.line[i], name)
        dataset = by_name.get(name)
        if dataset is None:
            raise InputError("%s: no such dataset in %s" % (where, top))
        path = tree.cif_of(dataset)
        if path is None:
            raise InputError("%s: no *.cif in %s" % (where, dataset.work))
        try:
            doc = gemmi.cif.read(path)
        except (RuntimeError, ValueError, OSError) as e:
            raise InputError("%s: cannot read %s: %s" % (where, path, e))
        value = None
        for block in doc:
            value = block.find_value(TEMPERATURE_ITEM)
            if value is not None:
                break
        number = None if value is None else parse_cif_number(value)
        if number is None:
            raise InputError("%s: %s has no %s" % (where, path,
                                                   TEMPERATURE_ITEM))
        cells.x[i], cells.x_su[i] = number
    return cells


SUMMARY = "principal thermal expansivities of a temperature series"
DESCRIPTION = (
    "Principal thermal expansion coefficients of a temperature series from "
    "a cell table (`scxbatch cell -r '_(\\d+)K$'`, whose identifiers are "
    "the temperatures) or the plain format 'T sigT a b c alpha beta gamma' "
    "(one row per temperature, # starts a comment). The default method fits "
    "the Lagrangian strain tensor of each cell against the reference "
    "(lowest T), computed from the metric tensors so that no "
    "orthogonalisation enters, by straight lines and diagonalises the "
    "slopes; --pascal follows the web service PASCal's conventions.")
EPILOG = (
    "Output: comment lines, then the table '#axis alpha su u v w angle_a "
    "angle_b angle_c' with rows X1, X2, X3 (alpha in 10^-6 per unit of T, "
    "u v w the axis in crystal coordinates, angles in degrees) and V (the "
    "volume expansivity); a comment when two principal values agree within "
    "twice their combined s.u.; the axial coefficients of a, b, c as plot "
    "--fit gives them. Exit status: 0 on success, 2 when the input cannot "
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
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the table to FILE instead of standard "
                             "output")
    parser.add_argument("--plot", metavar="FIG",
                        help="draw strains, volume and the indicatrix to "
                             "FIG (.png, .svg or .pdf)")


def run(args):
    check_figure_name(args.parser, "--plot", args.plot)
    if args.reference is not None and args.pascal:
        args.parser.error("--reference does not go with --pascal, which "
                          "takes the first row as its reference")
    text, source = read_text(args.table)
    if args.temperatures is not None:
        cells = parse_cells(text, source, numeric=False)
        if cells.plain:
            args.parser.error("--temperatures needs a cell table whose "
                              "identifiers are dataset names; %s is in the "
                              "plain format" % source)
        read_temperatures(cells, args.temperatures, source)
    else:
        try:
            cells = parse_cells(text, source)
        except InputError as e:
            if "identifier is not a number" in str(e):
                raise InputError("%s (identifiers that are dataset names "
                                 "need --temperatures DIR)" % e)
            raise
    try:
        result = compute(cells, args.reference, args.pascal)
    except InputError as e:
        raise InputError("%s: %s" % (source, e))
    write_table(format_result(result), args.output or None)
    if args.plot:
        save_figure(draw_all(result), args.plot)
    return 0
