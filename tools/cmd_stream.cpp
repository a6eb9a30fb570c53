#include "commands.h"

int lumvex::tools::runStream(int, char**) { return notAvailable("stream"); }
