#include "camera/camera_photo_receiver.h"

#include "camera/camera_device.h"

namespace lumvex {

void CameraPhotoReceiver::captureOutputDidFinishProcessingPhoto(const platform::PhotoRef& photo,
                                                                const platform::Error* error) {
    Ref<LXCameraDevice> camera = retainCamera();
    if (!camera) return;
    camera->captureOutputDidFinishProcessingPhoto(*this, photo, error);
    // The reference goes last: when the handler released the camera's last reference, teardown
    // runs here, on the photo thread, after the camera's lock has been given back.
}

}  // namespace lumvex
