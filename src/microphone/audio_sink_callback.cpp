#include "microphone/audio_sink_callback.h"

#include <algorithm>
#include <cmath>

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
    // Holds no samples of its own once running: each block is borrowed from the platform.
    inputBuffer_ = std::make_shared<platform::AudioPCMBuffer>(inputFormat, maximumFrames);
    borrowed_.assign(inputBuffer_->audioBufferList()->buffers.size(), nullptr);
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
    // The converter reads the block where the platform holds it, for the length of this call: every
    // buffer of the list (one per channel when not interleaved), the block cut to the frames that
    // every buffer holds and to the largest block. A list short of buffers, or with one that has no
    // data, gives an empty block.
    uint32_t frames = std::min(frameCount, inputBuffer_->frameCapacity());
    const size_t needed = borrowed_.size();
    const size_t count = input != nullptr ? std::min(input->buffers.size(), needed) : 0;
    if (count < needed) frames = 0;
    const uint32_t bytesPerFrame = (inputFormat_.interleaved ? std::max<uint32_t>(1, inputFormat_.channelCount) : 1) *
                                   static_cast<uint32_t>(sizeof(float));
    for (size_t i = 0; i < needed; ++i) {
        const platform::AudioBuffer* from = i < count ? &input->buffers[i] : nullptr;
        if (from == nullptr || from->data == nullptr) {
            frames = 0;
            borrowed_[i] = nullptr;
            continue;
        }
        borrowed_[i] = static_cast<float*>(from->data);
        frames = std::min(frames, from->dataByteSize / bytesPerFrame);
    }
    inputBuffer_->borrowSamples(borrowed_.data(), frames);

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
