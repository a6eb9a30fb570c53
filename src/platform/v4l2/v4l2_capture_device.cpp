#include "platform/v4l2/v4l2_capture_device.h"

#include <algorithm>
#include <cmath>

#include <linux/videodev2.h>

namespace lumvex::platform::v4l2 {
namespace {

constexpr int32_t kAutoExposureManual = V4L2_EXPOSURE_MANUAL;
constexpr int32_t kAutoExposureAuto = V4L2_EXPOSURE_AUTO;
constexpr int32_t kAutoExposureAperturePriority = V4L2_EXPOSURE_APERTURE_PRIORITY;
constexpr int32_t kLedTorch = V4L2_FLASH_LED_MODE_TORCH;
constexpr double kExposureUnitSeconds = 100e-6;  // the absolute exposure time counts 100 us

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

// ---- exposure ----

bool V4L2CaptureDevice::exposureAutomaticValue(int32_t* value) const {
    const ControlInfo* c = controls_.info(CameraControl::AutoExposure);
    if (c == nullptr) return false;
    for (int32_t candidate : {kAutoExposureAperturePriority, kAutoExposureAuto}) {
        if (c->offers(candidate)) {
            *value = candidate;
            return true;
        }
    }
    return false;
}

bool V4L2CaptureDevice::isExposureModeSupported(int32_t mode) const {
    int32_t automatic = 0;
    switch (mode) {
        case 1:
        case 2: return exposureAutomaticValue(&automatic);
        case 3: {
            const ControlInfo* c = controls_.info(CameraControl::AutoExposure);
            return c != nullptr && c->offers(kAutoExposureManual) && controls_.info(CameraControl::ExposureTime);
        }
        default: return false;
    }
}

int32_t V4L2CaptureDevice::exposureMode() const {
    auto value = controls_.read(CameraControl::AutoExposure);
    return value == kAutoExposureManual ? 3 : 2;
}

void V4L2CaptureDevice::setExposureMode(int32_t mode) {
    if (!isExposureModeSupported(mode)) return;
    int32_t automatic = 0;
    if (mode == 3) {
        controls_.write(CameraControl::AutoExposure, kAutoExposureManual);
    } else if (exposureAutomaticValue(&automatic)) {
        controls_.write(CameraControl::AutoExposure, automatic);
    }
}

void V4L2CaptureDevice::setExposureModeCustom(MediaTime duration, float) {
    if (!isExposureModeSupported(3) || !duration.valid) return;
    controls_.write(CameraControl::AutoExposure, kAutoExposureManual);
    const double units = std::round(duration.seconds() / kExposureUnitSeconds);
    const ControlInfo* c = controls_.info(CameraControl::ExposureTime);
    const double clamped = std::clamp(units, static_cast<double>(c->minimum), static_cast<double>(c->maximum));
    controls_.write(CameraControl::ExposureTime, static_cast<int32_t>(clamped));
}

double V4L2CaptureDevice::manualExposureSeconds() const {
    if (controls_.read(CameraControl::AutoExposure) != kAutoExposureManual) return 0;
    auto units = controls_.read(CameraControl::ExposureTime);
    return units ? *units * kExposureUnitSeconds : 0;
}

// ---- focus, white balance ----

bool V4L2CaptureDevice::isFocusModeSupported(int32_t mode) const {
    return (mode == 0 || mode == 2) && controls_.info(CameraControl::FocusAutoContinuous) != nullptr;
}

int32_t V4L2CaptureDevice::focusMode() const {
    return controls_.read(CameraControl::FocusAutoContinuous).value_or(0) != 0 ? 2 : 0;
}

void V4L2CaptureDevice::setFocusMode(int32_t mode) {
    if (isFocusModeSupported(mode)) controls_.write(CameraControl::FocusAutoContinuous, mode == 2 ? 1 : 0);
}

bool V4L2CaptureDevice::isWhiteBalanceModeSupported(int32_t mode) const {
    return (mode == 0 || mode == 2) && controls_.info(CameraControl::WhiteBalanceAuto) != nullptr;
}

int32_t V4L2CaptureDevice::whiteBalanceMode() const {
    return controls_.read(CameraControl::WhiteBalanceAuto).value_or(1) != 0 ? 2 : 0;
}

void V4L2CaptureDevice::setWhiteBalanceMode(int32_t mode) {
    if (isWhiteBalanceModeSupported(mode)) controls_.write(CameraControl::WhiteBalanceAuto, mode == 2 ? 1 : 0);
}

// ---- torch ----

bool V4L2CaptureDevice::isTorchAvailable() const {
    const ControlInfo* c = controls_.info(CameraControl::LedMode);
    return c != nullptr && c->offers(kLedTorch);
}

int32_t V4L2CaptureDevice::torchMode() const {
    return isTorchAvailable() && controls_.read(CameraControl::LedMode) == kLedTorch ? 1 : 0;
}

bool V4L2CaptureDevice::setTorchModeOnWithLevel(float, Error* error) {
    if (isTorchAvailable() && controls_.write(CameraControl::LedMode, kLedTorch)) return true;
    if (error != nullptr) error->description = "The camera has no torch";
    return false;
}

void V4L2CaptureDevice::setTorchMode(int32_t mode) {
    if (isTorchAvailable() && (mode == 0 || mode == 1)) controls_.write(CameraControl::LedMode, mode == 1 ? kLedTorch : 0);
}

// ---- zoom ----

double V4L2CaptureDevice::videoZoomFactor() const {
    const ControlInfo* c = controls_.info(CameraControl::ZoomAbsolute);
    if (c == nullptr || c->minimum <= 0) return 1;
    auto value = controls_.read(CameraControl::ZoomAbsolute);
    return value ? static_cast<double>(*value) / c->minimum : 1;
}

void V4L2CaptureDevice::setVideoZoomFactor(double factor) {
    const ControlInfo* c = controls_.info(CameraControl::ZoomAbsolute);
    if (c == nullptr || c->minimum <= 0 || !(factor >= 1) || factor * c->minimum > c->maximum + 0.5) return;
    controls_.write(CameraControl::ZoomAbsolute, static_cast<int32_t>(std::lround(factor * c->minimum)));
}

bool V4L2CaptureDevice::setCameraControlValue(uint32_t key, int64_t value, Error* error) {
    std::string why;
    if (controls_.writeByKey(key, value, &why)) return true;
    if (error != nullptr) error->description = isDisconnected() ? "The camera is not connected" : why;
    return false;
}

}  // namespace lumvex::platform::v4l2
