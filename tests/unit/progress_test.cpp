// The status line of the refinement batch: its text, and the times and
// estimate it shows, on a clock of our own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
        // Overlong forms (of "A" and of "/") and a surrogate are no UTF-8
        // either, byte by byte; "\xC3\xA4" is.
        {at(1, 2, "A\xE0\x81\x81" "B\xF0\x80\x80\xAF" "C\xC1\x81" "D\xED\xA0\x80" "E\xC3\xA4", 1, 0), 80,
         "[1/2] A???B????C??D???E\xC3\xA4 - SHELXL run 1 of 2 - 0:00:00 elapsed"},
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
}

}  // namespace
