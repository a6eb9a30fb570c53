// The machine's cameras straight from the kernel (V4L2), where no PipeWire daemon runs: the camera
// half of the direct platform (machine_platform.cpp).
//
// Cameras are the capture nodes /dev/video* (LUMVEX_V4L2_DEVICES, a colon-separated list of
// paths, replaces the scan) whose device capabilities hold V4L2_CAP_VIDEO_CAPTURE; metadata-only
// nodes are left out. /dev is watched (inotify) so that a camera plugged in later is found by the
// next discovery.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/camera_platform.h"
#include "platform/notification_center.h"

namespace lumvex::platform::v4l2 {

class V4L2CaptureDevice;
class V4L2Hotplug;

class V4L2Platform final : public CapturePlatform {
public:
    V4L2Platform();
    ~V4L2Platform() override;

    int32_t authorizationStatusForMediaType(MediaType type) override;
    void requestAccessForMediaType(MediaType type, std::function<void(bool)> completion) override;
    std::vector<CaptureDeviceRef> discoverDevices(const std::vector<CaptureDeviceType>& types, MediaType type,
                                                  int32_t position) override;
    CaptureDeviceRef defaultDeviceWithMediaType(MediaType type) override;
    CaptureInputRef deviceInputWithDevice(const CaptureDeviceRef& device, Error* error) override;
    CaptureSessionRef makeCaptureSession() override;
    VideoDataOutputRef makeVideoDataOutput() override;
    PhotoOutputRef makePhotoOutput() override;
    DispatchQueueRef makeSerialQueue(const std::string& label) override;
    NotificationCenter& defaultNotificationCenter() override { return notifications_; }

private:
    BasicNotificationCenter notifications_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<V4L2CaptureDevice>> listed_;  // the latest discovery's order
};

}  // namespace lumvex::platform::v4l2
