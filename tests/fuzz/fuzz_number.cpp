// Number conversion and value-and-uncertainty splitting on arbitrary text.
// Differential: every field of the decimal grammar converts to what the C
// library's strtod gives, and ParseTextNumber follows its rules step by step
// on top of that conversion.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "text.h"
#include "utils.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// Whether s is a decimal floating-point number as a whole: sign, digits with
// an optional point, an optional exponent; or inf, infinity (signed or not)
// or nan, in any letter case.
bool decimalGrammar(std::string_view s) {
    if (equalFold(s, "nan")) return true;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (equalFold(s, "inf") || equalFold(s, "infinity")) return true;
    size_t i = 0, n = 0;
    while (i < s.size() && digit(s[i])) ++i, ++n;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && digit(s[i])) ++i, ++n;
    }
    if (n == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t start = i;
        while (i < s.size() && digit(s[i])) ++i;
        if (i == start) return false;
    }
    return i == s.size();
}

bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The plain reference: strtod on the text, overflow to an infinity being the
// only error.
double reference(std::string_view field, bool& overflow) {
    std::string s(field);
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    FUZZ_CHECK(end == s.c_str() + s.size());
    overflow = errno == ERANGE && std::isinf(v);
    return v;
}

double referenceFactor(size_t n) {
    if (n == 0) return 1;
    if (n > 323) return 0;
    size_t k = n / 32;
    std::string num = "1e-" + std::to_string(32 * k), den = "1e" + std::to_string(n - 32 * k);
    return std::strtod(num.c_str(), nullptr) / std::strtod(den.c_str(), nullptr);
}

void checkNumber(std::string_view field) {
    Error err;
    double v = parseNumber(field, err);
    if (!decimalGrammar(field)) {
        FUZZ_CHECK(err);
        FUZZ_CHECK(same(v, 0.0));
        return;
    }
    bool overflow = false;
    double want = reference(field, overflow);
    FUZZ_CHECK(same(v, want));
    FUZZ_CHECK(static_cast<bool>(err) == overflow);
}

void checkMeasured(std::string_view text) {
    Measured m = ParseTextNumber(text);
    std::string replaced = replacer.replace(text);
    FUZZ_CHECK(replaced.size() == text.size());
    auto f = fields(replaced);
    Error err;
    if (f.size() == 1) {
        double v = parseNumber(f[0], err);
        FUZZ_CHECK(same(m.value, v) && same(m.margin, 0.0));
        FUZZ_CHECK(static_cast<bool>(m.err) == static_cast<bool>(err));
        return;
    }
    if (f.size() != 2) {
        FUZZ_CHECK(same(m.value, 0.0) && same(m.margin, 0.0) && !m.err);
        return;
    }
    double v = parseNumber(f[0], err);
    FUZZ_CHECK(same(m.value, v));
    if (err) {
        FUZZ_CHECK(same(m.margin, 0.0) && m.err);
        return;
    }
    size_t point = f[0].find('.');
    if (point == std::string_view::npos) {
        FUZZ_CHECK(same(m.margin, 0.0) && !m.err);
        return;
    }
    double unit = parseNumber(f[1], err);
    FUZZ_CHECK(static_cast<bool>(m.err) == static_cast<bool>(err));
    if (err) {
        FUZZ_CHECK(same(m.margin, unit));
        return;
    }
    FUZZ_CHECK(same(m.margin, unit * referenceFactor(f[0].size() - point - 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // A NUL cannot reach strtod: the reference stops there.
    if (text.find('\0') == std::string_view::npos) checkNumber(text);
    else {
        Error err;
        parseNumber(text, err);
        FUZZ_CHECK(err);
    }
    checkMeasured(text);
    return 0;
}
