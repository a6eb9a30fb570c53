// The modes of a camera whose settings are V4L2 controls (a V4L2 node, or a PipeWire node of
// PipeWire's V4L2 source and the like), in the platform's numbers:
//   exposure  2 continuous / 1 automatic once (auto exposure automatic or aperture priority),
//             3 custom (auto exposure manual with the absolute exposure time, in 100 us); no locked
//             mode, no bias, no point of interest;
//   focus     2 continuous / 0 locked (continuous auto focus); no point of interest;
//   white balance 2 continuous / 0 locked (auto white balance);
//   zoom      the absolute zoom divided by its minimum (a camera whose minimum is not above 0 has none);
//   torch     the LED mode's torch; no flash.
// A camera without such a control reads as a fixed one: exposure and white balance continuous,
// focus locked, zoom 1, torch off.
//
// Controls: the adapter's control set (info(Control) with offers(), minimum and maximum; read(Control)
// giving an optional value; write(Control, value)); Control: its enumeration of those controls.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "platform/stream_capture_device.h"

namespace lumvex::platform {

template <typename Controls, typename Control>
class ControlMappedCaptureDevice : public StreamCaptureDevice {
public:
    bool isFlashAvailable() const override { return false; }
    bool isTorchAvailable() const override {
        const auto* c = controls_.info(Control::LedMode);
        return c != nullptr && c->offers(kLedTorch);
    }
    bool isExposurePointOfInterestSupported() const override { return false; }
    bool isFocusPointOfInterestSupported() const override { return false; }

    bool isExposureModeSupported(int32_t mode) const override {
        int32_t automatic = 0;
        switch (mode) {
            case 1:
            case 2: return exposureAutomaticValue(&automatic);
            case 3: {
                const auto* c = controls_.info(Control::AutoExposure);
                return c != nullptr && c->offers(kAutoExposureManual) && controls_.info(Control::ExposureTime);
            }
            default: return false;
        }
    }
    bool isFocusModeSupported(int32_t mode) const override {
        return (mode == 0 || mode == 2) && controls_.info(Control::FocusAutoContinuous) != nullptr;
    }
    bool isWhiteBalanceModeSupported(int32_t mode) const override {
        return (mode == 0 || mode == 2) && controls_.info(Control::WhiteBalanceAuto) != nullptr;
    }

    float minExposureTargetBias() const override { return 0; }
    float maxExposureTargetBias() const override { return 0; }
    int32_t exposureMode() const override {
        return controls_.read(Control::AutoExposure) == kAutoExposureManual ? 3 : 2;
    }
    void setExposureMode(int32_t mode) override {
        if (!isExposureModeSupported(mode)) return;
        int32_t automatic = 0;
        if (mode == 3) {
            controls_.write(Control::AutoExposure, kAutoExposureManual);
        } else if (exposureAutomaticValue(&automatic)) {
            controls_.write(Control::AutoExposure, automatic);
        }
    }
    float exposureTargetBias() const override { return 0; }
    void setExposureTargetBias(float) override {}
    void setExposurePointOfInterest(double, double) override {}
    void setExposureModeCustom(MediaTime duration, float) override {
        if (!isExposureModeSupported(3) || !duration.valid) return;
        controls_.write(Control::AutoExposure, kAutoExposureManual);
        const double units = std::round(duration.seconds() / kExposureUnitSeconds);
        const auto* c = controls_.info(Control::ExposureTime);
        const double clamped = std::clamp(units, static_cast<double>(c->minimum), static_cast<double>(c->maximum));
        controls_.write(Control::ExposureTime, static_cast<int32_t>(clamped));
    }

    int32_t focusMode() const override {
        return controls_.read(Control::FocusAutoContinuous).value_or(0) != 0 ? 2 : 0;
    }
    void setFocusMode(int32_t mode) override {
        if (isFocusModeSupported(mode)) controls_.write(Control::FocusAutoContinuous, mode == 2 ? 1 : 0);
    }
    void setFocusPointOfInterest(double, double) override {}
    void setSubjectAreaChangeMonitoringEnabled(bool) override {}

    int32_t whiteBalanceMode() const override {
        return controls_.read(Control::WhiteBalanceAuto).value_or(1) != 0 ? 2 : 0;
    }
    void setWhiteBalanceMode(int32_t mode) override {
        if (isWhiteBalanceModeSupported(mode)) controls_.write(Control::WhiteBalanceAuto, mode == 2 ? 1 : 0);
    }

    int32_t torchMode() const override {
        return isTorchAvailable() && controls_.read(Control::LedMode) == kLedTorch ? 1 : 0;
    }
    bool setTorchModeOnWithLevel(float, Error* error) override {
        if (isTorchAvailable() && controls_.write(Control::LedMode, kLedTorch)) return true;
        if (error != nullptr) error->description = "The camera has no torch";
        return false;
    }
    void setTorchMode(int32_t mode) override {
        if (isTorchAvailable() && (mode == 0 || mode == 1)) controls_.write(Control::LedMode, mode == 1 ? kLedTorch : 0);
    }

    double videoZoomFactor() const override {
        const auto* c = controls_.info(Control::ZoomAbsolute);
        if (c == nullptr || c->minimum <= 0) return 1;
        auto value = controls_.read(Control::ZoomAbsolute);
        return value ? static_cast<double>(*value) / c->minimum : 1;
    }
    void setVideoZoomFactor(double factor) override {
        const auto* c = controls_.info(Control::ZoomAbsolute);
        if (c == nullptr || c->minimum <= 0 || !(factor >= 1) || factor * c->minimum > c->maximum + 0.5) return;
        controls_.write(Control::ZoomAbsolute, static_cast<int32_t>(std::lround(factor * c->minimum)));
    }

    // The exposure time for a photo's Exif dictionary, in seconds; 0 unless it is set by hand.
    double manualExposureSeconds() const {
        if (controls_.read(Control::AutoExposure) != kAutoExposureManual) return 0;
        auto units = controls_.read(Control::ExposureTime);
        return units ? *units * kExposureUnitSeconds : 0;
    }

protected:
    template <typename... Arguments>
    explicit ControlMappedCaptureDevice(Arguments&&... arguments) : controls_(std::forward<Arguments>(arguments)...) {}

    // V4L2's values: V4L2_EXPOSURE_AUTO, _MANUAL, _APERTURE_PRIORITY, V4L2_FLASH_LED_MODE_TORCH.
    static constexpr int32_t kAutoExposureAuto = 0;
    static constexpr int32_t kAutoExposureManual = 1;
    static constexpr int32_t kAutoExposureAperturePriority = 3;
    static constexpr int32_t kLedTorch = 2;
    static constexpr double kExposureUnitSeconds = 100e-6;  // the absolute exposure time counts 100 us

    Controls controls_;

private:
    bool exposureAutomaticValue(int32_t* value) const {
        const auto* c = controls_.info(Control::AutoExposure);
        if (c == nullptr) return false;
        for (int32_t candidate : {kAutoExposureAperturePriority, kAutoExposureAuto}) {
            if (c->offers(candidate)) {
                *value = candidate;
                return true;
            }
        }
        return false;
    }
};

}  // namespace lumvex::platform
