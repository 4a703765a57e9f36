// Reading text: lines, fields and white space.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace platform {
class File;
}

// Longest line, in bytes before its line feed, that the line reader takes.
constexpr size_t kMaxLineLength = 65535;

// Cuts a text into lines at each LF. One CR right before the LF goes with
// it, as does a single CR at the very end of a last line without LF. A text
// ending in LF yields no empty line after it; an empty text yields none.
// A line longer than kMaxLineLength bytes (its CR counted) ends the reading
// with an error, as does a failed read.
class LineReader {
public:
    explicit LineReader(platform::File& file);
    explicit LineReader(std::string_view text);

    // The next line, without its line end. False at the end of the text or
    // on an error; err() tells which.
    bool next(std::string& line);
    // The same, as a view into the reader's buffer, valid until the next
    // call.
    bool next(std::string_view& line);
    const Error& err() const { return err_; }

private:
    bool fill();

    platform::File* file_ = nullptr;
    std::unique_ptr<char[]> buf_;
    size_t cap_ = 0;
    std::string_view text_;  // the unread part (of buf_ or of the text given)
    bool eof_ = false;
    Error err_;
};

// True for the ASCII decimal digits 0 to 9 (and no other digits).
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for the Unicode white-space characters.
bool isUnicodeSpace(char32_t c);

// The maximal runs of characters that are not white space, the text taken
// as UTF-8 (a byte that is not valid UTF-8 is no white space).
std::vector<std::string_view> fields(std::string_view text);
// The same into out, whose storage is reused.
void fields(std::string_view text, std::vector<std::string_view>& out);

// skipSpace without its check of the first byte (call skipSpace).
size_t skipSpaceFrom(std::string_view text, size_t pos);

// The position of the first character at or after pos that is not white
// space; text.size() when there is none.
inline size_t skipSpace(std::string_view text, size_t pos) {
    // Printable ASCII (0x21 to 0x7E) is no white space: the common case
    // needs no call.
    if (pos < text.size() && static_cast<unsigned char>(text[pos]) - 0x21u < 0x5Eu) return pos;
    return skipSpaceFrom(text, pos);
}

// The next field of text at or after pos: sets field and moves pos past it,
// or returns false when only white space is left. Lets a caller look at the
// first field of a line before splitting the rest.
bool nextField(std::string_view text, size_t& pos, std::string_view& field);

// The text without white space at either end.
std::string_view trimSpace(std::string_view text);

// A text that must stay on one line (a name in a table row or a message):
// as it is, unless it holds a line feed or a carriage return, which are
// then written \n and \r, with each backslash doubled so that the text
// can be read back.
std::string oneLine(std::string_view text);
