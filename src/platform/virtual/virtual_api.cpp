/*
 * Lets C callers drive the virtual handset: its cameras, microphones, permissions and injected
 * failures. A call fetches the active handset, checks arguments and passes the work on; with no
 * active handset it changes nothing, so LXVirtualHandsetActivate comes first. No state is kept
 * here. Adding, removing and rerouting devices goes through changeDevices, which compares the
 * default device before and after and posts the device-change notices; a reset posts its own.
 */
#include <algorithm>
// The control interface of the virtual handset (lumvex_virtual.h).
#include <functional>
#include <string>

#include "lumvex_virtual.h"
#include "platform/device_changes.h"
#include "platform/virtual/virtual_handset.h"

using lumvex::platform::CaptureNotice;
using lumvex::platform::virtualhandset::VirtualCaptureDevice;
using lumvex::platform::virtualhandset::VirtualHandset;

namespace {

// The shared pointer keeps the handset alive for the length of a call, even if another takes its
// place meanwhile.
std::shared_ptr<VirtualHandset> handset() { return VirtualHandset::active(); }

std::shared_ptr<VirtualCaptureDevice> camera(const char* uniqueID) {
    auto h = handset();
    // A null id is stopped here, so callers pass theirs on unchecked and test just the result.
    if (!h || uniqueID == nullptr) return nullptr;
    return h->findCamera(uniqueID);
}

enum class FailureTarget { None, Camera, Microphone };

// Says which kind of device a failure is set on. A C caller can pass numbers outside the enum;
// they land in None, which fits no device.
FailureTarget targetOf(LXVirtualFailure failure) {
    switch (failure) {
        case LXVirtualFailureDeviceInput:
        case LXVirtualFailureSessionInput:
        case LXVirtualFailureSessionPreviewOutput:
        case LXVirtualFailureSessionPhotoOutput:
        case LXVirtualFailureConfigurationLock:
        case LXVirtualFailurePhotoCapture: return FailureTarget::Camera;
        case LXVirtualFailurePreferredInput:
        case LXVirtualFailureInputBus:
        case LXVirtualFailureInputVoiceProcessing:
        case LXVirtualFailureOutputVoiceProcessing:
        case LXVirtualFailureEngineStart:
        case LXVirtualFailureConversion: return FailureTarget::Microphone;
        default: return FailureTarget::None;
    }
}

// A camera failure names a listed camera, a microphone failure an available port.
bool failureFitsDevice(VirtualHandset& h, const std::string& deviceID, LXVirtualFailure failure) {
    // Example: LXVirtualFailureEngineStart with a camera's id is looked up among the ports and not
    // the cameras.
    switch (targetOf(failure)) {
        case FailureTarget::Camera: return h.findCamera(deviceID) != nullptr;
        case FailureTarget::Microphone: return h.audioSession().findPort(deviceID) != nullptr;
        case FailureTarget::None: break;
    }
    return false;
}

// Device-change notices: what the handset's defaults are, compared before and after a change.
std::string defaultCameraID(VirtualHandset& h) {
    auto d = h.defaultDeviceWithMediaType(lumvex::platform::MediaType::Video);
    // No default gives an empty string, so going from none to a first camera compares as a move.
    return d ? d->uniqueID() : std::string();
}

// Runs change and, when it succeeded, posts the list change of its kind (when listChange) and a
// default change when the default of that kind moved.
bool changeDevices(const std::shared_ptr<VirtualHandset>& h, bool camera, bool listChange,
                   const std::function<bool(VirtualHandset&)>& change) {
    using lumvex::platform::DeviceChange;
    using lumvex::platform::postDeviceChange;
    // Checked here because callers pass handset() on as it comes.
    if (!h) return false;
    auto currentDefault = [&] { return camera ? defaultCameraID(*h) : h->audioSession().routeDefaultUID(); };
    const std::string before = currentDefault();
    if (!change(*h)) return false;
    // Example: with microphones A and B and only A in the route, removing A posts Microphones and
    // then DefaultMicrophone; removing B posts Microphones alone.
    if (listChange) postDeviceChange(camera ? DeviceChange::Cameras : DeviceChange::Microphones);
    if (currentDefault() != before) {
        postDeviceChange(camera ? DeviceChange::DefaultCamera : DeviceChange::DefaultMicrophone);
    }
    return true;
}

}  // namespace

extern "C" {

LUMVEX_API void LXVirtualHandsetActivate(void) { VirtualHandset::activate(); }

LUMVEX_API void LXVirtualHandsetReset(LXVirtualContent content) {
    using lumvex::platform::DeviceChange;
    auto h = handset();
    if (!h) return;
    // Read before the reset, which replaces the devices behind them.
    const std::string camera = defaultCameraID(*h), microphone = h->audioSession().routeDefaultUID();
    h->reset(content == LXVirtualContentEmpty ? LXVirtualContentEmpty : LXVirtualContentDefault);
    // Every old device went away (and new ones came): each kind is told once.
    lumvex::platform::postDeviceChange(DeviceChange::Cameras);
    lumvex::platform::postDeviceChange(DeviceChange::Microphones);
    // Compared by id: a new default with the old one's id posts no default change.
    if (defaultCameraID(*h) != camera) lumvex::platform::postDeviceChange(DeviceChange::DefaultCamera);
    if (h->audioSession().routeDefaultUID() != microphone) {
        lumvex::platform::postDeviceChange(DeviceChange::DefaultMicrophone);
    }
}

LUMVEX_API bool LXVirtualCameraAdd(const LXVirtualCameraDescription* description) {
    return description != nullptr &&
           changeDevices(handset(), true, true, [&](VirtualHandset& v) { return v.addCamera(*description); });
}

LUMVEX_API bool LXVirtualCameraRemove(const char* uniqueID) {
    return uniqueID != nullptr &&
           changeDevices(handset(), true, true, [&](VirtualHandset& v) { return v.removeCamera(uniqueID); });
}

LUMVEX_API bool LXVirtualCameraSetDefault(const char* uniqueID) {
    // The list stays the same, so the most this posts is DefaultCamera, and nothing when the
    // camera was the default already.
    return changeDevices(handset(), true, false, [&](VirtualHandset& v) { return v.setDefaultCamera(uniqueID); });
}

LUMVEX_API bool LXVirtualCameraPostSubjectAreaChange(const char* uniqueID) {
    auto h = handset();
    return h && uniqueID != nullptr && h->postNotice(uniqueID, CaptureNotice::SubjectAreaDidChange);
}

// Posts the camera's own notice without going through changeDevices, so unlike
// LXVirtualCameraRemove no list change is posted here.
LUMVEX_API bool LXVirtualCameraPostDisconnection(const char* uniqueID) {
    auto h = handset();
    return h && uniqueID != nullptr && h->postNotice(uniqueID, CaptureNotice::DeviceWasDisconnected);
}

LUMVEX_API bool LXVirtualCameraGetFormat(const char* uniqueID, int32_t index, LXVirtualCameraFormat* format) {
    auto c = camera(uniqueID);
    if (!c || format == nullptr) return false;
    return c->formatDescription(index, *format);
}

LUMVEX_API bool LXVirtualCameraGetState(const char* uniqueID, LXVirtualCameraState* state) {
    auto c = camera(uniqueID);
    if (!c || state == nullptr) return false;
    *state = c->state();
    return true;
}

LUMVEX_API bool LXVirtualCameraSetState(const char* uniqueID, const LXVirtualCameraState* state) {
    auto c = camera(uniqueID);
    if (!c || state == nullptr) return false;
    c->setState(*state);
    return true;
}

// All or nothing: entries are checked and gathered in a list that reaches the camera at the end,
// so a bad entry anywhere returns false with the camera's controls as they were. A count of 0,
// with or without a pointer, hands over an empty list.
LUMVEX_API bool LXVirtualCameraSetControls(const char* uniqueID, const LXVirtualCameraControl* controls,
                                           int32_t count) {
    using namespace lumvex::platform;
    auto c = camera(uniqueID);
    if (!c || count < 0 || (count > 0 && controls == nullptr)) return false;
    std::vector<CameraControlDescription> list;
    for (int32_t i = 0; i < count; ++i) {
        const LXVirtualCameraControl& v = controls[i];
        // Types 3 and 4 are the ones that carry a menu. For the others the labels are ignored,
        // though a negative menuItemCount is still refused.
        const bool menu = v.type == 3 || v.type == 4;
        // The range check on the type has to precede the cast to CameraControlType below.
        if (v.name == nullptr || v.type < 1 || v.type > 5 || v.menuItemCount < 0 ||
            (menu && v.menuItemCount > 0 && v.menuLabels == nullptr)) {
            return false;
        }
        CameraControlDescription d;
        d.key = v.key;
        d.name = v.name;
        d.type = static_cast<CameraControlType>(v.type);
        d.minimum = v.minimum;
        d.maximum = v.maximum;
        // A step of 0 or less becomes 1.
        d.step = v.step > 0 ? v.step : 1;
        d.defaultValue = v.defaultValue;
        // Keeps the three flags named here and drops other bits.
        d.flags = static_cast<uint32_t>(v.flags) & (kCameraControlReadOnly | kCameraControlInactive | kCameraControlVolatile);
        if (menu) {
            for (int32_t m = 0; m < v.menuItemCount; ++m) {
                if (v.menuLabels[m] == nullptr) return false;
                // Item values count up from minimum: a minimum of 2 with three labels gives 2, 3
                // and 4.
                d.menu.push_back({v.minimum + m, v.menuLabels[m]});
            }
        }
        list.push_back(std::move(d));
    }
    return c->setOwnControls(std::move(list));
}

LUMVEX_API bool LXVirtualCameraGetStatistics(const char* uniqueID, LXVirtualCameraStatistics* statistics) {
    auto c = camera(uniqueID);
    if (!c || statistics == nullptr) return false;
    *statistics = c->statistics();
    return true;
}

LUMVEX_API bool LXVirtualCameraSetPixelFormat(const char* uniqueID, uint32_t fourCharCode) {
    auto c = camera(uniqueID);
    if (!c) return false;
    using namespace lumvex::platform;
    // Other codes are refused and leave the camera's format as it was.
    if (fourCharCode != kPixelFormat420f && fourCharCode != kPixelFormat420v && fourCharCode != kPixelFormatBGRA) {
        return false;
    }
    c->setPixelFormat(fourCharCode);
    return true;
}

LUMVEX_API bool LXVirtualCameraEndSession(const char* uniqueID) {
    auto c = camera(uniqueID);
    if (!c) return false;
    return c->endSession();
}

LUMVEX_API bool LXVirtualCameraSetPhotoDelay(const char* uniqueID, int32_t milliseconds) {
    auto c = camera(uniqueID);
    if (!c || milliseconds < 0) return false;
    c->setPhotoDelayMilliseconds(milliseconds);
    return true;
}

LUMVEX_API bool LXVirtualCameraSetExif(const char* uniqueID, LXVirtualExif content) {
    auto c = camera(uniqueID);
    // A C caller can pass any number. The check relies on Full being the lowest value and
    // SeveralISO the highest, so a new kind has to be numbered between them or the bounds moved.
    if (!c || content < LXVirtualExifFull || content > LXVirtualExifSeveralISO) return false;
    c->setExifContent(content);
    return true;
}

LUMVEX_API bool LXVirtualMicrophoneAdd(const LXVirtualMicrophoneDescription* description) {
    return description != nullptr &&
           changeDevices(handset(), false, true, [&](VirtualHandset& v) { return v.audioSession().addPort(*description); });
}

LUMVEX_API bool LXVirtualMicrophoneRemove(const char* uid) {
    return uid != nullptr &&
           changeDevices(handset(), false, true, [&](VirtualHandset& v) { return v.audioSession().removePort(uid); });
}

// Can move the default but not the list. Ports count in the order they were added: with A in the
// route, putting the later B in too posts nothing; taking A out then makes B the default and posts
// DefaultMicrophone.
LUMVEX_API bool LXVirtualMicrophoneSetInRoute(const char* uid, bool inRoute) {
    return uid != nullptr && changeDevices(handset(), false, false,
                                           [&](VirtualHandset& v) { return v.audioSession().setInRoute(uid, inRoute); });
}

LUMVEX_API bool LXVirtualAudioSessionGetState(LXVirtualAudioSessionState* state) {
    auto h = handset();
    if (!h || state == nullptr) return false;
    *state = h->audioSession().state();
    return true;
}

LUMVEX_API bool LXVirtualMicrophoneStopEngine(const char* uid) {
    auto h = handset();
    return h && uid != nullptr && h->stopEnginesOfPort(uid);
}

LUMVEX_API bool LXVirtualPermissionSetStatus(LXPermissionType type, LXPermissionStatus status) {
    auto h = handset();
    return h && h->setPermissionStatus(type, status);
}

LUMVEX_API bool LXVirtualPermissionSetAnswer(LXPermissionType type, LXVirtualAnswer answer,
                                             int32_t delayMilliseconds, bool onAnotherThread) {
    auto h = handset();
    return h && h->setPermissionAnswer(type, answer, delayMilliseconds, onAnotherThread);
}

LUMVEX_API int32_t LXVirtualPermissionRequestCount(LXPermissionType type) {
    auto h = handset();
    // 0 also stands for no active handset.
    return h ? h->permissionRequestCount(type) : 0;
}

LUMVEX_API bool LXVirtualFailureSet(const char* deviceID, LXVirtualFailure failure, const char* message) {
    auto h = handset();
    // The device has to be there when the failure is set, and of the kind the failure concerns.
    if (!h || deviceID == nullptr || !failureFitsDevice(*h, deviceID, failure)) return false;
    // A null message gets the stock text; an empty one is passed on as it is.
    h->failures()->set(deviceID, failure, message != nullptr ? message : "The operation could not be completed");
    return true;
}

LUMVEX_API bool LXVirtualFailureClear(const char* deviceID, LXVirtualFailure failure) {
    auto h = handset();
    if (!h || deviceID == nullptr) return false;
    // A failure set on a device that has since been removed can still be cleared.
    const bool fits = failureFitsDevice(*h, deviceID, failure);
    // Tried even when the device does not fit. Example: a camera removed with a failure set gives
    // fits false and wasSet true, so the call returns true; an unknown id with nothing set returns
    // false.
    const bool wasSet = h->failures()->clear(deviceID, failure);
    return fits || wasSet;
}

}  // extern "C"
