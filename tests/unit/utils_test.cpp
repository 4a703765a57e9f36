#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "format.h"
#include "utils.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();

TEST(ParseTextNumber, ValueAndMargin) {
    struct Case {
        const char* text;
        double value, margin;
        bool fails;
    } cases[] = {
        {"1.02(3)", 1.02, 0.03, false},
        {"10.1234(5)", 10.1234, 0.0005, false},
        {"-0.5(2)", -0.5, 0.2, false},
        {"90", 90, 0, false},
        {"1234(5)", 1234, 0, false},      // no point: the margin is dropped
        {"1234(x)", 1234, 0, false},      // ... and not even looked at
        {"12.(3)", 12, 3, false},         // no byte after the point
        {"1.5e3(2)", 1500, 0.002, false}, // the exponent counts as decimals
        {"(3)", 3, 0, false},
        {"1.02 (3)", 1.02, 0.03, false},
        {"1.02(3)(4)", 0, 0, false},
        {"1(2)3", 0, 0, false},
        {"", 0, 0, false},
        {"  \t ", 0, 0, false},
        {"?", 0, 0, true},
        {"1.0(?)", 1.0, 0, true},
        {"1e999", kInf, 0, true},
        {"-1e999(3)", -kInf, 0, true},
        {"inf(2)", kInf, 0, false},       // the word ends where its field does
        {"1.5(1e999)", 1.5, kInf, true},
        {"6807(9)", 6807, 0, false},
        {"0.0000", 0, 0, false},
        {"\xc2\xa0" "2.5(1)\xc2\xa0", 2.5, 0.1, false},  // no-break spaces around
    };
    for (const auto& c : cases) {
        Measured m = ParseTextNumber(c.text);
        EXPECT_EQ(m.value, c.value) << c.text;
        EXPECT_EQ(m.margin, c.margin) << c.text;
        EXPECT_EQ(static_cast<bool>(m.err), c.fails) << c.text;
    }
}

TEST(ParseTextNumber, MarginFactorForLongFractions) {
    // 40 decimals: 10^-32 / 10^8 with both taken as the nearest doubles.
    std::string text = "1." + std::string(40, '0') + "(7)";
    EXPECT_EQ(ParseTextNumber(text).margin, 7 * (1e-32 / 1e8));
    // More than 323 bytes after the point: the margin is 0.
    EXPECT_EQ(ParseTextNumber("1." + std::string(324, '0') + "(7)").margin, 0);
    EXPECT_EQ(ParseTextNumber("1." + std::string(323, '0') + "(7)").margin, 7 * (1e-320 / 1e3));
}

TEST(ParseTextNumber, ErrorsQuoteTheFieldAndTheirKind) {
    EXPECT_EQ(ParseTextNumber("?").err.text(), "parsing \"?\": invalid syntax");
    EXPECT_EQ(ParseTextNumber("1e999").err.text(), "parsing \"1e999\": value out of range");
}

TEST(ParseNumber, WholeFieldMustBeDecimal) {
    struct Case {
        const char* field;
        double value;
        bool fails;
    } cases[] = {
        {"0", 0, false},        {"+1.5", 1.5, false},     {"-.5", -0.5, false},   {"5.", 5, false},
        {"1e5", 1e5, false},    {"1E-2", 0.01, false},    {"1e+2", 100, false},   {"inf", kInf, false},
        {"-Infinity", -kInf, false}, {"+INF", kInf, false}, {"1e-400", 0, false}, {"-1e-400", -0.0, false},
        {"1e-310", 1e-310, false},
        {"0x10", 0, true},      {"1_000", 0, true},       {"1e", 0, true},        {".", 0, true},
        {"", 0, true},          {"1.0x", 0, true},        {" 1", 0, true},        {"e5", 0, true},
        {"--1", 0, true},       {"infinit", 0, true},     {"1e999", kInf, true},  {"-1e999", -kInf, true},
        {"1.8e308", kInf, true}, {"+nan", 0, true},  {"1e5x", 0, true},     {"2E-3.", 0, true},
    };
    for (const auto& c : cases) {
        Error err;
        double v = parseNumber(c.field, err);
        EXPECT_EQ(v, c.value) << c.field;
        EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.field;
        EXPECT_EQ(static_cast<bool>(err), c.fails) << c.field;
    }
    // Beyond the range of a double, the place of the first digit that is
    // not zero decides between too large (an error) and too small (zero):
    // leading zeros do not count, digits before the point do, and the
    // exponent's sign and any size of it count too.
    const std::string zeros(400, '0');
    const struct {
        std::string field;
        double value;
        bool fails;
    } far[] = {
        {"0." + zeros + "1e70", 0, false},           // 1e-331
        {"1" + zeros + "e-80", kInf, true},          // 1e320
        {zeros + "1e309", kInf, true},
        {zeros + "1e-400", 0, false},                // leading zeros do not make it large
        {"1" + zeros + "e-800", 0, false},           // 1e-400
        {"1" + zeros + "e-1000", 0, false},          // 1e-600: every digit of the exponent counts
        {"1e99999999999999999999", kInf, true},
        {"-1e99999999999999999999", -kInf, true},
        {"1e-99999999999999999999", 0, false},
        {"0e99999999999999999999", 0, false},
        {"1e000000000000000000000005", 1e5, false},
        {"0.1e-323", 0, false},                      // 1e-324 rounds to zero
    };
    for (const auto& c : far) {
        Error err;
        double v = parseNumber(c.field, err);
        EXPECT_EQ(v, c.value) << c.field.substr(0, 20);
        EXPECT_EQ(static_cast<bool>(err), c.fails) << c.field.substr(0, 20);
    }
    Error err;
    EXPECT_TRUE(std::isnan(parseNumber("NaN", err)));
    EXPECT_FALSE(err);
}

TEST(Replacer, OnlyParenthesesBecomeBlanks) {
    EXPECT_EQ(replacer.replace("a(b)[c]{d}"), "a b [c]{d}");
}

TEST(Format, FixedPointIsCorrectlyRounded) {
    struct Case {
        double v;
        int decimals;
        const char* text;
    } cases[] = {
        {0.000005, 5, "0.00001"},   // the double lies just above the half
        {2.675, 2, "2.67"},         // ... and this one just below
        {2.5, 0, "2"},              // ties go to even
        {0.125, 2, "0.12"},
        {13.7987, 4, "13.7987"},
        {-0.0, 5, "-0.00000"},
        {1e21, 1, "1000000000000000000000.0"},
        {std::nan(""), 5, "NaN"},
        {kInf, 5, "+Inf"},
        {-kInf, 4, "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatFixed(c.v, c.decimals), c.text) << c.text;
}

TEST(Format, Verbs) {
    EXPECT_EQ(format("%s: %v (%d) %.3f %%", "a", Error::make("b"), 42, 1.5), "a: b (42) 1.500 %");
    EXPECT_EQ(format("%.10f %.0f %.20f", 1.0 / 3, 2.5, 0.1), "0.3333333333 2 0.10000000000000000555");
    EXPECT_EQ(vprint({"x", 1, 2, "y", 3}), "x1 2y3");
    // A double where text is asked for, and an integer where fixed point is.
    EXPECT_EQ(format("%v %f", 0.25, 3), "0.250000 3.000000");
}

}  // namespace
