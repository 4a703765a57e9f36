"""The packages from outside the standard library that the subcommands
compute and draw with: NumPy, SciPy, Matplotlib (with its one choice of a
file-only backend) and gemmi, imported here and nowhere else.

A package that cannot be imported is replaced by a stand-in that raises
its ImportError when a subcommand first uses it, so that the help of every
subcommand works without them and the error can be told as one line that
names the Python which ran and how to get the package for it
(missing_message).
"""

import os
import sys


class _Absent:
    """Stands for a package that could not be imported: any use of it
    raises the ImportError that importing it gave."""

    def __init__(self, error):
        self._name = error.name or "?"
        self._message = str(error)

    def __getattr__(self, attribute):
        raise ModuleNotFoundError(self._message, name=self._name)


try:
    import numpy as np
except ImportError as e:
    np = _Absent(e)

try:
    import matplotlib

    matplotlib.use("Agg")  # files only, no window: needs no display
    import matplotlib.patches as patches
    import matplotlib.pyplot as plt
except ImportError as e:
    matplotlib = patches = plt = _Absent(e)

try:
    from scipy import optimize, stats
except ImportError as e:
    optimize = stats = _Absent(e)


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
