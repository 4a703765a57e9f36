// The refinement batch: SHELXL over every dataset, each result chained into
// the next dataset's instruction file.
#pragma once

#include <memory>
#include <string>

#include "basic.h"
#include "cell.h"
#include "platform/fs.h"

struct ShelxOptions : BasicOptions {
    std::string Res;  // current template result file
    std::string Dir;  // top directory

    void run();
};
