"""scxseries: what a series tells after scxbatch has run over it.

A package with one module per subcommand; `python3 tools/scxseries ...` runs
it in place, the installed `scxseries` runs the same code.
"""

import os as _os


def _project_version():
    """The version of the project, written in one place: the project line
    of the top CMakeLists.txt. An installed package carries it in
    _version.py, which the installation writes from that line."""
    try:
        from scxseries._version import VERSION
        return VERSION
    except ImportError:
        pass
    top = _os.path.join(_os.path.dirname(_os.path.abspath(__file__)),
                        _os.pardir, _os.pardir, "CMakeLists.txt")
    try:
        with open(top, encoding="utf-8") as f:
            for line in f:
                if line.startswith("project(scxbatch VERSION "):
                    return line.split()[2]
    except OSError:
        pass
    return "unknown"


__version__ = _project_version()
