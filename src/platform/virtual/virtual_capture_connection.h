// The connection between a virtual session's input and one of its outputs: intrinsic-matrix
// delivery and video stabilisation, reported into the device's statistics.
#pragma once

#include <atomic>
#include <memory>

#include "platform/camera_platform.h"
#include "platform/virtual/virtual_capture_device.h"

namespace lumvex::platform::virtualhandset {

class VirtualCaptureConnection final : public CaptureConnection {
public:
    explicit VirtualCaptureConnection(std::shared_ptr<VirtualCaptureDevice> device);

    // The device at the input end.
    const std::shared_ptr<VirtualCaptureDevice>& device() const { return device_; }

    bool isCameraIntrinsicMatrixDeliverySupported() const override { return device_->intrinsicMatrixSupported(); }
    // Enabling a delivery that the device does not support has no effect.
    void setCameraIntrinsicMatrixDeliveryEnabled(bool enabled) override;
    bool isCameraIntrinsicMatrixDeliveryEnabled() const { return intrinsicsEnabled_.load(); }

    // The virtual stabiliser applies the preferred mode when it is 0 (off), 1 (standard) or
    // 2 (cinematic); any other mode (cinematic extended, auto) leaves it off.
    int32_t activeVideoStabilizationMode() const override { return active_.load(); }
    void setPreferredVideoStabilizationMode(int32_t mode) override;
    int32_t preferredVideoStabilizationMode() const { return preferred_.load(); }

private:
    std::shared_ptr<VirtualCaptureDevice> device_;
    std::atomic<bool> intrinsicsEnabled_{false};
    std::atomic<int32_t> preferred_{0};
    std::atomic<int32_t> active_{0};
};

}  // namespace lumvex::platform::virtualhandset
