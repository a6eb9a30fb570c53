#include "commands.h"

int lumvex::tools::runPhoto(int, char**) { return notAvailable("photo"); }
