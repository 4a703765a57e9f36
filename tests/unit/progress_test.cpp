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

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) return s += static_cast<char>(c), s;
    if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
    } else {
        if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        }
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    return s += static_cast<char>(0x80 | (c & 0x3F)), s;
}

// The first and last character of every range of characters that take no
// column or two, and the characters just outside, as Unicode's tables give
// them.
TEST(Progress, ColumnsAtTheEndsOfTheRanges) {
    struct Case {
        char32_t c;
        int cols;
    } cases[] = {
        // No column: combining marks, zero-width characters, variation selectors.
        {0x02FF, 1}, {0x0300, 0}, {0x036F, 0}, {0x0370, 1}, {0x1AAF, 1}, {0x1AB0, 0}, {0x1AFF, 0}, {0x1B00, 1},
        {0x1DBF, 1}, {0x1DC0, 0}, {0x1DFF, 0}, {0x1E00, 1}, {0x200A, 1}, {0x200B, 0}, {0x200F, 0}, {0x2010, 1},
        {0x20CF, 1}, {0x20D0, 0}, {0x20FF, 0}, {0x2100, 1}, {0xFDFF, 1}, {0xFE00, 0}, {0xFE0F, 0}, {0xFE10, 1},
        {0xFE1F, 1}, {0xFE20, 0}, {0xFE2F, 0},
        // Two columns: wide and full-width letters, signs and pictographs.
        {0x10FF, 1}, {0x1100, 2}, {0x115F, 2}, {0x1160, 1}, {0x2E7F, 1}, {0x2E80, 2}, {0x303E, 2}, {0x303F, 1},
        {0x3040, 1}, {0x3041, 2}, {0x33FF, 2}, {0x3400, 2}, {0x4DBF, 2}, {0x4DC0, 1}, {0x4DFF, 1}, {0x4E00, 2},
        {0x9FFF, 2}, {0xA000, 2}, {0xA4CF, 2}, {0xA4D0, 1}, {0xABFF, 1}, {0xAC00, 2}, {0xD7A3, 2}, {0xD7A4, 1},
        {0xF8FF, 1}, {0xF900, 2}, {0xFAFF, 2}, {0xFB00, 1}, {0xFE30, 2}, {0xFE4F, 2}, {0xFE50, 1}, {0xFEFF, 1},
        {0xFF00, 2}, {0xFF60, 2}, {0xFF61, 1}, {0xFFDF, 1}, {0xFFE0, 2}, {0xFFE6, 2}, {0xFFE7, 1}, {0x1F2FF, 1},
        {0x1F300, 2}, {0x1F64F, 2}, {0x1F650, 1}, {0x1F8FF, 1}, {0x1F900, 2}, {0x1F9FF, 2}, {0x1FA00, 1},
        {0x1FFFF, 1}, {0x20000, 2}, {0x2FFFD, 2}, {0x2FFFE, 1}, {0x2FFFF, 1}, {0x30000, 2}, {0x3FFFD, 2},
        {0x3FFFE, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(displayWidth("a" + utf8(c.c)), 1 + c.cols) << "U+" << std::hex << static_cast<uint32_t>(c.c);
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
        {at(1, 120, "CuPz_100K", 0, 0), 47, "[1/120] CuPz_100K - preparing - 0:00:00 elapsed"},  // exactly
        {at(1, 120, "CuPz_100K", 0, 0), 46, "[1/120] CuPz_100K - preparing - 0:00:00"},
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
        // Its end is cut between whole characters, of any length.
        {at(3, 120, "\xC3\xA9" "chantillon_long_\xC3\xA9t\xC3\xA9_\xE2\x82\xAC\xF0\x9F\x98\x81", 1, 725, 27670), 52,
         "[3/120] \xC3\xA9" "ch..._\xE2\x82\xAC\xF0\x9F\x98\x81 - run 1/2 - 0:12:05, 7:41:10 left"},
        // ... and the line cut on a terminal narrower still.
        {at(3, 120, "sample_with_a_long_name_at_100K", 1, 725, 27670), 30, "[3/120] sam...100K - run 1/2 -"},
        {at(3, 120, "CuPz_160K", 1, 725), 10, "[3/120] Cu"},
        {at(3, 120, "CuPz_160K", 1, 725), 0, ""},
        // Control characters and bytes that are no UTF-8 cannot reach the
        // terminal.
        {at(1, 2, "a\x1b[2Jb\tc\xC0", 1, 0), 80, "[1/2] a?[2Jb?c? - SHELXL run 1 of 2 - 0:00:00 elapsed"},
        // Overlong forms (the highest of three, four and two bytes), a
        // surrogate and a code point past U+10FFFF are no UTF-8 either,
        // byte by byte; the lowest and highest characters of two, three and
        // four bytes are.
        {at(1, 2, "A\xE0\x9F\xBF" "B\xF0\x8F\xBF\xBF" "C\xC1\xBF" "D\xED\xA0\x80" "E\xF4\x90\x80\x80", 1, 0), 80,
         "[1/2] A???B????C??D???E???? - SHELXL run 1 of 2 - 0:00:00 elapsed"},
        {at(1, 2, "\xC2\xA0\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 1, 0), 80,
         "[1/2] \xC2\xA0\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF - SHELXL run 1 of 2 - 0:00:00 elapsed"},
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
        {"0123456789 abcdefghij", 12, 2, 2, {"  0123456789", "  abcdefghij"}},  // words that fill a line whole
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
    EXPECT_EQ(p.status().left, seconds(0));  // nothing is left once the batch is over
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
