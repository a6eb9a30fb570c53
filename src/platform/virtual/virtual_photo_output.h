// The virtual photo output. Photo capture comes later: requests are accepted and nothing is
// delivered yet.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/camera_platform.h"
#include "platform/virtual/virtual_capture_connection.h"

namespace lumvex::platform::virtualhandset {

class VirtualPhotoOutput final : public PhotoOutput {
public:
    CaptureConnectionRef connectionWithMediaType(MediaType type) const override;
    void setHighResolutionCaptureEnabled(bool enabled) override { highResolution_.store(enabled); }
    bool isHighResolutionCaptureEnabled() const { return highResolution_.load(); }
    void capturePhotoWithSettings(const PhotoSettings& settings, std::weak_ptr<PhotoCaptureDelegate> delegate) override;

    void attach(std::shared_ptr<VirtualCaptureConnection> connection);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<VirtualCaptureConnection> connection_;
    std::atomic<bool> highResolution_{false};
};

}  // namespace lumvex::platform::virtualhandset
