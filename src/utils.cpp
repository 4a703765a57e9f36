// Measured values such as 1.02(3), and the strict conversion of decimal
// text to a number (see utils.h).
#include "utils.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "format.h"
#include "text.h"

const Replacer replacer;

std::string Replacer::replace(std::string_view text) const {
    std::string out(text);
    // Byte for byte, so the length stays: 1.02(3) becomes "1.02 3 ", two fields.
    for (char& c : out) {
        if (c == '(' || c == ')') c = ' ';
    }
    return out;
}

namespace {

// Only a is folded to lower case, so b must already be lower case, as every literal passed here
// is.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

Error syntaxError(std::string_view field) { return errorf("parsing \"%s\": invalid syntax", field); }
Error rangeError(std::string_view field) { return errorf("parsing \"%s\": value out of range", field); }

// The nearest double to 10^e.
double pow10Nearest(int e) {
    std::string s = "1e" + std::to_string(e);
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// The factor 10^-n by which a margin written in units of the n-th decimal
// place is scaled.
double marginFactor(size_t n) {
    // From 324 places on the factor is 0. Otherwise 10^-n is 10^(-32k) / 10^(n - 32k) with k = n /
    // 32; e.g. n = 2: 1 / 100; n = 40: 1e-32 / 1e8.
    if (n == 0) return 1;
    if (n > 323) return 0;
    int k = static_cast<int>(n / 32);
    return pow10Nearest(-32 * k) / pow10Nearest(static_cast<int>(n) - 32 * k);
}

}  // namespace

// nan counts only when no sign was stripped (s as long as field), so "-nan" falls through to the
// digit scan and is a syntax error, while "-inf" gives minus infinity.
double parseNumber(std::string_view field, Error& err) {
    err = Error();
    std::string_view s = field;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (equalFold(s, "inf") || equalFold(s, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (s.size() == field.size() && equalFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // digits [. digits] | . digits, then an optional exponent
    size_t i = 0, intDigits = 0, fracDigits = 0;
    long long leadExp = 0;  // decimal exponent of the first non-zero digit, before the exponent part
    bool seenNonZero = false;
    // leadExp for 123.4 is 3 and for 0.004 is -2; with exponent E the value lies from
    // 10^(leadExp+E-1) up to below 10^(leadExp+E).
    while (i < s.size() && isDigit(s[i])) {
        if (!seenNonZero && s[i] != '0') seenNonZero = true;
        if (seenNonZero) ++leadExp;
        ++i, ++intDigits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) {
            if (!seenNonZero) {
                --leadExp;
                if (s[i] != '0') seenNonZero = true, ++leadExp;
            }
            ++i, ++fracDigits;
        }
    }
    if (intDigits + fracDigits == 0) return err = syntaxError(field), 0;
    long long exp = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool expNeg = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNeg = s[i++] == '-';
        size_t expStart = i;
        while (i < s.size() && isDigit(s[i])) {
            // exp stops growing past 10^9, so thousands of exponent digits cannot overflow long
            // long; such an exponent is beyond the double range anyway.
            if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
            ++i;
        }
        if (i == expStart) return err = syntaxError(field), 0;
        if (expNeg) exp = -exp;
    }
    if (i != s.size()) return err = syntaxError(field), 0;

    double v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars reports overflow and underflow alike; the decimal position tells them apart.
        // 1e400: 1 + 400 > 0, so infinity and an error; 1e-400: 1 - 400 is not above 0, so 0
        // without error.
        if (leadExp + exp > 0) {
            err = rangeError(field);
            v = std::numeric_limits<double>::infinity();
        } else {
            v = 0;
        }
    } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
        return err = syntaxError(field), 0;
    }
    return negative ? -v : v;
}

// For "1.02(3)" the point sits at index 1 of "1.02", so 2 decimals and margin 3 × 0.01 = 0.03. No
// field, or three and more, leave value 0, margin 0 and no error.
Measured ParseTextNumber(std::string_view text) {
    Measured m;
    std::string replaced = replacer.replace(text);
    // Only the count of fields up to three matters, and the first two.
    std::string_view f[3];
    size_t count = 0, pos = 0;
    while (count < 3 && nextField(replaced, pos, f[count])) ++count;
    if (count == 1) {
        m.value = parseNumber(f[0], m.err);
        return m;
    }
    if (count != 2) return m;
    m.value = parseNumber(f[0], m.err);
    if (m.err) return m;
    size_t point = f[0].find('.');
    // A value without a point ignores its bracket: 15(2) gives 15 with margin 0.
    if (point == std::string_view::npos) return m;
    double unit = parseNumber(f[1], m.err);
    // The margin's error stays in m.err; margin holds what parseNumber gave (0, or infinity when
    // out of range).
    if (m.err) {
        m.margin = unit;
        return m;
    }
    m.margin = unit * marginFactor(f[0].size() - point - 1);
    return m;
}
