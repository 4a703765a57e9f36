// Command-line parser: syntax, failure messages, help requests, defaults and
// the help screen, on the program's own option table.
#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;
using Status = cli::Result::Status;

// Holds the verbose switch. Each command record has its own Basic, so every command's -v option is
// bound to a separate bool. The summaries print it with std::to_string, which gives 0 or 1.
struct Basic {
    bool logging = false;
};
// Members bound by cellOptions. The line command embeds a second CellRec, so its first four
// options write there and not into Record::cell.
struct CellRec {
    Basic basic;
    std::string dir, re, out;
};
// The line command's members. line is the required -l value. parts collects every -p value in the
// order given, so "-p 2 -p 4" yields {2, 4}.
struct LineRec {
    CellRec cell;
    int64_t line = 0;
    bool noFix = false;
    std::vector<int64_t> parts;
};
// Members of the shelx command. res is bound to the required -r option, and dir defaults to ".".
struct ShelxRec {
    Basic basic;
    std::string res, dir;
};
// Members of the proffit command. dir defaults to "." and name to "proffitbatch.mac".
struct ProffitRec {
    Basic basic;
    std::string dir, name;
};
// Every command's members in one object. makeParser binds options to the addresses of these
// fields, so a Record must stay in place and alive for as long as its parser is used.
struct Record {
    CellRec cell;
    ShelxRec shelx;
    LineRec line;
    ProffitRec proffit;
};

// Builds an option in the aggregate's field order: short name, long name, description, default,
// required flag, target. The target is a pointer to a bool, string, int64_t or vector<int64_t>
// member. By default the option has no default value and is optional. The tests still expect an
// empty default to reset the member, to "" for a string and 0 for an int64.
cli::Option opt(char s, std::string l, std::string description, cli::Target target, std::string def = "",
                bool required = false) {
    return {s, std::move(l), std::move(description), std::move(def), required, target};
}

// The -v/--verbose bool option bound to the given Basic. Every command's table starts with it, so
// each command's help screen lists "/v, /verbose" first.
cli::Option verbose(Basic& b) { return opt('v', "verbose", "More info during processing", &b.logging); }

// The four options shared by the cell and line commands, in help-screen order. Only dir has a
// default (".").
std::vector<cli::Option> cellOptions(CellRec& c) {
    return {verbose(c.basic), opt('d', "dir", "Directory to extract cell data", &c.dir, "."),
            opt('r', "re", "Regex for data in dir names", &c.re), opt('o', "out", "Output filename", &c.out)};
}

// Builds the program's parser. It has four commands in the table order cell, shelx, line, proffit,
// and res.command indexes into that order. The help screen and the "Please specify" message list
// the words sorted instead (cell, line, proffit, shelx).
cli::Parser makeParser(Record& r) {
    // Built from r.line.cell rather than r.cell, so the line command gets its own copies of -v,
    // -d, -r and -o. The next three options are then appended to it.
    std::vector<cli::Option> line = cellOptions(r.line.cell);
    // The only required option of the line command. The failure tests expect "the required flag
    // `/l, /line' was not specified" when it is absent, even if other options such as -p were
    // given.
    line.push_back(opt('l', "line", "Line number", &r.line.line, "", true));
    line.push_back(opt('f', "no-fix", "Do not fix lines with error margins: 1.02(3) -> 1.02 0.03", &r.line.noFix));
    // A vector target makes -p repeatable. Each occurrence appends one int64, so "-p 1 -p 2" gives
    // [1,2].
    line.push_back(opt('p', "part", "Take only certain part of the string", &r.line.parts));
    return {"scxbatch",
            {{"cell", "Extract cell info from crysalis data", cellOptions(r.cell)},
             {"shelx", "Run shelxl for all directories",
              {verbose(r.shelx.basic), opt('r', "res", "Starting res file", &r.shelx.res, "", true),
               opt('d', "dir", "Directory to extract cell data", &r.shelx.dir, ".")}},
             {"line", "Extract a line from cifs", std::move(line)},
             {"proffit", "Create mac file for XX PROFFITBATCH command",
              {verbose(r.proffit.basic), opt('d', "dir", "Directory to create crysalis mac file", &r.proffit.dir, "."),
               opt('n', "name", "Output file name", &r.proffit.name, "proffitbatch.mac")}}}};
}

// Formats cell members such as "v=0 dir=. re= out=". An empty string leaves nothing after its "=",
// so the expected strings stay exact.
std::string cellSummary(const CellRec& c) {
    return "v=" + std::to_string(c.basic.logging) + " dir=" + c.dir + " re=" + c.re + " out=" + c.out;
}

// The bound members of one command in one line.
std::string summary(const Record& r, const std::string& command) {
    // Any word other than cell, shelx or proffit falls through to the line format, including the
    // empty word of a parse that stopped before a command.
    if (command == "cell") return cellSummary(r.cell);
    if (command == "shelx")
        return "v=" + std::to_string(r.shelx.basic.logging) + " res=" + r.shelx.res + " dir=" + r.shelx.dir;
    if (command == "proffit")
        return "v=" + std::to_string(r.proffit.basic.logging) + " dir=" + r.proffit.dir + " name=" + r.proffit.name;
    // Joins with a comma only between values: {-1, 0} gives "-1,0", and an empty list gives "".
    std::string parts;
    for (int64_t p : r.line.parts) parts += (parts.empty() ? "" : ",") + std::to_string(p);
    return cellSummary(r.line.cell) + " line=" + std::to_string(r.line.line) +
           " nofix=" + std::to_string(r.line.noFix) + " parts=[" + parts + "]";
}

// A negative index means no command was active and gives "". at() throws for an index past the
// table, so a bad command number fails the test loudly instead of reading out of range.
std::string wordOf(const cli::Parser& p, int command) {
    return command < 0 ? "" : p.commands.at(static_cast<std::size_t>(command)).word;
}

// Brackets each argument so empty words and embedded blanks show in failure traces: {"cell", "a
// b"} gives "[cell][a b]".
std::string show(const Args& args) {
    std::string s;
    for (const auto& a : args) s += "[" + a + "]";
    return s;
}

// The cases show several value forms: attached with ":" only after a slash long name, or with "="
// or directly after a dash name. A later occurrence overrides an earlier one. Words after the
// command are ignored, and "--" stops option reading, so options after it are left unapplied. A
// quoted value is unquoted as a string literal. Negative numbers are taken as values of the int64
// option -l, down to INT64_MIN.
TEST(CliParse, AcceptedCommandLinesSetTheActiveCommandsMembers) {
    const struct {
        Args args;
        std::string command;
        std::string members;
    } cases[] = {
        {{"cell"}, "cell", "v=0 dir=. re= out="},
        {{"cell", "-v"}, "cell", "v=1 dir=. re= out="},
        {{"cell", "/verbose"}, "cell", "v=1 dir=. re= out="},
        {{"cell", "/dir:C:\\data"}, "cell", "v=0 dir=C:\\data re= out="},
        {{"cell", "/dir", "C:\\data"}, "cell", "v=0 dir=C:\\data re= out="},
        {{"cell", "/d", "C:\\data"}, "cell", "v=0 dir=C:\\data re= out="},
        {{"cell", "-dC:\\data"}, "cell", "v=0 dir=C:\\data re= out="},
        {{"cell", "-d=C:\\data"}, "cell", "v=0 dir=C:\\data re= out="},
        {{"cell", "--dir=C:\\data"}, "cell", "v=0 dir=C:\\data re= out="},
        {{"cell", "--dir", "C:\\data"}, "cell", "v=0 dir=C:\\data re= out="},
        {{"cell", "--dir=/data"}, "cell", "v=0 dir=/data re= out="},
        {{"cell", "/re:a:b", "--out=x=y"}, "cell", "v=0 dir=. re=a:b out=x=y"},
        {{"cell", "/dir:", "-o="}, "cell", "v=0 dir= re= out="},
        {{"cell", "-vd", "x"}, "cell", "v=1 dir=x re= out="},
        {{"cell", "-vdx"}, "cell", "v=1 dir=x re= out="},
        {{"cell", "-d", "x", "--dir", "y"}, "cell", "v=0 dir=y re= out="},
        {{"cell", "-d", "-", "-o", "/", "-r", "---x"}, "cell", "v=0 dir=- re=---x out=/"},
        {{"cell", "extra", "words"}, "cell", "v=0 dir=. re= out="},
        {{"cell", "--", "-x", "--dir=x", "-h"}, "cell", "v=0 dir=. re= out="},
        {{"--", "cell", "-v"}, "cell", "v=0 dir=. re= out="},
        {{"cell", "-o", "\"C:\\\\my data\\\\\\\"x\\\"\""}, "cell", "v=0 dir=. re= out=C:\\my data\\\"x\""},
        {{"line", "-l", "-3"}, "line", "v=0 dir=. re= out= line=-3 nofix=0 parts=[]"},
        {{"line", "-l", "+7", "-l", "8"}, "line", "v=0 dir=. re= out= line=8 nofix=0 parts=[]"},
        {{"line", "-p", "2", "-p", "4", "-l", "7"}, "line", "v=0 dir=. re= out= line=7 nofix=0 parts=[2,4]"},
        {{"line", "-fl5", "/part:-1", "--part=-0"}, "line", "v=0 dir=. re= out= line=5 nofix=1 parts=[-1,0]"},
        {{"line", "--line", "\"-12\"", "-vd", "d"}, "line", "v=1 dir=d re= out= line=-12 nofix=0 parts=[]"},
        {{"line", "-l", "-9223372036854775808"}, "line",
         "v=0 dir=. re= out= line=-9223372036854775808 nofix=0 parts=[]"},
        {{"line", "/l", "9223372036854775807"}, "line",
         "v=0 dir=. re= out= line=9223372036854775807 nofix=0 parts=[]"},
        {{"shelx", "-r", "start.res"}, "shelx", "v=0 res=start.res dir=."},
        {{"proffit", "/name:x.mac", "/d", "data", "-v"}, "proffit", "v=1 dir=data name=x.mac"},
        {{"proffit"}, "proffit", "v=0 dir=. name=proffitbatch.mac"},
    };
    // Each case gets a fresh Record and parser, so no member value carries over from an earlier
    // case.
    for (const auto& c : cases) {
        Record r;
        const cli::Parser p = makeParser(r);
        const cli::Result res = cli::parse(p, c.args);
        SCOPED_TRACE(show(c.args));
        // The message is streamed on failure, so a rejected line shows why the parser refused it.
        EXPECT_EQ(res.status, Status::Ok) << res.message;
        EXPECT_EQ(res.message, "");
        EXPECT_EQ(wordOf(p, res.command), c.command);
        EXPECT_EQ(summary(r, c.command), c.members);
    }
}

TEST(CliParse, DefaultsReplaceWhatEveryCommandsMembersHeld) {
    Record r;
    // Non-default values go into every command's members, including the inactive line, shelx and
    // proffit records.
    for (Basic* b : {&r.cell.basic, &r.line.cell.basic, &r.shelx.basic, &r.proffit.basic}) b->logging = true;
    for (std::string* s : {&r.cell.dir, &r.cell.re, &r.cell.out, &r.line.cell.dir, &r.shelx.res, &r.shelx.dir,
                           &r.proffit.dir, &r.proffit.name})
        *s = "junk";
    r.line.line = 99;
    r.line.noFix = true;
    r.line.parts = {1};
    const cli::Parser p = makeParser(r);
    // Only cell is active, yet the checks below expect all four commands' members at their
    // defaults. Cell also carries the -o value given, and line is reset to 0 and parts to empty.
    ASSERT_EQ(cli::parse(p, {"cell", "-o", "o"}).status, Status::Ok);
    EXPECT_EQ(summary(r, "cell"), "v=0 dir=. re= out=o");
    EXPECT_EQ(summary(r, "line"), "v=0 dir=. re= out= line=0 nofix=0 parts=[]");
    EXPECT_EQ(summary(r, "shelx"), "v=0 res= dir=.");
    EXPECT_EQ(summary(r, "proffit"), "v=0 dir=. name=proffitbatch.mac");

    // Integer defaults, of a single and of a repeatable option.
    int64_t n = 99;
    std::vector<int64_t> list = {1, 2};
    // A one-command parser with no description. Default "-4" is parsed as an int64. The repeatable
    // option's default "7" replaces the prior {1, 2} instead of being appended to it.
    const cli::Parser q{"scxbatch", {{"c", "", {opt('n', "n", "", &n, "-4"), opt('p', "p", "", &list, "7")}}}};
    ASSERT_EQ(cli::parse(q, {"c"}).status, Status::Ok);
    EXPECT_EQ(n, -4);
    EXPECT_EQ(list, std::vector<int64_t>{7});
}

// A value that begins with a double quote is read as a C-style string literal with escapes. A word
// with a quote only later, such as x"y", is kept byte for byte.
TEST(CliParse, QuotedValuesAreReadAsStringLiterals) {
    const struct {
        std::string raw, value;
    } good[] = {
        {"\"plain\"", "plain"},
        {"\"\"", ""},
        {"\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\"", "\a\b\f\n\r\t\v\\\""},
        {"\"\\x41\\101\\u00e9\\U0001F600\"", "AA\xc3\xa9\xf0\x9f\x98\x80"},
        {"\"\\xff\\377\"", "\xff\xff"},
        {"\"\\x01\\001\\u0001\"", "\x01\x01\x01"},  // the lowest byte that a value may hold
        {"\"\\uD7FF\\uE000\"", "\xed\x9f\xbf\xee\x80\x80"},  // either side of the surrogates
        {"x\"y\"", "x\"y\""},
    };
    // Each value is passed as the word after -o, and each needs a new Record because the check
    // reads r.cell.out.
    for (const auto& c : good) {
        Record r;
        SCOPED_TRACE(c.raw);
        const cli::Result res = cli::parse(makeParser(r), {"cell", "-o", c.raw});
        EXPECT_EQ(res.status, Status::Ok) << res.message;
        EXPECT_EQ(r.cell.out, c.value);
    }
    const std::string bad[] = {"\"abc",    "\"",          "\"a\"b\"",       "\"abc\"x",  "\"a\\q\"",
                               "\"\\x4\"", "\"\\400\"",   "\"\\12\"",       "\"\\uD800\"", "\"\\uDFFF\"", "\"\\U00110000\"",
                               "\"a\nb\"", "\"abc\\\"",   "\"\\u12\"",
                               // A NUL byte would cut a path short at the system.
                               "\"a\\x00b\"", "\"\\000\"", "\"\\u0000\"",
                               // No digits: the bytes between "9" and "A", and 8 in an octal escape.
                               "\"\\x:0\"", "\"\\x0@\"", "\"\\108\""};
    // The option is named in slash form even though the tests pass it as --out=, so messages do
    // not echo the prefix the user typed.
    const std::string prefix = "invalid argument for flag `/o, /out' (expected string): ";
    for (const auto& raw : bad) {
        Record r;
        SCOPED_TRACE(raw);
        // The literal is attached with "=" to a long dash name, so a value beginning with '"'
        // cannot be mistaken for a separate word.
        const cli::Result res = cli::parse(makeParser(r), {"cell", "--out=" + raw});
        EXPECT_EQ(res.status, Status::Failed);
        // rfind with position 0 only matches at the start, so this checks that the message begins
        // with the prefix.
        EXPECT_EQ(res.message.rfind(prefix, 0), 0u) << res.message;
        EXPECT_NE(res.message.find("invalid syntax"), std::string::npos) << res.message;
    }
}

// Before a command word only help options are known, so "-v cell" fails on v with no active
// command. A slash short name cannot take a ":" value (/d:x is unknown flag d). The slash form
// splits only at ":", so /dir=x names flag "dir=x". A bad UTF-8-free check: the unknown character
// quoted is the whole multibyte character.
TEST(CliParse, FailuresStopAtTheFirstProblemWithItsMessage) {
    const struct {
        Args args;
        std::string command;  // active when the parse stopped; empty: none
        std::string message;
    } cases[] = {
        {{}, "", "Please specify one command of: cell, line, proffit or shelx"},
        {{"--", "-v"}, "", "Unknown command `-v'"},
        {{"proffit", "/n:x.mac"}, "proffit", "unknown flag `n'"},
        {{"cel"}, "", "Unknown command `cel'"},
        {{"Cell"}, "", "Unknown command `Cell'"},
        {{"-", "cell"}, "", "Unknown command `-'"},
        {{"-v", "cell"}, "", "unknown flag `v'"},
        {{"--dir=x", "cell"}, "", "unknown flag `dir'"},
        {{"cell", "/d:C:\\data"}, "cell", "unknown flag `d'"},
        {{"cell", "/Dir:x"}, "cell", "unknown flag `Dir'"},
        {{"cell", "/dir=x"}, "cell", "unknown flag `dir=x'"},
        {{"cell", "-l", "5"}, "cell", "unknown flag `l'"},
        {{"cell", "-vx"}, "cell", "unknown flag `x'"},
        {{"cell", "-xv"}, "cell", "unknown flag `x'"},
        // The whole character of two, three or four bytes, and only it.
        {{"cell", "-v\xc3\xa9v"}, "cell", "unknown flag `\xc3\xa9'"},
        {{"cell", "-\xe2\x82\xacvv"}, "cell", "unknown flag `\xe2\x82\xac'"},
        {{"cell", "-\xf0\x9f\x98\x80vv"}, "cell", "unknown flag `\xf0\x9f\x98\x80'"},
        {{"cell", "--v"}, "cell", "unknown flag `v'"},
        {{"cell", "-x", "-d"}, "cell", "unknown flag `x'"},
        {{"cell", "-d", "/data"}, "cell", "expected argument for flag `/d, /dir', but got option `/data'"},
        {{"cell", "-d", "-3"}, "cell", "expected argument for flag `/d, /dir', but got option `-3'"},
        {{"line", "-p", "--x"}, "line", "expected argument for flag `/p, /part', but got option `--x'"},
        {{"cell", "/dir", "--"}, "cell", "expected argument for flag `/d, /dir', but got double dash `--'"},
        {{"cell", "-d"}, "cell", "expected argument for flag `/d, /dir'"},
        {{"cell", "-vo"}, "cell", "expected argument for flag `/o, /out'"},
        {{"shelx", "--res"}, "shelx", "expected argument for flag `/r, /res'"},
        {{"cell", "-v=1"}, "cell", "bool flag `/v, /verbose' cannot have an argument"},
        {{"cell", "-v="}, "cell", "bool flag `/v, /verbose' cannot have an argument"},
        {{"cell", "--verbose=true"}, "cell", "bool flag `/v, /verbose' cannot have an argument"},
        {{"cell", "/verbose:"}, "cell", "bool flag `/v, /verbose' cannot have an argument"},
        {{"line", "-vf=x"}, "line", "bool flag `/f, /no-fix' cannot have an argument"},
        {{"--help=x"}, "", "bool flag `/h, /help' cannot have an argument"},
        {{"line", "-l", "abc", "-x"}, "line",
         "invalid argument for flag `/l, /line' (expected int64): parsing \"abc\": invalid syntax"},
        {{"line", "-l", "-3x"}, "line",
         "invalid argument for flag `/l, /line' (expected int64): parsing \"-3x\": invalid syntax"},
        {{"line", "-l="}, "line", "invalid argument for flag `/l, /line' (expected int64): parsing \"\": invalid syntax"},
        // Control bytes are quoted as escapes, the bytes around them not.
        {{"line", "-l", "\x1f \x7f\x80"}, "line",
         "invalid argument for flag `/l, /line' (expected int64): parsing \"\\x1f \\x7f\x80\": invalid syntax"},
        {{"line", "-l", "\"1\"2\""}, "line",
         "invalid argument for flag `/l, /line' (expected int64): unquoting \"\\\"1\\\"2\\\"\": invalid syntax"},
        {{"line", "-l", "99999999999999999999"}, "line",
         "invalid argument for flag `/l, /line' (expected int64): parsing \"99999999999999999999\": value out of "
         "range"},
        {{"line", "-l", "9223372036854775808"}, "line",
         "invalid argument for flag `/l, /line' (expected int64): parsing \"9223372036854775808\": value out of "
         "range"},
        {{"line", "-p", "1", "/part", "-9223372036854775809"}, "line",
         "invalid argument for flag `/p, /part' (expected int64): parsing \"-9223372036854775809\": value out of "
         "range"},
        {{"line"}, "line", "the required flag `/l, /line' was not specified"},
        {{"line", "-p", "2"}, "line", "the required flag `/l, /line' was not specified"},
        {{"shelx", "-d", "x"}, "shelx", "the required flag `/r, /res' was not specified"},
    };
    // Each case starts from a fresh record and parser. Checking wordOf shows whether the failure
    // came before or after the command word was read.
    for (const auto& c : cases) {
        Record r;
        const cli::Parser p = makeParser(r);
        const cli::Result res = cli::parse(p, c.args);
        SCOPED_TRACE(show(c.args));
        EXPECT_EQ(res.status, Status::Failed);
        EXPECT_EQ(res.message, c.message);
        EXPECT_EQ(wordOf(p, res.command), c.command);
    }
}

// Words beginning with "/" under both rules: on Windows every such word is an
// option word; where absolute paths begin with "/" only the program's option
// names are, and any other such word is a plain word (a value, an ignored
// word after the command, or the word that must be a command).
TEST(CliParse, SlashWordsAreOptionsOrPathsByTheSystemsRule) {
    // The shared prefix of failures where a value of -d starts with "/" and is read as an option
    // word.
    const std::string got = "expected argument for flag `/d, /dir', but got option ";
    const struct {
        Args args;
        std::string windows, posix;  // "ok " and the command's members, "help", or the failure message
    } cases[] = {
        {{"cell", "-d", "/data/series"}, got + "`/data/series'", "ok v=0 dir=/data/series re= out="},
        {{"cell", "/d", "/data"}, got + "`/data'", "ok v=0 dir=/data re= out="},
        {{"cell", "--dir", "/data", "-o", "/tmp/c.txt"}, got + "`/data'", "ok v=0 dir=/data re= out=/tmp/c.txt"},
        {{"cell", "/dir:/data", "/v"}, "ok v=1 dir=/data re= out=", "ok v=1 dir=/data re= out="},
        {{"cell", "-r", "/x:y"}, "expected argument for flag `/r, /re', but got option `/x:y'",
         "ok v=0 dir=. re=/x:y out="},
        {{"shelx", "-r", "/home/me/start.res"}, "expected argument for flag `/r, /res', but got option "
                                                "`/home/me/start.res'",
         "ok v=0 res=/home/me/start.res dir=."},
        {{"cell", "/data"}, "unknown flag `data'", "ok v=0 dir=. re= out="},
        {{"cell", "/vd", "x"}, "unknown flag `vd'", "ok v=0 dir=. re= out="},
        {{"/data"}, "unknown flag `data'", "Unknown command `/data'"},
        {{"/data", "cell"}, "unknown flag `data'", "Unknown command `/data'"},
        {{"/v", "cell"}, "unknown flag `v'", "unknown flag `v'"},
        {{"cell", "/res"}, "unknown flag `res'", "unknown flag `res'"},
        {{"cell", "/n:x"}, "unknown flag `n'", "unknown flag `n'"},
        {{"cell", "/no-fix:"}, "unknown flag `no-fix'", "unknown flag `no-fix'"},
        {{"cell", "/d:C:\\data"}, "unknown flag `d'", "unknown flag `d'"},
        {{"cell", "-d", "/dir"}, got + "`/dir'", got + "`/dir'"},
        {{"cell", "-d", "/h"}, got + "`/h'", got + "`/h'"},
        {{"cell", "-d", "/line:4"}, got + "`/line:4'", got + "`/line:4'"},
        {{"cell", "-d", "/?"}, got + "`/?'", got + "`/?'"},
        {{"cell", "/?"}, "help", "help"},
        {{"line", "-l", "1", "-p", "/2"}, "expected argument for flag `/p, /part', but got option `/2'",
         "invalid argument for flag `/p, /part' (expected int64): parsing \"/2\": invalid syntax"},
    };
    // Each case runs under both rules on its own record, because a failed or differing parse must
    // not leak values into the other run.
    for (const auto& c : cases) {
        for (const bool slashPaths : {false, true}) {
            Record r;
            cli::Parser p = makeParser(r);
            // The flag is set after construction, which is why this parser is not const.
            p.slashPaths = slashPaths;
            const cli::Result res = cli::parse(p, c.args);
            std::string outcome = res.message;
            // On success the outcome becomes "ok " plus the active command's members, so one
            // string compares success, help and failure alike.
            if (res.status == Status::Ok) outcome = "ok " + summary(r, wordOf(p, res.command));
            if (res.status == Status::Help) outcome = "help";
            SCOPED_TRACE(show(c.args) + (slashPaths ? " (paths begin with /)" : " (Windows)"));
            EXPECT_EQ(outcome, slashPaths ? c.posix : c.windows);
        }
    }
}

// A help option ends the parse at once: "-?" followed by "bogus -x" succeeds as help without
// reporting either word. In "-vh", v is read first and then the h in the bundle requests help.
TEST(CliParse, HelpRequestsStopTheParseAndNameTheActiveCommand) {
    const struct {
        Args args;
        std::string command;
    } cases[] = {
        {{"-h"}, ""},
        {{"/h"}, ""},
        {{"-?"}, ""},
        {{"/?"}, ""},
        {{"--help"}, ""},
        {{"/help"}, ""},
        {{"-h", "cell"}, ""},
        {{"-?", "bogus", "-x"}, ""},
        {{"proffit", "-h"}, "proffit"},
        {{"cell", "/?"}, "cell"},
        {{"line", "--help"}, "line"},
        {{"shelx", "-vh", "-x"}, "shelx"},
        {{"cell", "-d", "x", "/help", "-d"}, "cell"},
    };
    // The help status carries an empty message, and the active command is the one read before the
    // help option, or none.
    for (const auto& c : cases) {
        Record r;
        const cli::Parser p = makeParser(r);
        const cli::Result res = cli::parse(p, c.args);
        SCOPED_TRACE(show(c.args));
        EXPECT_EQ(res.status, Status::Help);
        EXPECT_EQ(res.message, "");
        EXPECT_EQ(wordOf(p, res.command), c.command);
    }
}

// record is declared before parser, so it is constructed first and destroyed last, and the
// addresses makeParser takes stay valid for the fixture's life.
class CliHelpScreen : public ::testing::Test {
protected:
    // Looks up a command's position in table order, not sorted order, and returns -1 for an
    // unknown word.
    int index(const std::string& word) const {
        for (std::size_t i = 0; i < parser.commands.size(); ++i)
            if (parser.commands[i].word == word) return static_cast<int>(i);
        return -1;
    }
    Record record;
    cli::Parser parser = makeParser(record);
};

TEST_F(CliHelpScreen, TopLevelListsTheCommandsInWordOrder) {
    // A number that names no command gives the top-level screen too.
    const int none = static_cast<int>(parser.commands.size());
    EXPECT_EQ(cli::helpScreen(parser, none, 80), cli::helpScreen(parser, -1, 80));
    // The description column starts two blanks after the longest name, here "/h, /help", and the
    // command words are listed sorted.
    EXPECT_EQ(cli::helpScreen(parser, -1, 80),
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
              "  shelx    Run shelxl for all directories\n");
}

// Help and command options share one description column. Options that take a value end their name
// with ":". A non-empty default is appended as "(default: x)", while -l, with an empty default and
// required, shows neither a default nor a required mark.
TEST_F(CliHelpScreen, CommandScreensAlignDescriptionsAndShowDefaults) {
    const struct {
        std::string command, screen;
    } cases[] = {
        {"cell",
         "Usage:\n"
         "  scxbatch [OPTIONS] cell [cell-OPTIONS]\n"
         "\n"
         "Help Options:\n"
         "  /?                Show this help message\n"
         "  /h, /help         Show this help message\n"
         "\n"
         "[cell command options]\n"
         "      /v, /verbose  More info during processing\n"
         "      /d, /dir:     Directory to extract cell data (default: .)\n"
         "      /r, /re:      Regex for data in dir names\n"
         "      /o, /out:     Output filename\n"},
        {"proffit",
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
         "      /n, /name:    Output file name (default: proffitbatch.mac)\n"},
        {"line",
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
         "      /p, /part:    Take only certain part of the string\n"},
    };
    // index() maps each word to its table position, since helpScreen takes a command number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(cli::helpScreen(parser, index(c.command), 80), c.screen);
    }
}

// At width 40 descriptions start at column 20, leaving 20 columns. "Show this help message" is 22
// long, so "message" moves to an indented line, while "Directory to extract" fits exactly in 20.
TEST_F(CliHelpScreen, LongDescriptionsWrapAtBlanksWithinTheWidth) {
    const int cell = index("cell");
    EXPECT_EQ(cli::helpScreen(parser, cell, 40),
              "Usage:\n"
              "  scxbatch [OPTIONS] cell [cell-OPTIONS]\n"
              "\n"
              "Help Options:\n"
              "  /?                Show this help\n"
              "                    message\n"
              "  /h, /help         Show this help\n"
              "                    message\n"
              "\n"
              "[cell command options]\n"
              "      /v, /verbose  More info during\n"
              "                    processing\n"
              "      /d, /dir:     Directory to extract\n"
              "                    cell data (default:\n"
              "                    .)\n"
              "      /r, /re:      Regex for data in\n"
              "                    dir names\n"
              "      /o, /out:     Output filename\n");
    const int line = index("line");
    // The line screen's longest description, the /no-fix text, does not fit in 70 columns, so that
    // width gives a different screen.
    EXPECT_NE(cli::helpScreen(parser, line, 70), cli::helpScreen(parser, line, 80));
    // Widths of 0, -1 and 25 are each expected to give the same screen as width 80.
    for (int unusable : {0, -1, 25}) EXPECT_EQ(cli::helpScreen(parser, line, unusable), cli::helpScreen(parser, line, 80));
}

// A word longer than the room left on the line stands on a line of its own,
// uncut and past the width, whether more words follow it or none.
TEST(CliHelpScreenWords, AWordLongerThanTheRoomStandsAloneUncut) {
    // Both options bind the same string. Only the help screen is rendered here, and nothing is
    // ever parsed into it.
    std::string out;
    const cli::Parser p{"scxbatch",
                        {{"cell",
                          "Extract cell info",
                          {opt('o', "out", "Write into /a/long/path/to/table.txt then stop", &out),
                           opt('n', "name", "As in /a/long/path/to/table.txt", &out)}}}};
    // At width 28 descriptions start at column 18, leaving 10 columns. "Write into" fills them
    // exactly, while the 25-character path stands alone, reaching column 43, and "then stop"
    // follows on its own line.
    EXPECT_EQ(cli::helpScreen(p, 0, 28),
              "Usage:\n"
              "  scxbatch [OPTIONS] cell [cell-OPTIONS]\n"
              "\n"
              "Help Options:\n"
              "  /?              Show this\n"
              "                  help\n"
              "                  message\n"
              "  /h, /help       Show this\n"
              "                  help\n"
              "                  message\n"
              "\n"
              "[cell command options]\n"
              "      /o, /out:   Write into\n"
              "                  /a/long/path/to/table.txt\n"
              "                  then stop\n"
              "      /n, /name:  As in\n"
              "                  /a/long/path/to/table.txt\n");
}

}  // namespace
