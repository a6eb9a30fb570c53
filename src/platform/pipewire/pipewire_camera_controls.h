// A camera node's controls, as PipeWire's V4L2 source offers a webcam's: PropInfo parameters that
// name each control and give its range, and the Props parameter that holds the values. Controls are
// found by their V4L2 id (PipeWire numbers an unmapped V4L2 control SPA_PROP_START_CUSTOM + its id)
// or by the name the kernel driver gives it. Values are read back from the node's Props. A node that
// does not report a control's value there (PipeWire 0.3's own V4L2 source reports none) reads the
// value last set through this process, else the control's default.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/camera_platform.h"
#include "platform/pipewire/pipewire_connection.h"

namespace lumvex::platform::pipewire {

enum class CameraControl {
    AutoExposure,         // menu: 1 manual, 3 aperture priority (automatic), 0 automatic
    ExposureTime,         // integer, units of 100 us
    FocusAutoContinuous,  // boolean
    FocusAbsolute,        // integer, the lens position
    WhiteBalanceAuto,     // boolean
    ZoomAbsolute,         // integer, a ratio of the minimum
    LedMode,              // menu: 0 none, 1 flash, 2 torch
};

struct ControlInfo {
    uint32_t id = 0;
    bool boolean = false;
    int32_t minimum = 0, maximum = 0, step = 1, fallback = 0;
    std::vector<int32_t> choices;  // a menu's values; empty for a range
    std::string name;
    std::vector<CameraControlMenuItem> labels;  // a menu's items, where the node labels them
    bool offers(int32_t value) const;
};

class PipeWireCameraControls {
public:
    PipeWireCameraControls(std::shared_ptr<PipeWireConnection> connection, uint64_t serial);
    // Reads the node's PropInfo.
    void load();

    const ControlInfo* info(CameraControl control) const;

    // Every control of the node's PropInfo (integers, booleans and menus; other value types are
    // left out), keyed by V4L2 control id where the node's property is one, with the values of one
    // read of its Props.
    std::vector<CameraControlDescription> describeAll() const;
    bool readByKey(uint32_t key, int64_t* value) const;
    bool writeByKey(uint32_t key, int64_t value);
    // The node's current value; nothing when it has no such control.
    std::optional<int32_t> read(CameraControl control) const;
    // Sets the value (clamped to the control's range) and waits briefly until the node reports a
    // change. False when the node has no such control or has gone.
    bool write(CameraControl control, int32_t value);

private:
    // The value the node's Props report; nothing when they hold none for the control.
    std::optional<int32_t> reportedValue(const ControlInfo& control) const;
    // The node's Props, by property id, read once.
    std::map<uint32_t, int32_t> reportedValues() const;
    const ControlInfo* infoByKey(uint32_t key) const;
    bool writeInfo(const ControlInfo& control, int32_t value);
    std::optional<int32_t> writtenValue(uint32_t id) const;

    std::shared_ptr<PipeWireConnection> connection_;
    uint64_t serial_;
    std::map<CameraControl, ControlInfo> controls_;
    std::vector<ControlInfo> all_;  // in the node's order
    mutable std::mutex mutex_;
    std::map<uint32_t, int32_t> written_;  // by property id
};

}  // namespace lumvex::platform::pipewire
