#include "commands.h"

int lumvex::tools::runSnapshot(int, char**) { return notAvailable("snapshot"); }
