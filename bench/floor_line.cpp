// Floor of the line command: line L of every dataset's CIF, its fields
// joined by one blank, numbers with an uncertainty split in two.
// Usage: floor_line DIR L
#include "floor.h"

using namespace floor_;

// Prints, for each dataset directory in byte order with a CIF in struct/tmp, the dataset name and
// the fields of line L of its lowest-named CIF, reading only up to that line. A field holding both
// parentheses is rewritten as value and uncertainty with five decimals, e.g. 0.22718(2) becomes
// 0.22718 0.00002; other fields are copied as they are.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string top = argv[1];
    long want = std::strtol(argv[2], nullptr, 10);
    std::vector<Entry> entries;
    if (!listSorted(top, entries)) return 1;
    Out out(STDOUT_FILENO);
    for (const Entry& e : entries) {
        if (!e.dir) continue;
        std::string tmp = top + "/" + e.name + "/struct/tmp";
        std::string cif = lowestWithSuffix(tmp, ".cif");
        if (cif.empty()) continue;
        Lines lines(tmp + "/" + cif);
        if (!lines.ok()) continue;
        std::string_view line;
        long n = 0;
        bool found = false;
        while (lines.next(line)) {
            // Lines count from 1, so an L that is zero, negative or not a number matches no line
            // and prints nothing.
            if (++n == want) {
                found = true;
                break;
            }
        }
        if (!found) continue;
        std::string row = e.name;
        row += ' ';
        size_t pos = 0;
        std::string_view f;
        bool first = true;
        while (nextField(line, pos, f)) {
            if (!first) row += ' ';
            first = false;
            if (f.find('(') != std::string_view::npos && f.find(')') != std::string_view::npos) {
                double v, m;
                measured(f, v, m);
                char num[128];
                std::snprintf(num, sizeof num, "%.5f %.5f", v, m);
                row += num;
            } else {
                row += f;
            }
        }
        row += '\n';
        out.put(row);
    }
    return 0;
}
