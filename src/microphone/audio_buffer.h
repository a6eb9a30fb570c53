// The audio buffer object: one block of converted audio handed to the host's handler, with the
// host-clock time of its capture.
#pragma once

#include <cstdint>

#include "host/atomic_shared.h"
#include "host/object.h"
#include "platform/audio_pcm_buffer.h"

namespace lumvex {

class LXAudioDeviceBuffer final : public Object {
public:
    static bool acceptsKind(ObjectKind kind) { return kind == ObjectKind::AudioBuffer; }

    static Ref<LXAudioDeviceBuffer> initWithBuffer(platform::AudioPCMBufferRef buffer, uint64_t timestamp);

    platform::AudioPCMBufferRef buffer() const { return buffer_.load(); }
    void setBuffer(platform::AudioPCMBufferRef buffer) { buffer_.store(std::move(buffer)); }
    uint64_t timestamp() const { return timestamp_; }
    void setTimestamp(uint64_t timestamp) { timestamp_ = timestamp; }

private:
    LXAudioDeviceBuffer() : Object(ObjectKind::AudioBuffer) {}

    AtomicShared<platform::AudioPCMBuffer> buffer_;
    uint64_t timestamp_ = 0;
};

}  // namespace lumvex
