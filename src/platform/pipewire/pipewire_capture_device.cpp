/*
 * Presents a PipeWire camera node as a capture device. The constructor does the work in a fixed
 * order: it loads the controls, refreshes the name and position, derives exposure and zoom limits
 * from the controls, and parses the formats with those limits. Later control writes go through the
 * same controls_ object.
 */
#include "platform/pipewire/pipewire_capture_device.h"

#include <spa/param/param.h>

#include <algorithm>
#include <cmath>

namespace lumvex::platform::pipewire {
namespace {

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

// The base is initialised before the members, so it copies connection before connection_ moves it
// away.
PipeWireCaptureDevice::PipeWireCaptureDevice(std::shared_ptr<PipeWireConnection> connection, const GraphNode& node)
    : ControlMappedCaptureDevice(connection, node.serial),
      connection_(std::move(connection)),
      serial_(node.serial),
      nodeId_(node.id),
      uniqueID_(node.property(PW_KEY_NODE_NAME)),
      name_(nameOf(node)),
      position_(positionOf(node)) {
    controls_.load();
    // Reading the controls bound the node, which brought all its properties.
    if (auto full = connection_->nodeBySerial(serial_)) {
        name_ = nameOf(*full);
        position_ = positionOf(*full);
    }
    ControlLimits limits;
    if (const ControlInfo* exposure = controls_.info(CameraControl::ExposureTime)) {
        // The control counts units of 100 us, or 100000 ns: 156 becomes 15600000/1000000000 s,
        // 15.6 ms. The product needs 64 bits, since 32 would overflow above 21474 units.
        limits.minExposureDuration = MediaTime::make(int64_t{exposure->minimum} * 100000, 1000000000);
        limits.maxExposureDuration = MediaTime::make(int64_t{exposure->maximum} * 100000, 1000000000);
    }
    // A minimum of 0 would divide by zero. A range of 100 to 500 gives a factor of 5.
    if (const ControlInfo* zoom = controls_.info(CameraControl::ZoomAbsolute); zoom && zoom->minimum > 0) {
        limits.maxZoomFactor = static_cast<double>(zoom->maximum) / zoom->minimum;
    }
    setFormats(PipeWireDeviceFormat::parse(connection_->enumNodeParams(serial_, SPA_PARAM_EnumFormat, true), limits));
}

// Takes no lock; success only says that the camera is still connected.
bool PipeWireCaptureDevice::lockForConfiguration(Error* error) {
    if (!isDisconnected()) return true;
    if (error != nullptr) error->description = "The camera is no longer connected";
    return false;
}

bool PipeWireCaptureDevice::setCameraControlValue(uint32_t key, int64_t value, Error* error) {
    if (controls_.writeByKey(key, value)) return true;
    if (error != nullptr) {
        // While connected, the second message also covers an unknown key and a value that the
        // control does not offer.
        error->description = isDisconnected() ? "The camera is not connected" : "The camera's node did not take it";
    }
    return false;
}

}  // namespace lumvex::platform::pipewire
