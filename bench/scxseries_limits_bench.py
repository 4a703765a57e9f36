#!/usr/bin/python3
"""The companion against hostile input at scale, each case against the
bound it must keep:

  -r "(a?)" x 3000      the identifier of a 200-character name
  SYMM x 20000          reading the .res and the geometry around an atom
  a log of 400 MB       reading the batch's log: time and memory
  Ctrl-C                from SIGINT to the end of every process, while the
                        modules load and while the workers read

Run from anywhere:
    /usr/bin/python3 bench/scxseries_limits_bench.py [--log-mb MB]
It prints one line per measurement, "ok" or "OVER" against its bound, and
exits 1 when one is over. Times are the best of --repeat runs (default 3).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOLS = os.path.join(ROOT, "tools")
PACKAGE = os.path.join(TOOLS, "scxseries")
REAL = os.path.join(ROOT, "tests", "data", "realdata", "shelxl")
sys.path.insert(0, TOOLS)

from scxseries import geometry, pattern, shelxfiles, tree  # noqa: E402

# The bounds: seconds, and megabytes above the interpreter's own.
PATTERN_SECONDS = 2.0
SYMM_SECONDS = 5.0
LOG_SECONDS = 30.0
LOG_EXTRA_MB = 50.0
INTERRUPT_SECONDS = 1.0

results = []


def report(label, value, bound, unit):
    ok = value <= bound
    results.append(ok)
    print("%-52s %9.2f %-2s (bound %g %s) %s" % (
        label, value, unit, bound, unit, "ok" if ok else "OVER"),
        flush=True)


def best(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def bench_pattern(repeat):
    text, name = "(a?)" * 3000, "a" * 200

    def identify():
        assert tree.identifier(name, pattern.compile(text)) == "a"

    report('-r "(a?)"x3000, a name of 200 characters', best(repeat, identify),
           PATTERN_SECONDS, "s")


def bench_symm(repeat):
    with open(os.path.join(REAL, "iam.res")) as f:
        res = f.read()
    line = "SYMM     0.50000 - X ,            - Y ,    0.50000 + Z\n"
    text = res.replace(line, line * 20000)

    def around():
        model = shelxfiles.parse_res(text)
        assert len(model.ops) == 4
        geometry.around(model, "N1", geometry.Rule())

    report("a .res with one SYMM line 20000 times, --around N1",
           best(repeat, around), SYMM_SECONDS, "s")


# Reads the log in a process of its own; prints the seconds and the peak
# memory before and after (kB).
READ_LOG = """
import resource, sys, time
sys.path.insert(0, %r)
from scxseries import refinements, scxbatch
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
batch = scxbatch.Batch.read(sys.argv[1], {b"d7", b"d999"})
took = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(took, before, after)
"""


def bench_log(base, megabytes):
    path = os.path.join(base, "scxbatch.log")
    shelxl = b"".join(b" SHELXL output line %05d, 0.1234 0.5678\r\n" % k
                      for k in range(400))
    size, k = 0, 0
    with open(path, "wb") as f:
        while size < megabytes * 1e6:
            block = (b"Search for data/d%d/struct/tmp/*.cif\nReading data/d%d/"
                     b"struct/tmp/a.cif\n" % (k, k)) + shelxl
            f.write(block)
            size += len(block)
            k += 1
    out = subprocess.run([sys.executable, "-B", "-c", READ_LOG % TOOLS,
                          path], capture_output=True, check=True).stdout
    took, before, after = map(float, out.split())
    label = "a log of %d MB" % round(size / 1e6)
    report(label + ", time", took, LOG_SECONDS, "s")
    report(label + ", memory above the interpreter's", (after - before)
           / 1024, LOG_EXTRA_MB, "MB")
    os.remove(path)


SLOW_READS = """
import runpy, sys, time
sys.path.insert(0, %r)
from scxseries import refinements
read = refinements.read_dataset
def slow(*args, **kwargs):
    time.sleep(0.02)
    return read(*args, **kwargs)
refinements.read_dataset = slow
sys.argv = [%r] + sys.argv[1:]
runpy.run_path(%r, run_name="__main__")
""" % (TOOLS, PACKAGE, PACKAGE)


def _children(pid):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    text = f.read()
            except OSError:
                continue
            if int(text[text.rindex(")") + 2:].split()[1]) == pid:
                found.append(int(name))
    return found


def _loading(pid):
    try:
        with open("/proc/%d/maps" % pid) as f:
            return "numpy" in f.read()
    except OSError:
        return True


def bench_interrupt(base):
    top = os.path.join(base, "top")
    for i in range(2000):
        work = os.path.join(top, "d%04d" % i, "struct", "tmp")
        os.makedirs(work)
        with open(os.path.join(work, "d%04d.ins" % i), "w") as f:
            f.write("TITL\n")
    argv = ["refinements", "-d", top]
    # the figure makes the run import NumPy and Matplotlib, which a table
    # alone no longer does
    figure = ["--plot", os.path.join(base, "r.png")]
    cases = [("Ctrl-C while the modules load", [PACKAGE] + argv + figure,
              _loading),
             ("Ctrl-C while the workers read", ["-c", SLOW_READS] + argv,
              lambda pid: len(_children(pid)) >= 2)]
    if (os.cpu_count() or 1) < 2:
        cases = cases[:1]
    for label, command, ready in cases:
        child = subprocess.Popen([sys.executable, "-B"] + command,
                                 stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE,
                                 start_new_session=True)
        while not ready(child.pid) and child.poll() is None:
            time.sleep(0.001)
        start = time.perf_counter()
        os.killpg(child.pid, signal.SIGINT)
        err = child.communicate(timeout=60)[1]
        took = time.perf_counter() - start
        assert (child.returncode, err) == (130, b"scxseries: interrupted\n"), \
            (child.returncode, err)
        report(label + ", to the end of all", took, INTERRUPT_SECONDS, "s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--log-mb", type=int, default=400)
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix="scxseries-limits-")
    try:
        bench_pattern(args.repeat)
        bench_symm(args.repeat)
        bench_log(base, args.log_mb)
        bench_interrupt(base)
    finally:
        shutil.rmtree(base)
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
