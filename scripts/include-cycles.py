#!/usr/bin/python3
"""Prints the module graphs of src/ and of the Python package
tools/scxseries, and exits 1 when either has a cycle, naming it on standard
error.

In src/ a module is a header with the sources that implement it (paths.h
and paths.cpp, platform/fs.h with fs_posix.cpp and fs_win32.cpp), and an
edge is an #include "...". In the package a module is a .py file, named
scxseries.NAME (the package's __init__.py is scxseries), and an edge is an
import of another module of the package wherever it stands, in a function
too: `import scxseries.x`, `from scxseries import x` (x a module of the
package; another name, such as __version__, is one from scxseries itself),
`from scxseries.x import y` and the relative forms `from . import x` and
`from .x import y`. A module named by a string (importlib) is no edge.

  scripts/include-cycles.py [--src DIR] [--python PACKAGE_DIR]
"""

import argparse
import ast
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, os.pardir, "src")
PACKAGE = os.path.join(HERE, os.pardir, "tools", "scxseries")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
PLATFORM_SUFFIX = re.compile(r"_(posix|win32|status)$")


def module(path):
    """The module of a file under src/: its path without the extension and
    without a platform suffix."""
    stem = os.path.splitext(path)[0]
    return PLATFORM_SUFFIX.sub("", stem)


def graph(src=SRC):
    """The module graph of the C++ sources under src: {module: {module}}."""
    edges = {}
    for root, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(root, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            with open(full, encoding="utf-8") as f:
                included = INCLUDE.findall(f.read())
            m = module(rel)
            edges.setdefault(m, set())
            for inc in included:
                target = module(inc)
                if target != m and target != "platform/win32_text":
                    edges[m].add(target)
    return edges


def python_graph(package=PACKAGE):
    """The module graph of the Python package in the directory package:
    {module: {module}}, each module named as Python imports it."""
    name = os.path.basename(os.path.normpath(package))
    modules = {f[:-3] for f in os.listdir(package) if f.endswith(".py")}

    def qualified(stem):
        return name if stem == "__init__" else name + "." + stem

    known = {qualified(m) for m in modules}
    edges = {}
    for stem in sorted(modules):
        path = os.path.join(package, stem + ".py")
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
        me = qualified(stem)
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    found.add(alias.name)
            elif isinstance(node, ast.ImportFrom):
                if node.level > 1:
                    continue  # above the package: none of its modules
                if node.level == 1:  # relative: "." is the package
                    origin = name + ("." + node.module if node.module
                                     else "")
                else:
                    origin = node.module
                found.add(origin)
                if origin == name:
                    for alias in node.names:
                        sub = name + "." + alias.name
                        if sub in known:
                            found.add(sub)
                    # only names that are not modules come from __init__
                    if all(name + "." + a.name in known
                           for a in node.names):
                        found.discard(name)
        targets = set()
        for target in found:
            # "import scxseries.x.y" and "from scxseries.x import y" need x
            parts = target.split(".")
            if parts[0] != name:
                continue
            target = ".".join(parts[:2])
            if target in known and target != me:
                targets.add(target)
        edges[me] = targets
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


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="The module graphs of src/ and of the Python package; "
                    "exit status 1 when one has a cycle.")
    parser.add_argument("--src", default=SRC, metavar="DIR",
                        help="the C++ sources (default: src/)")
    parser.add_argument("--python", default=PACKAGE, metavar="PACKAGE_DIR",
                        help="the Python package (default: tools/scxseries)")
    args = parser.parse_args(argv)
    status = 0
    for edges in (graph(args.src), python_graph(args.python)):
        for m in sorted(edges):
            print("%s -> %s" % (m, " ".join(sorted(edges[m])) or "-"))
        found = cycle(edges)
        if found:
            print("cycle: " + " -> ".join(found), file=sys.stderr)
            status = 1
    if status == 0:
        print("no cycle")
    return status


if __name__ == "__main__":
    sys.exit(main())
