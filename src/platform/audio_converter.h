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

// Highest sample rate and channel count that makeSampleRateConverter accepts.
constexpr double kAudioConverterMaximumSampleRate = 384000;
constexpr uint32_t kAudioConverterMaximumChannelCount = 32;

// A converter over libsamplerate (medium-quality sinc, state kept across calls) between two 32-bit
// float formats, interleaved or not; null when either rate is not above 0 and at most
// kAudioConverterMaximumSampleRate, either channel count is not 1 to
// kAudioConverterMaximumChannelCount, or the rates differ by more than libsamplerate converts (the
// output rate over the input rate below 1/256 or above 256: 7 Hz from 48000 Hz, say).
//
// Channels: mono to N copies the channel; N to mono averages them; otherwise output channel c
// takes input channel c mod the input channel count.
//
// Output follows input in proportion: once n input frames have been supplied in all, exactly
// floor(n x output rate / input rate) output frames have been produced (as far as the output
// buffers had room; what did not fit comes out in the next call). The converter is primed with the
// filter's lead-in, so the stream starts with that many frames of silence (about 1 ms) instead of
// holding output back. Equal rates copy the samples (no filter, no delay).
//
// convertToBuffer asks the input block again whenever it needs more input to fill the output; it
// returns HaveData when the output is full, InputRanDry when the block answered NoDataNow first,
// EndOfStream when it answered EndOfStream, Error (with the error filled) when resampling fails.
// Nothing is allocated per call once the largest input block has been seen.
AudioConverterRef makeSampleRateConverter(const AudioFormat& from, const AudioFormat& to);

}  // namespace lumvex::platform
