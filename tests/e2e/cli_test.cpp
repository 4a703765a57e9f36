// The command line as the user meets it: banner, messages, help screens and
// exit statuses.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::banner;
using e2e::RunSpec;
using e2e::TempDir;

// Expected top-level help screen; the line and proffit screens below are the per-command ones,
// listing each option with its slash spellings.
const char* kTopHelp =
    "Usage:\n"
    "  scxbatch [OPTIONS] <command>\n"
    "\n"
    "Help Options:\n"
    "  /?         Show this help message\n"
    "  /h, /help  Show this help message\n"
    "\n"
    "Available commands:\n"
    "  cell     Extract cell info from crysalis data\n"
    "  line     Extract a line from cifs\n"
    "  proffit  Create mac file for XX PROFFITBATCH command\n"
    "  shelx    Run shelxl for all directories\n";

const char* kLineHelp =
    "Usage:\n"
    "  scxbatch [OPTIONS] line [line-OPTIONS]\n"
    "\n"
    "Help Options:\n"
    "  /?                Show this help message\n"
    "  /h, /help         Show this help message\n"
    "\n"
    "[line command options]\n"
    "      /v, /verbose  More info during processing\n"
    "      /d, /dir:     Directory to extract cell data (default: .)\n"
    "      /r, /re:      Regex for data in dir names\n"
    "      /o, /out:     Output filename\n"
    "      /l, /line:    Line number\n"
    "      /f, /no-fix   Do not fix lines with error margins: 1.02(3) -> 1.02 0.03\n"
    "      /p, /part:    Take only certain part of the string\n";

const char* kProffitHelp =
    "Usage:\n"
    "  scxbatch [OPTIONS] proffit [proffit-OPTIONS]\n"
    "\n"
    "Help Options:\n"
    "  /?                Show this help message\n"
    "  /h, /help         Show this help message\n"
    "\n"
    "[proffit command options]\n"
    "      /v, /verbose  More info during processing\n"
    "      /d, /dir:     Directory to create crysalis mac file (default: .)\n"
    "      /n, /name:    Output file name (default: proffitbatch.mac)\n";

// With no command, the prompt goes to standard error, the top help goes to standard output, and
// the status is 1.
TEST(CommandLine, NoArgumentsAsksForACommand) {
    TempDir t;
    auto r = e2e::run({}, t.path());
    EXPECT_EQ(r.err, banner() + "Please specify one command of: cell, line, proffit or shelx\n");
    EXPECT_EQ(r.out, kTopHelp);
    EXPECT_EQ(r.status, 1);
}

// A help request prints its screen twice, separated by an empty line, and exits 0. The screen is
// the command's own when the flag follows a command name, and the -h, /?, --help and /help
// spellings all work.
TEST(CommandLine, HelpRequestsShowTheScreenTwiceAndSucceed) {
    TempDir t;
    struct Case {
        std::vector<std::string> args;
        std::string screen;
    } cases[] = {
        {{"-h"}, kTopHelp},
        {{"/?"}, kTopHelp},
        {{"--help"}, kTopHelp},
        {{"proffit", "-h"}, kProffitHelp},
        {{"line", "/help"}, kLineHelp},
    };
    for (const auto& c : cases) {
        auto r = e2e::run(c.args, t.path());
        EXPECT_EQ(r.out, c.screen + "\n" + c.screen) << c.args[0];
        EXPECT_EQ(r.err, banner());
        EXPECT_EQ(r.status, 0);
    }
}

// A parse failure prints its message after the banner and the matching help screen once, not twice
// as for help. -v before the command is unknown because it belongs only to the commands, and -- in
// place of a value is refused rather than taken as the name.
TEST(CommandLine, FailedParsesReportOnStandardErrorAndExitWithOne) {
    TempDir t;
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string screen;
    } cases[] = {
        {{"-v", "cell"}, "unknown flag `v'", kTopHelp},
        {{"frobnicate"}, "Unknown command `frobnicate'", kTopHelp},
        {{"line"}, "the required flag `/l, /line' was not specified", kLineHelp},
        {{"line", "-l", "abc"}, "invalid argument for flag `/l, /line' (expected int64): parsing \"abc\": invalid syntax",
         kLineHelp},
        {{"proffit", "-v=1"}, "bool flag `/v, /verbose' cannot have an argument", kProffitHelp},
        {{"proffit", "/d:x"}, "unknown flag `d'", kProffitHelp},
        {{"proffit", "-n"}, "expected argument for flag `/n, /name'", kProffitHelp},
        {{"proffit", "-n", "--"}, "expected argument for flag `/n, /name', but got double dash `--'", kProffitHelp},
    };
    for (const auto& c : cases) {
        auto r = e2e::run(c.args, t.path());
        EXPECT_EQ(r.err, banner() + c.message + "\n") << c.args[0];
        EXPECT_EQ(r.out, c.screen) << c.args[0];
        EXPECT_EQ(r.status, 1) << c.args[0];
    }
}

// On Windows every word beginning with "/" is an option word; elsewhere only
// the program's option names are, so absolute paths can follow an option.
TEST(CommandLine, SlashWordsAreOptionsOnWindowsAndPathsElsewhere) {
    TempDir t;
    t.write("start.res", "TITL start\r\nEND\r\n");
    t.mkdir("data");
    struct Case {
        std::vector<std::string> args;
        std::string message;  // empty: the run succeeds
        std::string screen;
    };
    // /dir is refused as a value on every platform because it spells an option of the program;
    // /res and /r are not options of proffit.
    std::vector<Case> cases = {
        {{"proffit", "/res"}, "unknown flag `res'", kProffitHelp},
        {{"proffit", "/r:x"}, "unknown flag `r'", kProffitHelp},
        {{"proffit", "-n", "/dir"}, "expected argument for flag `/n, /name', but got option `/dir'", kProffitHelp},
    };
    if (e2e::onWindows()) {
        cases.push_back({{"proffit", "-d", "/data"}, "expected argument for flag `/d, /dir', but got option `/data'",
                         kProffitHelp});
        cases.push_back({{"/data", "proffit"}, "unknown flag `data'", kTopHelp});
        cases.push_back({{"line", "-l", "1", "-p", "/2"},
                         "expected argument for flag `/p, /part', but got option `/2'", kLineHelp});
    } else {
        // Off Windows, /data is not an option name, so it reaches the command slot, and /2 reaches
        // the integer parser.
        cases.push_back({{"/data", "proffit"}, "Unknown command `/data'", kTopHelp});
        cases.push_back({{"line", "-l", "1", "-p", "/2"},
                         "invalid argument for flag `/p, /part' (expected int64): parsing \"/2\": invalid syntax",
                         kLineHelp});
    }
    for (const auto& c : cases) {
        auto r = e2e::run(c.args, t.path());
        EXPECT_EQ(r.err, banner() + c.message + "\n") << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.out, c.screen) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    }
    if (e2e::onWindows()) return;

    // Absolute paths as separate words, in every spelling of the option.
    const std::string data = e2e::utf8(t.path() / "data");
    // Each run first puts old text in cells.txt, showing that the file is overwritten with just
    // the header, since data holds no dataset directories. The second run also shows that a stray
    // slash word after the options is ignored.
    const std::vector<std::vector<std::string>> runs = {
        {"cell", "-d", data, "-o", data + "/cells.txt"},
        {"cell", "/d", data, "/out", data + "/cells.txt", "/ignored/word"},
        {"cell", "--dir", data, "--out", data + "/cells.txt"},
    };
    for (const auto& args : runs) {
        t.write("data/cells.txt", "old\n");
        auto r = e2e::run(args, t.path());
        EXPECT_EQ(r.err, banner()) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.status, 0) << args[1];
        EXPECT_EQ(t.read("data/cells.txt"), "#ID a ae b be c ce alpha alphae beta betae gamma gammae v ve rfactor\n");
    }
    // shelx accepts absolute paths as well and leaves scxbatch.log in the directory given with -d.
    auto r = e2e::run({"shelx", "-r", e2e::utf8(t.path() / "start.res"), "-d", data}, t.path());
    EXPECT_EQ(r.err, banner());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(t.exists("data/scxbatch.log"));
}

// The banner and usage show argv0 cut to its last component: a trailing slash is dropped,
// backslashes are not taken as separators, .exe stays, non-ASCII bytes pass through, and an empty
// argv0 gives '.'.
TEST(CommandLine, InvocationNameInBannerAndHelp) {
    TempDir t;
    struct Case {
        std::string argv0, name;
    } cases[] = {
        {"bin/tool", "tool"},
        {"C:\\bin\\tool.exe", "C:\\bin\\tool.exe"},
        {"/opt/x/scx/", "scx"},
        {"bin/試料 ä.exe", "試料 ä.exe"},  // UTF-8 inside, also from the UTF-16 command line of Windows
        {"", "."},
    };
    for (const auto& c : cases) {
        if (c.argv0.empty() && e2e::underValgrind()) continue;  // memcheck gives the program a path
        RunSpec spec;
        spec.args = {"-h"};
        spec.cwd = t.path();
        spec.argv0 = c.argv0;
        auto r = e2e::run(spec);
        EXPECT_EQ(r.err, banner(c.name)) << c.argv0;
        std::string usage = "Usage:\n  " + c.name + " [OPTIONS] <command>\n";
        EXPECT_EQ(r.out.substr(0, usage.size()), usage) << c.argv0;
    }
}

}  // namespace
