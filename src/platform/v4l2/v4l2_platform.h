// The machine's cameras straight from the kernel (V4L2), where no PipeWire daemon runs: the camera
// half of the direct platform (machine_platform.cpp).
//
// Cameras are the nodes /dev/video* in the order of their numbers (LUMVEX_V4L2_DEVICES, a
// colon-separated list of paths, replaces the scan; the first discovery logs "Lumvex: V4L2 nodes
// from LUMVEX_V4L2_DEVICES: <list>") whose device capabilities hold V4L2_CAP_VIDEO_CAPTURE and
// streaming; metadata-only and output nodes are left out. Every discovery looks at the nodes
// afresh, so a camera plugged in later is in the next one; a listed camera keeps its object while
// its node stays. The default camera is the first.
//
// A camera whose node goes (unplugged) posts its disconnection notice once, on a thread of the
// platform's: when its stream finds the node gone, when /dev loses the node (watched with inotify
// while the nodes are those of /dev) or when a discovery no longer finds it. A frame or photo
// handler of the camera that runs then finishes before the notice, and none runs after it.
//
// Permissions: authorized when a capture node opens; denied when a node answers EACCES or EPERM
// and none opens (logged once per node: "Lumvex Error: V4L2 node <path> cannot be opened:
// permission denied (the user is not in the video group)"); restricted when there is no node.
// Requests answer at once with that, on another thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/camera_platform.h"
#include "platform/directory_watch.h"
#include "platform/notification_center.h"
#include "platform/serial_dispatch_queue.h"

namespace lumvex::platform::v4l2 {

class V4L2CaptureDevice;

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
    void postDisconnection(const std::weak_ptr<V4L2CaptureDevice>& device);
    void reportDenied(const std::string& path);

    BasicNotificationCenter notifications_;
    std::unique_ptr<SerialDispatchQueue> notices_;

    std::mutex mutex_;
    std::vector<std::shared_ptr<V4L2CaptureDevice>> listed_;  // the latest discovery's order
    std::set<std::string> reportedDenied_;
    bool reportedEnvironment_ = false;
    bool reportedNone_ = false;

    // The watch of /dev: a node that goes takes its camera with it, and every node coming or going
    // tells cameras. None when LUMVEX_V4L2_DEVICES names the nodes.
    std::unique_ptr<DirectoryWatch> watch_;
};

}  // namespace lumvex::platform::v4l2
