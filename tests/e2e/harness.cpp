/*
 * Supports the end-to-end tests: it runs the tool built at SCX_TOOL in a chosen directory, builds
 * expected texts (the table header, the banner, a minimal cif) and manages throwaway directory
 * trees. A TempDir makes a fresh directory under the system temporary path. Tests fill it through
 * write and mkdir, inspect it through read and exists, and the destructor deletes it. The run
 * overload taking args and a directory wraps them in a RunSpec and defers to the RunSpec overload.
 */
#include "harness.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace e2e {

RunResult run(std::vector<std::string> args, const std::filesystem::path& cwd) {
    RunSpec spec;
    spec.args = std::move(args);
    spec.cwd = cwd;
    return run(spec);
}

std::string toolPath() { return SCX_TOOL; }
std::string fakeShelxlDir() { return SCX_FAKE_SHELXL_DIR; }

const std::string kHeader = "#ID a ae b be c ce alpha alphae beta betae gamma gammae v ve rfactor\n";

// a and rint are pasted in verbatim, so tests can feed values such as nan or text cut short; the
// other cells are fixed, e.g. b is 11.4490(5).
std::string cif(const std::string& a, const std::string& rint) {
    return "data_test\n"
           "_cell_length_a                    " + a + "\n"
           "_cell_length_b                    11.4490(5)\n"
           "_cell_length_c                    12.1306(6)\n"
           "_cell_angle_alpha                 90\n"
           "_cell_angle_beta                  96.794(4)\n"
           "_cell_angle_gamma                 90\n"
           "_cell_volume                      1902.95(14)\n"
           "_diffrn_reflns_av_R_equivalents   " + rint + "\n";
}

std::string banner(const std::string& name) {
    // SCX_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time.
    return name + " - v" SCX_VERSION " - sequential runner of Crysalis and shelx for multiple single crystal datasets\n";
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    // create_directory returns false when the name already exists, so the loop retries with a new
    // random number and counter value; the atomic counter keeps names apart between TempDirs in
    // one process.
    for (;;) {
        auto p = base / ("scxbatch-e2e-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything removable again (tests take rights away).
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    // Errors go into ec, so the destructor never throws and a removal that fails is simply left.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::filesystem::path& rel, const std::string& content) const {
    auto p = path_ / rel;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    // Binary mode keeps CR LF and every other byte as given, and trunc lets a test overwrite an
    // existing file.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

void TempDir::mkdir(const std::filesystem::path& rel) const { std::filesystem::create_directories(path_ / rel); }

static std::string readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string TempDir::read(const std::filesystem::path& rel) const { return readFile(path_ / rel); }

bool TempDir::exists(const std::filesystem::path& rel) const {
    std::error_code ec;
    // symlink_status looks at a link itself, so even a dangling one counts; on error the status is
    // not found and the result is false.
    return std::filesystem::exists(std::filesystem::symlink_status(path_ / rel, ec));
}

// Both conversions copy the UTF-8 bytes one for one between std::string and the path's char8_t
// form.
std::filesystem::path u8path(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string utf8(const std::filesystem::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::string realData(const std::string& rel) { return readFile(std::filesystem::path(SCX_REALDATA) / rel); }

}  // namespace e2e
