// The companion's reading of a tree that real batches left behind: two
// batches over the example series, the second without one dataset's CIF.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_refinement.h"
#include "harness.h"

namespace {

using e2e::TempDir;
namespace fs = std::filesystem;

e2e::RunResult runIn(const TempDir& t, const std::string& exe, std::vector<std::string> args, bool fake) {
    e2e::RunSpec spec;
    spec.cwd = t.path();
    if (!exe.empty()) {
        spec.exe = exe;
        spec.argv0 = exe;
    }
    spec.args = std::move(args);
    if (fake) {
        const char* path = std::getenv("PATH");
        spec.env.emplace_back("PATH", fs::absolute(e2e::fakeShelxlDir()).string() + ":" + (path ? path : "/usr/bin"));
    }
    return e2e::run(spec);
}

// Every file of the tree a minute older, as if the batch had run a while
// ago: the next batch is then later by any file system's clock.
void age(const fs::path& top) {
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), entry.last_write_time() - std::chrono::minutes(1));
}

// One version for both tools: the project's.
TEST(Series, BothToolsSayTheProjectsVersion) {
    TempDir t;
    // No exe, so this is scxbatch itself: the version goes to standard output and the banner to
    // standard error.
    auto batch = runIn(t, "", {"--version"}, false);
    EXPECT_EQ(batch.status, 0);
    EXPECT_EQ(batch.out, "scxbatch " SCX_VERSION "\n");
    EXPECT_EQ(batch.err, e2e::banner());
    // The skip comes after the batch's checks, so on Windows half of this test still runs.
    if (e2e::onWindows()) GTEST_SKIP() << "the companion is run with Debian's Python";
    auto series = runIn(t, "/usr/bin/python3", {std::string(SCX_SOURCE_DIR) + "/tools/scxseries", "--version"}, false);
    EXPECT_EQ(series.status, 0);
    EXPECT_EQ(series.out, "scxseries " SCX_VERSION "\n");
}

// Runs two batches over a copy of the examples, with CuPz_190K's CIF removed before the second,
// then asks scxseries which results are current.
TEST(Series, OnlyTheLastBatchCounts) {
    if (e2e::onWindows()) GTEST_SKIP() << "the companion is run with Debian's Python";
    const std::string python = "/usr/bin/python3";
    const std::string scxseries = std::string(SCX_SOURCE_DIR) + "/tools/scxseries";
    // Both kinds of second batch are tried because scxseries gives a different reason for the
    // stale dataset in each case.
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose batch" : "quiet batch");
        TempDir t;
        fs::copy(fs::path(SCX_SOURCE_DIR) / "examples", t.path() / "series", fs::copy_options::recursive);
        std::vector<std::string> batch = {"shelx", "-r", "series/start.res", "-d", "series"};
        ASSERT_EQ(runIn(t, "", batch, true).status, 0);
        // Aging between the batches keeps every file of the first batch older than anything the
        // second batch writes.
        age(t.path());
        fs::remove(t.path() / "series/CuPz_190K/struct/tmp/CuPz_190K.cif");
        // The -v switch goes right after the subcommand, at index 1.
        if (verbose) batch.insert(batch.begin() + 1, "-v");
        ASSERT_EQ(runIn(t, "", batch, true).status, 0);

        // The pattern takes each dataset's number from its name, so CuPz_100K becomes 100.
        auto r = runIn(t, python, {scxseries, "refinements", "-d", "series", "-r", "_(\\d+)K$"}, false);
        EXPECT_EQ(r.status, 1);
        std::string statuses;
        // Skips the header line, then keeps each row's text up to its second space, so "100 ok
        // 0.98…" gives "100 ok;". The loop stops when the newline it found is the last byte of the
        // output.
        for (size_t at = r.out.find('\n'); at != std::string::npos && at + 1 < r.out.size(); at = r.out.find('\n', at + 1)) {
            size_t id = r.out.find(' ', at + 1);
            statuses += r.out.substr(at + 1, r.out.find(' ', id + 1) - at - 1) + ";";
        }
        EXPECT_EQ(statuses, "100 ok;130 ok;160 ok;190 stale;220 ok;250 ok;280 ok;");
        // The figures of the data after SHELXL's version: the stand-in's
        // listing gives them (the template has no ACTA), Hooft none.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')).substr(r.out.find(" shelxl ")),
                  " shelxl hooft hooftsu complete thetamax Nmeas Nuniq datapar wght");
        const std::string res = t.read("series/CuPz_100K/struct/tmp/CuPz_100K.res");
        const size_t cellAt = res.find("\nCELL") + 1;
        const fake::Refinement f = fake::refine("CuPz_100K", res.substr(cellAt, res.find('\n', cellAt) - cellAt));
        const size_t row = r.out.find("\n100 ok ") + 1;
        const std::string line = r.out.substr(row, r.out.find('\n', row) - row);
        // The 11 bytes of " - NaN NaN " are skipped, leaving completeness, theta max, Nmeas,
        // Nuniq, data per parameter and the weights.
        EXPECT_EQ(line.substr(line.find(" - NaN NaN ") + 11),
                  fake::printed("%.4f %.4f %d %d %.4f 0.0400/0.5000", double(f.nall) / f.possible,
                                std::stod(fake::printed("%.2f", 2 * f.thetaMax)) / 2,  // the listing's 2-theta, halved
                                f.nmeas,
                                f.nall, double(f.nall) / f.npar))
            << line;
        // A verbose batch's log lets scxseries explain why the result is stale; a quiet batch only
        // lets it compare the .res with the batch's start.
        const std::string why = verbose ? "scxseries: CuPz_190K: the batch of series/scxbatch.log (last written "
                                        : "scxseries: CuPz_190K: its .res is older than the batch of "
                                          "series/scxbatch.log (started ";
        // rfind with a start of 0 checks that standard error begins with this reason.
        EXPECT_EQ(r.err.rfind(why, 0), 0u) << r.err;
        if (verbose) {
            EXPECT_NE(r.err.find("did not write its .res: Cifs are not found in series/CuPz_190K/struct/tmp\n"),
                      std::string::npos)
                << r.err;
        }
        // The only newline is the final byte, so the whole explanation is one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only";
    }
}

// The report runs scxbatch cell -v and reads its banner and the messages
// about each dataset: the texts it looks for are scxbatch's own.
TEST(Series, ReportReadsWhatCellSays) {
    if (e2e::onWindows()) GTEST_SKIP() << "the companion is run with Debian's Python";
    const std::string python = "/usr/bin/python3";
    const std::string scxseries = std::string(SCX_SOURCE_DIR) + "/tools/scxseries";
    TempDir t;
    fs::copy(fs::path(SCX_SOURCE_DIR) / "examples", t.path() / "series", fs::copy_options::recursive);
    // One dataset gets a CIF that cannot be read and another gets none, so the page must show what
    // cell says about each.
    t.write("series/CuPz_130K/struct/tmp/CuPz_130K.cif", "not a CIF\n");
    fs::remove(t.path() / "series/CuPz_160K/struct/tmp/CuPz_160K.cif");

    auto r = runIn(t, python,
                   {scxseries, "report", "-d", "series", "-r", "_(\\d+)K$", "--scxbatch", e2e::toolPath(), "-o",
                    "page.html"},
                   false);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = t.read("page.html");
    const std::string banner = e2e::banner();
    // The version is the banner's text between " - v" and the next " - ", and the page shows it
    // between " · " separators.
    const size_t from = banner.find(" - v") + 4;
    const std::string version = banner.substr(from, banner.find(" - ", from) - from);
    EXPECT_NE(page.find(" · scxbatch " + version + " · "), std::string::npos) << version;
    EXPECT_NE(page.find("<tr><td>CuPz_130K</td><td>Could not open file series/CuPz_130K/struct/tmp/CuPz_130K.cif: "),
              std::string::npos);
    EXPECT_NE(page.find("<tr><td>CuPz_160K</td><td>no CIF in struct/tmp"), std::string::npos);
}

}  // namespace
