// Starting outside programs.
#pragma once

#include <string>

#include "error.h"

namespace platform {

// Looks name up in the absolute entries of the executable search path
// (relative and empty entries are skipped) and returns the program's
// absolute path.
Error findProgram(const std::string& name, std::string& path);

// Runs the program at path with one argument arg in the working directory
// dir, with the process's environment, standard input and standard error on
// the null device, and collects its standard output whole into output while
// it runs. Waits for its end without a time-out. A non-zero exit gives the
// error "exit status N".
Error runProgram(const std::string& path, const std::string& arg, const std::string& dir, std::string& output);

}  // namespace platform
