// The cell reader and the line picker on arbitrary file bytes, each checked
// against a plain model of its rules built from the line-reading rule, the
// field splitter and ParseTextNumber.
//
// Input: byte 0 is the line number to pick (signed); the rest is the CIF.
// Byte values 0x80 to 0x83 (line numbers that pick nothing) also put a
// filler line around the 65535-byte limit in place of the first "#", so
// that short inputs reach the long-line paths.
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cell.h"
#include "format.h"
#include "fuzz_common.h"
#include "line.h"
#include "text.h"
#include "utils.h"

namespace {

struct Item {
    const char* name;
    size_t slot;
    bool margin;
    int weight;
};

const Item kItems[] = {
    {"_cell_length_a", 0, true, 2},    {"_cell_length_b", 2, true, 2},      {"_cell_length_c", 4, true, 2},
    {"_cell_angle_alpha", 6, true, 2}, {"_cell_angle_beta", 8, true, 2},    {"_cell_angle_gamma", 10, true, 2},
    {"_cell_volume", 12, true, 2},     {"_diffrn_reflns_av_R_equivalents", 14, false, 1},
};

bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// What the cell reader should leave in values and return, as error text
// ("" for success, a prefix ending in "\x01" for a reader error whose own
// wording is free).
std::string modelCell(const std::string& path, std::string_view text, std::array<double, 15>& values) {
    bool tooLong = false;
    std::vector<std::string> lines = fuzz::referenceLines(text, kMaxLineLength, tooLong);
    int count = 0;
    for (const std::string& line : lines) {
        auto f = fields(line);
        if (f.size() < 2) continue;
        for (const Item& item : kItems) {
            if (f[0] != item.name) continue;
            Measured m = ParseTextNumber(f[1]);
            values[item.slot] = m.value;
            if (item.margin) values[item.slot + 1] = m.margin;
            if (m.err) return m.err.text();
            count += item.weight;
            if (count >= 15) return "";
            break;
        }
    }
    if (tooLong) return "could not read line in " + path + ": \x01";
    return "file " + path + " seems to be either incomplete or non a CIF-file";
}

bool matches(const Error& got, const std::string& want) {
    if (want.empty()) return !got;
    if (!got) return false;
    if (!want.empty() && want.back() == '\x01') {
        std::string prefix = want.substr(0, want.size() - 1);
        return got.text().compare(0, prefix.size(), prefix) == 0 && got.text().size() > prefix.size();
    }
    return got.text() == want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int64_t pick = static_cast<int8_t>(data[0]);
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] >= 0x80 && data[0] < 0x84) {
        size_t at = text.find('#');
        if (at == std::string::npos) at = text.size();
        else text.erase(at, 1);
        text.insert(at, std::string((data[0] & 1) ? 65536 : 65535, (data[0] & 2) ? '\r' : 'y'));
    }
    std::string path = fuzz::scratchPath("x.cif");
    fuzz::writeFile(path, text);

    // Slots that the file does not set keep what was there.
    CellOptions cell;
    std::array<double, 15> want{};
    for (size_t i = 0; i < want.size(); ++i) want[i] = cell.values[i] = 1000.5 + static_cast<double>(i);
    std::string wantErr = modelCell(path, text, want);
    Error got = cell.readCIF(path);
    FUZZ_CHECK(matches(got, wantErr));
    for (size_t i = 0; i < want.size(); ++i) FUZZ_CHECK(same(cell.values[i], want[i]));

    LineOptions line;
    line.Line = pick;
    line.line = "left over";
    bool tooLong = false;
    std::vector<std::string> lines = fuzz::referenceLines(text, kMaxLineLength, tooLong);
    Error e = line.readCIF(path);
    if (pick >= 1 && static_cast<size_t>(pick) <= lines.size()) {
        FUZZ_CHECK(!e);
        FUZZ_CHECK(line.line == lines[static_cast<size_t>(pick) - 1]);
    } else {
        FUZZ_CHECK(e);
        FUZZ_CHECK(line.line.empty());
        if (!tooLong) FUZZ_CHECK(e.text() == format("%s contains only %d lines", path, lines.size()));
    }

    // A missing file is the open failure, and no slot moves.
    std::array<double, 15> before = cell.values;
    FUZZ_CHECK(cell.readCIF(path + ".missing"));
    for (size_t i = 0; i < before.size(); ++i) FUZZ_CHECK(same(cell.values[i], before[i]));
    return 0;
}
