// The line report over small dataset trees.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::banner;
using e2e::native;
using e2e::TempDir;
using e2e::u8path;
using e2e::utf8;
namespace fs = std::filesystem;

// What the walk logs for a dataset whose CIF is found.
std::string found(const std::string& cif) {
    // The dataset is everything before the first '/', so A1/struct/tmp/x.cif gives A1. Only the
    // Reading line goes through native; the search pattern keeps '/'.
    std::string dir = cif.substr(0, cif.find('/'));
    return "Search for " + dir + "/struct/tmp/*.cif\nReading " + native(cif) + "\n";
}

TEST(Line, PicksOneLineOfEveryDataset) {
    TempDir t;
    t.write("A1/struct/tmp/7227613.cif", e2e::realData("cif/7227613.cif"));
    t.write("B2/struct/tmp/x.cif", e2e::realData("cif/jo701669p-file003.cif"));  // CR LF
    t.write("C3/struct/tmp/a.cif", e2e::realData("cif/2105798.cif"));
    // D4 is searched but holds no CIF, so it gets a message and no row, and the run still
    // succeeds. notes.txt, a plain file, is not searched at all.
    t.mkdir("D4/struct/tmp");
    t.write("notes.txt", "not a dataset\n");
    auto r = e2e::run({"line", "-v", "-l", "60"}, t.path());
    EXPECT_EQ(r.out,
              "A1 _cell_length_a 13.79870 0.00050\n"
              "B2 _cell_angle_gamma 90\n"
              "C3 _cell_volume 345.47000 0.07000\n");
    EXPECT_EQ(r.err, banner() + found("A1/struct/tmp/7227613.cif") + found("B2/struct/tmp/x.cif") +
                         found("C3/struct/tmp/a.cif") + "Search for D4/struct/tmp/*.cif\nCIFs are not found\n");
    EXPECT_EQ(r.status, 0);

    // Identifiers from the expression, rows into a file, nothing logged.
    r = e2e::run({"line", "--line=60", "--part=2", "-r", "(\\d)$", "-o", "rows.txt"}, t.path());
    // Only the second field is kept, still expanded. The digit captured at the end of each name
    // replaces the name.
    EXPECT_EQ(t.read("rows.txt"), "1 13.79870 0.00050\n2 90\n3 345.47000 0.07000\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, banner());
    EXPECT_EQ(r.status, 0);
}

TEST(Line, LineNumbersAndFilesThatCannotBeRead) {
    TempDir t;
    t.write("a/struct/tmp/a.cif", "l1\nl2\nl3\n");
    t.write("b/struct/tmp/b.cif", "");
    t.write("c/struct/tmp/c.cif", "first\n" + std::string(65536, 'x') + "\nthird\n");
    t.mkdir("d/struct/tmp/d.cif");  // the first match is a directory
    // CR LF endings are stripped, and a last line without LF still counts: three lines.
    t.write("e/struct/tmp/e.cif", "p\r\nq\r\nlast without LF");
    auto failed = [](const std::string& cif, const std::string& why) {
        return "Could not read file " + native(cif) + ": " + why + "\n";
    };
    auto only = [&](const std::string& cif, const std::string& n) {
        return failed(cif, native(cif) + " contains only " + n + " lines");
    };
    const std::string only3 = only("a/struct/tmp/a.cif", "3");
    const std::string only0 = only("b/struct/tmp/b.cif", "0");
    const std::string tooLong = failed("c/struct/tmp/c.cif", "line too long (more than 65535 bytes)");
    const std::string isDir = failed("d/struct/tmp/d.cif", "open " + native("d/struct/tmp/d.cif") + ": not a regular file");
    const std::string onlyE = only("e/struct/tmp/e.cif", "3");
    struct Case {
        std::string line;
        std::string out;
        std::string a, b, c, e;  // messages after each dataset's "Reading" line
    } cases[] = {
        {"1", "a l1\nc first\ne p\n", "", only0, "", ""},
        {"3", "a l3\ne last without LF\n", "", only0, tooLong, ""},
        {"4", "", only3, only0, tooLong, onlyE},
        {"0", "", only3, only0, tooLong, onlyE},
        {"-2", "", only3, only0, tooLong, onlyE},
    };
    // d fails the same way in every case, when it is opened and before any line is read. None of
    // these failures changes the exit status.
    for (const auto& c : cases) {
        auto r = e2e::run({"line", "-v", "-l", c.line}, t.path());
        EXPECT_EQ(r.out, c.out) << c.line;
        EXPECT_EQ(r.err, banner() + found("a/struct/tmp/a.cif") + c.a + found("b/struct/tmp/b.cif") + c.b +
                             found("c/struct/tmp/c.cif") + c.c + found("d/struct/tmp/d.cif") + isDir +
                             found("e/struct/tmp/e.cif") + c.e)
            << c.line;
        EXPECT_EQ(r.status, 0) << c.line;
    }
}

TEST(Line, FieldsAndNumbers) {
    TempDir t;
    t.write("A1/struct/tmp/a.cif",
            "data_x\n"
            "_cell_length_a   13.7987(5)\n"
            "  _cell_measurement_temperature\t127.3(6) K  \n"
            "loop_\n"
            "Cu1 0.25000(3) 0.1(x) 0.0123(4 1.5)\n"
            "\n"
            " \t \n");
    const std::string logged = banner() + found("A1/struct/tmp/a.cif");
    // The field 0.1(x) cannot be parsed. The error is logged with the whole line and the row keeps
    // that field as written, while 0.25000(3) before it is still expanded.
    const std::string bad = "Error in line Cu1 0.25000(3) 0.1(x) 0.0123(4 1.5): parsing \"x\": invalid syntax\n";
    struct Case {
        std::vector<std::string> args;
        std::string row;
        std::string err;  // after the walk's messages
    } cases[] = {
        {{"-l", "2"}, "_cell_length_a 13.79870 0.00050", ""},
        {{"-l", "2", "--no-fix"}, "_cell_length_a 13.7987(5)", ""},
        {{"-l", "3"}, "_cell_measurement_temperature 127.30000 0.60000 K", ""},
        {{"-l", "3", "-p", "1", "-p", "2"}, "_cell_measurement_temperature 127.30000 0.60000 ", ""},
        {{"-l", "3", "-p", "3"}, "K", ""},
        {{"-l", "3", "-p", "3", "-p", "1", "-p", "3"}, "_cell_measurement_temperature K", ""},
        {{"-l", "3", "-p", "0"}, "", ""},
        {{"-l", "3", "-p", "4"}, "", ""},
        {{"-l", "3", "-p", "-9223372036854775808"}, "", ""},
        {{"-l", "5"}, "Cu1 0.25000 0.00003 0.1(x) 0.0123(4 1.5)", bad},
        {{"-l", "5", "-f"}, "Cu1 0.25000(3) 0.1(x) 0.0123(4 1.5)", ""},
        {{"-l", "5", "-p", "1", "-p", "2"}, "Cu1 0.25000 0.00003 ", ""},
        {{"-l", "6"}, "", ""},
        {{"-l", "7"}, "", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"line", "-v"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = e2e::run(args, t.path());
        // args[3] is the line number, since every list starts with line, -v, -l.
        EXPECT_EQ(r.out, "A1 " + c.row + "\n") << args[3] << " " << args.back();
        EXPECT_EQ(r.err, logged + c.err) << args[3] << " " << args.back();
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Line, FatalFailures) {
    TempDir t;
    t.write("A1/struct/tmp/a.cif", "x 1.0(1)\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"line", "-l", "1", "--out=/dev/full"},
         "Could not write file /dev/full: write /dev/full: " + e2e::sysError(ENOSPC, 112 /* disk full */)},
        {{"line", "-l", "1", "-o", "missing/rows.txt"},
         "Could not create file missing/rows.txt: open missing/rows.txt: " + e2e::sysError(ENOENT, 3 /* path not found */)},
        {{"line", "-l", "1", "-d", "nothere"},
         "Could not read directory nothere: open nothere: " + e2e::sysError(ENOENT, 3 /* path not found */)},
        {{"line", "-l", "1", "-r", "(["}, "Could not compile regexp ([: missing ]: ["},
    };
    // Each of these stops the run with status 1, with its message straight after the banner and no
    // row written.
    for (const auto& c : cases) {
        auto r = e2e::run(c.args, t.path());
        EXPECT_EQ(r.err, banner() + c.message + "\n") << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_EQ(r.status, 1) << c.args.back();
    }
}

// Names are UTF-8 inside: in the rows, the messages and the expression, and
// sorted by their bytes, which is neither the order of their UTF-16 units
// (U+FF71 before U+1F600 in bytes, after it in units) nor the system's
// case-blind order (B before a).
TEST(Line, NamesBeyondAsciiInByteOrder) {
    TempDir t;
    for (const char* name : {"\U0001F600", "\uFF71", "試料", "a", "Probe ä", "B"})
        t.write(u8path(name) / "struct/tmp/a.cif", "x 1.0(1)\n");
    // The group takes the character after Probe or 試, so Probe ä gives ä and 試料 gives 料. Names the
    // expression does not match keep their whole name.
    auto r = e2e::run({"line", "-v", "-l", "1", "-r", "(?:Probe |試)(.)"}, t.path());
    // Rows follow the first bytes of the directory names, 0x42, 0x50, 0x61, 0xE8, 0xEF and 0xF0
    // for B, Probe ä, a, 試料, U+FF71 and U+1F600, not the identifiers: ä comes before a.
    EXPECT_EQ(r.out, "B x 1.00000 0.10000\n"
                     "ä x 1.00000 0.10000\n"
                     "a x 1.00000 0.10000\n"
                     "料 x 1.00000 0.10000\n"
                     "\uFF71 x 1.00000 0.10000\n"
                     "\U0001F600 x 1.00000 0.10000\n");
    EXPECT_EQ(r.err, banner() + found("B/struct/tmp/a.cif") + found("Probe ä/struct/tmp/a.cif") +
                         found("a/struct/tmp/a.cif") + found("試料/struct/tmp/a.cif") +
                         found("\uFF71/struct/tmp/a.cif") + found("\U0001F600/struct/tmp/a.cif"));
    EXPECT_EQ(r.status, 0);
}

// The pattern is the top directory as given, joined with "/"; the match is
// cleaned and written with the platform's separator.
TEST(Line, TopDirectorySpellings) {
    TempDir t;
    t.write("sub/top/A1/struct/tmp/a.cif", "x 1.0(1)\n");
    t.mkdir("sub/x");
    const std::string abs = utf8(t.path() / "sub" / "top");
    struct Case {
        std::string dir, search, match;
    };
    // A spelling with ./, a doubled separator, .. and a trailing / is cleaned to sub/top in the
    // search line too. sub/x is made so that the path through x exists.
    std::vector<Case> cases = {
        {"sub/top", "sub/top", "sub/top"},
        {"./sub//x/../top/", "sub/top", "sub/top"},
        {abs, abs, abs},
    };
    if (e2e::onWindows()) {
        const std::string drive = abs.substr(0, 2);  // relative to that drive's current directory
        // Backslash spellings appear as typed in the search line; only the found path is cleaned.
        cases.push_back({"sub\\top", "sub\\top", "sub/top"});
        cases.push_back({"sub\\x\\..\\top\\", "sub\\x\\..\\top\\", "sub/top"});
        cases.push_back({drive + "sub\\top", drive + "sub\\top", drive + "sub/top"});
    }
    for (const auto& c : cases) {
        auto r = e2e::run({"line", "-v", "-l", "1", "--dir=" + c.dir}, t.path());  // "/" could start an option
        EXPECT_EQ(r.out, "A1 x 1.00000 0.10000\n") << c.dir;
        EXPECT_EQ(r.err, banner() + "Search for " + c.search + "/A1/struct/tmp/*.cif\nReading " +
                             native(c.match + "/A1/struct/tmp/a.cif") + "\n")
            << c.dir;
    }
}

}  // namespace
