"""Figures as files and in a page: the formats a file name may choose, the
check of the name before anything is computed, the saving, how many rows a
figure draws, and what the figures write alike (a value with its s.u. in a
legend, identifiers that are not numbers under an axis); and a figure put
into an HTML page, as inline SVG or, when dense, as an inline PNG image.
Matplotlib's file-only backend is chosen in packages.py."""

import base64
import html
import io
import math
import os
import re

from scxseries.files import check_name, write_file
from scxseries.packages import matplotlib, np, plt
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


# --- figures in a page -------------------------------------------------------

_SVG_ID = re.compile(r'\bid="([^"]+)"')
_SVG_REF = re.compile(r'(href="#|url\(#)([^")]+)')
_SVG_SIZE = re.compile(r'\s(width|height)="([0-9.]+)pt"')
# Points per CSS pixel: the SVG's natural size in px is its size in pt * 4/3.
_PX_PER_PT = 4 / 3


def svg_of(fig, prefix):
    """The figure as an <svg> element to put into the page (the figure is
    closed). Every id in it begins with prefix, so that several SVGs on one
    page do not share one; the XML prologue, the comments, the metadata and
    the style element (the page's style sheet carries its rule) are left
    out, and width and height become a max-width, so that the figure shrinks
    with a narrow window."""
    image = io.StringIO()
    with matplotlib.rc_context({"svg.hashsalt": prefix}):
        # A tight box, so that labels outside the axes (the statuses along
        # the top of the refinement figure) are never cut.
        fig.savefig(image, format="svg", bbox_inches="tight", pad_inches=0.05,
                    metadata={"Date": None, "Creator": None,
                              "Format": None, "Type": None})
    plt.close(fig)
    text = image.getvalue()
    text = text[text.index("<svg"):]
    text = re.sub(r"<!--.*?-->\n?", "", text, flags=re.S)
    text = re.sub(r"<metadata>.*?</metadata>\n?", "", text, flags=re.S)
    text = re.sub(r"<style[^>]*>.*?</style>\n?", "", text, flags=re.S)
    size = dict(_SVG_SIZE.findall(text[:text.index(">")]))
    text = _SVG_SIZE.sub("", text, count=2)
    width = float(size.get("width", 576)) * _PX_PER_PT
    text = text.replace(
        "<svg", '<svg class="fig" role="img" style="max-width: %.0fpx"'
        % width, 1)
    ids = set(_SVG_ID.findall(text))
    text = _SVG_ID.sub(lambda m: 'id="%s-%s"' % (prefix, m.group(1)), text)
    return _SVG_REF.sub(
        lambda m: (m.group(1) + prefix + "-" + m.group(2)
                   if m.group(2) in ids else m.group(0)), text).strip()


class Figures:
    """Numbers the figures of one page, so that their ids differ."""

    def __init__(self):
        self.count = 0

    def figure(self, fig, caption, small=False):
        """A figure and its caption (HTML); small ones print smaller. A
        dense figure is embedded as a PNG image, a light one as SVG."""
        self.count += 1
        image = (png_of(fig, caption) if point_count(fig) > DENSE_POINTS
                 else svg_of(fig, "f%d" % self.count))
        return ('<figure%s>\n%s\n<figcaption>Figure %d. %s</figcaption>\n'
                '</figure>' % (' class="small"' if small else "",
                               image, self.count, caption))


# A figure with more data points than this is embedded as a PNG image:
# as SVG, every point and error bar would be an element of the page (10,000
# datasets made a 38 MB page that a browser needs most of a minute for).
DENSE_POINTS = 10000
# The resolution of such an image: that of the PNG figures the subcommands
# write.
DENSE_DPI = 100


def point_count(fig):
    """The number of data points and segments drawn in a figure."""
    count = 0
    for ax in fig.axes:
        for line in ax.get_lines():
            count += len(line.get_xdata())
        for collection in ax.collections:
            count += max(len(collection.get_offsets()),
                         len(getattr(collection, "get_segments",
                                     lambda: ())()))
        count += len(ax.patches)
    return count


def png_of(fig, caption):
    """The figure as an <img> with the PNG inline (the figure is closed)."""
    image = io.BytesIO()
    fig.savefig(image, format="png", dpi=DENSE_DPI, bbox_inches="tight",
                pad_inches=0.05, metadata={"Software": None})
    plt.close(fig)
    width = fig.get_figwidth() * 96
    return ('<img class="fig" style="display: block; width: 100%%; '
            'height: auto; max-width: %.0fpx" alt="%s" '
            'src="data:image/png;base64,%s">' % (
                width, html.escape(re.sub(r"<[^>]*>", "", caption)),
                base64.b64encode(image.getvalue()).decode("ascii")))
