#include "commands.h"

int lumvex::tools::runRecord(int, char**) { return notAvailable("record"); }
