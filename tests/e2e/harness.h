// Runs the built executable in a temporary directory and captures what it
// writes, for byte-exact end-to-end checks.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct RunResult {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status
};

struct RunSpec {
    std::vector<std::string> args;                          // after argument 0
    std::filesystem::path cwd;                              // working directory
    std::vector<std::pair<std::string, std::string>> env;   // set (or, with an empty value, unset) on top of ours
    std::string argv0 = "scxbatch";                         // argument 0 as the tool sees it
    std::string exe;                                        // program to start; the tool when empty
    bool outputReaderGone = false;  // standard output a pipe that no one reads any more (not on Windows)
};

RunResult run(const RunSpec& spec);
// Runs the tool with args in cwd.
RunResult run(std::vector<std::string> args, const std::filesystem::path& cwd);

// A run with standard error on a pseudo-terminal: what the terminal
// received (byte for byte: the terminal passes bytes raw), standard output
// when it went to a pipe instead, and the exit status.
struct TerminalRunResult {
    std::string terminal;
    std::string out;
    int status = -1;
};

// Runs the program with standard error, and standard output too when
// outputOnTerminal, on a pseudo-terminal of the given width; standard input
// from the null device. Not on Windows (it throws there).
TerminalRunResult runOnTerminal(const RunSpec& spec, int columns, bool outputOnTerminal);

// Path of the tool under test, and of the directory holding the SHELXL
// stand-in (named so that a PATH entry finds it).
std::string toolPath();
std::string fakeShelxlDir();

// The banner line the tool writes first on standard error.
std::string banner(const std::string& name = "scxbatch");

// The header line of the cell table.
extern const std::string kHeader;

// A CIF in the style the diffractometer software writes, with all eight
// cell items; the a axis and R(int) as given.
std::string cif(const std::string& a, const std::string& rint = "0.0321");

// A fresh temporary directory, removed again with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file (parents created), bytes exactly as given.
    void write(const std::filesystem::path& rel, const std::string& content) const;
    void mkdir(const std::filesystem::path& rel) const;
    std::string read(const std::filesystem::path& rel) const;
    bool exists(const std::filesystem::path& rel) const;

private:
    std::filesystem::path path_;
};

// Bytes of a file in the shared real-data collection (cif/..., res/...).
std::string realData(const std::string& rel);

// The system's text for an error, as the tool reports it on this platform:
// strerror(posixCode) on POSIX, the system message of winCode on Windows.
std::string sysError(int posixCode, unsigned long winCode);

// A path as the tool's file-name matcher and platform cleaning write it:
// unchanged on POSIX, with every "/" turned into a backslash on Windows.
std::string native(std::string path);

// A path from UTF-8 text, and back, whatever the system's narrow code page.
std::filesystem::path u8path(const std::string& s);
std::string utf8(const std::filesystem::path& p);

// True on the Windows build.
bool onWindows();

// True when the tool runs under Valgrind's memcheck (SCX_E2E_VALGRIND set to
// the directory for its reports; POSIX only).
bool underValgrind();

// Makes link a symbolic link to the directory target; false when the system
// does not let us.
bool makeDirLink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace e2e
