"""scxbatch as the companion meets it: finding the program, running
`scxbatch cell` for the report, and reading what scxbatch says, on
standard error (`cell -v`) and in the log of a `shelx` batch.

The texts of scxbatch that are read here are named once, below; a test
runs scxbatch and finds each of them in what it writes.
"""

import datetime
import os
import re
import shutil
import stat
import subprocess
import sys

from scxseries import tree
from scxseries.errors import InputError
from scxseries.files import table_name

# How long `scxbatch cell` may take before the report gives up on it; a
# walk over 10,000 datasets takes seconds.
CELL_TIMEOUT_SECONDS = 600

# The line with which scxbatch begins its standard error: "scxbatch - v0.1.2 -
# sequential runner ...".
BANNER = re.compile(r" - v(\d+(?:\.\d+)*) - ")
# What scxbatch says with -v before and while it reads a dataset: "Search
# for <top>/<dataset>/struct/tmp/*.cif", then "Reading <cif>" or, from
# `cell`, the line "Cifs are not found".
SEARCH = "Search for "
SEARCH_END = "/struct/tmp/*.cif"
READING = "Reading "
NO_CIF = "Cifs are not found"
# How a dataset of a `shelx` batch ends without a result of this batch:
# each message goes on with the directory or file and the reason.
SHELX_FAILURES = ("Cifs are not found in ", "Error occured for ",
                  "Could not run shelx in ", "Could not open res file ")


def _stat(path):
    """os.stat of a regular file, None when there is no such file; raises
    OSError otherwise."""
    try:
        st = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    if not stat.S_ISREG(st.st_mode):
        raise OSError("not a regular file")
    return st


def _executable(path):
    return path is not None and os.path.isfile(path) and os.access(path,
                                                                   os.X_OK)


def find_scxbatch(chosen=None, launcher=None):
    """The scxbatch to run: the one chosen (--scxbatch), else the one beside
    the scxseries launcher (both in /usr/bin once installed), else the
    source tree's build/scxbatch when scxseries runs in place, else the one
    on PATH. Raises InputError when there is none."""
    name = "scxbatch.exe" if os.name == "nt" else "scxbatch"
    if chosen is not None:
        if not _executable(chosen):
            raise InputError("--scxbatch %s: not an executable file" % chosen)
        return chosen
    if launcher is None:
        launcher = sys.argv[0] if sys.argv and sys.argv[0] else None
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = []
    if launcher:
        candidates.append(os.path.join(
            os.path.dirname(os.path.abspath(launcher)), name))
    # tools/scxseries/ in the source tree: the build is ../../build.
    candidates.append(os.path.join(os.path.dirname(os.path.dirname(here)),
                                   "build", name))
    for path in candidates:
        if _executable(path):
            return path
    found = shutil.which("scxbatch")
    if found:
        return found
    raise InputError("no scxbatch found beside scxseries, in the source "
                     "tree's build/ or on PATH; give --scxbatch PATH or "
                     "--cells TABLE")


class CellRun:
    """What `scxbatch cell` gave: the table's text, the version in its
    banner (None when there was no banner), and, by dataset name, what it
    said about a dataset that has a CIF but no row."""

    def __init__(self, table, version, reasons):
        self.table = table
        self.version = version
        self.reasons = reasons


def cell_command(program, top, regex):
    """The argument list of the cell run: -v for the reasons, the values
    after "=" so that a name beginning with "-" stays a value."""
    argv = [program, "cell", "-v", "--dir=" + top]
    if regex is not None:
        argv.append("--re=" + regex)
    return argv


def run_cell(program, top, regex, names):
    """Runs `scxbatch cell` (without a shell) over top and returns a
    CellRun. names are the datasets in walk order, which the messages of -v
    follow. Raises InputError when it cannot run or fails."""
    argv = cell_command(program, top, regex)
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL,
                              capture_output=True,
                              timeout=CELL_TIMEOUT_SECONDS)
    except (OSError, subprocess.SubprocessError) as e:
        raise InputError("cannot run %s: %s"
                         % (program, getattr(e, "strerror", None) or e))
    out = done.stdout.decode("utf-8", errors="surrogateescape")
    err = done.stderr.decode("utf-8", errors="replace")
    out = _joined_rows(out, regex, names)
    m = BANNER.search(err.split("\n", 1)[0])
    if done.returncode != 0:
        lines = [line for line in err.splitlines()
                 if line and not BANNER.search(line)]
        raise InputError("%s cell failed (exit status %d): %s"
                         % (program, done.returncode,
                            "; ".join(lines) or "no message"))
    return CellRun(out, m.group(1) if m else None,
                   cell_reasons(err, names))


def _joined_rows(table, regex, names):
    """The cell table with the row of a dataset whose identifier holds a
    line feed or a carriage return made one line again, its identifier
    written as the text tables write such a name (files.table_name)."""
    pattern = tree.compile_pattern(regex) if any(
        "\n" in n or "\r" in n for n in names) else None
    for name in names:
        ident = tree.identifier(name, pattern)
        if "\n" not in ident and "\r" not in ident:
            continue
        broken = ident + " "
        if table.startswith(broken):
            table = table_name(ident) + " " + table[len(broken):]
        table = table.replace("\n" + broken, "\n" + table_name(ident) + " ")
    return table


def cell_reasons(messages, names):
    """By dataset name, the messages of `scxbatch cell -v` about a dataset
    whose CIF gave no row ("Could not open file ..."). The messages come in
    blocks that begin with "Search for <top>/<dataset>/struct/tmp/*.cif", in
    the walk order of names; when the blocks do not match the names, the
    reasons are not known and the result is empty."""
    blocks = []
    for line in messages.split("\n"):
        if line.startswith(SEARCH):
            blocks.append((line[len(SEARCH):], []))
        elif blocks and line and not line.startswith(READING) \
                and line != NO_CIF:
            blocks[-1][1].append(line)
    if len(blocks) != len(names):
        return {}
    reasons = {}
    for (pattern, said), name in zip(blocks, names):
        if not _searched_in(pattern, name):
            return {}
        if said:
            reasons[name] = said
    return reasons


def _searched_in(pattern, name):
    """True when the pattern of a "Search for" message is that of dataset
    name: <top>/<name>/struct/tmp/*.cif, the name written as scxbatch
    writes it in a message (a line feed as \\n, see files.table_name)."""
    suffix = "/struct/tmp/*.cif"
    if not pattern.endswith(suffix):
        return False
    head = pattern[:-len(suffix)]
    return any(head == n or head.endswith("/" + n) or head.endswith("\\" + n)
               for n in (name, table_name(name)))


# The longest message of the log that is read whole: a path is far shorter.
# A longer line (SHELXL's output may hold anything) is read in pieces and
# only its beginning kept, so that the log is read in little memory.
MAX_MESSAGE_BYTES = 1 << 16


def _log_lines(f):
    """The lines of the binary file f, read one at a time, without their
    line feeds; a line longer than MAX_MESSAGE_BYTES cut to its beginning."""
    while True:
        line = f.readline(MAX_MESSAGE_BYTES)
        if not line:
            return
        if line.endswith(b"\n"):
            yield line[:-1]
            continue
        yield line
        while line and not line.endswith(b"\n"):  # the rest of a long line
            line = f.readline(MAX_MESSAGE_BYTES)


# A message that scxbatch keeps on one line: a line feed or carriage return
# written \n or \r, each backslash \\ (and nothing else after a backslash).
_ONE_LINE = re.compile(rb"(?:[^\\]|\\[nr\\])*\Z")
_ONE_LINE_ESCAPE = re.compile(rb"\\([nr\\])")
_ONE_LINE_CHARS = {b"n": b"\n", b"r": b"\r", b"\\": b"\\"}


def _logged_names(written):
    """The names that a dataset's directory as a message of the log writes
    it may stand for: as written, and, where it holds a backslash, read
    back as a message kept on one line (which it is when the path held a
    line feed or a carriage return; the text alone cannot tell)."""
    if b"\\" not in written or not _ONE_LINE.match(written):
        return [written]
    read = _ONE_LINE_ESCAPE.sub(lambda m: _ONE_LINE_CHARS[m.group(1)],
                                written)
    return [written, read]


class Batch:
    """The last `scxbatch shelx` batch over a top directory, as its log
    tells: the log file is created (or emptied) when the batch starts, and
    with -v it gets every dataset's messages.

    A verbose log names each dataset the batch went through ("Search for
    .../NAME/struct/tmp/*.cif") and how it ended ("Cifs are not found",
    "Error occured", "Could not run shelx", "Could not open res file"): a
    dataset that it does not name, or names with one of those, did not get
    its result from this batch. An empty log (a batch without -v) keeps the
    time the batch started: a result older than it is from an earlier
    batch."""

    # What the batch says of a dataset, in the order of its messages.
    SEARCH = SEARCH.encode()
    SEARCH_END = SEARCH_END.encode()
    FAILURES = tuple(f.encode() for f in SHELX_FAILURES)
    REFINED = None  # the outcome of a dataset that met no failure

    def __init__(self, path, size, mtime_ns, outcomes):
        self.path = path
        self.started_ns = mtime_ns if size == 0 else None
        self.outcomes = outcomes  # name (bytes) -> None or the failure
        when = datetime.datetime.fromtimestamp(mtime_ns / 1e9)
        self.describe = "the batch of %s (%s %s)" % (
            path, "started" if size == 0 else "last written",
            when.strftime("%Y-%m-%d %H:%M:%S"))

    @classmethod
    def read(cls, path, names=None):
        """The batch whose log is path, or None when there is no such file;
        names (a set of names as bytes), when given, are the datasets whose
        outcomes are kept. Raises OSError when it cannot be read."""
        st = _stat(path)
        if st is None:
            return None
        outcomes, current = {}, []  # current: the names of the dataset
        # A "Search for" message whose path holds a line feed (in the
        # dataset's name) goes on over the next lines, as an scxbatch that
        # does not keep messages on one line writes it: they are joined to
        # it up to the line that ends the message.
        search = None
        with open(path, "rb") as f:
            for raw in _log_lines(f) if st.st_size else ():
                line = raw.rstrip(b"\r")
                if search is not None:
                    search += b"\n" + raw
                    if line.endswith(cls.SEARCH_END):
                        line, search = search.rstrip(b"\r"), None
                    elif len(search) > MAX_MESSAGE_BYTES:
                        search = None
                if line.startswith(cls.SEARCH) and \
                        line.endswith(cls.SEARCH_END):
                    where = line[len(cls.SEARCH):-len(cls.SEARCH_END)]
                    current = [n for n in _logged_names(
                        where.rsplit(b"/", 1)[-1])
                        if names is None or n in names]
                    for n in current:
                        outcomes[n] = cls.REFINED
                    continue
                if line.startswith(cls.SEARCH):
                    search = raw
                if current and line.startswith(cls.FAILURES):
                    for n in current:
                        if outcomes[n] is cls.REFINED:
                            outcomes[n] = line.decode("utf-8", "replace")
        return cls(path, st.st_size, st.st_mtime_ns, outcomes)

    def missed(self, name, res):
        """Why the result res (an os.stat) of dataset name is not from this
        batch, or None when it is."""
        if self.started_ns is not None:
            if res.st_mtime_ns < self.started_ns:
                return "its .res is older than %s" % self.describe
            return None
        outcome = self.outcomes.get(os.fsencode(name), "not in the log")
        if outcome is self.REFINED:
            return None
        return "%s did not write its .res: %s" % (self.describe, outcome)


# Where scxbatch keeps the log of a batch: <top>/<program>.log, the program
# being scxbatch (scxbatch.exe when started so on Windows).
LOG_NAMES = ("scxbatch.log", "scxbatch.exe.log")


def last_batch(top, log=None, names=None):
    """The last batch over top: from the log given, else from the newest of
    LOG_NAMES in top; None without a log. names, when given, are the
    datasets (str) whose outcomes matter. Raises InputError when a log
    cannot be read."""
    paths = [log] if log is not None else [
        os.path.join(top, n) for n in LOG_NAMES]
    if names is not None:
        names = {os.fsencode(n) for n in names}
    batches = []
    for path in paths:
        try:
            batch = Batch.read(path, names)
        except OSError as e:
            raise InputError("cannot read the log %s: %s"
                             % (path, getattr(e, "strerror", None) or e))
        if batch is None and log is not None:
            raise InputError("cannot read the log %s: no such file" % log)
        if batch is not None:
            batches.append((os.stat(path).st_mtime_ns, batch))
    return max(batches, key=lambda b: b[0])[1] if batches else None
