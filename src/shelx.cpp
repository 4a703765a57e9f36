// The refinement batch: instruction files from the template and each CIF,
// two SHELXL runs per dataset, and the result chained into the next.
#include "shelx.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "datasets.h"
#include "output.h"
#include "paths.h"
#include "platform/process.h"
#include "text.h"

namespace {

bool startsWithWGHT(std::string_view line) { return line.size() >= 4 && line.substr(0, 4) == "WGHT"; }

// Reads the open file to its end into text.
Error readAll(platform::File& file, std::string& text) {
    text.clear();
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        size_t got = 0;
        if (Error e = file.read(chunk.data(), chunk.size(), got)) return e;
        if (got == 0) return Error();
        text.append(chunk.data(), got);
    }
}

std::string asideName(const std::string& wdir, const std::string& name) {
    return joinPath({wdir, name + ".cif.before-shelxl"});
}

// SHELXL's ACTA makes it write <name>.cif into the work directory, where the
// dataset's own CIF lies, often under that very name: SHELXL would write
// over it in place. So the dataset's CIF is never written by anyone. Before
// every run a <name>.cif is renamed to <name>.cif.before-shelxl; after it, a
// CIF that SHELXL wrote is moved to shelxl/<name>.cif, out of reach of the
// *.cif search, and the dataset's CIF is renamed back. A rename takes no
// space, so a full disk cannot cut the CIF short, and it moves a link as a
// link, so the file a link points to is never touched. No rename replaces a
// name but the one for SHELXL's CIF in shelxl/. Every step is checked; when
// one fails, the error says where each file is.
class CifGuard {
public:
    CifGuard(const BasicOptions& o, const std::string& wdir, const std::string& name)
        : o_(o),
          path_(joinPath({wdir, name + ".cif"})),
          aside_(asideName(wdir, name)),
          keptDir_(joinPath({wdir, "shelxl"})),
          kept_(joinPath({keptDir_, name + ".cif"})),
          spare_(path_ + ".shelxl") {}

    // Moves the dataset's <name>.cif out of SHELXL's way; on failure nothing
    // has changed and SHELXL must not run.
    Error before() {
        if (platform::exists(aside_)) return errorf("%s is in the way; SHELXL was not run", aside_);
        if (!platform::exists(path_)) return Error();
        if (Error e = platform::renameNoReplace(path_, aside_))
            return errorf("could not move the dataset's CIF out of SHELXL's way (%v); SHELXL was not run, and %s "
                          "is as it was",
                          e, path_);
        aside_taken_ = true;
        return Error();
    }

    // After the run: SHELXL's CIF to shelxl/, the dataset's CIF back.
    Error after() {
        std::string trouble;
        bool stuck = false;  // SHELXL's CIF still has the dataset's name
        if (platform::exists(path_)) {
            Error e = platform::makeDir(keptDir_);
            if (!e) e = platform::renameFile(path_, kept_);
            if (!e) {
                o_.logf("SHELXL's CIF moved to %s", kept_);
            } else if (Error spare = platform::renameNoReplace(path_, spare_)) {
                trouble = format("SHELXL's CIF could not be moved to %s (%v) nor to %s (%v), so it is still %s", kept_, e,
                                 spare_, spare, path_);
                stuck = true;
            } else {
                trouble = format("SHELXL's CIF could not be moved to %s (%v), so it is kept as %s", kept_, e, spare_);
            }
        }
        if (aside_taken_) {
            if (stuck) {
                trouble += format("; the dataset's CIF is kept as %s: rename it back to %s after moving SHELXL's away",
                                  aside_, path_);
            } else if (Error e = platform::renameNoReplace(aside_, path_)) {
                trouble += std::string(trouble.empty() ? "" : "; ") +
                           format("the dataset's CIF could not be put back (%v): it is kept as %s, rename it back to %s",
                                  e, aside_, path_);
            } else if (!trouble.empty()) {
                trouble += format("; the dataset's CIF is back as %s", path_);
            }
        }
        aside_taken_ = false;
        return trouble.empty() ? Error() : Error::make(trouble);
    }

private:
    const BasicOptions& o_;
    std::string path_, aside_, keptDir_, kept_, spare_;
    bool aside_taken_ = false;
};

}  // namespace

Error ShelxOptions::parseRes(bool found) {
    platform::File file;
    if (Error e = found ? file.openReadRegular(Res) : file.openRead(Res)) return e;
    std::string text;
    if (Error e = readAll(file, text)) return e;
    content = std::move(text);
    return Error();
}

Error ShelxOptions::createINS(const std::string& cif, const std::string& ins) {
    logf("Trying to create ins file %s", ins);
    if (!co) co = std::make_unique<CellOptions>();
    // The cell comes first, so that a CIF that cannot be read leaves an
    // existing instruction file alone.
    if (Error e = co->readCIF(cif)) return e;
    platform::File file;
    if (Error e = file.createRegular(ins)) return e;
    BufWriter buf(file);
    const auto& v = co->values;
    LineReader reader(content);
    std::string line;
    while (reader.next(line)) {
        auto f = fields(line);
        std::string out;
        if (f.empty()) {
            out = kLineEnd;
        } else if (f.size() >= 3 && f[0] == "CELL") {
            out = format("CELL %s %.4f %.4f %.4f %.4f %.4f %.4f", f[1], v[0], v[2], v[4], v[6], v[8], v[10]);
            out += kLineEnd;
        } else if (f.size() >= 3 && f[0] == "ZERR") {
            out = format("ZERR %s %.4f %.4f %.4f %.4f %.4f %.4f", f[1], v[1], v[3], v[5], v[7], v[9], v[11]);
            out += kLineEnd;
        } else {
            out = line;
            out += kLineEnd;
        }
        if (buf.write(out)) break;  // kept by the writer and returned by finish
    }
    Error written = buf.finish();
    if (reader.err()) return reader.err();
    return written;
}

Error ShelxOptions::createINSwWGHT(const std::string& ins) {
    log("Updating the weight scheme");
    std::string resName = ins.substr(0, ins.size() >= 4 ? ins.size() - 4 : 0) + ".res";
    platform::File result;
    if (Error e = result.openReadRegular(resName)) return e;

    // The result file up to and including its second WGHT line: the first
    // lies among the instructions, the second is SHELXL's proposal.
    std::vector<std::string> lines;
    std::string weights;
    bool firstPassed = false, proposed = false;
    LineReader reader(result);
    std::string line;
    while (reader.next(line)) {
        lines.push_back(line);
        if (!startsWithWGHT(trimSpace(line))) continue;
        if (!firstPassed) {
            firstPassed = true;
            continue;
        }
        weights = line;
        proposed = true;
        break;
    }
    if (reader.err()) return reader.err();

    platform::File file;
    if (Error e = file.createRegular(ins)) return e;
    BufWriter buf(file);
    for (const std::string& l : lines) {
        // Without a proposal every line is copied, the weighting scheme in
        // force included.
        const std::string& out = proposed && startsWithWGHT(l) ? weights : l;
        if (buf.write(out) || buf.write(kLineEnd)) break;
    }
    Error written = buf.finish();
    result.close();
    return written;
}

Error ShelxOptions::res() {
    if (Error e = parseRes()) return e;
    std::string lstName = joinPath({Dir, program + ".log"});
    // Named by the program, so never a FIFO or device: a FIFO would take
    // messages only until its buffer is full, and then hold the run.
    if (Error e = lst.createRegular(lstName)) {
        logf("Could not create general list file %s: %v", lstName, e);
        return Error();
    }
    // The tee: every message to standard output, then to the log file,
    // unbuffered. The file gets each message even when standard output
    // fails, so that the log loses nothing.
    setLogSink([this](std::string_view message) {
        platform::File::standardOutput().write(message);
        if (lst.isOpen()) lst.write(message);
    });
    return Error();
}

void ShelxOptions::Close() {
    if (lst.isOpen()) lst.close();
}

Error ShelxOptions::runShelxl(const std::string& dir, const std::string& name) {
    std::string path;
    if (Error e = platform::findProgram("shelxl", path)) return e;
    std::string output;
    CifGuard cif(*this, dir, name);
    if (Error e = cif.before()) return cifStop(dir, e);
    Error e = platform::runProgram(path, name, dir, output);
    if (!e && Logging) logMessage(output);
    if (Error moved = cif.after()) return cifStop(dir, moved);
    return e;
}

Error ShelxOptions::cifStop(const std::string& dir, const Error& e) {
    alert("Stopped the refinement in %s: %v", dir, e);
    cifStopped = true;
    ExitStatus = 1;
    return e;
}

void ShelxOptions::cifFailed(const Error& e) {
    cifStopped = false;
    progress.failed(format("the dataset's CIF: %v", e));
}

void ShelxOptions::runDir(const std::string& name) {
    std::string wdir = joinPath({Dir, name, "struct", "tmp"});
    std::string cif = findCIF(*this, Dir, name);
    if (cif.empty()) {
        logf("Cifs are not found in %s", wdir);
        progress.failed("no CIF");
        return;
    }
    std::string ins = joinPath({wdir, name + ".ins"});
    logf("Use %s as %s", Res, ins);
    if (Error e = createINS(cif, ins)) {
        logf("Error occured for %s: %v", ins, e);
        progress.failed(format("instruction file: %v", e));
        return;
    }
    progress.shelxl(1);
    if (Error e = runShelxl(wdir, name)) {
        if (cifStopped) return cifFailed(e);
        logf("Could not run shelx in %s: %v", wdir, e);
        progress.failed(format("SHELXL run 1: %v", e));
        return;
    }
    if (Error e = createINSwWGHT(ins)) {
        logf("Error occured for %s during the second run: %v", ins, e);
        progress.failed(format("weighting scheme: %v", e));
        return;
    }
    progress.shelxl(2);
    if (Error e = runShelxl(wdir, name)) {
        if (cifStopped) return cifFailed(e);
        logf("Could not run shelx in %s: %v", wdir, e);
        progress.failed(format("SHELXL run 2: %v", e));
        return;
    }
    Res = joinPath({wdir, name + ".res"});
    if (Error e = parseRes(true)) {
        logf("Could not open res file %s: %v", Res, e);
        progress.failed(format("result file: %v", e));
        return;
    }
    progress.refined();
}

void ShelxOptions::run() {
    if (Error e = res()) fatal("Could not parse %s: %v", Res, e);
    struct Closer {
        ShelxOptions& s;
        ~Closer() { s.Close(); }
    } closer{*this};
    std::vector<std::string> datasets = datasetNames(Dir);
    co = std::make_unique<CellOptions>();
    // A saved CIF left by a batch that was stopped during a SHELXL run: the
    // dataset's CIF may be there and nowhere else. Said at once, not when
    // the batch reaches the dataset, hours later perhaps.
    std::vector<bool> leftOver(datasets.size());
    for (size_t i = 0; i < datasets.size(); i++) {
        std::string wdir = joinPath({Dir, datasets[i], "struct", "tmp"});
        std::string aside = asideName(wdir, datasets[i]);
        if (!platform::exists(aside)) continue;
        leftOver[i] = true;
        ExitStatus = 1;
        alert("Found %s, left by a batch that was stopped while SHELXL ran: it holds the dataset's CIF as it was before "
              "that run, and %s, if it is there, may be SHELXL's. Check them, rename %s back to %s, and run the batch "
              "again; until then %s is skipped.",
              aside, joinPath({wdir, datasets[i] + ".cif"}), aside, joinPath({wdir, datasets[i] + ".cif"}), datasets[i]);
    }
    // The tee writes to standard output when the log file was created.
    progress.start(static_cast<int>(datasets.size()), lst.isOpen());
    for (size_t i = 0; i < datasets.size(); i++) {
        progress.dataset(datasets[i]);
        if (leftOver[i]) {
            progress.failed(format("left over from a stopped batch: %s", asideName(".", datasets[i])));
            continue;
        }
        runDir(datasets[i]);
    }
    progress.finish();
}
