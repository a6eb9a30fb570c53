// The public headers compile alone as C++.
#include "lumvex.h"
#include "lumvex_virtual.h"

int lumvex_header_check_cxx() { return LXStatusOk + LXMediaDeviceStringSize; }
