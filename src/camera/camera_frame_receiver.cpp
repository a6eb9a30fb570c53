#include "camera/camera_frame_receiver.h"

#include "camera/camera_device.h"

namespace lumvex {

void CameraFrameReceiver::captureOutputDidOutputSampleBuffer(const platform::SampleBufferRef& sampleBuffer) {
    Ref<LXCameraDevice> camera;
    {
        std::lock_guard lock(mutex_);
        if (camera_ == nullptr || !camera_->tryRetain()) return;
        camera = Ref<LXCameraDevice>::adopt(camera_);
    }
    camera->captureOutputDidOutputSampleBuffer(*this, sampleBuffer);
    // The reference goes last: when the handler released the camera's last reference, teardown
    // runs here, on the delivery thread, after the camera's lock has been given back.
}

void CameraFrameReceiver::detach() {
    std::lock_guard lock(mutex_);
    detached_.store(true, std::memory_order_release);
    camera_ = nullptr;
}

}  // namespace lumvex
