/*
 * Turns a camera node's PropInfo parameters into control descriptions, and reads and sets the
 * values through the node's Props. load has to run first: it fills all_ with each usable control
 * and controls_ with those that knownControls recognises, and the lookups by CameraControl or by
 * key search these two. Both ways of writing end in writeInfo, and both ways of reading ask the
 * node first, then fall back on written_, then on the default. The mutex guards written_ alone, so
 * load must not overlap with other calls.
 */
#include "platform/pipewire/pipewire_camera_controls.h"

#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace lumvex::platform::pipewire {
namespace {

// A node's control matches an entry by its numeric id or by one of the names, so a node that
// numbers its controls differently is still recognised by name.
struct KnownControl {
    CameraControl control;
    uint32_t v4l2Id;
    std::vector<const char*> names;  // as uvcvideo names them, current and older kernels
};

const std::vector<KnownControl>& knownControls() {
    static const std::vector<KnownControl> known = {
        {CameraControl::AutoExposure, 0x009a0901, {"Auto Exposure", "Exposure, Auto"}},
        {CameraControl::ExposureTime, 0x009a0902, {"Exposure Time, Absolute", "Exposure (Absolute)"}},
        {CameraControl::FocusAutoContinuous, 0x009a090c, {"Focus, Automatic Continuous", "Focus, Auto"}},
        {CameraControl::FocusAbsolute, 0x009a090a, {"Focus, Absolute", "Focus (absolute)"}},
        {CameraControl::WhiteBalanceAuto, 0x0098090c, {"White Balance, Automatic", "White Balance Temperature, Auto"}},
        {CameraControl::ZoomAbsolute, 0x009a090d, {"Zoom, Absolute"}},
        {CameraControl::LedMode, 0x009c0901, {"LED Mode"}},
    };
    return known;
}

// The longest that writeInfo waits for a node to report a changed value.
constexpr int kWriteSettleMilliseconds = 250;

// Reads an int, bool or float pod as an integer; a float loses its fraction, so 2.7 gives 2.
// Callers must look at *ok, since 0 is also a valid value.
int32_t podInt(const spa_pod* pod, bool* ok) {
    int32_t i = 0;
    bool b = false;
    float f = 0;
    *ok = true;
    if (spa_pod_get_int(pod, &i) == 0) return i;
    if (spa_pod_get_bool(pod, &b) == 0) return b ? 1 : 0;
    if (spa_pod_get_float(pod, &f) == 0) return static_cast<int32_t>(f);
    *ok = false;
    return 0;
}

}  // namespace

// The order of the tests matters: a menu with choices 1 and 3 also has minimum 1 and maximum 3,
// and testing the range first would let 2 through.
bool ControlInfo::offers(int32_t value) const {
    if (boolean) return value == 0 || value == 1;
    if (!choices.empty()) return std::find(choices.begin(), choices.end(), value) != choices.end();
    return value >= minimum && value <= maximum;
}

PipeWireCameraControls::PipeWireCameraControls(std::shared_ptr<PipeWireConnection> connection, uint64_t serial)
    : connection_(std::move(connection)), serial_(serial) {}

// Each PropInfo object becomes at most one ControlInfo. The properties of an object can come in
// any order, so the loop only remembers the type and labels pods, and they are interpreted after
// it.
void PipeWireCameraControls::load() {
    for (const ParamBytes& bytes : connection_->enumNodeParams(serial_, SPA_PARAM_PropInfo)) {
        const auto* pod = reinterpret_cast<const spa_pod*>(bytes.data());
        if (!spa_pod_is_object_type(pod, SPA_TYPE_OBJECT_PropInfo)) continue;
        ControlInfo info;
        std::string name;
        const spa_pod* type = nullptr;
        const spa_pod* labels = nullptr;
        const auto* object = reinterpret_cast<const spa_pod_object*>(pod);
        const spa_pod_prop* prop;
        SPA_POD_OBJECT_FOREACH(object, prop) {
            if (prop->key == SPA_PROP_INFO_id) {
                spa_pod_get_id(&prop->value, &info.id);
            } else if (prop->key == SPA_PROP_INFO_name) {
                const char* s = nullptr;
                if (spa_pod_get_string(&prop->value, &s) == 0 && s != nullptr) name = s;
            } else if (prop->key == SPA_PROP_INFO_type) {
                type = &prop->value;
            } else if (prop->key == SPA_PROP_INFO_labels) {
                labels = &prop->value;
            }
        }
        // The type property carries the default and the range, so without it there is nothing to
        // describe.
        if (type == nullptr) continue;
        info.name = name;
        uint32_t count = 0, choice = SPA_CHOICE_None;
        // Unwraps a choice into its array of values; a plain value comes back as an array of one
        // with SPA_CHOICE_None.
        const spa_pod* values = spa_pod_get_values(type, &count, &choice);
        if (values == nullptr || count == 0) continue;
        if (values->type == SPA_TYPE_Bool) {
            info.boolean = true;
            info.minimum = 0;
            info.maximum = 1;
            info.fallback = SPA_POD_BODY_CONST(values) != nullptr && *static_cast<const int32_t*>(SPA_POD_BODY_CONST(values));
        } else if (values->type == SPA_TYPE_Int) {
            const auto* v = static_cast<const int32_t*>(SPA_POD_BODY_CONST(values));
            // The first value of a choice is its default. A range of 128, 0, 255 gives fallback
            // 128, minimum 0 and maximum 255, and a step choice adds the step as a fourth value.
            info.fallback = v[0];
            if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && count >= 3) {
                info.minimum = v[1];
                info.maximum = v[2];
                if (choice == SPA_CHOICE_Step && count >= 4 && v[3] > 0) info.step = v[3];
            } else if (choice == SPA_CHOICE_Enum) {
                // An enumeration puts the default ahead of the alternatives, so the first value is
                // skipped: 3, 1, 3 gives choices 1 and 3. A lone value is kept, because
                // min_element and max_element below need a list that is not empty.
                info.choices.assign(v + (count > 1 ? 1 : 0), v + count);
                info.minimum = *std::min_element(info.choices.begin(), info.choices.end());
                info.maximum = *std::max_element(info.choices.begin(), info.choices.end());
            } else {
                // A plain value, or a range too short to have bounds, can only take the value it
                // has.
                info.minimum = info.maximum = v[0];
            }
            // A menu lists its values as the labels' indices (PipeWire's V4L2 source gives its enumeration
            // only the default).
            if (labels != nullptr && spa_pod_is_struct(labels)) {
                std::vector<int32_t> indices;
                const void* body = SPA_POD_BODY_CONST(labels);
                const uint32_t size = SPA_POD_BODY_SIZE(labels);
                // The struct alternates an index with its text, such as 1, "Manual", 3, "Auto".
                // Each integer opens an item and the string after it names that item.
                for (auto* item = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, item);
                     item = static_cast<const spa_pod*>(spa_pod_next(item))) {
                    int32_t index = 0;
                    const char* label = nullptr;
                    if (spa_pod_get_int(item, &index) == 0) {
                        indices.push_back(index);
                        // The number serves as the label until a string replaces it, so an item
                        // without text can still be shown.
                        info.labels.push_back({index, std::to_string(index)});
                    } else if (spa_pod_get_string(item, &label) == 0 && label != nullptr && !info.labels.empty()) {
                        info.labels.back().label = label;
                    }
                }
                if (!indices.empty()) {
                    // The indices replace whatever the type gave, because a menu may have gaps
                    // that a range would hide: labels for 1 and 3 leave 2 out of the choices.
                    info.choices = indices;
                    info.minimum = *std::min_element(indices.begin(), indices.end());
                    info.maximum = *std::max_element(indices.begin(), indices.end());
                }
            }
        } else {
            continue;
        }
        // Kept whether or not the control is a known one; describeAll and the access by key work
        // from this list.
        all_.push_back(info);
        for (const KnownControl& known : knownControls()) {
            const bool byId = info.id == SPA_PROP_START_CUSTOM + known.v4l2Id;
            const bool byName = std::any_of(known.names.begin(), known.names.end(),
                                            [&](const char* n) { return name == n; });
            // A later control that matches the same entry replaces the earlier one.
            if (byId || byName) controls_[known.control] = info;
        }
    }
}

// The pointer leads into controls_, so it must not outlive this object.
const ControlInfo* PipeWireCameraControls::info(CameraControl control) const {
    auto it = controls_.find(control);
    return it == controls_.end() ? nullptr : &it->second;
}

std::optional<int32_t> PipeWireCameraControls::read(CameraControl control) const {
    const ControlInfo* c = info(control);
    if (c == nullptr) return std::nullopt;
    std::optional<int32_t> reported = reportedValue(*c);
    if (reported) return reported;
    // A node that keeps its values to itself: what was last set through it, else its default.
    return writtenValue(c->id).value_or(c->fallback);
}

std::optional<int32_t> PipeWireCameraControls::writtenValue(uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = written_.find(id);
    if (it == written_.end()) return std::nullopt;
    return it->second;
}

// Asks the node anew on each call. If several Props objects hold the property, the last readable
// value wins, and a value that podInt cannot convert counts as not reported.
std::optional<int32_t> PipeWireCameraControls::reportedValue(const ControlInfo& control) const {
    const ControlInfo* c = &control;
    std::optional<int32_t> value;
    for (const ParamBytes& bytes : connection_->enumNodeParams(serial_, SPA_PARAM_Props)) {
        const auto* pod = reinterpret_cast<const spa_pod*>(bytes.data());
        if (!spa_pod_is_object_type(pod, SPA_TYPE_OBJECT_Props)) continue;
        const auto* object = reinterpret_cast<const spa_pod_object*>(pod);
        const spa_pod_prop* prop;
        SPA_POD_OBJECT_FOREACH(object, prop) {
            if (prop->key != c->id) continue;
            bool ok = false;
            int32_t v = podInt(&prop->value, &ok);
            if (ok) value = v;
        }
    }
    return value;
}

bool PipeWireCameraControls::write(CameraControl control, int32_t value) {
    const ControlInfo* c = info(control);
    if (c == nullptr) return false;
    return writeInfo(*c, value);
}

// Shared end of write and writeByKey: fits the value to the control, sends it as a Props object
// with a single property, remembers it, then waits for the node to show a change.
bool PipeWireCameraControls::writeInfo(const ControlInfo& control, int32_t value) {
    const ControlInfo* c = &control;
    value = std::clamp(value, c->minimum, c->maximum);
    // Clamping comes first, so 300 on a range of 0 to 255 is sent as 255, but it cannot mend a gap
    // in a menu: with choices 1 and 3, a 2 is refused here.
    if (!c->offers(value)) return false;
    // Has to be read before the value is sent, or the wait below would have no old value to
    // compare with.
    const std::optional<int32_t> before = reportedValue(*c);
    uint8_t buffer[256];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    spa_pod_frame frame;
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_prop(&builder, c->id, 0);
    if (c->boolean) {
        spa_pod_builder_bool(&builder, value != 0);
    } else {
        spa_pod_builder_int(&builder, value);
    }
    const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    // The builder gives null when the object did not fit into the buffer.
    if (pod == nullptr) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(pod);
    if (!connection_->setNodeParam(serial_, SPA_PARAM_Props, ParamBytes(bytes, bytes + SPA_POD_SIZE(pod)))) {
        return false;
    }
    {
        // Recorded only once the connection has taken the value, so a failed write leaves the last
        // good one for later reads. The block ends the lock before the wait, which would otherwise
        // hold up other readers.
        std::lock_guard lock(mutex_);
        written_[c->id] = value;
    }
    // A device in the daemon has applied the value by now; a node of another client reports it once
    // that client has applied it.
    if (!before || before == value) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteSettleMilliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Any difference from the old value ends the wait, not just the arrival of the requested
        // one, since a device may settle on a value near it.
        if (reportedValue(*c) != before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Running out of time still counts as success: true means that the value was sent, not that
    // the node has reported it.
    return true;
}

}  // namespace lumvex::platform::pipewire

namespace lumvex::platform::pipewire {
namespace {

// PipeWire's V4L2 source gives these V4L2 controls properties of SPA's own; every other control
// it numbers SPA_PROP_START_CUSTOM + its V4L2 id.
struct SpaV4l2 {
    uint32_t spa, v4l2;
};
constexpr SpaV4l2 kSpaV4l2[] = {
    {SPA_PROP_brightness, 0x00980900}, {SPA_PROP_contrast, 0x00980901}, {SPA_PROP_saturation, 0x00980902},
    {SPA_PROP_hue, 0x00980903},        {SPA_PROP_gamma, 0x00980910},    {SPA_PROP_exposure, 0x00980911},
    {SPA_PROP_gain, 0x00980913},       {SPA_PROP_sharpness, 0x0098091b},
};

// Gives the public key for a property id. SPA_PROP_START_CUSTOM + 0x009a0902 becomes 0x009a0902,
// SPA_PROP_contrast becomes 0x00980901 through the table, and any other property keeps its own id
// as the key.
uint32_t keyOf(uint32_t id) {
    if (id >= SPA_PROP_START_CUSTOM) return id - SPA_PROP_START_CUSTOM;
    for (const SpaV4l2& m : kSpaV4l2) {
        if (m.spa == id) return m.v4l2;
    }
    return id;
}

}  // namespace

std::map<uint32_t, int32_t> PipeWireCameraControls::reportedValues() const {
    std::map<uint32_t, int32_t> values;
    for (const ParamBytes& bytes : connection_->enumNodeParams(serial_, SPA_PARAM_Props)) {
        const auto* pod = reinterpret_cast<const spa_pod*>(bytes.data());
        // The bytes must hold at least a pod header before its type can be looked at.
        if (bytes.size() < sizeof(spa_pod) || !spa_pod_is_object_type(pod, SPA_TYPE_OBJECT_Props)) continue;
        const auto* object = reinterpret_cast<const spa_pod_object*>(pod);
        const spa_pod_prop* prop;
        SPA_POD_OBJECT_FOREACH(object, prop) {
            bool ok = false;
            const int32_t v = podInt(&prop->value, &ok);
            // Filed under the node's property id, not the key from keyOf, so lookups must use
            // ControlInfo::id.
            if (ok) values[prop->key] = v;
        }
    }
    return values;
}

// Searches in the node's order, so the first control wins if two share a key. The pointer leads
// into all_, which load can reallocate.
const ControlInfo* PipeWireCameraControls::infoByKey(uint32_t key) const {
    for (const ControlInfo& c : all_) {
        if (keyOf(c.id) == key) return &c;
    }
    return nullptr;
}

std::vector<CameraControlDescription> PipeWireCameraControls::describeAll() const {
    // One enumeration serves the whole list, where reportedValue would ask the node again for each
    // control. Only the presence of a value is used below.
    const std::map<uint32_t, int32_t> reported = reportedValues();
    std::vector<CameraControlDescription> list;
    for (const ControlInfo& c : all_) {
        CameraControlDescription d;
        d.key = keyOf(c.id);
        // A nameless control is called after its key in decimal: 0x00980900 gives "Control
        // 9963776".
        d.name = c.name.empty() ? "Control " + std::to_string(d.key) : c.name;
        d.minimum = c.minimum;
        d.maximum = c.maximum;
        d.step = c.step;
        d.defaultValue = c.fallback;
        if (c.boolean) {
            d.type = CameraControlType::Boolean;
        } else if (!c.choices.empty()) {
            d.type = CameraControlType::Menu;
            if (!c.labels.empty()) {
                d.menu = c.labels;
            } else {
                // Choices from an enumeration come without texts, so each value is its own label.
                for (int32_t v : c.choices) d.menu.push_back({v, std::to_string(v)});
            }
        }
        if (reported.count(c.id) == 0) d.flags |= kCameraControlNotReported;
        list.push_back(std::move(d));
    }
    return list;
}

bool PipeWireCameraControls::readByKey(uint32_t key, int64_t* value) const {
    const ControlInfo* c = infoByKey(key);
    if (c == nullptr) return false;
    std::optional<int32_t> reported = reportedValue(*c);
    *value = reported ? *reported : writtenValue(c->id).value_or(c->fallback);
    return true;
}

bool PipeWireCameraControls::writeByKey(uint32_t key, int64_t value) {
    const ControlInfo* c = infoByKey(key);
    if (c == nullptr) return false;
    // Narrowing without the clamp could turn a huge value into a valid small one: 4294967297 would
    // become 1. Clamped, it becomes INT32_MAX, which writeInfo then lowers to the control's
    // maximum.
    return writeInfo(*c, static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)));
}

}  // namespace lumvex::platform::pipewire
