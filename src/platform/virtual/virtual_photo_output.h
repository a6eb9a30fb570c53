// The virtual photo output. While its session runs, each capture request records the device's
// exposure at that moment and, after the device's photo delay, delivers a painted photo to the
// delegate on a thread of the output's own ("Lumvex photo"). Requests outside a running session
// take no photo, as hardware refuses them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/camera_platform.h"
#include "platform/virtual/virtual_capture_connection.h"
#include "platform/virtual/virtual_dispatch_queue.h"

namespace lumvex::platform::virtualhandset {

class VirtualPhotoOutput final : public PhotoOutput {
public:
    VirtualPhotoOutput() = default;
    // Photos not yet delivered are dropped. Waits for a delivery in progress, unless the last
    // reference goes on the photo thread itself (from inside a delivery): that thread then ends on
    // its own once the delivery returns.
    ~VirtualPhotoOutput() override;
    VirtualPhotoOutput(const VirtualPhotoOutput&) = delete;
    VirtualPhotoOutput& operator=(const VirtualPhotoOutput&) = delete;

    CaptureConnectionRef connectionWithMediaType(MediaType type) const override;
    void setHighResolutionCaptureEnabled(bool enabled) override { highResolution_.store(enabled); }
    bool isHighResolutionCaptureEnabled() const { return highResolution_.load(); }
    void capturePhotoWithSettings(const PhotoSettings& settings, std::weak_ptr<PhotoCaptureDelegate> delegate) override;

    void attach(std::shared_ptr<VirtualCaptureConnection> connection);
    // The session tells the output whether it runs; photos already requested are still delivered.
    void setSessionRunning(bool running);

    static constexpr const char* kThreadLabel = "Lumvex photo";

private:
    // What the output and its pending photos share: a closed output cuts their delay short.
    struct Shutter {
        std::mutex mutex;
        std::condition_variable closed;
        bool isClosed = false;
    };

    mutable std::mutex mutex_;
    std::shared_ptr<VirtualCaptureConnection> connection_;
    bool sessionRunning_ = false;
    std::atomic<bool> highResolution_{false};
    std::shared_ptr<Shutter> shutter_ = std::make_shared<Shutter>();
    std::unique_ptr<VirtualDispatchQueue> queue_;  // made at the first photo
};

}  // namespace lumvex::platform::virtualhandset
