// Pixel buffer output: not built yet; the conversion writes nothing.
#include "lumvex.h"

extern "C" LUMVEX_API void LXPixelBufferOutputConvert(uint8_t* const*, int32_t, int32_t, int32_t,
                                                      int32_t, const int32_t*, intptr_t, int32_t,
                                                      bool, uint8_t*, uint8_t*, int32_t*, int32_t*) {}
