// The console and the process itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Puts the standard streams into the mode in which bytes pass unchanged.
void prepareStandardStreams();

// The command line as UTF-8 texts, argument 0 first.
std::vector<std::string> commandLine(int argc, char** argv);

// True where absolute paths begin with "/", so that such a word on the
// command line may be a path rather than an option.
bool slashBeginsPaths();

// The columns of a terminal or console that does not tell its width, and of
// a help screen that goes to no terminal.
constexpr int kDefaultColumns = 80;

// Width of the console that standard output writes to, or 0 when standard
// output is not a console.
int consoleWidth();

// The two standard streams that the program writes to.
enum class StandardStream { Output, Error };

// True when the stream writes to a terminal (a console on Windows).
bool isTerminal(StandardStream stream);

// Columns of the terminal that the stream writes to; 0 when it is none or
// its size is unknown.
int terminalWidth(StandardStream stream);

// Whether the terminal on standard error erases a line on "ESC [ K"; the
// console is asked to understand it the first time. Where it cannot, the
// status line is covered with blanks instead.
bool terminalCanErase();

// The status line: one line of text on standard error, which must be a
// terminal, redrawn in place. The text must fit into the terminal's width
// less one column, so that it never wraps; the cursor stays at its end.
void showStatus(std::string_view text);
// Takes the status line off the terminal, leaving the cursor at the start of
// the now empty line; does nothing when no status line is shown.
void hideStatus();

// Ends the process at once with the given status, without any clean-up
// beyond taking a status line off the terminal.
[[noreturn]] void exitNow(int status);

}  // namespace platform
