// The instruction-file operations of the refinement batch: loading a
// template, writing a dataset's instruction file from it, and rewriting the
// instruction file with the weighting scheme SHELXL proposed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "shelx.h"
#ifdef _WIN32
#include "platform/win32_text.h"
#else
#include <sys/resource.h>

#include <csignal>
#endif

namespace {

namespace fs = std::filesystem;

// The system's text for an error: strerror(posixCode) on POSIX, the system
// message of winCode on Windows.
#ifdef _WIN32
constexpr bool kWindows = true;
// On Windows the POSIX code is ignored and the expected text is the system message for winCode, so
// each test passes both codes and one expectation holds on either system.
std::string sysError(int, unsigned long winCode) { return platform::win32::errorText(winCode); }
#else
// kWindows lets a case expect a different error where the two systems behave differently, as with
// opening a directory as a file.
constexpr bool kWindows = false;
std::string sysError(int posixCode, unsigned long) { return std::strerror(posixCode); }
#endif

// A fresh directory of its own for each test, removed afterwards.
class ShelxFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two draws from random_device, joined as decimal text, name the directory, so runs side
        // by side are unlikely to share one.
        dir_ = fs::temp_directory_path() / ("scx-shelx-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    // remove_all deletes whatever the test left, including links; a link is removed itself, not
    // followed, so the /dev/full link below is safe to delete.
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
    void write(const std::string& rel, const std::string& bytes) const {
        // Binary and trunc write the bytes exactly, CRs and NULs included, and replace earlier
        // content; the temporary stream is closed at the end of the statement, so the file is
        // complete before any later read.
        std::ofstream(dir_ / rel, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string read(const std::string& rel) const { return slurp(dir_ / rel); }
    // symlink_status makes a link count as existing even when its target does not.
    bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(dir_ / rel)); }

    static std::string slurp(const fs::path& p) {
        // Binary mode keeps CR LF pairs, so comparisons check the line ends byte for byte.
        std::ifstream f(p, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static std::string realData(const std::string& rel) { return slurp(fs::path(SCX_REALDATA) / rel); }
    // Every LF becomes CR LF, so "a\nb" gives "a\r\nb"; a CR already before an LF would be
    // doubled, so it suits only LF-only input.
    static std::string crlf(const std::string& lf) {
        std::string out;
        for (char c : lf) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    }

    fs::path dir_;
};

std::string cifText(const std::string& a, const std::string& b, const std::string& c, const std::string& alpha,
                    const std::string& beta, const std::string& gamma) {
    // The values go in verbatim, so tests can feed odd numbers and uncertainties; the file holds
    // eight data items.
    return "data_x\n_cell_length_a " + a + "\n_cell_length_b " + b + "\n_cell_length_c " + c +
           "\n_cell_angle_alpha " + alpha + "\n_cell_angle_beta " + beta + "\n_cell_angle_gamma " + gamma +
           "\n_cell_volume 1400(1)\n_diffrn_reflns_av_R_equivalents 0.03\n";
}

const std::string kCif = cifText("10.1234(5)", "11.5(2)", "12.3456(12)", "90", "101.25(3)", "90");
// The six numbers come from kCif with four decimals, and an uncertainty in parentheses counts in
// the last digits: 10.1234(5) gives 0.0005, 11.5(2) gives 0.2000, 12.3456(12) gives 0.0012, and 90
// without one gives 0.0000.
const std::string kCell = "CELL 0.71073 10.1234 11.5000 12.3456 90.0000 101.2500 90.0000\r\n";
const std::string kZerr = "ZERR 2.00 0.0005 0.2000 0.0012 0.0000 0.0300 0.0000\r\n";

TEST_F(ShelxFiles, ParseResTakesTheFileWhole) {
    // One object loads every text in turn, so each successful load must replace the previous
    // content in full.
    ShelxOptions s;
    std::string big;
    // About 22 bytes a line, roughly 440 KB in all, far more than one read.
    for (int i = 0; i < 20000; ++i) big += "Q" + std::to_string(i) + " 1 0.5 0.5 0.5\r\n";  // several read chunks
    for (const std::string& text : {std::string("TITL a\r\nEND\r\n"), std::string("A\nB\rC\0D", 7), std::string(),
                                    std::string("END  \n     "), big}) {
        write("t.res", text);
        s.Res = path("t.res");
        EXPECT_FALSE(s.parseRes());
        EXPECT_EQ(s.content, text);
    }
}

TEST_F(ShelxFiles, FailedParseResKeepsThePreviousTemplate) {
    ShelxOptions s;
    s.content = "previous";
    // On POSIX a directory opens and the read then fails with EISDIR; on Windows the open itself
    // fails.
    fs::create_directory(dir_ / "d.res");
    struct Case {
        std::string res, err;
    } cases[] = {
        {path("none.res"), "open " + path("none.res") + ": " + sysError(ENOENT, 2 /* file not found */)},
        // Windows does not open a directory as a file.
        {path("d.res"), kWindows ? "open " + path("d.res") + ": " + sysError(0, 5 /* access denied */)
                                 : "read " + path("d.res") + ": " + sysError(EISDIR, 0)},
    };
    // The same object meets both failures in a row, so content must survive a second failure as
    // well.
    for (const auto& c : cases) {
        s.Res = c.res;
        Error e = s.parseRes();
        EXPECT_EQ(e.text(), c.err);
        EXPECT_EQ(s.content, "previous");
    }
}

// The cases show the copy rules: every line ends in CR LF, lines of white space only become empty,
// and only an upper-case CELL or ZERR with at least three fields is rebuilt from the CIF, dropping
// its indentation and trailing comment while keeping its second field as written.
TEST_F(ShelxFiles, CreateInsRebuildsCellAndZerrWithCrLf) {
    write("a.cif", kCif);
    struct Case {
        std::string content, want;
    } cases[] = {
        {"TITL x\nCELL 0.71073 1 2 3 90 90 90\nZERR 2.00 0 0 0 0 0 0\nEND\n", "TITL x\r\n" + kCell + kZerr + "END\r\n"},
        {"TITL x\r\nCELL 0.71073 1 2 3 90 90 90\r\nZERR 2.00 0 0 0 0 0 0\r\nEND\r\n",
         "TITL x\r\n" + kCell + kZerr + "END\r\n"},  // no doubled CR
        {"", ""},
        {"A\n \t \n\nB", "A\r\n\r\n\r\nB\r\n"},          // blank lines come out empty; a last line without LF
        {"\xc2\xa0\nEND\r", "\r\nEND\r\n"},              // Unicode white space; a CR at the very end
        {"  REM  spaced \t\n", "  REM  spaced \t\r\n"},  // other lines exactly as read
        {" \tCELL   0.71073  1 2 3 90 90 90 ! old cell\n", kCell},
        {"CELL 0.71073 1\nZERR 2.00 0\n", kCell + kZerr},  // three fields are enough
        {"CELL\nCELL 0.71073\ncell 0.71073 1 2 3 4 5 6\nCELLS 0.71073 1 2 3 4 5 6\nZERR 2\nZERRX 2 1 1\n",
         "CELL\r\nCELL 0.71073\r\ncell 0.71073 1 2 3 4 5 6\r\nCELLS 0.71073 1 2 3 4 5 6\r\nZERR 2\r\nZERRX 2 1 1\r\n"},
        {"ZERR four 1 2\nCELL\xc2\xa0wl 1\n",  // the second field is copied as it stands
         "ZERR four 0.0005 0.2000 0.0012 0.0000 0.0300 0.0000\r\nCELL wl 10.1234 11.5000 12.3456 90.0000 101.2500 90.0000\r\n"},
    };
    for (const auto& c : cases) {
        // A fresh object for each case while the same a.ins is overwritten, so an empty template
        // must leave an empty file.
        ShelxOptions s;
        s.content = c.content;
        Error e = s.createINS(path("a.cif"), path("a.ins"));
        EXPECT_FALSE(e) << e.text();
        EXPECT_EQ(read("a.ins"), c.want) << c.content;
    }
}

// Rounding works from the double's binary value, not the decimal text, and NaN and infinities keep
// their sign in their own spelling, as does -0.0000.
TEST_F(ShelxFiles, CellNumbersAreCorrectlyRounded) {
    struct Case {
        std::string a, b, c, alpha, beta, gamma;
        std::string cell, zerr;
    } cases[] = {
        // The binary value decides: 2.00025 lies just below the half, 1.00005 just above.
        {"1.00005", "2.00025", "10.12345", "90", "96.79445", "120", "1.0001 2.0002 10.1235 90.0000 96.7944 120.0000",
         "0.0000 0.0000 0.0000 0.0000 0.0000 0.0000"},
        {"1.00000(5)", "1.0000(25)", "7(2)", "12.(3)", "1.5e3(2)", "-0.5(2)", "1.0000 1.0000 7.0000 12.0000 1500.0000 -0.5000",
         "0.0001 0.0025 0.0000 3.0000 0.0020 0.2000"},
        {"nan", "inf", "-inf", "1e-9", "-0.00004", "123456789.123456", "NaN +Inf -Inf 0.0000 -0.0000 123456789.1235",
         "0.0000 0.0000 0.0000 0.0000 0.0000 0.0000"},
    };
    for (const auto& c : cases) {
        write("a.cif", cifText(c.a, c.b, c.c, c.alpha, c.beta, c.gamma));
        ShelxOptions s;
        // The wavelength 1.54184 and Z 4 pass through untouched; only the six numbers after them
        // change.
        s.content = "CELL 1.54184 0 0 0 0 0 0\nZERR 4 0 0 0 0 0 0\n";
        EXPECT_FALSE(s.createINS(path("a.cif"), path("a.ins")));
        EXPECT_EQ(read("a.ins"), "CELL 1.54184 " + c.cell + "\r\nZERR 4 " + c.zerr + "\r\n") << c.a;
    }
}

TEST_F(ShelxFiles, CellRecordCarriesOverBetweenDatasets) {
    // The second CIF is complete by count but names only the a axis: the
    // other slots keep the first dataset's numbers.
    write("1.cif", kCif);
    // The same key eight times reaches the item count, and each line overwrites a again.
    write("2.cif", std::string("data_y\n") + [] {
        std::string s;
        for (int i = 0; i < 8; ++i) s += "_cell_length_a 5.5(1)\n";
        return s;
    }());
    ShelxOptions s;
    // s.co is the CellOptions both calls share; the second output keeps the first dataset's b, c
    // and angles, and their uncertainties, next to the new a of 5.5000 and 0.1000.
    s.co = std::make_unique<CellOptions>();
    s.content = "CELL 0.71073 0 0 0 0 0 0\nZERR 2.00 0 0 0 0 0 0\n";
    EXPECT_FALSE(s.createINS(path("1.cif"), path("1.ins")));
    EXPECT_FALSE(s.createINS(path("2.cif"), path("2.ins")));
    EXPECT_EQ(read("2.ins"), "CELL 0.71073 5.5000 11.5000 12.3456 90.0000 101.2500 90.0000\r\n"
                             "ZERR 2.00 0.1000 0.2000 0.0012 0.0000 0.0300 0.0000\r\n");
}

TEST_F(ShelxFiles, OverLongTemplateLineEndsTheFileBeforeIt) {
    write("a.cif", kCif);
    ShelxOptions s;
    std::string longest(65535, 'x');
    s.content = "A\n" + longest + "\nB\n";
    EXPECT_FALSE(s.createINS(path("a.cif"), path("a.ins")));
    EXPECT_EQ(read("a.ins"), "A\r\n" + longest + "\r\nB\r\n");

    // One byte over 65535 stops the copy: the file keeps what was already written, including the
    // rebuilt CELL line, and B never arrives.
    s.content = "A\nCELL 0.71073 0 0 0 0 0 0\n" + longest + "y\nB\n";
    Error e = s.createINS(path("a.cif"), path("a.ins"));
    EXPECT_EQ(e.text(), "line too long (more than 65535 bytes)");
    EXPECT_EQ(read("a.ins"), "A\r\n" + kCell);
}

TEST_F(ShelxFiles, UnreadableCifLeavesTheInstructionFileAlone) {
    write("incomplete.cif", "data_x\n_cell_length_a 10.1234(5)\n");
    write("bad.cif", "_cell_length_a ?\n");
    struct Case {
        std::string cif, err;
    } cases[] = {
        {"missing.cif", "open " + path("missing.cif") + ": " + sysError(ENOENT, 2 /* file not found */)},
        {"incomplete.cif", "file " + path("incomplete.cif") + " seems to be either incomplete or non a CIF-file"},
        {"bad.cif", "parsing \"?\": invalid syntax"},
    };
    // For each failing CIF an existing instruction file keeps its bytes and a new one is never
    // created, so the CIF is fully read before the instruction file is opened.
    for (const auto& c : cases) {
        ShelxOptions s;
        s.content = "TITL new\n";
        write("user.ins", "TITL mine\r\nEND\r\n");
        EXPECT_EQ(s.createINS(path(c.cif), path("user.ins")).text(), c.err);
        EXPECT_EQ(read("user.ins"), "TITL mine\r\nEND\r\n");
        EXPECT_EQ(s.createINS(path(c.cif), path("fresh.ins")).text(), c.err);
        EXPECT_FALSE(exists("fresh.ins"));
    }
}

TEST_F(ShelxFiles, InstructionFileThatCannotBeCreated) {
    write("a.cif", kCif);
    ShelxOptions s;
    s.content = "TITL\n";
    fs::create_directory(dir_ / "d.ins");
    EXPECT_EQ(s.createINS(path("a.cif"), path("no/a.ins")).text(),
              "open " + path("no/a.ins") + ": " + sysError(ENOENT, 3 /* path not found */));
    // The result file, d.res, named after d.ins, is opened first, so its absence is reported
    // before the directory d.ins; once d.res exists, the directory is rejected.
    EXPECT_EQ(s.createINSwWGHT(path("d.ins")).text(),
              "open " + path("d.res") + ": " + sysError(ENOENT, 2 /* file not found */));
    write("d.res", "WGHT 1\n");
    EXPECT_EQ(s.createINSwWGHT(path("d.ins")).text(), "open " + path("d.ins") + ": not a regular file");
}

TEST_F(ShelxFiles, WriteFailuresAreReported) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a limit on the size of written files";
#else
    write("a.cif", kCif);
    // A file that may not grow beyond 0 bytes stands for a full disk.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // With a file size limit the system sends SIGXFSZ, which by default ends the process, so it is
    // ignored and the write fails with EFBIG instead.
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    std::string err = "write " + path("a.ins") + ": " + std::strerror(EFBIG);
    // A short text fails at the final flush, a long one at a full buffer.
    for (const std::string& text : {std::string("TITL\nEND\n"), std::string(5000, 'r') + "\n" + std::string(9000, 's')}) {
        ShelxOptions s;
        s.content = text;
        // The two WGHT lines give the rewrite a proposal, so it gets as far as writing.
        write("a.res", text + "\nWGHT 1\nWGHT 2\n");
        // Only the soft limit drops to 0; the hard limit is unchanged, so the limit can be raised
        // back afterwards.
        struct rlimit none = old;
        none.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
        Error created = s.createINS(path("a.cif"), path("a.ins"));
        Error rewritten = s.createINSwWGHT(path("a.ins"));
        // Restored straight after the two calls, before anything else in the test writes.
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_EQ(created.text(), err);
        EXPECT_EQ(rewritten.text(), err);
    }
    sigaction(SIGXFSZ, &previous, nullptr);
#endif
}

// A device, also through a link, is never used as an instruction file.
TEST_F(ShelxFiles, InstructionFileThatIsADevice) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    write("a.cif", kCif);
    write("a.res", "WGHT 1\nWGHT 2\n");
    fs::create_symlink("/dev/full", dir_ / "a.ins");
    ShelxOptions s;
    s.content = "TITL\n";
    std::string err = "open " + path("a.ins") + ": not a regular file";
    EXPECT_EQ(s.createINS(path("a.cif"), path("a.ins")).text(), err);
    EXPECT_EQ(s.createINSwWGHT(path("a.ins")).text(), err);
    // Both refusals leave the link in place rather than replacing it with a regular file.
    EXPECT_TRUE(fs::is_symlink(dir_ / "a.ins"));
}

// The usual shape: the result is copied up to and including the second WGHT line, with the first
// WGHT line replaced by that second line, and with fewer than two WGHT lines the whole file is
// copied; each case's text names the detail it pins down.
TEST_F(ShelxFiles, WeightingSchemeRewrite) {
    struct Case {
        const char* what;
        std::string res, want;
    } cases[] = {
        {"two WGHT lines; what follows the second is dropped",
         "TITL\nWGHT 0.1 0.2\nFVAR 1\nEND\n\nWGHT 0.05 0.3\nQ1 1 0.5\nWGHT 9\n",
         "TITL\r\nWGHT 0.05 0.3\r\nFVAR 1\r\nEND\r\n\r\nWGHT 0.05 0.3\r\n"},
        {"one WGHT line: copied as read", "TITL\nWGHT 0.1 0.2\nEND\n", "TITL\r\nWGHT 0.1 0.2\r\nEND\r\n"},
        {"no WGHT line", "TITL\nEND\n  \n", "TITL\r\nEND\r\n  \r\n"},
        {"empty result", "", ""},
        {"indented first WGHT counts but is kept", "  WGHT 0.1\nWGHT 0.2 0.3\nX\n", "  WGHT 0.1\r\nWGHT 0.2 0.3\r\n"},
        {"indented second WGHT", "WGHT 0.1\nA\n\tWGHT 0.2\nB\n", "\tWGHT 0.2\r\nA\r\n\tWGHT 0.2\r\n"},
        {"WGHTX counts", "WGHTX 1\nWGHT 2\n", "WGHT 2\r\nWGHT 2\r\n"},
        {"wght does not", "wght 1\nWGHT 1\nwght 2\nWGHT 2\nZ\n", "wght 1\r\nWGHT 2\r\nwght 2\r\nWGHT 2\r\n"},
        {"four bytes at least", "WGH 1\nWGHT\nWGHT 3\n", "WGH 1\r\nWGHT 3\r\nWGHT 3\r\n"},
        {"the proposal as read, blanks included", "WGHT 1\nWGHT 2  \n", "WGHT 2  \r\nWGHT 2  \r\n"},
        {"CR LF result", "A\r\nWGHT 1\r\nWGHT 2\r\nB\r\n", "A\r\nWGHT 2\r\nWGHT 2\r\n"},
        {"last line without LF", "WGHT 1\nEND", "WGHT 1\r\nEND\r\n"},
    };
    for (const auto& c : cases) {
        // x.ins is reset each time, so every case, the empty one included, shows that its old
        // content is gone.
        write("x.ins", "OLD\r\n");
        write("x.res", c.res);
        ShelxOptions s;
        Error e = s.createINSwWGHT(path("x.ins"));
        EXPECT_FALSE(e) << c.what << ": " << e.text();
        EXPECT_EQ(read("x.ins"), c.want) << c.what;
    }
}

TEST_F(ShelxFiles, WeightingSchemeOfRealResultFiles) {
    ShelxOptions s;
    // Instructions with WGHT, then END with trailing blanks, a line of
    // blanks, the proposal and the Q peaks.
    std::string ref = realData("res/ref.res");
    const std::string scheme = "WGHT    0.035500    0.272400\n", proposal = "WGHT      0.0354      0.2722 \n";
    // If the data file changes, these assertions stop the test rather than compare against a wrong
    // expectation.
    ASSERT_NE(ref.find(scheme), std::string::npos);
    ASSERT_NE(ref.find(proposal), std::string::npos);
    // Everything after the proposal, the Q peaks included, is dropped, and the scheme line is
    // replaced by the proposal as read, trailing blank included.
    std::string want = ref.substr(0, ref.find(proposal) + proposal.size());
    want.replace(want.find(scheme), scheme.size(), proposal);
    write("ref.res", ref);
    EXPECT_FALSE(s.createINSwWGHT(path("ref.ins")));
    EXPECT_EQ(read("ref.ins"), crlf(want));

    // One WGHT line and no line feed after END: the whole file, scheme included.
    std::string one = realData("res/from_afix_table.res");
    // The file ends in END with no line feed, so the expectation adds the final CR LF.
    ASSERT_EQ(one.back(), 'D');
    write("one.res", one);
    EXPECT_FALSE(s.createINSwWGHT(path("one.ins")));
    EXPECT_EQ(read("one.ins"), crlf(one) + "\r\n");
}

TEST_F(ShelxFiles, UnreadableResultLeavesTheInstructionFileAlone) {
    // 65536 bytes is one more than the longest line allowed.
    std::string longLine(65536, 'x');
    struct Case {
        std::string res;  // absent when empty
        std::string err;
    } cases[] = {
        {"", "open " + path("x.res") + ": " + sysError(ENOENT, 2 /* file not found */)},
        {"WGHT 1\n" + longLine + "\nWGHT 2\n", "line too long (more than 65535 bytes)"},
    };
    for (const auto& c : cases) {
        // Removed first, so an empty res field leaves no result file at all.
        fs::remove(dir_ / "x.res");
        if (!c.res.empty()) write("x.res", c.res);
        write("x.ins", "KEEP\r\n");
        ShelxOptions s;
        EXPECT_EQ(s.createINSwWGHT(path("x.ins")).text(), c.err);
        // Both failures leave x.ins untouched, so the result is read, up to the proposal, before
        // the instruction file is written.
        EXPECT_EQ(read("x.ins"), "KEEP\r\n");
    }
    // After the proposal nothing more is read.
    write("x.res", "WGHT 1\nWGHT 2\n" + longLine + "\n");
    ShelxOptions s;
    EXPECT_FALSE(s.createINSwWGHT(path("x.ins")));
    EXPECT_EQ(read("x.ins"), "WGHT 2\r\nWGHT 2\r\n");
}

}  // namespace
