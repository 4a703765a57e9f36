#include "cell.h"

#include <re2/re2.h>

#include "paths.h"
#include "text.h"
#include "utils.h"

namespace {

struct CellItem {
    std::string_view name;
    int slot;     // slot of the value; the margin follows it
    bool margin;  // whether the margin is kept
    int weight;
};

constexpr CellItem kItems[] = {
    {"_cell_length_a", 0, true, 2},
    {"_cell_length_b", 2, true, 2},
    {"_cell_length_c", 4, true, 2},
    {"_cell_angle_alpha", 6, true, 2},
    {"_cell_angle_beta", 8, true, 2},
    {"_cell_angle_gamma", 10, true, 2},
    {"_cell_volume", 12, true, 2},
    {"_diffrn_reflns_av_R_equivalents", 14, false, 1},
};

// A file is complete once the weights of the items read add up to this.
constexpr int kCompleteWeight = 15;

constexpr std::string_view kHeader = "#ID a ae b be c ce alpha alphae beta betae gamma gammae v ve rfactor\n";

}  // namespace

CellOptions::CellOptions() = default;
CellOptions::~CellOptions() = default;

Error CellOptions::readCIF(const std::string& name) {
    platform::File file;
    if (Error e = file.openReadRegular(name)) return e;
    LineReader reader(file);
    int count = 0;
    std::string_view line;
    while (reader.next(line)) {
        // Only lines whose first field is one of the data names matter; the
        // rest of the line is looked at only for them.
        size_t pos = 0;
        std::string_view name, number;
        if (!nextField(line, pos, name) || name[0] != '_') continue;
        const CellItem* item = nullptr;
        for (const CellItem& candidate : kItems) {
            if (name == candidate.name) {
                item = &candidate;
                break;
            }
        }
        if (!item || !nextField(line, pos, number)) continue;
        Measured m = ParseTextNumber(number);
        values[static_cast<size_t>(item->slot)] = m.value;
        if (item->margin) values[static_cast<size_t>(item->slot) + 1] = m.margin;
        if (m.err) return m.err;
        count += item->weight;
        if (count >= kCompleteWeight) return Error();
    }
    if (reader.err()) return errorf("could not read line in %s: %v", name, reader.err());
    return errorf("file %s seems to be either incomplete or non a CIF-file", name);
}

void CellOptions::compileRe() {
    if (Re.empty()) return;
    RE2::Options options;
    options.set_log_errors(false);
    re = std::make_unique<RE2>(Re, options);
    if (!re->ok()) fatal("Could not compile regexp %s: %v", Re, re->error());
}

void CellOptions::parseRegex(const std::string& name) {
    if (!re || re->NumberOfCapturingGroups() < 1) {
        id = name;
        return;
    }
    re2::StringPiece groups[2];
    if (!re->Match(name, 0, name.size(), RE2::UNANCHORED, groups, 2)) {
        id = name;
        return;
    }
    id = groups[1].data() ? std::string(groups[1].data(), groups[1].size()) : std::string();
}

void CellOptions::createBuf() {
    if (Out.empty()) {
        out = platform::File::standardOutput();
    } else if (Error e = out.create(Out)) {
        fatal("Could not create file %s: %v", Out, e);
    }
    buf = std::make_unique<BufWriter>(out);
}

void CellOptions::emit(std::string_view text) {
    if (Error e = buf->write(text)) fatal("Could not write file %s: %v", out.name(), e);
}

void CellOptions::closeBuf() {
    if (!buf) return;
    Error e = buf->flush();
    buf.reset();
    Error c = out.close();
    if (!e) e = c;
    if (e) fatal("Could not write file %s: %v", out.name(), e);
}

void CellOptions::walk(std::string_view header, std::string_view notFound,
                       const std::function<void(const std::string& cif)>& visit) {
    std::vector<platform::DirEntry> entries;
    if (Error e = platform::listDir(Dir, entries)) fatal("Could not read directory %s: %v", Dir, e);
    if (!header.empty()) emit(header);
    for (const platform::DirEntry& entry : entries) {
        if (!entry.isDir) continue;
        std::string pattern = joinPath({Dir, entry.name, "struct", "tmp", "*.cif"});
        logf("Search for %s", pattern);
        std::vector<std::string> cifs = glob(pattern);
        if (cifs.empty()) {
            logf("%s", notFound);
            continue;
        }
        logf("Reading %s", cifs[0]);
        parseRegex(entry.name);
        visit(cifs[0]);
    }
}

void CellOptions::run() {
    compileRe();
    createBuf();
    walk(kHeader, "Cifs are not found", [this](const std::string& cif) {
        if (Error e = readCIF(cif)) {
            logf("Could not open file %s: %v", cif, e);
            return;
        }
        std::string row = id;
        for (double v : values) {
            row += ' ';
            row += formatFixed(v, 5);
        }
        row += '\n';
        emit(row);
    });
    closeBuf();
}
