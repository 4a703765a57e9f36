#include "shelx.h"

void ShelxOptions::run() { fatal("The shelx command is not available yet"); }
