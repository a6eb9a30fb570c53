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
        limits.minExposureDuration = MediaTime::make(int64_t{exposure->minimum} * 100000, 1000000000);
        limits.maxExposureDuration = MediaTime::make(int64_t{exposure->maximum} * 100000, 1000000000);
    }
    if (const ControlInfo* zoom = controls_.info(CameraControl::ZoomAbsolute); zoom && zoom->minimum > 0) {
        limits.maxZoomFactor = static_cast<double>(zoom->maximum) / zoom->minimum;
    }
    formats_ = V4L2DeviceFormat::enumerate(fd, limits);
    if (!formats_.empty()) {
        active_ = formats_.front();
        auto rates = active_->videoSupportedFrameRateRanges();
        if (!rates.empty()) minFrameDuration_ = maxFrameDuration_ = rates.front()->minFrameDuration();
    }
}

bool V4L2CaptureDevice::lockForConfiguration(Error* error) {
    if (!isDisconnected()) return true;
    if (error != nullptr) error->description = "The camera is no longer connected";
    return false;
}

CaptureDeviceFormatRef V4L2CaptureDevice::activeFormat() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void V4L2CaptureDevice::setActiveFormat(const CaptureDeviceFormatRef& format) {
    if (std::find(formats_.begin(), formats_.end(), format) == formats_.end()) return;
    std::lock_guard lock(mutex_);
    active_ = format;
    // A rate the new format does not offer gives way to the format's first.
    auto rates = format->videoSupportedFrameRateRanges();
    const double current = minFrameDuration_.valid ? 1.0 / minFrameDuration_.seconds() : 0;
    const bool offered = std::any_of(rates.begin(), rates.end(), [&](const FrameRateRangeRef& r) {
        return std::fabs(r->maxFrameRate() - current) < 1e-6;
    });
    if (!offered && !rates.empty()) minFrameDuration_ = maxFrameDuration_ = rates.front()->minFrameDuration();
}

MediaTime V4L2CaptureDevice::activeVideoMinFrameDuration() const {
    std::lock_guard lock(mutex_);
    return minFrameDuration_;
}

void V4L2CaptureDevice::setActiveVideoMinFrameDuration(MediaTime duration) {
    if (!duration.valid || duration.value <= 0) return;
    std::lock_guard lock(mutex_);
    minFrameDuration_ = duration;
}

MediaTime V4L2CaptureDevice::activeVideoMaxFrameDuration() const {
    std::lock_guard lock(mutex_);
    return maxFrameDuration_;
}

void V4L2CaptureDevice::setActiveVideoMaxFrameDuration(MediaTime duration) {
    if (!duration.valid || duration.value <= 0) return;
    std::lock_guard lock(mutex_);
    maxFrameDuration_ = duration;
}

bool V4L2CaptureDevice::setCameraControlValue(uint32_t key, int64_t value, Error* error) {
    std::string why;
    if (controls_.writeByKey(key, value, &why)) return true;
    if (error != nullptr) error->description = isDisconnected() ? "The camera is not connected" : why;
    return false;
}

}  // namespace lumvex::platform::v4l2
