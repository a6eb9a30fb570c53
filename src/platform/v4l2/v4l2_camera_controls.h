// A V4L2 camera's controls: VIDIOC_QUERYCTRL and VIDIOC_QUERYMENU name each control and give its
// range; VIDIOC_G_CTRL and VIDIOC_S_CTRL read and write its value, which is always read back from
// the driver. Controls are read once, when the camera is found; each later read or write opens the
// node for the call (a camera holds no descriptor while it is not streaming).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/camera_platform.h"

namespace lumvex::platform::v4l2 {

enum class CameraControl {
    AutoExposure,         // V4L2_CID_EXPOSURE_AUTO, menu: 0 automatic, 1 manual, 3 aperture priority
    ExposureTime,         // V4L2_CID_EXPOSURE_ABSOLUTE, units of 100 us
    FocusAutoContinuous,  // V4L2_CID_FOCUS_AUTO, boolean
    WhiteBalanceAuto,     // V4L2_CID_AUTO_WHITE_BALANCE, boolean
    ZoomAbsolute,         // V4L2_CID_ZOOM_ABSOLUTE
    LedMode,              // V4L2_CID_FLASH_LED_MODE, menu: 0 none, 1 flash, 2 torch
};

struct ControlInfo {
    uint32_t id = 0;
    int32_t minimum = 0, maximum = 0, step = 1, fallback = 0;
    std::vector<int32_t> choices;  // a menu's values; empty for a range
    bool offers(int32_t value) const;
};

class V4L2CameraControls {
public:
    // Reads the controls of the open node fd; path is where later reads and writes open it.
    void load(int fd, const std::string& path);

    const ControlInfo* info(CameraControl control) const;
    // The driver's current value; nothing when it has no such control or cannot be read.
    std::optional<int32_t> read(CameraControl control) const;
    // Sets the value (clamped to the control's range). False when the camera has no such control or
    // the driver refused it.
    bool write(CameraControl control, int32_t value);

    // Every control the node reports (VIDIOC_QUERYCTRL with V4L2_CTRL_FLAG_NEXT_CTRL), keyed by its
    // V4L2 id, read from the node now; classes, and types the seam has no name for, are left out.
    std::vector<CameraControlDescription> describeAll() const;
    // The node's value of control key; false when it has none or cannot say.
    bool readByKey(uint32_t key, int64_t* value) const;
    // Sets control key; false with the driver's reason when it refuses.
    bool writeByKey(uint32_t key, int64_t value, std::string* why);

private:
    std::string path_;
    std::map<CameraControl, ControlInfo> controls_;
};

}  // namespace lumvex::platform::v4l2
