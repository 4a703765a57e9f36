"""Subcommand plot: a cell table as one figure, and straight lines fitted to
a, b, c, V and each cell angle that changes against a numeric identifier
(with --fit einstein or debye, the model of thermal.py fitted to a, b, c
and V besides).

The table has header lines beginning with "#" and one row per dataset: the
identifier, then a, s.u.(a), b, s.u.(b), c, s.u.(c), alpha, s.u.(alpha), beta,
s.u.(beta), gamma, s.u.(gamma), V, s.u.(V) and R(int).
"""

import argparse
import math
import re
import sys

from scxseries import tabular, thermal
from scxseries.errors import InputError
from scxseries.figures import (check_figure_name, drawable, drawn_x,
                               legend_number, name_ticks, save_figure,
                               thinned)
from scxseries.files import check_outputs, write_stdout
from scxseries.fits import fits_document, linear_fit
from scxseries.packages import np, plt
from scxseries.tables import numeric_x, parse_table, read_text

# Columns of a row after the identifier: (name, index of the value, index of
# its s.u. or None, axis label).
PANELS = [
    ("a", 0, 1, "a / Å"),
    ("b", 2, 3, "b / Å"),
    ("c", 4, 5, "c / Å"),
    ("alpha", 6, 7, "α / °"),
    ("beta", 8, 9, "β / °"),
    ("gamma", 10, 11, "γ / °"),
    ("V", 12, 13, "V / Å³"),
    ("R(int)", 14, None, "R(int)"),
]
RINT_COLUMN = 14
# Fitted always; an angle is fitted too when it changes (see varying_angles).
FITTED = ("a", "b", "c", "V")
ANGLES = ("alpha", "beta", "gamma")
# --fit alone draws the straight lines; --fit einstein or debye the model
# fitted to these columns (the angles keep their lines).
LINES = "line"
FIT_CHOICES = (LINES,) + thermal.MODELS
MODEL_FITTED = ("a", "b", "c", "V")
# The symbols that the figure writes for each parameter.
SYMBOLS = {"a": "a", "b": "b", "c": "c", "alpha": "α", "beta": "β",
           "gamma": "γ", "V": "V"}


def varying_angles(rows):
    """The cell angles whose values are not the same in every row (an angle
    fixed by the lattice, 90 degrees in a monoclinic cell, is the same)."""
    return [name for name in ANGLES
            if _constant(rows, _column(name)) is None]


def constant_angles(rows):
    """(name, value) of each cell angle that is the same finite number in
    every row."""
    out = []
    for name in ANGLES:
        value = _constant(rows, _column(name))
        if value is not None:
            out.append((name, value))
    return out


def _column(name):
    return next(value for n, value, _, _ in PANELS if n == name)


def _constant(rows, column):
    values = np.array([r.numbers[column] for r in rows], dtype=float)
    if len(values) and np.all(np.isfinite(values)) and np.ptp(values) == 0:
        return float(values[0])
    return None


def fit_rows(rows, xs):
    """The fits of a, b, c, of each angle that changes, and of V against
    xs, as (name, Fit) pairs in the order of the panels. The relative
    coefficient (1/L0)(dL/dx) means nothing for an angle: its rel is None."""
    fitted = set(FITTED) | set(varying_angles(rows))
    fits = []
    for name, value, error, _ in PANELS:
        if name in fitted:
            f = linear_fit(xs, [r.numbers[value] for r in rows],
                           [r.numbers[error] for r in rows])
            if name in ANGLES:
                f.rel = f.rel_su = None
            fits.append((name, f))
    return fits


def model_rows(rows, xs, model):
    """The model (thermal.EINSTEIN or DEBYE) fitted to a, b, c and V
    against xs taken as T in kelvin: thermal.QuantityFits in the order of
    the panels."""
    out = []
    for name, value, error, _ in PANELS:
        if name in MODEL_FITTED:
            out.append(thermal.fit_column(
                model, name, xs, [r.numbers[value] for r in rows],
                [r.numbers[error] for r in rows]))
    return out


def su_warnings(rows, fits):
    """A warning for each fitted column in which a row with a value has no
    s.u. (NaN or Inf) while other rows have theirs: linear_fit leaves that
    row out and weights the others by 1/s.u.^2. The rows are named by line
    and identifier, the first few of them."""
    fitted = {name for name, _ in fits}
    warnings = []
    for name, value, error, _ in PANELS:
        if name not in fitted or error is None:
            continue
        su = [r.numbers[error] for r in rows]
        if not any(map(math.isfinite, su)):
            continue  # no s.u. at all: nothing is weighted
        missing = ["%d (%s)" % (r.line_number, r.ident)
                   for r, s in zip(rows, su)
                   if not math.isfinite(s) and math.isfinite(r.numbers[value])]
        if missing:
            named = ", ".join(missing[:SU_WARNING_ROWS]) + (
                " and %d more" % (len(missing) - SU_WARNING_ROWS)
                if len(missing) > SU_WARNING_ROWS else "")
            warnings.append("%s: no s.u. in line%s %s: left out of the fit "
                            "of %s, which weights the other rows by "
                            "1/s.u.^2" % (name, "s" if len(missing) > 1
                                          else "", named, name))
    return warnings


# How many rows without an s.u. a warning names.
SU_WARNING_ROWS = 5


def document(rows, xs, xlabel, fits, models=None):
    """The notes and the fit table that the subcommand prints: a warning
    for each fitted column with rows left out for want of an s.u., then
    the fits of fit_rows (fits) against xs, then those of model_rows
    (models, when given); one note when the identifiers are not numbers
    (xs None)."""
    if xs is None:
        return tabular.Document().note(
            "no fits: not every identifier is a number")
    doc = tabular.Document()
    for text in su_warnings(rows, fits):
        doc.note(text, warning=True)
    doc.extend(fits_document(fits, xlabel, len(rows)))
    if models:
        doc.extend(thermal.columns_document(models[0].model, models,
                                            xlabel))
    return doc


def x_unit(xlabel):
    """The unit in an axis label written "quantity / unit" (ISO 80000-1),
    "quantity (unit)" or "quantity [unit]"; None when there is none."""
    m = re.match(r".*?\s/\s*(\S.*?)\s*$", xlabel or "")
    if m is None:
        m = re.match(r".*?[(\[]\s*([^()\[\]]+?)\s*[)\]]\s*$", xlabel or "")
    return m.group(1) if m else None


def x_symbol(xlabel):
    """The quantity of a "quantity / unit" label (T of "T / K"), else x."""
    m = re.match(r"\s*(\S+?)\s*(?:/|\(|\[)", xlabel or "")
    return m.group(1) if m and x_unit(xlabel) else "x"


_SUPERSCRIPT = str.maketrans("-0123456789", "⁻⁰¹²³⁴⁵⁶⁷⁸⁹")


def _per(unit):
    """"K⁻¹" for "K", "(m s)⁻¹" for a unit of more than one word."""
    return (unit if re.fullmatch(r"\w+", unit) else "(%s)" % unit) + "⁻¹"


def fit_label(name, fit, xlabel):
    """The legend of a fitted line: the coefficient (1/L0)(dL/dx) of a
    length or the volume, "α_a = 12.0(3) × 10⁻⁶ K⁻¹", or the slope of an
    angle, "dβ/dT = 1.100(12) × 10⁻³ ° K⁻¹"; the unit of x when the label
    names one."""
    unit = x_unit(xlabel)
    per = " " + _per(unit) if unit else ""
    if name in ANGLES:
        exponent = 3 * math.floor(math.log10(abs(fit.slope)) / 3) \
            if fit.slope else 0
        scale = 10.0 ** exponent
        number = legend_number(fit.slope / scale, fit.slope_su / scale)
        power = (" × 10%s" % str(exponent).translate(_SUPERSCRIPT)
                 if exponent else "")
        return "d%s/d%s = %s%s °%s" % (SYMBOLS[name], x_symbol(xlabel),
                                      number, power, per)
    if fit.rel is None:
        return None
    return r"$\alpha_{%s}$ = %s × 10⁻⁶%s" % (
        SYMBOLS[name], legend_number(fit.rel * 1e6, fit.rel_su * 1e6), per)


def model_label(q, xlabel):
    """The legend of a model's curve: theta, and alpha at the mean T,
    "Einstein θ = 250(12) K, α_a = 12.0(3) × 10⁻⁶ K⁻¹ at 190 K"."""
    f = q.fit
    return "%s θ = %s K\n%s = %s × 10⁻⁶ K⁻¹ at %g K" % (
        thermal.NAMES[q.model], legend_number(f.theta, f.theta_su),
        r"$\alpha_{%s}$" % SYMBOLS[q.name],
        legend_number(q.alpha * 1e6, q.alpha_su * 1e6), q.t0)


def draw(rows, xs, xlabel, fits, title=None, models=None):
    """The figure: one panel per cell parameter and R(int), two columns; an
    angle that is the same in every row has no panel but a note at the foot
    of the figure. fits (or None) are drawn as lines with their
    coefficients in the legends, models (model_rows, or None) as the
    model's curves in place of the lines of their columns; title (or None)
    goes on top."""
    constant = constant_angles(rows)
    left_out = {name for name, _ in constant}
    # A series without R(int) (a plain table, most pressure series) gets
    # no empty panel for it.
    if not any(math.isfinite(r.numbers[RINT_COLUMN]) for r in rows):
        left_out.add("R(int)")
    panels = [p for p in PANELS if p[0] not in left_out]
    nrows = math.ceil(len(panels) / 2)
    fig, axes = plt.subplots(nrows, 2, figsize=(8, 2.4 * nrows + 0.7),
                             sharex=True, layout="constrained",
                             squeeze=False)
    xs = drawn_x(xs)
    numeric = xs is not None
    x = np.asarray(xs if numeric else range(len(rows)), dtype=float)
    fit_of = dict(fits or [])
    model_of = {q.name: q for q in models or []}
    drawn = thinned(len(rows))
    for ax, (name, value, error, label) in zip(axes.flat, panels):
        y = np.array([rows[i].numbers[value] for i in drawn])
        shown = np.zeros(len(rows), dtype=bool)
        shown[drawn] = drawable(y)  # NaN, Inf and 1e308 are not drawn
        y = _spread(y, drawn, len(rows))
        if error is None:
            ax.plot(x[shown], y[shown], "o", color="C1", markersize=4)
        else:
            yerr = _spread(np.abs([rows[i].numbers[error] for i in drawn]),
                           drawn, len(rows))
            yerr[~drawable(yerr)] = 0
            ax.errorbar(x[shown], y[shown], yerr=yerr[shown], fmt="o",
                        markersize=4, capsize=3, elinewidth=1)
        f = fit_of.get(name)
        line = None
        if name in model_of:
            f = None  # the model's curve instead of the line
            q = model_of[name]
            if numeric and q.fit is not None and q.fit.problem is None:
                xx = np.linspace(np.nanmin(x), np.nanmax(x), MODEL_POINTS)
                ax.plot(xx, q.fit.value(xx)[:, 0], "-", color="C3",
                        linewidth=1, label=model_label(q, xlabel))
                ax.legend(loc="best", fontsize="small", frameon=False)
            elif numeric and q.fit is not None:
                ax.text(0.02, 0.96, "%s: θ not determined"
                        % thermal.NAMES[q.model], transform=ax.transAxes,
                        ha="left", va="top", fontsize="small", color="0.3")
        if numeric and f is not None and f.problem is None:
            xx = np.array([np.nanmin(x), np.nanmax(x)])
            with np.errstate(all="ignore"):
                line = f.l0 + f.slope * (xx - f.x0)
        if line is not None and np.all(drawable(line)):
            text = fit_label(name, f, xlabel)
            ax.plot(xx, line, "-", color="C3", linewidth=1, label=text)
            if text:
                ax.legend(loc="best", fontsize="small", frameon=False)
        ax.set_ylabel(label)
        ax.ticklabel_format(axis="y", useOffset=False)
        ax.grid(True, linewidth=0.3)
    # An odd number of panels leaves the last place empty; the panel above
    # it then carries the x axis of its column.
    for ax in axes.flat[len(panels):]:
        ax.remove()
    for column in range(2):
        used = [axes[r, column] for r in range(nrows)
                if r * 2 + column < len(panels)]
        if not used:
            continue
        ax = used[-1]
        ax.xaxis.set_tick_params(labelbottom=True)
        if numeric:
            ax.set_xlabel(xlabel)
        else:
            name_ticks(ax, [r.ident for r in rows])
    if constant:
        fig.get_layout_engine().set(rect=(0, 0.035, 1, 0.965))
        fig.text(0.01, 0.008, constant_note(constant), fontsize="small",
                 ha="left", va="bottom")
    if title:
        fig.suptitle(title)
    return fig


# Points on a model's curve.
MODEL_POINTS = 120


def _spread(values, drawn, n):
    """values of the drawn rows at their places in an array of n (NaN
    elsewhere)."""
    out = np.full(n, np.nan)
    out[drawn] = values
    return out


def constant_note(constant):
    """"α = γ = 90° in every row (not drawn)", from (name, value) pairs."""
    groups = []
    for name, value in constant:
        for group in groups:
            if group[1] == value:
                group[0].append(SYMBOLS[name])
                break
        else:
            groups.append(([SYMBOLS[name]], value))
    return "%s in every row (not drawn)" % ", ".join(
        "%s = %s°" % (" = ".join(names), ("%.5f" % value).rstrip("0")
                      .rstrip(".")) for names, value in groups)


SUMMARY = "plot a cell table and fit straight lines to the cell parameters"
DESCRIPTION = (
    "Plot a cell table as `scxbatch cell` writes it: one figure with "
    "a panel each for a, b, c, alpha, beta, gamma, V and R(int), the "
    "standard uncertainties (s.u.) as error bars. An angle that is the "
    "same in every row (90 degrees by the lattice) has no panel; a note "
    "at the foot of the figure gives its value. When every "
    "identifier is a number (for example after "
    "`scxbatch cell -r '_(\\d+)K$'`), it is the x axis, and straight "
    "lines L = L0 + slope*(x - x0) are fitted to a, b, c, each angle "
    "that changes and V and printed as a table on standard output; "
    "otherwise the rows are plotted in table order with the "
    "identifiers as tick labels and nothing is fitted.")
EPILOG = (
    "Fits: x0 is the mean of the x values and L0 the value of the "
    "line at x0; alpha = (1/L0)(dL/dx) = slope/L0, printed in units "
    "of 10^-6 per x unit. Each point has the weight 1/s.u.^2, and "
    "the s.u.s of slope, L0 and alpha come from the weights alone "
    "(the s.u.s in the table are taken as true; chi2/nu, the reduced "
    "chi-square, shows how well they agree with the scatter). When "
    "an s.u. is zero, all points weigh the same and the s.u.s are "
    "scaled by the residual variance sum(r^2)/(n-2). The s.u. of "
    "alpha includes the covariance of slope and L0. A fit needs at "
    "least three rows; rows with NaN or Inf in a column are left "
    "out of that column's fit, and a warning above the table names "
    "the rows left out for their s.u. alone when other rows have "
    "theirs. An angle has no alpha (the table "
    "writes -): its legend gives the slope. The legends write "
    "alpha with its s.u. in parentheses, 11.97(28) x 10^-6 K^-1, the "
    "unit taken from --xlabel when it is written 'quantity / unit'. "
    "With --fit einstein or debye, a, b, c and V are fitted by Q0 + "
    "k u(theta, T) instead, each with a theta of its own searched from 1 "
    "to 5000 K, weighted as the lines are and with s.u.s multiplied by "
    "sqrt(chi2/nu) where it exceeds 1; a second table gives Q0 (at 0 K), "
    "k, theta and alpha at the mean T; a fit whose theta the data do not "
    "determine is a '# warning:' line and NaN. "
    "Exit status: 0 on success, 1 when such a model fit gave no theta, 2 "
    "when the input cannot be read or "
    "is not a cell table (the message names the line), the "
    "figure cannot be written, or the command line is wrong.")


class _Fit(argparse.Action):
    """--fit [MODEL]: a word after --fit that names no model is the TABLE
    (`plot --fit cells.txt`, as before --fit took a model), not an
    error."""

    def __call__(self, parser, namespace, value, option_string=None):
        if value is None or value in FIT_CHOICES:
            namespace.fit = LINES if value is None else value
        elif getattr(namespace, "fit_table", None) is None:
            # the positional TABLE, left empty, is set from this in run()
            namespace.fit, namespace.fit_table = LINES, value
        else:
            parser.error("argument --fit: invalid choice: %r (choose from "
                         "%s)" % (value, ", ".join(FIT_CHOICES)))


def configure(parser):
    parser.add_argument(
        "table", metavar="TABLE", nargs="?",
        help='cell table file, or "-" for standard input')
    parser.add_argument(
        "-o", "--output", metavar="FILE", default="cells.png",
        help="figure file; .png, .svg or .pdf chooses the format "
             "(default: %(default)s)")
    parser.add_argument(
        "--xlabel", metavar="TEXT", default="identifier",
        help='label of a numeric x axis, e.g. "T / K" '
             "(default: %(default)s)")
    parser.add_argument(
        "--fit", nargs="?", action=_Fit, metavar="MODEL",
        help="draw the fitted lines and their coefficients on the panels "
             "of the fitted parameters; MODEL einstein or debye fits Q0 + "
             "k u(theta, T) (u the energy of an Einstein or a Debye "
             "oscillator, the identifiers T in K) to a, b, c and V "
             "instead, prints its table after the lines' and draws its "
             "curves; line (the default) draws the lines")
    parser.add_argument(
        "--title", metavar="TEXT",
        help="a title above the figure (default: none)")
    tabular.add_format_option(parser)


def run(args):
    fit_table = getattr(args, "fit_table", None)
    if args.table is None:
        args.table = fit_table
    elif fit_table is not None:
        args.parser.error("argument --fit: invalid choice: %r (choose from "
                          "%s)" % (fit_table, ", ".join(FIT_CHOICES)))
    if args.table is None:
        args.parser.error("the following arguments are required: TABLE")
    check_figure_name(args.parser, "-o", args.output)
    check_outputs([("-o", args.output)], [(None, args.table)])

    text, source = read_text(args.table)
    rows = parse_table(text, source)
    if not rows:
        raise InputError("%s: the table has no rows" % source)

    xs = numeric_x(rows)
    fits = None if xs is None else fit_rows(rows, xs)
    if xs is None and args.fit:
        print("scxseries: --fit: no lines drawn, not every identifier "
              "is a number", file=sys.stderr)
    models = (model_rows(rows, xs, args.fit)
              if xs is not None and args.fit in thermal.MODELS else None)
    write_stdout(tabular.FORMATS[args.format](
        document(rows, xs, args.xlabel, fits, models)))

    save_figure(draw(rows, xs, args.xlabel, fits if args.fit else None,
                     args.title, models), args.output)
    failed = [q.fit.problem for q in models or []
              if q.fit is not None and q.fit.problem is not None]
    for message in failed:
        print("scxseries: %s: %s" % (source, message), file=sys.stderr)
    return 1 if failed else 0
