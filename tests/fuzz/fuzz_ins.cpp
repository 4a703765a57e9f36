// The instruction-file writers on arbitrary template and result bytes.
// Properties: every written line ends in one CR LF, and no line comes out
// that the input did not hold or the CELL/ZERR rules did not build; the
// whole file is what the rules give; a failure leaves the instruction file
// as it was (createINSwWGHT).
//
// Input: bytes 0-1 split the rest into template and result file, byte 2
// chooses a long filler line when below 8 (bit 0: 65535 bytes, bit 1: 65536
// bytes; bit 2: into the result instead of the template), byte 3 places it.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"
#include "fuzz_common.h"
#include "shelx.h"
#include "text.h"

namespace {

constexpr std::string_view kCif =
    "data_x\n"
    "_cell_length_a 7.6113(3)\n"
    "_cell_length_b 9.94945(4)\n"
    "_cell_length_c -16.4236(15)\n"
    "_cell_angle_alpha 90\n"
    "_cell_angle_beta 102.07449(2)\n"
    "_cell_angle_gamma 1e-5(3)\n"
    "_cell_volume 1216.21(7)\n"
    "_diffrn_reflns_av_R_equivalents 0.0290\n";

// The lines of an instruction file: each must end in CR LF, and no LF may
// stand anywhere else.
std::vector<std::string> crlfLines(const std::string& out) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t lf = out.find('\n', start);
        FUZZ_CHECK(lf != std::string::npos);
        FUZZ_CHECK(lf > start && out[lf - 1] == '\r');
        lines.push_back(out.substr(start, lf - 1 - start));
        start = lf + 1;
    }
    return lines;
}

void checkCreateINS(std::string_view content) {
    ShelxOptions s;
    s.content.assign(content);
    std::string cif = fuzz::scratchPath("d.cif"), ins = fuzz::scratchPath("d.ins");
    fuzz::writeFile(cif, kCif);
    Error e = s.createINS(cif, ins);
    FUZZ_CHECK(s.co);
    const auto& v = s.co->values;

    bool tooLong = false;
    std::vector<std::string> in = fuzz::referenceLines(content, kMaxLineLength, tooLong);
    FUZZ_CHECK(static_cast<bool>(e) == tooLong);
    std::vector<std::string> out = crlfLines(fuzz::readFile(ins));
    FUZZ_CHECK(out.size() == in.size());
    std::set<std::string> held(in.begin(), in.end());
    for (size_t i = 0; i < in.size(); ++i) {
        auto f = fields(in[i]);
        std::string want;
        if (f.empty()) {
            want = "";
        } else if (f.size() >= 3 && f[0] == "CELL") {
            want = format("CELL %s %.4f %.4f %.4f %.4f %.4f %.4f", f[1], v[0], v[2], v[4], v[6], v[8], v[10]);
        } else if (f.size() >= 3 && f[0] == "ZERR") {
            want = format("ZERR %s %.4f %.4f %.4f %.4f %.4f %.4f", f[1], v[1], v[3], v[5], v[7], v[9], v[11]);
        } else {
            want = in[i];
            FUZZ_CHECK(held.count(out[i]));
        }
        FUZZ_CHECK(out[i] == want);
    }
}

bool beginsWGHT(std::string_view l) { return l.size() >= 4 && l.substr(0, 4) == "WGHT"; }

void checkCreateINSwWGHT(std::string_view result) {
    ShelxOptions s;
    std::string res = fuzz::scratchPath("w.res"), ins = fuzz::scratchPath("w.ins");
    const std::string before = "an instruction file of the first run\r\n";
    fuzz::writeFile(res, result);
    fuzz::writeFile(ins, before);
    Error e = s.createINSwWGHT(ins);

    bool tooLong = false;
    std::vector<std::string> in = fuzz::referenceLines(result, kMaxLineLength, tooLong);
    std::vector<std::string> kept;
    std::string weights;
    bool firstPassed = false, proposed = false;
    for (const std::string& l : in) {
        kept.push_back(l);
        if (!beginsWGHT(trimSpace(l))) continue;
        if (!firstPassed) {
            firstPassed = true;
            continue;
        }
        weights = l;
        proposed = true;
        break;
    }
    std::string written = fuzz::readFile(ins);
    if (tooLong && !proposed) {
        FUZZ_CHECK(e);
        FUZZ_CHECK(written == before);
        return;
    }
    FUZZ_CHECK(!e);
    std::vector<std::string> out = crlfLines(written);
    FUZZ_CHECK(out.size() == kept.size());
    std::set<std::string> held(kept.begin(), kept.end());
    for (size_t i = 0; i < kept.size(); ++i) {
        FUZZ_CHECK(held.count(out[i]) || (out[i].empty() && !proposed && beginsWGHT(kept[i])));
        FUZZ_CHECK(out[i] == (proposed && beginsWGHT(kept[i]) ? weights : kept[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
    size_t cut = (data[0] | static_cast<size_t>(data[1]) << 8) % (rest.size() + 1);
    std::string tmpl(rest.substr(0, cut)), result(rest.substr(cut));
    size_t fill = data[2] >= 8 ? 0 : (data[2] & 1) ? 65535 : (data[2] & 2) ? 65536 : 0;
    if (fill) {
        std::string& target = (data[2] & 4) ? result : tmpl;
        target.insert(target.size() * data[3] / 256, std::string(fill, 'W'));
    }
    checkCreateINS(tmpl);
    checkCreateINSwWGHT(result);
    return 0;
}
