"""Figures as files: the formats a file name may choose, the check of the
name before anything is computed, the saving, how many rows a figure
draws, and what the figures write alike (a value with its s.u. in a
legend, identifiers that are not numbers under an axis). Matplotlib's
file-only backend is chosen in packages.py."""

import io
import math
import os

from scxseries.files import check_name, write_file
from scxseries.packages import np, plt
from scxseries.tables import format_su

FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}


# A figure draws at most this many rows, evenly spread over the table (the
# first and the last among them); the fits take every row. A million error
# bars would need gigabytes and show nothing more.
MAX_DRAWN_ROWS = 5000


def thinned(n):
    """The indices of the rows that a figure of n rows draws."""
    if n <= MAX_DRAWN_ROWS:
        return np.arange(n)
    return np.unique(np.linspace(0, n - 1, MAX_DRAWN_ROWS).round()
                     .astype(int))


def check_figure_name(parser, option, path):
    """A usage error unless path (when given) ends in a figure format's
    extension; an empty name is refused as no file (InputError)."""
    if path is not None:
        check_name(option, path)
    if path is not None and os.path.splitext(path)[1].lower() not in FORMATS:
        parser.error("%s %s: the file name must end in .png, .svg or .pdf"
                     % (option, path))


def save_figure(fig, path):
    """Writes a figure in the format that the name's extension chooses;
    raises InputError when it cannot be written."""
    image = io.BytesIO()
    # A tight box, so that labels outside the axes are never cut.
    fig.savefig(image, format=FORMATS[os.path.splitext(path)[1].lower()],
                dpi=100, bbox_inches="tight", pad_inches=0.05)
    plt.close(fig)
    write_file(path, image.getvalue())


def legend_number(value, su):
    """value(s.u.) as a legend writes it, by the tables' rule (11.97(28) is
    12.0(3), 1.234(15) stays); a value without an s.u. to four significant
    digits."""
    if math.isfinite(value) and not (math.isfinite(su) and su > 0):
        return "%.4g" % value
    return format_su(value, su)


def name_ticks(ax, idents, most=40):
    """Identifiers that are not numbers under the x axis, one per row in
    table order (row i at x = i): every one of a short series, every k-th
    of a long one, so that at most about most labels stand there."""
    step = max(1, math.ceil(len(idents) / most))
    ticks = list(range(0, len(idents), step))
    ax.set_xticks(ticks)
    ax.set_xticklabels([literal(idents[i]) for i in ticks], rotation=90,
                       fontsize="small")


def literal(text):
    """Text from a file or a name as a figure writes it, never as math
    text: each "$" escaped, so that Matplotlib draws it as it is."""
    return text.replace("$", r"\$")


# The largest magnitude of a value that a figure draws: Matplotlib adds
# margins to the span of what it draws and steps between ticks, which
# beyond about 1e308 are no longer floats (it then finds no tick). A value
# beyond it is left out like a NaN; identifiers beyond it are no x axis.
DRAWABLE = 1e300


def drawable(values):
    """True where a value can be drawn: finite and within DRAWABLE."""
    values = np.asarray(values, dtype=float)
    with np.errstate(invalid="ignore"):
        return np.isfinite(values) & (np.abs(values) <= DRAWABLE)


def drawn_x(xs):
    """The identifiers as numbers for an x axis (numeric_x), or None when
    there are none or one of them is too large to draw: the figure then
    shows the identifiers as names."""
    if xs is None or not np.all(drawable(xs)):
        return None
    return xs
