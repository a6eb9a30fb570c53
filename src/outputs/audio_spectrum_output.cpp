// Audio spectrum output: not built yet; Create gives a null handle.
#include "lumvex.h"

extern "C" {
LUMVEX_API void LXAudioSpectrumOutputCreate(int32_t, void** output) {
    if (output != nullptr) *output = nullptr;
}
LUMVEX_API void LXAudioSpectrumOutputForward(void*, const float*, int32_t, int32_t, float*) {}
LUMVEX_API void LXAudioSpectrumOutputRelease(void*) {}
}
