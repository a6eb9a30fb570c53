// A preview frame from a V4L2 stream: its NV12 pixel buffer and its presentation time.
#pragma once

#include "platform/camera_platform.h"

namespace lumvex::platform::v4l2 {

class V4L2SampleBuffer final : public SampleBuffer {
public:
    V4L2SampleBuffer(PixelBufferRef pixelBuffer, MediaTime presentationTime, uint64_t dequeueNanoseconds)
        : pixelBuffer_(std::move(pixelBuffer)), presentationTime_(presentationTime), dequeued_(dequeueNanoseconds) {}

    PixelBufferRef imageBuffer() const override { return pixelBuffer_; }
    MediaTime presentationTimeStamp() const override { return presentationTime_; }
    DictionaryRef copyDictionaryOfAttachments(AttachmentMode) const override { return nullptr; }
    // CLOCK_MONOTONIC nanoseconds at which the frame was dequeued (read by the benchmark).
    uint64_t dequeueNanoseconds() const { return dequeued_; }

private:
    PixelBufferRef pixelBuffer_;
    MediaTime presentationTime_;
    uint64_t dequeued_;
};

}  // namespace lumvex::platform::v4l2
