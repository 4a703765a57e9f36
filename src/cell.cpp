// The cell table: reading the cell items of a CIF, the identifier rule, the
// report file, and the dataset walk that the line report shares.
#include "cell.h"

#include <re2/re2.h>

#include "datasets.h"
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

// Every data name above begins with one of these. A line whose first
// non-blank bytes are none of them cannot matter, which is decided before
// any field of it is split.
constexpr std::string_view kPrefixes[] = {"_cell_", "_diffrn_r"};

constexpr bool hasKnownPrefix(std::string_view name) {
    for (std::string_view p : kPrefixes)
        if (name.starts_with(p)) return true;
    return false;
}

constexpr bool everyNameHasKnownPrefix() {
    for (const CellItem& item : kItems)
        if (!hasKnownPrefix(item.name)) return false;
    return true;
}
static_assert(everyNameHasKnownPrefix(), "a data name that the prefix test would pass over");

// A file is complete once the weights of the items read add up to this.
constexpr int kCompleteWeight = 15;

constexpr std::string_view kHeader = "#ID a ae b be c ce alpha alphae beta betae gamma gammae v ve rfactor\n";

}  // namespace

CellOptions::CellOptions() = default;
CellOptions::~CellOptions() = default;

Error CellOptions::readCIF(const std::string& name) {
    CIFLines cif;
    if (Error e = cif.open(name)) return e;
    LineReader& reader = cif.lines;
    int count = 0;
    std::string_view line;
    while (reader.next(line)) {
        // Only lines whose first field is one of the data names matter; the
        // rest of the line is looked at only for them. The first field is
        // a name when the line goes on with white space after it.
        std::string_view rest = line.substr(skipSpace(line, 0));
        if (!hasKnownPrefix(rest)) continue;
        const CellItem* item = nullptr;
        for (const CellItem& candidate : kItems) {
            size_t end = candidate.name.size();
            if (rest.starts_with(candidate.name) && skipSpace(rest, end) > end) {
                item = &candidate;
                break;
            }
        }
        size_t pos = item ? item->name.size() : 0;
        std::string_view number;
        if (!item || !nextField(rest, pos, number)) continue;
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

namespace {

// True when path names the file that standard output already writes to
// (/dev/stdout, say): that is written as the stream it is, never truncated,
// so that output the shell appends to a file is appended.
bool isStandardOutput(const std::string& path) {
    platform::FileId a, b;
    return platform::standardOutputId(a) && platform::fileId(path, b) && a == b;
}

}  // namespace

std::string CellOptions::cifNamedBy(const std::string& path) {
    platform::FileId target;
    if (!platform::fileId(path, target)) return std::string();
    std::vector<platform::DirEntry> entries;
    if (platform::listDir(Dir, entries)) return std::string();
    found.clear();
    for (const platform::DirEntry& entry : entries) {
        if (!entry.isDir) continue;
        found.emplace_back(entry.name, firstCIF(Dir, entry.name));
        const std::string& cif = found.back().second;
        platform::FileId id;
        if (!cif.empty() && platform::fileId(cif, id) && id == target) return cif;
    }
    searched = true;
    return std::string();
}

void CellOptions::createBuf() {
    if (Out.empty() || isStandardOutput(Out)) {
        out = platform::File::standardOutput();
    } else if (std::string cif = cifNamedBy(Out); !cif.empty()) {
        // Created, it would be cut to nothing before it is read.
        fatal("Could not create file %s: it is the CIF %s, which this command reads", Out, cif);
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
    Error e = buf->finish();
    buf.reset();
    if (e) fatal("Could not write file %s: %v", out.name(), e);
}

void CellOptions::walk(std::string_view header, std::string_view notFound,
                       const std::function<void(const std::string& cif)>& visit) {
    // The datasets and their CIFs as createBuf found them, or found now.
    std::vector<std::string> names;
    if (!searched) names = datasetNames(Dir);
    if (!header.empty()) emit(header);
    const size_t count = searched ? found.size() : names.size();
    for (size_t i = 0; i < count; i++) {
        const std::string& name = searched ? found[i].first : names[i];
        std::string cif = searched ? found[i].second : firstCIF(Dir, name);
        logCIFSearch(*this, Dir, name, cif);
        if (cif.empty()) {
            logf("%s", notFound);
            continue;
        }
        parseRegex(name);
        visit(cif);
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
        std::string row = oneLine(id);
        for (double v : values) {
            row += ' ';
            row += formatFixed(v, 5);
        }
        row += '\n';
        emit(row);
    });
    closeBuf();
}
