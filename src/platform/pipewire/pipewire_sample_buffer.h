// A preview frame from a PipeWire stream: its NV12 pixel buffer, its presentation time and its
// attachments.
#pragma once

#include "platform/camera_platform.h"

namespace lumvex::platform::pipewire {

class PipeWireSampleBuffer final : public SampleBuffer {
public:
    PipeWireSampleBuffer(PixelBufferRef pixelBuffer, MediaTime presentationTime, DictionaryRef attachments,
                         uint64_t arrivalNanoseconds)
        : pixelBuffer_(std::move(pixelBuffer)),
          presentationTime_(presentationTime),
          attachments_(std::move(attachments)),
          arrival_(arrivalNanoseconds) {}

    PixelBufferRef imageBuffer() const override { return pixelBuffer_; }
    MediaTime presentationTimeStamp() const override { return presentationTime_; }
    DictionaryRef copyDictionaryOfAttachments(AttachmentMode mode) const override {
        return mode == AttachmentMode::ShouldPropagate ? attachments_ : nullptr;
    }
    // CLOCK_MONOTONIC nanoseconds at which the stream handed the buffer over (read by the benchmark).
    uint64_t arrivalNanoseconds() const { return arrival_; }

private:
    PixelBufferRef pixelBuffer_;
    MediaTime presentationTime_;
    DictionaryRef attachments_;
    uint64_t arrival_;
};

}  // namespace lumvex::platform::pipewire
