// Floor of the shelx command: per dataset the instruction file from the
// template and the CIF's cell, SHELXL started (posix_spawn, standard output
// read whole, the other streams on the null device), the instruction file
// rewritten with the proposed weights, SHELXL again, its result the next
// template. Usage: floor_shelx DIR TEMPLATE SHELXL_PATH
#include <spawn.h>
#include <sys/wait.h>

#include "floor.h"

using namespace floor_;

namespace {

// Whole contents of path; empty when it cannot be opened, and a read error ends the text where it
// stopped.
std::string slurp(const std::string& path) {
    std::string s;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
}

// Replaces path with s; failing to open it ends the program with status 1.
void store(const std::string& path, const std::string& s) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) std::exit(1);
    Out out(fd);
    out.put(s);
    out.flush();
    ::close(fd);
}

// The lines of a text: cut at LF, one CR before it dropped.
std::vector<std::string_view> linesOf(std::string_view t) {
    std::vector<std::string_view> out;
    // A final LF yields no empty last line: "a LF b LF" gives two lines, "a LF LF b" gives three.
    while (!t.empty()) {
        size_t nl = t.find('\n');
        std::string_view l = t.substr(0, nl);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        out.push_back(l);
        if (nl == std::string_view::npos) break;
        t.remove_prefix(nl + 1);
    }
    return out;
}

// Runs SHELXL in dir with argument name, standard input and error on /dev/null, standard output on
// a pipe; true only when it started and exited with status 0.
bool run(const char* shelxl, const std::string& dir, const std::string& name) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int p[2];
    if (null < 0 || ::pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, null, 0);
    posix_spawn_file_actions_adddup2(&fa, null, 2);
    // Both pipe ends are close-on-exec, but dup2 onto descriptor 1 gives the child a copy without
    // that flag, so standard output survives the exec.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    char* argv[] = {const_cast<char*>("shelxl"), const_cast<char*>(name.c_str()), nullptr};
    pid_t pid;
    int rc = ::posix_spawn(&pid, shelxl, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(null);
    ::close(p[1]);
    // With the parent's write end closed above, read returns 0 once SHELXL exits; the output is
    // drained only so the child never stalls on a full pipe, then dropped.
    std::string output;
    char buf[65536];
    ssize_t n;
    while (rc == 0 && (n = ::read(p[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int status = 0;
    return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool startsWithWGHT(std::string_view l) { return l.substr(0, 4) == "WGHT"; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string top = argv[1];
    std::string content = slurp(argv[2]);
    static const std::string_view names[] = {"_cell_length_a", "_cell_length_b", "_cell_length_c",
                                             "_cell_angle_alpha", "_cell_angle_beta", "_cell_angle_gamma",
                                             "_cell_volume", "_diffrn_reflns_av_R_equivalents"};
    double v[15] = {};
    std::vector<Entry> entries;
    if (!listSorted(top, entries)) return 1;
    for (const Entry& e : entries) {
        if (!e.dir) continue;
        std::string tmp = top + "/" + e.name + "/struct/tmp";
        std::string cif = lowestWithSuffix(tmp, ".cif");
        if (cif.empty()) continue;
        {
            Lines lines(tmp + "/" + cif);
            int count = 0;
            std::string_view line;
            // Stops at 15 counted values: seven value and uncertainty pairs plus R(int).
            while (lines.ok() && count < 15 && lines.next(line)) {
                size_t pos = 0;
                std::string_view name, number;
                if (!nextField(line, pos, name) || name[0] != '_') continue;
                for (int i = 0; i < 8; ++i) {
                    if (name != names[i] || !nextField(line, pos, number)) continue;
                    double m;
                    measured(number, v[2 * i], m);
                    if (i < 7) v[2 * i + 1] = m;
                    count += i < 7 ? 2 : 1;
                    break;
                }
            }
            if (count < 15) continue;
        }
        std::string ins = tmp + "/" + e.name + ".ins";
        std::string text;
        for (std::string_view l : linesOf(content)) {
            size_t pos = 0;
            std::string_view f0, f1, f2;
            bool has0 = nextField(l, pos, f0), has1 = has0 && nextField(l, pos, f1), has2 = has1 && nextField(l, pos, f2);
            char buf[256];
            // A template line of only blanks becomes a bare CRLF; every written line ends in CRLF
            // whatever the template used.
            if (!has0) {
                text += "\r\n";
            } else if (has2 && (f0 == "CELL" || f0 == "ZERR")) {
                // CELL takes the even slots (a, b, c, alpha, beta, gamma), ZERR the odd ones,
                // their uncertainties, with f1 kept as it stands. E.g. ZERR with b = 8.1234(5)
                // writes 0.0005 as its second number.
                const int o = f0 == "CELL" ? 0 : 1;
                std::snprintf(buf, sizeof buf, "%.*s %.*s %.4f %.4f %.4f %.4f %.4f %.4f\r\n", 4, f0.data(),
                              static_cast<int>(f1.size()), f1.data(), v[o], v[o + 2], v[o + 4], v[o + 6], v[o + 8],
                              v[o + 10]);
                text += buf;
            } else {
                text += l;
                text += "\r\n";
            }
        }
        store(ins, text);
        // A failed first run skips the dataset and leaves content unchanged for the next one.
        if (!run(argv[3], tmp, e.name)) continue;
        std::string res = slurp(tmp + "/" + e.name + ".res");
        std::vector<std::string_view> kept;
        std::string_view weights;
        // first marks the first WGHT line seen after leading blanks; the second such line is taken
        // as the proposed weights.
        bool first = false, proposed = false;
        // Lines are kept up to and including the second WGHT line, and nothing after it is copied
        // back; without a second one every line is kept and none is replaced.
        for (std::string_view l : linesOf(res)) {
            kept.push_back(l);
            size_t b = 0;
            while (b < l.size() && isBlank(l[b])) ++b;
            if (!startsWithWGHT(l.substr(b))) continue;
            if (!first) {
                first = true;
                continue;
            }
            weights = l;
            proposed = true;
            break;
        }
        text.clear();
        for (std::string_view l : kept) {
            // Only lines with WGHT in their first four bytes are swapped for the proposed line; an
            // indented one stays as it is.
            text += proposed && startsWithWGHT(l) ? weights : l;
            text += "\r\n";
        }
        store(ins, text);
        if (!run(argv[3], tmp, e.name)) continue;
        // This dataset's refined result becomes the template for the next, so datasets are chained
        // in listing order.
        content = slurp(tmp + "/" + e.name + ".res");
    }
    return 0;
}
