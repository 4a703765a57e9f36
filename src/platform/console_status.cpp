// The status line on standard error, the same on every system; what a
// terminal can do is asked through terminalCanErase and terminalWidth.
#include <algorithm>
#include <string>

#include "platform/console.h"
#include "platform/fs.h"

namespace platform {

namespace {

// Bytes of the status line on the terminal now; 0 when none is shown.
size_t statusShown = 0;

// What takes the status line off the terminal: erasing to the end of the
// line, or as many blanks as the line had bytes (never fewer than its
// columns), up to the width, so that they do not wrap either.
std::string eraser() {
    if (terminalCanErase()) return "\r\x1b[K";
    int width = terminalWidth(StandardStream::Error);
    size_t blanks = width > 1 ? std::min(statusShown, static_cast<size_t>(width - 1)) : statusShown;
    return "\r" + std::string(blanks, ' ') + "\r";
}

}  // namespace

void showStatus(std::string_view text) {
    // One write, so that the terminal never shows the line half drawn.
    // The new text over the old, then what is left of the old erased; or
    // blanks over the old first where nothing can be erased.
    std::string draw;
    if (terminalCanErase()) {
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

}  // namespace platform
