// The PROFFIT batch macro over small dataset trees.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace {

using e2e::banner;
using e2e::TempDir;
namespace fs = std::filesystem;

// The four macro lines of one dataset.
std::string block(const std::string& experiment, const std::string& pf) {
    return "XX SAVEUB\r\n"
           "XX SELECTEXPNOGUI \"" + experiment + "\"\r\n"
           "XX RECALLUB\r\n"
           "XX PROFFIT FILE \"" + pf + "\"\r\n";
}

// The temporary directory as the tool sees it from inside (links resolved).
std::string real(const TempDir& t) { return fs::canonical(t.path()).string(); }

TEST(Proffit, MacroForEveryDatasetDirectory) {
    TempDir t;
    t.write("A1/exp1.run", "");
    t.write("A1/exp1.par", "");
    t.mkdir("A2");
    t.write("notes.txt", "not a dataset\n");
    fs::create_directory_symlink(t.path() / "A1", t.path() / "L");  // a link is no dataset
    const std::string d = real(t);
    const std::string pf = d + "/proffitbatch";

    auto r = e2e::run({"proffit", "-v"}, t.path());
    EXPECT_EQ(t.read("proffitbatch.mac"), block(d + "/A1/exp1", pf) + block(d + "/A2", pf));
    EXPECT_EQ(r.err, banner() + "Append " + d + "/A1\nAppend " + d + "/A2\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);

    // A relative top directory gives absolute paths; the macro name is taken
    // relative to it, and PROFFIT FILE names the same path whatever it is.
    t.write("data/B/b.run", "");
    r = e2e::run({"proffit", "-v", "-d", "./data/x/..", "-n", "../out.mac"}, t.path());
    EXPECT_EQ(t.read("out.mac"), block(d + "/data/B/b", d + "/data/proffitbatch"));
    EXPECT_EQ(r.err, banner() + "Append " + d + "/data/B\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Proffit, ExperimentNames) {
    TempDir t;
    t.write("a/b.run", "");
    t.write("a/a.run", "");          // first in name order
    t.write("b/A.RUN", "");          // the ending is case-sensitive
    t.mkdir("c/x.run");              // a directory is no experiment
    t.write("c/y.par", "");
    t.mkdir("d/a.run");
    t.write("d/z.run", "");
    t.write("e/.run", "");           // matches, with an empty name
    t.write("e/x.run", "");
    t.write("f/exp.1.run", "");
    t.write("g/run", "");
    const std::string d = real(t);
    const std::string pf = d + "/proffitbatch";

    auto r = e2e::run({"proffit"}, t.path());
    EXPECT_EQ(t.read("proffitbatch.mac"), block(d + "/a/a", pf) + block(d + "/b", pf) + block(d + "/c", pf) +
                                              block(d + "/d/z", pf) + block(d + "/e", pf) +
                                              block(d + "/f/exp.1", pf) + block(d + "/g", pf));
    EXPECT_EQ(r.err, banner());
    EXPECT_EQ(r.status, 0);
}

TEST(Proffit, TopDirectoryWithoutDatasetsGivesAnEmptyMacro) {
    TempDir t;
    t.write("proffitbatch.mac", "old macro\r\n");
    t.write("a.run", "");
    auto r = e2e::run({"proffit", "-v"}, t.path());
    EXPECT_EQ(t.read("proffitbatch.mac"), "");
    EXPECT_EQ(r.err, banner());
    EXPECT_EQ(r.status, 0);
}

TEST(Proffit, FatalFailures) {
    TempDir t;
    t.write("A1/exp.run", "");
    t.write("proffitbatch.mac", "keep me");
    fs::create_symlink("/dev/full", t.path() / "full.mac");
    const std::string d = real(t);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"proffit", "-d", "missing", "-n", "../proffitbatch.mac"},
         "Could not read directory " + d + "/missing: open " + d + "/missing: No such file or directory"},
        {{"proffit", "-d", "A1/exp.run", "-n", "../../proffitbatch.mac"},
         "Could not read directory " + d + "/A1/exp.run: open " + d + "/A1/exp.run: Not a directory"},
        {{"proffit", "-n", "nosub/x.mac"},
         "Could not create file " + d + "/nosub/x.mac: open " + d + "/nosub/x.mac: No such file or directory"},
        {{"proffit", "-n="}, "Could not create file " + d + ": open " + d + ": Is a directory"},
        {{"proffit", "-n", "full.mac"},
         "Could not write file " + d + "/full.mac: write " + d + "/full.mac: No space left on device"},
        {{"proffit", "-n", "../../../../../../../../../../../../dev/full"},
         "Could not write file /dev/full: write /dev/full: No space left on device"},
    };
    for (const auto& c : cases) {
        auto r = e2e::run(c.args, t.path());
        EXPECT_EQ(r.err, banner() + c.message + "\n") << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_EQ(r.status, 1) << c.args.back();
    }
    EXPECT_EQ(t.read("proffitbatch.mac"), "keep me");  // no macro is made before the listing succeeds
    EXPECT_FALSE(t.exists("missing"));
}

// A dataset directory that cannot be listed still gets its four lines, with
// its own path as the experiment.
TEST(Proffit, UnreadableDatasetDirectory) {
    TempDir t;
    t.write("A/a.run", "");
    t.write("B/b.run", "");
    fs::permissions(t.path() / "B", fs::perms::none);
    std::error_code listable;
    fs::directory_iterator probe(t.path() / "B", listable);
    if (!listable) GTEST_SKIP() << "the directory stays readable for this user";
    const std::string d = real(t);
    auto r = e2e::run({"proffit", "-v"}, t.path());
    EXPECT_EQ(t.read("proffitbatch.mac"), block(d + "/A/a", d + "/proffitbatch") + block(d + "/B", d + "/proffitbatch"));
    EXPECT_EQ(r.err, banner() + "Append " + d + "/A\nSkipping " + d + "/B: open " + d + "/B: Permission denied\n" +
                         "Append " + d + "/B\n");
    EXPECT_EQ(r.status, 0);
}

// The same for every user: with room for no file beyond the macro, no
// dataset directory can be opened for listing.
TEST(Proffit, DatasetDirectoriesThatCannotBeOpened) {
    TempDir t;
    t.write("A/a.run", "");
    t.mkdir("B");
    const std::string d = real(t);
    e2e::RunSpec spec;
    spec.exe = "/bin/sh";
    spec.args = {"-c", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 4 && exec \"$0\" \"$@\"", e2e::toolPath(),
                 "proffit", "-v"};
    spec.cwd = t.path();
    auto r = e2e::run(spec);
    EXPECT_EQ(t.read("proffitbatch.mac"), block(d + "/A", d + "/proffitbatch") + block(d + "/B", d + "/proffitbatch"));
    EXPECT_EQ(r.err, banner() + "Skipping " + d + "/A: open " + d + "/A: Too many open files\nAppend " + d + "/A\n" +
                         "Skipping " + d + "/B: open " + d + "/B: Too many open files\nAppend " + d + "/B\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
