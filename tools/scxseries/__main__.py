#!/usr/bin/python3
"""scxseries: the subcommands, their options and the exit statuses.

Exit status: 0 all well, 1 something to look at (a subcommand says what),
2 a usage error or input that cannot be read.
"""

import argparse
import importlib
import os
import sys

if not __package__:
    # Run in place as `python3 tools/scxseries`: the package's parent
    # directory makes `import scxseries` work.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from scxseries import __version__  # noqa: E402
from scxseries.errors import InputError  # noqa: E402

PROG = "scxseries"

# The subcommands in the order the help lists them; each is the module of the
# same name, which holds SUMMARY (one line for the help), DESCRIPTION,
# configure(parser) (adds its options) and run(args) -> exit status.
SUBCOMMANDS = ("plot", "refinements", "expansion", "compression", "geometry",
               "report")


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Analyses a series of datasets after scxbatch has run "
                    "over it. `%s SUBCOMMAND -h` tells more." % PROG,
        epilog="Exit status: 0 all well, 1 something to look at (see each "
               "subcommand), 2 a usage error or input that cannot be read.")
    parser.add_argument("--version", action="version",
                        version="%s %s" % (PROG, __version__))
    sub = parser.add_subparsers(dest="subcommand", metavar="SUBCOMMAND")
    sub.required = True
    for name in SUBCOMMANDS:
        module = importlib.import_module("scxseries." + name)
        p = sub.add_parser(name, help=module.SUMMARY,
                           description=getattr(module, "DESCRIPTION",
                                               module.SUMMARY),
                           epilog=getattr(module, "EPILOG", None))
        module.configure(p)
        p.set_defaults(run=module.run, parser=p)
    return parser


# What the subcommands import, and the Debian packages that hold it.
NEEDS = "python3-numpy python3-scipy python3-matplotlib python3-gemmi"


def main(argv=None):
    try:
        parser = build_parser()
    except ImportError as e:
        print("%s: %s; it needs NumPy, SciPy, Matplotlib and gemmi (on "
              "Debian: apt-get install %s)" % (PROG, e, NEEDS),
              file=sys.stderr)
        return 2
    args = parser.parse_args(argv)  # exits 2 on a usage error
    try:
        return args.run(args)
    except InputError as e:
        print("%s: %s" % (PROG, e), file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
