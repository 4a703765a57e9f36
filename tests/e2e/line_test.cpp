// The line report over small dataset trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::banner;
using e2e::TempDir;

// What the walk logs for a dataset whose CIF is found.
std::string found(const std::string& cif) {
    std::string dir = cif.substr(0, cif.find('/'));
    return "Search for " + dir + "/struct/tmp/*.cif\nReading " + cif + "\n";
}

TEST(Line, PicksOneLineOfEveryDataset) {
    TempDir t;
    t.write("A1/struct/tmp/7227613.cif", e2e::realData("cif/7227613.cif"));
    t.write("B2/struct/tmp/x.cif", e2e::realData("cif/jo701669p-file003.cif"));  // CR LF
    t.write("C3/struct/tmp/a.cif", e2e::realData("cif/2105798.cif"));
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
    t.write("e/struct/tmp/e.cif", "p\r\nq\r\nlast without LF");
    const std::string only3 = "Could not read file a/struct/tmp/a.cif: a/struct/tmp/a.cif contains only 3 lines\n";
    const std::string only0 = "Could not read file b/struct/tmp/b.cif: b/struct/tmp/b.cif contains only 0 lines\n";
    const std::string tooLong =
        "Could not read file c/struct/tmp/c.cif: line too long (more than 65535 bytes)\n";
    const std::string isDir = "Could not read file d/struct/tmp/d.cif: read d/struct/tmp/d.cif: Is a directory\n";
    const std::string onlyE = "Could not read file e/struct/tmp/e.cif: e/struct/tmp/e.cif contains only 3 lines\n";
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
        {{"line", "-l", "1", "--out=/dev/full"}, "Could not write file /dev/full: write /dev/full: No space left on device"},
        {{"line", "-l", "1", "-o", "missing/rows.txt"},
         "Could not create file missing/rows.txt: open missing/rows.txt: No such file or directory"},
        {{"line", "-l", "1", "-d", "nothere"}, "Could not read directory nothere: open nothere: No such file or directory"},
        {{"line", "-l", "1", "-r", "(["}, "Could not compile regexp ([: missing ]: ["},
    };
    for (const auto& c : cases) {
        auto r = e2e::run(c.args, t.path());
        EXPECT_EQ(r.err, banner() + c.message + "\n") << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_EQ(r.status, 1) << c.args.back();
    }
}

}  // namespace
