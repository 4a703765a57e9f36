#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "glob.h"
#include "paths.h"

namespace {

TEST(Paths, JoinAndClean) {
    struct Case {
        std::initializer_list<std::string_view> elems;
        const char* want;
    } cases[] = {
        {{".", "A1", "struct", "tmp", "*.cif"}, "A1/struct/tmp/*.cif"},
        {{"C:\\data", "A1", "struct"}, "C:\\data/A1/struct"},
        {{"/data/", "A1"}, "/data/A1"},
        {{"a//b", "./c/"}, "a/b/c"},
        {{"a", "..", "..", "b"}, "../b"},
        {{"../..", "x"}, "../../x"},
        {{"/", "..", "x"}, "/x"},
        {{"a/b/../../.."}, ".."},
        {{"", "a", ""}, "a"},
        {{"."}, "."},
        {{"a", "."}, "a"},
        {{"", ""}, ""},
        // Paths that are clean already come back as they are; the nearly
        // clean do not.
        {{"/"}, "/"},
        {{"/data/A1/x.cif"}, "/data/A1/x.cif"},
        {{".a/..b/...", "c.."}, ".a/..b/.../c.."},
        {{"a/"}, "a"},
        {{"/."}, "/"},
        {{"/.."}, "/"},
        {{"a/b/."}, "a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinPath(c.elems), c.want) << c.want;
    EXPECT_EQ(cleanPath(""), ".");
    EXPECT_EQ(cleanPath("//"), "/");
}

TEST(Paths, InvocationName) {
    struct Case {
        const char* argv0;
        const char* want;
    } cases[] = {
        {"scxbatch", "scxbatch"},     {"bin/tool", "tool"},   {"/usr/bin/tool/", "tool"},
        {"C:\\bin\\tool.exe", "C:\\bin\\tool.exe"}, {"", "."}, {"/", "."}, {"tools/runner", "runner"},
    };
    for (const auto& c : cases) EXPECT_EQ(invocationName(c.argv0), c.want) << c.argv0;
}

TEST(Paths, PatternMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        MatchResult want;
    } cases[] = {
        {"*.cif", "x.cif", MatchResult::Match},
        {"*.cif", ".hidden.cif", MatchResult::Match},     // a leading dot is not special
        {"*.cif", "x.CIF", MatchResult::NoMatch},
        {"*.cif", "x.cif.bak", MatchResult::NoMatch},
        {"*", "", MatchResult::Match},
        {"a*b*c", "aXbYbZc", MatchResult::Match},
        {"a*b*c", "aXbYbZ", MatchResult::NoMatch},
        {"?.cif", "\xc3\xa9.cif", MatchResult::Match},     // one character, two bytes
        {"?", "\xe0\xa0\x80", MatchResult::Match},        // ... three bytes (the lowest such)
        {"?", "\xf0\x9f\x98\x80", MatchResult::Match},    // ... four bytes
        {"[\xf0\x9f\x98\x80-\xf0\x9f\x98\x8f]", "\xf0\x9f\x98\x85", MatchResult::Match},
        {"??", "\x80\xbf", MatchResult::Match},            // bytes that start no character: one each
        {"sample[1]", "sample1", MatchResult::Match},
        {"sample[1]", "sample[1]", MatchResult::NoMatch},
        {"[a-c]x", "bx", MatchResult::Match},
        {"[^a-c]x", "bx", MatchResult::NoMatch},
        {"[^a-c]x", "dx", MatchResult::Match},
        {"[!a]x", "!x", MatchResult::Match},               // "!" is an ordinary member
        {"[!a]x", "bx", MatchResult::NoMatch},
        {"[Z-a]", "_", MatchResult::Match},                // byte order, not locale order
        {"[a-z]", "B", MatchResult::NoMatch},
        {"a\\*", "a\\b", MatchResult::Match},              // backslash is ordinary
        {"[", "[", MatchResult::BadPattern},
        {"[]", "x", MatchResult::BadPattern},
        {"[a-]", "a", MatchResult::BadPattern},
        {"x[", "y", MatchResult::BadPattern},              // bad even where the name fails early
        {"[^]", "x", MatchResult::BadPattern},
    };
    for (const auto& c : cases) EXPECT_EQ(matchPattern(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

// A pattern is the view it is given: a set left open at its end stays open
// though the text beyond the view would close it.
TEST(Paths, PatternEndsWhereItsViewDoes) {
    const std::string_view text = "a[bc]";
    EXPECT_EQ(matchPattern(text.substr(0, 4), "ab"), MatchResult::BadPattern);
    EXPECT_FALSE(patternWellFormed(text.substr(0, 4)));
}

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// A matched path as the matcher writes it: cleaned, with the platform's
// separator.
std::string native(std::string path) {
    if (kWindows) std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

TEST(Paths, GlobListsMatchesInByteOrder) {
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("scx-glob-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(root);
    for (const char* f : {"d1/x_10.cif", "d1/x_1.cif", "d1/a.cif", "d1/A.cif", "d1/B.CIF", "d2/q.cif", "e1/z.cif"}) {
        fs::create_directories((root / f).parent_path());
        std::ofstream(root / f) << "x";
    }
    std::string r = root.string();
    std::vector<std::string> d1 = {native(r + "/d1/a.cif"), native(r + "/d1/x_1.cif"), native(r + "/d1/x_10.cif")};
    // Where case does not count, A.cif and a.cif are one file.
    if (!kWindows) d1.insert(d1.begin(), r + "/d1/A.cif");
    EXPECT_EQ(glob(r + "/d1/*.cif"), d1);
    EXPECT_EQ(glob(r + "/d[12]/q.cif"), (std::vector<std::string>{native(r + "/d2/q.cif")}));
    EXPECT_EQ(glob(r + "/?1/[az].cif"), (std::vector<std::string>{native(r + "/d1/a.cif"), native(r + "/e1/z.cif")}));
    EXPECT_EQ(glob(r + "/./d2/../d2/*.cif"), (std::vector<std::string>{native(r + "/d2/q.cif")}));
    EXPECT_TRUE(glob(r + "/missing/*.cif").empty());
    EXPECT_TRUE(glob(r + "/d1/[.cif").empty());
    EXPECT_TRUE(glob(r + "/d1/a.cif/*").empty());  // not a directory
    fs::remove_all(root);
}

// "*.cif" is matched by its suffix; "*[.]cif" takes the general way. Both
// must pick the same names, whatever bytes stand before the suffix.
TEST(Paths, GlobStarSuffixAgreesWithTheGeneralMatcher) {
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("scx-glob2-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(root);
    fs::create_directories(root);
    std::vector<std::string> names = {".cif", "a.cif", "a.cif.bak", "a.ci", "acif", "a..cif", "\xC3\xA9.cif", "\xE2\x82\xAC.cif"};
    if (!kWindows) names.insert(names.end(), {"\xE2\x82.cif", "\xC3.cif", "\xFF\xFE.cif"});  // not UTF-8
    for (const std::string& n : names)
        std::ofstream(kWindows ? root / fs::path(std::u8string(n.begin(), n.end())) : root / n) << "x";
    const std::string r = root.string();
    const auto fast = glob(r + "/*.cif");
    EXPECT_EQ(fast.size(), names.size() - 3);
    EXPECT_EQ(fast, glob(r + "/*[.]cif"));
    EXPECT_EQ(glob(r + "/*").size(), names.size());
    fs::remove_all(root);
}

}  // namespace
