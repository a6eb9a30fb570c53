#include "camera/camera_frame_receiver.h"

#include "camera/camera_device.h"

namespace lumvex {

void CameraFrameReceiver::captureOutputDidOutputSampleBuffer(const platform::SampleBufferRef& sampleBuffer) {
    Ref<LXCameraDevice> camera = retainCamera();
    if (!camera) return;
    camera->captureOutputDidOutputSampleBuffer(*this, sampleBuffer);
    // The reference goes last: when the handler released the camera's last reference, teardown
    // runs here, on the delivery thread, after the camera's lock has been given back.
}

}  // namespace lumvex
