// Command-line parser: a declarative table of commands and options bound to
// record members; the accepted syntax, its messages and the help screen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace cli {

using Target = std::variant<bool*, std::string*, int64_t*, std::vector<int64_t>*>;

struct Option {
    char shortName = 0;         // 0 when the option has no short name
    std::string longName;       // empty when the option has no long name
    std::string description;
    std::string defaultValue;   // empty: no default shown, member left empty/zero
    bool required = false;
    Target target;              // bool*: switch; string*: text; int64_t*: integer;
                                // vector<int64_t>*: repeatable integer
};

struct Command {
    std::string word;
    std::string description;
    std::vector<Option> options;  // in help-screen order
    std::function<int()> run{};  // what the command does, once its options are set; its exit status
};

struct Parser {
    std::string program;           // the invocation name
    std::vector<Command> commands; // in declaration order
    // Where absolute paths begin with "/": a word beginning with "/" is an
    // option word only when its name (up to the first ":") is the short or
    // long name of some command's option or of a help option; any other such
    // word (/data/series) is a plain word, so it can be an option's value.
    bool slashPaths = false;
};

struct Result {
    enum class Status { Ok, Help, Failed };
    Status status = Status::Failed;
    int command = -1;      // index into Parser::commands of the active command, -1 when none
    std::string message;   // the parse error (Failed only), without line end
};

// Parses the arguments after argument 0 into the bound members. On success
// every option not given holds its default.
Result parse(const Parser& parser, const std::vector<std::string>& args);

// The help screen for the top level (command -1) or for one command, with
// descriptions wrapped to the given console width.
std::string helpScreen(const Parser& parser, int command, int width);

}  // namespace cli
