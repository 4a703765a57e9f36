// printf-style formatting of messages and reports, and fixed-point numbers
// with NaN and infinities written out (see format.h).
#include "format.h"

#include <charconv>
#include <cmath>
#include <system_error>

std::string formatFixed(double v, int decimals) {
    // NaN and the infinities are caught before to_chars so that they get this program's spellings
    // and not the library's.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // 310 digits before the point at most, plus the decimals.
    std::string out(330 + static_cast<size_t>(decimals), '\0');
    auto res = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
    // This keeps only the characters to_chars wrote and drops the zero padding. For example,
    // formatFixed(2.5, 2) leaves "2.50".
    out.resize(static_cast<size_t>(res.ptr - out.data()));
    return out;
}

std::string FmtArg::str() const {
    switch (kind_) {
    case Kind::Text:
        return std::string(text_);
    case Kind::Int:
        return std::to_string(int_);
    case Kind::Float:
        return formatFixed(float_, 6);
    }
    return {};
}

// A '%' at the very end, an unknown verb, or a ".N" that is not followed by 'f' is copied as a
// literal '%', and the scan goes on with the next character. For example, "%.f" and "%x" stay in
// the output as written. Extra operands are ignored.
std::string vformat(std::string_view fmt, std::initializer_list<FmtArg> args) {
    std::string out;
    out.reserve(fmt.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%' || i + 1 == fmt.size()) {
            out += c;
            continue;
        }
        size_t j = i + 1;
        if (fmt[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        int decimals = -1;
        if (fmt[j] == '.') {
            size_t k = j + 1;
            int n = 0;
            while (k < fmt.size() && fmt[k] >= '0' && fmt[k] <= '9') n = n * 10 + (fmt[k++] - '0');
            // k == j + 1 means no digit followed the '.', so "%.f" is rejected rather than read as
            // zero decimals.
            if (k == j + 1 || k == fmt.size() || fmt[k] != 'f') {
                out += c;
                continue;
            }
            decimals = n;
            j = k;
        }
        char verb = fmt[j];
        if (verb != 's' && verb != 'v' && verb != 'd' && verb != 'f') {
            out += c;
            continue;
        }
        i = j;
        // A verb with no operand left is written as, for example, "%!d(MISSING)", and that verb
        // consumes no operand.
        if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FmtArg& a = *next++;
        if (verb == 'f') {
            // %f accepts an integer operand by converting it: 3 with "%.1f" gives "3.0". Text
            // operands have no numeric value here.
            double v = a.kind() == FmtArg::Kind::Int ? static_cast<double>(a.integer()) : a.floating();
            out += formatFixed(v, decimals < 0 ? 6 : decimals);
        } else {
            out += a.str();
        }
    }
    return out;
}

// Texts glue to their neighbours, and numbers next to each other are separated: {"a", 1, 2, "b"}
// gives "a1 2b".
std::string vprint(std::initializer_list<FmtArg> args) {
    std::string out;
    const FmtArg* prev = nullptr;
    for (const FmtArg& a : args) {
        if (prev && prev->kind() != FmtArg::Kind::Text && a.kind() != FmtArg::Kind::Text) out += ' ';
        out += a.str();
        prev = &a;
    }
    return out;
}
