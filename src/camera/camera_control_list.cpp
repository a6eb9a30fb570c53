// Every control a camera reports (brightness, power-line frequency, gain, pan...), listed as the
// device describes it and set by one rule for every platform: integers clamped to the range and
// rounded to the step, booleans 0 or 1, menus to one of their items, read-only and inactive
// controls refused. Values are always read from the device.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <optional>
#include <string>

#include "camera/camera_device.h"
#include "host/strings.h"
#include "lumvex.h"
#include "platform/log.h"

namespace lumvex {
namespace {

using platform::CameraControlDescription;
using platform::CameraControlType;

// Asks the device for its whole control list on each call, so flags and range are those reported
// now, not at an earlier listing. The first entry with this key is used; nullopt means the camera
// lists none.
std::optional<CameraControlDescription> findControl(const LXCameraDevice& camera, uint32_t key) {
    for (CameraControlDescription& control : camera.device()->cameraControls()) {
        if (control.key == key) return std::move(control);
    }
    return std::nullopt;
}

// Fills one public record, clearing it first so that nothing the host left in it survives.
void describe(const CameraControlDescription& control, LXCameraControl* out) {
    *out = {};
    out->key = control.key;
    // The type here and the flags below are cast by number, not mapped, so the platform's enums
    // and the public ones must keep the same values; a new entry in one needs the same number in
    // the other.
    out->type = static_cast<LXCameraControlType>(control.type);
    out->minimum = control.minimum;
    out->maximum = control.maximum;
    out->step = control.step;
    out->defaultValue = control.defaultValue;
    out->flags = static_cast<LXCameraControlFlags>(control.flags);
    out->menuItemCount = static_cast<int32_t>(std::min<size_t>(control.menu.size(), INT32_MAX));
    copyTextToDestination(control.name, out->name, sizeof(out->name));
}

// The value the device is to take for the host's value, or the reason it cannot.
std::optional<int64_t> acceptedValue(const CameraControlDescription& control, int64_t value, std::string* why) {
    // Read-only is tested before inactive, so a control with both flags reports the first reason.
    // The text in why is written only on refusal and completes the caller's "because ..." log
    // line.
    if ((control.flags & platform::kCameraControlReadOnly) != 0) {
        *why = "it is read-only";
        return std::nullopt;
    }
    if ((control.flags & platform::kCameraControlInactive) != 0) {
        *why = "it is inactive (another control holds it)";
        return std::nullopt;
    }
    switch (control.type) {
        case CameraControlType::Boolean: return value != 0 ? 1 : 0;
        // A button's value goes to the device as given, with no check against its range.
        case CameraControlType::Button: return value;
        case CameraControlType::Menu:
        case CameraControlType::IntegerMenu:
            // Matches the item's own index, not its position in the list: with items 1 and 3, the
            // value 2 is refused rather than moved to a neighbour.
            for (const auto& item : control.menu) {
                if (item.index == value) return value;
            }
            *why = "it is not one of the menu's items";
            return std::nullopt;
        case CameraControlType::Integer:
        // A type not named above is treated as an integer.
        default: {
            // Must come before the clamp, since std::clamp is undefined when the upper bound is
            // below the lower.
            if (control.maximum < control.minimum) {
                *why = "its range is empty";
                return std::nullopt;
            }
            int64_t v = std::clamp(value, control.minimum, control.maximum);
            // A step of 0, 1 or less leaves the clamped value as it is, which also keeps zero out
            // of the divisions below.
            if (control.step > 1) {
                // Nearest step from the minimum, in unsigned arithmetic (the range may span int64).
                const uint64_t offset = static_cast<uint64_t>(v) - static_cast<uint64_t>(control.minimum);
                const uint64_t step = static_cast<uint64_t>(control.step);
                // A remainder of half a step or more rounds up. With minimum 1, maximum 10 and
                // step 4, the value 7 has offset 6: one step, remainder 2, so two steps and a
                // result of 9. The doubling cannot overflow, as the remainder is below a step that
                // came from a positive int64.
                uint64_t steps = offset / step + ((offset % step) * 2 >= step ? 1 : 0);
                uint64_t rounded = steps * step;
                const uint64_t span = static_cast<uint64_t>(control.maximum) - static_cast<uint64_t>(control.minimum);
                // Rounding up may pass the maximum when the range is not a whole number of steps.
                // With range 0 to 255 and step 10, the value 255 rounds to 260 and is brought back
                // to 250, the last step inside.
                if (rounded > span) rounded = (span / step) * step;
                v = static_cast<int64_t>(static_cast<uint64_t>(control.minimum) + rounded);
            }
            return v;
        }
    }
}

}  // namespace
}  // namespace lumvex

using namespace lumvex;

extern "C" {

LUMVEX_API LXStatus LXCameraDeviceGetControls(void* camera, LXCameraControl* controls, int32_t capacity,
                                              int32_t* count) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    if (!c || count == nullptr || capacity < 0 || (controls == nullptr && capacity > 0)) {
        return LXStatusInvalidArgument;
    }
    const std::vector<CameraControlDescription> list = c->device()->cameraControls();
    const int32_t n = static_cast<int32_t>(std::min<size_t>(list.size(), INT32_MAX));
    // Fills at most capacity records, but count receives the full number: 12 controls with room
    // for 5 fill five and report 12. A host can pass null and 0 first to learn the size.
    for (int32_t i = 0; i < n && i < capacity; ++i) describe(list[static_cast<size_t>(i)], &controls[i]);
    *count = n;
    return LXStatusOk;
}

LUMVEX_API LXStatus LXCameraDeviceGetControlMenu(void* camera, uint32_t key, LXCameraControlMenuItem* items,
                                                 int32_t capacity, int32_t* count) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    if (!c || count == nullptr || capacity < 0 || (items == nullptr && capacity > 0)) return LXStatusInvalidArgument;
    std::optional<CameraControlDescription> control = findControl(*c, key);
    // Refused, with count left unwritten, so an unknown key differs from a control without a menu,
    // which returns Ok and a count of 0.
    if (!control) return LXStatusRefused;
    const int32_t n = static_cast<int32_t>(std::min<size_t>(control->menu.size(), INT32_MAX));
    for (int32_t i = 0; i < n && i < capacity; ++i) {
        const auto& item = control->menu[static_cast<size_t>(i)];
        items[i] = {};
        items[i].index = item.index;
        copyTextToDestination(item.label, items[i].label, sizeof(items[i].label));
    }
    *count = n;
    return LXStatusOk;
}

LUMVEX_API LXStatus LXCameraDeviceGetControlValue(void* camera, uint32_t key, int64_t* value) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    if (!c || value == nullptr) return LXStatusInvalidArgument;
    int64_t v = 0;
    // Read into a local so that the host's value stays untouched when the device refuses.
    if (!c->device()->cameraControlValue(key, &v)) return LXStatusRefused;
    *value = v;
    return LXStatusOk;
}

LUMVEX_API LXStatus LXCameraDeviceSetControlValue(void* camera, uint32_t key, int64_t value) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    if (!c) return LXStatusInvalidArgument;
    const std::string id = c->uniqueID();
    std::optional<CameraControlDescription> control = findControl(*c, key);
    if (!control) {
        logFormat("Lumvex Error: CameraDevice %s failed to set control 0x%08x to %" PRId64
                  " because the camera has no such control",
                  id.c_str(), key, value);
        return LXStatusRefused;
    }
    std::string why;
    std::optional<int64_t> accepted = acceptedValue(*control, value, &why);
    platform::Error error;
    if (accepted) {
        platform::CaptureDevice& device = *c->device();
        // The lock's result is not examined; the outcome is judged by the set call alone, and the
        // unlock follows whether or not it succeeded.
        device.lockForConfiguration(nullptr);
        const bool set = device.setCameraControlValue(key, *accepted, &error);
        device.unlockForConfiguration();
        if (!set) {
            why = error.description.empty() ? std::string("the device refused it") : error.description;
            // Emptying accepted sends a device refusal down the same path as a value rejected
            // beforehand, so both are logged once, below.
            accepted.reset();
        }
    }
    if (!accepted) {
        logFormat("Lumvex Error: CameraDevice %s failed to set control \"%s\" to %" PRId64 " because %s", id.c_str(),
                  control->name.c_str(), value, why.c_str());
        return LXStatusRefused;
    }
    // Only an integer can be reported as adjusted by clamping or rounding. A boolean given 5 is
    // set to 1 and logged as a plain set.
    if (*accepted != value && control->type == CameraControlType::Integer) {
        logFormat("Lumvex: CameraDevice %s set control \"%s\" to %" PRId64 ", asked %" PRId64, id.c_str(),
                  control->name.c_str(), *accepted, value);
    } else {
        logFormat("Lumvex: CameraDevice %s set control \"%s\" to %" PRId64, id.c_str(), control->name.c_str(),
                  *accepted);
    }
    return LXStatusOk;
}

}  // extern "C"
