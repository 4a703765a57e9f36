// UTF-8 decoding (see utf8.h).
#include "utf8.h"

namespace utf8 {

// Reads s[0], so s must not be empty. Lead bytes 80 to C1 and F5 to FF are invalid at once.
// Example: C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9, at least min 0x80, so length 2, valid.
Char decodeOrByte(std::string_view s) {
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    const Char invalid{b0, 1, false};
    size_t len;
    char32_t cp, min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return invalid;
    }
    if (s.size() < len) return invalid;
    for (size_t i = 1; i < len; ++i) {
        if (!isContinuation(s[i])) return invalid;
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    // min rejects overlong forms (E0 80 80 decodes to 0, below 0x800); F4 90 80 80 reaches
    // 0x110000, above the limit.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
    return {cp, len, true};
}

Char decode(std::string_view s) {
    Char c = decodeOrByte(s);
    if (!c.valid) c.code = kReplacement;
    return c;
}

}  // namespace utf8
