// The sink callback of a running microphone: converts each captured block to the delivered format
// and hands it to the host's handler, on the platform's audio thread. It holds the device, which a
// started microphone relies on to stay alive after the host releases its handle.
#pragma once

#include <cstdint>

#include <memory>
#include <vector>

#include "host/device_handler.h"
#include "host/stream_statistics.h"
#include "microphone/audio_buffer.h"
#include "microphone/audio_device.h"
#include "platform/audio_converter.h"
#include "platform/audio_pcm_buffer.h"

namespace lumvex {

class AudioSinkCallback {
public:
    // maximumFrames: the largest block the platform delivers; every buffer is made here for it.
    AudioSinkCallback(const platform::AudioFormat& inputFormat, const platform::AudioFormat& outputFormat,
                      platform::AudioConverterRef converter, Ref<LXAudioDevice> device, DeviceHandlerRef handler,
                      uint32_t maximumFrames, std::shared_ptr<StreamStatistics> statistics);
    AudioSinkCallback(const AudioSinkCallback&) = delete;
    AudioSinkCallback& operator=(const AudioSinkCallback&) = delete;

    // One captured block; always returns 0.
    int32_t operator()(const platform::AudioTimeStamp* timestamp, uint32_t frameCount,
                       const platform::AudioBufferList* input);

private:
    const platform::AudioFormat inputFormat_;
    const platform::AudioFormat outputFormat_;
    const platform::AudioConverterRef converter_;
    const Ref<LXAudioDevice> device_;
    const DeviceHandlerRef handler_;
    const std::shared_ptr<StreamStatistics> statistics_;
    platform::AudioPCMBufferRef inputBuffer_;  // borrows each block's samples
    std::vector<float*> borrowed_;             // the block's buffers, one per buffer of the input format
    platform::AudioPCMBufferRef outputBuffer_;
    Ref<LXAudioDeviceBuffer> delivered_;  // reused while nothing else holds it
    platform::AudioConverterInputBlock inputBlock_;
    bool supplied_ = false;  // the current block went to the converter
};

}  // namespace lumvex
