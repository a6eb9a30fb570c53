#include "microphone/audio_sink_callback.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/log.h"

namespace lumvex {

using platform::AudioConverterInputStatus;

AudioSinkCallback::AudioSinkCallback(const platform::AudioFormat& inputFormat,
                                     const platform::AudioFormat& outputFormat,
                                     platform::AudioConverterRef converter, Ref<LXAudioDevice> device,
                                     DeviceHandlerRef handler, uint32_t maximumFrames,
                                     std::shared_ptr<StreamStatistics> statistics)
    : inputFormat_(inputFormat),
      outputFormat_(outputFormat),
      converter_(std::move(converter)),
      device_(std::move(device)),
      handler_(std::move(handler)),
      statistics_(std::move(statistics)) {
    const double ratio = outputFormat.sampleRate / inputFormat.sampleRate;
    inputBuffer_ = std::make_shared<platform::AudioPCMBuffer>(inputFormat, maximumFrames);
    // A block of F frames makes F x ratio output frames, truncated, plus the one frame that the
    // truncations of earlier blocks carried over.
    const auto outputFrames = static_cast<uint32_t>(static_cast<double>(maximumFrames) * ratio) + 1;
    outputBuffer_ = std::make_shared<platform::AudioPCMBuffer>(outputFormat, outputFrames);
    delivered_ = LXAudioDeviceBuffer::initWithBuffer(outputBuffer_, 0);
    // The captured block is supplied once per conversion; asked again, there is no data now.
    inputBlock_ = [this](uint32_t, AudioConverterInputStatus* status) -> platform::AudioPCMBufferRef {
        if (supplied_) {
            *status = AudioConverterInputStatus::NoDataNow;
            return nullptr;
        }
        supplied_ = true;
        *status = AudioConverterInputStatus::HaveData;
        return inputBuffer_;
    };
}

int32_t AudioSinkCallback::operator()(const platform::AudioTimeStamp* timestamp, uint32_t frameCount,
                                      const platform::AudioBufferList* input) {
    // Copy every buffer of the list (one per channel when not interleaved), each bounded by the
    // room of the buffer it is copied into; the block is cut to the frames every buffer holds.
    uint32_t frames = std::min(frameCount, inputBuffer_->frameCapacity());
    inputBuffer_->setFrameLength(frames);
    platform::AudioBufferList* destination = inputBuffer_->audioBufferList();
    const size_t count = input != nullptr ? std::min(input->buffers.size(), destination->buffers.size()) : 0;
    if (count < destination->buffers.size()) frames = 0;
    for (size_t i = 0; i < count; ++i) {
        const platform::AudioBuffer& from = input->buffers[i];
        platform::AudioBuffer& to = destination->buffers[i];
        const uint32_t bytes = std::min(from.dataByteSize, to.dataByteSize);
        if (from.data == nullptr) {
            frames = 0;
            continue;
        }
        std::memcpy(to.data, from.data, bytes);
        const uint32_t bytesPerFrame = std::max<uint32_t>(1, to.numberChannels) * sizeof(float);
        frames = std::min(frames, bytes / bytesPerFrame);
    }
    inputBuffer_->setFrameLength(frames);

    supplied_ = false;
    platform::Error error;
    const auto status = converter_->convertToBuffer(*outputBuffer_, &error, inputBlock_);
    if (status == platform::AudioConverterOutputStatus::Error) {
        logFormat("Lumvex Error: AudioDevice %s failed to convert audio samples to output format with error: %s",
                  device_->uniqueID().c_str(), error.description.c_str());
        statistics_->didDrop();
        return 0;
    }
    // Nothing else is meant to keep the buffer object past a handler call; if something does, it
    // keeps that one and the stream goes on with a new one.
    if (delivered_->referenceCount() != 1) delivered_ = LXAudioDeviceBuffer::initWithBuffer(outputBuffer_, 0);
    delivered_->setTimestamp(timestamp != nullptr ? timestamp->hostTime : 0);
    statistics_->didDeliver();
    (*handler_)(delivered_.get());
    return 0;
}

}  // namespace lumvex
