// A camera: a V4L2 capture node. Its unique ID is "v4l2:" + the bus info + ":" + the card name
// (for USB the bus info holds the port path, so the ID stays across reboots and replugging into the
// same port; the node number never enters it); a second capture node with the same bus info and
// card gets "#2" after it, and so on, in the order of the nodes. The name is the card name; the
// position unspecified (V4L2 does not say where a camera faces).
//
// Modes in the platform's numbers, from the node's controls (v4l2_camera_controls.h), as the
// PipeWire adapter maps the same controls:
//   exposure  2 continuous / 1 automatic once (auto exposure automatic or aperture priority),
//             3 custom (manual, with the absolute exposure time); no locked mode, bias or point;
//   focus     2 continuous / 0 locked (continuous auto focus); no point of interest;
//   white balance 2 continuous / 0 locked (auto white balance);
//   zoom      the absolute zoom over its minimum (none when the minimum is not above 0);
//   torch     the flash LED mode "torch"; no flash.
// Every control the node reports is also listed, read and set by its V4L2 id (cameraControls).
// A camera without such a control reads as a fixed one: exposure and white balance continuous, focus
// locked, zoom 1, torch off.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/camera_platform.h"
#include "platform/v4l2/v4l2_camera_controls.h"
#include "platform/v4l2/v4l2_device_format.h"
#include "platform/v4l2/v4l2_node.h"

namespace lumvex::platform::v4l2 {

class V4L2CaptureDevice final : public CaptureDevice {
public:
    // Reads the formats and controls of the open node fd (which stays the caller's).
    V4L2CaptureDevice(const NodeIdentity& identity, std::string uniqueID, int fd);

    std::string uniqueID() const override { return uniqueID_; }
    std::string localizedName() const override { return identity_.card; }
    int32_t position() const override { return 0; }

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

    std::vector<CameraControlDescription> cameraControls() const override { return controls_.describeAll(); }
    bool cameraControlValue(uint32_t key, int64_t* value) const override { return controls_.readByKey(key, value); }
    bool setCameraControlValue(uint32_t key, int64_t value, Error* error) override;

    // ---- adapter ----
    const NodeIdentity& identity() const { return identity_; }
    const std::string& path() const { return identity_.path; }
    // The node is gone: true for the first caller only.
    bool markDisconnected() { return !disconnected_.exchange(true); }
    bool isDisconnected() const { return disconnected_.load(); }
    // Who is told when the camera's stream finds the node gone (the platform, which posts the
    // disconnection notice). Set once, before the camera is listed.
    void setLostHandler(std::function<void()> handler) { lost_ = std::move(handler); }
    void lost() const {
        if (lost_) lost_();
    }
    // The exposure time for a photo's Exif dictionary, in seconds; 0 unless it is set by hand.
    double manualExposureSeconds() const;

private:
    bool exposureAutomaticValue(int32_t* value) const;

    const NodeIdentity identity_;
    const std::string uniqueID_;
    V4L2CameraControls controls_;
    std::vector<CaptureDeviceFormatRef> formats_;
    std::atomic<bool> disconnected_{false};
    std::function<void()> lost_;

    mutable std::mutex mutex_;
    CaptureDeviceFormatRef active_;
    MediaTime minFrameDuration_, maxFrameDuration_;
};

}  // namespace lumvex::platform::v4l2
