// Floor of the cell command: the table of every dataset's cell, doing only
// the work no tool can avoid. Usage: floor_cell DIR
#include "floor.h"

using namespace floor_;

// Lists the given directory, or the current one, in byte order and, for each subdirectory with a
// .cif in struct/tmp, reads its lowest-named CIF from the top only until 15 values are counted.
// Each of the eight items stores its value and, for the first seven, its uncertainty; a dataset is
// printed as its name and the 15 numbers with five decimals only when the count reaches 15, and
// any other dataset is skipped silently.
int main(int argc, char** argv) {
    std::string top = argc > 1 ? argv[1] : ".";
    static const std::string_view names[] = {"_cell_length_a", "_cell_length_b", "_cell_length_c",
                                             "_cell_angle_alpha", "_cell_angle_beta", "_cell_angle_gamma",
                                             "_cell_volume", "_diffrn_reflns_av_R_equivalents"};
    std::vector<Entry> entries;
    if (!listSorted(top, entries)) return 1;
    Out out(STDOUT_FILENO);
    out.put("#ID a ae b be c ce alpha alphae beta betae gamma gammae v ve rfactor\n");
    // Reused across datasets without reset; only the count of 15 decides whether a row is written.
    double values[15] = {};
    for (const Entry& e : entries) {
        if (!e.dir) continue;
        std::string tmp = top + "/" + e.name + "/struct/tmp";
        std::string cif = lowestWithSuffix(tmp, ".cif");
        if (cif.empty()) continue;
        Lines lines(tmp + "/" + cif);
        if (!lines.ok()) continue;
        int count = 0;
        std::string_view line;
        while (count < 15 && lines.next(line)) {
            // Every name begins "_cell_" or "_diffrn_r": the first
            // non-blank bytes decide whether the line can matter.
            size_t pos = 0;
            while (pos < line.size() && isBlank(line[pos])) ++pos;
            std::string_view start = line.substr(pos);
            if (!start.starts_with("_cell_") && !start.starts_with("_diffrn_r")) continue;
            std::string_view name, number;
            nextField(line, pos, name);
            for (int i = 0; i < 8; ++i) {
                if (name != names[i] || !nextField(line, pos, number)) continue;
                double v, m;
                // E.g. _cell_length_a 13.9241(7) gives values[0] = 13.9241 and values[1] = 0.0007;
                // the R(int) item, i = 7, fills only values[14], so seven pairs and one single
                // make the 15.
                measured(number, v, m);
                values[2 * i] = v;
                if (i < 7) values[2 * i + 1] = m;
                count += i < 7 ? 2 : 1;
                break;
            }
        }
        if (count < 15) continue;
        char row[512];
        int n = std::snprintf(row, sizeof row, "%s", e.name.c_str());
        for (double v : values) n += std::snprintf(row + n, sizeof row - static_cast<size_t>(n), " %.5f", v);
        row[n++] = '\n';
        out.put(std::string_view(row, static_cast<size_t>(n)));
    }
    return 0;
}
