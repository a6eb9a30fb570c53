/*
 * Holds the settings of one connection and mirrors its stabilisation modes into the device's
 * statistics.
 */
#include "platform/virtual/virtual_capture_connection.h"

namespace lumvex::platform::virtualhandset {

VirtualCaptureConnection::VirtualCaptureConnection(std::shared_ptr<VirtualCaptureDevice> device)
    : device_(std::move(device)) {}

void VirtualCaptureConnection::setCameraIntrinsicMatrixDeliveryEnabled(bool enabled) {
    // Support is checked here, so the flag can be true only for a device that delivers the matrix.
    intrinsicsEnabled_.store(enabled && device_->intrinsicMatrixSupported());
}

void VirtualCaptureConnection::setPreferredVideoStabilizationMode(int32_t mode) {
    int32_t active = mode >= 0 && mode <= 2 ? mode : 0;
    // Mode 3 is kept as preferred 3 with active 0.
    preferred_.store(mode);
    active_.store(active);
    device_->updateStatistics([&](LXVirtualCameraStatistics& s) {
        s.preferredVideoStabilizationMode = mode;
        s.activeVideoStabilizationMode = active;
    });
}

}  // namespace lumvex::platform::virtualhandset
