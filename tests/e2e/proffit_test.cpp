// The PROFFIT batch macro over small dataset trees.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "harness.h"

namespace {

using e2e::banner;
using e2e::native;
using e2e::TempDir;
using e2e::u8path;
using e2e::utf8;
namespace fs = std::filesystem;

// The four macro lines of one dataset, each ended by exactly one CR LF.
std::string block(const std::string& experiment, const std::string& pf) {
    return "XX SAVEUB\r\n"
           "XX SELECTEXPNOGUI \"" + experiment + "\"\r\n"
           "XX RECALLUB\r\n"
           "XX PROFFIT FILE \"" + pf + "\"\r\n";
}

// The temporary directory as the tool sees it from inside: as the harness
// gives it on Windows, with links resolved by the working directory on POSIX.
std::string real(const TempDir& t) { return utf8(e2e::onWindows() ? t.path() : fs::canonical(t.path())); }

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

#ifdef _WIN32
// Wine answers CreateSymbolicLinkW and DefineDosDeviceW with success and
// changes nothing. It shows Unix symbolic links as reparse points, though,
// and maps drive letters and network shares by Unix links in its prefix's
// "dosdevices" folder (q: for Q:, unc/server/share for \\server\share), so
// a Unix shell makes them there.

// Wine's Unix name for a path; empty off Wine.
std::string unixName(const fs::path& p) {
    using Fn = char*(CDECL*)(const wchar_t*);
    auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    char* name = fn ? fn(p.c_str()) : nullptr;
    std::string s = name ? name : "";
    if (name) HeapFree(GetProcessHeap(), 0, name);
    return s;
}

// Runs a Unix shell script under Wine. Wine does not wait for a Unix
// program's end, so this waits up to ten seconds for done() instead.
bool wineShell(const std::string& script, const std::function<bool()>& done) {
    e2e::RunSpec spec;
    spec.exe = "/bin/sh";
    spec.argv0 = "sh";
    spec.args = {"-c", script};
    e2e::run(spec);
    for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
}

// A drive letter or a \\server\share name whose root is dir, while the
// object lives; name() is empty when none could be made.
class Volume {
public:
    Volume(const fs::path& dir, bool share) {
        std::string devices = unixName("C:\\");
        devices = devices.substr(0, devices.rfind("/c:"));
        if (share) {
            // Windows makes shares for administrators only.
            if (devices.empty()) return;
            std::string name = "\\\\scxbatch-test\\" + utf8(dir.filename());
            link_ = devices + "/unc/scxbatch-test/" + utf8(dir.filename());
            if (wineShell("mkdir -p '" + devices + "/unc/scxbatch-test' && ln -s '" + unixName(dir) + "' '" + link_ + "'",
                          [&] { return present(name + "\\"); }))
                name_ = name;
            return;
        }
        for (wchar_t letter = L'Q'; letter <= L'Y' && name_.empty(); ++letter) {
            const std::wstring drive = {letter, L':'}, root = drive + L"\\";
            if (present(root)) continue;
            if (DefineDosDeviceW(0, drive.c_str(), dir.c_str())) {
                if (present(root)) {
                    defined_ = drive;
                    target_ = dir;
                } else {
                    DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive.c_str(), dir.c_str());
                }
            }
            if (defined_.empty()) {
                if (devices.empty()) return;
                // A link left behind by a run that died points nowhere: replace it.
                link_ = devices + "/" + static_cast<char>(letter - L'A' + 'a') + ":";
                if (!wineShell("ln -sfn '" + unixName(dir) + "' '" + link_ + "'", [&] { return present(root); })) {
                    link_.clear();
                    return;
                }
            }
            name_ = {static_cast<char>(letter), ':'};
        }
    }
    ~Volume() {
        if (!defined_.empty())
            DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, defined_.c_str(), target_.c_str());
        if (!link_.empty() && !name_.empty()) {
            std::string root = name_ + "\\";
            wineShell("rm -f '" + link_ + "'", [&] { return !present(root); });
        }
    }
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::wstring defined_;  // the drive mapped by DefineDosDeviceW, to target_
    fs::path target_;
    std::string link_;  // Wine's link
};
#endif

// A link to a directory while the object lives; made() is false when the
// system does not let us make one.
class DirLink {
public:
    DirLink(const fs::path& target, const fs::path& link) : link_(link) {
        e2e::makeDirLink(target, link);
#ifdef _WIN32
        if (!present(link) && !unixName(link).empty()) {
            unixLink_ = unixName(link);
            wineShell("ln -s '" + unixName(target) + "' '" + unixLink_ + "'", [&] { return present(link); });
        }
#endif
    }
    ~DirLink() {
#ifdef _WIN32
        // Wine's own calls would remove the directory that the link points
        // to, not the link.
        if (!unixLink_.empty()) wineShell("rm -f '" + unixLink_ + "'", [&] { return !present(link_); });
#endif
    }
    DirLink(const DirLink&) = delete;
    DirLink& operator=(const DirLink&) = delete;

    bool made() const { return present(link_); }

private:
    fs::path link_;
    std::string unixLink_;
};

TEST(Proffit, MacroForEveryDatasetDirectory) {
    TempDir t;
    t.write("A1/exp1.run", "");
    t.write("A1/exp1.par", "");
    t.mkdir("A2");
    t.write("notes.txt", "not a dataset\n");
    DirLink link(t.path() / "A1", t.path() / "L");  // a link, a reparse point on Windows, is no dataset
    const std::string d = real(t);
    const std::string pf = native(d + "/proffitbatch");

    auto r = e2e::run({"proffit", "-v"}, t.path());
    EXPECT_EQ(t.read("proffitbatch.mac"), block(native(d + "/A1/exp1"), pf) + block(native(d + "/A2"), pf));
    EXPECT_EQ(r.err, banner() + "Append " + native(d + "/A1") + "\nAppend " + native(d + "/A2") + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    if (!link.made()) std::cout << "note: no directory link could be made here; the link case was not run\n";

    // A relative top directory gives absolute paths, also beyond ASCII. The
    // macro's name is only joined to it with "/": "../" goes up from it on
    // POSIX, but on Windows, whose backslashes are no separators to the
    // joining, takes the whole top directory away, so the macro lands in the
    // working directory. PROFFIT FILE names the same path whatever the name.
    t.write(u8path("Messung ä/試料/実験.run"), "");
    const std::string m = native(d + "/Messung ä");
    r = e2e::run({"proffit", "-v", "-d", "x/..", "-n", "../out.mac"}, t.path() / u8path("Messung ä"));
    EXPECT_EQ(t.read(u8path(e2e::onWindows() ? "Messung ä/out.mac" : "out.mac")),
              block(m + native("/試料/実験"), m + native("/proffitbatch")));
    EXPECT_EQ(r.err, banner() + "Append " + m + native("/試料") + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Proffit, ExperimentNames) {
    TempDir t;
    t.write("a/b.run", "");
    t.write("a/a.run", "");          // first in name order
    t.write("b/A.RUN", "");          // the ending is case-sensitive
    t.mkdir("c/x.run");              // a directory is no experiment
    t.write("c/y.par", "");
    t.mkdir("d/a.run");
    t.write("d/z.run", "");
    t.write("e/.run", "");           // matches, with an empty name
    t.write("e/x.run", "");
    t.write("f/exp.1.run", "");
    t.write("g/run", "");
    const std::string d = real(t);
    auto at = [&](const std::string& rel) { return native(d + "/" + rel); };

    auto r = e2e::run({"proffit"}, t.path());
    const std::string pf = at("proffitbatch");
    EXPECT_EQ(t.read("proffitbatch.mac"), block(at("a/a"), pf) + block(at("b"), pf) + block(at("c"), pf) +
                                              block(at("d/z"), pf) + block(at("e"), pf) + block(at("f/exp.1"), pf) +
                                              block(at("g"), pf));
    EXPECT_EQ(r.err, banner());
    EXPECT_EQ(r.status, 0);
}

TEST(Proffit, TopDirectoryWithoutDatasetsGivesAnEmptyMacro) {
    TempDir t;
    t.write("proffitbatch.mac", "old macro\r\n");
    t.write("a.run", "");
    auto r = e2e::run({"proffit", "-v"}, t.path());
    EXPECT_EQ(t.read("proffitbatch.mac"), "");
    EXPECT_EQ(r.err, banner());
    EXPECT_EQ(r.status, 0);
}

#ifdef _WIN32
// A drive root or a share gives its paths with one separator after the
// volume name, however -d spells it.
TEST(Proffit, DriveRootOrNetworkShareAsTopDirectory) {
    TempDir t;
    bool ran = false;
    for (bool share : {false, true}) {
        t.write("A1/exp1.run", "");
        t.mkdir("A2");
        Volume v(t.path(), share);
        if (v.name().empty()) continue;
        ran = true;
        const std::string root = v.name() + "\\";
        std::vector<std::string> spellings = {v.name()};
        // Wine keeps the doubled separator of \\server\share\/proffitbatch.mac,
        // which Windows collapses, and then rejects the name; \\server\share
        // alone resolves without the trailing separator.
        if (!share) spellings.insert(spellings.end(), {root, v.name() + "/A2/.."});
        for (const std::string& dir : spellings) {
            auto r = e2e::run({"proffit", "-v", "-d", dir}, t.path());
            EXPECT_EQ(t.read("proffitbatch.mac"),
                      block(root + "A1\\exp1", root + "proffitbatch") + block(root + "A2", root + "proffitbatch"))
                << dir;
            EXPECT_EQ(r.err, banner() + "Append " + root + "A1\nAppend " + root + "A2\n") << dir;
            EXPECT_EQ(r.status, 0) << dir;
        }
        // An empty root, where a drive lists not even ".".
        fs::remove_all(t.path() / "A1");
        fs::remove_all(t.path() / "A2");
        fs::remove(t.path() / "proffitbatch.mac");
        auto r = e2e::run({"proffit", "-d", v.name()}, t.path());
        EXPECT_EQ(t.read("proffitbatch.mac"), "") << root;
        EXPECT_EQ(r.err, banner()) << root;
    }
    if (!ran) GTEST_SKIP() << "no drive letter or network share could be mapped here";
}
#endif

TEST(Proffit, FatalFailures) {
    TempDir t;
    t.write("A1/exp.run", "");
    t.write("proffitbatch.mac", "keep me");
    const std::string d = real(t);
    const std::string missing = native(d + "/missing"), file = native(d + "/A1/exp.run");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The macro's path is only joined with "/", also on Windows.
    std::vector<Case> cases = {
        {{"proffit", "-d", "missing", "-n", "../proffitbatch.mac"},
         "Could not read directory " + missing + ": open " + missing + ": " + e2e::sysError(ENOENT, 3 /* path not found */)},
        {{"proffit", "-d", "A1/exp.run", "-n", "../../proffitbatch.mac"},
         "Could not read directory " + file + ": open " + file + ": " + e2e::sysError(ENOTDIR, 123 /* invalid name */)},
        {{"proffit", "-n", "nosub/x.mac"}, "Could not create file " + d + "/nosub/x.mac: open " + d +
                                               "/nosub/x.mac: " + e2e::sysError(ENOENT, 3 /* path not found */)},
        {{"proffit", "-n="},
         "Could not create file " + d + ": open " + d + ": " + e2e::sysError(EISDIR, 5 /* access denied */)},
    };
    if (!e2e::onWindows()) {  // a device that is always full
        fs::create_symlink("/dev/full", t.path() / "full.mac");
        cases.push_back({{"proffit", "-n", "full.mac"},
                         "Could not write file " + d + "/full.mac: write " + d + "/full.mac: No space left on device"});
        cases.push_back({{"proffit", "-n", "../../../../../../../../../../../../dev/full"},
                         "Could not write file /dev/full: write /dev/full: No space left on device"});
    }
    for (const auto& c : cases) {
        auto r = e2e::run(c.args, t.path());
        EXPECT_EQ(r.err, banner() + c.message + "\n") << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_EQ(r.status, 1) << c.args.back();
    }
    EXPECT_EQ(t.read("proffitbatch.mac"), "keep me");  // no macro is made before the listing succeeds
    EXPECT_FALSE(t.exists("missing"));
}

// A dataset directory that cannot be listed still gets its four lines, with
// its own path as the experiment.
TEST(Proffit, UnreadableDatasetDirectory) {
    TempDir t;
    t.write("A/a.run", "");
    t.write("B/b.run", "");
    fs::permissions(t.path() / "B", fs::perms::none);
    std::error_code listable;
    fs::directory_iterator probe(t.path() / "B", listable);
    if (!listable) GTEST_SKIP() << "the directory stays readable for this user";
    const std::string d = real(t), a = native(d + "/A"), b = native(d + "/B"), pf = native(d + "/proffitbatch");
    auto r = e2e::run({"proffit", "-v"}, t.path());
    EXPECT_EQ(t.read("proffitbatch.mac"), block(native(d + "/A/a"), pf) + block(b, pf));
    EXPECT_EQ(r.err, banner() + "Append " + a + "\nSkipping " + b + ": open " + b + ": " +
                         e2e::sysError(EACCES, 5 /* access denied */) + "\nAppend " + b + "\n");
    EXPECT_EQ(r.status, 0);
}

// The same for every user: with room for no file beyond the macro, no
// dataset directory can be opened for listing.
TEST(Proffit, DatasetDirectoriesThatCannotBeOpened) {
    if (e2e::onWindows()) GTEST_SKIP() << "needs a POSIX shell's limit on open files";
    TempDir t;
    t.write("A/a.run", "");
    t.mkdir("B");
    const std::string d = real(t);
    e2e::RunSpec spec;
    spec.exe = "/bin/sh";
    spec.args = {"-c", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 4 && exec \"$0\" \"$@\"", e2e::toolPath(),
                 "proffit", "-v"};
    spec.cwd = t.path();
    auto r = e2e::run(spec);
    EXPECT_EQ(t.read("proffitbatch.mac"), block(d + "/A", d + "/proffitbatch") + block(d + "/B", d + "/proffitbatch"));
    EXPECT_EQ(r.err, banner() + "Skipping " + d + "/A: open " + d + "/A: Too many open files\nAppend " + d + "/A\n" +
                         "Skipping " + d + "/B: open " + d + "/B: Too many open files\nAppend " + d + "/B\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
