#include "platform/pipewire/pipewire_capture_device.h"

#include <spa/param/param.h>

#include <algorithm>
#include <cmath>

namespace lumvex::platform::pipewire {
namespace {

constexpr int32_t kAutoExposureManual = 1;
constexpr int32_t kAutoExposureAuto = 0;
constexpr int32_t kAutoExposureAperturePriority = 3;
constexpr int32_t kLedTorch = 2;
constexpr double kExposureUnitSeconds = 100e-6;  // "Exposure Time, Absolute" counts 100 us

std::string nameOf(const GraphNode& node) {
    for (const char* key : {PW_KEY_NODE_DESCRIPTION, PW_KEY_NODE_NICK, PW_KEY_NODE_NAME}) {
        std::string value = node.property(key);
        if (!value.empty()) return value;
    }
    return {};
}

int32_t positionOf(const GraphNode& node) {
    const std::string location = node.property("api.libcamera.location");
    if (location == "front") return 2;
    if (location == "back") return 1;
    return 0;  // external, or not said
}

}  // namespace

PipeWireCaptureDevice::PipeWireCaptureDevice(std::shared_ptr<PipeWireConnection> connection, const GraphNode& node)
    : connection_(std::move(connection)),
      serial_(node.serial),
      nodeId_(node.id),
      uniqueID_(node.property(PW_KEY_NODE_NAME)),
      name_(nameOf(node)),
      position_(positionOf(node)),
      controls_(connection_, node.serial) {
    controls_.load();
    // Reading the controls bound the node, which brought all its properties.
    if (auto full = connection_->nodeBySerial(serial_)) {
        name_ = nameOf(*full);
        position_ = positionOf(*full);
    }
    ControlLimits limits;
    if (const ControlInfo* exposure = controls_.info(CameraControl::ExposureTime)) {
        limits.minExposureDuration = MediaTime::make(int64_t{exposure->minimum} * 100000, 1000000000);
        limits.maxExposureDuration = MediaTime::make(int64_t{exposure->maximum} * 100000, 1000000000);
    }
    if (const ControlInfo* zoom = controls_.info(CameraControl::ZoomAbsolute); zoom && zoom->minimum > 0) {
        limits.maxZoomFactor = static_cast<double>(zoom->maximum) / zoom->minimum;
    }
    formats_ = PipeWireDeviceFormat::parse(connection_->enumNodeParams(serial_, SPA_PARAM_EnumFormat, true), limits);
    if (!formats_.empty()) {
        active_ = formats_.front();
        auto rates = active_->videoSupportedFrameRateRanges();
        if (!rates.empty()) minFrameDuration_ = maxFrameDuration_ = rates.front()->minFrameDuration();
    }
}

bool PipeWireCaptureDevice::lockForConfiguration(Error* error) {
    if (!isDisconnected()) return true;
    if (error != nullptr) error->description = "The camera is no longer connected";
    return false;
}

CaptureDeviceFormatRef PipeWireCaptureDevice::activeFormat() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void PipeWireCaptureDevice::setActiveFormat(const CaptureDeviceFormatRef& format) {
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

MediaTime PipeWireCaptureDevice::activeVideoMinFrameDuration() const {
    std::lock_guard lock(mutex_);
    return minFrameDuration_;
}

void PipeWireCaptureDevice::setActiveVideoMinFrameDuration(MediaTime duration) {
    if (!duration.valid || duration.value <= 0) return;
    std::lock_guard lock(mutex_);
    minFrameDuration_ = duration;
}

MediaTime PipeWireCaptureDevice::activeVideoMaxFrameDuration() const {
    std::lock_guard lock(mutex_);
    return maxFrameDuration_;
}

void PipeWireCaptureDevice::setActiveVideoMaxFrameDuration(MediaTime duration) {
    if (!duration.valid || duration.value <= 0) return;
    std::lock_guard lock(mutex_);
    maxFrameDuration_ = duration;
}

uint64_t PipeWireCaptureDevice::addDeliveryDrain(Drain drain) {
    std::lock_guard lock(drainMutex_);
    drains_.emplace_back(nextDrain_, std::move(drain));
    return nextDrain_++;
}

void PipeWireCaptureDevice::removeDeliveryDrain(uint64_t token) {
    std::lock_guard lock(drainMutex_);
    drains_.erase(std::remove_if(drains_.begin(), drains_.end(), [&](const auto& d) { return d.first == token; }),
                  drains_.end());
}

void PipeWireCaptureDevice::drainDeliveries() const {
    std::vector<std::pair<uint64_t, Drain>> drains;
    {
        std::lock_guard lock(drainMutex_);
        drains = drains_;
    }
    for (const auto& d : drains) d.second();
}

// ---- exposure ----

bool PipeWireCaptureDevice::exposureAutomaticValue(int32_t* value) const {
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

bool PipeWireCaptureDevice::isExposureModeSupported(int32_t mode) const {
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

int32_t PipeWireCaptureDevice::exposureMode() const {
    auto value = controls_.read(CameraControl::AutoExposure);
    return value == kAutoExposureManual ? 3 : 2;
}

void PipeWireCaptureDevice::setExposureMode(int32_t mode) {
    if (!isExposureModeSupported(mode)) return;
    int32_t automatic = 0;
    if (mode == 3) {
        controls_.write(CameraControl::AutoExposure, kAutoExposureManual);
    } else if (exposureAutomaticValue(&automatic)) {
        controls_.write(CameraControl::AutoExposure, automatic);
    }
}

void PipeWireCaptureDevice::setExposureModeCustom(MediaTime duration, float) {
    if (!isExposureModeSupported(3) || !duration.valid) return;
    controls_.write(CameraControl::AutoExposure, kAutoExposureManual);
    const double units = std::round(duration.seconds() / kExposureUnitSeconds);
    const ControlInfo* c = controls_.info(CameraControl::ExposureTime);
    const double clamped = std::clamp(units, static_cast<double>(c->minimum), static_cast<double>(c->maximum));
    controls_.write(CameraControl::ExposureTime, static_cast<int32_t>(clamped));
}

double PipeWireCaptureDevice::manualExposureSeconds() const {
    if (controls_.read(CameraControl::AutoExposure) != kAutoExposureManual) return 0;
    auto units = controls_.read(CameraControl::ExposureTime);
    return units ? *units * kExposureUnitSeconds : 0;
}

// ---- focus, white balance ----

bool PipeWireCaptureDevice::isFocusModeSupported(int32_t mode) const {
    return (mode == 0 || mode == 2) && controls_.info(CameraControl::FocusAutoContinuous) != nullptr;
}

int32_t PipeWireCaptureDevice::focusMode() const {
    return controls_.read(CameraControl::FocusAutoContinuous).value_or(0) != 0 ? 2 : 0;
}

void PipeWireCaptureDevice::setFocusMode(int32_t mode) {
    if (isFocusModeSupported(mode)) controls_.write(CameraControl::FocusAutoContinuous, mode == 2 ? 1 : 0);
}

bool PipeWireCaptureDevice::isWhiteBalanceModeSupported(int32_t mode) const {
    return (mode == 0 || mode == 2) && controls_.info(CameraControl::WhiteBalanceAuto) != nullptr;
}

int32_t PipeWireCaptureDevice::whiteBalanceMode() const {
    return controls_.read(CameraControl::WhiteBalanceAuto).value_or(1) != 0 ? 2 : 0;
}

void PipeWireCaptureDevice::setWhiteBalanceMode(int32_t mode) {
    if (isWhiteBalanceModeSupported(mode)) controls_.write(CameraControl::WhiteBalanceAuto, mode == 2 ? 1 : 0);
}

// ---- torch ----

bool PipeWireCaptureDevice::isTorchAvailable() const {
    const ControlInfo* c = controls_.info(CameraControl::LedMode);
    return c != nullptr && c->offers(kLedTorch);
}

int32_t PipeWireCaptureDevice::torchMode() const {
    return isTorchAvailable() && controls_.read(CameraControl::LedMode) == kLedTorch ? 1 : 0;
}

bool PipeWireCaptureDevice::setTorchModeOnWithLevel(float, Error* error) {
    if (isTorchAvailable() && controls_.write(CameraControl::LedMode, kLedTorch)) return true;
    if (error != nullptr) error->description = "The camera has no torch";
    return false;
}

void PipeWireCaptureDevice::setTorchMode(int32_t mode) {
    if (isTorchAvailable() && (mode == 0 || mode == 1)) controls_.write(CameraControl::LedMode, mode == 1 ? kLedTorch : 0);
}

// ---- zoom ----

double PipeWireCaptureDevice::videoZoomFactor() const {
    const ControlInfo* c = controls_.info(CameraControl::ZoomAbsolute);
    if (c == nullptr || c->minimum <= 0) return 1;
    auto value = controls_.read(CameraControl::ZoomAbsolute);
    return value ? static_cast<double>(*value) / c->minimum : 1;
}

void PipeWireCaptureDevice::setVideoZoomFactor(double factor) {
    const ControlInfo* c = controls_.info(CameraControl::ZoomAbsolute);
    if (c == nullptr || c->minimum <= 0 || !(factor >= 1) || factor * c->minimum > c->maximum + 0.5) return;
    controls_.write(CameraControl::ZoomAbsolute, static_cast<int32_t>(std::lround(factor * c->minimum)));
}

bool PipeWireCaptureDevice::setCameraControlValue(uint32_t key, int64_t value, Error* error) {
    if (controls_.writeByKey(key, value)) return true;
    if (error != nullptr) {
        error->description = isDisconnected() ? "The camera is not connected" : "The camera's node did not take it";
    }
    return false;
}

}  // namespace lumvex::platform::pipewire
