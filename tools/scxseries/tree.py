"""The dataset walk as scxbatch walks it, and its identifier rule.

The datasets are the entries of the top directory that are directories (a
link to a directory is not one), in byte order of name; a dataset's CIF is
the lowest `*.cif` in `<top>/<dataset>/struct/tmp/`.
"""

import fnmatch
import os

from scxseries import pattern
from scxseries.errors import InputError

# Where a dataset keeps its CIF and the refinement's files.
WORK_DIR = ("struct", "tmp")


class Dataset:
    """One dataset directory: its name, its path and its work directory."""

    def __init__(self, top, name):
        self.name = name
        self.path = os.path.join(top, name)
        self.work = os.path.join(self.path, *WORK_DIR)


def datasets(top):
    """The datasets under top, in byte order of name. Raises InputError when
    top cannot be read."""
    try:
        with os.scandir(top) as it:
            names = [e.name for e in it if e.is_dir(follow_symlinks=False)]
    except OSError as e:
        raise InputError("cannot read directory %s: %s"
                         % (top, e.strerror or e))
    names.sort(key=os.fsencode)
    return [Dataset(top, name) for name in names]


def compile_pattern(text):
    """The identifier pattern of -r, or None without one: read as RE2 reads
    it and matched in linear time (see pattern.py); raises InputError when
    it does not compile or holds what RE2 reads differently."""
    if text is None:
        return None
    return pattern.compile(text)


def identifier(name, pattern):
    """The dataset's identifier: the first group of pattern's first match in
    the name; the whole name without a pattern, a group or a match, and
    empty when the group takes no part in the match."""
    if pattern is None or pattern.groups < 1:
        return name
    m = pattern.search(name)
    if m is None:
        return name
    return m.group(1) or ""


def cif_of(dataset):
    """The path of the dataset's CIF (the lowest *.cif name in its work
    directory), or None when there is none."""
    try:
        names = [n for n in os.listdir(dataset.work)
                 if fnmatch.fnmatchcase(n, "*.cif")]
    except OSError:
        return None
    if not names:
        return None
    return os.path.join(dataset.work, min(names, key=os.fsencode))
