// Files and directories on Windows, through the UTF-16 calls (see fs.h).
#include <windows.h>

#include <algorithm>

#include "format.h"
#include "paths.h"
#include "platform/fs.h"
#include "platform/win32_text.h"

namespace platform {

using win32::errorText;
using win32::narrow;
using win32::wide;

namespace {

// Builds the error text as "operation path: message", with the message being what errorText gives
// for the Windows error code.
Error sysError(const char* op, const std::string& path, DWORD code) {
    return errorf("%s %s: %s", op, path, errorText(code));
}

// handle_ keeps the HANDLE as an integer; kNone (-1) has the same bits as INVALID_HANDLE_VALUE, so
// an unopened File and a failed open look alike.
HANDLE toHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Both "/" and "\\" count, on the UTF-16 form of a path, when deciding whether a directory search
// pattern still needs a separator.
bool isSep(wchar_t c) { return c == L'/' || c == L'\\'; }

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_), owned_(other.owned_), name_(std::move(other.name_)) {
    other.handle_ = kNone;
    other.owned_ = false;
}

// The handle held now is closed before the other's is taken; the self-move test keeps a File from
// closing the very handle it would then keep.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (owned_ && handle_ != kNone) CloseHandle(toHandle(handle_));
        handle_ = other.handle_;
        owned_ = other.owned_;
        name_ = std::move(other.name_);
        other.handle_ = kNone;
        other.owned_ = false;
    }
    return *this;
}

File::~File() {
    if (owned_ && handle_ != kNone) CloseHandle(toHandle(handle_));
}

// Not owned, so neither the destructor nor a move assignment closes it; only an explicit close()
// does.
File File::standardOutput() {
    File f;
    f.handle_ = reinterpret_cast<intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
    f.name_ = "standard output";
    return f;
}

File File::standardError() {
    File f;
    f.handle_ = reinterpret_cast<intptr_t>(GetStdHandle(STD_ERROR_HANDLE));
    f.name_ = "standard error";
    return f;
}

// An empty path never reaches CreateFileW and is reported as a missing file. The sharing flags let
// other processes read, write, rename or delete the file while it is open. The assignment from
// File() closes any handle held before.
Error File::openRead(const std::string& path) {
    HANDLE h = path.empty() ? INVALID_HANDLE_VALUE
                            : CreateFileW(wide(path).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return sysError("open", path, path.empty() ? ERROR_FILE_NOT_FOUND : GetLastError());
    *this = File();
    handle_ = reinterpret_cast<intptr_t>(h);
    owned_ = true;
    name_ = path;
    return Error();
}

// CREATE_ALWAYS empties an existing file or makes a new one; an empty path is reported as a
// missing path. Unlike openRead, other processes may not delete or rename the file while it is
// open.
Error File::create(const std::string& path) {
    HANDLE h = path.empty() ? INVALID_HANDLE_VALUE
                            : CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return sysError("open", path, path.empty() ? ERROR_PATH_NOT_FOUND : GetLastError());
    *this = File();
    handle_ = reinterpret_cast<intptr_t>(h);
    owned_ = true;
    name_ = path;
    return Error();
}

namespace {

Error notRegular(const std::string& path) { return errorf("open %s: not a regular file", path); }

// Opens path for a file that the program found itself; the handle is kept
// only for a file on disk, not a directory, pipe, console or other device.
Error openRegular(const std::string& path, DWORD access, DWORD disposition, HANDLE& out) {
    out = INVALID_HANDLE_VALUE;
    if (path.empty()) return sysError("open", path, ERROR_FILE_NOT_FOUND);
    std::wstring w = wide(path);
    DWORD attributes = GetFileAttributesW(w.c_str());
    // A directory is refused by its attributes before any open, with the same "not a regular file"
    // text as the other kinds.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return notRegular(path);
    // Others may delete or rename the file only while it is open for reading alone.
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (access == GENERIC_READ ? FILE_SHARE_DELETE : 0);
    HANDLE h = CreateFileW(w.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return sysError("open", path, GetLastError());
    // Pipes, consoles and other devices pass the attribute test; only the type of the opened
    // handle tells them apart, and the handle is closed again.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return notRegular(path);
    }
    out = h;
    return Error();
}

}  // namespace

Error File::openReadRegular(const std::string& path) {
    HANDLE h;
    if (Error e = openRegular(path, GENERIC_READ, OPEN_EXISTING, h)) return e;
    *this = File();
    handle_ = reinterpret_cast<intptr_t>(h);
    owned_ = true;
    name_ = path;
    return Error();
}

Error File::createRegular(const std::string& path) {
    // Truncated only once it is known to be a file on disk.
    HANDLE h;
    // OPEN_ALWAYS neither fails on an existing file nor empties it; SetEndOfFile at the new
    // handle's position 0 then cuts it to zero bytes, so nothing is lost when the file turns out
    // not to be on disk.
    if (Error e = openRegular(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, h)) return e;
    if (!SetEndOfFile(h)) {
        DWORD code = GetLastError();
        CloseHandle(h);
        return sysError("truncate", path, code);
    }
    *this = File();
    handle_ = reinterpret_cast<intptr_t>(h);
    owned_ = true;
    name_ = path;
    return Error();
}

Error File::read(char* buf, size_t cap, size_t& got) {
    got = 0;
    DWORD n = 0;
    // ReadFile takes a 32-bit count, so cap is clamped to 1 GiB: a request for 5 GiB reads at most
    // 1 GiB, and the caller reads again.
    DWORD want = static_cast<DWORD>(std::min<size_t>(cap, 1u << 30));
    if (!ReadFile(toHandle(handle_), buf, want, &n, nullptr)) {
        DWORD code = GetLastError();
        // A pipe whose writer has closed, and the end of the file, end the data without error,
        // with got left at 0.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return Error();
        return sysError("read", name_, code);
    }
    got = n;
    return Error();
}

Error File::write(std::string_view data) {
    while (!data.empty()) {
        DWORD n = 0;
        // The same 1 GiB clamp, applied to each chunk; the loop writes the rest.
        DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        if (!WriteFile(toHandle(handle_), data.data(), want, &n, nullptr)) return sysError("write", name_, GetLastError());
        // A write that succeeds but takes no bytes would never end the loop, so it is reported as
        // a write fault.
        if (n == 0) return sysError("write", name_, ERROR_WRITE_FAULT);
        data.remove_prefix(n);
    }
    return Error();
}

// The handle is forgotten before CloseHandle, so even a failed close leaves the File closed; a
// standard stream's handle is closed too.
Error File::close() {
    if (handle_ == kNone) return Error();
    HANDLE h = toHandle(handle_);
    handle_ = kNone;
    owned_ = false;
    if (!CloseHandle(h)) return sysError("close", name_, GetLastError());
    return Error();
}

namespace {

// Calls visit(name, attributes) for every entry but "." and "..".
template <class Visit>
Error eachEntry(const std::string& path, Visit visit) {
    if (path.empty()) return sysError("open", path, ERROR_PATH_NOT_FOUND);
    std::wstring pattern = wide(path);
    // A drive letter alone ("C:") names that drive's current directory, not
    // its root: no separator goes before the "*".
    bool driveOnly = path.size() == 2 && volumeNameLength(path) == 2;
    if (!driveOnly && !isSep(pattern.back())) pattern += L'\\';
    pattern += L'*';
    // One search gives every entry's name and attributes, without a further
    // call per entry; large fetches cut the round trips on network shares.
    WIN32_FIND_DATAW data;
    // FindExInfoBasic asks for no short names, which nothing here uses.
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // When the very first search fails with "file not found", the directory has no entries at
        // all, and the listing is empty rather than an error.
        if (code == ERROR_FILE_NOT_FOUND) return Error();  // an empty directory (no "." in a drive root)
        return sysError("open", path, code);
    }
    do {
        std::wstring_view n = data.cFileName;
        // continue in this do-while still goes through FindNextFileW, so skipping "." and ".."
        // does not end the loop.
        if (n == L"." || n == L"..") continue;
        visit(narrow(n), data.dwFileAttributes);
    } while (FindNextFileW(h, &data));
    // The loop ends when FindNextFileW fails; only "no more files" is a normal end, any other code
    // is reported after the search is closed.
    DWORD code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return sysError("readdir", path, code);
    return Error();
}

}  // namespace

// Every entry is kept, directories and links included, in the order the search gives.
Error readNames(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    return eachEntry(path, [&](std::string name, DWORD) { names.push_back(std::move(name)); });
}

namespace {

// Symbolic links and junctions are reparse points: not directories here.
bool isDirectory(DWORD attrs) { return (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT); }

}  // namespace

Error visitDir(const std::string& path, const std::function<void(std::string_view name, bool isDir)>& visit) {
    return eachEntry(path, [&](std::string name, DWORD attrs) { visit(name, isDirectory(attrs)); });
}

// A failure part-way clears what was gathered. The sort compares the UTF-8 bytes, so "B" comes
// before "a".
Error listDir(const std::string& path, std::vector<DirEntry>& entries) {
    entries.clear();
    Error e = eachEntry(path, [&](std::string name, DWORD attrs) {
        entries.push_back(DirEntry{std::move(name), isDirectory(attrs)});
    });
    if (e) {
        entries.clear();
        return e;
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return Error();
}

namespace {

bool idOfHandle(HANDLE h, FileId& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || h == nullptr || !GetFileInformationByHandle(h, &info)) return false;
    // The index is put together from its two 32-bit halves: high 1 and low 2 give 0x100000002.
    id = FileId{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

}  // namespace

bool fileId(const std::string& path, FileId& id) {
    // No access asked for: the file's attributes only. Backup semantics
    // let a directory be opened too.
    HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A name that cannot be opened, even for attributes only, has no id.
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = idOfHandle(h, id);
    CloseHandle(h);
    return ok;
}

// False for a missing handle and for one that GetFileInformationByHandle cannot describe.
bool standardOutputId(FileId& id) { return idOfHandle(GetStdHandle(STD_OUTPUT_HANDLE), id); }

bool exists(const std::string& path) {
    // An empty path is never passed to the system and counts as absent.
    return !path.empty() && GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// With MOVEFILE_REPLACE_EXISTING a file already named to is replaced.
Error renameFile(const std::string& from, const std::string& to) {
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return errorf("rename %s %s: %s", from, to, errorText(GetLastError()));
    return Error();
}

Error renameNoReplace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing name is an error.
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0))
        return errorf("rename %s %s: %s", from, to, errorText(GetLastError()));
    return Error();
}

Error removeFile(const std::string& path) {
    if (!DeleteFileW(wide(path).c_str())) return sysError("remove", path, GetLastError());
    return Error();
}

// ERROR_ALREADY_EXISTS is no error only when the name is a directory; a file of that name still
// fails with the creation's own error code.
Error makeDir(const std::string& path) {
    if (CreateDirectoryW(wide(path).c_str(), nullptr)) return Error();
    DWORD code = GetLastError();
    DWORD attrs = GetFileAttributesW(wide(path).c_str());
    if (code == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return Error();
    return sysError("mkdir", path, code);
}

// An empty path is taken as ".", the current directory.
Error absolutePath(const std::string& path, std::string& out) {
    std::wstring w = wide(path.empty() ? std::string(".") : path);
    // The first call asks for the length needed, terminator included; the second returns the
    // length without it, and the resize drops the terminator.
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return sysError("abs", path, GetLastError());
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (n == 0) return sysError("abs", path, GetLastError());
    full.resize(n);
    out = cleanPlatformPath(narrow(full));
    return Error();
}

char pathSeparator() { return '\\'; }

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

// "C:\\x" gives 2; "\\\\srv\\share\\x" gives 11, the length of "\\\\srv\\share"; "\\\\srv" alone
// and "\\\\srv\\\\x" give 0, since a share name must follow one separator after the server.
size_t volumeNameLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':') {
        char c = path[0];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
    }
    // \\server\share
    if (path.size() >= 5 && isPathSeparator(path[0]) && isPathSeparator(path[1]) && !isPathSeparator(path[2])) {
        size_t n = 3;
        while (n < path.size() && !isPathSeparator(path[n])) ++n;
        if (n + 1 < path.size() && !isPathSeparator(path[n + 1])) {
            ++n;
            while (n < path.size() && !isPathSeparator(path[n])) ++n;
            return n;
        }
    }
    return 0;
}

// The volume is kept apart so that cleaning cannot treat it as an element: "C:/a//b/../c" becomes
// "C:\\a\\c", "C:" becomes "C:.", and a server and share alone come back as they are, with their
// separators written as backslashes.
std::string cleanPlatformPath(std::string_view path) {
    size_t vol = volumeNameLength(path);
    std::string volume(path.substr(0, vol));
    std::replace(volume.begin(), volume.end(), '/', '\\');
    std::string_view rest = path.substr(vol);
    if (rest.empty()) {
        if (vol > 1 && isPathSeparator(path[1])) return volume;  // a server and share alone
        return volume + ".";
    }
    return volume + cleanPathWith(rest, isPathSeparator, '\\');
}

}  // namespace platform
