"""The indicatrix of a symmetric second-rank property tensor (thermal
expansion, linear compressibility): the surface whose radius in each
direction n is |n^T A n|, coloured by the sign of n^T A n, as such surfaces
are published."""

from scxseries.packages import matplotlib, np

# Red where the property is positive, blue where negative. (A small
# negative lobe lies inside the positive surface and cannot be seen from
# outside; the printed values tell it.)
POSITIVE = (0xf0 / 255, 0x60 / 255, 0x40 / 255, 0.85)  # #f06040
NEGATIVE = (0x40 / 255, 0x80 / 255, 0xf0 / 255, 0.85)  # #4080f0


def draw(ax, tensor, frame, vectors, title):
    """Draws the surface of tensor (3 x 3, in the units to show) on a 3D
    axes, with the cell axes (the columns of frame, Cartesian) drawn and
    named a, b, c, and the principal axes (the columns of vectors) dotted
    and named X1, X2, X3."""
    u, v = np.meshgrid(np.linspace(0, 2 * np.pi, 73),
                       np.linspace(0, np.pi, 37))
    n = np.stack([np.sin(v) * np.cos(u), np.sin(v) * np.sin(u), np.cos(v)])
    value = np.einsum("iuv,ij,juv->uv", n, tensor, n)
    radius = np.abs(value)
    xyz = n * radius
    colours = np.where(value[..., None] >= 0, POSITIVE, NEGATIVE)
    ax.plot_surface(xyz[0], xyz[1], xyz[2], facecolors=colours,
                    linewidth=0, antialiased=False, shade=True,
                    lightsource=matplotlib.colors.LightSource(315, 60))
    extent = float(np.max(radius)) * 1.25 if np.max(radius) > 0 else 1.0
    for k, name in enumerate("abc"):
        d = frame[:, k] / np.linalg.norm(frame[:, k]) * extent
        ax.plot([0, d[0]], [0, d[1]], [0, d[2]], "-", color="k",
                linewidth=1.5)
        ax.text(d[0] * 1.08, d[1] * 1.08, d[2] * 1.08, name,
                fontsize="large", fontstyle="italic", fontweight="bold")
    for i in range(3):
        d = vectors[:, i] * extent
        ax.plot([-d[0], d[0]], [-d[1], d[1]], [-d[2], d[2]], ":",
                color="0.35", linewidth=0.8)
        ax.text(d[0], d[1], d[2], "X%d" % (i + 1), color="0.25",
                fontsize="small")
    ax.set_xlim(-extent, extent)
    ax.set_ylim(-extent, extent)
    ax.set_zlim(-extent, extent)
    ax.set_box_aspect((1, 1, 1), zoom=0.95)
    ax.tick_params(labelsize="x-small")
    ax.set_title(title, fontsize="medium")
    ax.view_init(elev=20, azim=-60)
