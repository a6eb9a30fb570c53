// The photo-capture delegate of one camera start. The camera owns it and the photo output holds it
// weakly; it forwards a finished photo only while it can still take a reference to the camera, so a
// photo racing the camera's last release never touches a camera being torn down. Stop, a new start
// and teardown detach it: photos of that session then reach no handler.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/camera_platform.h"

namespace lumvex {

class LXCameraDevice;

class CameraPhotoReceiver final : public platform::PhotoCaptureDelegate {
public:
    explicit CameraPhotoReceiver(LXCameraDevice* camera) : camera_(camera) {}

    void captureOutputDidFinishProcessingPhoto(const platform::PhotoRef& photo,
                                               const platform::Error* error) override;
    void detach();
    bool isDetached() const { return detached_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    LXCameraDevice* camera_;  // null once detached
    std::atomic<bool> detached_{false};
};

}  // namespace lumvex
