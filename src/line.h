// The line report: one chosen line of every dataset's CIF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cell.h"

struct LineOptions : CellOptions {
    int64_t Line = 0;             // number of the line to pick, from 1
    bool NoFix = false;           // leave value-and-uncertainty fields as they are
    std::vector<int64_t> Parts;   // fields to keep (from 1 on the command line, from 0 in run)
    std::string line;             // the picked line of the current CIF

    void run();

    // Picks line number Line of the CIF name into line.
    Error readCIF(const std::string& name);
    // The report text built from line: the kept fields, numbers with their
    // uncertainty split in two unless NoFix.
    std::string takePart() const;
    // True when field i (from 0) is left out.
    bool skip(int64_t i) const;
};
