#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "text.h"

namespace {

std::vector<std::string> lines(std::string_view text, std::string* err = nullptr) {
    LineReader r(text);
    std::vector<std::string> out;
    std::string line;
    while (r.next(line)) out.push_back(line);
    if (err) *err = r.err() ? r.err().text() : "";
    return out;
}

using Lines = std::vector<std::string>;

TEST(LineReader, CutsAtLineFeeds) {
    struct Case {
        std::string text;
        Lines want;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\r\nb", {"a\r", "b"}},      // one CR goes with the LF
        {"a\rb\n", {"a\rb"}},            // a lone CR is no line end
        {"a\nb\r", {"a", "b"}},          // CR at the very end of the text
        {"a\n\n\nb", {"a", "", "", "b"}},
        {"x\r", {"x"}},
        {"\r", {""}},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(lines(c.text, &err), c.want) << c.text;
        EXPECT_EQ(err, "");
    }
}

TEST(LineReader, LongestLineIs65535Bytes) {
    std::string max(65535, 'x');
    EXPECT_EQ(lines("a\n" + max + "\nb\n"), (Lines{"a", max, "b"}));
    EXPECT_EQ(lines(max), Lines{max});                       // last line without LF
    std::string err;
    EXPECT_EQ(lines("a\n" + max + "y\nb\n", &err), Lines{"a"});  // the lines before are handed on
    EXPECT_NE(err.find("too long"), std::string::npos);
    EXPECT_EQ(lines(max + "\r\n", &err), Lines{});             // the CR counts
    EXPECT_NE(err, "");
    EXPECT_EQ(lines(max + "y", &err), Lines{});
    EXPECT_NE(err, "");
}

TEST(Fields, SplitAtUnicodeWhiteSpace) {
    using F = std::vector<std::string_view>;
    struct Case {
        std::string text;
        F want;
    } cases[] = {
        {"", {}},
        {" \t ", {}},
        {"_cell_length_a  13.7987(5)", {"_cell_length_a", "13.7987(5)"}},
        {"  a\tb \v c\f d\r", {"a", "b", "c", "d"}},
        {"a\xc2\xa0" "b", {"a", "b"}},                 // no-break space
        {"a\xe3\x80\x80" "b\xe2\x80\x83" "c", {"a", "b", "c"}},  // ideographic and em spaces
        {"a\xc2\x85" "b", {"a", "b"}},                 // next line
        {"a\xa0" "b", {"a\xa0" "b"}},                  // an invalid byte is no separator
        {"\xe2\x80\x8b" "x", {"\xe2\x80\x8b" "x"}},    // zero-width space is no white space
    };
    for (const auto& c : cases) EXPECT_EQ(fields(c.text), c.want) << c.text;
    // The variant that fills a vector of the caller's replaces what it held.
    std::vector<std::string_view> out = {"old"};
    fields(" a b ", out);
    EXPECT_EQ(out, (F{"a", "b"}));
}

// The splitter as first written: every character decoded, every character
// tested. The fast splitter must cut every text at the same places.
size_t referenceDecode(std::string_view s, char32_t& c) {
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    size_t len;
    char32_t cp, min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        c = 0xFFFD;
        return 1;
    }
    if (s.size() < len) {
        c = 0xFFFD;
        return 1;
    }
    for (size_t i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) {
            c = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        c = 0xFFFD;
        return 1;
    }
    c = cp;
    return len;
}

std::vector<std::string_view> referenceFields(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    bool inField = false;
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        size_t n = referenceDecode(text.substr(i), c);
        bool space = isUnicodeSpace(c);
        if (space && inField) {
            out.push_back(text.substr(start, i - start));
            inField = false;
        } else if (!space && !inField) {
            start = i;
            inField = true;
        }
        i += n;
    }
    if (inField) out.push_back(text.substr(start));
    return out;
}

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

void expectSameFields(std::string_view text) {
    std::vector<std::string_view> want = referenceFields(text);
    ASSERT_EQ(fields(text), want) << testing::PrintToString(std::string(text));
    // The field-by-field walk gives the same fields, as views of the text.
    size_t pos = 0;
    std::string_view f;
    for (std::string_view w : want) {
        ASSERT_TRUE(nextField(text, pos, f));
        ASSERT_EQ(f.data(), w.data());
        ASSERT_EQ(f.size(), w.size());
    }
    ASSERT_FALSE(nextField(text, pos, f));
}

TEST(Fields, SameAsDecodingEveryCharacter) {
    const std::string tricky[] = {
        "", " ", "\t\v\f\r\n", "a", " a ", "\x1c\x1d\x1e\x1f" "a",  // information separators are no white space
        "a\xc2\xa0", "\xc2\xa0" "a", "\xc2", "a\xc2", "\xc2" "a", "\xc2\xc2\xa0",
        "\xe2\x80", "a\xe2\x80", "\xe2\x80" "a", "\xe2\x80\x80\x80", "\xe2\xe2\x80\x80" "x",
        "\xe3\x80\x80", "\xe3\x80", "x\xe3\x80\x80\x80y", "\xe1\x9a\x80" "a", "\xe1\x9a",
        "\xe0\x80\xa0", "\xc1\xa0", "\xc0\xa0",                      // overlong forms of a blank and NBSP
        "\xed\xa0\x80 x", "\xf4\x90\x80\x80 x", "\xf0\x9f\x98\x80\xe2\x80\x8a" "b",
        "\x80\x85\xa0", "\xa0\xc2\xa0\xa0", "\xff\xfe \xff", "\xf8\x88\x80\x80\x80",
        "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xaf" "d\xe2\x81\x9f" "e",
        "\xe2\x80\x8b\xe2\x80\x8c\xe2\x81\xa0", "\xef\xbb\xbf" "data_x",  // zero widths and a byte-order mark
        "_cell_length_a\xc2\xa0" "13.7987(5)\xe3\x80\x80\xe3\x80\x80",
        std::string("a\0b \0", 6),
    };
    for (const std::string& t : tricky) expectSameFields(t);

    // Every character, between letters and between blanks.
    for (char32_t c = 1; c <= 0x10FFFF; c += (c < 0x3100 ? 1 : 97)) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string ch = utf8(c);
        expectSameFields("a" + ch + "b");
        expectSameFields(" " + ch + " ");
    }
    // Every one- and two-byte text.
    for (int a = 0; a < 256; ++a) {
        expectSameFields(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) expectSameFields(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
    // Random texts rich in the bytes that start and continue white space.
    std::mt19937 rng(20261217);
    const unsigned char alphabet[] = {' ', '\t', 'a', '0', '.', 0x80, 0x81, 0x85, 0x9a, 0xa0, 0xa8,
                                      0xaf, 0xbf, 0xc2, 0xe1, 0xe2, 0xe3, 0xed, 0xf0, 0xf4, 0xff};
    for (int n = 0; n < 20000; ++n) {
        std::string t(rng() % 12, ' ');
        for (char& ch : t) ch = static_cast<char>(alphabet[rng() % sizeof alphabet]);
        expectSameFields(t);
    }
}

// The splitter's white space is Unicode's White_Space list, written out
// here one character at a time: every character of the Basic Multilingual
// Plane between two letters, and the test itself over all characters.
TEST(Fields, WhiteSpaceIsUnicodesListExactly) {
    const std::set<char32_t> space = {
        0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
        0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        const bool want = space.count(c) > 0;
        if (isUnicodeSpace(c) != want) ADD_FAILURE() << "isUnicodeSpace U+" << std::hex << static_cast<uint32_t>(c);
        if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) continue;
        if (fields("a" + utf8(c) + "b").size() != (want ? 2u : 1u))
            ADD_FAILURE() << "fields around U+" << std::hex << static_cast<uint32_t>(c);
    }
}

// Lines read from a file come out the same whatever the reads' sizes: lines
// across the boundaries of the reader's chunks, and the longest line, which
// is longer than a chunk.
TEST(LineReader, FileLinesAcrossReads) {
    namespace fs = std::filesystem;
    fs::path path = fs::temp_directory_path() /
                    ("scx-lines-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".txt");
    std::string text;
    Lines want;
    for (int i = 0; i < 5000; ++i) {
        std::string l(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
        want.push_back(l);
        text += l + (i % 3 ? "\r\n" : "\n");
    }
    want.push_back(std::string(65535, 'x'));
    text += want.back() + "\n";
    want.push_back("end");
    text += "end";
    {
        platform::File out;
        ASSERT_FALSE(out.create(path.string()));
        ASSERT_FALSE(out.write(text));
        ASSERT_FALSE(out.close());
    }
    platform::File in;
    ASSERT_FALSE(in.openRead(path.string()));
    LineReader r(in);
    Lines got;
    std::string_view line;
    while (r.next(line)) got.emplace_back(line);
    in.close();
    fs::remove(path);
    EXPECT_FALSE(r.err()) << r.err().text();
    EXPECT_EQ(got, want);
}

TEST(TrimSpace, BothEnds) {
    EXPECT_EQ(trimSpace("  WGHT 0.1 \t"), "WGHT 0.1");
    EXPECT_EQ(trimSpace("\xc2\xa0x\xc2\xa0"), "x");
    EXPECT_EQ(trimSpace("x\xa0"), "x\xa0");
    EXPECT_EQ(trimSpace(" \t"), "");
    // Bytes that are no whole character stay, and so does the blank before
    // them; overlong forms of a blank and of a no-break space are no white
    // space.
    EXPECT_EQ(trimSpace("\x80"), "\x80");
    EXPECT_EQ(trimSpace("x \x80"), "x \x80");
    EXPECT_EQ(trimSpace(std::string_view("x \x80 ", 3)), "x \x80");  // a view, with a blank after it
    EXPECT_EQ(trimSpace("\xe0\x80\xa0x\xe0\x82\xa0"), "\xe0\x80\xa0x\xe0\x82\xa0");
}

}  // namespace
