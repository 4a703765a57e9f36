#!/usr/bin/python3
"""How long `scxseries -h` and each `scxseries SUBCOMMAND -h` take, beside
`python3 -c pass` (Python's own start) and `python3 -c "import argparse"`:
the help imports no outside package, so it should cost little more than
those. Prints the best of --repeat runs (default 10) of each, in
milliseconds, and the excess over Python's start. Python's cache of
compiled modules is used as in daily use; one run before the timed ones
fills it.

Run from anywhere:
    /usr/bin/python3 bench/scxseries_help_bench.py [--repeat N]
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PROGRAM = os.path.join(ROOT, "tools", "scxseries")
SUBCOMMANDS = ("plot", "refinements", "expansion", "compression",
               "geometry", "report")


def best(argv, repeat):
    """The shortest wall time of repeat runs of argv, in milliseconds."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - start)
    return 1000 * min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=10)
    args = parser.parse_args()
    python = [sys.executable]
    cases = [("python3 -c pass", python + ["-c", "pass"]),
             ("python3 -c 'import argparse'",
              python + ["-c", "import argparse"]),
             ("scxseries -h", python + [PROGRAM, "-h"])]
    cases += [("scxseries %s -h" % name, python + [PROGRAM, name, "-h"])
              for name in SUBCOMMANDS]
    base = None
    for label, argv in cases:
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        ms = best(argv, args.repeat)
        if base is None:
            base = ms
        print("%-34s %7.1f ms  (+%.1f ms over Python's start)"
              % (label, ms, ms - base))


if __name__ == "__main__":
    main()
