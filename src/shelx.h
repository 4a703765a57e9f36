// The refinement batch: SHELXL over every dataset, each result chained into
// the next dataset's instruction file.
//
// For each dataset directory <Dir>/<name> the work directory is
// <Dir>/<name>/struct/tmp: its first CIF gives the cell, <name>.ins is
// written from the current template and that cell, SHELXL runs there, the
// instruction file is rewritten with the weighting scheme the first run
// proposed, SHELXL runs again, and <name>.res becomes the next template.
// The dataset's <name>.cif is renamed aside while SHELXL runs and never
// written (see CifGuard in shelx.cpp).
#pragma once

#include <memory>
#include <string>

#include "basic.h"
#include "cell.h"
#include "error.h"
#include "platform/fs.h"
#include "progress.h"

struct ShelxOptions : BasicOptions {
    std::string Res;  // current template result file
    std::string Dir;  // top directory

    // The invocation name; the general log file is <Dir>/<program>.log.
    std::string program;

    std::string content;              // the whole current template, byte for byte
    platform::File lst;               // the general log file; not open when absent
    std::unique_ptr<CellOptions> co;  // cell record shared by all datasets of a run
    Progress progress;                // the status line on a terminal
    // 0, or 1 once a dataset was stopped because its CIF could not be kept
    // safe from SHELXL (or a stopped batch left it aside): the status the
    // process ends with.
    int ExitStatus = 0;
    bool cifStopped = false;  // the last runShelxl stopped for the CIF's sake

    // The command: the starting template, the general log file, then every
    // dataset directory of Dir in name order.
    void run();

    // Loads the starting template and opens the general log file, to which
    // the log channel is then switched (together with standard output).
    Error res();
    // Closes the general log file if it is open.
    void Close();
    // Processes one dataset; reports its failures itself (verbose only).
    void runDir(const std::string& name);
    // Runs SHELXL once in the work directory dir with the dataset's name as
    // its one argument; logs its output when verbose.
    Error runShelxl(const std::string& dir, const std::string& name);

    // Says why the CIF guard stopped the refinement in dir (always, not
    // only when verbose), marks the batch failed, and returns e.
    Error cifStop(const std::string& dir, const Error& e);
    // Ends the current dataset after cifStop.
    void cifFailed(const Error& e);

    // Reads the file named by Res whole into content; content is left as it
    // was on failure. A result file that the batch found (found set) is read
    // only when it is a regular file; the starting template may be a pipe.
    Error parseRes(bool found = false);
    // Writes the instruction file ins from content, with the CELL and ZERR
    // lines rebuilt from the cell that co reads from the CIF cif. A CIF that
    // cannot be read leaves ins as it was.
    Error createINS(const std::string& cif, const std::string& ins);
    // Rewrites the instruction file ins from the result file beside it (the
    // same path ending in ".res"), carrying the weighting scheme that SHELXL
    // proposed there. A result file that cannot be read leaves ins as it was.
    Error createINSwWGHT(const std::string& ins);
};
