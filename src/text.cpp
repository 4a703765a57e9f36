// The line reader, the Unicode white-space fields and trimming (see text.h).
#include "text.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "format.h"
#include "platform/fs.h"
#include "utf8.h"

namespace {

// Bytes asked of the file per read: a CIF's cell items lie in its first few
// kilobytes, and the reading stops there.
constexpr size_t kChunk = 16 * 1024;

// Length in bytes of the white-space character at text[i], or 0 when the
// character there is not white space. ASCII is decided by the byte alone;
// only the lead bytes of the multi-byte white-space characters (U+0085 and
// U+00A0 after 0xC2, U+1680 after 0xE1, U+2000 to U+205F after 0xE2,
// U+3000 after 0xE3) need decoding.
inline size_t spaceLength(std::string_view text, size_t i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
    if (b != 0xC2 && (b < 0xE1 || b > 0xE3)) return 0;
    utf8::Char c = utf8::decode(text.substr(i));
    return isUnicodeSpace(c.code) ? c.length : 0;
}

}  // namespace

LineReader::LineReader(platform::File& file) : file_(&file) {}

LineReader::LineReader(std::string_view text) : text_(text), eof_(true) {}

bool LineReader::fill() {
    // Keep the unread bytes at the front of the buffer, then append a chunk
    // from the file. The buffer is allocated once per reader and grows only
    // while a line longer than a chunk is being read.
    size_t keep = text_.size();
    if (cap_ < keep + kChunk) {
        size_t cap = std::max(keep + kChunk, 2 * cap_);
        auto grown = std::make_unique_for_overwrite<char[]>(cap);
        if (keep) std::memcpy(grown.get(), text_.data(), keep);
        buf_ = std::move(grown);
        cap_ = cap;
    } else if (keep && text_.data() != buf_.get()) {
        std::memmove(buf_.get(), text_.data(), keep);
    }
    size_t got = 0;
    Error e = file_->read(buf_.get() + keep, kChunk, got);
    text_ = std::string_view(buf_.get(), keep + got);
    if (e) {
        err_ = e;
        return false;
    }
    if (got == 0) eof_ = true;
    return true;
}

bool LineReader::next(std::string& line) {
    std::string_view l;
    if (!next(l)) return false;
    line.assign(l);
    return true;
}

bool LineReader::next(std::string_view& line) {
    if (err_) return false;
    size_t searched = 0;
    for (;;) {
        size_t nl = text_.find('\n', searched);
        if (nl != std::string_view::npos) {
            if (nl > kMaxLineLength) break;
            std::string_view l = text_.substr(0, nl);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            line = l;
            text_.remove_prefix(nl + 1);
            return true;
        }
        if (text_.size() > kMaxLineLength) break;
        if (eof_) {
            if (text_.empty()) return false;
            std::string_view l = text_;
            if (l.back() == '\r') l.remove_suffix(1);
            line = l;
            text_ = {};
            return true;
        }
        searched = text_.size();
        if (!fill()) return false;
    }
    err_ = errorf("line too long (more than %d bytes)", kMaxLineLength);
    return false;
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

size_t skipSpaceFrom(std::string_view text, size_t pos) {
    while (pos < text.size()) {
        size_t n = spaceLength(text, pos);
        if (n == 0) break;
        pos += n;
    }
    return pos;
}

bool nextField(std::string_view text, size_t& pos, std::string_view& field) {
    size_t i = skipSpace(text, pos);
    if (i >= text.size()) {
        pos = i;
        return false;
    }
    size_t start = i;
    // The field runs to the next white space. A byte inside a valid
    // multi-byte character is a continuation byte, which never starts white
    // space, so stepping byte by byte finds the same end as stepping by
    // whole characters.
    for (++i; i < text.size() && spaceLength(text, i) == 0; ++i) {
    }
    field = text.substr(start, i - start);
    pos = i;
    return true;
}

void fields(std::string_view text, std::vector<std::string_view>& out) {
    out.clear();
    size_t pos = 0;
    std::string_view f;
    while (nextField(text, pos, f)) out.push_back(f);
}

std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    fields(text, out);
    return out;
}

std::string_view trimSpace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        utf8::Char c = utf8::decode(text.substr(begin));
        if (!isUnicodeSpace(c.code)) break;
        begin += c.length;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        size_t s = end - 1;
        while (s > begin && end - s < 4 && utf8::isContinuation(text[s])) --s;
        utf8::Char c = utf8::decode(text.substr(s, end - s));
        if (c.length != end - s) {
            // Not one whole character: the last byte stands alone.
            s = end - 1;
            c = utf8::decode(text.substr(s, 1));
        }
        if (!isUnicodeSpace(c.code)) break;
        end = s;
    }
    return text.substr(begin, end - begin);
}

std::string oneLine(std::string_view text) {
    if (text.find_first_of("\n\r") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}
