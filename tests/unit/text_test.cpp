#include <gtest/gtest.h>

#include <string>
#include <vector>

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
}

TEST(TrimSpace, BothEnds) {
    EXPECT_EQ(trimSpace("  WGHT 0.1 \t"), "WGHT 0.1");
    EXPECT_EQ(trimSpace("\xc2\xa0x\xc2\xa0"), "x");
    EXPECT_EQ(trimSpace("x\xa0"), "x\xa0");
    EXPECT_EQ(trimSpace(" \t"), "");
}

}  // namespace
