// printf-style formatting for messages and reports.
//
// Supported verbs: %s (text, or an error's message), %v (the same), %d
// (integer), %.Nf (fixed point with N decimals, correctly rounded; NaN is
// written "NaN", the infinities "+Inf" and "-Inf"; %f has six) and %% (a
// percent sign). A number given to %s, %v or %d is written in decimal, a
// double as %f writes it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "error.h"

class FmtArg {
public:
    enum class Kind { Text, Int, Float };

    FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
    FmtArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
    FmtArg(const char* s) : kind_(Kind::Text), text_(s) {}
    FmtArg(const Error& e) : kind_(Kind::Text), text_(e.text()) {}
    FmtArg(int v) : kind_(Kind::Int), int_(v) {}
    FmtArg(long v) : kind_(Kind::Int), int_(v) {}
    FmtArg(long long v) : kind_(Kind::Int), int_(v) {}
    FmtArg(unsigned v) : kind_(Kind::Int), int_(v) {}
    FmtArg(unsigned long v) : kind_(Kind::Int), int_(static_cast<long long>(v)) {}
    FmtArg(unsigned long long v) : kind_(Kind::Int), int_(static_cast<long long>(v)) {}
    FmtArg(double v) : kind_(Kind::Float), float_(v) {}

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    long long integer() const { return int_; }
    double floating() const { return float_; }
    // The operand's text form: texts as they are, integers in decimal,
    // doubles as %f writes them.
    std::string str() const;

private:
    Kind kind_;
    std::string_view text_;
    long long int_ = 0;
    double float_ = 0;
};

// Fixed-point text of v with the given number of decimals ("%.Nf").
std::string formatFixed(double v, int decimals);

std::string vformat(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    return vformat(fmt, {FmtArg(args)...});
}

// The operands' text forms one after another, with a blank between two
// neighbouring operands only when neither of them is a text.
std::string vprint(std::initializer_list<FmtArg> args);

// An error made by this program from a printf-style message.
template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
    return Error::make(vformat(fmt, {FmtArg(args)...}));
}
