// UTF-8 decoding: the one decoder, and the variants that differ only in what
// an invalid byte stands for.
#pragma once

#include <cstddef>
#include <string_view>

namespace utf8 {

// One decoded character: its code point and its length in bytes.
struct Char {
    char32_t code;
    size_t length;
    bool valid;  // false for a byte that does not begin a well-formed sequence
};

// The replacement character that decode gives for an invalid byte.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at the start of the non-empty text s. Only
// well-formed sequences count: the shortest form, no surrogate halves,
// nothing above U+10FFFF. Anything else is one invalid byte, decoded as
// kReplacement.
Char decode(std::string_view s);

// The same, except that an invalid byte stands for itself: its code is the
// byte's value. The pattern matcher needs this, so that a stray byte in a
// pattern matches that byte in a name and no other.
Char decodeOrByte(std::string_view s);

// True for a byte that continues a multi-byte sequence (10xxxxxx).
inline bool isContinuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

}  // namespace utf8
