// A preview frame of the virtual handset: its pixel buffer, presentation time and attachments,
// plus the moment it was ready for delivery (read by the delivery benchmark).
#pragma once

#include <cstdint>

#include "platform/camera_platform.h"

namespace lumvex::platform::virtualhandset {

class VirtualSampleBuffer final : public SampleBuffer {
public:
    // propagated: the attachments marked to propagate (shared, never changed), or null.
    VirtualSampleBuffer(PixelBufferRef pixelBuffer, MediaTime presentationTime, DictionaryRef propagated,
                        uint64_t frameIndex)
        : pixelBuffer_(std::move(pixelBuffer)),
          presentationTime_(presentationTime),
          propagated_(std::move(propagated)),
          frameIndex_(frameIndex) {}

    PixelBufferRef imageBuffer() const override { return pixelBuffer_; }
    MediaTime presentationTimeStamp() const override { return presentationTime_; }
    // The attachments are immutable, so sharing them is as good as a copy.
    DictionaryRef copyDictionaryOfAttachments(AttachmentMode mode) const override {
        return mode == AttachmentMode::ShouldPropagate ? propagated_ : nullptr;
    }

    uint64_t frameIndex() const { return frameIndex_; }
    // CLOCK_MONOTONIC nanoseconds at which the frame was painted and handed to the delivery queue.
    uint64_t readyTimeNanoseconds() const { return readyTime_; }
    void setReadyTimeNanoseconds(uint64_t nanoseconds) { readyTime_ = nanoseconds; }

private:
    PixelBufferRef pixelBuffer_;
    MediaTime presentationTime_;
    DictionaryRef propagated_;
    uint64_t frameIndex_;
    uint64_t readyTime_ = 0;
};

}  // namespace lumvex::platform::virtualhandset
