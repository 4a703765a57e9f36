#!/usr/bin/python3
"""The companion at scale: a tree of N datasets, each with a .res of about
50 KB and a .lst of about 1 MB made from the real SHELXL files of the
tests, and the time of `scxseries refinements` and `scxseries report` over
it beside the floor, reading every .res and .lst once.

Run from anywhere:
    /usr/bin/python3 bench/scxseries_bench.py [N] [--keep DIR]
N is 10000 by default (about 10.5 GB of disk; see `df -h /tmp`). Every
timing is the best of --repeat warm runs (default 3), after one run that
fills the page cache. It prints one line per measurement and the size of
the report page.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
REAL = os.path.join(ROOT, "tests", "data", "realdata", "shelxl")
SCXSERIES = [sys.executable, "-B", os.path.join(ROOT, "tools", "scxseries")]

RES_SIZE = 50_000
LST_SIZE = 1_000_000


def _padded_res():
    """iam.res with its atom lines repeated before HKLF up to RES_SIZE."""
    with open(os.path.join(REAL, "iam.res"), "rb") as f:
        lines = f.read().split(b"\n")
    hklf = next(i for i, line in enumerate(lines) if line.startswith(b"HKLF"))
    fvar = next(i for i, line in enumerate(lines) if line.startswith(b"FVAR"))
    atoms = lines[fvar + 1:hklf]
    head, tail = lines[:hklf], lines[hklf:]
    body = []
    size = sum(len(line) + 1 for line in lines)
    while size < RES_SIZE:
        for line in atoms:
            body.append(line)
            size += len(line) + 1
    # A sound refinement: a GooF near 1 (iam's is 2.251), so that the
    # datasets carry no flag.
    return b"\n".join(head + body + tail).replace(b"2.251", b"1.051")


def _padded_lst():
    """iam.lst with its least-squares cycles repeated up to LST_SIZE (the
    last cycle stays last, so the values read do not change)."""
    with open(os.path.join(REAL, "iam.lst"), "rb") as f:
        data = f.read()
    first = data.index(b" Least-squares cycle   1")
    second = data.index(b" Least-squares cycle   2")
    cycle = data[first:second]
    copies = max(0, (LST_SIZE - len(data)) // len(cycle))
    data = data[:first] + cycle * copies + data[first:]
    # Unmerged data and a GooF near 1: no warning, no flag.
    return data.replace(b"** WARNING: Input data appear to be merged",
                        b"   Input data appear to be merged").replace(
                            b"2.251", b"1.051")


def make_tree(top, n):
    """n datasets ds_NNNNN_<T>K under top, and a cell table beside it."""
    res, lst = _padded_res(), _padded_lst()
    ins = b"TITL bench\nCELL 0.71073 7.6 9.9 16.4 90 102 90\nHKLF 4\nEND\n"
    rows = ["#ID a ae b be c ce alpha alphae beta betae gamma gammae v ve "
            "rfactor"]
    old = time.time() - 3600
    for i in range(n):
        t = 100 + i * 200 / max(n - 1, 1)
        name = "ds_%05d_%dK" % (i, round(t))
        work = os.path.join(top, name, "struct", "tmp")
        os.makedirs(work)
        base = os.path.join(work, name)
        for ext, data in ((".ins", ins), (".lst", lst), (".res", res),
                          (".cif", b"data_%s\n" % name.encode())):
            with open(base + ext, "wb") as f:
                f.write(data)
        os.utime(base + ".ins", (old, old))
        a = 7.6113 + 1e-4 * (t - 100)
        rows.append("%d %.5f 0.00030 9.94940 0.00040 16.42360 0.00050 "
                    "90.00000 0.00000 %.5f 0.00200 90.00000 0.00000 "
                    "%.5f 0.07000 0.02900" % (
                        round(t) + i, a, 102.074 + 1e-4 * i, 1216.21 + i))
    cells = os.path.join(top, os.pardir, "cells.txt")
    with open(cells, "w") as f:
        f.write("\n".join(rows) + "\n")
    return os.path.abspath(cells)


def floor_python(top):
    """Reads every .res and .lst once, as bytes."""
    total = 0
    for name in sorted(os.listdir(top)):
        base = os.path.join(top, name, "struct", "tmp", name)
        for ext in (".res", ".lst"):
            with open(base + ext, "rb") as f:
                total += len(f.read())
    return total


def best(repeat, fn, warm=True):
    if warm:
        fn()  # fills the page cache
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def run(argv):
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("n", type=int, nargs="?", default=10000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", metavar="DIR",
                        help="make the tree in DIR and keep it")
    args = parser.parse_args()
    base = args.keep or tempfile.mkdtemp(prefix="scxseries-bench-")
    top = os.path.join(base, "tree")
    try:
        if not os.path.isdir(top):
            start = time.perf_counter()
            cells = make_tree(top, args.n)
            print("tree: %d datasets made in %.0f s" % (
                args.n, time.perf_counter() - start), flush=True)
        cells = os.path.join(base, "cells.txt")
        page = os.path.join(base, "page.html")
        figures = {
            "floor, cat of every .res and .lst": lambda: subprocess.run(
                "find %s -name '*.res' -o -name '*.lst' | xargs cat "
                ">/dev/null" % top, shell=True, check=True),
            "floor, Python reading every .res and .lst": lambda:
                floor_python(top),
            "scxseries refinements": lambda: run(
                SCXSERIES + ["refinements", "-d", top, "-r", r"_(\d+)K$",
                             "-o", os.path.join(base, "refinements.txt")]),
            "scxseries report --cells": lambda: run(
                SCXSERIES + ["report", "-d", top, "-r", r"_(\d+)K$",
                             "--cells", cells, "-o", page]),
        }
        for label, fn in figures.items():
            # report takes long; the runs before it have warmed the cache
            once = label.startswith("scxseries report")
            print("%-45s %8.2f s" % (label, best(
                1 if once else args.repeat, fn, warm=not once)), flush=True)
        print("%-45s %8.2f MB" % ("report page", os.path.getsize(page) / 1e6))
    finally:
        if not args.keep:
            shutil.rmtree(base)


if __name__ == "__main__":
    main()
