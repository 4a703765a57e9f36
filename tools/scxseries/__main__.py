#!/usr/bin/python3
"""scxseries: the subcommands, their options and the exit statuses.

Exit status: 0 all well, 1 something to look at (a subcommand says what),
2 a usage error or input that cannot be read, 130 interrupted (Ctrl-C).
"""

import argparse
import importlib
import os
import signal
import sys
import warnings

# Exit status after Ctrl-C (SIGINT), as a shell gives a command it ends.
INTERRUPTED = 130
INTERRUPTED_LINE = b"scxseries: interrupted\n"


def _interrupted_early(signum, frame):
    """Ctrl-C before a subcommand runs, while Python loads the modules (a
    good part of a second): nothing is written yet, so the program ends at
    once with its one line."""
    try:
        os.write(2, INTERRUPTED_LINE)
    except OSError:
        pass
    os._exit(INTERRUPTED)


def _interrupted(signum, frame):
    """Ctrl-C while a subcommand runs: KeyboardInterrupt, which ends the
    worker processes and removes the files half written on its way to
    main; a second Ctrl-C is ignored, so that none of that is cut short."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGINT, _interrupted_early)

if not __package__:
    # Run in place as `python3 tools/scxseries`: the package's parent
    # directory makes `import scxseries` work.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from scxseries import __version__  # noqa: E402
from scxseries.errors import InputError  # noqa: E402
from scxseries.files import visible  # noqa: E402
from scxseries.packages import is_missing_package, missing_message  # noqa: E402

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
               "subcommand), 2 a usage error or input that cannot be read, "
               "130 interrupted (Ctrl-C).")
    parser.add_argument("--version", action="version",
                        version="%s %s" % (PROG, __version__))
    parser.add_argument("--debug", action="store_true",
                        help="on a fault of the program, print Python's "
                             "traceback as well")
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


def main(argv=None):
    # The subcommands' options need no package from outside the standard
    # library (see packages.py): the help works without them.
    parser = build_parser()
    args = parser.parse_args(argv)  # exits 2 on a usage error
    # Numbers at the edge of the floats (1e308, a flat cell) end as NaN or a
    # one-line message, not as NumPy's warnings; a name whose bytes are not
    # UTF-8 has no glyph in a figure's font.
    warnings.filterwarnings("ignore", category=RuntimeWarning)
    warnings.filterwarnings("ignore", message="Glyph .* missing from")
    try:
        if signal.getsignal(signal.SIGINT) is _interrupted_early:
            signal.signal(signal.SIGINT, _interrupted)
        status = args.run(args)
        if sys.stdout is not None:
            sys.stdout.flush()  # a closed pipe shows here, not at exit
        return status
    except (OSError, ValueError) as e:
        if _stdout_broken():
            return _fail("cannot write standard output: %s"
                         % (getattr(e, "strerror", None) or e))
        return _internal(e, args)
    except InputError as e:
        return _fail(str(e))
    except ImportError as e:
        if not is_missing_package(e):
            return _internal(e, args)
        return _fail(missing_message(e, _program()))
    except KeyboardInterrupt:
        _fail("interrupted")
        return INTERRUPTED
    except MemoryError:
        return _fail("out of memory")
    except Exception as e:  # the last resort: a fault of the program
        return _internal(e, args)


def _program():
    """How to name scxseries by its path in advice: the package's
    directory, which Python runs as it is."""
    return os.path.dirname(os.path.abspath(__file__))


def _stdout_broken():
    """True when standard output can no longer be written."""
    try:
        if sys.stdout is not None:
            sys.stdout.flush()
        return False
    except (OSError, ValueError):
        return True


def _internal(e, args):
    """The last resort: one line that says the program is at fault, the
    traceback only with --debug."""
    if args.debug:
        import traceback
        traceback.print_exc()
    return _fail("internal error (%s: %s); this is a fault of the "
                 "program, not of the input: please report it with the "
                 "command line%s to the authors of scxbatch"
                 % (type(e).__name__, str(e)[:200] or "no message",
                    "" if args.debug else
                    " and the output of the same command with --debug"))


# Exit status of a failure: usage, unreadable input, an output not written.
FAILURE = 2


def _fail(message):
    """Prints "scxseries: message" as one line on standard error (if it
    can) and returns the failure status."""
    line = "%s: %s\n" % (PROG, " ".join(message.splitlines()))
    try:
        if sys.stderr is not None:
            sys.stderr.write(visible(line))
            sys.stderr.flush()
    except (OSError, ValueError):
        pass
    _quiet_stdout()
    return FAILURE


def _quiet_stdout():
    """After standard output failed (a closed pipe), what Python still holds
    for it must not end in a second error when it exits: standard output
    is pointed at the null device."""
    stream = sys.stdout
    if stream is None or not hasattr(stream, "fileno"):
        return
    try:
        fd = stream.fileno()
    except (OSError, ValueError):
        return
    try:
        stream.flush()
    except (OSError, ValueError):
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, fd)
            os.close(null)
        except OSError:
            pass


if __name__ == "__main__":
    sys.exit(main())
