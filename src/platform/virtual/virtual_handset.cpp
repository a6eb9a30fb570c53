/*
 * Models a handset in memory: its cameras, microphones, permissions, injected failures and running
 * audio engines, all open to change while in use. One shared instance is created on first
 * activation and installed as the platform; discovery, inputs, sessions, outputs and queues are
 * then obtained through it. The handset's mutex guards the camera list, default camera,
 * permissions and engine list. Notices, engine stops and permission completions run after it is
 * released, because they may call back into the handset. Cameras are shared objects, so a removed
 * one lives on for as long as someone holds it.
 */
#include "platform/virtual/virtual_handset.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "platform/virtual/virtual_factories.h"

namespace lumvex::platform::virtualhandset {
namespace {

std::mutex& activeMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers must hold activeMutex() while they use the returned reference. The slot owns the
// handset, and nothing in this file empties it.
std::shared_ptr<VirtualHandset>& activeSlot() {
    static std::shared_ptr<VirtualHandset> slot;
    return slot;
}

// Each entry of maxRates becomes its own range starting at 1, so {30, 60} gives 1 to 30 and 1 to
// 60 with a count of 2. The list must fit the fixed frameRateRanges array, as the loop does not
// check.
LXVirtualCameraFormat format(int32_t w, int32_t h, int32_t sw, int32_t sh, std::initializer_list<double> maxRates,
                             float fov) {
    LXVirtualCameraFormat f{};
    f.width = w;
    f.height = h;
    f.stillWidth = sw;
    f.stillHeight = sh;
    for (double rate : maxRates) f.frameRateRanges[f.frameRateRangeCount++] = {1.0, rate};
    f.fieldOfView = fov;
    f.minISO = 32;
    f.maxISO = 3072;
    f.minExposureDuration = 1.0 / 75000.0;
    f.maxExposureDuration = 1.0;
    f.maxZoomFactor = 16;
    return f;
}

// Mode sets are bit masks by mode number: modes 0, 1 and 2 together give 1 + 2 + 4 = 7.
constexpr uint32_t bit(int mode) { return 1u << mode; }

}  // namespace

// The audio session is built from failures_, so that member must be declared before audioSession_.
// No shared_ptr owns the handset yet, so nothing called from here may use shared_from_this.
VirtualHandset::VirtualHandset() : audioSession_(std::make_shared<VirtualAudioSession>(failures_)) {
    loadDefaultContent();
}

std::shared_ptr<VirtualHandset> VirtualHandset::active() {
    std::lock_guard lock(activeMutex());
    return activeSlot();
}

std::shared_ptr<VirtualHandset> VirtualHandset::activate() {
    std::lock_guard lock(activeMutex());
    auto& slot = activeSlot();
    // Checking and filling the slot under one lock means that concurrent first calls still build
    // and install a single handset.
    if (!slot) {
        slot = std::make_shared<VirtualHandset>();
        installPlatform(slot);
    }
    return slot;
}

// Goes through the same public calls as a caller would, and these lock mutex_ themselves, so it
// must be called without that lock held.
void VirtualHandset::loadDefaultContent() {
    // The description only points at this array, which ends with the function, so a device must
    // not keep the pointer. Some video sizes appear twice with different still sizes, so width and
    // height alone do not identify a format.
    const LXVirtualCameraFormat backFormats[] = {
        format(640, 480, 640, 480, {30}, 69),          format(640, 480, 4032, 3024, {30}, 69),
        format(1280, 720, 1280, 720, {30, 60}, 63),    format(1920, 1080, 1920, 1080, {30}, 63),
        format(1920, 1080, 4032, 2268, {60}, 63),      format(3840, 2160, 3840, 2160, {30}, 63),
    };
    LXVirtualCameraDescription back{};
    back.uniqueID = "virtual.camera.back";
    back.name = "Back Camera";
    back.position = LXVirtualCameraPositionBack;
    back.flashAvailable = true;
    back.torchAvailable = true;
    back.exposurePointSupported = true;
    back.focusPointSupported = true;
    back.exposureModes = bit(0) | bit(1) | bit(2) | bit(3);
    back.focusModes = bit(0) | bit(1) | bit(2);
    back.whiteBalanceModes = bit(0) | bit(1) | bit(2);
    back.intrinsicMatrixSupported = true;
    back.minExposureBias = -8;
    back.maxExposureBias = 8;
    back.formatCount = 6;
    back.formats = backFormats;
    // An index into the array above: the fourth entry, 1920x1080 at up to 30 frames per second
    // with stills of the same size.
    back.activeFormat = 3;

    const LXVirtualCameraFormat frontFormats[] = {
        format(640, 480, 640, 480, {30}, 70),
        format(1280, 720, 1280, 720, {30, 60}, 70),
        format(1920, 1080, 3088, 2316, {30}, 70),
    };
    // Value initialisation leaves unset fields at zero or false, which is how the front camera
    // comes to have no flash, torch, focus point or intrinsic matrix.
    LXVirtualCameraDescription front{};
    front.uniqueID = "virtual.camera.front";
    front.name = "Front Camera";
    front.position = LXVirtualCameraPositionFront;
    front.exposurePointSupported = true;
    front.exposureModes = bit(0) | bit(1) | bit(2) | bit(3);
    front.focusModes = bit(0);
    front.whiteBalanceModes = bit(0) | bit(1) | bit(2);
    front.minExposureBias = -8;
    front.maxExposureBias = 8;
    front.formatCount = 3;
    front.formats = frontFormats;
    front.activeFormat = 1;

    addCamera(back);
    addCamera(front);
    // Has to follow addCamera, because it looks the identifier up among the cameras present.
    setDefaultCamera("virtual.camera.back");

    LXVirtualMicrophoneDescription builtin{"virtual.mic.builtin", "Built-In Microphone", LXVirtualPortBuiltInMic,
                                           true, 48000, 1, 1024};
    LXVirtualMicrophoneDescription usb{"virtual.mic.usb", "USB Microphone", LXVirtualPortUSBAudio, false, 44100, 2,
                                       512};
    audioSession_->addPort(builtin);
    audioSession_->addPort(usb);
}

void VirtualHandset::reset(LXVirtualContent content) {
    std::vector<std::shared_ptr<VirtualCaptureDevice>> removed;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the list but keeps the devices alive, so the pointers posted below stay
        // valid.
        removed.swap(cameras_);
        defaultCamera_.reset();
        // Puts back the initial statuses and answers, and the request counts with them.
        permissions_ = {};
    }
    failures_->clearAll();
    audioSession_->clear();
    // Posted before any default content is loaded, so an observer that looks for cameras during
    // the notice does not find the new set.
    for (const auto& camera : removed) notifications_.post(CaptureNotice::DeviceWasDisconnected, camera.get());
    // Any other content value leaves the handset without cameras and microphones.
    if (content == LXVirtualContentDefault) loadDefaultContent();
}

namespace {

// Frame rates are kept as rational frame durations over an int32 timescale; every rate of a
// description must have one.
constexpr double kMaximumFrameRate = 1000000;

// True when every frame rate of the description can be kept; otherwise logs the first field that
// cannot.
bool frameRatesAreRepresentable(const LXVirtualCameraDescription& d) {
    for (int32_t f = 0; f < d.formatCount; ++f) {
        const LXVirtualCameraFormat& format = d.formats[f];
        // Clamping keeps the loop inside the fixed array when the count is negative or too large;
        // entries past the limit are not examined.
        const int32_t ranges = std::clamp(format.frameRateRangeCount, 0, LXVirtualMaxFrameRateRanges);
        for (int32_t r = 0; r < ranges; ++r) {
            const LXVirtualFrameRateRange& range = format.frameRateRanges[r];
            for (const auto& [field, rate] : {std::pair{"minFrameRate", range.minFrameRate},
                                              std::pair{"maxFrameRate", range.maxFrameRate}}) {
                // Both bounds are allowed, so a rate of 0 passes.
                if (rate >= 0 && rate <= kMaximumFrameRate) continue;  // NaN fails both
                logFormat("Lumvex Error: VirtualHandset camera %s not added because formats[%d].frameRateRanges[%d]"
                          ".%s %g is outside 0 to %g",
                          d.uniqueID, f, r, field, rate, kMaximumFrameRate);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool VirtualHandset::addCamera(const LXVirtualCameraDescription& d) {
    // Comes before the frame-rate check, which reads formats and prints uniqueID and so relies on
    // both being non-null.
    if (d.uniqueID == nullptr || d.formatCount <= 0 || d.formats == nullptr || d.activeFormat < 0 ||
        d.activeFormat >= d.formatCount) {
        return false;
    }
    if (!frameRatesAreRepresentable(d)) return false;
    std::lock_guard lock(mutex_);
    // The search and the insertion share one lock, so two calls with the same identifier cannot
    // both succeed.
    for (const auto& camera : cameras_) {
        if (camera->uniqueID() == d.uniqueID) return false;
    }
    cameras_.push_back(std::make_shared<VirtualCaptureDevice>(d, failures_));
    return true;
}

bool VirtualHandset::removeCamera(const std::string& uniqueID) {
    std::shared_ptr<VirtualCaptureDevice> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = cameras_.begin(); it != cameras_.end(); ++it) {
            if ((*it)->uniqueID() == uniqueID) {
                // Holding a reference keeps the device alive after the erase, until its notice has
                // been posted.
                removed = *it;
                cameras_.erase(it);
                break;
            }
        }
        if (!removed) return false;
        // No other camera takes over as default; there is none until setDefaultCamera is called
        // again.
        if (defaultCamera_ == removed) defaultCamera_.reset();
    }
    notifications_.post(CaptureNotice::DeviceWasDisconnected, removed.get());
    return true;
}

// Null clears the default and counts as success. An unknown identifier returns false and leaves
// the present default in place.
bool VirtualHandset::setDefaultCamera(const char* uniqueID) {
    std::lock_guard lock(mutex_);
    if (uniqueID == nullptr) {
        defaultCamera_.reset();
        return true;
    }
    for (const auto& camera : cameras_) {
        if (camera->uniqueID() == uniqueID) {
            defaultCamera_ = camera;
            return true;
        }
    }
    return false;
}

std::shared_ptr<VirtualCaptureDevice> VirtualHandset::findCamera(const std::string& uniqueID) const {
    std::lock_guard lock(mutex_);
    for (const auto& camera : cameras_) {
        if (camera->uniqueID() == uniqueID) return camera;
    }
    return nullptr;
}

// The result tells whether the camera exists, not whether a notice went out: an unmonitored
// subject-area change returns true and posts nothing.
bool VirtualHandset::postNotice(const std::string& uniqueID, CaptureNotice notice) {
    auto camera = findCamera(uniqueID);
    if (!camera) return false;
    // The platform reports subject-area changes only while the device monitors them.
    if (notice == CaptureNotice::SubjectAreaDidChange && !camera->state().subjectAreaChangeMonitoring) return true;
    notifications_.post(notice, camera.get());
    return true;
}

// The token is the only handle for removal, since several engines may run on the same port. The
// stop callback may be called from whichever thread stops the port.
uint64_t VirtualHandset::addRunningEngine(const std::string& portUID, std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    uint64_t token = nextEngine_++;
    engines_.push_back({token, portUID, std::move(stop)});
    return token;
}

// A token that is no longer listed is ignored, so removing an engine twice does no harm.
void VirtualHandset::removeRunningEngine(uint64_t token) {
    std::lock_guard lock(mutex_);
    std::erase_if(engines_, [&](const RunningEngine& e) { return e.token == token; });
}

// Returns false only for an unknown port; a known port with no running engine gives true.
bool VirtualHandset::stopEnginesOfPort(const std::string& portUID) {
    if (!audioSession_->findPort(portUID)) return false;
    // The callbacks are copied and then called without the lock, so that a stop can call
    // removeRunningEngine. An engine may be removed between the copy and the call, so its callback
    // must cope with running late.
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : engines_) {
            if (e.portUID == portUID) stops.push_back(e.stop);
        }
    }
    for (auto& stop : stops) stop();
    return true;
}

// ---- permissions ----------------------------------------------------------------------------------

int VirtualHandset::permissionIndex(LXPermissionType type) {
    if (type == LXPermissionTypeMicrophone) return 0;
    if (type == LXPermissionTypeCamera) return 1;
    // Callers must test for this value before using it as an index into permissions_.
    return -1;
}

int32_t VirtualHandset::authorizationStatusForMediaType(MediaType type) {
    std::lock_guard lock(mutex_);
    return permissions_[permissionIndex(type)].status;
}

// The configured answer decides the outcome whatever the current status is. With a grant and a
// delay of 200, the status becomes authorized after 200 ms and completion(true) follows.
void VirtualHandset::requestAccessForMediaType(MediaType type, std::function<void(bool)> completion) {
    Permission permission;
    {
        std::lock_guard lock(mutex_);
        Permission& p = permissions_[permissionIndex(type)];
        ++p.requests;
        // The request works from this copy, so a later setPermissionAnswer affects only later
        // requests.
        permission = p;
    }
    // The request has been counted by now, but its completion is never called and the status stays
    // as it is.
    if (permission.answer == LXVirtualAnswerNever) return;
    bool granted = permission.answer == LXVirtualAnswerGrant;
    // Keeps the handset alive for an answer given on a detached thread.
    auto self = shared_from_this();
    auto answer = [self, type, granted, delay = permission.delayMilliseconds, completion = std::move(completion)] {
        // Sleeps on the thread that answers: without onAnotherThread the caller itself is blocked
        // for the whole delay.
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        {
            std::lock_guard lock(self->mutex_);
            self->permissions_[permissionIndex(type)].status = granted ? LXPermissionStatusAuthorized
                                                                       : LXPermissionStatusDenied;
        }
        // Called after the new status is stored and the lock released, so the completion can read
        // the status or make another request.
        completion(granted);
    };
    if (permission.onAnotherThread) {
        std::thread(std::move(answer)).detach();
    } else {
        answer();
    }
}

// Changes the status alone; the prepared answer and the request count stay as they are.
bool VirtualHandset::setPermissionStatus(LXPermissionType type, LXPermissionStatus status) {
    int index = permissionIndex(type);
    if (index < 0 || status < 0 || status > 3) return false;
    std::lock_guard lock(mutex_);
    permissions_[index].status = status;
    return true;
}

bool VirtualHandset::setPermissionAnswer(LXPermissionType type, LXVirtualAnswer answer, int32_t delayMilliseconds,
                                         bool onAnotherThread) {
    int index = permissionIndex(type);
    // The range test relies on grant being the lowest answer value and never the highest.
    if (index < 0 || answer < LXVirtualAnswerGrant || answer > LXVirtualAnswerNever || delayMilliseconds < 0) {
        return false;
    }
    std::lock_guard lock(mutex_);
    Permission& p = permissions_[index];
    p.answer = answer;
    p.delayMilliseconds = delayMilliseconds;
    p.onAnotherThread = onAnotherThread;
    return true;
}

// Counts requests since the handset was created or last reset; an unknown type gives 0.
int32_t VirtualHandset::permissionRequestCount(LXPermissionType type) const {
    int index = permissionIndex(type);
    if (index < 0) return 0;
    std::lock_guard lock(mutex_);
    return permissions_[index].requests;
}

// ---- discovery and sessions ---------------------------------------------------------------------------

std::vector<CaptureDeviceRef> VirtualHandset::discoverDevices(const std::vector<CaptureDeviceType>& types,
                                                              MediaType type, int32_t position) {
    std::vector<CaptureDeviceRef> devices;
    // The requested device types matter only in being empty or not: a non-empty list matches
    // cameras whatever types it names.
    if (type != MediaType::Video || types.empty()) return devices;
    std::lock_guard lock(mutex_);
    for (const auto& camera : cameras_) {
        // Position 0 matches every camera. Results keep the order in which the cameras were added.
        if (position == 0 || camera->position() == position) devices.push_back(camera);
    }
    return devices;
}

// Null when no default is set, which includes the time after the default camera was removed.
CaptureDeviceRef VirtualHandset::defaultDeviceWithMediaType(MediaType type) {
    if (type != MediaType::Video) return nullptr;
    std::lock_guard lock(mutex_);
    return defaultCamera_;
}

// The checks run in a fixed order: kind of device, injected failure, connection, permission. The
// first that fails supplies the error, so an injected failure hides a missing permission.
CaptureInputRef VirtualHandset::deviceInputWithDevice(const CaptureDeviceRef& device, Error* error) {
    auto camera = std::dynamic_pointer_cast<VirtualCaptureDevice>(device);
    if (!camera) {
        if (error != nullptr) error->description = "The device is not a capture device of this handset";
        return nullptr;
    }
    if (failures_->fail(camera->uniqueID(), LXVirtualFailureDeviceInput, error)) return nullptr;
    // As on a handset, the input of a camera that was unplugged, or that the user may not use,
    // cannot be made.
    if (findCamera(camera->uniqueID()) != camera) {
        // The comparison is by object, so a reference to a removed camera fails even when a new
        // camera has since been added under the same identifier.
        if (error != nullptr) error->description = "The capture device is not connected";
        return nullptr;
    }
    const int32_t access = authorizationStatusForMediaType(MediaType::Video);
    // Only these two statuses refuse the input; one that is still undecided lets it through.
    if (access == LXPermissionStatusDenied || access == LXPermissionStatusRestricted) {
        if (error != nullptr) {
            error->description = access == LXPermissionStatusDenied
                                     ? "Access to the camera was denied by the user"
                                     : "Access to the camera is restricted on this device";
        }
        return nullptr;
    }
    return std::make_shared<VirtualCaptureInput>(camera);
}

// shared_from_this needs a handset owned by a shared_ptr, as activate() makes it; on any other it
// throws std::bad_weak_ptr.
CaptureSessionRef VirtualHandset::makeCaptureSession() { return makeVirtualCaptureSession(shared_from_this()); }
VideoDataOutputRef VirtualHandset::makeVideoDataOutput() { return makeVirtualVideoDataOutput(shared_from_this()); }
PhotoOutputRef VirtualHandset::makePhotoOutput() { return makeVirtualPhotoOutput(shared_from_this()); }
DispatchQueueRef VirtualHandset::makeSerialQueue(const std::string& label) { return makeVirtualSerialQueue(label); }

AudioEngineRef VirtualHandset::makeAudioEngine() { return makeVirtualAudioEngine(shared_from_this()); }
AudioSinkNodeRef VirtualHandset::makeSinkNode(AudioSinkReceiver receiver) {
    return makeVirtualSinkNode(std::move(receiver));
}
std::shared_ptr<AudioConverter> VirtualHandset::makeConverter(const AudioFormat& from, const AudioFormat& to) {
    return makeVirtualConverter(shared_from_this(), from, to);
}

}  // namespace lumvex::platform::virtualhandset
