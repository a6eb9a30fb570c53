// The audio buffer object and its accessors.
#include "microphone/audio_buffer.h"

#include "lumvex.h"

namespace lumvex {

Ref<LXAudioDeviceBuffer> LXAudioDeviceBuffer::initWithBuffer(platform::AudioPCMBufferRef buffer,
                                                             uint64_t timestamp) {
    Ref<LXAudioDeviceBuffer> object = Ref<LXAudioDeviceBuffer>::adopt(new LXAudioDeviceBuffer());
    object->setBuffer(std::move(buffer));
    object->setTimestamp(timestamp);
    return object;
}

}  // namespace lumvex

using namespace lumvex;

namespace {

// The PCM buffer behind a handle; the handle is borrowed for the handler call, which keeps both
// alive, so no reference is taken here (and no allocation or lock beyond the atomic read).
platform::AudioPCMBufferRef pcm(void* handle) {
    LXAudioDeviceBuffer* b = handleCast<LXAudioDeviceBuffer>(handle);
    return b != nullptr ? b->buffer() : nullptr;
}

}  // namespace

extern "C" {

LUMVEX_API float* LXAudioBufferData(void* buffer) {
    auto p = pcm(buffer);
    return p ? p->floatChannelData()[0] : nullptr;
}

LUMVEX_API int32_t LXAudioBufferSampleCount(void* buffer) {
    auto p = pcm(buffer);
    return p ? static_cast<int32_t>(p->frameLength() * p->stride()) : 0;
}

LUMVEX_API int32_t LXAudioBufferSampleRate(void* buffer) {
    auto p = pcm(buffer);
    return p ? static_cast<int32_t>(p->format().sampleRate) : 0;
}

LUMVEX_API int32_t LXAudioBufferChannelCount(void* buffer) {
    auto p = pcm(buffer);
    return p ? static_cast<int32_t>(p->format().channelCount) : 0;
}

LUMVEX_API uint64_t LXAudioBufferTimestamp(void* buffer) {
    LXAudioDeviceBuffer* b = handleCast<LXAudioDeviceBuffer>(buffer);
    return b != nullptr ? b->timestamp() : 0;
}

}  // extern "C"
