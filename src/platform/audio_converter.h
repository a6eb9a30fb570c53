// The audio converter: resamples and remixes 32-bit float PCM from one format to another, keeping
// its state across calls. Plain computation, shared by every adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio_format.h"
#include "platform/audio_pcm_buffer.h"
#include "platform/media_types.h"

namespace lumvex::platform {

enum class AudioConverterInputStatus { HaveData = 0, NoDataNow = 1, EndOfStream = 2 };
enum class AudioConverterOutputStatus { HaveData = 0, InputRanDry = 1, EndOfStream = 2, Error = 3 };

// Asked for input while converting: returns a buffer and sets the status (HaveData), or sets
// NoDataNow / EndOfStream and returns null.
using AudioConverterInputBlock =
    std::function<AudioPCMBufferRef(uint32_t packetCount, AudioConverterInputStatus* status)>;

class AudioConverter {
public:
    virtual ~AudioConverter() = default;
    virtual const AudioFormat& inputFormat() const = 0;
    virtual const AudioFormat& outputFormat() const = 0;
    // Fills output (up to its capacity; sets its frame length) from what the input block supplies.
    virtual AudioConverterOutputStatus convertToBuffer(AudioPCMBuffer& output, Error* error,
                                                       const AudioConverterInputBlock& input) = 0;
};
using AudioConverterRef = std::shared_ptr<AudioConverter>;

}  // namespace lumvex::platform
