// The line reader (over a text and over a file) and the field splitter on
// arbitrary bytes, each checked against a plain reference.
//
// Input: byte 0 chooses a run of filler bytes around the 65535-byte line
// limit and the 64 KiB read chunk (values 1 to 7, of CR bytes for 9 to 15,
// none otherwise), byte 1 where it goes; the rest is the text. So short
// inputs reach the long-line paths too.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "platform/fs.h"
#include "text.h"

namespace {

// Decodes one UTF-8 character strictly; an invalid byte stands alone.
size_t decode(std::string_view s, size_t i, char32_t& c) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char b0 = b(0);
    size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    c = 0xFFFD;
    if (len == 1) {
        c = b0;
        return 1;
    }
    if (len == 0 || i + len > s.size()) return 1;
    char32_t cp = b0 & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 1;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
    c = cp;
    return len;
}

bool space(char32_t c) {
    static const char32_t list[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                    0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t s : list)
        if (c == s) return true;
    return c >= 0x2000 && c <= 0x200A;
}

struct Span {
    size_t begin, end;
};

std::vector<Span> referenceFields(std::string_view s) {
    std::vector<Span> out;
    size_t i = 0;
    bool in = false;
    while (i < s.size()) {
        char32_t c;
        size_t n = decode(s, i, c);
        if (space(c)) {
            if (in) out.back().end = i;
            in = false;
        } else if (!in) {
            out.push_back({i, s.size()});
            in = true;
        }
        i += n;
    }
    return out;
}

void checkFields(std::string_view s) {
    std::vector<std::string_view> got = fields(s);
    std::vector<Span> want = referenceFields(s);
    FUZZ_CHECK(got.size() == want.size());
    for (size_t k = 0; k < got.size(); ++k) {
        FUZZ_CHECK(!got[k].empty());
        FUZZ_CHECK(got[k] == s.substr(want[k].begin, want[k].end - want[k].begin));
    }
    std::string_view t = trimSpace(s);
    if (want.empty()) {
        FUZZ_CHECK(t.empty());
    } else {
        FUZZ_CHECK(t == s.substr(want.front().begin, want.back().end - want.front().begin));
    }
}

struct Read {
    std::vector<std::string> lines;
    bool failed = false;
};

Read readAll(LineReader& reader) {
    Read r;
    std::string line;
    while (reader.next(line)) r.lines.push_back(line);
    r.failed = static_cast<bool>(reader.err());
    // Once ended, the reader stays ended.
    FUZZ_CHECK(!reader.next(line));
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const size_t fillers[] = {0, 65533, 65534, 65535, 65536, 65537, 131071, 131072};
    size_t fill = data[0] < 16 ? fillers[data[0] & 7] : 0;
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    if (fill) {
        size_t at = text.size() * data[1] / 256;
        text.insert(at, std::string(fill, (data[0] & 8) ? '\r' : 'x'));
    }

    bool tooLong = false;
    std::vector<std::string> want = fuzz::referenceLines(text, kMaxLineLength, tooLong);

    LineReader fromText{std::string_view(text)};
    Read a = readAll(fromText);
    FUZZ_CHECK(a.lines == want);
    FUZZ_CHECK(a.failed == tooLong);

    std::string path = fuzz::scratchPath("text");
    fuzz::writeFile(path, text);
    platform::File file;
    FUZZ_CHECK(!file.openRead(path));
    LineReader fromFile(file);
    Read b = readAll(fromFile);
    FUZZ_CHECK(b.lines == want);
    FUZZ_CHECK(b.failed == tooLong);

    if (!fill) checkFields(text);
    for (const std::string& line : want) checkFields(line);
    return 0;
}
