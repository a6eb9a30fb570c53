#include "commands.h"

int lumvex::tools::runControls(int, char**) { return notAvailable("controls"); }
