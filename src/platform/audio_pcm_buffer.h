// A PCM buffer of 32-bit float samples: the platform's AVAudioPCMBuffer. Plain memory, shared by
// every adapter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_format.h"
#include "platform/audio_platform.h"

namespace lumvex::platform {

class AudioPCMBuffer {
public:
    // Allocates room for capacity frames in the format (zeroed).
    AudioPCMBuffer(const AudioFormat& format, uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return frameCapacity_; }
    uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t frames) { frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_; }
    // The channel count when interleaved, 1 otherwise.
    uint32_t stride() const { return format_.interleaved ? format_.channelCount : 1; }
    // One pointer per channel; for an interleaved format, entry 0 holds every sample.
    float* const* floatChannelData() { return channels_.data(); }
    // One buffer for an interleaved format, one per channel otherwise; byte sizes follow the
    // frame length.
    AudioBufferList* audioBufferList();
    // Points the buffer at samples held elsewhere in place of its own (one pointer for an interleaved
    // format, one per channel otherwise) and sets the frame length to frames (clamped to the
    // capacity), so that a reader such as the converter takes them without a copy. The memory must
    // hold that many frames and stay unchanged while the buffer is read; its own samples are not
    // used again.
    void borrowSamples(float* const* channels, uint32_t frames);

private:
    AudioFormat format_;
    uint32_t frameCapacity_;
    uint32_t frameLength_ = 0;
    std::vector<float> samples_;
    std::vector<float*> channels_;
    AudioBufferList list_;
};
using AudioPCMBufferRef = std::shared_ptr<AudioPCMBuffer>;

}  // namespace lumvex::platform
