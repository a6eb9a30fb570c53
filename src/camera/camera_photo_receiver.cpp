#include "camera/camera_photo_receiver.h"

#include "camera/camera_device.h"

namespace lumvex {

void CameraPhotoReceiver::captureOutputDidFinishProcessingPhoto(const platform::PhotoRef& photo,
                                                                const platform::Error* error) {
    Ref<LXCameraDevice> camera;
    {
        std::lock_guard lock(mutex_);
        if (camera_ == nullptr || !camera_->tryRetain()) return;
        camera = Ref<LXCameraDevice>::adopt(camera_);
    }
    camera->captureOutputDidFinishProcessingPhoto(*this, photo, error);
    // The reference goes last: when the handler released the camera's last reference, teardown
    // runs here, on the photo thread, after the camera's lock has been given back.
}

void CameraPhotoReceiver::detach() {
    std::lock_guard lock(mutex_);
    detached_.store(true, std::memory_order_release);
    camera_ = nullptr;
}

}  // namespace lumvex
