// A preview frame from a PipeWire stream: its NV12 pixel buffer, its presentation time and its
// attachments.
#pragma once

#include "platform/camera_platform.h"

namespace lumvex::platform::pipewire {

class PipeWireSampleBuffer final : public SampleBuffer {
public:
    PipeWireSampleBuffer(PixelBufferRef pixelBuffer, MediaTime presentationTime, DictionaryRef attachments,
                         uint64_t cycleNanoseconds, uint64_t callbackNanoseconds)
        : pixelBuffer_(std::move(pixelBuffer)),
          presentationTime_(presentationTime),
          attachments_(std::move(attachments)),
          cycle_(cycleNanoseconds),
          callback_(callbackNanoseconds) {}

    PixelBufferRef imageBuffer() const override { return pixelBuffer_; }
    MediaTime presentationTimeStamp() const override { return presentationTime_; }
    DictionaryRef copyDictionaryOfAttachments(AttachmentMode mode) const override {
        return mode == AttachmentMode::ShouldPropagate ? attachments_ : nullptr;
    }
    // CLOCK_MONOTONIC nanoseconds of the graph cycle that brought the buffer into the stream, and of
    // the process callback that took it (read by the benchmark).
    uint64_t cycleNanoseconds() const { return cycle_; }
    uint64_t callbackNanoseconds() const { return callback_; }
    // How long the frame's conversion to NV12 took; 0 for a frame the camera sent as NV12.
    uint64_t conversionNanoseconds() const { return conversion_; }
    void setConversionNanoseconds(uint64_t nanoseconds) { conversion_ = nanoseconds; }

private:
    PixelBufferRef pixelBuffer_;
    MediaTime presentationTime_;
    DictionaryRef attachments_;
    uint64_t cycle_, callback_;
    uint64_t conversion_ = 0;
};

}  // namespace lumvex::platform::pipewire
