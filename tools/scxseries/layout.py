"""Where a series keeps its files: the datasets of a top directory, walked
as scxbatch walks them, each with its work directory and its CIF.

The datasets are the entries of the top directory that are directories (a
link to a directory is not one), in byte order of name; a dataset's CIF is
the lowest `*.cif` in `<top>/<dataset>/struct/tmp/`.
"""

import fnmatch
import os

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
