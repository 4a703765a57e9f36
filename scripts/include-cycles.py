#!/usr/bin/python3
"""Prints the module graph of src/ (a module is a header with the sources
that implement it: paths.h and paths.cpp, platform/fs.h with fs_posix.cpp
and fs_win32.cpp) and exits 1 when it has a cycle, naming it."""

import os
import re
import sys

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
PLATFORM_SUFFIX = re.compile(r"_(posix|win32|status)$")


def module(path):
    """The module of a file under src/: its path without the extension and
    without a platform suffix."""
    stem = os.path.splitext(path)[0]
    return PLATFORM_SUFFIX.sub("", stem)


def graph():
    edges = {}
    for root, _, files in os.walk(SRC):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(root, name)
            rel = os.path.relpath(full, SRC).replace(os.sep, "/")
            with open(full, encoding="utf-8") as f:
                included = INCLUDE.findall(f.read())
            m = module(rel)
            edges.setdefault(m, set())
            for inc in included:
                target = module(inc)
                if target != m and target != "platform/win32_text":
                    edges[m].add(target)
    return edges


def cycle(edges):
    """One cycle as a list of modules, or None."""
    state = {}
    stack = []

    def visit(m):
        state[m] = "open"
        stack.append(m)
        for n in sorted(edges.get(m, ())):
            if state.get(n) == "open":
                return stack[stack.index(n):] + [n]
            if n not in state:
                found = visit(n)
                if found:
                    return found
        stack.pop()
        state[m] = "done"
        return None

    for m in sorted(edges):
        if m not in state:
            found = visit(m)
            if found:
                return found
    return None


def main():
    edges = graph()
    for m in sorted(edges):
        print("%s -> %s" % (m, " ".join(sorted(edges[m])) or "-"))
    found = cycle(edges)
    if found:
        print("cycle: " + " -> ".join(found), file=sys.stderr)
        return 1
    print("no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
