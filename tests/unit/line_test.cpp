/*
 * Tests how LineOptions chooses fields and builds a row's text. skip decides whether field i is
 * left out, and takePart turns the stored line into output text. It joins the kept fields with
 * blanks and splits each value(uncertainty) field into two numbers unless NoFix is set. With
 * Logging on, it reports a field it cannot parse through the log sink.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "basic.h"
#include "line.h"
#include "platform/fs.h"

namespace {

using Parts = std::vector<int64_t>;

// With no Parts, no field is skipped. With Parts, only the listed indices are kept. For example,
// with {3, 1}, fields 3 and 1 are kept and field 2 is skipped; a repeated or negative index works
// like any other.
TEST(LineSkip, KeepsEveryFieldWithoutPartsAndOnlyTheListedOnesWithThem) {
    struct Case {
        Parts parts;
        int64_t i;
        bool want;
    } cases[] = {
        {{}, 0, false},
        {{}, 7, false},
        {{1}, 1, false},
        {{1}, 0, true},
        {{1}, 2, true},
        {{3, 1}, 3, false},
        {{3, 1}, 1, false},
        {{3, 1}, 2, true},
        {{1, 1}, 1, false},
        {{-1}, 0, true},
        {{-1}, -1, false},
    };
    for (const auto& c : cases) {
        LineOptions o;
        o.Parts = c.parts;
        EXPECT_EQ(o.skip(c.i), c.want) << "field " << c.i << ", " << c.parts.size() << " parts";
    }
}

// SetUp sends log messages into log_, so a test can compare them exactly. TearDown sends them back
// to standard error, so the captured sink never outlives the fixture.
class LineTakePart : public ::testing::Test {
protected:
    void SetUp() override {
        setLogSink([this](std::string_view m) { log_ += m; });
    }
    void TearDown() override {
        setLogSink([](std::string_view m) { platform::File::standardError().write(m); });
    }
    std::string log_;
};

TEST_F(LineTakePart, BuildsTheRowText) {
    struct Case {
        std::string line;
        Parts parts;  // counted from 0
        bool noFix;
        std::string want;
        std::string log;
    } cases[] = {
        // fields joined by single blanks, outer white space gone
        {"  a \t b   c  ", {}, false, "a b c", ""},
        {"", {}, false, "", ""},
        {" \t ", {}, false, "", ""},
        // the blank after a kept field follows its place in the line
        {"a b c", {0, 1}, false, "a b ", ""},
        {"a b c", {2}, false, "c", ""},
        {"a b c", {2, 0}, false, "a c", ""},
        {"a b c", {0, 0}, false, "a ", ""},
        {"a b c", {-1}, false, "", ""},
        {"a b c", {3}, false, "", ""},
        // value-and-uncertainty fields
        {"_cell_length_a 1.02(3)", {}, false, "_cell_length_a 1.02000 0.03000", ""},
        {"_cell_length_a 1.02(3)", {}, true, "_cell_length_a 1.02(3)", ""},
        {"1(2) 3.5(1)", {}, false, "1.00000 0.00000 3.50000 0.10000", ""},
        {"-0.0123(45)", {}, false, "-0.01230 0.00450", ""},
        {")7(", {}, false, "7.00000 0.00000", ""},  // both parentheses, either order
        {"1.02(3 1.02)3", {}, false, "1.02(3 1.02)3", ""},
        {"a (x) b", {}, false, "a (x) b", "Error in line a (x) b: parsing \"x\": invalid syntax\n"},
        {"a (x) b", {}, true, "a (x) b", ""},
        {"a (x) b", {0}, false, "a ", ""},  // a field left out is not converted
        {"x 1.5(2)", {1}, false, "1.50000 0.20000", ""},
    };
    // Each case sets line, Parts and NoFix again on a fresh LineOptions. Logging is on, so a parse
    // failure shows up in log_.
    for (const auto& c : cases) {
        LineOptions o;
        o.Logging = true;
        o.line = c.line;
        o.Parts = c.parts;
        o.NoFix = c.noFix;
        // log_ is cleared for each case, so a case whose expected log is empty fails if it writes
        // anything.
        log_.clear();
        EXPECT_EQ(o.takePart(), c.want) << c.line;
        EXPECT_EQ(log_, c.log) << c.line;
    }
}

}  // namespace
