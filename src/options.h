// The one record of the process: options and working state of every command.
#pragma once

#include <string>

#include "cell.h"
#include "cli.h"
#include "line.h"
#include "proffit.h"
#include "shelx.h"

struct Options {
    CellOptions Cell;
    ShelxOptions Shelx;
    LineOptions Line;
    ProffitOptions Proffit;
};

// The command-line table of all four commands, bound to the members of o;
// each command's run calls the run of its member of o.
cli::Parser commandLineOf(Options& o, const std::string& program);
