// The line command's field selection and number splitting on arbitrary
// lines, field lists and switches, checked against a plain model.
//
// Input: byte 0 holds the switches (bit 0 NoFix, bit 1 Logging), byte 1 the
// number of field numbers (low three bits), then one signed byte per field
// number (counted from 0); the rest is the line.
#include <string>
#include <string_view>
#include <vector>

#include "basic.h"
#include "format.h"
#include "fuzz_common.h"
#include "line.h"
#include "text.h"
#include "utils.h"

namespace {

std::vector<std::string> logged;

std::string model(const LineOptions& o, size_t& errors) {
    auto f = fields(o.line);
    std::string out;
    errors = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        bool keep = o.Parts.empty();
        for (int64_t p : o.Parts) keep = keep || p == static_cast<int64_t>(i);
        if (!keep) continue;
        std::string field(f[i]);
        if (!o.NoFix && field.find('(') != std::string::npos && field.find(')') != std::string::npos) {
            Measured m = ParseTextNumber(field);
            if (m.err) {
                ++errors;
            } else {
                field = formatFixed(m.value, 5) + " " + formatFixed(m.margin, 5);
            }
        }
        out += field;
        if (i + 1 < f.size()) out += ' ';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool sinkSet = [] {
        setLogSink([](std::string_view m) { logged.emplace_back(m); });
        return true;
    }();
    (void)sinkSet;
    if (size < 2) return 0;
    LineOptions o;
    o.NoFix = data[0] & 1;
    o.Logging = data[0] & 2;
    size_t n = data[1] & 7;
    if (size < 2 + n) return 0;
    for (size_t k = 0; k < n; ++k) o.Parts.push_back(static_cast<int8_t>(data[2 + k]));
    o.line.assign(reinterpret_cast<const char*>(data + 2 + n), size - 2 - n);

    size_t errors = 0;
    std::string want = model(o, errors);
    logged.clear();
    std::string got = o.takePart();
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(logged.size() == (o.Logging ? errors : 0));
    // The line as a message writes it: one line, its line ends escaped.
    for (const std::string& m : logged) FUZZ_CHECK(m.rfind("Error in line " + oneLine(o.line) + ": ", 0) == 0);
    return 0;
}
