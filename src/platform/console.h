// The console and the process itself.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Puts the standard streams into the mode in which bytes pass unchanged.
void prepareStandardStreams();

// The command line as UTF-8 texts, argument 0 first.
std::vector<std::string> commandLine(int argc, char** argv);

// True where absolute paths begin with "/", so that such a word on the
// command line may be a path rather than an option.
bool slashBeginsPaths();

// Width of the console that standard output writes to, or 0 when standard
// output is not a console.
int consoleWidth();

// Ends the process at once with the given status, without any clean-up.
[[noreturn]] void exitNow(int status);

}  // namespace platform
