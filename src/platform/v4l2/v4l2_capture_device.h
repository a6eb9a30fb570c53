// A camera: a V4L2 capture node. Its unique ID is "v4l2:" + the bus info + ":" + the card name
// (for USB the bus info holds the port path, so the ID stays across reboots and replugging into the
// same port; the node number never enters it); a second capture node with the same bus info and
// card gets "#2" after it, and so on, in the order of the nodes. The name is the card name; the
// position unspecified (V4L2 does not say where a camera faces).
//
// Modes from the node's controls (v4l2_camera_controls.h), as control_mapped_capture_device.h maps
// them, the same as for PipeWire's cameras.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/camera_platform.h"
#include "platform/control_mapped_capture_device.h"
#include "platform/delivery_drains.h"
#include "platform/v4l2/v4l2_camera_controls.h"
#include "platform/v4l2/v4l2_device_format.h"
#include "platform/v4l2/v4l2_node.h"

namespace lumvex::platform::v4l2 {

class V4L2CaptureDevice final : public ControlMappedCaptureDevice<V4L2CameraControls, CameraControl> {
public:
    // Reads the formats and controls of the open node fd (which stays the caller's).
    V4L2CaptureDevice(const NodeIdentity& identity, std::string uniqueID, int fd);

    std::string uniqueID() const override { return uniqueID_; }
    std::string localizedName() const override { return identity_.card; }
    int32_t position() const override { return 0; }

    bool lockForConfiguration(Error* error) override;
    void unlockForConfiguration() override {}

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
    // What the platform runs between marking the camera disconnected and posting the notice
    // (delivery_drains.h): each running stream of the camera returns once no frame or photo handler
    // of it runs and none will start. Any thread but a delivery thread.
    using Drain = DeliveryDrains::Drain;
    uint64_t addDeliveryDrain(Drain drain) { return drains_.add(std::move(drain)); }
    void removeDeliveryDrain(uint64_t token) { drains_.remove(token); }
    void drainDeliveries() const { drains_.drainAll(); }

private:

    const NodeIdentity identity_;
    const std::string uniqueID_;
    std::atomic<bool> disconnected_{false};
    std::function<void()> lost_;
    DeliveryDrains drains_;
};

}  // namespace lumvex::platform::v4l2
