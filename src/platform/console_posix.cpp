// The console on POSIX systems: terminal tests and width, the standard
// streams, the command line, and ending the process.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/fs.h"

namespace platform {

namespace {

int descriptorOf(StandardStream stream) { return stream == StandardStream::Error ? STDERR_FILENO : STDOUT_FILENO; }

}  // namespace

void prepareStandardStreams() {
    // A closed pipe on standard output is a write error to report, not a
    // reason to die silently.
    ::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> commandLine(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

bool slashBeginsPaths() { return true; }

int consoleWidth() {
    if (!::isatty(STDOUT_FILENO)) return 0;
    struct winsize ws;
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 0;
    return ws.ws_col;
}

bool terminalCanErase() {
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}

bool isTerminal(StandardStream stream) { return ::isatty(descriptorOf(stream)) == 1; }

int terminalWidth(StandardStream stream) {
    int fd = descriptorOf(stream);
    if (!::isatty(fd)) return 0;
    struct winsize ws;
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void exitNow(int status) {
    hideStatus();
    std::_Exit(status);
}

}  // namespace platform
