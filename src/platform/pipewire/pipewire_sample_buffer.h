// A preview frame from a PipeWire stream: its NV12 pixel buffer, its presentation time and its
// attachments, made in one allocation from the stream's sample memory (the pixel buffer lives inside
// the sample, which the pixel buffer's holders keep), so a frame allocates nothing. When both are
// gone, a stream buffer that the frame wraps goes back to the stream (giveBack).
#pragma once

#include <memory>

#include "platform/camera_platform.h"
#include "platform/nv12_pixel_buffer.h"
#include "platform/sample_memory.h"

namespace lumvex::platform::pipewire {

class PipeWireSampleBuffer final : public SampleBuffer, public std::enable_shared_from_this<PipeWireSampleBuffer> {
public:
    // Called once with owner and item when the frame is done; both are kept alive until then.
    struct GiveBack {
        std::shared_ptr<void> owner;
        std::shared_ptr<void> item;
        void (*call)(void* owner, void* item) = nullptr;
    };

    PipeWireSampleBuffer(const NV12Planes& planes, std::shared_ptr<void> keep, GiveBack giveBack,
                         MediaTime presentationTime, DictionaryRef attachments, uint64_t cycleNanoseconds,
                         uint64_t callbackNanoseconds)
        : pixels_(planes, std::move(keep)),
          giveBack_(std::move(giveBack)),
          presentationTime_(presentationTime),
          attachments_(std::move(attachments)),
          cycle_(cycleNanoseconds),
          callback_(callbackNanoseconds) {}
    ~PipeWireSampleBuffer() override {
        if (giveBack_.call != nullptr) giveBack_.call(giveBack_.owner.get(), giveBack_.item.get());
    }
    PipeWireSampleBuffer(const PipeWireSampleBuffer&) = delete;
    PipeWireSampleBuffer& operator=(const PipeWireSampleBuffer&) = delete;

    PixelBufferRef imageBuffer() const override {
        // Shares the sample's own count: no allocation.
        auto self = std::const_pointer_cast<PipeWireSampleBuffer>(shared_from_this());
        return PixelBufferRef(self, &self->pixels_);
    }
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
    NV12PixelBuffer pixels_;
    GiveBack giveBack_;
    MediaTime presentationTime_;
    DictionaryRef attachments_;
    uint64_t cycle_, callback_;
    uint64_t conversion_ = 0;
};

}  // namespace lumvex::platform::pipewire
