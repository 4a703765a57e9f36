"""Files in and out, safely: inputs that are regular files (or standard
input), outputs written whole or not at all, and no output that is one of
the run's inputs or another output of the same run.

Names of files and datasets are str as os gives them: bytes that are not
UTF-8 are held as lone surrogates (surrogateescape) and become the same
bytes again when written (see to_bytes).
"""

import codecs
import os
import stat
import sys
import tempfile

from scxseries.errors import InputError

# What messages call standard input and output.
STDIN = "standard input"
STDOUT = "standard output"


def _reason(e):
    return getattr(e, "strerror", None) or str(e)


# --- names as bytes -----------------------------------------------------------

def to_bytes(text):
    """Text as UTF-8, a name's bytes that are not UTF-8 as they were."""
    return text.encode("utf-8", "surrogateescape")


def _escape_bytes(error):
    """Codec error handler "scxseries-escape": a byte that is not UTF-8
    (held as a lone surrogate) becomes the text \\xNN."""
    bad = error.object[error.start:error.end]
    return "".join("\\x%02x" % (ord(c) - 0xDC00 if 0xDC80 <= ord(c) <= 0xDCFF
                                else ord(c)) for c in bad), error.end


codecs.register_error("scxseries-escape", _escape_bytes)


def printable(text):
    """A name for a page or a message: the bytes that are not UTF-8 written
    \\xNN, so that the result is valid text."""
    return text.encode("utf-8", "scxseries-escape").decode("utf-8")


def table_name(name):
    """A name as a text table writes it: as it is, unless it holds a line
    feed or a carriage return, which would break the row; such a name is
    written with them as \\n and \\r and each backslash doubled."""
    if "\n" not in name and "\r" not in name:
        return name
    return name.replace("\\", "\\\\").replace("\n", "\\n").replace(
        "\r", "\\r")


# --- inputs -------------------------------------------------------------------

def check_input(path, what=None):
    """Raises InputError unless path is "-" or a regular file (a FIFO, a
    device or a directory would block or make no sense); what names the
    option in the message."""
    if path == "-":
        return
    where = "%s %s" % (what, path) if what else path
    try:
        st = os.stat(path)
    except OSError as e:
        raise InputError("cannot read %s: %s" % (where, _reason(e)))
    if not stat.S_ISREG(st.st_mode):
        raise InputError("cannot read %s: not a regular file" % where)


def read_bytes(path, what=None):
    """(bytes, source) of a regular file or of standard input for "-";
    source is the name that messages use."""
    check_input(path, what)
    if path == "-":
        if sys.stdin is None:
            raise InputError("cannot read standard input: it is closed")
        stream = getattr(sys.stdin, "buffer", None)
        try:
            if stream is None:
                return to_bytes(sys.stdin.read()), STDIN
            return stream.read(), STDIN
        except (OSError, ValueError) as e:
            raise InputError("cannot read standard input: %s" % _reason(e))
    try:
        with open(path, "rb") as f:
            return f.read(), path
    except OSError as e:
        raise InputError("cannot read %s: %s" % (path, _reason(e)))


# --- the same file ------------------------------------------------------------

def identity(path):
    """What tells two paths to be the same file: (device, inode) of an
    existing file (links followed), else its resolved absolute path."""
    try:
        st = os.stat(path)
        return ("inode", st.st_dev, st.st_ino)
    except OSError:
        return ("path", os.path.normcase(os.path.realpath(path)))


def _same(a, b):
    if a[0] == b[0]:
        return a == b
    return False


def check_outputs(outputs, inputs=(), work_top=None):
    """Refuses, before anything is written, an output that is one of the
    inputs, the same file as another output, or lies in a dataset's work
    directory under work_top. outputs and inputs are (option, path) pairs
    (option None for a positional argument); "-" and None are skipped."""
    seen = []
    for option, path in inputs:
        if path is not None and path != "-":
            seen.append((option, path, identity(path), "input"))
    for option, path in outputs:
        if path is None or path == "-":
            continue
        mine = identity(path)
        for other, other_path, their, kind in seen:
            if _same(mine, their) or (
                    mine[0] != their[0]
                    and _resolved(path) == _resolved(other_path)):
                raise InputError(
                    "%s %s is the same file as the %s %s%s: refused, "
                    "nothing written" % (
                        option or "output", path, kind,
                        (other + " ") if other else "", other_path))
        if work_top is not None:
            dataset = work_dataset(path, work_top)
            if dataset is not None:
                raise InputError(
                    "%s %s is in the work directory of dataset %s: "
                    "scxseries does not write there" % (
                        option or "output", path, printable(dataset)))
        seen.append((option, path, mine, "output"))


def _resolved(path):
    return os.path.normcase(os.path.realpath(path))


def work_dataset(path, top):
    """The name of the dataset under top in whose work directory
    (NAME/struct/tmp) the file path lies, or None."""
    from scxseries import tree  # tree reads; it does not need this module
    parent = _resolved(os.path.dirname(os.path.abspath(path)))
    head = parent
    tail = []
    for _ in tree.WORK_DIR:
        head, part = os.path.split(head)
        tail.insert(0, part)
    if tuple(tail) != tuple(os.path.normcase(p) for p in tree.WORK_DIR):
        return None
    root, name = os.path.split(head)
    if root != _resolved(top):
        return None
    return name


# --- outputs ------------------------------------------------------------------

def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_file(path, data):
    """Writes the bytes data to path whole or not at all: into a temporary
    file beside it, renamed into place, so that a failed write leaves an
    existing file as it was. A path that is a device or a FIFO
    (/dev/null) is written directly. Raises InputError."""
    target = os.path.realpath(path) if os.path.islink(path) else path
    try:
        st = os.stat(target)
    except OSError:
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        if stat.S_ISDIR(st.st_mode):
            raise InputError("cannot write %s: it is a directory" % path)
        _write_special(path, target, data, st)
        return
    folder = os.path.dirname(os.path.abspath(target))
    try:
        fd, temporary = tempfile.mkstemp(
            dir=folder, prefix="." + os.path.basename(target) + ".",
            suffix=".tmp")
    except OSError as e:
        raise InputError("cannot write %s: %s" % (path, _reason(e)))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        mode = (stat.S_IMODE(st.st_mode) if st is not None
                else 0o666 & ~_umask())
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException as e:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise InputError("cannot write %s: %s" % (path, _reason(e)))
        raise


def _write_special(path, target, data, st):
    flags = os.O_WRONLY
    if stat.S_ISFIFO(st.st_mode):
        flags |= os.O_NONBLOCK  # no reader: ENXIO at once, not a hang
    try:
        fd = os.open(target, flags)
        try:
            if flags & os.O_NONBLOCK:
                os.set_blocking(fd, True)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
    except OSError as e:
        raise InputError("cannot write %s: %s" % (path, _reason(e)))


def write_stdout(data):
    """Writes bytes (or text) to standard output and flushes it; raises
    InputError when it cannot be written (closed, a closed pipe, a full
    disk)."""
    stream = sys.stdout
    if stream is None:
        raise InputError("cannot write standard output: it is closed")
    try:
        buffer = getattr(stream, "buffer", None)
        if buffer is None:  # a text stream without bytes (tests)
            stream.write(data.decode("utf-8", "surrogateescape")
                         if isinstance(data, bytes) else data)
        else:
            stream.flush()
            buffer.write(to_bytes(data) if isinstance(data, str) else data)
            buffer.flush()
        stream.flush()
    except (OSError, ValueError) as e:
        raise InputError("cannot write standard output: %s" % _reason(e))


def write_output(data, path):
    """Writes bytes or text to the file path, or to standard output for
    None."""
    if isinstance(data, str):
        data = to_bytes(data)
    if path is None:
        write_stdout(data)
    else:
        write_file(path, data)
