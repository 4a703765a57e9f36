"""The packages from outside the standard library that the subcommands
compute and draw with: NumPy, SciPy, Matplotlib (with its one choice of a
file-only backend) and gemmi, imported here and nowhere else.

Each is imported when a subcommand first uses it, not before: the help of
every subcommand works without them and costs none of their import time,
and a package that cannot be imported is told as one line that names the
Python which ran and how to get the package for it (missing_message).
"""

import os
import sys


class _Package:
    """Stands for a package until a subcommand first uses it: the first
    attribute looked up imports it, so that the help (`-h`) imports none of
    them and starts at once. A package that cannot be imported raises, at
    each use, the ImportError that importing it gave."""

    def __init__(self, load):
        self._load = load
        self._module = None

    def __getattr__(self, attribute):
        module = self._module
        if module is None:
            module = self._module = self._load()
        return getattr(module, attribute)


def _numpy():
    import numpy
    return numpy


def _matplotlib():
    import matplotlib
    matplotlib.use("Agg")  # files only, no window: needs no display
    return matplotlib


def _pyplot():
    _matplotlib()
    import matplotlib.pyplot
    return matplotlib.pyplot


def _patches():
    _matplotlib()
    import matplotlib.patches
    return matplotlib.patches


def _optimize():
    from scipy import optimize
    return optimize


def _stats():
    from scipy import stats
    return stats


np = _Package(_numpy)
matplotlib = _Package(_matplotlib)
plt = _Package(_pyplot)
patches = _Package(_patches)
optimize = _Package(_optimize)
stats = _Package(_stats)


def gemmi():
    """gemmi, imported when first asked for: only the options that read
    CIFs need it."""
    import gemmi as module
    return module


# The import names of the packages, their names for people, and where they
# come from on Debian and through pip.
PACKAGES = (("numpy", "NumPy", "python3-numpy"),
            ("scipy", "SciPy", "python3-scipy"),
            ("matplotlib", "Matplotlib", "python3-matplotlib"),
            ("gemmi", "gemmi", "python3-gemmi"))
DEBIAN_PYTHON = "/usr/bin/python3"


def is_missing_package(error):
    """True when error (an ImportError) is a package from outside that
    cannot be imported, not a module of scxseries itself."""
    name = getattr(error, "name", None) or ""
    return not (name == "scxseries" or name.startswith("scxseries."))


def missing_message(error, program, python=None, windows=None, debian=None):
    """The one line that tells which package is missing, under which
    Python, and what to do about it. program is how to run scxseries by
    path (the package's directory); python is (executable, version,
    prefix), windows whether this is Windows and debian whether Debian's
    own Python is on this machine: the defaults are read off the running
    interpreter and machine."""
    if python is None:
        python = (sys.executable or "python3", sys.version.split()[0],
                  sys.prefix)
    if windows is None:
        windows = os.name == "nt"
    if debian is None:
        debian = (os.path.isfile(DEBIAN_PYTHON)
                  and os.path.isfile("/etc/debian_version"))
    executable, version, prefix = python
    name = getattr(error, "name", None) or str(error)
    top = name.split(".")[0]
    human = {p[0]: p[1] for p in PACKAGES}.get(top, name)
    head = ("cannot import %s (%s) under the Python that runs it, %s "
            "(Python %s); it needs NumPy, SciPy, Matplotlib and gemmi"
            % (human, error, executable, version))
    apt = "apt-get install " + " ".join(p[2] for p in PACKAGES)
    pip = "-m pip install " + " ".join(p[0] for p in PACKAGES)
    if windows:
        return "%s: install them with: py %s" % (head, pip)
    if debian and prefix == "/usr":
        return "%s: install them with: %s" % (head, apt)
    if debian:
        return ("%s: that Python is not Debian's, for which %s installs "
                "them; run %s %s ... instead" % (head, apt, DEBIAN_PYTHON,
                                                 program))
    return "%s: install them for that Python with: %s %s" % (
        head, os.path.basename(executable) or "python3", pip)
