// Hostile input, end to end: whatever a lab's disk holds or the command line
// names, the run ends with a message that says what happened, and every
// file the user had is still there, unchanged. One table; the big files are
// made here, at test time.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "harness.h"

namespace {

using e2e::banner;
using e2e::native;
using e2e::TempDir;
using e2e::cif;
using e2e::kHeader;
namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::string>>;

// One expected row of cell output: the dataset name, then a with its margin, then fixed columns;
// only a varies, defaulting to what kGood's 13.7987(5) prints.
std::string row(const std::string& id, const std::string& a = "13.79870 0.00050") {
    return id + " " + a +
           " 11.44900 0.00050 12.13060 0.00060 90.00000 0.00000 96.79400 0.00400 90.00000 0.00000 1902.95000 0.14000 "
           "0.03210\n";
}

// The good dataset after every hostile one: its row shows that the walk
// went on.
const std::string kGood = cif("13.7987(5)");

// The whole file, or the same pattern over and over up to size bytes.
std::string repeated(const std::string& pattern, size_t size) {
    // reserve allocates once; the last copy may overshoot and resize cuts it: a 10-byte pattern
    // taken to 25 bytes is three copies cut to 25.
    std::string s;
    s.reserve(size);
    while (s.size() < size) s += pattern;
    s.resize(size);
    return s;
}

// Writes head, size bytes of the pattern, then tail, holding only one 1 MiB chunk in memory: 10 <<
// 20 bytes are ten full chunks. Each chunk restarts the pattern, so a 10-byte pattern breaks its
// rhythm at each chunk border; the byte count is exact.
void writeBig(const fs::path& p, const std::string& head, const std::string& pattern, size_t size,
              const std::string& tail) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << head;
    std::string chunk = repeated(pattern, 1 << 20);
    // The last write takes min(chunk, size - done), so the total is exactly size even when size is
    // no multiple of 1 MiB.
    for (size_t done = 0; done < size; done += chunk.size()) {
        f.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
    }
    f << tail;
}

// Every entry under root: a regular file by size and content, a link by its
// target, anything else by its kind. Links are not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // The error_code overloads keep a walk error from throwing: it ends the loop, and the map
    // holds what was seen so far. Keys are relative paths with forward slashes, alike on every
    // platform.
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::u8string rel = it->path().lexically_relative(root).generic_u8string();
        std::string key(rel.begin(), rel.end());
        std::error_code stat;
        // symlink_status looks at the entry itself, not a link's target, so a FIFO behind a link
        // is never opened here.
        fs::file_status st = it->symlink_status(stat);
        if (stat) continue;  // beyond the limit on path length
        if (fs::is_symlink(st)) {
            entries[key] = "link to " + e2e::utf8(fs::read_symlink(it->path()));
        } else if (fs::is_regular_file(st)) {
            std::ifstream f(it->path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            // Contents are compared by size and std::hash; both snapshots of a row are taken in
            // this one process with the same hash function.
            entries[key] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes));
        } else if (fs::is_directory(st)) {
            entries[key] = "directory";
        } else {
            // The number is the std::filesystem::file_type value, enough to show that a FIFO
            // stayed a FIFO.
            entries[key] = "special " + std::to_string(static_cast<int>(st.type()));
        }
    }
    return entries;
}

// Drops the entries that the run may create or change: paths listed, or
// beginning with a listed text that ends in "*".
void forget(std::map<std::string, std::string>& entries, const std::vector<std::string>& changes) {
    // erase returns the next iterator, which keeps the loop valid while dropping. E.g.
    // "data/A1/struct/tmp/A1.*" drops A1.ins and A1.res, while "data/scxbatch.log" drops only that
    // key.
    for (auto it = entries.begin(); it != entries.end();) {
        bool drop = false;
        for (const std::string& c : changes) {
            // The ternary binds last: (!c.empty() && c.back() == '*') chooses a prefix test, rfind
            // at 0 meaning "starts with"; otherwise the key must be equal.
            if (!c.empty() && c.back() == '*' ? it->first.rfind(c.substr(0, c.size() - 1), 0) == 0 : it->first == c) {
                drop = true;
            }
        }
        it = drop ? entries.erase(it) : std::next(it);
    }
}

void mkfifoAt(const TempDir& t, const std::string& rel) {
#ifdef _WIN32
    (void)t;
    (void)rel;
#else
    // ASSERT_EQ in a helper returns only from this function; the failure is recorded and the test
    // goes on. Mode 0666 is cut by the umask.
    fs::create_directories((t.path() / rel).parent_path());
    ASSERT_EQ(::mkfifo((t.path() / rel).c_str(), 0666), 0) << rel;
#endif
}

// A relative target is stored as given and resolves against the link's own directory:
// "../../../elsewhere/fifo" from a/struct/tmp reaches the temporary directory's elsewhere/fifo.
void link(const TempDir& t, const std::string& target, const std::string& rel) {
    fs::create_directories((t.path() / rel).parent_path());
    fs::create_symlink(target, t.path() / rel);
}

// A directory path of depth levels below the temporary directory, made one
// level at a time, so that it may exceed the system's limit on path length.
std::string deepPath(int depth, const std::string& element) {
    std::string p;
    // Depth 3 of "e" gives "e/e/e", relative to the temporary directory.
    for (int i = 0; i < depth; ++i) p += (i ? "/" : "") + element;
    return p;
}

void makeDeep(const TempDir& t, int depth, const std::string& element, const std::string& cifText) {
    // Each step moves the working directory into the level just made, so every call takes a
    // one-element relative path and none comes near the limit; the old directory is set back at
    // the end. The CIF lands in dataset A1 at the bottom.
    fs::path before = fs::current_path();
    fs::current_path(t.path());
    for (int i = 0; i < depth; ++i) {
        fs::create_directory(element);
        fs::current_path(element);
    }
    fs::create_directories("A1/struct/tmp");
    std::ofstream("A1/struct/tmp/a.cif", std::ios::binary) << cifText;
    fs::current_path(before);
}

// Removes what makeDeep made, from the bottom up (the library's removal
// fails on paths beyond the limit).
void removeDeep(const TempDir& t, int depth, const std::string& element) {
    // Needs the depth and element makeDeep got. It walks down one element per step, removes A1,
    // then goes up a level at a time removing each level, by then empty.
    fs::path before = fs::current_path();
    fs::current_path(t.path());
    for (int i = 0; i < depth; ++i) fs::current_path(element);
    fs::remove_all("A1");
    for (int i = 0; i < depth; ++i) {
        fs::current_path("..");
        fs::remove(element);
    }
    fs::current_path(before);
}

// The stand-in SHELXL first on PATH.
Env withFake(Env extra = {}) {
    const char* path = std::getenv("PATH");
    extra.emplace_back("PATH", fs::absolute(e2e::fakeShelxlDir()).make_preferred().string() +
                                   (e2e::onWindows() ? ";" : ":") + (path ? path : "/usr/bin:/bin"));
    return extra;
}

// Three datasets for shelx: A1 and C3 good, B2 the one under test.
void shelxTree(const TempDir& t) {
    // B2 starts with the user's notes and no CIF; rows add B2's bad files on top, and the notes
    // must be unchanged after each run.
    t.write("ref.res", e2e::realData("res/ref.res"));
    t.write("data/A1/struct/tmp/a.cif", e2e::realData("cif/7227613.cif"));
    t.write("data/C3/struct/tmp/c.cif", e2e::realData("cif/7227613.cif"));
    t.write("data/B2/struct/tmp/mine.txt", "the user's notes\n");
}
// ref.res holds ACTA: SHELXL's CIFs go into shelxl/.
const std::vector<std::string> kShelxWrites = {"data/scxbatch.log", "data/A1/struct/tmp/A1.*", "data/C3/struct/tmp/C3.*",
                                               "data/A1/struct/tmp/shelxl*", "data/C3/struct/tmp/shelxl*"};
// The row's own extra entries, followed by every entry of kShelxWrites.
std::vector<std::string> shelxWrites(std::vector<std::string> more) {
    more.insert(more.end(), kShelxWrites.begin(), kShelxWrites.end());
    return more;
}
const std::vector<std::string> kShelx = {"shelx", "-v", "-r", "ref.res", "-d", "data"};
// What shows that the last dataset was refined from the template given.
std::string lastFrom(const std::string& res) { return "Use " + res + " as data/C3/struct/tmp/C3.ins\n"; }
const std::string kC3Done = "Updating the weight scheme\nstand-in SHELXL: C3\r\n";

// Compared by content at the check of out; a row holding it skips the exact check and relies on
// says.
const char* kAny = "\x01 any";  // standard output not compared whole

// One row of the table: what is set up, run and expected. setup may be null; each says text is
// looked for as a part of the log; changes use forget's patterns.
struct Row {
    std::string what;
    bool posixOnly;  // needs FIFOs, devices, links or long paths (skipped under Wine)
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    Env env;
    // In the table, 0 where the walk goes on past the bad dataset, 1 where the run stops with no
    // standard output.
    int status;
    std::string out;                   // standard output, exactly (or kAny)
    std::vector<std::string> says;     // texts that the log holds (standard error; for shelx standard output)
    std::vector<std::string> changes;  // what the run may create or change; everything else stays
    std::string shell;                 // when set: run by /bin/bash -c shell, with the tool as $0
    // Checked with t.exists after the run, besides the check that nothing else changed.
    std::vector<std::string> made;     // files that the run must leave
};

// Each row gets its own TempDir, so no row sees another's files.
TEST(BadInput, EveryRunEndsAndLosesNothing) {
    const std::string notRegular = ": not a regular file\n";
    const std::string tooLong = "line too long (more than 65535 bytes)";
    // couldNot is the message for a CIF that could not be opened, with the reason after the colon;
    // incomplete wraps it for files that hold no usable cell.
    auto couldNot = [](const std::string& cifPath, const std::string& why) {
        return "Could not open file " + native(cifPath) + ": " + why + "\n";
    };
    auto incomplete = [&](const std::string& p) {
        return couldNot(p, "file " + native(p) + " seems to be either incomplete or non a CIF-file");
    };
    std::string binary;
    // A fixed seed and unsigned arithmetic, which wraps, make the same 100000 bytes on every run;
    // each byte is cut from x >> 23.
    for (unsigned i = 0, x = 12345; i < 100000; ++i) {
        x = x * 1103515245u + 12345u;
        binary += static_cast<char>(x >> 23);
    }
    const int kEntries = 20000;
    const std::string deepElement = "level-of-a-very-deep-tree";  // 25 bytes
    // Both depths are passed again to removeDeep after the run, so a change here reaches setup and
    // cleanup alike.
    const int kDeep = 100, kTooDeep = 200;                         // some 2600 and 5200 bytes

    // Fields in Row order: what, posixOnly, setup, args, env, status, out, says, changes, shell,
    // made.
    std::vector<Row> rows = {
        // CIFs that are no CIFs.
        {"empty CIF", false, [](const TempDir& t) { t.write("a/struct/tmp/a.cif", ""); }, {"cell", "-v"}, {}, 0,
         kHeader + row("zz"), {incomplete("a/struct/tmp/a.cif")}, {}, "", {}},
        {"empty CIF, line", false, [](const TempDir& t) { t.write("a/struct/tmp/a.cif", ""); }, {"line", "-v", "-l", "2"},
         {}, 0, "zz _cell_length_a 13.79870 0.00050\n",
         {"Could not read file " + native("a/struct/tmp/a.cif") + ": " + native("a/struct/tmp/a.cif") +
          " contains only 0 lines\n"},
         {}, "", {}},
        {"binary with NUL bytes", false, [&](const TempDir& t) { t.write("a/struct/tmp/a.cif", binary); },
         {"cell", "-v"}, {}, 0, kHeader + row("zz"), {incomplete("a/struct/tmp/a.cif")}, {}, "", {}},
        {"NUL bytes around the items", false,
         [](const TempDir& t) { t.write("a/struct/tmp/a.cif", std::string("\0\0\n", 3) + cif("1.5(1)") + std::string(9, '\0')); },
         {"cell", "-v"}, {}, 0, kHeader + row("a", "1.50000 0.10000") + row("zz"), {}, {}, "", {}},
        {"invalid UTF-8 beside the items", false,
         [](const TempDir& t) { t.write("a/struct/tmp/a.cif", "_title '\xff\xfe\xc3(\xe2\x82'\n" + cif("1.5(1)")); },
         {"cell", "-v"}, {}, 0, kHeader + row("a", "1.50000 0.10000") + row("zz"), {}, {}, "", {}},
        {"invalid UTF-8 in a value", false,
         [](const TempDir& t) { t.write("a/struct/tmp/a.cif", cif("1.5\xc3(1)")); }, {"cell", "-v"}, {}, 0,
         kHeader + row("zz"), {couldNot("a/struct/tmp/a.cif", "parsing \"1.5\xc3\": invalid syntax")}, {}, "", {}},
        {"invalid UTF-8, line", false,
         [](const TempDir& t) { t.write("a/struct/tmp/a.cif", "x\n\xff\xfe  a\xc3\t b(\xe2)\n"); },
         {"line", "-v", "-l", "2"}, {}, 0, "a \xff\xfe a\xc3 b(\xe2)\nzz _cell_length_a 13.79870 0.00050\n",
         {"Error in line \xff\xfe  a\xc3\t b(\xe2): parsing \"b\": invalid syntax\n"}, {}, "", {}},
        {"one line of ten megabytes", false,
         [](const TempDir& t) { writeBig(t.path() / "a/struct/tmp/a.cif", "data_x\n", "0123456789", 10 << 20, "\n" + cif("1")); },
         {"cell", "-v"}, {}, 0, kHeader + row("zz"),
         {couldNot("a/struct/tmp/a.cif", "could not read line in " + native("a/struct/tmp/a.cif") + ": " + tooLong)},
         {}, "", {}},
        {"one line of ten megabytes, line", false,
         [](const TempDir& t) { writeBig(t.path() / "a/struct/tmp/a.cif", "data_x\n", "0123456789", 10 << 20, "\n"); },
         {"line", "-v", "-l", "3"}, {}, 0, "zz _cell_length_b 11.44900 0.00050\n",
         {"Could not read file " + native("a/struct/tmp/a.cif") + ": " + tooLong + "\n"}, {}, "", {}},
        {"names without values", false,
         [](const TempDir& t) {
             // Cell names alone, with no values: expected is the same incomplete message as for an
             // empty file.
             t.write("a/struct/tmp/a.cif", "_cell_length_a\n_cell_length_b\n_cell_length_c\n_cell_angle_alpha\n"
                                           "_cell_angle_beta\n_cell_angle_gamma\n_cell_volume\n"
                                           "_diffrn_reflns_av_R_equivalents\n");
         },
         {"cell", "-v"}, {}, 0, kHeader + row("zz"), {incomplete("a/struct/tmp/a.cif")}, {}, "", {}},
        {"values on the next line", false,
         [](const TempDir& t) {
             std::string text = cif("1.5(1)");
             // Each run of at least three spaces becomes one line feed, moving a value set off by
             // such a gap to the line after its name; at stays on the line feed, which the next
             // search does not match.
             for (size_t at = 0; (at = text.find("   ", at)) != std::string::npos;) {
                 size_t end = text.find_first_not_of(' ', at);
                 text.replace(at, end - at, "\n");
             }
             t.write("a/struct/tmp/a.cif", text);
         },
         {"cell", "-v"}, {}, 0, kHeader + row("zz"), {incomplete("a/struct/tmp/a.cif")}, {}, "", {}},

        // Names like a CIF that are no files.
        {"directory named like a CIF", false,
         [](const TempDir& t) { t.mkdir("a/struct/tmp/a.cif"); }, {"cell", "-v"}, {}, 0, kHeader + row("zz"),
         {couldNot("a/struct/tmp/a.cif", "open " + native("a/struct/tmp/a.cif") + ": not a regular file")}, {}, "", {}},
        {"link to /dev/zero named like a CIF", true,
         [](const TempDir& t) { link(t, "/dev/zero", "a/struct/tmp/a.cif"); }, {"cell", "-v"}, {}, 0,
         kHeader + row("zz"), {couldNot("a/struct/tmp/a.cif", "open a/struct/tmp/a.cif: not a regular file")}, {}, "", {}},
        {"FIFO named like a CIF", true, [](const TempDir& t) { mkfifoAt(t, "a/struct/tmp/a.cif"); }, {"cell", "-v"},
         {}, 0, kHeader + row("zz"), {"Could not open file a/struct/tmp/a.cif: open a/struct/tmp/a.cif" + notRegular},
         {}, "", {}},
        {"FIFO named like a CIF, line", true, [](const TempDir& t) { mkfifoAt(t, "a/struct/tmp/a.cif"); },
         {"line", "-v", "-l", "2"}, {}, 0, "zz _cell_length_a 13.79870 0.00050\n",
         {"Could not read file a/struct/tmp/a.cif: open a/struct/tmp/a.cif" + notRegular}, {}, "", {}},
        {"link to a FIFO named like a CIF", true,
         [](const TempDir& t) {
             // The FIFO lies outside any dataset; the link in a/struct/tmp climbs three levels to
             // the temporary directory.
             mkfifoAt(t, "elsewhere/fifo");
             link(t, "../../../elsewhere/fifo", "a/struct/tmp/a.cif");
         },
         {"cell", "-v"}, {}, 0, kHeader + row("zz"),
         {"Could not open file a/struct/tmp/a.cif: open a/struct/tmp/a.cif" + notRegular}, {}, "", {}},
        {"dangling links and link loops", true,
         [](const TempDir& t) {
             // dangling and the loops lie outside any struct/tmp and only have to survive the
             // walk. a.cif points nowhere; b.cif and c's struct point at themselves, so c has no
             // tmp to search; in d the link a.cif points at itself beside a real b.cif, and the
             // expected output holds zz's row alone.
             link(t, "nowhere", "dangling");
             link(t, "loop2", "loop1");
             link(t, "loop1", "loop2");
             link(t, "self", "self");
             link(t, "nowhere", "a/struct/tmp/a.cif");
             link(t, "b.cif", "b/struct/tmp/b.cif");
             link(t, "struct", "c/struct");
             t.write("d/struct/tmp/b.cif", cif("4.5(1)"));
             link(t, "a.cif", "d/struct/tmp/a.cif");
         },
         {"cell", "-v"}, {}, 0, kHeader + row("zz"),
         {couldNot("a/struct/tmp/a.cif", "open a/struct/tmp/a.cif: No such file or directory"),
          couldNot("b/struct/tmp/b.cif", "open b/struct/tmp/b.cif: Too many levels of symbolic links"),
          "Search for c/struct/tmp/*.cif\nCifs are not found\n",
          couldNot("d/struct/tmp/a.cif", "open d/struct/tmp/a.cif: Too many levels of symbolic links")},
         {}, "", {}},

        // Names and paths.
        {"dataset names with blanks, quotes and other letters", false,
         [](const TempDir& t) {
             // Expected rows come in byte order of names: upper-case P sorts before a, so the
             // Probe name leads.
             t.write(e2e::u8path("a b/struct/tmp/a.cif"), cif("1.5(1)"));
             t.write(e2e::u8path("it's/struct/tmp/a.cif"), cif("2.5(1)"));
             t.write(e2e::u8path("Probe \xc3\xa4\xe8\xa9\xa6/struct/tmp/a.cif"), cif("3.5(1)"));
         },
         {"cell"}, {}, 0,
         kHeader + row("Probe \xc3\xa4\xe8\xa9\xa6", "3.50000 0.10000") + row("a b", "1.50000 0.10000") +
             row("it's", "2.50000 0.10000") + row("zz"),
         {}, {}, "", {}},
        {"dataset names with double quotes and pattern characters", true,
         [](const TempDir& t) {
             // q"uote sorts before the s names, which follow in byte order as s*, s1, s?, s[1];
             // each pattern-named directory reports s1's 2.5(1).
             t.write("q\"uote/struct/tmp/a.cif", cif("1.5(1)"));
             t.write("s1/struct/tmp/a.cif", cif("2.5(1)"));
             t.mkdir("s[1]/struct/tmp");  // a pattern: s1's CIF is read
             t.mkdir("s*/struct/tmp");    // s*, matched first, has no CIF itself; s1 has
             t.mkdir("s?/struct/tmp");
             t.mkdir("s\\/struct/tmp");
         },
         {"cell"}, {}, 0,
         kHeader + row("q\"uote", "1.50000 0.10000") + row("s*", "2.50000 0.10000") + row("s1", "2.50000 0.10000") +
             row("s?", "2.50000 0.10000") + row("s[1]", "2.50000 0.10000") + row("zz"),
         {}, {}, "", {}},
        {"a very deep top directory", true, [&](const TempDir& t) { makeDeep(t, kDeep, deepElement, cif("1.5(1)")); },
         {"cell", "-d", deepPath(kDeep, deepElement)}, {}, 0, kHeader + row("A1", "1.50000 0.10000"), {}, {}, "", {}},
        {"a top directory beyond the length limit", true,
         [&](const TempDir& t) { makeDeep(t, kTooDeep, deepElement, cif("1.5(1)")); },
         {"cell", "-d", deepPath(kTooDeep, deepElement)}, {}, 1, "",
         {"Could not read directory " + deepPath(kTooDeep, deepElement) + ": open " + deepPath(kTooDeep, deepElement) +
          ": File name too long\n"},
         {}, "", {}},
        {"a top directory of 20,000 entries", true,
         [&](const TempDir& t) {
             // Names d100000 to d119999 share one length, so byte order and number order agree;
             // each is empty and adds no row, leaving zz's alone.
             for (int i = 0; i < kEntries; ++i) fs::create_directory(t.path() / ("d" + std::to_string(100000 + i)));
         },
         {"cell"}, {}, 0, kHeader + row("zz"), {}, {}, "", {}},

        // Output on a full device, and devices the user names.
        {"output on a full device", true, nullptr, {"line", "-l", "2", "--out=/dev/full"}, {}, 1, "",
         {"Could not write file /dev/full: write /dev/full: No space left on device\n"}, {}, "", {}},
        {"macro file on a full device", true,
         [](const TempDir& t) { link(t, "/dev/full", "proffitbatch.mac"); }, {"proffit"}, {}, 1, "",
         {"Could not write file " + std::string("$T") + "/proffitbatch.mac: write $T/proffitbatch.mac: No space left on device\n"},
         {}, "", {}},
        {"output named as standard output", true, nullptr, {"cell", "--out=/dev/stdout"}, {}, 0, kHeader + row("zz"),
         {}, {}, "", {}},
        // An output that is an input: refused before anything is written.
        {"cell: output onto the CIF it reads", false, [](const TempDir& t) { t.write("a/struct/tmp/a.cif", kGood); },
         {"cell", "-o", "a/struct/tmp/a.cif"}, {}, 1, "",
         {"Could not create file a/struct/tmp/a.cif: it is the CIF " + native("a/struct/tmp/a.cif") +
          ", which this command reads\n"},
         {}, "", {}},
        {"line: output through a link onto the CIF it reads", true,
         [](const TempDir& t) { link(t, "zz/struct/tmp/z.cif", "out.txt"); }, {"line", "-l", "2", "-o", "out.txt"}, {},
         1, "", {"Could not create file out.txt: it is the CIF zz/struct/tmp/z.cif, which this command reads\n"}, {}, "",
         {}},
        {"template from a pipe", true, shelxTree, {}, withFake(), 0, kAny,
         {"Use /dev/fd/", lastFrom("data/A1/struct/tmp/A1.res"), kC3Done},
         shelxWrites({}), "exec \"$0\" shelx -v --res=<(cat ref.res) -d data", {}},

        // SHELXL's files and the stand-in's misbehaviour.
        {"shelx: general log file that is a FIFO", true,
         [](const TempDir& t) {
             shelxTree(t);
             // This row's changes leave out data/scxbatch.log, so the snapshot keeps it and the
             // FIFO must still be a FIFO after the run.
             mkfifoAt(t, "data/scxbatch.log");
         },
         // More messages than a FIFO holds.
         kShelx, withFake({{"FAKE_SHELXL_BIG", "70000"}}), 0, "",
         {"Could not create general list file data/scxbatch.log: open data/scxbatch.log" + notRegular,
          lastFrom("data/A1/struct/tmp/A1.res"), kC3Done},
         {"data/A1/struct/tmp/A1.*", "data/C3/struct/tmp/C3.*", "data/A1/struct/tmp/shelxl*",
          "data/C3/struct/tmp/shelxl*"},
         "", {}},
        {"shelx: FIFO named like a CIF beside an instruction file", true,
         [](const TempDir& t) {
             shelxTree(t);
             // A FIFO where B2's CIF would be, beside the user's instruction file with CR LF ends;
             // the error is reported against B2.ins, and A1 and C3 go on.
             mkfifoAt(t, "data/B2/struct/tmp/b.cif");
             t.write("data/B2/struct/tmp/B2.ins", "TITL mine\r\nEND\r\n");
         },
         kShelx, withFake(), 0, kAny,
         {"Error occured for data/B2/struct/tmp/B2.ins: open data/B2/struct/tmp/b.cif" + notRegular,
          lastFrom("data/A1/struct/tmp/A1.res"), kC3Done},
         shelxWrites({}), "", {}},
        {"shelx: instruction file that is a FIFO", true,
         [](const TempDir& t) {
             shelxTree(t);
             t.write("data/B2/struct/tmp/b.cif", e2e::realData("cif/2105798.cif"));
             // B2 has a real CIF this time, but its instruction file is a FIFO.
             mkfifoAt(t, "data/B2/struct/tmp/B2.ins");
         },
         kShelx, withFake(), 0, kAny,
         {"Error occured for data/B2/struct/tmp/B2.ins: open data/B2/struct/tmp/B2.ins" + notRegular,
          lastFrom("data/A1/struct/tmp/A1.res"), kC3Done},
         shelxWrites({}), "", {}},
        {"shelx: result file that is a FIFO after the first run", true,
         [](const TempDir& t) {
             shelxTree(t);
             t.write("data/B2/struct/tmp/b.cif", e2e::realData("cif/2105798.cif"));
             // B2.res is a FIFO from the start; the expected error comes in the second run, and
             // only B2.ins, B2.lst and B2's shelxl files may change, so the FIFO must stay.
             mkfifoAt(t, "data/B2/struct/tmp/B2.res");
         },
         kShelx, withFake({{"FAKE_SHELXL_FIFO_RES_FOR", "B2"}}), 0, kAny,
         {"Error occured for data/B2/struct/tmp/B2.ins during the second run: open data/B2/struct/tmp/B2.res" +
              notRegular,
          lastFrom("data/A1/struct/tmp/A1.res"), kC3Done},
         shelxWrites({"data/B2/struct/tmp/B2.ins", "data/B2/struct/tmp/B2.lst", "data/B2/struct/tmp/shelxl*"}), "", {}},
        {"shelx: result file that is a FIFO after the second run", true,
         [](const TempDir& t) {
             shelxTree(t);
             // Setup makes no FIFO: the not-a-regular-file message for B2.res must come from the
             // run itself, and every B2.* entry may change.
             t.write("data/B2/struct/tmp/b.cif", e2e::realData("cif/2105798.cif"));
         },
         kShelx, withFake({{"FAKE_SHELXL_FIFO_RES_FOR", "B2"}}), 0, kAny,
         {"Could not open res file data/B2/struct/tmp/B2.res: open data/B2/struct/tmp/B2.res" + notRegular,
          lastFrom("data/B2/struct/tmp/B2.res"), kC3Done},
         shelxWrites({"data/B2/struct/tmp/B2.*", "data/B2/struct/tmp/shelxl*"}), "", {}},
        // Held whole in memory, it is read once; its one line of 100 MB ends each
        // dataset's instruction file early, so little is written.
        {"shelx: a template result file of 100 MB", false,
         [](const TempDir& t) {
             shelxTree(t);
             std::string ref = e2e::realData("res/ref.res");
             size_t end = ref.find("\nEND");
             // ref up to and including the line feed before END, then "REM " with 100 MiB of
             // digits, then END onwards: one line far beyond 65535 bytes right before END.
             writeBig(t.path() / "ref.res", ref.substr(0, end + 1) + "REM ", "0123456789", 100 << 20, ref.substr(end));
         },
         kShelx, withFake(), 0, kAny,
         {"Error occured for data/A1/struct/tmp/A1.ins: " + tooLong + "\n",
          "Error occured for data/C3/struct/tmp/C3.ins: " + tooLong + "\n", lastFrom("ref.res")},
         shelxWrites({}), "", {}},
        {"shelx: SHELXL dies by a signal", true, shelxTree, kShelx, withFake({{"FAKE_SHELXL_SIGNAL", "9"}}), 0, kAny,
         {"Could not run shelx in data/A1/struct/tmp: ", " was killed by signal 9 (Killed)\n",
          "Could not run shelx in data/C3/struct/tmp: ", lastFrom("ref.res")},
         shelxWrites({}), "", {}},
        // Read whole while it runs, and dropped: the listing is logged only
        // with the verbose switch.
        {"shelx: SHELXL prints 100 MB", false,
         [](const TempDir& t) {
             // Only A1 here, without -v, so nothing is looked for in the log; the dataset's result
             // file must still be left.
             t.write("ref.res", e2e::realData("res/ref.res"));
             t.write("data/A1/struct/tmp/a.cif", e2e::realData("cif/7227613.cif"));
         },
         {"shelx", "-r", "ref.res", "-d", "data"}, withFake({{"FAKE_SHELXL_BIG", "104857600"}}), 0, "", {},
         shelxWrites({}), "", {"data/A1/struct/tmp/A1.res"}},
        {"shelx: SHELXL writes no result file", false, shelxTree, kShelx, withFake({{"FAKE_SHELXL_NO_RES", "1"}}), 0,
         kAny,
         {"Error occured for data/A1/struct/tmp/A1.ins during the second run: open data/A1/struct/tmp/A1.res: " +
              e2e::sysError(ENOENT, 2 /* file not found */) + "\n",
          lastFrom("ref.res")},
         shelxWrites({}), "", {}},
        {"shelx: a result file with thousands of WGHT lines", false, shelxTree, kShelx,
         withFake({{"FAKE_SHELXL_MORE_WGHT", "5000"}}), 0, kAny, {lastFrom("data/A1/struct/tmp/A1.res"), kC3Done},
         shelxWrites({}), "", {}},
    };

    // SCOPED_TRACE adds the row's what to every failure in the loop body.
    for (const Row& c : rows) {
        SCOPED_TRACE(c.what);
        if (c.posixOnly && e2e::onWindows()) continue;
        TempDir t;
        // This canonical form, with links resolved, is what $T stands for in says.
        const std::string top = fs::canonical(t.path()).string();
        if (c.setup) c.setup(t);
        // Written after setup, so a setup link may point at it (out.txt in the link row); shelx
        // rows and shell rows get no zz dataset.
        if (c.args.empty() || c.args[0] != "shelx") {
            if (c.shell.empty()) t.write("zz/struct/tmp/z.cif", kGood);
        }
        // Taken after all setup and before the run; entries the row allows to change are dropped
        // from both snapshots alike.
        auto before = snapshot(t.path());
        forget(before, c.changes);

        e2e::RunSpec spec;
        spec.cwd = t.path();
        spec.env = c.env;
        spec.args = c.args;
        if (!c.shell.empty()) {
            spec.exe = "/bin/bash";
            spec.argv0 = "bash";
            // The word after the script becomes $0, which the script runs with exec "$0"; in the
            // pipe row bash's <(cat ref.res) hands the tool a /dev/fd/ path, which says expects in
            // the log.
            spec.args = {"-c", c.shell, e2e::toolPath()};
        }
        auto r = e2e::run(spec);

        EXPECT_EQ(r.status, c.status);
        if (c.out != kAny) {
            // Only the first 2000 bytes are printed on failure, as some outputs are very large.
            EXPECT_TRUE(r.out == c.out) << r.out.substr(0, 2000);
        }
        // A says text may be in either stream, so both are searched joined.
        const std::string log = r.out + r.err;
        // Every run, failing ones included, must begin standard error with the banner.
        EXPECT_EQ(r.err.rfind(banner(), 0), 0u);
        for (std::string says : c.says) {
            // says is a copy, so replacing each $T leaves the row as it was.
            for (size_t at; (at = says.find("$T")) != std::string::npos;) says.replace(at, 2, top);
            EXPECT_NE(log.find(says), std::string::npos) << "missing: " << says << "\nin: " << log.substr(0, 3000);
        }
        auto after = snapshot(t.path());
        forget(after, c.changes);
        // The whole-map check gives one verdict; the loops below name each entry that changed,
        // vanished or appeared.
        EXPECT_TRUE(before == after) << "the user's files changed";
        for (const auto& [k, v] : before) {
            if (after.count(k) == 0 || after[k] != v) ADD_FAILURE() << k << ": " << v << " became " << after[k];
        }
        for (const auto& [k, v] : after) {
            if (before.count(k) == 0) ADD_FAILURE() << k << ": new, " << v;
        }

        for (const std::string& m : c.made) EXPECT_TRUE(t.exists(m)) << m;

        // The deep trees are removed by hand while t still exists, picked by the start of what;
        // the depths match those of setup.
        if (c.what.rfind("a very deep", 0) == 0) removeDeep(t, kDeep, deepElement);
        if (c.what.rfind("a top directory beyond", 0) == 0) removeDeep(t, kTooDeep, deepElement);
    }
}

// An existing output file is looked for among the CIFs before it is
// created; the walk then reports what that search found: the same
// messages, rows and file as for a new output file.
TEST(BadInput, ExistingOutputGetsWhatANewOneGets) {
    // Two datasets with a CIF and one without, so the log holds a search message worth comparing.
    TempDir t;
    t.write("a/struct/tmp/a.cif", kGood);
    t.mkdir("b/struct/tmp");
    t.write("zz/struct/tmp/z.cif", kGood);
    for (const char* command : {"cell", "line"}) {
        SCOPED_TRACE(command);
        // -v puts the search and read messages on standard error, which the two runs must share.
        std::vector<std::string> args = {command, "-v", "-o", "out.txt"};
        if (std::string(command) == "line") args.insert(args.end(), {"-l", "2"});
        // Each command starts without out.txt, so fresh is the first run and again finds the file
        // in place.
        fs::remove(t.path() / "out.txt");
        auto fresh = e2e::run(args, t.path());
        const std::string written = t.read("out.txt");
        auto again = e2e::run(args, t.path());
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, fresh.err);
        EXPECT_EQ(t.read("out.txt"), written);
        // Shows that the compared log holds the walk's messages: b's search is among them.
        EXPECT_NE(fresh.err.find("Search for b/struct/tmp/*.cif"), std::string::npos) << fresh.err;
    }
}

// -o naming standard output writes to it as a stream: what the shell
// appends to a file is appended, not put in the file's place.
TEST(BadInput, OutputNamedAsStandardOutputIsAppendedTo) {
    if (e2e::onWindows()) GTEST_SKIP() << "/dev/stdout";
    TempDir t;
    t.write("zz/struct/tmp/z.cif", kGood);
    t.write("notes.txt", "my notes\n");
    e2e::RunSpec spec;
    spec.cwd = t.path();
    spec.exe = "/bin/bash";
    spec.argv0 = "bash";
    // bash opens notes.txt for appending and passes it as standard output; -o /dev/stdout must
    // write through it.
    spec.args = {"-c", "exec \"$0\" cell -o /dev/stdout >> notes.txt", e2e::toolPath()};
    auto r = e2e::run(spec);
    EXPECT_EQ(r.status, 0);
    // The user's notes stay first and the table follows them.
    EXPECT_EQ(t.read("notes.txt"), "my notes\n" + kHeader + row("zz"));
}

// A dataset name with a line feed or carriage return keeps a row and a
// message on one line: written \n and \r, each backslash doubled.
TEST(BadInput, NamesWithLineEndsStayOnOneLine) {
    if (e2e::onWindows()) GTEST_SKIP() << "no line feed in a Windows file name";
    TempDir t;
    t.write("x\ny\\/struct/tmp/a.cif", kGood);
    // x\rz has struct but no tmp, so it gets only a search and "Cifs are not found", its CR
    // written \r.
    t.mkdir("x\rz/struct");
    auto cell = e2e::run({"cell", "-v"}, t.path());
    EXPECT_EQ(cell.status, 0);
    EXPECT_EQ(cell.out, kHeader + row("x\\ny\\\\"));
    EXPECT_EQ(cell.err, banner() + "Search for x\\ny\\\\/struct/tmp/*.cif\nReading x\\ny\\\\/struct/tmp/a.cif\n" +
                            "Search for x\\rz/struct/tmp/*.cif\nCifs are not found\n");
    auto line = e2e::run({"line", "-l", "2"}, t.path());
    EXPECT_EQ(line.out, "x\\ny\\\\ _cell_length_a 13.79870 0.00050\n");

    // A minimal template, so that shelx walks "." and logs the same escaped search and read lines
    // first.
    t.write("ref.res", "TITL\nCELL 1 2 3 90 90 90\nHKLF 4\nEND\n");
    auto shelx = e2e::run({"shelx", "-v", "-r", "ref.res", "-d", "."}, t.path());
    EXPECT_EQ(shelx.out.rfind("Search for x\\ny\\\\/struct/tmp/*.cif\nReading x\\ny\\\\/struct/tmp/a.cif\n", 0), 0u)
        << shelx.out;
    // No raw line end may follow x in any of the three logs.
    for (const std::string& message : {shelx.out, cell.err, line.err}) {
        EXPECT_EQ(message.find("x\n"), std::string::npos) << message;
        EXPECT_EQ(message.find("x\r"), std::string::npos) << message;
    }
}

}  // namespace
