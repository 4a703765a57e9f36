// A buffered writer over an open file.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace platform {
class File;
}

constexpr size_t kBufferSize = 4096;

// Collects text in a buffer of kBufferSize bytes; whenever a piece does not
// fit, the buffer is filled, written to the file in one write and emptied.
// The first failed write is kept: it is returned by that write and by every
// later write and flush, and nothing more reaches the file.
class BufWriter {
public:
    explicit BufWriter(platform::File& file);
    Error write(std::string_view text);
    Error flush();

private:
    platform::File& file_;
    std::string buf_;
    Error err_;
};
