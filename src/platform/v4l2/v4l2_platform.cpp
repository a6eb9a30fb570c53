#include "platform/v4l2/v4l2_platform.h"

#include <thread>

#include "platform/serial_dispatch_queue.h"

namespace lumvex::platform::v4l2 {

class V4L2CaptureDevice : public CaptureDevice {};

V4L2Platform::V4L2Platform() = default;
V4L2Platform::~V4L2Platform() = default;

int32_t V4L2Platform::authorizationStatusForMediaType(MediaType) { return 1; }

void V4L2Platform::requestAccessForMediaType(MediaType type, std::function<void(bool)> completion) {
    const bool granted = authorizationStatusForMediaType(type) == 3;
    std::thread([completion = std::move(completion), granted] { completion(granted); }).detach();
}

std::vector<CaptureDeviceRef> V4L2Platform::discoverDevices(const std::vector<CaptureDeviceType>&, MediaType,
                                                            int32_t) {
    return {};
}

CaptureDeviceRef V4L2Platform::defaultDeviceWithMediaType(MediaType) { return nullptr; }

CaptureInputRef V4L2Platform::deviceInputWithDevice(const CaptureDeviceRef&, Error* error) {
    if (error != nullptr) error->description = "No capture device is available";
    return nullptr;
}

CaptureSessionRef V4L2Platform::makeCaptureSession() { return nullptr; }
VideoDataOutputRef V4L2Platform::makeVideoDataOutput() { return nullptr; }
PhotoOutputRef V4L2Platform::makePhotoOutput() { return nullptr; }
DispatchQueueRef V4L2Platform::makeSerialQueue(const std::string& label) {
    return std::make_shared<SerialDispatchQueue>(label);
}

}  // namespace lumvex::platform::v4l2
