// The status line of the refinement batch, seen through a pseudo-terminal:
// it shows, it steps aside for every message, it goes at the end and leaves
// a summary; standard output and the general log file stay as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fake_refinement.h"
#include "harness.h"

namespace {

using e2e::banner;
using e2e::TempDir;

// The stand-in first on PATH, and a terminal that can erase a line.
std::vector<std::pair<std::string, std::string>> environment() {
    const char* path = std::getenv("PATH");
    return {{"PATH", e2e::fakeShelxlDir() + ":" + (path ? path : "/usr/bin:/bin")}, {"TERM", "xterm"}};
}

const std::string kLong = "C3_a_dataset_with_a_name_too_long_for_the_terminal";

// Three datasets: two refine, the third has no CIF.
void threeDatasets(const TempDir& t) {
    t.write("ref.res", e2e::realData("res/ref.res"));
    t.write("data/A1/struct/tmp/a.cif", e2e::realData("cif/7227613.cif"));
    t.write("data/B2/struct/tmp/b.cif", e2e::realData("cif/2105798.cif"));
    t.mkdir("data/" + kLong + "/struct/tmp");
}

// The cells of the two CIFs as instruction lines.
const std::string kCellA = "CELL 0.71073 13.7987 11.4490 12.1306 90.0000 96.7940 90.0000";  // 7227613.cif
const std::string kCellB = "CELL 0.71073 4.2651 4.2651 21.9290 90.0000 90.0000 120.0000";   // 2105798.cif

std::string refined(const std::string& name, const std::string& cif, const std::string& res, const std::string& cell) {
    std::string wdir = "data/" + name + "/struct/tmp";
    // ref.res holds ACTA: after each run the CIF that it made is moved.
    const std::string listing = fake::listing(name, cell) + "SHELXL's CIF moved to " + wdir + "/shelxl/" + name + ".cif\n";
    return "Search for " + wdir + "/*.cif\nReading " + wdir + "/" + cif + "\nUse " + res + " as " + wdir + "/" + name +
           ".ins\nTrying to create ins file " + wdir + "/" + name + ".ins\n" + listing +
           "Updating the weight scheme\n" + listing;
}

// The verbose messages of the three datasets, as they are off a terminal.
const std::string kMessages = refined("A1", "a.cif", "ref.res", kCellA) +
                              refined("B2", "b.cif", "data/A1/struct/tmp/A1.res", kCellB) + "Search for data/" + kLong +
                              "/struct/tmp/*.cif\nCifs are not found in data/" + kLong + "/struct/tmp\n";

const std::string kErase = "\r\x1b[K";

// The terminal's bytes taken apart: every status line drawn ("\r" and its
// text, up to the erasing after it), and the rest with every erasing taken
// out.
struct Screen {
    std::vector<std::string> drawn;
    std::string rest;
};

Screen takeApart(const std::string& terminal) {
    Screen s;
    for (size_t i = 0; i < terminal.size();) {
        if (terminal.compare(i, kErase.size(), kErase) == 0) {
            i += kErase.size();
        } else if (terminal.compare(i, 3, "\x1b[K") == 0) {
            i += 3;
        } else if (terminal.compare(i, 2, "\r[") == 0) {
            size_t end = terminal.find_first_of("\r\x1b", i + 1);
            if (end == std::string::npos) end = terminal.size();
            s.drawn.push_back(terminal.substr(i + 1, end - i - 1));
            i = end;
        } else {
            s.rest += terminal[i++];
        }
    }
    return s;
}

// The closing summary: the counts with the time, then the lines that name
// each dataset that failed, exactly.
void checkSummary(const std::string& summary, const std::string& counts, const std::string& named) {
    size_t end = summary.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(summary.substr(0, end), std::regex(counts + ", [0-9]+:[0-5][0-9]:[0-5][0-9] in total\n")))
        << summary;
    EXPECT_EQ(summary.substr(end), named);
}

// The three datasets' summary at 80 columns.
const std::string kNamed = "  " + kLong + ": no CIF\n";
void checkSummary(const std::string& summary, const std::string& named = kNamed) {
    checkSummary(summary, "2 datasets refined, 1 failed", named);
}

// Each status line drawn is one of the expected ones, in words or in short
// as the width allows, and fits; a line is drawn for every stage of every
// dataset, and from the second dataset on it has an estimate.
void checkDrawn(const std::vector<std::string>& drawn, size_t columns) {
    const std::string time = "[0-9]+:[0-5][0-9]:[0-5][0-9]";
    const std::regex first("\\[1/3\\] (A1) - (preparing|SHELXL run ([12]) of 2) - " + time + " elapsed");
    const std::regex later("\\[[23]/3\\] (B2|C3_a_.*) - (preparing|SHELXL run ([12]) of 2|run ([12])/2) - " + time +
                           "( elapsed, about |, )" + time + " left");
    std::vector<std::string> seen;
    for (const std::string& d : drawn) {
        EXPECT_LT(d.size(), columns) << d;
        std::smatch m;
        if (!std::regex_match(d, m, first) && !std::regex_match(d, m, later)) {
            ADD_FAILURE() << "unexpected status line: " << d;
            continue;
        }
        std::string run = m[3].matched ? m[3].str() : m.size() > 4 && m[4].matched ? m[4].str() : "";
        std::string stage = m[1].str().substr(0, 2) + (run.empty() ? " preparing" : " run " + run);
        // A message redraws the line unchanged.
        if (seen.empty() || seen.back() != stage) seen.push_back(stage);
    }
    const std::vector<std::string> expected = {"A1 preparing", "A1 run 1", "A1 run 2",    "B2 preparing",
                                               "B2 run 1",     "B2 run 2", "C3 preparing"};
    EXPECT_EQ(seen, expected);
}

TEST(ShelxProgress, StatusLineStepsAsideForEveryMessage) {
    if (e2e::onWindows()) GTEST_SKIP() << "needs a pseudo-terminal";
    TempDir t;
    threeDatasets(t);
    e2e::RunSpec spec;
    spec.args = {"shelx", "-v", "-r", "ref.res", "-d", "data"};
    spec.cwd = t.path();
    spec.env = environment();
    const int columns = 60;
    auto r = e2e::runOnTerminal(spec, columns, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(t.read("data/scxbatch.log"), kMessages);

    // With the status lines and their erasing taken out, the terminal holds
    // the banner and the messages byte for byte, then the summary: every
    // message came whole after the line was taken off, and the line was
    // taken off before the summary, which ends the output.
    Screen s = takeApart(r.terminal);
    ASSERT_EQ(s.rest.substr(0, banner().size() + kMessages.size()), banner() + kMessages);
    std::string summary = s.rest.substr(banner().size() + kMessages.size());
    checkSummary(summary, "  " + kLong + ": no\n    CIF\n");  // wrapped at 59 columns
    EXPECT_EQ(r.terminal.substr(r.terminal.size() - summary.size() - kErase.size()), kErase + summary);
    // Each message begins right after an erasing.
    for (const char* message : {"Search for data/A1", "Updating the weight scheme", "Cifs are not found"}) {
        size_t at = r.terminal.find(message);
        ASSERT_NE(at, std::string::npos) << message;
        EXPECT_EQ(r.terminal.substr(at - kErase.size(), kErase.size()), kErase) << message;
    }
    checkDrawn(s.drawn, columns);
}

// Standard output to a file or pipe: the messages go there unchanged, the
// terminal shows only the banner, the status line and the summary.
TEST(ShelxProgress, StandardOutputElsewhereStaysUnchanged) {
    if (e2e::onWindows()) GTEST_SKIP() << "needs a pseudo-terminal";
    TempDir t;
    threeDatasets(t);
    e2e::RunSpec spec;
    spec.args = {"shelx", "-v", "-r", "ref.res", "-d", "data"};
    spec.cwd = t.path();
    spec.env = environment();
    auto r = e2e::runOnTerminal(spec, 200, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kMessages);
    EXPECT_EQ(t.read("data/scxbatch.log"), kMessages);
    Screen s = takeApart(r.terminal);
    ASSERT_EQ(s.rest.substr(0, banner().size()), banner());
    std::string summary = s.rest.substr(banner().size());
    checkSummary(summary);
    ASSERT_FALSE(s.drawn.empty());
    EXPECT_EQ(s.drawn.back().substr(0, kLong.size() + 6), "[3/3] " + kLong) << "room for the whole name";
}

// A terminal that tells no width (0 columns, as a serial line or a terminal
// whose size was never set may) counts as 80 columns wide.
TEST(ShelxProgress, TerminalWithoutAWidthCountsAsEighty) {
    if (e2e::onWindows()) GTEST_SKIP() << "needs a pseudo-terminal";
    TempDir t;
    threeDatasets(t);
    e2e::RunSpec spec;
    spec.args = {"shelx", "-v", "-r", "ref.res", "-d", "data"};
    spec.cwd = t.path();
    spec.env = environment();
    auto r = e2e::runOnTerminal(spec, 0, false);
    EXPECT_EQ(r.status, 0);
    Screen s = takeApart(r.terminal);
    ASSERT_EQ(s.rest.substr(0, banner().size()), banner());
    checkSummary(s.rest.substr(banner().size()));
    checkDrawn(s.drawn, 80);
}

// Without a log file the messages stay on standard error, the terminal:
// they step aside there too, and standard output stays empty.
TEST(ShelxProgress, MessagesOnStandardErrorStepAsideToo) {
    if (e2e::onWindows()) GTEST_SKIP() << "needs a pseudo-terminal";
    TempDir t;
    threeDatasets(t);
    t.mkdir("data/scxbatch.log");  // the log file cannot be created; a fourth dataset
    e2e::RunSpec spec;
    spec.args = {"shelx", "-v", "-r", "ref.res", "-d", "data"};
    spec.cwd = t.path();
    spec.env = environment();
    auto r = e2e::runOnTerminal(spec, 80, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    Screen s = takeApart(r.terminal);
    const std::string expected = banner() +
                                 "Could not create general list file data/scxbatch.log: open data/scxbatch.log: "
                                 "not a regular file\n" +
                                 kMessages +
                                 "Search for data/scxbatch.log/struct/tmp/*.cif\n"
                                 "Cifs are not found in data/scxbatch.log/struct/tmp\n";
    ASSERT_EQ(s.rest.substr(0, expected.size()), expected);
    checkSummary(s.rest.substr(expected.size()), "2 datasets refined, 2 failed",
                 kNamed + "  scxbatch.log: no CIF\n");
    size_t at = r.terminal.find("Cifs are not found in data/scxbatch.log");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.terminal.substr(at - kErase.size(), kErase.size()), kErase);
    EXPECT_EQ(s.drawn.back().substr(0, 5), "[4/4]");
}

// The summary names each dataset that did not refine and the step where it
// stopped, wrapped at the terminal's width, with names made safe; without
// the verbose switch too. Off the terminal the same run writes only the
// banner.
TEST(ShelxProgress, SummaryNamesWhatFailed) {
    if (e2e::onWindows()) GTEST_SKIP() << "needs a pseudo-terminal";
    TempDir t;
    t.write("ref.res", e2e::realData("res/ref.res"));
    t.write("data/A1/struct/tmp/a.cif", e2e::realData("cif/7227613.cif"));
    t.write("data/B2/struct/tmp/b.cif", e2e::realData("cif/2105798.cif"));
    t.mkdir("data/C\x1b[2J3/struct/tmp");  // no CIF, and a name that would clear the screen
    t.write("data/D4/struct/tmp/d.cif", e2e::realData("cif/cap_result.cif"));
    t.write("data/E5/struct/tmp/e.cif", e2e::realData("cif/7227613.cif"));
    t.write("data/F6/struct/tmp/f.cif", e2e::realData("cif/7227613.cif"));
    e2e::RunSpec spec;
    spec.args = {"shelx", "-r", "ref.res", "-d", "data"};
    spec.cwd = t.path();
    spec.env = environment();
    spec.env.emplace_back("FAKE_SHELXL_EXIT", "1");
    spec.env.emplace_back("FAKE_SHELXL_EXIT_FOR", "B2");
    spec.env.emplace_back("FAKE_SHELXL_LOSE_RES_FOR", "E5");
    spec.env.emplace_back("FAKE_SHELXL_JAM_INS_FOR", "F6");
    auto r = e2e::runOnTerminal(spec, 50, true);
    EXPECT_EQ(r.status, 0);
    Screen s = takeApart(r.terminal);
    ASSERT_EQ(s.rest.substr(0, banner().size()), banner());
    checkSummary(s.rest.substr(banner().size()), "1 dataset refined, 5 failed",
                 "  B2: SHELXL run 1: exit status 1\n"
                 "  C?[2J3: no CIF\n"
                 "  D4: instruction file: file\n"
                 "    data/D4/struct/tmp/d.cif seems to be either\n"
                 "    incomplete or non a CIF-file\n"
                 "  E5: result file: open\n"
                 "    data/E5/struct/tmp/E5.res: No such file or\n"
                 "    directory\n"
                 "  F6: weighting scheme: open\n"
                 "    data/F6/struct/tmp/F6.ins: not a regular file\n");
    EXPECT_EQ(r.terminal.find("\x1b[2J"), std::string::npos);

    // Off a terminal: not a word of it.
    auto off = e2e::run(spec);
    EXPECT_EQ(off.err, banner());
    EXPECT_EQ(off.out, "");
}

// A terminal that cannot erase gets blanks over the line instead.
TEST(ShelxProgress, DumbTerminalGetsBlanks) {
    if (e2e::onWindows()) GTEST_SKIP() << "needs a pseudo-terminal";
    TempDir t;
    threeDatasets(t);
    e2e::RunSpec spec;
    spec.args = {"shelx", "-r", "ref.res", "-d", "data"};
    spec.cwd = t.path();
    spec.env = environment();
    spec.env.back().second = "dumb";
    auto r = e2e::runOnTerminal(spec, 80, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.terminal.find('\x1b'), std::string::npos);
    // The last line drawn, blanked out, then the summary.
    size_t last = r.terminal.rfind("\r[3/3] ");
    ASSERT_NE(last, std::string::npos);
    size_t end = r.terminal.find('\r', last + 1);
    ASSERT_NE(end, std::string::npos);
    size_t drawn = end - last - 1;
    std::string after = r.terminal.substr(end);
    ASSERT_GT(after.size(), drawn + 2);
    EXPECT_EQ(after.substr(0, drawn + 2), "\r" + std::string(drawn, ' ') + "\r");
    checkSummary(after.substr(drawn + 2));
}

}  // namespace
