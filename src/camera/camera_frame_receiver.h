// The sample-buffer delegate of one camera start. The camera owns it and the video output holds it
// weakly; it forwards a frame only while it can still take a reference to the camera, so a frame
// racing the camera's last release never touches a camera being torn down. Stop, a new start and
// teardown detach it: a detached receiver forwards nothing more.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/camera_platform.h"

namespace lumvex {

class LXCameraDevice;

class CameraFrameReceiver final : public platform::SampleBufferDelegate {
public:
    explicit CameraFrameReceiver(LXCameraDevice* camera) : camera_(camera) {}

    void captureOutputDidOutputSampleBuffer(const platform::SampleBufferRef& sampleBuffer) override;
    void detach();
    bool isDetached() const { return detached_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    LXCameraDevice* camera_;  // null once detached
    std::atomic<bool> detached_{false};
};

}  // namespace lumvex
