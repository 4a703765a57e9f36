// The status line of the refinement batch: its text, and the times and
// estimate it shows, on a clock of our own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "progress.h"

namespace {

using std::chrono::seconds;

TEST(Progress, ClockText) {
    struct Case {
        long long s;
        const char* text;
    } cases[] = {
        {0, "0:00:00"}, {7, "0:00:07"}, {63, "0:01:03"}, {3723, "1:02:03"}, {403200, "112:00:00"}, {-5, "0:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(clockText(seconds(c.s)), c.text) << c.s;
}

TEST(Progress, DisplayWidth) {
    struct Case {
        const char* text;
        int cols;
    } cases[] = {
        {"", 0},
        {"CuPz_100K", 9},
        {"Probe \xC3\xA4", 7},                 // ä: two bytes, one column
        {"a\xCC\x88", 1},                      // a and a combining diaeresis
        {"\xE8\xA9\xA6\xE6\x96\x99", 4},       // 試料: wide letters
        {"x\xFFy", 3},                         // a byte that is no UTF-8 shows as "?"
    };
    for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.cols) << c.text;
}

ProgressStatus at(int position, int count, const char* name, int run, long long elapsed, long long left = -1) {
    ProgressStatus st;
    st.position = position;
    st.count = count;
    st.name = name;
    st.run = run;
    st.elapsed = seconds(elapsed);
    if (left >= 0) st.left = seconds(left);
    return st;
}

TEST(Progress, StatusText) {
    struct Case {
        ProgressStatus status;
        int width;
        const char* text;
    } cases[] = {
        // In words while it fits.
        {at(1, 120, "CuPz_100K", 0, 0), 80, "[1/120] CuPz_100K - preparing - 0:00:00 elapsed"},
        {at(1, 120, "CuPz_100K", 1, 12), 80, "[1/120] CuPz_100K - SHELXL run 1 of 2 - 0:00:12 elapsed"},
        {at(3, 120, "CuPz_160K", 2, 725, 27670), 79,
         "[3/120] CuPz_160K - SHELXL run 2 of 2 - 0:12:05 elapsed, about 7:41:10 left"},
        // In short when not ...
        {at(3, 120, "CuPz_160K", 2, 725, 27670), 70, "[3/120] CuPz_160K - run 2/2 - 0:12:05, 7:41:10 left"},
        {at(3, 120, "CuPz_160K", 0, 725, 27670), 53, "[3/120] CuPz_160K - preparing - 0:12:05, 7:41:10 left"},
        // ... and the name without its middle when even that is too long ...
        {at(3, 120, "sample_with_a_long_name_at_100K", 1, 725, 27670), 60,
         "[3/120] sample_..._at_100K - run 1/2 - 0:12:05, 7:41:10 left"},
        {at(3, 120, "sample_with_a_long_name_at_100K", 1, 725, 27670), 52,
         "[3/120] sam...100K - run 1/2 - 0:12:05, 7:41:10 left"},
        // ... and the line cut on a terminal narrower still.
        {at(3, 120, "sample_with_a_long_name_at_100K", 1, 725, 27670), 30, "[3/120] sam...100K - run 1/2 -"},
        {at(3, 120, "CuPz_160K", 1, 725), 10, "[3/120] Cu"},
        {at(3, 120, "CuPz_160K", 1, 725), 0, ""},
        // Control characters and bytes that are no UTF-8 cannot reach the
        // terminal.
        {at(1, 2, "a\x1b[2Jb\tc\xC0", 1, 0), 80, "[1/2] a?[2Jb?c? - SHELXL run 1 of 2 - 0:00:00 elapsed"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderStatus(c.status, c.width), c.text) << c.width;
}

// Whatever the width, the line never takes more columns, and a name is cut
// only between whole letters.
TEST(Progress, StatusTextNeverOverflows) {
    const char* names[] = {"CuPz_100K", "sample_with_a_long_name_at_100K",
                           "\xE8\xA9\xA6\xE6\x96\x99\xE8\xA9\xA6\xE6\x96\x99\xE8\xA9\xA6\xE6\x96\x99_100K",
                           "Pr\xC3\xB6" "be_\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC_250K"};
    for (const char* name : names) {
        for (int width = 1; width <= 100; ++width) {
            std::string line = renderStatus(at(12, 340, name, 2, 3600, 86400), width);
            EXPECT_LE(displayWidth(line), width) << name << " " << width;
            EXPECT_EQ(line.find('?'), std::string::npos) << name << " " << width << ": " << line;
        }
    }
    // Wide letters count twice.
    EXPECT_EQ(renderStatus(at(1, 9, "\xE8\xA9\xA6\xE6\x96\x99\xE8\xA9\xA6\xE6\x96\x99\xE8\xA9\xA6\xE6\x96\x99_100K",
                              1, 0),
                           36),
              "[1/9] \xE8\xA9\xA6..._100K - run 1/2 - 0:00:00");
}

TEST(Progress, SummaryText) {
    EXPECT_EQ(renderSummary(118, 2, seconds(13930)), "118 datasets refined, 2 failed, 3:52:10 in total");
    EXPECT_EQ(renderSummary(1, 0, seconds(3)), "1 dataset refined, 0 failed, 0:00:03 in total");
    EXPECT_EQ(renderSummary(0, 0, seconds(0)), "0 datasets refined, 0 failed, 0:00:00 in total");
}

TEST(Progress, WrapText) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* text;
        int width, first, rest;
        Lines lines;
    } cases[] = {
        {"CuPz_190K: no CIF", 40, 2, 4, {"  CuPz_190K: no CIF"}},
        {"CuPz_190K: no CIF", 19, 2, 4, {"  CuPz_190K: no CIF"}},  // fills the width exactly
        {"CuPz_190K: no CIF", 18, 2, 4, {"  CuPz_190K: no", "    CIF"}},
        // Runs of blanks count as one, and none is left at a break.
        {"a  b   c", 80, 0, 0, {"a b c"}},
        {"  a b  ", 80, 1, 1, {" a b"}},
        {"aaaa bbbb", 4, 0, 0, {"aaaa", "bbbb"}},
        // A word longer than a line is cut where the line ends ...
        {"B2: result file: open data/B2/struct/tmp/B2.res: not a regular file", 24, 2, 4,
         {"  B2: result file: open", "    data/B2/struct/tmp/B", "    2.res: not a regular", "    file"}},
        {"0123456789abcdefghij", 14, 2, 4, {"  0123456789ab", "    cdefghij"}},
        // ... between whole letters, wide ones counting two columns.
        {"\xE8\xA9\xA6\xE6\x96\x99\xE8\xA9\xA6\xE6\x96\x99_100K: no CIF", 13, 2, 2,
         {"  \xE8\xA9\xA6\xE6\x96\x99\xE8\xA9\xA6\xE6\x96\x99_10", "  0K: no CIF"}},
        {"\xE8\xA9\xA6\xE6\x96\x99\xE8\xA9\xA6", 5, 0, 0, {"\xE8\xA9\xA6\xE6\x96\x99", "\xE8\xA9\xA6"}},
        {"Pr\xC3\xB6" "be_\xC3\xA4\xC3\xB6\xC3\xBC: no CIF", 5, 0, 0,
         {"Pr\xC3\xB6" "be", "_\xC3\xA4\xC3\xB6\xC3\xBC:", "no", "CIF"}},
        // On a terminal too narrow for an indent there is none; one letter
        // a line at the very least.
        {"CuPz_190K: no CIF", 11, 2, 4, {"CuPz_190K:", "no CIF"}},
        {"ab\xE8\xA9\xA6", 1, 2, 4, {"a", "b", "\xE8\xA9\xA6"}},
        {"ab", 0, 0, 0, {"a", "b"}},
        {"", 80, 2, 4, {"  "}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wrapText(c.text, c.width, c.first, c.rest), c.lines) << c.text << " " << c.width;
    }
}

// Whatever the width, no line is wider and no letter is lost or added.
TEST(Progress, WrapTextNeverOverflowsNorLoses) {
    const std::string texts[] = {
        "CuPz_160K: SHELXL run 2: could not start /opt/shelx/bin/shelxl: Permission denied",
        "\xE8\xA9\xA6\xE6\x96\x99\xE8\xA9\xA6\xE6\x96\x99\xE8\xA9\xA6\xE6\x96\x99_100K: result file: open "
        "\xE8\xA9\xA6\xE6\x96\x99/struct/tmp/x.res: gone",
        "Pr\xC3\xB6" "be \xC3\xA4\xC3\xB6\xC3\xBC   250K: no CIF"};
    auto letters = [](const std::string& s) {
        std::string out;
        for (char c : s)
            if (c != ' ') out += c;
        return out;
    };
    for (const std::string& text : texts) {
        for (int width = 2; width <= 100; ++width) {
            std::string all;
            for (const std::string& line : wrapText(text, width, 2, 4)) {
                EXPECT_LE(displayWidth(line), width) << text << " " << width << ": " << line;
                EXPECT_NE(line.back(), ' ') << text << " " << width;
                all += line;
            }
            EXPECT_EQ(letters(all), letters(text)) << width;
        }
    }
}

// Each dataset on its own lines, wrapped; nothing reaches the terminal that
// could move the cursor.
TEST(Progress, FailuresText) {
    std::vector<Failure> failures = {{"CuPz_160K", "SHELXL run 1: exit status 1"},
                                     {"CuPz_190K", "no CIF"},
                                     {"a\x1b[2Jb\tc\xC0", "instruction file: open a\x1b[2Jb\tc\xC0/x.cif: gone"}};
    EXPECT_EQ(renderFailures(failures, 79),
              "  CuPz_160K: SHELXL run 1: exit status 1\n"
              "  CuPz_190K: no CIF\n"
              "  a?[2Jb?c?: instruction file: open a?[2Jb?c?/x.cif: gone\n");
    EXPECT_EQ(renderFailures(failures, 30),
              "  CuPz_160K: SHELXL run 1:\n"
              "    exit status 1\n"
              "  CuPz_190K: no CIF\n"
              "  a?[2Jb?c?: instruction file:\n"
              "    open a?[2Jb?c?/x.cif: gone\n");
    EXPECT_EQ(renderFailures({}, 79), "");
}

// A batch of four datasets on a clock that we move by hand: the estimate is
// the mean time of the datasets done for each one to come, less what the
// current one has had of its share.
TEST(Progress, TimesAndEstimate) {
    std::chrono::steady_clock::time_point now{};
    auto move = [&](long long s) { now = std::chrono::steady_clock::time_point(seconds(s)); };
    Progress p([&] { return now; }, false);
    move(100);
    p.start(4, true);

    p.dataset("A");
    move(110);
    p.shelxl(1);
    ProgressStatus st = p.status();
    EXPECT_EQ(st.position, 1);
    EXPECT_EQ(st.count, 4);
    EXPECT_EQ(st.name, "A");
    EXPECT_EQ(st.run, 1);
    EXPECT_EQ(st.elapsed, seconds(10));
    EXPECT_FALSE(st.left) << "no estimate before a dataset is done";
    move(160);
    p.shelxl(2);
    p.refined();

    p.dataset("B");  // A took 60 s
    st = p.status();
    EXPECT_EQ(st.position, 2);
    EXPECT_EQ(st.run, 0);
    EXPECT_EQ(st.left, seconds(60 * 2 + 60));
    move(180);
    p.shelxl(1);  // B fails in its first run
    EXPECT_EQ(p.status().left, seconds(60 * 2 + 40));
    p.failed("SHELXL run 1: exit status 1");

    p.dataset("C");  // two done in 80 s: 40 s each
    move(260);       // C runs longer than the mean
    p.shelxl(2);
    st = p.status();
    EXPECT_EQ(st.position, 3);
    EXPECT_EQ(st.run, 2);
    EXPECT_EQ(st.elapsed, seconds(160));
    EXPECT_EQ(st.left, seconds(40));
    p.refined();

    p.dataset("D");  // three done in 160 s
    move(270);
    EXPECT_EQ(p.status().left, seconds(160 / 3 - 10));
    p.refined();
    move(300);
    p.finish();
    EXPECT_EQ(p.refinedCount(), 3);
    EXPECT_EQ(p.failedCount(), 1);
    EXPECT_EQ(p.summary(), "3 datasets refined, 1 failed, 0:03:20 in total");
    ASSERT_EQ(p.failures().size(), 1u);
    EXPECT_EQ(p.failures()[0].name, "B");
    EXPECT_EQ(p.failures()[0].where, "SHELXL run 1: exit status 1");
}

// Where a dataset ended without a word of why, it still counts as failed and
// is named; a reason does not pass on to the next dataset.
TEST(Progress, EveryFailedDatasetIsNamed) {
    Progress p([] { return std::chrono::steady_clock::time_point{}; }, false);
    p.start(3, true);
    p.dataset("A");
    p.failed("no CIF");
    p.dataset("B");
    p.dataset("C");
    p.refined();
    p.finish();
    ASSERT_EQ(p.failures().size(), 2u);
    EXPECT_EQ(p.failures()[0].name, "A");
    EXPECT_EQ(p.failures()[0].where, "no CIF");
    EXPECT_EQ(p.failures()[1].name, "B");
    EXPECT_EQ(p.failures()[1].where, "not refined");
    EXPECT_EQ(p.failedCount(), 2);
}

}  // namespace
