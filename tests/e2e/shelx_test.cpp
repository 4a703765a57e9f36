// The refinement batch over small dataset trees, with the SHELXL stand-in
// of tests/fixtures on PATH.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fake_refinement.h"
#include "harness.h"

namespace {

using e2e::banner;
using e2e::native;
using e2e::sysError;
using e2e::TempDir;
namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::string>>;

// The cells of the two real CIFs used below, as instruction lines.
const std::string kCellA = "CELL 0.71073 13.7987 11.4490 12.1306 90.0000 96.7940 90.0000\n";  // 7227613.cif
const std::string kZerrA = "ZERR 2.00 0.0005 0.0005 0.0006 0.0000 0.0040 0.0000\n";
const std::string kCellB = "CELL 0.71073 4.2651 4.2651 21.9290 90.0000 90.0000 120.0000\n";  // 2105798.cif
const std::string kZerrB = "ZERR 2.00 0.0004 0.0004 0.0030 0.0000 0.0000 0.0000\n";

std::string crlf(const std::string& lf) {
    std::string out;
    for (char c : lf) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("not in the text: " + from);
    return text.replace(at, from.size(), to);
}

// A name given in UTF-8 as a path (the narrow string is not UTF-8 on Windows).
fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// The temporary directory as the tool sees it from inside (links resolved).
std::string real(const TempDir& t) { return fs::canonical(t.path()).make_preferred().string(); }

// Separator of the entries of PATH.
const std::string kPathSep = e2e::onWindows() ? ";" : ":";

// The stand-in's directory as an absolute path of the platform: under Wine
// the build's path is a Linux one, which Windows takes as relative to the
// current drive (Z:, Wine's view of the Linux root, in the build tree).
std::string fakeDir() { return fs::absolute(e2e::fakeShelxlDir()).make_preferred().string(); }

// The stand-in first on PATH, and the given settings of its own.
Env withFake(Env extra = {}) {
    const char* path = std::getenv("PATH");
    extra.emplace_back("PATH", fakeDir() + kPathSep + (path ? path : "/usr/bin:/bin"));
    return extra;
}

// What the stand-in writes to its trace for one run of dataset name in the
// work directory wdir (relative to the temporary directory).
std::string traced(const TempDir& t, const std::string& name, const std::string& wdir) {
    return name + "|" + native(real(t) + "/" + wdir) + "|2\n";
}

e2e::RunResult runIn(const TempDir& t, std::vector<std::string> args, Env env) {
    e2e::RunSpec spec;
    spec.args = std::move(args);
    spec.cwd = t.path();
    spec.env = std::move(env);
    return e2e::run(spec);
}

// What the stand-in prints for the dataset name whose instructions hold the
// CELL line cell (none: empty).
std::string listing(const std::string& name, const std::string& cell = "") { return fake::listing(name, cell); }

// The verbose messages of a dataset in data/ up to its instruction file.
std::string opening(const std::string& name, const std::string& cif, const std::string& res) {
    std::string wdir = "data/" + name + "/struct/tmp";
    return "Search for " + wdir + "/*.cif\nReading " + native(wdir + "/" + cif) + "\nUse " + res + " as " + wdir + "/" +
           name + ".ins\nTrying to create ins file " + wdir + "/" + name + ".ins\n";
}

// What the batch says when it has moved the CIF that SHELXL's ACTA wrote.
std::string moved(const std::string& name) {
    return "SHELXL's CIF moved to data/" + name + "/struct/tmp/shelxl/" + name + ".cif\n";
}

// ... and of both runs when they succeed (a template with ACTA: acta).
std::string refined(const std::string& name, const std::string& cell = "", bool acta = false) {
    const std::string cif = acta ? moved(name) : "";
    return listing(name, cell) + cif + "Updating the weight scheme\n" + listing(name, cell) + cif;
}

TEST(Shelx, RefinesAndChainsEveryDataset) {
    TempDir t;
    const std::string ref = e2e::realData("res/ref.res");  // two WGHT lines; END and a line of blanks
    t.write("ref.res", ref);
    t.write("data/A1/struct/tmp/7227613.cif", e2e::realData("cif/7227613.cif"));
    t.write("data/B2/struct/tmp/2105798.cif", e2e::realData("cif/2105798.cif"));
    t.write("data/notes.txt", "not a dataset\n");
    e2e::makeDirLink(t.path() / "data/A1", t.path() / "data/C3");  // a link is no dataset
    t.write("data/scxbatch.log", "an older run\n");

    auto r = runIn(t, {"shelx", "-v", "-r", "ref.res", "-d", "data"},
                   withFake({{"FAKE_SHELXL_SAVE_INS", "1"}, {"FAKE_SHELXL_TRACE", real(t) + "/trace"}}));
    // Byte for byte: the tool's messages end in LF alone, the stand-in's
    // listing in CR LF (no text-mode translation on standard output).
    const std::string messages =
        "Search for data/A1/struct/tmp/*.cif\n"
        "Reading " + native("data/A1/struct/tmp/7227613.cif") + "\n"
        "Use ref.res as data/A1/struct/tmp/A1.ins\n"
        "Trying to create ins file data/A1/struct/tmp/A1.ins\n" +
        listing("A1", kCellA) + moved("A1") +
        "Updating the weight scheme\n" +
        listing("A1", kCellA) + moved("A1") +
        "Search for data/B2/struct/tmp/*.cif\n"
        "Reading " + native("data/B2/struct/tmp/2105798.cif") + "\n"
        "Use data/A1/struct/tmp/A1.res as data/B2/struct/tmp/B2.ins\n"
        "Trying to create ins file data/B2/struct/tmp/B2.ins\n" +
        listing("B2", kCellB) + moved("B2") +
        "Updating the weight scheme\n" +
        listing("B2", kCellB) + moved("B2");
    EXPECT_EQ(r.out, messages);
    EXPECT_EQ(t.read("data/scxbatch.log"), messages);
    EXPECT_EQ(r.err, banner());
    EXPECT_EQ(r.status, 0);
    const std::string a1 = traced(t, "A1", "data/A1/struct/tmp"), b2 = traced(t, "B2", "data/B2/struct/tmp");
    EXPECT_EQ(t.read("trace"), a1 + a1 + b2 + b2);

    // First instruction file: the template with the dataset's cell, one
    // CR LF per line, the line of blanks after END emptied.
    std::string ins1 = replaced(
        replaced(replaced(ref, "CELL 0.71073  10.272757   4.673770  11.309690  90.0000  92.1849  90.0000\n", kCellA),
                 "ZERR    2.00   0.000643   0.000360   0.000816   0.0000   0.0068   0.0000\n", kZerrA),
        "END  \n     \n", "END  \n\n");
    EXPECT_EQ(t.read("data/A1/struct/tmp/A1.ins.1"), crlf(ins1));
    // Second: the stand-in's result up to its proposal, which replaces the
    // weighting scheme among the instructions; after HKLF its own summary
    // in place of the template's.
    const fake::Refinement figA = fake::refine("A1", kCellA);
    std::string ins2 =
        replaced(replaced(ins1.substr(0, ins1.find("END  \n")), "WGHT    0.035500    0.272400\n",
                          "WGHT 0.0255 0.5000\n"),
                 "REM wR2 = 0.0858, GooF = S = 1.106, Restrained GooF = 1.106 for all data\n"
                 "REM R1 = 0.0324 for 1197 Fo > 4sig(Fo) and 0.0401 for all 1401 data\n"
                 "REM 72 parameters refined using 0 restraints\n",
                 fake::summaryLines(figA)) +
        "END\n\nWGHT 0.0255 0.5000\n";
    EXPECT_EQ(t.read("data/A1/struct/tmp/A1.ins.2"), crlf(ins2));
    EXPECT_EQ(t.read("data/A1/struct/tmp/A1.ins"), crlf(ins2));

    // The next dataset starts from the first one's finished result.
    std::string resA = t.read("data/A1/struct/tmp/A1.res");
    EXPECT_EQ(resA, replaced(ins2, "END\n\nWGHT 0.0255 0.5000\n", "END\n\nWGHT 0.0155 0.5000\n") + "\n" +
                        fake::densityLine(figA));
    EXPECT_EQ(t.read("data/B2/struct/tmp/B2.ins.1"), crlf(replaced(replaced(resA, kCellA, kCellB), kZerrA, kZerrB)));
    EXPECT_NE(t.read("data/B2/struct/tmp/B2.res").find("END\n\nWGHT 0.0055 0.5000\n"), std::string::npos);
}

TEST(Shelx, QuietRunWithACrLfTemplate) {
    TempDir t;
    const std::string ins = e2e::realData("res/200.ins");  // CR LF, no WGHT
    t.write("200.ins", ins);
    t.write("data/A1/struct/tmp/a.cif", e2e::realData("cif/7227613.cif"));
    auto r = runIn(t, {"shelx", "-r", "200.ins", "-d", "data"}, withFake({{"FAKE_SHELXL_SAVE_INS", "1"}}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, banner());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.read("data/scxbatch.log"), "");
    EXPECT_EQ(t.read("data/A1/struct/tmp/A1.ins.1"),
              replaced(replaced(ins, "CELL 0.71073  10.272757   4.673770  11.309690  90.0000  92.1849  90.0000\r\n",
                                crlf(kCellA)),
                       "ZERR    2.00   0.000643   0.000360   0.000816   0.0000   0.0068   0.0000\r\n", crlf(kZerrA)));
    EXPECT_NE(t.read("data/A1/struct/tmp/A1.res").find("WGHT 0.0900 0.5000"), std::string::npos);
}

// A dataset in the middle that fails in one of its steps leaves the template
// as it was: the third is built from the first one's result.
TEST(Shelx, ChainingPastAFailedDataset) {
    const bool full = !e2e::onWindows() && fs::exists("/dev/full");
    struct Case {
        const char* what;
        Env env;
        std::string cifB;         // empty: none
        std::string insB;         // the instruction file B2 holds beforehand, "->" a link target
        std::string messagesB;    // after the opening messages of B2
        int runsB;                // how often the stand-in ran for B2
        std::string useForC;      // Res named for the third dataset
        bool needsFull;           // needs /dev/full (none on Windows)
    } cases[] = {
        {"no CIF", {}, "", "", "Cifs are not found in data/B2/struct/tmp\n", 0, "data/A1/struct/tmp/A1.res", false},
        {"first run fails",
         {{"FAKE_SHELXL_EXIT", "2"}, {"FAKE_SHELXL_EXIT_FOR", "B2"}},
         "2105798.cif",
         "",
         "Could not run shelx in data/B2/struct/tmp: exit status 2\n",
         1,
         "data/A1/struct/tmp/A1.res",
         false},
        {"result unreadable after both runs",
         {{"FAKE_SHELXL_LOSE_RES_FOR", "B2"}},
         "2105798.cif",
         "",
         refined("B2", kCellB, true) + "Could not open res file data/B2/struct/tmp/B2.res: open data/B2/struct/tmp/B2.res: " +
             sysError(ENOENT, 2 /* file not found */) + "\n",
         2,
         "data/B2/struct/tmp/B2.res",
         false},
        {"CIF that cannot be read: the user's instruction file stays",
         {},
         "cap_result.cif",
         "TITL mine\r\nEND\r\n",
         "Error occured for data/B2/struct/tmp/B2.ins: file " + native("data/B2/struct/tmp/cap_result.cif") +
             " seems to be either incomplete or non a CIF-file\n",
         0,
         "data/A1/struct/tmp/A1.res",
         false},
        {"instruction file that is a link to a device",
         {},
         "2105798.cif",
         "->/dev/full",
         "Error occured for data/B2/struct/tmp/B2.ins: open data/B2/struct/tmp/B2.ins: not a regular file\n",
         0,
         "data/A1/struct/tmp/A1.res",
         true},
        {"instruction file that became a link to a device",
         {{"FAKE_SHELXL_JAM_INS_FOR", "B2"}},
         "2105798.cif",
         "",
         listing("B2", kCellB) + moved("B2") +
             "Updating the weight scheme\nError occured for data/B2/struct/tmp/B2.ins during the second run: open "
             "data/B2/struct/tmp/B2.ins: not a regular file\n",
         1,
         "data/A1/struct/tmp/A1.res",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsFull && !full) continue;
        TempDir t;
        t.write("ref.res", e2e::realData("res/ref.res"));
        t.write("data/A1/struct/tmp/a.cif", e2e::realData("cif/7227613.cif"));
        t.write("data/C3/struct/tmp/c.cif", e2e::realData("cif/7227613.cif"));
        t.mkdir("data/B2/struct/tmp");
        if (!c.cifB.empty()) t.write("data/B2/struct/tmp/" + c.cifB, e2e::realData("cif/" + c.cifB));
        if (c.insB.rfind("->", 0) == 0) {
            fs::create_symlink(c.insB.substr(2), t.path() / "data/B2/struct/tmp/B2.ins");
        } else if (!c.insB.empty()) {
            t.write("data/B2/struct/tmp/B2.ins", c.insB);
        }
        Env env = c.env;
        env.emplace_back("FAKE_SHELXL_SAVE_INS", "1");
        env.emplace_back("FAKE_SHELXL_TRACE", real(t) + "/trace");
        auto r = runIn(t, {"shelx", "-v", "-r", "ref.res", "-d", "data"}, withFake(env));

        std::string messagesB = "Search for data/B2/struct/tmp/*.cif\n";
        if (!c.cifB.empty()) {
            messagesB = opening("B2", c.cifB, "data/A1/struct/tmp/A1.res");
        }
        EXPECT_EQ(r.out, opening("A1", "a.cif", "ref.res") + refined("A1", kCellA, true) + messagesB +
                             c.messagesB + opening("C3", "c.cif", c.useForC) + refined("C3", kCellA, true));
        EXPECT_EQ(r.err, banner());
        EXPECT_EQ(r.status, 0);
        std::string trace = t.read("trace");
        size_t runsB = 0;
        for (size_t at = 0; (at = trace.find("\nB2|", at)) != std::string::npos; ++at) ++runsB;
        EXPECT_EQ(runsB, static_cast<size_t>(c.runsB));
        // Same cell in A1 and C3: C3's instruction file is A1's result, in CR LF.
        EXPECT_EQ(t.read("data/C3/struct/tmp/C3.ins.1"), crlf(t.read("data/A1/struct/tmp/A1.res")));
        if (!c.insB.empty() && c.insB.rfind("->", 0) != 0) {
            EXPECT_EQ(t.read("data/B2/struct/tmp/B2.ins"), c.insB);  // untouched
        }
        if (c.insB.empty() && c.runsB == 0) {
            EXPECT_FALSE(t.exists("data/B2/struct/tmp/B2.ins"));
        }
    }
}

TEST(Shelx, ResultWithoutAProposalKeepsItsWeightingScheme) {
    TempDir t;
    t.write("start.res", e2e::realData("res/from_afix_table.res"));  // one WGHT line
    t.write("data/A1/struct/tmp/a.cif", e2e::realData("cif/7227613.cif"));
    auto r = runIn(t, {"shelx", "-r", "start.res", "-d", "data"},
                   withFake({{"FAKE_SHELXL_SAVE_INS", "1"}, {"FAKE_SHELXL_NO_PROPOSAL", "1"}}));
    EXPECT_EQ(r.status, 0);
    // The stand-in wrote its result with the scheme of the instructions and
    // no proposal: the second run gets that result whole.
    std::string res = t.read("data/A1/struct/tmp/A1.res");
    EXPECT_NE(res.find("\nWGHT 0.0173 2.2099\n"), std::string::npos);
    EXPECT_EQ(t.read("data/A1/struct/tmp/A1.ins.2"), crlf(res));
}

// The stand-in's result and listing file hold SHELXL's summary where SHELXL
// puts it, in agreement with each other and with what it printed: the
// README shows these files read back by the companion.
TEST(Shelx, StandInWritesWhatShelxlWrites) {
    const std::string ref = e2e::realData("res/ref.res");  // P2(1)/n, L.S. 10, a summary of its own
    struct Case {
        const char* what;
        std::string start;
        int cycles;
        bool flack;
    } cases[] = {
        {"centrosymmetric", ref, 10, false},
        {"non-centrosymmetric, four cycles", replaced(replaced(ref, "LATT  1\n", "LATT -1\n"), "L.S. 10\n", "L.S. 4\n"),
         4, true},
        {"no least squares", replaced(ref, "L.S. 10\n", ""), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        t.write("ref.res", c.start);
        t.write("data/A1/struct/tmp/a.cif", e2e::realData("cif/7227613.cif"));
        auto r = runIn(t, {"shelx", "-v", "-r", "ref.res", "-d", "data"}, withFake());
        EXPECT_EQ(r.status, 0);
        const fake::Refinement fig = fake::refine("A1", kCellA);

        // In the result: after HKLF the title and the summary, in place of
        // the template's; after END the proposal and the density line.
        std::string res = t.read("data/A1/struct/tmp/A1.res");
        EXPECT_NE(res.find("\nHKLF 4\n\n\n\n\nREM  jkc18jc03bVT_11_200_00 in P2(1)/n\n" + fake::summaryLines(fig) +
                           "\nEND\n\nWGHT 0.0155 0.5000\n\n" + fake::densityLine(fig)),
                  std::string::npos)
            << res;
        EXPECT_EQ(res.find("REM R1 = "), res.rfind("REM R1 = ")) << "one summary";

        // In the listing: a block per cycle, then the final figures as the
        // result has them; the Flack parameter only without a centre.
        std::string lst = t.read("data/A1/struct/tmp/A1.lst");
        std::vector<std::string> lines;
        for (size_t at = 0, end; at < lst.size(); at = end + 1) {
            end = lst.find('\n', at);
            if (end == std::string::npos) end = lst.size();
            lines.push_back(lst.substr(at, end - at));
        }
        int cycles = 0, shifts = 0, flack = 0;
        std::string last;
        for (const std::string& l : lines) {
            if (l.rfind(" Least-squares cycle ", 0) == 0) {
                ++cycles;
                EXPECT_EQ(std::stoi(l.substr(21, 3)), cycles) << l;
            }
            if (l.rfind(" Mean shift/esd = ", 0) == 0) ++shifts;
            if (l.rfind(" Flack x = ", 0) == 0) {
                ++flack;
                EXPECT_EQ(l, fake::printed(" Flack x = %8.3f(%ld) by classical fit to all intensities", fig.flack,
                                           std::lround(fig.flackSu * 1000)));
            }
            if (l.rfind(" wR2 = 0", 0) == 0) last = l;
        }
        EXPECT_EQ(cycles, c.cycles);
        EXPECT_EQ(shifts, c.cycles);
        EXPECT_EQ(flack, c.flack ? 1 : 0);
        // The result's "REM wR2 = ..." and "REM R1 = ..." lines as the
        // listing has them: "REM" gives way to a blank.
        const std::string summary = fake::summaryLines(fig);
        auto listed = [&summary](const std::string& start) {
            size_t at = summary.find("REM " + start), end = summary.find('\n', at);
            return " " + summary.substr(at + 4, end - at - 4);
        };
        EXPECT_EQ(last, listed("wR2 = ")) << "the final wR2 and GooF line";
        EXPECT_NE(lst.find("\n" + listed("R1 = ") + "\n"), std::string::npos) << listed("R1 = ");
        EXPECT_NE(r.out.find(fake::printed("  R1 = %.4f for %d Fo > 4sig(Fo)\r\n", fig.r1, fig.nobs)),
                  std::string::npos);
    }

    // Real-looking figures for any name and cell.
    for (int i = 0; i < 500; ++i) {
        std::string name = "CuPz_" + std::to_string(i) + "K";
        fake::Refinement f = fake::refine(name, i % 2 ? kCellA : kCellB);
        EXPECT_TRUE(f.r1 >= 0.02 && f.r1 < 0.06 && f.r1all > f.r1 && f.wr2 > 2 * f.r1 && f.wr2 < 0.2) << name;
        EXPECT_TRUE(f.nobs > 0.7 * f.nall && f.nobs < f.nall && f.npar >= f.nall / 16 && f.npar <= f.nall / 10 + 1)
            << name;
        EXPECT_TRUE(f.goof > 0.9 && f.goof < 1.2 && f.peak > 0 && f.hole < 0 && f.sigma > 0 && f.flackSu > 0) << name;
    }
    EXPECT_NE(fake::listing("A1", kCellA), fake::listing("A1", kCellB));
    EXPECT_NE(fake::listing("A1", kCellA), fake::listing("A2", kCellA));
}

TEST(Shelx, WhichCifAndWhereTheFilesGo) {
    TempDir t;
    t.write("ref.res", "TITL\nCELL 1 2 3\nWGHT 0.1\nEND\n");
    t.write("data/a/struct/tmp/A.cif", e2e::realData("cif/7227613.cif"));
    if (!e2e::onWindows()) {  // one file where case does not count
        t.write("data/a/struct/tmp/a.cif", e2e::realData("cif/2105798.cif"));
    }
    t.write("data/a/struct/tmp/B.CIF", "");
    t.write("data/sample1/struct/tmp/s.cif", e2e::realData("cif/2105798.cif"));
    t.mkdir("data/sample[1]/struct/tmp");  // the name acts as a pattern: its CIF is sample1's
    t.write("data/x/struct/tmp/X.CIF", "");
    auto r = runIn(t, {"shelx", "-v", "-r", "ref.res", "-d", "data"}, withFake({{"FAKE_SHELXL_QUIET", "1"}}));
    auto quiet = [] { return std::string("\nUpdating the weight scheme\n\n"); };  // one empty line per run
    EXPECT_EQ(r.out, opening("a", "A.cif", "ref.res") + quiet() + opening("sample1", "s.cif", "data/a/struct/tmp/a.res") +
                         quiet() + "Search for data/sample[1]/struct/tmp/*.cif\nReading " +
                         native("data/sample1/struct/tmp/s.cif") + "\n" +
                         "Use data/sample1/struct/tmp/sample1.res as data/sample[1]/struct/tmp/sample[1].ins\n" +
                         "Trying to create ins file data/sample[1]/struct/tmp/sample[1].ins\n" + quiet() +
                         "Search for data/x/struct/tmp/*.cif\nCifs are not found in data/x/struct/tmp\n");
    EXPECT_EQ(t.read("data/a/struct/tmp/a.ins").substr(0, 16), "TITL\r\nCELL 1 13.");
    EXPECT_TRUE(t.exists("data/sample[1]/struct/tmp/sample[1].res"));
}

// ACTA makes SHELXL write <name>.cif where the dataset's own CIF lies: A1's
// own CIF has that very name, and B2's SHELXL CIF would sort before the lab's
// crysalis.cif. After the batch both CIFs are there byte for byte, the cell
// table is the one from before, and SHELXL's CIFs lie in shelxl/.
TEST(Shelx, ShelxlCifNeverTakesTheDatasetsPlace) {
    TempDir t;
    t.write("ref.res",
            "TITL acta\nCELL 0.71073 7.61 9.95 16.42 90 102.07 90\nZERR 2 0.001 0.001 0.001 0 0.01 0\n"
            "ACTA\nSFAC C N CU\nUNIT 4 4 2\nL.S. 2\nWGHT 0.05\nFVAR 1.0\n"
            "CU1 3 0.0 0.0 0.0 11.0 0.02\nN1 2 0.14 0.0 0.0 11.0 0.03\nHKLF 4\nEND\n");
    const std::string a1 = e2e::realData("cif/7227613.cif"), b2 = e2e::realData("cif/2105798.cif");
    t.write("data/A1/struct/tmp/A1.cif", a1);
    t.write("data/B2/struct/tmp/crysalis.cif", b2);
    auto before = runIn(t, {"cell", "-d", "data"}, {});
    ASSERT_EQ(before.status, 0);

    auto r = runIn(t, {"shelx", "-v", "-r", "ref.res", "-d", "data"}, withFake({{"FAKE_SHELXL_QUIET", "1"}}));
    EXPECT_EQ(r.status, 0);
    const std::string movedA = "SHELXL's CIF moved to data/A1/struct/tmp/shelxl/A1.cif\n",
                      movedB = "SHELXL's CIF moved to data/B2/struct/tmp/shelxl/B2.cif\n";
    EXPECT_EQ(r.out, opening("A1", "A1.cif", "ref.res") + "\n" + movedA + "Updating the weight scheme\n\n" + movedA +
                         opening("B2", "crysalis.cif", "data/A1/struct/tmp/A1.res") + "\n" + movedB +
                         "Updating the weight scheme\n\n" + movedB);
    EXPECT_EQ(t.read("data/A1/struct/tmp/A1.cif"), a1);
    EXPECT_EQ(t.read("data/B2/struct/tmp/crysalis.cif"), b2);
    EXPECT_FALSE(t.exists("data/B2/struct/tmp/B2.cif"));
    EXPECT_FALSE(t.exists("data/A1/struct/tmp/A1.cif.before-shelxl"));
    auto after = runIn(t, {"cell", "-d", "data"}, {});
    EXPECT_EQ(after.out, before.out);

    // SHELXL's CIF of the second run: its cell, R factors, bond and result.
    const std::string kept = t.read("data/A1/struct/tmp/shelxl/A1.cif");
    EXPECT_EQ(kept.rfind("data_A1\n", 0), 0u);
    EXPECT_NE(kept.find("_cell_length_a                     13.7987\n"), std::string::npos);
    EXPECT_NE(kept.find("_refine_ls_R_factor_gt"), std::string::npos);
    // The geometry of the atom lines: the bond and the one to N1's image by
    // the inversion of LATT 1 (operator 2), the angle between them, the Ueq;
    // SHELXL's labels (Cu1), made-up s.u.s.
    for (const char* line : {"\nCu1 N1 1.9318(13) . ?\n", "\nCu1 N1 1.9318(13) 2 ?\n",
                             "\nN1 Cu1 N1 180.0 2 . ?\n", "\nCu1 Cu 0.000000 0.000000 0.000000 0.02000(7) Uiso 1\n"})
        EXPECT_NE(kept.find(line), std::string::npos) << line << kept;
    EXPECT_NE(kept.find("_shelx_res_file\n;\nTITL acta\n"), std::string::npos);
    EXPECT_NE(kept.find("WGHT 0.0300 0.5000\n"), std::string::npos);  // the second run's proposal
    // The figures of the data and the weights the second run used, in the
    // CIF and in the listing's lines for them.
    const std::string res = t.read("data/A1/struct/tmp/A1.res"), lst = t.read("data/A1/struct/tmp/A1.lst");
    const size_t cellAt = res.find("\nCELL") + 1;
    const fake::Refinement f = fake::refine("A1", res.substr(cellAt, res.find('\n', cellAt) - cellAt));
    ASSERT_GT(f.nmeas, f.nall);
    ASSERT_GE(f.possible, f.nall);
    for (const std::string& line :
         {fake::printed("\n_diffrn_reflns_number              %d\n", f.nmeas),
          fake::printed("\n_diffrn_reflns_theta_max           %.3f\n", f.thetaMax),
          fake::printed("\n_diffrn_measured_fraction_theta_max %.3f\n", double(f.nall) / f.possible),
          fake::printed("\n_reflns_number_total               %d\n", f.nall),
          fake::printed("\n_refine_ls_number_parameters       %d\n", f.npar),
          std::string("\n_refine_ls_weighting_details\n;\n w=1/[\\s^2^(Fo^2^)+(0.0400P)^2^+0.5000P]\n")})
        EXPECT_NE(kept.find(line), std::string::npos) << line << kept;
    EXPECT_NEAR(f.thetaMax, 26.3726, 0.0001);  // 0.80 A for Mo K-alpha
    for (const std::string& line :
         {std::string("\n WGHT 0.0400 0.5000\n HKLF 4\n"),
          fake::printed("\n %8d  Reflections read, of which       0  rejected\n", f.nmeas),
          fake::printed("   Max. 2-theta = %7.2f\n", 2 * f.thetaMax),
          fake::printed("\n %8d  Unique reflections, of which       0  suppressed\n", f.nall),
          fake::printed("\n Unique reflections found (Laue group)     %7d ", f.nall),
          fake::printed("\n Unique reflections possible (Laue group)  %7d ", f.possible)})
        EXPECT_NE(lst.find(line), std::string::npos) << line << lst;

    // Without ACTA nothing moves.
    t.write("ref.res", "TITL\nCELL 1 2 3\nWGHT 0.1\nHKLF 4\nEND\n");
    auto plain = runIn(t, {"shelx", "-r", "ref.res", "-d", "data"}, withFake({{"FAKE_SHELXL_QUIET", "1"}}));
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(t.read("data/A1/struct/tmp/A1.cif"), a1);
}

// The dataset's CIF under the name SHELXL's ACTA writes to, in a series
// with one dataset A1, and a template with ACTA.
const std::string kActaTemplate =
    "TITL acta\nCELL 0.71073 7.61 9.95 16.42 90 102.07 90\nZERR 2 0.001 0.001 0.001 0 0.01 0\n"
    "ACTA\nSFAC C N CU\nUNIT 4 4 2\nL.S. 2\nWGHT 0.05\nFVAR 1.0\n"
    "CU1 3 0.0 0.0 0.0 11.0 0.02\nN1 2 0.14 0.0 0.0 11.0 0.03\nHKLF 4\nEND\n";

bool isLink(const TempDir& t, const std::string& rel) { return fs::is_symlink(fs::symlink_status(t.path() / rel)); }

// When SHELXL's CIF cannot go where it belongs, the dataset stops with a
// message that says where each file is, the batch ends with status 1, and
// the dataset's CIF is back under its name, byte for byte. A link keeps
// being a link, and the file behind it is never written.
TEST(Shelx, DatasetCifSurvivesWhereShelxlsCifCannotGo) {
    const std::string a1 = e2e::realData("cif/7227613.cif");
    const std::string wdir = "data/A1/struct/tmp";
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> prepare;
        int status;
        std::string said;      // standard output, without -v
        std::string shelxlAt;  // where SHELXL's CIF of the first run is
    };
    const std::vector<Case> cases = {
        {"shelxl is a file", [&](const TempDir& t) { t.write(wdir + "/shelxl", "a file\n"); }, 1,
         "Stopped the refinement in " + wdir + ": SHELXL's CIF could not be moved to " + wdir +
             "/shelxl/A1.cif (mkdir " + wdir + "/shelxl: " + sysError(EEXIST, 183 /* already exists */) +
             "), so it is kept as " + wdir + "/A1.cif.shelxl; the dataset's CIF is back as " + wdir + "/A1.cif\n",
         wdir + "/A1.cif.shelxl"},
        {"shelxl/A1.cif a directory that is not empty",
         [&](const TempDir& t) { t.write(wdir + "/shelxl/A1.cif/x", "x\n"); }, 1,
         "Stopped the refinement in " + wdir + ": SHELXL's CIF could not be moved to " + wdir +
             "/shelxl/A1.cif (rename " + wdir + "/A1.cif " + wdir +
             "/shelxl/A1.cif: " + sysError(EISDIR, 5 /* access denied */) + "), so it is kept as " + wdir +
             "/A1.cif.shelxl; the dataset's CIF is back as " + wdir + "/A1.cif\n",
         wdir + "/A1.cif.shelxl"},
        {"A1.cif a link to a file outside the series",
         [&](const TempDir& t) {
             t.write("outside.cif", a1);
             fs::remove(t.path() / wdir / "A1.cif");
             fs::create_symlink("../../../../outside.cif", t.path() / wdir / "A1.cif");
         },
         0, "", wdir + "/shelxl/A1.cif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (e2e::onWindows() && std::string(c.what).find("link") != std::string::npos) continue;
        TempDir t;
        t.write("ref.res", kActaTemplate);
        t.write(wdir + "/A1.cif", a1);
        c.prepare(t);
        auto r = runIn(t, {"shelx", "-r", "ref.res", "-d", "data"}, withFake({{"FAKE_SHELXL_QUIET", "1"}}));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.said);
        EXPECT_EQ(t.read(wdir + "/A1.cif"), a1);
        EXPECT_EQ(t.read(c.shelxlAt).rfind("data_A1\n", 0), 0u);
        EXPECT_FALSE(t.exists(wdir + "/A1.cif.before-shelxl"));
        if (c.status == 0) {
            EXPECT_TRUE(isLink(t, wdir + "/A1.cif"));
            EXPECT_EQ(t.read("outside.cif"), a1);
            EXPECT_TRUE(t.exists(wdir + "/A1.res"));
        } else {
            // The dataset stopped after its first run.
            EXPECT_EQ(t.read("data/scxbatch.log"), c.said);
            EXPECT_EQ(t.read(wdir + "/A1.ins").find("WGHT 0.0400"), std::string::npos);
        }
    }
}

// A batch killed while SHELXL runs leaves the dataset's CIF whole, aside;
// the next batch names it, says what to do, leaves the dataset alone and
// ends with status 1, and the cell table says where the CIF went.
TEST(Shelx, BatchStoppedDuringARunLeavesTheCifAside) {
    if (e2e::onWindows()) GTEST_SKIP() << "the stand-in kills its parent on POSIX only";
    const std::string a1 = e2e::realData("cif/7227613.cif"), b2 = e2e::realData("cif/2105798.cif");
    const std::string wdir = "data/A1/struct/tmp";
    TempDir t;
    t.write("ref.res", kActaTemplate);
    t.write(wdir + "/A1.cif", a1);
    t.write("data/B2/struct/tmp/B2.cif", b2);
    auto killed = runIn(t, {"shelx", "-r", "ref.res", "-d", "data"},
                        withFake({{"FAKE_SHELXL_QUIET", "1"}, {"FAKE_SHELXL_KILL_PARENT", "1"}}));
    EXPECT_EQ(killed.status, 128 + 9);
    EXPECT_EQ(t.read(wdir + "/A1.cif.before-shelxl"), a1);
    EXPECT_EQ(t.read(wdir + "/A1.cif").rfind("data_A1\n", 0), 0u);  // SHELXL's

    const std::string shelxls = t.read(wdir + "/A1.cif");
    auto next = runIn(t, {"shelx", "-r", "ref.res", "-d", "data"}, withFake({{"FAKE_SHELXL_QUIET", "1"}}));
    EXPECT_EQ(next.status, 1);
    EXPECT_EQ(next.out, "Found " + wdir + "/A1.cif.before-shelxl, left by a batch that was stopped while SHELXL ran: "
                        "it holds the dataset's CIF as it was before that run, and " + wdir +
                            "/A1.cif, if it is there, may be SHELXL's. Check them, rename " + wdir +
                            "/A1.cif.before-shelxl back to " + wdir + "/A1.cif, and run the batch again; until then A1 "
                            "is skipped.\n");
    EXPECT_EQ(t.read(wdir + "/A1.cif.before-shelxl"), a1);
    EXPECT_EQ(t.read(wdir + "/A1.cif"), shelxls);
    EXPECT_EQ(t.read("data/B2/struct/tmp/B2.cif"), b2);  // B2 refined as ever
    EXPECT_TRUE(t.exists("data/B2/struct/tmp/shelxl/B2.cif"));
}

// On a volume with only a few pages free, whatever fails (the instruction
// file, SHELXL's files, the move to shelxl/), the dataset's CIF stays whole
// under its name and nothing is left aside. The volume is a small tmpfs
// that the test mounts; where it cannot, the test is skipped.
TEST(Shelx, FullDiskNeverCutsTheDatasetsCif) {
    if (e2e::onWindows()) GTEST_SKIP() << "mounts a tmpfs";
    TempDir t;
    const fs::path mnt = t.path() / "mnt";
    fs::create_directory(mnt);
    const std::string mount = "mount -t tmpfs -o size=1m scxbatch-test '" + mnt.string() + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here (it needs root)";
    struct Unmount {
        fs::path at;
        ~Unmount() { std::system(("umount '" + at.string() + "'").c_str()); }
    } unmount{mnt};

    std::string cif = e2e::realData("cif/7227613.cif");
    while (cif.size() < 40000) cif += "# padding to make a CIF of 40 KB\n";
    const std::string wdir = "mnt/data/A1/struct/tmp";
    for (int pages = 0; pages <= 16; pages++) {
        SCOPED_TRACE("pages free: " + std::to_string(pages));
        fs::remove_all(mnt / "data");
        fs::remove_all(mnt / "fill");
        t.write("mnt/ref.res", kActaTemplate);
        t.write(wdir + "/A1.cif", cif);
        const std::uintmax_t free = fs::space(mnt).available, keep = static_cast<std::uintmax_t>(pages) * 4096;
        if (free > keep) t.write("mnt/fill", std::string(free - keep, 'f'));
        auto r = runIn(t, {"shelx", "-r", "mnt/ref.res", "-d", "mnt/data"}, withFake({{"FAKE_SHELXL_QUIET", "1"}}));
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
        EXPECT_EQ(t.read(wdir + "/A1.cif"), cif);
        EXPECT_FALSE(t.exists(wdir + "/A1.cif.before-shelxl"));
    }
}

// Each name arrives as the child's one argument, unchanged and never seen
// by a command interpreter; on Windows through the quoting of the command
// line and UTF-16, and in files named in UTF-16.
TEST(Shelx, DatasetNamesPassAsOneArgument) {
    TempDir t;
    t.write("ref.res", "TITL\nEND\n");
    std::vector<std::string> names = {"A 1", "Probe \xc3\xa4 1", "b'c;$(touch pwned)"};
    if (e2e::onWindows()) {
        names.push_back("x & mkdir pwned %OS% ^");  // what cmd.exe would act on
    } else {
        names.push_back("tab\tname");  // no control characters in Windows names
    }
    for (const auto& n : names) t.write(u8("data/" + n + "/struct/tmp/a.cif"), e2e::realData("cif/7227613.cif"));
    auto r = runIn(t, {"shelx", "-r", "ref.res", "-d", "data"}, withFake({{"FAKE_SHELXL_TRACE", real(t) + "/trace"}}));
    EXPECT_EQ(r.status, 0);
    std::string want;
    for (const auto& n : names) {
        std::string line = traced(t, n, "data/" + n + "/struct/tmp");
        want += line + line;
        EXPECT_TRUE(t.exists(u8("data/" + n + "/struct/tmp/" + n + ".res"))) << n;
    }
    EXPECT_EQ(t.read("trace"), want);
    EXPECT_FALSE(fs::exists(t.path() / "pwned"));
    for (const auto& n : names) EXPECT_FALSE(fs::exists(t.path() / u8("data/" + n + "/struct/tmp/pwned"))) << n;
}

// The listing passes byte for byte, its bare LF and CR LF alike (on Windows:
// no text-mode translation in the stand-in, in the pipe or on the tool's
// standard output).
TEST(Shelx, ListingIsLoggedWhole) {
    std::string big;
    for (int i = 0; i < 1024; ++i) big += std::string(1023, 'x') + "\n";  // 1 MiB, more than a pipe holds
    struct Case {
        Env env;
        std::string listing;
    } cases[] = {
        {{}, listing("A1")},
        {{{"FAKE_SHELXL_QUIET", "1"}}, "\n"},  // nothing printed: one empty line
        {{{"FAKE_SHELXL_BIG", std::to_string(big.size())}}, listing("A1") + big},
    };
    for (const auto& c : cases) {
        TempDir t;
        t.write("ref.res", "TITL\nEND\n");
        t.write("data/A1/struct/tmp/a.cif", e2e::realData("cif/7227613.cif"));
        auto r = runIn(t, {"shelx", "-v", "-r", "ref.res", "-d", "data"}, withFake(c.env));
        std::string want = opening("A1", "a.cif", "ref.res") + c.listing + "Updating the weight scheme\n" + c.listing;
        EXPECT_EQ(r.out.size(), want.size());
        EXPECT_TRUE(r.out == want);
        EXPECT_TRUE(t.read("data/scxbatch.log") == want);
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Shelx, LogFileIsNamedAfterTheInvocation) {
    TempDir t;
    t.write("ref.res", "TITL\nEND\n");
    t.mkdir("data/A1/struct/tmp");  // no CIF
    const std::string inData = "Search for data/A1/struct/tmp/*.cif\nCifs are not found in data/A1/struct/tmp\n";
    struct Case {
        std::string argv0, dir, name, log, messages;
    } cases[] = {
        {"tools/runner", "data", "runner", "data/runner.log", inData},
        {"/opt/x/runner.bin//", "data", "runner.bin", "data/runner.bin.log", inData},
        {"runner", ".", "runner", "runner.log", "Search for data/struct/tmp/*.cif\nCifs are not found in data/struct/tmp\n"},
    };
    for (const auto& c : cases) {
        e2e::RunSpec spec;
        spec.argv0 = c.argv0;
        spec.args = {"shelx", "-v", "-r", "ref.res", "-d", c.dir};
        spec.cwd = t.path();
        spec.env = withFake();
        auto r = e2e::run(spec);
        EXPECT_EQ(r.out, c.messages) << c.argv0;
        EXPECT_EQ(t.read(c.log), c.messages) << c.argv0;
        EXPECT_EQ(r.err, banner(c.name)) << c.argv0;
    }
}

// Standard output that cannot be written to does not cost the log file a
// message, and nothing goes to standard error instead.
TEST(Shelx, LogFileGetsEveryMessageWhenStandardOutputFails) {
    if (e2e::onWindows() || !fs::exists("/dev/full")) GTEST_SKIP() << "needs /bin/sh and /dev/full";
    TempDir t;
    t.write("ref.res", "TITL\nEND\n");
    t.write("data/A1/struct/tmp/a.cif", e2e::realData("cif/7227613.cif"));
    e2e::RunSpec spec;
    spec.exe = "/bin/sh";
    spec.argv0 = "sh";
    spec.args = {"-c", "exec \"$0\" \"$@\" >/dev/full", e2e::toolPath(), "shelx", "-v", "-r", "ref.res", "-d", "data"};
    spec.cwd = t.path();
    spec.env = withFake();
    auto r = e2e::run(spec);
    EXPECT_EQ(t.read("data/scxbatch.log"), opening("A1", "a.cif", "ref.res") + refined("A1"));
    EXPECT_EQ(r.err, banner());
    EXPECT_EQ(r.status, 0);
}

TEST(Shelx, SetUpFailures) {
    TempDir t;
    t.write("ref.res", "TITL\nEND\n");
    t.mkdir("data/A1");
    t.mkdir("res.d");
    const std::string old = "an older run\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"shelx", "-v", "-r", "none.res", "-d", "data"},
         "Could not parse none.res: open none.res: " + sysError(ENOENT, 2 /* file not found */) + "\n"},
        // A directory opens on POSIX and fails at the first read; Windows
        // refuses to open it as a file.
        {{"shelx", "-r", "res.d", "-d", "data"},
         "Could not parse res.d: " + (e2e::onWindows() ? "open res.d: " + sysError(0, 5 /* access denied */)
                                                        : "read res.d: " + sysError(EISDIR, 0)) + "\n"},
        {{"shelx", "-v", "-r", "ref.res", "-d", "nodir"},
         "Could not create general list file nodir/scxbatch.log: open nodir/scxbatch.log: " +
             sysError(ENOENT, 3 /* path not found */) + "\nCould not read directory nodir: open nodir: " +
             sysError(ENOENT, 3) + "\n"},
        {{"shelx", "-r", "ref.res", "-d", "nodir"},
         "Could not read directory nodir: open nodir: " + sysError(ENOENT, 3 /* path not found */) + "\n"},
        {{"shelx", "-r", "ref.res", "-d", "ref.res"},
         "Could not read directory ref.res: open ref.res: " + sysError(ENOTDIR, 123 /* invalid name */) + "\n"},
    };
    for (const auto& c : cases) {
        t.write("data/scxbatch.log", old);
        auto r = runIn(t, c.args, withFake());
        EXPECT_EQ(r.err, banner() + c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(t.read("data/scxbatch.log"), old);  // the starting template is read first
    }
    EXPECT_FALSE(t.exists("ref.res/scxbatch.log"));
    EXPECT_FALSE(t.exists("nodir"));
}

// Once the log file exists, a fatal message goes to standard output and the
// file. With room for one more open file only, the log file takes it and
// the top directory cannot be listed.
TEST(Shelx, FatalMessageAfterTheLogFileWasCreated) {
    if (e2e::onWindows()) GTEST_SKIP() << "needs /bin/sh and its ulimit";
    TempDir t;
    t.write("ref.res", "TITL\nEND\n");
    t.mkdir("data/A1");
    e2e::RunSpec spec;
    spec.exe = "/bin/sh";
    spec.args = {"-c", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 4 && exec \"$0\" \"$@\"", e2e::toolPath(),
                 "shelx", "-v", "-r", "ref.res", "-d", "data"};
    spec.cwd = t.path();
    spec.env = withFake();
    auto r = e2e::run(spec);
    const std::string fatal = "Could not read directory data: open data: Too many open files\n";
    EXPECT_EQ(r.out, fatal);
    EXPECT_EQ(t.read("data/scxbatch.log"), fatal);
    EXPECT_EQ(r.err, banner());
    EXPECT_EQ(r.status, 1);
}

TEST(Shelx, TopDirectoryWithoutDatasets) {
    TempDir t;
    t.write("ref.res", "TITL\nEND\n");
    t.write("data/file.cif", "");
    t.mkdir("elsewhere/struct/tmp");
    t.write("elsewhere/struct/tmp/a.cif", e2e::realData("cif/7227613.cif"));
    e2e::makeDirLink(t.path() / "elsewhere", t.path() / "data/link");
    t.write("data/scxbatch.log", "an older run\n");
    auto r = runIn(t, {"shelx", "-v", "-r", "ref.res", "-d", "data"}, withFake());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, banner());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.read("data/scxbatch.log"), "");
    EXPECT_FALSE(t.exists("elsewhere/struct/tmp/link.ins"));
}

// How SHELXL is found and started, and how its failures read. The template
// never changes, so the second dataset starts from the starting file too.
TEST(Shelx, StartingShelxl) {
    TempDir t;
    t.write("ref.res", "TITL\nEND\n");
    t.write("data/A1/struct/tmp/a.cif", e2e::realData("cif/7227613.cif"));
    t.write("data/B2/struct/tmp/b.cif", e2e::realData("cif/7227613.cif"));
    const std::string d = real(t);
    const std::string exe = e2e::onWindows() ? ".exe" : "";
    const fs::path fake = fs::path(fakeDir()) / ("shelxl" + exe);
    // Copies of the stand-in in the working directory and in a work
    // directory, reachable only through the current directory or relative
    // PATH entries; a run of any of them would leave a trace.
    for (const std::string p : {"shelxl", "data/A1/struct/tmp/shelxl"}) fs::copy_file(fake, t.path() / (p + exe));
    t.write("junk/shelxl" + exe, "not a program\n");
    fs::permissions(t.path() / ("junk/shelxl" + exe), fs::perms::owner_all);
    t.mkdir("empty");
    const std::string junk = native(d + "/junk/shelxl" + exe);
    const std::string notFound = std::string("program shelxl not found in the absolute entries of PATH") +
                                 (e2e::onWindows() ? " (as shelxl.com or shelxl.exe)" : "");
    struct Case {
        std::string path;
        Env env;
        std::string failure;  // empty: both runs succeed
    };
    std::vector<Case> cases = {
        {native(d + "/empty"), {}, notFound},
        {".", {}, notFound},
        {kPathSep + "data/A1/struct/tmp" + kPathSep + ".", {}, notFound},
        {"." + kPathSep + fakeDir(), {}, ""},
        {fakeDir(), {{"FAKE_SHELXL_EXIT", "2"}}, "exit status 2"},
    };
    if (e2e::onWindows()) {
        // Batch files would run through the command interpreter: never taken.
        t.write("bat/shelxl.bat", "@exit 0\r\n");
        t.write("bat/shelxl.cmd", "@exit 0\r\n");
        t.mkdir("com");
        fs::copy_file(fake, t.path() / "com/shelxl.com");
        std::string text = sysError(0, 193 /* not a program */);
        if (size_t at = text.find("%1"); at != std::string::npos) text.replace(at, 2, junk);  // the system's insert
        cases.push_back({native(d + "/bat"), {}, notFound});
        cases.push_back({fakeDir().substr(2), {}, notFound});  // rooted, but on no named drive
        cases.push_back({"\"" + fakeDir() + "\"", {}, ""});    // quoted entry
        cases.push_back({native(d + "/com"), {}, ""});         // a program named .com
        cases.push_back({native(d + "/junk"), {}, "could not start " + junk + ": " + text});
    } else {
        cases.push_back(
            {fakeDir(), {{"FAKE_SHELXL_SIGNAL", "15"}}, fake.string() + " was killed by signal 15 (Terminated)"});
        // Under Valgrind the spawn is a fork and exec of its own, whose child
        // can only end with status 127: this failure shows only without it.
        if (!e2e::underValgrind()) cases.push_back({d + "/junk", {}, "could not start " + junk + ": Exec format error"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Env env = c.env;
        env.emplace_back("PATH", c.path);
        env.emplace_back("FAKE_SHELXL_TRACE", d + "/trace");
        auto r = runIn(t, {"shelx", "-v", "-r", "ref.res", "-d", "data"}, env);
        std::string want;
        for (const char* n : {"A1", "B2"}) {
            std::string cif = n[0] == 'A' ? "a.cif" : "b.cif";
            if (c.failure.empty()) {
                want += opening(n, cif, n[0] == 'A' ? "ref.res" : "data/A1/struct/tmp/A1.res") + refined(n);
            } else {
                want += opening(n, cif, "ref.res") + "Could not run shelx in data/" + n + "/struct/tmp: " + c.failure + "\n";
            }
        }
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, banner());
        EXPECT_EQ(r.status, 0);
        if (c.failure == notFound) {
            EXPECT_FALSE(t.exists("trace"));  // nothing ran
        }
        for (const char* f : {"trace", "data/A1/struct/tmp/A1.res", "data/B2/struct/tmp/B2.res"}) {
            fs::remove(t.path() / f);
        }
    }
}

}  // namespace
