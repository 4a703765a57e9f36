// A buffered writer over an open file, and the line end of the files written
// for Windows programs.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace platform {
class File;
}

constexpr size_t kBufferSize = 4096;

// The line end of the files written for the Windows programs that read them
// (SHELXL's instruction files, the CrysAlis macro), on every system.
constexpr std::string_view kLineEnd = "\r\n";

// Collects text in a buffer of kBufferSize bytes; whenever a piece does not
// fit, the buffer is filled, written to the file in one write and emptied.
// The first failed write is kept: it is returned by that write and by every
// later write and flush, and nothing more reaches the file.
class BufWriter {
public:
    explicit BufWriter(platform::File& file);
    Error write(std::string_view text);
    Error flush();
    // Writes what is left and then closes the file, which is closed in any
    // case. Returns the first failure: of the writes and this flush, else of
    // the closing.
    Error finish();

private:
    platform::File& file_;
    std::string buf_;
    Error err_;
};
