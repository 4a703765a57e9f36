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

// Bytes of the status line on the terminal now; 0 when none is shown.
size_t statusShown = 0;

// A terminal that cannot erase a line gets blanks over the old text instead.
bool canErase() {
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}

// What takes the status line off the terminal: erasing to the end of the
// line, or as many blanks as the line had bytes (never fewer than its
// columns), up to the width, so that they do not wrap either.
std::string eraser() {
    if (canErase()) return "\r\x1b[K";
    int width = terminalWidth(StandardStream::Error);
    size_t blanks = width > 1 ? std::min(statusShown, static_cast<size_t>(width - 1)) : statusShown;
    return "\r" + std::string(blanks, ' ') + "\r";
}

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

bool isTerminal(StandardStream stream) { return ::isatty(descriptorOf(stream)) == 1; }

int terminalWidth(StandardStream stream) {
    int fd = descriptorOf(stream);
    if (!::isatty(fd)) return 0;
    struct winsize ws;
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void showStatus(std::string_view text) {
    // One write, so that the terminal never shows the line half drawn.
    // The new text over the old, then what is left of the old erased; or
    // blanks over the old first where nothing can be erased.
    std::string draw;
    if (canErase()) {
        draw = "\r";
        draw.append(text);
        draw += "\x1b[K";
    } else {
        draw = statusShown > 0 ? eraser() : std::string("\r");
        draw.append(text);
    }
    File::standardError().write(draw);
    statusShown = std::max<size_t>(text.size(), 1);
}

void hideStatus() {
    if (statusShown == 0) return;
    File::standardError().write(eraser());
    statusShown = 0;
}

void exitNow(int status) {
    hideStatus();
    std::_Exit(status);
}

}  // namespace platform
