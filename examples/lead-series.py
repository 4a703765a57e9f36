#!/usr/bin/python3
"""Writes a made-up temperature series of lead into DIR: one dataset per
temperature (DIR/pb_<T>K/struct/tmp/pb_<T>K.cif), each a SHELXL-style CIF
of fcc lead whose Uiso of Pb1 follows the Debye model with theta_D = 88 K
and no static part, with a scatter of 2 % (fixed seed) and s.u.s of 2 %,
and whose ambient temperature carries an s.u. of 1 K. Synthetic: no
experiment made these numbers. For `scxseries geometry --ueq Pb1 --fit`.

It writes no file that exists: run it on a new DIR.

Usage: python3 lead-series.py DIR
"""

import math
import os
import sys

import numpy as np

THETA_D = 88.0
MASS = 207.2
# hbar^2 / (k_B u), A^2 K
C = 48.50873
TEMPERATURES = [15, 30, 50, 80, 120, 160, 200, 250, 300, 350, 400, 450, 500]

CIF = """\
data_pb_{t}K
_audit_creation_method 'made up: a Debye model of lead, not a measurement'
_shelx_res_file
;
TITL pb_{t}K (made up)
;
_diffrn_ambient_temperature {t}(1)
_cell_length_a {a:.4f}(3)
_cell_length_b {a:.4f}(3)
_cell_length_c {a:.4f}(3)
_cell_angle_alpha 90
_cell_angle_beta 90
_cell_angle_gamma 90
loop_
_space_group_symop_operation_xyz
'x, y, z'
'x, y+1/2, z+1/2'
'x+1/2, y, z+1/2'
'x+1/2, y+1/2, z'
loop_
_atom_site_label
_atom_site_type_symbol
_atom_site_fract_x
_atom_site_fract_y
_atom_site_fract_z
_atom_site_U_iso_or_equiv
Pb1 Pb 0 0 0 {u}
"""


def phi(x):
    """(1/x) int_0^x t/(e^t - 1) dt by the midpoint rule (fine enough for
    made-up data)."""
    n = 20000
    t = (np.arange(n) + 0.5) * x / n
    return float(np.sum(t / np.expm1(t)) / n)


def debye_u(t):
    x = THETA_D / t
    return 3 * C * t / (MASS * THETA_D ** 2) * (phi(x) + x / 4)


def with_su(value, su):
    """value(su) with the s.u. to two digits."""
    decimals = max(0, 1 - int(math.floor(math.log10(su))))
    return "%.*f(%d)" % (decimals, value, round(su * 10 ** decimals))


def main(top):
    rng = np.random.default_rng(88)
    for t in TEMPERATURES:
        u = debye_u(t)
        su = 0.02 * u
        name = "pb_%dK" % t
        work = os.path.join(top, name, "struct", "tmp")
        os.makedirs(work, exist_ok=True)
        # lead's cell grows by about 2.9e-5 per K (made up, too)
        a = 4.9040 * (1 + 2.9e-5 * (t - 15))
        # never over a file that is there: DIR may be somebody's series
        with open(os.path.join(work, name + ".cif"), "x") as f:
            f.write(CIF.format(t=t, a=a, u=with_su(
                u + rng.normal() * su, su)))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    try:
        main(sys.argv[1])
    except FileExistsError as e:
        sys.exit("lead-series.py: %s is there already: nothing is "
                 "replaced; give a new DIR" % e.filename)
