/*
 * Maps a fixed set of camera settings, and separately the controls a V4L2 node lists, onto ioctl
 * calls. load fills a map of ranges and menu entries from a descriptor the caller has open; info,
 * read and write work from that map and so know just the controls load accepted. describeAll,
 * readByKey and writeByKey bypass the map and ask the driver by raw control id. Apart from load,
 * the calls that touch the device open path_ for themselves, so load has to run first to set it.
 */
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

// load asks the driver for these ids. One that it rejects gets no entry in controls_, which makes
// info return null and read and write fail for it.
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
    // O_CLOEXEC keeps the descriptor out of programs this process starts. A failed open leaves fd_
    // negative, so callers test fd() before using it.
    explicit OpenNode(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    ~OpenNode() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor twice, perhaps after its number had been given to
    // another file.
    OpenNode(const OpenNode&) = delete;
    OpenNode& operator=(const OpenNode&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// A menu can have gaps, so its values are looked up one by one: with choices 0, 1 and 3, the value
// 2 is refused although it lies between minimum and maximum. For a range both ends count as
// offered, and step is not considered.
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
        // write passes these bounds to std::clamp, which is undefined when the lower one is
        // greater.
        if (q.minimum > q.maximum) continue;
        ControlInfo info;
        info.id = id;
        info.minimum = q.minimum;
        info.maximum = q.maximum;
        info.step = q.step > 0 ? q.step : 1;
        info.fallback = q.default_value;
        if (q.type == V4L2_CTRL_TYPE_MENU) {
            // QUERYMENU fails for an index the driver skips, and that index is left out: a maximum
            // of 3 with no entry 2 gives choices 0, 1, 3. The cap of 64 bounds the number of
            // calls, whatever maximum the driver claims.
            for (int64_t index = std::max(q.minimum, 0); index <= q.maximum && index < 64; ++index) {
                v4l2_querymenu m{};
                m.id = id;
                m.index = static_cast<uint32_t>(index);
                if (xioctl(fd, VIDIOC_QUERYMENU, &m) == 0) info.choices.push_back(static_cast<int32_t>(index));
            }
            // Empty choices mean a plain range to offers and write, so a menu with no readable
            // entry must not be stored.
            if (info.choices.empty()) continue;
        }
        controls_[control] = info;
    }
}

// The pointer leads into controls_, so it is valid only while this object and the entry live.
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
    // A menu value that is not listed is refused, since the nearest entry could mean something
    // quite different. A range value is clamped below instead: with a range of 1 to 5000, a
    // request for 9000 sets 5000 and still returns true.
    if (!c->choices.empty() && !c->offers(value)) return false;
    OpenNode node(path_);
    v4l2_control set{};
    set.id = c->id;
    set.value = std::clamp(value, c->minimum, c->maximum);
    return node.fd() >= 0 && xioctl(node.fd(), VIDIOC_S_CTRL, &set) == 0;
}

namespace {

// One control as VIDIOC_QUERY_EXT_CTRL describes it (64-bit ranges), or as the older
// VIDIOC_QUERYCTRL does on drivers that lack the extended call.
struct QueriedControl {
    uint32_t id = 0, type = 0, flags = 0;
    std::string name;
    int64_t minimum = 0, maximum = 0, defaultValue = 0;
    uint64_t step = 1;
};

// The control after `after` (V4L2_CTRL_FLAG_NEXT_CTRL | its id), false when there is none.
bool queryNext(int fd, uint32_t after, bool* extended, QueriedControl* out) {
    // The flag belongs to the caller and lasts for the whole walk: once the extended call proves
    // to be missing, the following queries go straight to the older one.
    if (*extended) {
        v4l2_query_ext_ctrl q{};
        // With this flag the driver answers with the next control above the given id, so feeding
        // back the last id walks the list upwards, and 0 starts it.
        q.id = after | V4L2_CTRL_FLAG_NEXT_CTRL;
        if (xioctl(fd, VIDIOC_QUERY_EXT_CTRL, &q) == 0) {
            out->id = q.id;
            out->type = q.type;
            out->flags = q.flags;
            out->name.assign(q.name, strnlen(q.name, sizeof(q.name)));
            out->minimum = q.minimum;
            out->maximum = q.maximum;
            out->step = q.step;
            out->defaultValue = q.default_value;
            return true;
        }
        // EINVAL after at least one control is the normal end of the list. On the very first query
        // it does not show whether the list is empty or the call unusable, so the older call is
        // tried too.
        if (errno != ENOTTY && !(errno == EINVAL && after == 0)) return false;
        *extended = false;  // a driver without the extended call: the older one, from the same place
    }
    v4l2_queryctrl q{};
    q.id = after | V4L2_CTRL_FLAG_NEXT_CTRL;
    if (xioctl(fd, VIDIOC_QUERYCTRL, &q) != 0) return false;
    out->id = q.id;
    out->type = q.type;
    out->flags = q.flags;
    out->name.assign(reinterpret_cast<const char*>(q.name), strnlen(reinterpret_cast<const char*>(q.name), sizeof(q.name)));
    out->minimum = q.minimum;
    out->maximum = q.maximum;
    out->step = q.step > 0 ? static_cast<uint64_t>(q.step) : 1;
    out->defaultValue = q.default_value;
    return true;
}

// Reads or sets one control through the extended calls (which carry 64-bit values), else the older
// single-control calls.
bool controlValue(int fd, uint32_t id, bool wide, int64_t* value) {
    v4l2_ext_control c{};
    c.id = id;
    v4l2_ext_controls all{};
    all.which = V4L2_CTRL_WHICH_CUR_VAL;
    all.count = 1;
    all.controls = &c;
    if (xioctl(fd, VIDIOC_G_EXT_CTRLS, &all) == 0) {
        *value = wide ? c.value64 : c.value;  // one union: a 32-bit control fills its low half only
        return true;
    }
    // The older call holds only 32 bits, so a 64-bit control has no second way.
    if (wide) return false;
    v4l2_control old{};
    old.id = id;
    if (xioctl(fd, VIDIOC_G_CTRL, &old) != 0) return false;
    *value = old.value;
    return true;
}

bool setControlValue(int fd, uint32_t id, int64_t value, bool wide) {
    v4l2_ext_control c{};
    c.id = id;
    // The two fields share one union, so the one that is filled must match the control's width.
    if (wide) {
        c.value64 = value;
    } else {
        c.value = static_cast<int32_t>(value);
    }
    v4l2_ext_controls all{};
    all.which = V4L2_CTRL_WHICH_CUR_VAL;
    all.count = 1;
    all.controls = &c;
    if (xioctl(fd, VIDIOC_S_EXT_CTRLS, &all) == 0) return true;
    // Only a missing ioctl leads to the older call. With another error the driver has refused the
    // value, and errno is left as it is for writeByKey to report.
    if (errno != ENOTTY || wide) return false;
    v4l2_control old{};
    old.id = id;
    old.value = static_cast<int32_t>(value);
    return xioctl(fd, VIDIOC_S_CTRL, &old) == 0;
}

}  // namespace

std::vector<CameraControlDescription> V4L2CameraControls::describeAll() const {
    std::vector<CameraControlDescription> list;
    OpenNode node(path_);
    if (node.fd() < 0) return list;
    bool extended = true;
    QueriedControl q;
    uint32_t after = 0;
    // The guard ends the walk after 1024 controls, even if the driver never reports an end.
    for (int guard = 0; guard < 1024 && queryNext(node.fd(), after, &extended, &q); ++guard) {
        after = q.id;
        CameraControlDescription d;
        d.key = q.id;
        d.name = q.name;
        d.minimum = q.minimum;
        d.maximum = q.maximum;
        // A step of 0, or one too large for a signed 64-bit number, becomes 1.
        d.step = q.step > 0 && q.step <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(q.step) : 1;
        d.defaultValue = q.defaultValue;
        // A control that turns out not to be wanted only clears this flag, so the walk still goes
        // on to the next id.
        bool known = true;
        switch (q.type) {
            case V4L2_CTRL_TYPE_INTEGER:
            case V4L2_CTRL_TYPE_INTEGER64: d.type = CameraControlType::Integer; break;
            case V4L2_CTRL_TYPE_BOOLEAN: d.type = CameraControlType::Boolean; break;
            case V4L2_CTRL_TYPE_MENU: d.type = CameraControlType::Menu; break;
            case V4L2_CTRL_TYPE_INTEGER_MENU: d.type = CameraControlType::IntegerMenu; break;
            case V4L2_CTRL_TYPE_BUTTON: d.type = CameraControlType::Button; break;
            default: known = false; break;  // classes, strings and compound controls
        }
        if ((q.flags & V4L2_CTRL_FLAG_DISABLED) != 0) known = false;
        if (q.flags & V4L2_CTRL_FLAG_READ_ONLY) d.flags |= kCameraControlReadOnly;
        if (q.flags & V4L2_CTRL_FLAG_INACTIVE) d.flags |= kCameraControlInactive;
        if (q.flags & V4L2_CTRL_FLAG_VOLATILE) d.flags |= kCameraControlVolatile;
        if (known && (d.type == CameraControlType::Menu || d.type == CameraControlType::IntegerMenu)) {
            for (int64_t index = std::max<int64_t>(q.minimum, 0); index <= q.maximum && index < 256; ++index) {
                v4l2_querymenu m{};
                m.id = q.id;
                m.index = static_cast<uint32_t>(index);
                if (xioctl(node.fd(), VIDIOC_QUERYMENU, &m) != 0) continue;
                // The label of an integer menu is the number behind the entry, while the value to
                // write stays the index: entry 1 standing for 3000 becomes {1, "3000"}. For a
                // plain menu, strnlen stops at the end of the field if no terminator comes
                // earlier.
                const std::string label =
                    d.type == CameraControlType::IntegerMenu
                        ? std::to_string(static_cast<long long>(m.value))
                        : std::string(reinterpret_cast<const char*>(m.name),
                                      strnlen(reinterpret_cast<const char*>(m.name), sizeof(m.name)));
                d.menu.push_back({index, label});
            }
        }
        if (known) list.push_back(std::move(d));
    }
    return list;
}

// Whether the control holds 64-bit values (only the extended query can say so).
static bool isWide(int fd, uint32_t key) {
    // Without the flag for the next control, the query is for exactly this id. If it fails the
    // control is treated as 32 bits wide.
    v4l2_query_ext_ctrl q{};
    q.id = key;
    return xioctl(fd, VIDIOC_QUERY_EXT_CTRL, &q) == 0 && q.type == V4L2_CTRL_TYPE_INTEGER64;
}

// The value is written only on success; on false the caller's variable is unchanged.
bool V4L2CameraControls::readByKey(uint32_t key, int64_t* value) const {
    OpenNode node(path_);
    return node.fd() >= 0 && controlValue(node.fd(), key, isWide(node.fd(), key), value);
}

bool V4L2CameraControls::writeByKey(uint32_t key, int64_t value, std::string* why) {
    OpenNode node(path_);
    if (node.fd() < 0) {
        *why = "the camera is not connected";
        return false;
    }
    // A 64-bit control takes its value whole; every other one is 32 bits wide.
    const bool wide = isWide(node.fd(), key);
    // The cast in setControlValue would otherwise cut the value: 4294967297 would reach the driver
    // as 1. The control's own minimum and maximum are left for the driver to judge.
    if (!wide && (value < INT32_MIN || value > INT32_MAX)) {
        *why = "the value does not fit the control";
        return false;
    }
    if (setControlValue(node.fd(), key, value, wide)) return true;
    *why = std::string("the driver refused it: ") + std::strerror(errno);
    return false;
}

}  // namespace lumvex::platform::v4l2
