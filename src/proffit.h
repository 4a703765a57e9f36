// The PROFFIT batch macro for every dataset's experiment.
#pragma once

#include <string>

#include "basic.h"

struct ProffitOptions : BasicOptions {
    std::string Dir;   // top directory
    std::string Name;  // macro file name, relative to Dir

    void run();
};
