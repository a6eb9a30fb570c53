#include "commands.h"

int lumvex::tools::runSpectrum(int, char**) { return notAvailable("spectrum"); }
