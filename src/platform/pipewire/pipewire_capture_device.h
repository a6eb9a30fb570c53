// A camera: a PipeWire Video/Source node. Its unique ID is the node's stable name (node.name),
// which stays the same across runs, daemon restarts and replugging; the live node is followed by
// its object.serial. Formats come from the node's EnumFormat, controls from its PropInfo and Props.
//
// Modes in the platform's numbers, from the node's V4L2-style controls:
//   exposure  2 continuous / 1 automatic once ("Auto Exposure" automatic), 3 custom ("Auto Exposure"
//             manual with "Exposure Time, Absolute"); no locked mode, no bias, no point of interest;
//   focus     2 continuous / 0 locked ("Focus, Automatic Continuous"); no point of interest;
//   white balance 2 continuous / 0 locked ("White Balance, Automatic");
//   zoom      "Zoom, Absolute" divided by its minimum (a camera whose minimum is not above 0 has none);
//   torch     "LED Mode" torch; no flash.
// A camera without such a control reads as a fixed one: exposure and white balance continuous, focus
// locked, zoom 1, torch off.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/camera_platform.h"
#include "platform/pipewire/pipewire_camera_controls.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_device_format.h"

namespace lumvex::platform::pipewire {

class PipeWireCaptureDevice final : public CaptureDevice {
public:
    // Reads the node's formats and controls.
    PipeWireCaptureDevice(std::shared_ptr<PipeWireConnection> connection, const GraphNode& node);

    std::string uniqueID() const override { return uniqueID_; }
    std::string localizedName() const override { return name_; }
    int32_t position() const override { return position_; }

    bool isFlashAvailable() const override { return false; }
    bool isTorchAvailable() const override;
    bool isExposurePointOfInterestSupported() const override { return false; }
    bool isFocusPointOfInterestSupported() const override { return false; }
    bool isExposureModeSupported(int32_t mode) const override;
    bool isFocusModeSupported(int32_t mode) const override;
    bool isWhiteBalanceModeSupported(int32_t mode) const override;

    bool lockForConfiguration(Error* error) override;
    void unlockForConfiguration() override {}

    std::vector<CaptureDeviceFormatRef> formats() const override { return formats_; }
    CaptureDeviceFormatRef activeFormat() const override;
    void setActiveFormat(const CaptureDeviceFormatRef& format) override;
    MediaTime activeVideoMinFrameDuration() const override;
    void setActiveVideoMinFrameDuration(MediaTime duration) override;
    MediaTime activeVideoMaxFrameDuration() const override;
    void setActiveVideoMaxFrameDuration(MediaTime duration) override;

    float minExposureTargetBias() const override { return 0; }
    float maxExposureTargetBias() const override { return 0; }
    int32_t exposureMode() const override;
    void setExposureMode(int32_t mode) override;
    float exposureTargetBias() const override { return 0; }
    void setExposureTargetBias(float) override {}
    void setExposurePointOfInterest(double, double) override {}
    void setExposureModeCustom(MediaTime duration, float iso) override;

    int32_t focusMode() const override;
    void setFocusMode(int32_t mode) override;
    void setFocusPointOfInterest(double, double) override {}
    void setSubjectAreaChangeMonitoringEnabled(bool) override {}

    int32_t whiteBalanceMode() const override;
    void setWhiteBalanceMode(int32_t mode) override;

    int32_t torchMode() const override;
    bool setTorchModeOnWithLevel(float level, Error* error) override;
    void setTorchMode(int32_t mode) override;

    double videoZoomFactor() const override;
    void setVideoZoomFactor(double factor) override;

    // Every control of the node's PropInfo; see PipeWireCameraControls::describeAll.
    std::vector<CameraControlDescription> cameraControls() const override { return controls_.describeAll(); }
    bool cameraControlValue(uint32_t key, int64_t* value) const override { return controls_.readByKey(key, value); }
    bool setCameraControlValue(uint32_t key, int64_t value, Error* error) override;

    // ---- adapter ----
    const std::shared_ptr<PipeWireConnection>& connection() const { return connection_; }
    uint64_t serial() const { return serial_; }
    uint32_t nodeId() const { return nodeId_; }
    // The node is gone (or the daemon): true for the first caller only.
    bool markDisconnected() { return !disconnected_.exchange(true); }
    // Who is told when the camera is lost another way than by its node going (its stream failed):
    // the platform, which posts the disconnection notice. Set once, before the camera is listed.
    void setLostHandler(std::function<void()> handler) { lost_ = std::move(handler); }
    void lost() const {
        if (lost_) lost_();
    }
    bool isDisconnected() const { return disconnected_.load() || !connection_->alive(); }
    // What the platform runs between marking the camera disconnected and posting the notice: each
    // running stream of the camera returns once no frame or photo handler of it runs and none will
    // start, so that no handler of the camera follows the notice. Any thread but a delivery thread.
    using Drain = std::function<void()>;
    uint64_t addDeliveryDrain(Drain drain);
    void removeDeliveryDrain(uint64_t token);
    void drainDeliveries() const;
    // Exposure values for a photo's Exif dictionary, in seconds; 0 when the node does not say.
    double manualExposureSeconds() const;

private:
    bool exposureAutomaticValue(int32_t* value) const;

    std::shared_ptr<PipeWireConnection> connection_;
    const uint64_t serial_;
    const uint32_t nodeId_;
    std::string uniqueID_, name_;
    int32_t position_ = 0;
    PipeWireCameraControls controls_;
    std::vector<CaptureDeviceFormatRef> formats_;
    std::atomic<bool> disconnected_{false};
    std::function<void()> lost_;
    mutable std::mutex drainMutex_;
    std::vector<std::pair<uint64_t, Drain>> drains_;
    uint64_t nextDrain_ = 1;

    mutable std::mutex mutex_;
    CaptureDeviceFormatRef active_;
    MediaTime minFrameDuration_, maxFrameDuration_;
};

}  // namespace lumvex::platform::pipewire
