#include "platform/v4l2/v4l2_camera_controls.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>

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

}  // namespace lumvex::platform::v4l2
