// The UTF-8 decoder and its variants: what counts as a character, and what
// an invalid byte stands for in each variant.
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "paths.h"

namespace {

TEST(Utf8, DecodesOnlyWellFormedSequences) {
    struct Case {
        std::string text;
        char32_t code;
        size_t length;
        bool valid;
    } cases[] = {
        {"a", U'a', 1, true},
        {"\xC2\x80", 0x80, 2, true},              // lowest two-byte character
        {"\xDF\xBF", 0x7FF, 2, true},
        {"\xE0\xA0\x80", 0x800, 3, true},         // lowest three-byte character
        {"\xE2\x80\x80x", 0x2000, 3, true},       // the rest of the text is not read
        {"\xEF\xBF\xBF", 0xFFFF, 3, true},
        {"\xF0\x90\x80\x80", 0x10000, 4, true},   // lowest four-byte character
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},  // highest code point
        {"\x80", 0xFFFD, 1, false},               // a continuation byte alone
        {"\xC0\xAF", 0xFFFD, 1, false},           // overlong "/"
        {"\xC1\xBF", 0xFFFD, 1, false},           // overlong
        {"\xE0\x9F\xBF", 0xFFFD, 1, false},       // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},   // overlong four-byte form
        {"\xED\xA0\x80", 0xFFFD, 1, false},       // surrogate half U+D800
        {"\xED\xBF\xBF", 0xFFFD, 1, false},       // ... and the last one, U+DFFF
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},   // above U+10FFFF
        {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
        {"\xFF", 0xFFFD, 1, false},
        {"\xE2\x80", 0xFFFD, 1, false},           // cut short by the end of the text
        {"\xE2\x80x", 0xFFFD, 1, false},          // cut short by an ASCII byte
    };
    for (const Case& c : cases) {
        utf8::Char got = utf8::decode(c.text);
        EXPECT_EQ(got.code, c.code) << c.text;
        EXPECT_EQ(got.length, c.length) << c.text;
        EXPECT_EQ(got.valid, c.valid) << c.text;
    }
}

// The variants agree on valid text and differ only in the code of an
// invalid byte: the replacement character, or the byte itself.
TEST(Utf8, VariantsDifferOnlyInWhatAnInvalidByteStandsFor) {
    for (std::string text : {"a", "\xC3\xA9", "\xE3\x80\x80", "\xF0\x9F\x98\x80"}) {
        utf8::Char strict = utf8::decode(text), byte = utf8::decodeOrByte(text);
        EXPECT_EQ(strict.code, byte.code) << text;
        EXPECT_EQ(strict.length, byte.length) << text;
    }
    for (std::string text : {"\xE9", "\xC0\xAF", "\xFF", "\xED\xA0\x80"}) {
        utf8::Char strict = utf8::decode(text), byte = utf8::decodeOrByte(text);
        EXPECT_EQ(strict.code, utf8::kReplacement) << text;
        EXPECT_EQ(byte.code, static_cast<unsigned char>(text[0])) << text;
        EXPECT_EQ(strict.length, 1u);
        EXPECT_EQ(byte.length, 1u);
        EXPECT_FALSE(strict.valid || byte.valid);
    }
}

// Why the pattern matcher takes the byte variant: two different stray bytes
// must not match each other as one replacement character would; and an
// overlong form is two characters, not the one it would spell.
TEST(Utf8, PatternsMatchStrayBytesByTheirValue) {
    struct Case {
        std::string pattern, name;
        MatchResult want;
    } cases[] = {
        {"[\xFF]", "\xFF", MatchResult::Match},
        {"[\xFF]", "\xFE", MatchResult::NoMatch},
        {"[\xC0-\xC1]", "\xC1", MatchResult::Match},
        {"?", "\xC0\xAF", MatchResult::NoMatch},
        {"??", "\xC0\xAF", MatchResult::Match},
        {"[/]", "\xC0\xAF", MatchResult::NoMatch},  // no "/" in disguise
        {"?", "\xC3\xA9", MatchResult::Match},
    };
    for (const Case& c : cases) EXPECT_EQ(matchPattern(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

}  // namespace
