// The link from a platform delegate of one camera start (frames, photos) back to its camera. The
// camera owns the delegate and the platform output holds it weakly; the link hands out the camera
// only while it can still take a reference to it, so a delivery racing the camera's last release
// never touches a camera being torn down. Stop, a new start and teardown detach it: a detached link
// hands out nothing more.
#pragma once

#include <atomic>
#include <mutex>

#include "host/object.h"

namespace lumvex {

class LXCameraDevice;

class CameraLink {
public:
    explicit CameraLink(LXCameraDevice* camera) : camera_(camera) {}

    // A reference to the camera, or null once detached or once the camera's teardown has begun.
    Ref<LXCameraDevice> retainCamera();
    void detach();
    bool isDetached() const { return detached_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    LXCameraDevice* camera_;  // null once detached
    std::atomic<bool> detached_{false};
};

}  // namespace lumvex
