// The cell table over small dataset trees.
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <filesystem>

#include "harness.h"

namespace {

using e2e::banner;
using e2e::native;
using e2e::TempDir;
using e2e::cif;
using e2e::kHeader;

std::string row(const std::string& id, const std::string& a, const std::string& rint = "0.03210") {
    return id + " " + a +
           " 11.44900 0.00050 12.13060 0.00060 90.00000 0.00000 96.79400 0.00400 90.00000 0.00000 1902.95000 0.14000 " +
           rint + "\n";
}

// Each top-level directory is a dataset whose cif is sought in <name>/struct/tmp. notes.txt is a
// plain file, so it gives neither a row nor a search message. Rows come out sorted A1, B2, C3.
TEST(Cell, TableOfRealDatasets) {
    TempDir t;
    t.write("A1/struct/tmp/7227613.cif", e2e::realData("cif/7227613.cif"));
    t.write("B2/struct/tmp/x.cif", e2e::realData("cif/jo701669p-file003.cif"));  // CR LF, no data_ line
    t.write("C3/struct/tmp/d.cif", e2e::realData("cif/jo026649z_s2_1-duplicate-tags.cif"));  // mixed line ends
    t.write("notes.txt", "not a dataset\n");
    auto r = e2e::run({"cell", "-v"}, t.path());
    EXPECT_EQ(r.out, kHeader +
                         "A1 13.79870 0.00050 11.44900 0.00050 12.13060 0.00060 90.00000 0.00000 96.79400 0.00400 "
                         "90.00000 0.00000 1902.95000 0.14000 0.02980\n"
                         "B2 7.61130 0.00030 9.94940 0.00030 16.42360 0.00050 90.00000 0.00000 102.07400 0.00200 "
                         "90.00000 0.00000 1216.21000 0.07000 0.02900\n"
                         "C3 16.73600 0.01300 20.47900 0.01500 20.13800 0.01400 90.00000 0.00000 99.53000 0.02000 "
                         "90.00000 0.00000 6807.00000 0.00000 0.00000\n");
    // Only the Reading paths go through native(); the Search pattern is expected with forward
    // slashes on every platform.
    EXPECT_EQ(r.err, banner() + "Search for A1/struct/tmp/*.cif\nReading " + native("A1/struct/tmp/7227613.cif") +
                         "\nSearch for B2/struct/tmp/*.cif\nReading " + native("B2/struct/tmp/x.cif") +
                         "\nSearch for C3/struct/tmp/*.cif\nReading " + native("C3/struct/tmp/d.cif") + "\n");
    EXPECT_EQ(r.status, 0);
}

// The expected text shows that the byte-wise first match is read: A.cif before a.cif, since 'A'
// sorts before 'a', and x_1.cif before x_10.cif, since '.' sorts before '0'. X.CIF does not match
// *.cif, a missing tmp directory is only reported, and *.cif also matches a name starting with a
// dot.
TEST(Cell, WhichCifIsReadAndWhichDatasetsAreSkipped) {
    TempDir t;
    t.write("a/struct/tmp/A.cif", cif("1.0(1)"));
    if (!e2e::onWindows()) t.write("a/struct/tmp/a.cif", cif("2.0(1)"));  // one file where case does not count
    t.write("b/struct/tmp/x_10.cif", cif("3.0(1)"));
    t.write("b/struct/tmp/x_1.cif", cif("4.0(1)"));
    t.write("c/struct/tmp/X.CIF", cif("5.0(1)"));
    t.mkdir("d/struct");
    t.write("e/struct/tmp/.hidden.cif", cif("6.0(1)"));
    t.write("sample[1]/struct/tmp/s.cif", cif("7.0(1)"));  // the name acts as a pattern: looks in sample1
    // sample1 is also its own dataset and sorts before sample[1] because '1' sorts before '[';
    // both rows carry t.cif's 8.0, and s.cif is never read.
    t.write("sample1/struct/tmp/t.cif", cif("8.0(1)"));
    bool linked = e2e::makeDirLink(t.path() / "a", t.path() / "link");  // a link is no dataset
    auto r = e2e::run({"cell", "-v"}, t.path());
    // The link sorts between e and sample1, yet it shows up neither here nor on standard error.
    EXPECT_EQ(r.out, kHeader + row("a", "1.00000 0.10000") + row("b", "4.00000 0.10000") +
                         row("e", "6.00000 0.10000") + row("sample1", "8.00000 0.10000") +
                         row("sample[1]", "8.00000 0.10000"));
    EXPECT_EQ(r.err, banner() + "Search for a/struct/tmp/*.cif\nReading " + native("a/struct/tmp/A.cif") +
                         "\nSearch for b/struct/tmp/*.cif\nReading " + native("b/struct/tmp/x_1.cif") +
                         "\nSearch for c/struct/tmp/*.cif\nCifs are not found\n"
                         "Search for d/struct/tmp/*.cif\nCifs are not found\n"
                         "Search for e/struct/tmp/*.cif\nReading " + native("e/struct/tmp/.hidden.cif") +
                         "\nSearch for sample1/struct/tmp/*.cif\nReading " + native("sample1/struct/tmp/t.cif") +
                         "\nSearch for sample[1]/struct/tmp/*.cif\nReading " + native("sample1/struct/tmp/t.cif") + "\n");
    if (!linked) std::cout << "note: no directory link could be made here; the link case was not run\n";
    EXPECT_EQ(r.status, 0);
}

// A file in the top directory is not a dataset, so only the header is written; without -v nothing
// but the banner reaches standard error.
TEST(Cell, QuietRunAndEmptyTopDirectory) {
    TempDir t;
    t.write("only-a-file.cif", cif("1(1)"));
    auto r = e2e::run({"cell"}, t.path());
    EXPECT_EQ(r.out, kHeader);
    EXPECT_EQ(r.err, banner());
    EXPECT_EQ(r.status, 0);
}

// With -r the id is the first capture group of the match in the directory name, or the whole name
// when the expression has no group or does not match. For example, _(\d+)$ gives 12 for sample_12
// but keeps x_7y whole, because _7 is not at the end; (?P<n>\d) takes the first digit, giving 1
// and 7.
TEST(Cell, IdentifiersFromTheRegularExpression) {
    TempDir t;
    for (const char* d : {"sample_12", "sample", "x_7y"}) t.write(std::string(d) + "/struct/tmp/a.cif", cif("1.0(1)"));
    struct Case {
        const char* re;
        std::string ids[3];  // for sample, sample_12, x_7y
    } cases[] = {
        {"_(\\d+)$", {"sample", "12", "x_7y"}},
        {"_\\d+", {"sample", "sample_12", "x_7y"}},   // no group: the whole name
        {"^(x)?s", {"", "", "x_7y"}},                 // a group that took no part gives an empty id
        {"(?P<n>\\d)", {"sample", "1", "7"}},
    };
    for (const auto& c : cases) {
        auto r = e2e::run({"cell", "-r", c.re}, t.path());
        EXPECT_EQ(r.out, kHeader + row(c.ids[0], "1.00000 0.10000") + row(c.ids[1], "1.00000 0.10000") +
                             row(c.ids[2], "1.00000 0.10000"))
            << c.re;
    }
}

// Every case fails before any dataset is read: the message follows the banner, standard output
// stays empty and the status is 1. A file given as the top directory fails with ENOTDIR, a missing
// one with ENOENT.
TEST(Cell, FatalSetUpFailures) {
    TempDir t;
    t.write("A1/struct/tmp/a.cif", cif("1.0(1)"));
    t.write("old.txt", "keep me");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"cell", "-r", "(", "-o", "old.txt"}, "Could not compile regexp (: missing ): ("},
        {{"cell", "-o", "missing/out.txt"},
         "Could not create file missing/out.txt: open missing/out.txt: " + e2e::sysError(ENOENT, 3 /* path not found */)},
        {{"cell", "-d", "nothere"},
         "Could not read directory nothere: open nothere: " + e2e::sysError(ENOENT, 3 /* path not found */)},
        {{"cell", "-d", "A1/struct/tmp/a.cif"}, "Could not read directory A1/struct/tmp/a.cif: open A1/struct/tmp/a.cif: " +
                                                    e2e::sysError(ENOTDIR, 123 /* invalid name */)},
    };
    for (const auto& c : cases) {
        auto r = e2e::run(c.args, t.path());
        EXPECT_EQ(r.err, banner() + c.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(t.read("old.txt"), "keep me");  // a bad expression ends the run before the file is touched

    // An unreadable top directory leaves the output file created and empty.
    auto r = e2e::run({"cell", "-d", "nothere", "-o", "old.txt"}, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(t.read("old.txt"), "");
}

// A failing dataset gets its error on standard error after its Reading line and no row, and the
// run still exits 0.
TEST(Cell, DatasetFailuresAreReportedAndSkipped) {
    TempDir t;
    t.write("a1/struct/tmp/a.cif", cif("1.0(1)", "0.05(1)"));
    // Cell items repeated, no R factor: the count is full at the eighth cell item,
    // and slot 14 keeps what the dataset before left there.
    t.write("a2/struct/tmp/a.cif", cif("2.0(1)").substr(0, cif("2.0(1)").rfind("_diffrn")) +
                                       "_cell_length_a 2.5(2)\n");
    // a3 has a data_ line but only one cell item and is reported as incomplete; a4 has no data_
    // line and fails on the value ?.
    t.write("a3/struct/tmp/a.cif", "data_x\n_cell_length_a 3\n");
    t.write("a4/struct/tmp/a.cif", "_cell_length_a ?\n");
    // The 65536-byte line is one byte over the limit and comes before a full set of items, so the
    // cif after it is never reached.
    t.write("a5/struct/tmp/a.cif", "_cell_length_a 1.0\n" + std::string(65536, 'x') + "\n" + cif("9.0(1)"));
    t.write("a6/struct/tmp/a.cif", cif("nan"));
    // a7 holds all eight items before the 70000-byte line and the later ?, and its row still
    // appears, so reading ends once the items are complete.
    t.write("a7/struct/tmp/a.cif", cif("1.0(1)") + std::string(70000, 'y') + "\n_cell_length_a ?\n");
    auto r = e2e::run({"cell", "-v"}, t.path());
    // In a2 the later 2.5(2) takes the place of 2.0(1), and 0.05000 is a1's R factor.
    EXPECT_EQ(r.out, kHeader + row("a1", "1.00000 0.10000", "0.05000") + row("a2", "2.50000 0.20000", "0.05000") +
                         row("a6", "NaN 0.00000") + row("a7", "1.00000 0.10000"));
    auto search = [](const char* d) {
        return std::string("Search for ") + d + "/struct/tmp/*.cif\nReading " + native(std::string(d) + "/struct/tmp/a.cif") + "\n";
    };
    EXPECT_EQ(r.err, banner() + search("a1") + search("a2") + search("a3") +
                         "Could not open file " + native("a3/struct/tmp/a.cif") + ": file " + native("a3/struct/tmp/a.cif") +
                         " seems to be either incomplete or non a CIF-file\n" + search("a4") + "Could not open file " +
                         native("a4/struct/tmp/a.cif") + ": parsing \"?\": invalid syntax\n" + search("a5") +
                         "Could not open file " + native("a5/struct/tmp/a.cif") + ": could not read line in " +
                         native("a5/struct/tmp/a.cif") + ": line too long (more than 65535 bytes)\n" +
                         search("a6") + search("a7"));
    EXPECT_EQ(r.status, 0);
}

// The 150 datasets d100 to d249 share one name length, so their sorted order is their numeric
// order and the expected rows can be built in the loop.
TEST(Cell, OutputFileAndLargeTables) {
    TempDir t;
    std::string want = kHeader;
    for (int i = 100; i < 250; ++i) {  // well beyond one 4096-byte buffer
        std::string d = "d" + std::to_string(i);
        t.write(d + "/struct/tmp/a.cif", cif(std::to_string(i) + ".5(1)"));
        want += row(d, std::to_string(i) + ".50000 0.10000");
    }
    // With --out the table goes only to the file; the second run prints the same table on standard
    // output when no file is given.
    auto r = e2e::run({"cell", "--out=table.txt"}, t.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.read("table.txt"), want);
    r = e2e::run({"cell"}, t.path());
    EXPECT_EQ(r.out, want);
}

// Writing to /dev/full fails with ENOSPC, so the run stops with status 1 and a write message.
TEST(Cell, WriteFailuresEndTheRun) {
    TempDir t;
    t.write("A1/struct/tmp/a.cif", cif("1.0(1)"));
    auto r = e2e::run({"cell", "--out=/dev/full"}, t.path());
    EXPECT_EQ(r.err, banner() + "Could not write file /dev/full: write /dev/full: " +
                         e2e::sysError(ENOSPC, 112 /* disk full */) + "\n");
    EXPECT_EQ(r.status, 1);

    if (e2e::onWindows()) return;
    // Standard output itself on a full device: the failure shows when the
    // table is flushed at the end.
    e2e::RunSpec spec;
    spec.exe = "/bin/sh";
    spec.argv0 = "sh";
    // sh -c takes the word after the script as $0, so the tool path lands there, and exec lets the
    // tool's own exit status reach the harness.
    spec.args = {"-c", "exec \"$0\" cell >/dev/full", e2e::toolPath()};
    spec.cwd = t.path();
    r = e2e::run(spec);
    EXPECT_EQ(r.err, banner() + "Could not write file standard output: write standard output: " +
                         e2e::sysError(ENOSPC, 0) + "\n");
    EXPECT_EQ(r.status, 1);

    // Standard output a pipe whose reader has gone: a write failure like
    // any other, not a silent death by SIGPIPE.
    spec = {};
    spec.args = {"cell"};
    spec.cwd = t.path();
    spec.outputReaderGone = true;
    r = e2e::run(spec);
    EXPECT_EQ(r.err, banner() + "Could not write file standard output: write standard output: " +
                         e2e::sysError(EPIPE, 0) + "\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
