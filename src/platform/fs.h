// Files and directories, through the operating system.
//
// Every call into the system that touches the file system goes through
// here. Names are UTF-8 inside the program; errors carry the system's own
// text together with the operation and the path, for instance
// "open A1/struct/tmp/x.cif: No such file or directory".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace platform {

// An open file. Owns its handle unless it is one of the standard streams'.
class File {
public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();  // closes an owned handle, ignoring errors

    static File standardOutput();
    static File standardError();

    // Opens an existing file for reading.
    Error openRead(const std::string& path);
    // Creates the file for reading and writing, or truncates it
    // (permission bits 0666 before the process's file-creation mask).
    Error create(const std::string& path);

    // The same for files that the program finds itself rather than being
    // given: only a regular file (also through links) is used. A FIFO, socket,
    // device or directory is refused with "not a regular file" without
    // blocking, and is neither created nor truncated.
    Error openReadRegular(const std::string& path);
    Error createRegular(const std::string& path);

    // Reads up to cap bytes; got is 0 at the end of the file.
    Error read(char* buf, size_t cap, size_t& got);
    // Writes all of data.
    Error write(std::string_view data);
    // Closes the handle (the standard streams' too).
    Error close();

    bool isOpen() const { return handle_ != kNone; }
    const std::string& name() const { return name_; }

private:
    static constexpr intptr_t kNone = -1;
    intptr_t handle_ = kNone;
    bool owned_ = false;
    std::string name_;
};

struct DirEntry {
    std::string name;
    bool isDir = false;  // a directory itself, not a link to one
};

// All entries but "." and "..", in ascending byte order of name.
Error listDir(const std::string& path, std::vector<DirEntry>& entries);

// Calls visit with every entry but "." and ".." in the order the system
// lists them, with the same directory test as listDir; for a caller that
// wants one entry and needs no sorted list.
Error visitDir(const std::string& path, const std::function<void(std::string_view name, bool isDir)>& visit);

// The names in a directory (any kind), unsorted; used by the pattern
// matcher. Fails when path is not a readable directory.
Error readNames(const std::string& path, std::vector<std::string>& names);

// Where a file lies: its volume and its number on it. Two names, or a name
// and an open stream, with equal ids are one file.
struct FileId {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};
// The id of the file that path names, links followed; false when there is
// none or it cannot be looked at.
bool fileId(const std::string& path, FileId& id);
// The id of the file that standard output writes to; false when it has
// none (a terminal or console may have none).
bool standardOutputId(FileId& id);

// True when the name exists (links not followed).
bool exists(const std::string& path);

// Gives the file from the name to, replacing a file of that name, in one
// step of the file system (both names on one volume).
Error renameFile(const std::string& from, const std::string& to);

// Gives the file (or link, or directory) from the name to, in one step of
// the file system, and only when nothing has the name to: an existing one
// is an error and stays as it was. Takes no space on the volume.
Error renameNoReplace(const std::string& from, const std::string& to);

// Removes the file (not a directory).
Error removeFile(const std::string& path);

// Creates the directory; one that is there already is no error.
Error makeDir(const std::string& path);

// Absolute form of path against the current working directory, cleaned by
// the platform's rules.
Error absolutePath(const std::string& path, std::string& out);

// Lexical cleaning under the platform's own path rules.
std::string cleanPlatformPath(std::string_view path);

// Separator written between path elements by the platform, and the test
// for one.
char pathSeparator();
bool isPathSeparator(char c);
// Length of a leading volume name (drive letter or server-and-share
// prefix); always 0 where paths have no volume names.
size_t volumeNameLength(std::string_view path);

}  // namespace platform
