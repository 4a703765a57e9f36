#include "proffit.h"

void ProffitOptions::run() { fatal("The proffit command is not available yet"); }
