/*
 * Provides the helpers shared by the fuzz targets: a scratch directory per process, whole-file
 * write and read that abort on failure, a separator splitter, and the reference line cutter. The
 * scratch directory is made on the first call of scratchDir, which scratchPath and so every
 * path-taking target go through. An atexit handler registered at that moment empties and removes
 * the directory.
 */
#include "fuzz_common.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace fuzz {

namespace {

std::string makeScratch() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR counts only when set and non-empty; mkdtemp rewrites the six X's in place, so pattern
    // then names the created directory.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/scxfuzz.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

void removeScratch() {
    const std::string& dir = scratchDir();
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // Each entry except "." and ".." is unlinked; failures of unlink or rmdir are not
            // checked.
            if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

}  // namespace

const std::string& scratchDir() {
    // Never destroyed, so that the clean-up at exit can still use it.
    static const std::string* dir = [] {
        auto* d = new std::string(makeScratch());
        // The handler is registered only once the directory exists, so it always has a directory
        // to remove.
        std::atexit(removeScratch);
        return d;
    }();
    return *dir;
}

std::string scratchPath(const std::string& name) { return scratchDir() + "/" + name; }

void writeFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing before the test lets an error while flushing on close also abort.
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::abort();
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string_view> split(std::string_view data, std::string_view sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t at = data.find(sep);
        if (at == std::string_view::npos) break;
        out.push_back(data.substr(0, at));
        data.remove_prefix(at + sep.size());
    }
    // The remainder is always added, so "a,b," gives "a", "b", "" and empty data gives one empty
    // piece.
    out.push_back(data);
    return out;
}

std::vector<std::string> referenceLines(std::string_view text, size_t limit, bool& tooLong) {
    std::vector<std::string> lines;
    tooLong = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
        // The length is taken before any CR is dropped, so a CR counts toward the limit; with
        // limit 3, "ab\nabcd\nx" gives just "ab" and sets tooLong.
        if (line.size() > limit) {
            tooLong = true;
            break;
        }
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Only one CR is removed, so "a\r\r\n" gives "a\r".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
    }
    return lines;
}

}  // namespace fuzz
