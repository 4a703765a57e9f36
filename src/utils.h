// Measured values: numbers written with their standard uncertainty, such as
// 1.02(3), and the strict conversion of decimal text to a number.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// Substitutes a space for every "(" and ")" and changes nothing else.
class Replacer {
public:
    std::string replace(std::string_view text) const;
};

// The program-wide replacer, built before the command line is read.
extern const Replacer replacer;

struct Measured {
    double value = 0;
    double margin = 0;  // the standard uncertainty; 0 when none is written
    Error err;
};

// Splits a text such as 1.02(3) into its value (1.02) and margin (0.03).
Measured ParseTextNumber(std::string_view text);

// Converts a field that must be a decimal floating-point number as a whole
// (optional sign, digits with an optional point, optional exponent; inf,
// infinity and nan in any letter case; no hexadecimal form). Invalid syntax
// gives 0 and an error; a number too large gives plus or minus infinity and
// an out-of-range error; a number too small rounds to 0 without error.
double parseNumber(std::string_view field, Error& err);
