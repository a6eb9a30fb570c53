#include "platform/v4l2/v4l2_camera_controls.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/v4l2/v4l2_node.h"

namespace lumvex::platform::v4l2 {
namespace {

constexpr std::pair<CameraControl, uint32_t> kControls[] = {
    {CameraControl::AutoExposure, V4L2_CID_EXPOSURE_AUTO},
    {CameraControl::ExposureTime, V4L2_CID_EXPOSURE_ABSOLUTE},
    {CameraControl::FocusAutoContinuous, V4L2_CID_FOCUS_AUTO},
    {CameraControl::WhiteBalanceAuto, V4L2_CID_AUTO_WHITE_BALANCE},
    {CameraControl::ZoomAbsolute, V4L2_CID_ZOOM_ABSOLUTE},
    {CameraControl::LedMode, V4L2_CID_FLASH_LED_MODE},
};

// The node, open for one control call; closed when it goes.
class OpenNode {
public:
    explicit OpenNode(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    ~OpenNode() {
        if (fd_ >= 0) close(fd_);
    }
    OpenNode(const OpenNode&) = delete;
    OpenNode& operator=(const OpenNode&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool ControlInfo::offers(int32_t value) const {
    if (!choices.empty()) return std::find(choices.begin(), choices.end(), value) != choices.end();
    return value >= minimum && value <= maximum;
}

void V4L2CameraControls::load(int fd, const std::string& path) {
    path_ = path;
    for (const auto& [control, id] : kControls) {
        v4l2_queryctrl q{};
        q.id = id;
        if (xioctl(fd, VIDIOC_QUERYCTRL, &q) != 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED) != 0 || q.id != id) continue;
        if (q.type != V4L2_CTRL_TYPE_INTEGER && q.type != V4L2_CTRL_TYPE_BOOLEAN && q.type != V4L2_CTRL_TYPE_MENU) continue;
        if (q.minimum > q.maximum) continue;
        ControlInfo info;
        info.id = id;
        info.minimum = q.minimum;
        info.maximum = q.maximum;
        info.step = q.step > 0 ? q.step : 1;
        info.fallback = q.default_value;
        if (q.type == V4L2_CTRL_TYPE_MENU) {
            for (int64_t index = std::max(q.minimum, 0); index <= q.maximum && index < 64; ++index) {
                v4l2_querymenu m{};
                m.id = id;
                m.index = static_cast<uint32_t>(index);
                if (xioctl(fd, VIDIOC_QUERYMENU, &m) == 0) info.choices.push_back(static_cast<int32_t>(index));
            }
            if (info.choices.empty()) continue;
        }
        controls_[control] = info;
    }
}

const ControlInfo* V4L2CameraControls::info(CameraControl control) const {
    auto it = controls_.find(control);
    return it == controls_.end() ? nullptr : &it->second;
}

std::optional<int32_t> V4L2CameraControls::read(CameraControl control) const {
    const ControlInfo* c = info(control);
    if (c == nullptr) return std::nullopt;
    OpenNode node(path_);
    v4l2_control value{};
    value.id = c->id;
    if (node.fd() < 0 || xioctl(node.fd(), VIDIOC_G_CTRL, &value) != 0) return std::nullopt;
    return value.value;
}

bool V4L2CameraControls::write(CameraControl control, int32_t value) {
    const ControlInfo* c = info(control);
    if (c == nullptr) return false;
    if (!c->choices.empty() && !c->offers(value)) return false;
    OpenNode node(path_);
    v4l2_control set{};
    set.id = c->id;
    set.value = std::clamp(value, c->minimum, c->maximum);
    return node.fd() >= 0 && xioctl(node.fd(), VIDIOC_S_CTRL, &set) == 0;
}

std::vector<CameraControlDescription> V4L2CameraControls::describeAll() const {
    std::vector<CameraControlDescription> list;
    OpenNode node(path_);
    if (node.fd() < 0) return list;
    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    for (int guard = 0; guard < 1024 && xioctl(node.fd(), VIDIOC_QUERYCTRL, &q) == 0; ++guard) {
        const uint32_t id = q.id;
        CameraControlDescription d;
        d.key = id;
        d.name = std::string(reinterpret_cast<const char*>(q.name), strnlen(reinterpret_cast<const char*>(q.name), sizeof(q.name)));
        d.minimum = q.minimum;
        d.maximum = q.maximum;
        d.step = q.step > 0 ? q.step : 1;
        d.defaultValue = q.default_value;
        bool known = true;
        switch (q.type) {
            case V4L2_CTRL_TYPE_INTEGER: d.type = CameraControlType::Integer; break;
            case V4L2_CTRL_TYPE_BOOLEAN: d.type = CameraControlType::Boolean; break;
            case V4L2_CTRL_TYPE_MENU: d.type = CameraControlType::Menu; break;
            case V4L2_CTRL_TYPE_INTEGER_MENU: d.type = CameraControlType::IntegerMenu; break;
            case V4L2_CTRL_TYPE_BUTTON: d.type = CameraControlType::Button; break;
            default: known = false; break;  // classes, strings, 64-bit and compound controls
        }
        if ((q.flags & V4L2_CTRL_FLAG_DISABLED) != 0) known = false;
        if (q.flags & V4L2_CTRL_FLAG_READ_ONLY) d.flags |= kCameraControlReadOnly;
        if (q.flags & V4L2_CTRL_FLAG_INACTIVE) d.flags |= kCameraControlInactive;
        if (q.flags & V4L2_CTRL_FLAG_VOLATILE) d.flags |= kCameraControlVolatile;
        if (known && (d.type == CameraControlType::Menu || d.type == CameraControlType::IntegerMenu)) {
            for (int64_t index = std::max<int64_t>(q.minimum, 0); index <= q.maximum && index < 256; ++index) {
                v4l2_querymenu m{};
                m.id = id;
                m.index = static_cast<uint32_t>(index);
                if (xioctl(node.fd(), VIDIOC_QUERYMENU, &m) != 0) continue;
                const std::string label =
                    d.type == CameraControlType::IntegerMenu
                        ? std::to_string(static_cast<long long>(m.value))
                        : std::string(reinterpret_cast<const char*>(m.name),
                                      strnlen(reinterpret_cast<const char*>(m.name), sizeof(m.name)));
                d.menu.push_back({index, label});
            }
        }
        if (known) list.push_back(std::move(d));
        q = {};
        q.id = id | V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    return list;
}

bool V4L2CameraControls::readByKey(uint32_t key, int64_t* value) const {
    OpenNode node(path_);
    v4l2_control c{};
    c.id = key;
    if (node.fd() < 0 || xioctl(node.fd(), VIDIOC_G_CTRL, &c) != 0) return false;
    *value = c.value;
    return true;
}

bool V4L2CameraControls::writeByKey(uint32_t key, int64_t value, std::string* why) {
    if (value < INT32_MIN || value > INT32_MAX) {
        *why = "the value does not fit the control";
        return false;
    }
    OpenNode node(path_);
    if (node.fd() < 0) {
        *why = "the camera is not connected";
        return false;
    }
    v4l2_control c{};
    c.id = key;
    c.value = static_cast<int32_t>(value);
    if (xioctl(node.fd(), VIDIOC_S_CTRL, &c) == 0) return true;
    *why = std::string("the driver refused it: ") + std::strerror(errno);
    return false;
}

}  // namespace lumvex::platform::v4l2
