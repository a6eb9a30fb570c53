// Audio buffers: not built yet; no buffer exists, so every accessor gives its null answer.
#include "lumvex.h"

extern "C" {
LUMVEX_API float* LXAudioBufferData(void*) { return nullptr; }
LUMVEX_API int32_t LXAudioBufferSampleCount(void*) { return 0; }
LUMVEX_API int32_t LXAudioBufferSampleRate(void*) { return 0; }
LUMVEX_API int32_t LXAudioBufferChannelCount(void*) { return 0; }
LUMVEX_API uint64_t LXAudioBufferTimestamp(void*) { return 0; }
}
