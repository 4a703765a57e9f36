// The PROFFIT batch macro for every dataset's experiment.
#pragma once

#include <string>

#include "basic.h"

struct ProffitOptions : BasicOptions {
    std::string Dir;   // top directory; made absolute by run
    std::string Name;  // macro file name, relative to Dir

    void run();

    // The experiment name of the dataset directory dir: its first file
    // (not a directory) whose name ends in ".run", without that ending;
    // empty when there is none or dir cannot be listed.
    std::string runfile(const std::string& dir) const;
};
