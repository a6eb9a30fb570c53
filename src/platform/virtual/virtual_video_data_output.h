// The virtual video data output: where a session's frames go (delegate and queue), in which pixel
// format they were asked for, and whether late frames are dropped.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/camera_platform.h"
#include "platform/virtual/virtual_capture_connection.h"
#include "platform/virtual/virtual_dispatch_queue.h"

namespace lumvex::platform::virtualhandset {

class VirtualVideoDataOutput final : public VideoDataOutput {
public:
    CaptureConnectionRef connectionWithMediaType(MediaType type) const override;
    // The virtual camera's pixel format is set through LXVirtualCameraSetPixelFormat; the format
    // asked for here is kept but does not convert frames.
    void setVideoSettings(uint32_t pixelFormat) override { pixelFormat_.store(pixelFormat); }
    void setAlwaysDiscardsLateVideoFrames(bool discard) override { discardsLate_.store(discard); }
    void setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate, DispatchQueueRef queue) override;

    struct Target {
        std::weak_ptr<SampleBufferDelegate> delegate;
        std::shared_ptr<VirtualDispatchQueue> queue;
    };
    Target target() const;
    bool alwaysDiscardsLateVideoFrames() const { return discardsLate_.load(); }
    uint32_t videoSettingsPixelFormat() const { return pixelFormat_.load(); }

    // Joins the output to a session's input; before that it has no connection.
    void attach(std::shared_ptr<VirtualCaptureConnection> connection);
    std::shared_ptr<VirtualCaptureConnection> connection() const;

private:
    mutable std::mutex mutex_;
    Target target_;
    std::shared_ptr<VirtualCaptureConnection> connection_;
    std::atomic<uint32_t> pixelFormat_{kPixelFormat420f};
    std::atomic<bool> discardsLate_{true};
};

}  // namespace lumvex::platform::virtualhandset
