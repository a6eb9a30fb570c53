// A simulated capture device: a description (identity, capabilities, formats) and the state that
// the controls change and that frames and photos show.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumvex_virtual.h"
#include "platform/camera_platform.h"
#include "platform/virtual/virtual_failures.h"

namespace lumvex::platform::virtualhandset {

// One span of frame rates, fixed once constructed.
class VirtualFrameRateRange final : public FrameRateRange {
public:
    explicit VirtualFrameRateRange(const LXVirtualFrameRateRange& range);
    double maxFrameRate() const override { return maxFrameRate_; }
    MediaTime minFrameDuration() const override { return minFrameDuration_; }
    double minFrameRate() const override { return minFrameRate_; }

private:
    double minFrameRate_;
    double maxFrameRate_;
    // Derived from the maximum rate, since the fastest rate has the shortest frame: 60 gives 1/60.
    MediaTime minFrameDuration_;
};

// An immutable format: nothing changes after construction, so the device can hand out shared
// pointers to it and read it without locking.
class VirtualCaptureDeviceFormat final : public CaptureDeviceFormat {
public:
    explicit VirtualCaptureDeviceFormat(const LXVirtualCameraFormat& format);
    Dimensions videoDimensions() const override { return {description_.width, description_.height}; }
    // Photos have their own dimensions, separate from the video size of the same format.
    Dimensions highResolutionStillImageDimensions() const override {
        return {description_.stillWidth, description_.stillHeight};
    }
    std::vector<FrameRateRangeRef> videoSupportedFrameRateRanges() const override { return ranges_; }
    float videoFieldOfView() const override { return description_.fieldOfView; }
    float minISO() const override { return description_.minISO; }
    float maxISO() const override { return description_.maxISO; }
    MediaTime minExposureDuration() const override;
    MediaTime maxExposureDuration() const override;
    double videoMaxZoomFactor() const override { return description_.maxZoomFactor; }
    // The same for each format and unaffected by the device's setPixelFormat.
    uint32_t sourcePixelFormat() const override { return kPixelFormat420f; }

    // The reference is valid only as long as the format object, which the device keeps alive
    // through formats_.
    const LXVirtualCameraFormat& description() const { return description_; }

private:
    LXVirtualCameraFormat description_;
    // Built from the description's ranges in their order; the first one supplies the frame
    // duration when the format becomes active.
    std::vector<FrameRateRangeRef> ranges_;
};

// The description, names and format list are fixed after construction and read without locking.
// The mutex guards the state, counters, control values and session callback, while the frame
// production settings are separate atomics. The camera setters silently ignore changes made
// without a configuration lock, except setTorchModeOnWithLevel and setCameraControlValue, which
// return an error.
class VirtualCaptureDevice final : public CaptureDevice {
public:
    VirtualCaptureDevice(const LXVirtualCameraDescription& description,
                         std::shared_ptr<VirtualFailures> failures);

    std::string uniqueID() const override { return uniqueID_; }
    std::string localizedName() const override { return name_; }
    int32_t position() const override { return description_.position; }

    bool isFlashAvailable() const override { return description_.flashAvailable; }
    bool isTorchAvailable() const override { return description_.torchAvailable; }
    bool isExposurePointOfInterestSupported() const override { return description_.exposurePointSupported; }
    bool isFocusPointOfInterestSupported() const override { return description_.focusPointSupported; }
    bool isExposureModeSupported(int32_t mode) const override { return supports(description_.exposureModes, mode); }
    bool isFocusModeSupported(int32_t mode) const override { return supports(description_.focusModes, mode); }
    bool isWhiteBalanceModeSupported(int32_t mode) const override {
        return supports(description_.whiteBalanceModes, mode);
    }

    // Each successful call needs one unlockForConfiguration; calls may nest. This lock gates
    // changes but does not exclude other threads, which is the mutex's job.
    bool lockForConfiguration(Error* error) override;
    void unlockForConfiguration() override;

    // setActiveFormat compares pointers, so pass it an element of this list rather than a rebuilt
    // equivalent.
    std::vector<CaptureDeviceFormatRef> formats() const override { return formats_; }
    CaptureDeviceFormatRef activeFormat() const override;
    void setActiveFormat(const CaptureDeviceFormatRef& format) override;
    MediaTime activeVideoMinFrameDuration() const override;
    void setActiveVideoMinFrameDuration(MediaTime duration) override;
    MediaTime activeVideoMaxFrameDuration() const override;
    void setActiveVideoMaxFrameDuration(MediaTime duration) override;

    float minExposureTargetBias() const override { return description_.minExposureBias; }
    float maxExposureTargetBias() const override { return description_.maxExposureBias; }
    int32_t exposureMode() const override;
    void setExposureMode(int32_t mode) override;
    float exposureTargetBias() const override;
    void setExposureTargetBias(float bias) override;
    void setExposurePointOfInterest(double x, double y) override;
    void setExposureModeCustom(MediaTime duration, float iso) override;

    int32_t focusMode() const override;
    void setFocusMode(int32_t mode) override;
    void setFocusPointOfInterest(double x, double y) override;
    void setSubjectAreaChangeMonitoringEnabled(bool enabled) override;

    int32_t whiteBalanceMode() const override;
    void setWhiteBalanceMode(int32_t mode) override;

    int32_t torchMode() const override;
    bool setTorchModeOnWithLevel(float level, Error* error) override;
    void setTorchMode(int32_t mode) override;

    double videoZoomFactor() const override;
    void setVideoZoomFactor(double factor) override;

    // The virtual controls (lumvex_virtual.h lists them), then the camera's own from
    // LXVirtualCameraSetControls.
    std::vector<CameraControlDescription> cameraControls() const override;
    // Returns false, leaving value untouched, when the key is not in the current list; value must
    // not be null otherwise.
    bool cameraControlValue(uint32_t key, int64_t* value) const override;
    bool setCameraControlValue(uint32_t key, int64_t value, Error* error) override;
    // Replaces the camera's own controls (values start at their defaults); false, nothing changed,
    // when a key is one of the virtual controls' or repeated.
    bool setOwnControls(std::vector<CameraControlDescription> controls);

    // ---- the virtual handset's own view ----
    bool intrinsicMatrixSupported() const { return description_.intrinsicMatrixSupported; }
    // The description of the format at index; false outside the list.
    bool formatDescription(int32_t index, LXVirtualCameraFormat& format) const;
    LXVirtualCameraState state() const;
    // Meant for the handset's side: it bypasses the configuration lock that the setters require.
    void setState(const LXVirtualCameraState& state);
    const std::shared_ptr<VirtualFailures>& failures() const { return failures_; }

    // Frame production settings and counters (the session reads and updates them).
    uint32_t pixelFormat() const { return pixelFormat_.load(); }
    void setPixelFormat(uint32_t format) { pixelFormat_.store(format); }
    int32_t photoDelayMilliseconds() const { return photoDelay_.load(); }
    void setPhotoDelayMilliseconds(int32_t ms) { photoDelay_.store(ms); }
    LXVirtualExif exifContent() const { return exifContent_.load(); }
    void setExifContent(LXVirtualExif content) { exifContent_.store(content); }
    LXVirtualCameraStatistics statistics() const;
    // The running session registers how the platform ends it on its own; null unregisters.
    void setSessionEnder(std::function<void()> ender);
    // Ends the running session, if any, as the platform would.
    bool endSession();
    // Applies a change to the counters under the device's lock.
    template <typename F>
    void updateStatistics(F&& change) {
        // The callable runs with the mutex held, so it must be short and must not call device
        // methods that lock, such as state(), or it would deadlock.
        std::lock_guard lock(mutex_);
        change(statistics_);
    }

private:
    // Bit n of the mask stands for mode n: a mask of 5 allows modes 0 and 2. The range test comes
    // first because shifting by a negative amount or by 32 or more is undefined.
    static bool supports(uint32_t mask, int32_t mode) {
        return mode >= 0 && mode < 32 && (mask & (1u << mode)) != 0;
    }
    std::vector<CameraControlDescription> builtInControlsLocked() const;
    // True while a configuration lock is held; changes made without it are ignored.
    bool lockedLocked() const { return state_.configurationLocked; }

    // Its string and format pointers are cleared by the constructor; use uniqueID_, name_ and
    // formats_ instead.
    LXVirtualCameraDescription description_;
    std::string uniqueID_;
    std::string name_;
    std::vector<CaptureDeviceFormatRef> formats_;
    std::shared_ptr<VirtualFailures> failures_;

    // Mutable so that const getters can lock it. It is not recursive, hence the Locked suffix on
    // helpers that expect it to be held already.
    mutable std::mutex mutex_;
    // A key appears here only after a write; until then the control reads as its default.
    std::map<uint32_t, int64_t> controlValues_;  // stored controls: by key
    std::vector<CameraControlDescription> ownControls_;
    LXVirtualCameraState state_{};
    LXVirtualCameraStatistics statistics_{};
    // Number of configuration locks not yet released; state_.configurationLocked is true exactly
    // while it is above zero.
    int32_t lockDepth_ = 0;
    std::function<void()> sessionEnder_;
    // These three are atomics, so reading them does not wait for the mutex, but they are not
    // updated together as a group.
    std::atomic<uint32_t> pixelFormat_{kPixelFormat420f};
    std::atomic<int32_t> photoDelay_{50};
    std::atomic<LXVirtualExif> exifContent_{LXVirtualExifFull};
};

}  // namespace lumvex::platform::virtualhandset
