// A camera: a PipeWire Video/Source node. Its unique ID is the node's stable name (node.name),
// which stays the same across runs, daemon restarts and replugging; the live node is followed by
// its object.serial. Formats come from the node's EnumFormat, controls from its PropInfo and Props.
//
// Modes from the node's V4L2-style controls, as control_mapped_capture_device.h maps them (PipeWire's
// V4L2 source names them "Auto Exposure", "Exposure Time, Absolute", "Focus, Automatic Continuous",
// "White Balance, Automatic", "Zoom, Absolute", "LED Mode").
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/camera_platform.h"
#include "platform/control_mapped_capture_device.h"
#include "platform/delivery_drains.h"
#include "platform/pipewire/pipewire_camera_controls.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_device_format.h"

namespace lumvex::platform::pipewire {

class PipeWireCaptureDevice final : public ControlMappedCaptureDevice<PipeWireCameraControls, CameraControl> {
public:
    // Reads the node's formats and controls.
    PipeWireCaptureDevice(std::shared_ptr<PipeWireConnection> connection, const GraphNode& node);

    std::string uniqueID() const override { return uniqueID_; }
    std::string localizedName() const override { return name_; }
    int32_t position() const override { return position_; }

    bool lockForConfiguration(Error* error) override;
    void unlockForConfiguration() override {}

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
    using Drain = DeliveryDrains::Drain;
    uint64_t addDeliveryDrain(Drain drain) { return drains_.add(std::move(drain)); }
    void removeDeliveryDrain(uint64_t token) { drains_.remove(token); }
    void drainDeliveries() const { drains_.drainAll(); }

private:

    std::shared_ptr<PipeWireConnection> connection_;
    const uint64_t serial_;
    const uint32_t nodeId_;
    std::string uniqueID_, name_;
    int32_t position_ = 0;
    std::atomic<bool> disconnected_{false};
    std::function<void()> lost_;
    DeliveryDrains drains_;
};

}  // namespace lumvex::platform::pipewire
