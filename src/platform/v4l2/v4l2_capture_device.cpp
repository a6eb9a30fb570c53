/*
 * Builds a camera from an open node, turning its control ranges into limits for its formats, and
 * passes control writes on with an error text.
 */
#include "platform/v4l2/v4l2_capture_device.h"

#include <algorithm>
#include <cmath>

#include <linux/videodev2.h>

namespace lumvex::platform::v4l2 {
namespace {

}  // namespace

V4L2CaptureDevice::V4L2CaptureDevice(const NodeIdentity& identity, std::string uniqueID, int fd)
    : identity_(identity), uniqueID_(std::move(uniqueID)) {
    controls_.load(fd, identity.path);
    ControlLimits limits;
    if (const ControlInfo* exposure = controls_.info(CameraControl::ExposureTime)) {
        // The control counts units of 100 us, or 100000 ns: 50 becomes 5000000 / 1000000000, which
        // is 5 ms. The product is 64-bit because 30000 units already exceed 32 bits.
        limits.minExposureDuration = MediaTime::make(int64_t{exposure->minimum} * 100000, 1000000000);
        limits.maxExposureDuration = MediaTime::make(int64_t{exposure->maximum} * 100000, 1000000000);
    }
    // A positive minimum is needed as the divisor; 100 to 400 gives a factor of 4.
    if (const ControlInfo* zoom = controls_.info(CameraControl::ZoomAbsolute); zoom && zoom->minimum > 0) {
        limits.maxZoomFactor = static_cast<double>(zoom->maximum) / zoom->minimum;
    }
    setFormats(V4L2DeviceFormat::enumerate(fd, limits));
}

// Nothing is locked; this only checks the connection.
bool V4L2CaptureDevice::lockForConfiguration(Error* error) {
    if (!isDisconnected()) return true;
    if (error != nullptr) error->description = "The camera is no longer connected";
    return false;
}

bool V4L2CaptureDevice::setCameraControlValue(uint32_t key, int64_t value, Error* error) {
    std::string why;
    if (controls_.writeByKey(key, value, &why)) return true;
    if (error != nullptr) error->description = isDisconnected() ? "The camera is not connected" : why;
    return false;
}

}  // namespace lumvex::platform::v4l2
