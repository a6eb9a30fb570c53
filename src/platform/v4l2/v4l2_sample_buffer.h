// A preview frame from a V4L2 stream: its NV12 pixel buffer and its presentation time, made in one
// allocation (the pixel buffer lives inside the sample, which the pixel buffer's holders keep). When
// both are gone, the driver's buffer goes back to the stream (giveBack), so an image that wraps the
// driver's memory keeps it for its life.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <new>

#include "platform/camera_platform.h"
#include "platform/nv12_pixel_buffer.h"
#include "platform/sample_memory.h"

namespace lumvex::platform::v4l2 {

class V4L2SampleBuffer final : public SampleBuffer, public std::enable_shared_from_this<V4L2SampleBuffer> {
public:
    // Called once with owner and index when the frame is done; owner is kept alive until then.
    struct GiveBack {
        std::shared_ptr<void> owner;
        void (*call)(void* owner, uint32_t index) = nullptr;
        uint32_t index = 0;
    };

    V4L2SampleBuffer(const NV12Planes& planes, std::shared_ptr<void> keep, GiveBack giveBack, MediaTime presentationTime,
                     uint64_t dequeueNanoseconds)
        : pixels_(planes, std::move(keep)),
          giveBack_(std::move(giveBack)),
          presentationTime_(presentationTime),
          dequeued_(dequeueNanoseconds) {}
    ~V4L2SampleBuffer() override {
        if (giveBack_.call != nullptr) giveBack_.call(giveBack_.owner.get(), giveBack_.index);
    }
    V4L2SampleBuffer(const V4L2SampleBuffer&) = delete;
    V4L2SampleBuffer& operator=(const V4L2SampleBuffer&) = delete;

    PixelBufferRef imageBuffer() const override {
        // Shares the sample's own count: no allocation.
        auto self = std::const_pointer_cast<V4L2SampleBuffer>(shared_from_this());
        return PixelBufferRef(self, &self->pixels_);
    }
    MediaTime presentationTimeStamp() const override { return presentationTime_; }
    DictionaryRef copyDictionaryOfAttachments(AttachmentMode) const override { return nullptr; }
    // CLOCK_MONOTONIC nanoseconds at which the frame was dequeued (read by the benchmark).
    uint64_t dequeueNanoseconds() const { return dequeued_; }

private:
    NV12PixelBuffer pixels_;
    GiveBack giveBack_;
    MediaTime presentationTime_;
    uint64_t dequeued_;
};

using platform::SampleAllocator;
using platform::SampleMemory;

}  // namespace lumvex::platform::v4l2
