// The line report: one line of each CIF, cut to the chosen fields.
#include "line.h"

#include "datasets.h"
#include "text.h"
#include "utils.h"

Error LineOptions::readCIF(const std::string& name) {
    line.clear();
    CIFLines cif;
    if (Error e = cif.open(name)) return e;
    LineReader& reader = cif.lines;
    int64_t count = 0;
    std::string_view text;
    while (reader.next(text)) {
        if (++count == Line) {
            line.assign(text);
            return Error();
        }
    }
    if (reader.err()) return reader.err();
    return errorf("%s contains only %d lines", name, static_cast<long long>(count));
}

bool LineOptions::skip(int64_t i) const {
    if (Parts.empty()) return false;
    for (int64_t p : Parts) {
        if (p == i) return false;
    }
    return true;
}

std::string LineOptions::takePart() const {
    auto f = fields(line);
    std::string result;
    for (size_t i = 0; i < f.size(); ++i) {
        if (skip(static_cast<int64_t>(i))) continue;
        std::string field(f[i]);
        if (!NoFix && field.find('(') != std::string::npos && field.find(')') != std::string::npos) {
            Measured m = ParseTextNumber(field);
            if (m.err) {
                logf("Error in line %s: %s", line, m.err);
            } else {
                field = formatFixed(m.value, 5) + " " + formatFixed(m.margin, 5);
            }
        }
        result += field;
        // The blank follows the field's place in the line, not the fields kept.
        if (i + 1 < f.size()) result += ' ';
    }
    return result;
}

void LineOptions::run() {
    compileRe();
    // Field numbers are given from 1; from here on they count from 0. The
    // lowest number wraps round to the highest, which selects no field.
    for (int64_t& p : Parts) p = static_cast<int64_t>(static_cast<uint64_t>(p) - 1);
    createBuf();
    walk("", "CIFs are not found", [this](const std::string& cif) {
        if (Error e = readCIF(cif)) {
            logf("Could not read file %s: %v", cif, e);
            return;
        }
        emit(format("%s %s\n", oneLine(id), takePart()));
    });
    closeBuf();
}
