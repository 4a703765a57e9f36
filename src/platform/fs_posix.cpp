// Files and directories on POSIX systems (see fs.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format.h"
#include "paths.h"
#include "platform/fs.h"

namespace platform {

namespace {

Error sysError(const char* op, const std::string& path, int code) {
    return errorf("%s %s: %s", op, path, std::strerror(code));
}

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_), owned_(other.owned_), name_(std::move(other.name_)) {
    other.handle_ = kNone;
    other.owned_ = false;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (owned_ && handle_ != kNone) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        owned_ = other.owned_;
        name_ = std::move(other.name_);
        other.handle_ = kNone;
        other.owned_ = false;
    }
    return *this;
}

File::~File() {
    if (owned_ && handle_ != kNone) ::close(static_cast<int>(handle_));
}

File File::standardOutput() {
    File f;
    f.handle_ = STDOUT_FILENO;
    f.name_ = "standard output";
    return f;
}

File File::standardError() {
    File f;
    f.handle_ = STDERR_FILENO;
    f.name_ = "standard error";
    return f;
}

Error File::openRead(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return sysError("open", path, errno);
    *this = File();
    handle_ = fd;
    owned_ = true;
    name_ = path;
    return Error();
}

Error File::create(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return sysError("open", path, errno);
    *this = File();
    handle_ = fd;
    owned_ = true;
    name_ = path;
    return Error();
}

namespace {

// Opens path for a file that the program found itself: with O_NONBLOCK, so
// that a FIFO without a writer cannot hold the open, and O_NOCTTY; fstat
// settles after the open that the descriptor is a regular file, else it is
// closed again. For writing, a name that is already known not to be a
// regular file is not opened at all, since opening a device for writing may
// act on it, and the descriptor is made blocking again. A descriptor kept
// only for reading stays as it is: O_NONBLOCK has no effect on reading a
// regular file, and the batch walk saves two system calls per dataset.
Error openRegular(const std::string& path, int flags, int& fd) {
    fd = -1;
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    struct stat st;
    if (writing && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return errorf("open %s: not a regular file", path);
    int got;
    do {
        got = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return sysError("open", path, errno);
    if (::fstat(got, &st) != 0) {
        int code = errno;
        ::close(got);
        return sysError("stat", path, code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(got);
        return errorf("open %s: not a regular file", path);
    }
    int status = writing ? ::fcntl(got, F_GETFL) : 0;
    if (writing && (status < 0 || ::fcntl(got, F_SETFL, status & ~O_NONBLOCK) != 0)) {
        int code = errno;
        ::close(got);
        return sysError("fcntl", path, code);
    }
    fd = got;
    return Error();
}

}  // namespace

Error File::openReadRegular(const std::string& path) {
    int fd;
    if (Error e = openRegular(path, O_RDONLY, fd)) return e;
    *this = File();
    handle_ = fd;
    owned_ = true;
    name_ = path;
    return Error();
}

Error File::createRegular(const std::string& path) {
    // Truncated only once it is known to be a regular file.
    int fd;
    if (Error e = openRegular(path, O_RDWR | O_CREAT, fd)) return e;
    if (::ftruncate(fd, 0) != 0) {
        int code = errno;
        ::close(fd);
        return sysError("truncate", path, code);
    }
    *this = File();
    handle_ = fd;
    owned_ = true;
    name_ = path;
    return Error();
}

Error File::read(char* buf, size_t cap, size_t& got) {
    got = 0;
    ssize_t n;
    do {
        n = ::read(static_cast<int>(handle_), buf, cap);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return sysError("read", name_, errno);
    got = static_cast<size_t>(n);
    return Error();
}

Error File::write(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write", name_, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
}

Error File::close() {
    if (handle_ == kNone) return Error();
    int fd = static_cast<int>(handle_);
    handle_ = kNone;
    owned_ = false;
    if (::close(fd) != 0 && errno != EINTR) return sysError("close", name_, errno);
    return Error();
}

namespace {

// Calls visit(name, type) for every entry but "." and "..", type being the
// entry's d_type (DT_UNKNOWN where the file system gives none).
template <class Visit>
Error eachEntry(const std::string& path, Visit visit) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return sysError("open", path, errno);
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) break;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        visit(n, e->d_type);
    }
    int code = errno;
    ::closedir(d);
    if (code != 0) return sysError("readdirent", path, code);
    return Error();
}

}  // namespace

Error readNames(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    return eachEntry(path, [&](const char* name, unsigned char) { names.emplace_back(name); });
}

Error visitDir(const std::string& path, const std::function<void(std::string_view name, bool isDir)>& visit) {
    return eachEntry(path, [&](const char* name, unsigned char type) {
        bool dir = type == DT_DIR;
        if (type == DT_UNKNOWN) {
            // No type from the file system: examine the entry itself, not
            // what a link points at.
            struct stat st;
            std::string full = path + "/" + name;
            dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        visit(name, dir);
    });
}

Error listDir(const std::string& path, std::vector<DirEntry>& entries) {
    entries.clear();
    // DT_LNK is not DT_DIR: a link counts as no directory, as lstat says.
    Error e = visitDir(path, [&](std::string_view name, bool dir) { entries.push_back(DirEntry{std::string(name), dir}); });
    if (e) {
        entries.clear();
        return e;
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return Error();
}

namespace {

FileId idOf(const struct stat& st) {
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

bool fileId(const std::string& path, FileId& id) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    id = idOf(st);
    return true;
}

bool standardOutputId(FileId& id) {
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) != 0) return false;
    id = idOf(st);
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

Error renameFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errorf("rename %s %s: %s", from, to, std::strerror(errno));
    return Error();
}

Error renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Error();
    int code = errno;
    if (code == EINVAL || code == ENOSYS) {
        // A file system without the flag: a second name, then the first one
        // goes. link never replaces a name; it fails where the file system
        // has no hard links, and then the test and the rename are two steps.
        if (::link(from.c_str(), to.c_str()) == 0) {
            if (::unlink(from.c_str()) == 0) return Error();
            code = errno;
            ::unlink(to.c_str());
        } else if (errno == EEXIST) {
            code = EEXIST;
        } else if (exists(to)) {
            code = EEXIST;
        } else if (::rename(from.c_str(), to.c_str()) == 0) {
            return Error();
        } else {
            code = errno;
        }
    }
    return errorf("rename %s %s: %s", from, to, std::strerror(code));
}

Error removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
    return Error();
}

Error makeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return Error();
    int code = errno;
    struct stat st;
    if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return sysError("mkdir", path, code);
}

Error absolutePath(const std::string& path, std::string& out) {
    if (!path.empty() && path[0] == '/') {
        out = cleanPath(path);
        return Error();
    }
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) return sysError("getwd", path, errno);
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    out = joinPath({cwd, path});
    return Error();
}

std::string cleanPlatformPath(std::string_view path) { return cleanPath(path); }

char pathSeparator() { return '/'; }

bool isPathSeparator(char c) { return c == '/'; }

size_t volumeNameLength(std::string_view) { return 0; }

}  // namespace platform
