#include "line.h"

void LineOptions::run() { fatal("The line command is not available yet"); }
