/*
 * Hands out and cuts off the camera pointer under one mutex, so a detach never falls between the
 * null check and tryRetain.
 */
#include "camera/camera_link.h"

#include "camera/camera_device.h"

namespace lumvex {

Ref<LXCameraDevice> CameraLink::retainCamera() {
    std::lock_guard lock(mutex_);
    if (camera_ == nullptr || !camera_->tryRetain()) return {};
    return Ref<LXCameraDevice>::adopt(camera_);
}

void CameraLink::detach() {
    std::lock_guard lock(mutex_);
    detached_.store(true, std::memory_order_release);
    camera_ = nullptr;
}

}  // namespace lumvex
