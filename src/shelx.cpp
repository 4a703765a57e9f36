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

// The bytes of the regular file path; false when there is no such file or
// it cannot be read.
bool readRegular(const std::string& path, std::string& text) {
    platform::File file;
    return !file.openReadRegular(path) && !readAll(file, text);
}

Error writeRegular(const std::string& path, std::string_view text) {
    platform::File file;
    if (Error e = file.createRegular(path)) return e;
    Error written = file.write(text);
    Error closed = file.close();
    return written ? written : closed;
}

// SHELXL's ACTA makes it write <name>.cif into the work directory, where the
// dataset's own CIF lies, often under that very name. Around every run the
// dataset's CIF is saved (in memory, and as <name>.cif.before-shelxl in case
// the batch is stopped during the run); after it, a CIF that SHELXL wrote is
// moved to shelxl/<name>.cif, out of reach of the *.cif search, and the
// dataset's CIF is put back byte for byte. So a batch never changes what
// cell and line read.
class DatasetCIF {
public:
    DatasetCIF(const BasicOptions& o, const std::string& wdir, const std::string& name)
        : o_(o),
          path_(joinPath({wdir, name + ".cif"})),
          backup_(path_ + ".before-shelxl"),
          keptDir_(joinPath({wdir, "shelxl"})),
          kept_(joinPath({keptDir_, name + ".cif"})) {}

    void save() {
        had_ = readRegular(path_, bytes_);
        // A backup already there is left by a batch that was stopped during
        // a run: it may hold the only copy of the dataset's CIF.
        backedUp_ = had_ && !platform::exists(backup_) && !writeRegular(backup_, bytes_);
    }

    void restore() {
        std::string now;
        bool has = readRegular(path_, now);
        if (had_ && has && now == bytes_) {
            discardBackup();
            return;
        }
        if (has) {
            Error e = platform::makeDir(keptDir_);
            if (!e) e = platform::renameFile(path_, kept_);
            if (e) {
                o_.logf("Could not move SHELXL's CIF %s: %v", path_, e);
                if (backedUp_) o_.logf("The dataset's CIF is saved as %s", backup_);
                return;
            }
            o_.logf("SHELXL's CIF moved to %s", kept_);
        }
        if (!had_) return;
        Error e = backedUp_ ? platform::renameFile(backup_, path_) : Error::make("no backup");
        if (e && (e = writeRegular(path_, bytes_))) {
            o_.logf("Could not put back %s: %v", path_, e);
            if (backedUp_) o_.logf("The dataset's CIF is saved as %s", backup_);
            return;
        }
        discardBackup();
    }

private:
    void discardBackup() {
        if (backedUp_) platform::removeFile(backup_);
        backedUp_ = false;
    }

    const BasicOptions& o_;
    std::string path_, backup_, keptDir_, kept_;
    bool had_ = false, backedUp_ = false;
    std::string bytes_;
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
    DatasetCIF cif(*this, dir, name);
    cif.save();
    Error e = platform::runProgram(path, name, dir, output);
    if (!e && Logging) logMessage(output);
    cif.restore();
    return e;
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
    // The tee writes to standard output when the log file was created.
    progress.start(static_cast<int>(datasets.size()), lst.isOpen());
    for (const std::string& dataset : datasets) {
        progress.dataset(dataset);
        runDir(dataset);
    }
    progress.finish();
}
