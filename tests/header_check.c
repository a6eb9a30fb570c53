/* The public headers compile alone as C99. */
#include "lumvex.h"
#include "lumvex_virtual.h"

int lumvex_header_check_c(void) { return LXStatusOk + LXMediaDeviceStringSize; }
