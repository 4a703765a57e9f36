"""What the tests of scxseries share: running a subcommand in this process,
and the cell table of the shipped example series."""

import contextlib
import io

from scxseries import __main__ as cli

HEADER = ("#ID a ae b be c ce alpha alphae beta betae gamma gammae v ve "
          "rfactor\n")

# What `scxbatch cell -d examples -r '_(\d+)K$'` writes for the shipped series.
EXAMPLE_CELLS = HEADER + """\
100 7.61130 0.00030 9.94940 0.00040 16.42360 0.00050 90.00000 0.00000 102.07400 0.00200 90.00000 0.00000 1216.21000 0.07000 0.02900
130 7.61400 0.00040 9.95210 0.00050 16.43150 0.00060 90.00000 0.00000 102.10700 0.00300 90.00000 0.00000 1217.41000 0.08000 0.03010
160 7.61680 0.00050 9.95480 0.00030 16.43940 0.00050 90.00000 0.00000 102.14000 0.00200 90.00000 0.00000 1218.61000 0.09000 0.03120
190 7.61950 0.00030 9.95750 0.00040 16.44720 0.00060 90.00000 0.00000 102.17300 0.00300 90.00000 0.00000 1219.81000 0.10000 0.03230
220 7.62230 0.00040 9.96010 0.00050 16.45510 0.00050 90.00000 0.00000 102.20600 0.00200 90.00000 0.00000 1221.01000 0.11000 0.03340
250 7.62500 0.00050 9.96280 0.00030 16.46300 0.00060 90.00000 0.00000 102.23900 0.00300 90.00000 0.00000 1222.21000 0.12000 0.03450
280 7.62770 0.00030 9.96550 0.00040 16.47090 0.00050 90.00000 0.00000 102.27200 0.00200 90.00000 0.00000 1223.42000 0.13000 0.03560
"""


def run(argv):
    """Runs scxseries with argv in this process: (exit status, standard
    output, standard error)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = cli.main(argv)
        except SystemExit as e:
            status = e.code
    return status, out.getvalue(), err.getvalue()
