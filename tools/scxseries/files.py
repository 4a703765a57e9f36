"""Files in and out, safely: inputs that are regular files (or standard
input), outputs written whole or not at all, and no output that is one of
the run's inputs or another output of the same run.

Names of files and datasets are str as os gives them: bytes that are not
UTF-8 are held as lone surrogates (surrogateescape) and become the same
bytes again when written (see to_bytes).
"""

import codecs
import errno
import os
import stat
import sys
import tempfile

from scxseries import layout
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


# The control characters that a message never writes as they are (NUL,
# escape sequences, a carriage return that would overwrite the line): all
# of C0 and C1 but the tab and the line feed, and DEL.
_CONTROL = "".join(map(chr, [*range(0x09), *range(0x0b, 0x20),
                             *range(0x7f, 0xa0)]))
_CONTROL_ESCAPED = {ord(c): "\\x%02x" % ord(c) for c in _CONTROL}


def visible(text):
    """A message as the terminal is given it: printable, and every control
    character but the tab and the line feed written \\xNN."""
    return printable(text).translate(_CONTROL_ESCAPED)


def table_name(name):
    """A name as a text table writes it: as it is, unless it holds a line
    feed or a carriage return, which would break the row; such a name is
    written with them as \\n and \\r and each backslash doubled."""
    if "\n" not in name and "\r" not in name:
        return name
    return name.replace("\\", "\\\\").replace("\n", "\\n").replace(
        "\r", "\\r")


# Above the header of a table that holds a name with a line feed or a
# carriage return (see table_name).
NAME_NOTE = ("identifiers with a line feed or carriage return are written "
             "with \\n and \\r for them and \\\\ for each backslash")


def message_name(name):
    """A name, or a path that holds one, as a message writes it: on one
    line as a text table writes it (table_name), the bytes that are not
    UTF-8 and the other control characters (an escape sequence) as \\xNN."""
    return visible(table_name(name))


def table_names(names):
    """(the names as a text table writes them, whether any of them had to
    be escaped); a table whose names were escaped carries NAME_NOTE."""
    written = [table_name(n) for n in names]
    return written, written != list(names)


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


def check_outputs(outputs, inputs=(), work_top=None, datasets=None):
    """Refuses, before anything is written, an output that is one of the
    inputs, the same file as another output, or lies in a dataset's work
    directory under work_top. outputs and inputs are (option, path) pairs
    (option None for a positional argument); "-" and None are skipped,
    an empty name is refused. datasets are those under work_top when the
    caller has listed them (layout.datasets), else they are listed here
    when needed.

    Every file under a dataset's work directory may be read (the CIFs,
    the .res and .lst, SHELXL's CIF in shelxl/), so none of them is ever
    an output, by whatever path or link it is reached: neither a path
    that leads into a work directory or one of its subdirectories nor a
    file that is one of theirs (the same device and inode)."""
    seen = []
    for option, path in inputs:
        if path is not None and path != "-":
            seen.append((option, path, identity(path), "input"))
    for option, path in outputs:
        if path is None or path == "-":
            continue
        check_name(option or "output", path)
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
            _check_work(option or "output", path, work_top, datasets)
        seen.append((option, path, mine, "output"))


def check_name(option, path):
    """Refuses an empty file name: it names no file (and standard output
    is what leaving the option out gives)."""
    if path == "":
        raise InputError("%s '': the file name is empty: refused, nothing "
                         "written" % option)


def _check_work(option, path, top, datasets=None):
    """Refuses an output in a dataset's work directory under top (see
    check_outputs)."""
    dataset = work_dataset(path, top, datasets)
    if dataset is not None:
        raise InputError(
            "%s %s is in the work directory of dataset %s: scxseries does "
            "not write there" % (option, message_name(path),
                                 message_name(dataset)))
    found = _work_file(path, top, datasets)
    if found is not None:
        raise InputError(
            "%s %s is the same file as %s in the work directory of dataset "
            "%s: scxseries does not write there" % (
                option, message_name(path), message_name(found[1]),
                message_name(found[0])))


def _resolved(path):
    return os.path.normcase(os.path.realpath(path))


def work_dataset(path, top, datasets=None):
    """The name of the dataset under top in whose work directory
    (NAME/struct/tmp) or one of its subdirectories the file path lies,
    links followed, or None: by the resolved path, and by the identity of
    the work directories (one that is a link to elsewhere). datasets are
    those under top, None to list them."""
    resolved = _resolved(path)
    try:
        parts = os.path.relpath(resolved, _resolved(top)).split(os.sep)
    except ValueError:  # another drive
        parts = [os.pardir]
    depth = len(layout.WORK_DIR)
    if parts[0] != os.pardir and len(parts) > depth + 1 and tuple(
            parts[1:depth + 1]) == tuple(os.path.normcase(p)
                                         for p in layout.WORK_DIR):
        return parts[0]
    folders = set()  # the directories that hold path, as (device, inode)
    folder = os.path.dirname(resolved)
    while True:
        try:
            st = os.stat(folder)
            folders.add((st.st_dev, st.st_ino))
        except OSError:
            pass
        up = os.path.dirname(folder)
        if up == folder:
            break
        folder = up
    for dataset in _datasets(top, datasets):
        try:
            st = os.stat(dataset.work)
        except OSError:
            continue
        if (st.st_dev, st.st_ino) in folders:
            return dataset.name
    return None


def _datasets(top, listed=None):
    """The datasets under top (those listed, when given); none when top
    cannot be read (the subcommand says so when it reads them)."""
    if listed is not None:
        return listed
    try:
        return layout.datasets(top)
    except InputError:
        return []


def _work_file(path, top, datasets=None):
    """(dataset name, path) of a file in a dataset's work directory under
    top or in one of its subdirectories (links followed) that is the same
    file as path, or None. Only an existing regular file can be one.
    datasets are those under top, None to list them."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    if not stat.S_ISREG(st.st_mode):
        return None
    for dataset in _datasets(top, datasets):
        found = _find_file(dataset.work, st.st_dev, st.st_ino)
        if found is not None:
            return dataset.name, found
    return None


def _find_file(folder, device, inode):
    """The path of the file (device, inode) under folder, its
    subdirectories and links followed (each directory once), or None."""
    pending, done = [folder], set()
    while pending:
        current = pending.pop()
        try:
            st = os.stat(current)
            if (st.st_dev, st.st_ino) in done:
                continue
            done.add((st.st_dev, st.st_ino))
            with os.scandir(current) as it:
                entries = list(it)
        except OSError:
            continue
        for entry in entries:
            try:
                if entry.is_dir():
                    pending.append(entry.path)
                    continue
                # A file that is not a link lies on its directory's
                # device: its inode alone rules most files out.
                if not entry.is_symlink() and entry.inode() != inode:
                    continue
                found = entry.stat()
            except OSError:
                continue
            if (found.st_dev, found.st_ino) == (device, inode):
                return entry.path
    return None


# --- outputs ------------------------------------------------------------------

def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_file(path, data):
    """Writes the bytes data to path whole or not at all: into a temporary
    file beside it, renamed into place, so that a failed write leaves an
    existing file as it was. A path that is a device or a FIFO
    (/dev/null) is written directly, one that names standard output or
    standard error (/dev/stdout, /dev/fd/1) through the stream itself,
    where it stands (`>> notes.txt` appends, a pipe is a pipe). Raises
    InputError."""
    fd = standard_stream(path)
    if fd is not None:
        _write_stream(sys.stdout if fd == 1 else sys.stderr, data, path)
        return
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
            _write_all(lambda view: os.write(fd, view), data, fd)
        finally:
            os.close(fd)
    except OSError as e:
        raise InputError("cannot write %s: %s" % (path, _reason(e)))


def write_stdout(data):
    """Writes bytes (or text) to standard output and flushes it; raises
    InputError when it cannot be written (closed, a closed pipe, a full
    disk)."""
    _write_stream(sys.stdout, data, STDOUT)


def _write_stream(stream, data, name):
    """Writes bytes (or text) to a standard stream, every byte of it, and
    flushes it; name is the stream's in a message."""
    if stream is None:
        raise InputError("cannot write %s: it is closed" % name)
    try:
        buffer = getattr(stream, "buffer", None)
        if buffer is None:  # a text stream without bytes (tests)
            stream.write(data.decode("utf-8", "surrogateescape")
                         if isinstance(data, bytes) else data)
        else:
            stream.flush()
            # Unbuffered (python3 -u, PYTHONUNBUFFERED), the stream's
            # buffer is the raw file, whose write may take only part of
            # the bytes (a pipe whose reader went away): the rest is
            # written again, and that write fails.
            _write_all(buffer.write, to_bytes(data) if isinstance(data, str)
                       else data, _fileno(buffer))
            buffer.flush()
        stream.flush()
    except (OSError, ValueError) as e:
        raise InputError("cannot write %s: %s" % (name, _reason(e)))


def _fileno(stream):
    try:
        return stream.fileno()
    except (OSError, ValueError, AttributeError):
        return None


def _write_all(write, data, fd=None):
    """Calls write with what is left of data until all of it is written;
    write returns how many bytes it took (None: none, the file descriptor
    fd being non-blocking and full). Raises OSError."""
    view = memoryview(data).cast("B")
    while view:
        taken = write(view)
        if taken is None and fd is not None:
            import select
            select.select([], [fd], [])  # until it takes more
            continue
        if not taken:
            raise OSError(errno.EIO, "the write took no bytes")
        view = view[taken:]


def standard_stream(path):
    """1 or 2 when path names standard output or standard error
    (/dev/stdout, /dev/stderr, /dev/fd/1, /proc/self/fd/1, or a link to
    one of them) or is the file that one of them writes to, else None."""
    names = {"/dev/stdout": 1, "/dev/stderr": 2}
    for folder in ("/dev/fd", "/proc/self/fd", "/proc/thread-self/fd",
                   "/proc/%d/fd" % os.getpid()):
        names.update({folder + "/1": 1, folder + "/2": 2})
    current = path
    for _ in range(40):  # at most as many links as the system follows
        current = os.path.normpath(os.path.abspath(current))
        if current in names:
            return names[current]
        try:
            current = os.path.join(os.path.dirname(current),
                                   os.readlink(current))
        except (OSError, ValueError):
            break
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    for fd, stream in ((1, sys.stdout), (2, sys.stderr)):
        if _fileno(stream) == fd:
            try:
                theirs = os.fstat(fd)
            except OSError:
                continue
            if (theirs.st_dev, theirs.st_ino) == (st.st_dev, st.st_ino):
                return fd
    return None


def write_output(data, path):
    """Writes bytes or text to the file path, or to standard output for
    None."""
    if isinstance(data, str):
        data = to_bytes(data)
    if path is None:
        write_stdout(data)
    else:
        write_file(path, data)
