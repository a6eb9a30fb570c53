/*
 * Implements a simulated camera whose controls change a state struct instead of hardware. The
 * constructor copies the description and derives starting values from it. Setters then check a
 * value against the description or the active format and write it to state_ only while a
 * configuration lock is held, so callers lock, set, then unlock. A second set of controls, keyed
 * by V4L2 ids, is built on demand from the same state and routes its writes through those setters.
 * The mutex is not recursive, so a method that calls other locking methods must first release it.
 */
#include "platform/virtual/virtual_capture_device.h"

#include <algorithm>
#include <cmath>

namespace lumvex::platform::virtualhandset {
namespace {

// Timescale for exposure times, fine enough for short exposures: 1/60 s becomes about 16666667
// units.
constexpr int32_t kNanoseconds = 1000000000;

// Frame duration for a rate, exact for whole rates and to a thousandth of a frame per second
// otherwise: 30 gives 1/30, 29.97 gives 1000/29970. Zero, negative and NaN rates give 0/1, which
// the duration setters refuse because its value is not positive.
MediaTime durationForRate(double rate) {
    if (!(rate > 0)) return MediaTime::make(0, 1);
    double whole = std::round(rate);
    if (std::fabs(rate - whole) < 1e-9) return MediaTime::make(1, static_cast<int32_t>(whole));
    return MediaTime::make(1000, static_cast<int32_t>(std::lround(rate * 1000)));
}

// Formats match by identity, not content: an equal-looking format taken from another device is not
// this device's format.
bool sameFormat(const CaptureDeviceFormatRef& a, const CaptureDeviceFormatRef& b) { return a.get() == b.get(); }

// A point of interest lies in the normalised picture, 0 to 1 on each axis (NaN is outside).
bool inPicture(double x, double y) { return x >= 0 && x <= 1 && y >= 0 && y <= 1; }

// True when one of the format's ranges allows frames of that duration: between the range's minimum
// duration (its maximum rate) and the duration of its minimum rate.
bool supportsFrameDuration(const CaptureDeviceFormat& format, MediaTime duration) {
    // With a range of 15 to 60 frames per second, 1/30 s passes because it lies between 1/60 and
    // 1/15. The slack absorbs rounding when the same rate is written as different fractions, and a
    // minimum rate of 0 means no upper limit on the duration.
    const double seconds = duration.seconds();
    constexpr double kSlack = 1e-9;
    for (const FrameRateRangeRef& range : format.videoSupportedFrameRateRanges()) {
        const auto& r = static_cast<const VirtualFrameRateRange&>(*range);
        const double shortest = r.minFrameDuration().seconds();
        const double longest = r.minFrameRate() > 0 ? 1.0 / r.minFrameRate() : HUGE_VAL;
        if (seconds >= shortest - kSlack && seconds <= longest + kSlack) return true;
    }
    return false;
}

}  // namespace

// Only the shortest duration is stored as a fraction; the longest is worked out from the minimum
// rate where it is needed.
VirtualFrameRateRange::VirtualFrameRateRange(const LXVirtualFrameRateRange& range)
    : minFrameRate_(range.minFrameRate),
      maxFrameRate_(range.maxFrameRate),
      minFrameDuration_(durationForRate(range.maxFrameRate)) {}

VirtualCaptureDeviceFormat::VirtualCaptureDeviceFormat(const LXVirtualCameraFormat& format)
    : description_(format) {
    // The count is brought within the array's bounds before it is used as an index. The stored
    // copy gets the corrected count too, so formatDescription reports as many ranges as were
    // built.
    int32_t count = std::clamp(format.frameRateRangeCount, 0, LXVirtualMaxFrameRateRanges);
    description_.frameRateRangeCount = count;
    for (int32_t i = 0; i < count; ++i) {
        ranges_.push_back(std::make_shared<VirtualFrameRateRange>(format.frameRateRanges[i]));
    }
}

MediaTime VirtualCaptureDeviceFormat::minExposureDuration() const {
    return MediaTime::makeWithSeconds(description_.minExposureDuration, kNanoseconds);
}

MediaTime VirtualCaptureDeviceFormat::maxExposureDuration() const {
    return MediaTime::makeWithSeconds(description_.maxExposureDuration, kNanoseconds);
}

VirtualCaptureDevice::VirtualCaptureDevice(const LXVirtualCameraDescription& description,
                                           std::shared_ptr<VirtualFailures> failures)
    : description_(description),
      uniqueID_(description.uniqueID != nullptr ? description.uniqueID : ""),
      name_(description.name != nullptr ? description.name : ""),
      failures_(std::move(failures)) {
    // Each format is copied into its own object, so the caller's array need not outlive the
    // constructor. A count of zero or less leaves the device without formats.
    for (int32_t i = 0; i < description.formatCount; ++i) {
        formats_.push_back(std::make_shared<VirtualCaptureDeviceFormat>(description.formats[i]));
    }
    // The description's pointers are not kept: the caller owns them.
    description_.uniqueID = nullptr;
    description_.name = nullptr;
    description_.formats = nullptr;

    // An index past the end selects the last format: 7 with three formats becomes 2. Without
    // formats the index is 0 and points at nothing, which is why methods test formats_.empty()
    // before indexing.
    state_.activeFormat = std::clamp(description.activeFormat, 0, std::max(0, description.formatCount - 1));
    MediaTime duration = MediaTime::make(0, 1);
    if (!formats_.empty()) {
        auto ranges = formats_[state_.activeFormat]->videoSupportedFrameRateRanges();
        if (!ranges.empty()) duration = ranges.front()->minFrameDuration();
    }
    // Minimum and maximum start equal, which fixes the frame rate: a first range reaching 60
    // frames per second sets both to 1/60.
    state_.activeMinFrameDurationValue = state_.activeMaxFrameDurationValue = duration.value;
    state_.activeMinFrameDurationTimescale = state_.activeMaxFrameDurationTimescale = duration.timescale;
    // Mode 2 is the starting choice for exposure, focus and white balance when the mask allows it,
    // otherwise 0.
    state_.exposureMode = isExposureModeSupported(2) ? 2 : 0;
    state_.exposureTargetBias = 0;
    state_.exposurePointX = state_.exposurePointY = 0.5f;
    state_.exposureDuration = 1.0 / 60.0;
    state_.iso = 100;
    state_.focusMode = isFocusModeSupported(2) ? 2 : 0;
    state_.focusPointX = state_.focusPointY = 0.5f;
    state_.whiteBalanceMode = isWhiteBalanceModeSupported(2) ? 2 : 0;
    state_.torchMode = 0;
    state_.torchLevel = 0;
    state_.videoZoomFactor = 1.0;
    state_.subjectAreaChangeMonitoring = false;
    // The other counters start at zero; -1 here lets a later 0 be told apart from the initial
    // value.
    statistics_.lastPhotoFlashMode = -1;
}

bool VirtualCaptureDevice::lockForConfiguration(Error* error) {
    // The simulated failure is decided before anything changes, so a refused lock leaves the count
    // and depth alone and must not be paired with an unlock.
    if (failures_->fail(uniqueID_, LXVirtualFailureConfigurationLock, error)) return false;
    std::lock_guard lock(mutex_);
    state_.configurationLocked = true;
    ++state_.configurationLockCount;
    // Locks nest: after two locks and one unlock the depth is 1 and the device still accepts
    // changes.
    ++lockDepth_;
    return true;
}

void VirtualCaptureDevice::unlockForConfiguration() {
    std::lock_guard lock(mutex_);
    // A surplus unlock is ignored; a negative depth would make the next lock fail to balance.
    if (lockDepth_ > 0) --lockDepth_;
    state_.configurationLocked = lockDepth_ > 0;
}

CaptureDeviceFormatRef VirtualCaptureDevice::activeFormat() const {
    std::lock_guard lock(mutex_);
    return formats_.empty() ? nullptr : formats_[state_.activeFormat];
}

// Switches to one of the device's own formats and resets what depends on it. A format that is not
// in formats_, including null, changes nothing.
void VirtualCaptureDevice::setActiveFormat(const CaptureDeviceFormatRef& format) {
    std::lock_guard lock(mutex_);
    if (!lockedLocked()) return;
    for (size_t i = 0; i < formats_.size(); ++i) {
        if (!sameFormat(formats_[i], format)) continue;
        // Choosing the format that is already active keeps the frame durations, zoom and exposure
        // as they were set.
        if (static_cast<int32_t>(i) != state_.activeFormat) {
            state_.activeFormat = static_cast<int32_t>(i);
            // A new format runs at its first range's maximum rate, as the platform resets it.
            auto ranges = formats_[i]->videoSupportedFrameRateRanges();
            MediaTime d = ranges.empty() ? MediaTime::make(0, 1) : ranges.front()->minFrameDuration();
            state_.activeMinFrameDurationValue = state_.activeMaxFrameDurationValue = d.value;
            state_.activeMinFrameDurationTimescale = state_.activeMaxFrameDurationTimescale = d.timescale;
            // Zoom and custom exposure are brought within the new format's bounds, as hardware does.
            const auto& bounds = static_cast<const VirtualCaptureDeviceFormat&>(*formats_[i]).description();
            // Zoom 8 becomes 4 when the new format stops at 4. A maximum below 1 counts as 1,
            // because std::clamp needs its lower bound not to exceed its upper one.
            state_.videoZoomFactor = std::clamp(state_.videoZoomFactor, 1.0,
                                                std::max(1.0, static_cast<double>(bounds.maxZoomFactor)));
            // std::clamp is undefined for reversed bounds, so a format that declares them leaves
            // the exposure time, or the ISO below, unchanged.
            if (bounds.minExposureDuration <= bounds.maxExposureDuration) {
                state_.exposureDuration =
                    std::clamp(state_.exposureDuration, bounds.minExposureDuration, bounds.maxExposureDuration);
            }
            if (bounds.minISO <= bounds.maxISO) state_.iso = std::clamp(state_.iso, bounds.minISO, bounds.maxISO);
        }
        return;
    }
}

MediaTime VirtualCaptureDevice::activeVideoMinFrameDuration() const {
    std::lock_guard lock(mutex_);
    return MediaTime::make(state_.activeMinFrameDurationValue, state_.activeMinFrameDurationTimescale);
}

void VirtualCaptureDevice::setActiveVideoMinFrameDuration(MediaTime duration) {
    std::lock_guard lock(mutex_);
    if (!lockedLocked() || !duration.valid || duration.value <= 0 || formats_.empty()) return;
    // The active format alone decides which durations are allowed, so a caller changing both sets
    // the format first; setting it afterwards would also reset the duration.
    if (!supportsFrameDuration(*formats_[state_.activeFormat], duration)) return;
    state_.activeMinFrameDurationValue = duration.value;
    state_.activeMinFrameDurationTimescale = duration.timescale;
}

MediaTime VirtualCaptureDevice::activeVideoMaxFrameDuration() const {
    std::lock_guard lock(mutex_);
    return MediaTime::make(state_.activeMaxFrameDurationValue, state_.activeMaxFrameDurationTimescale);
}

void VirtualCaptureDevice::setActiveVideoMaxFrameDuration(MediaTime duration) {
    std::lock_guard lock(mutex_);
    if (!lockedLocked() || !duration.valid || duration.value <= 0 || formats_.empty()) return;
    if (!supportsFrameDuration(*formats_[state_.activeFormat], duration)) return;
    state_.activeMaxFrameDurationValue = duration.value;
    state_.activeMaxFrameDurationTimescale = duration.timescale;
}

int32_t VirtualCaptureDevice::exposureMode() const {
    std::lock_guard lock(mutex_);
    return state_.exposureMode;
}

void VirtualCaptureDevice::setExposureMode(int32_t mode) {
    // The support test reads only the description, which is fixed after construction, so it can
    // run before the mutex is taken.
    if (!isExposureModeSupported(mode)) return;
    std::lock_guard lock(mutex_);
    if (lockedLocked()) state_.exposureMode = mode;
}

float VirtualCaptureDevice::exposureTargetBias() const {
    std::lock_guard lock(mutex_);
    return state_.exposureTargetBias;
}

void VirtualCaptureDevice::setExposureTargetBias(float bias) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused as
    // well.
    if (!(bias >= description_.minExposureBias && bias <= description_.maxExposureBias)) return;
    std::lock_guard lock(mutex_);
    if (lockedLocked()) state_.exposureTargetBias = bias;
}

void VirtualCaptureDevice::setExposurePointOfInterest(double x, double y) {
    if (!description_.exposurePointSupported || !inPicture(x, y)) return;
    std::lock_guard lock(mutex_);
    if (!lockedLocked()) return;
    state_.exposurePointX = static_cast<float>(x);
    state_.exposurePointY = static_cast<float>(y);
}

// Sets mode, duration and ISO together or not at all: both values must lie within the active
// format's limits before any of the three is written. Values are refused, not clamped, so with a
// longest exposure of 0.5 s a request for 0.6 s leaves the previous exposure in force.
void VirtualCaptureDevice::setExposureModeCustom(MediaTime duration, float iso) {
    if (!isExposureModeSupported(3)) return;
    std::lock_guard lock(mutex_);
    if (!lockedLocked() || formats_.empty()) return;
    const auto& format = static_cast<const VirtualCaptureDeviceFormat&>(*formats_[state_.activeFormat]);
    double seconds = duration.seconds();
    const auto& d = format.description();
    if (!(seconds >= d.minExposureDuration && seconds <= d.maxExposureDuration)) return;
    if (!(iso >= d.minISO && iso <= d.maxISO)) return;
    state_.exposureMode = 3;
    state_.exposureDuration = seconds;
    state_.iso = iso;
}

int32_t VirtualCaptureDevice::focusMode() const {
    std::lock_guard lock(mutex_);
    return state_.focusMode;
}

void VirtualCaptureDevice::setFocusMode(int32_t mode) {
    if (!isFocusModeSupported(mode)) return;
    std::lock_guard lock(mutex_);
    if (lockedLocked()) state_.focusMode = mode;
}

void VirtualCaptureDevice::setFocusPointOfInterest(double x, double y) {
    if (!description_.focusPointSupported || !inPicture(x, y)) return;
    std::lock_guard lock(mutex_);
    if (!lockedLocked()) return;
    state_.focusPointX = static_cast<float>(x);
    state_.focusPointY = static_cast<float>(y);
}

void VirtualCaptureDevice::setSubjectAreaChangeMonitoringEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    if (lockedLocked()) state_.subjectAreaChangeMonitoring = enabled;
}

int32_t VirtualCaptureDevice::whiteBalanceMode() const {
    std::lock_guard lock(mutex_);
    return state_.whiteBalanceMode;
}

void VirtualCaptureDevice::setWhiteBalanceMode(int32_t mode) {
    if (!isWhiteBalanceModeSupported(mode)) return;
    std::lock_guard lock(mutex_);
    if (lockedLocked()) state_.whiteBalanceMode = mode;
}

int32_t VirtualCaptureDevice::torchMode() const {
    std::lock_guard lock(mutex_);
    return state_.torchMode;
}

bool VirtualCaptureDevice::setTorchModeOnWithLevel(float level, Error* error) {
    if (!description_.torchAvailable || !(level > 0)) {
        if (error != nullptr) error->description = "The torch is not available";
        return false;
    }
    std::lock_guard lock(mutex_);
    if (!lockedLocked()) {
        if (error != nullptr) error->description = "The device is not locked for configuration";
        return false;
    }
    state_.torchMode = 1;
    state_.torchLevel = std::min(level, 1.0f);
    return true;
}

void VirtualCaptureDevice::setTorchMode(int32_t mode) {
    if (mode != 0 && mode != 1) return;
    // Only switching on needs an available torch; switching off is accepted without one.
    if (mode == 1 && !description_.torchAvailable) return;
    std::lock_guard lock(mutex_);
    if (!lockedLocked()) return;
    state_.torchMode = mode;
    // The level follows the mode, so on by this route means full brightness and off clears any
    // earlier level.
    state_.torchLevel = mode == 1 ? 1.0f : 0.0f;
}

double VirtualCaptureDevice::videoZoomFactor() const {
    std::lock_guard lock(mutex_);
    return state_.videoZoomFactor;
}

void VirtualCaptureDevice::setVideoZoomFactor(double factor) {
    std::lock_guard lock(mutex_);
    if (!lockedLocked() || formats_.empty()) return;
    double maxZoom = formats_[state_.activeFormat]->videoMaxZoomFactor();
    // Out-of-range factors are refused rather than clamped: with a maximum of 4, a request for 5
    // keeps the current zoom.
    if (!(factor >= 1.0 && factor <= maxZoom)) return;
    state_.videoZoomFactor = factor;
}

bool VirtualCaptureDevice::formatDescription(int32_t index, LXVirtualCameraFormat& format) const {
    if (index < 0 || static_cast<size_t>(index) >= formats_.size()) return false;
    format = static_cast<const VirtualCaptureDeviceFormat&>(*formats_[static_cast<size_t>(index)]).description();
    return true;
}

// Returns a copy made under the mutex, so its fields belong to one moment and the caller can read
// them without locking.
LXVirtualCameraState VirtualCaptureDevice::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Replaces the whole state at once without needing a configuration lock. The lock flag and lock
// count are carried over, because they must keep agreeing with lockDepth_ and with whoever holds
// the lock now.
void VirtualCaptureDevice::setState(const LXVirtualCameraState& state) {
    std::lock_guard lock(mutex_);
    bool locked = state_.configurationLocked;
    int32_t lockCount = state_.configurationLockCount;
    state_ = state;
    // Keeps the index usable by the methods that index formats_ with it: 5 with two formats
    // becomes 1, and any index without formats becomes 0.
    state_.activeFormat = std::clamp(state.activeFormat, 0, std::max(0, static_cast<int32_t>(formats_.size()) - 1));
    state_.configurationLocked = locked;
    state_.configurationLockCount = lockCount;
}

LXVirtualCameraStatistics VirtualCaptureDevice::statistics() const {
    std::lock_guard lock(mutex_);
    return statistics_;
}

void VirtualCaptureDevice::setSessionEnder(std::function<void()> ender) {
    std::lock_guard lock(mutex_);
    sessionEnder_ = std::move(ender);
}

bool VirtualCaptureDevice::endSession() {
    // The callback is copied under the mutex and run after it is released, so it may call back
    // into the device, for instance to unregister itself, without deadlocking.
    std::function<void()> ender;
    {
        std::lock_guard lock(mutex_);
        ender = sessionEnder_;
    }
    if (ender) ender();
    return true;
}

// ---- the virtual controls ----------------------------------------------------------------------

namespace {

// V4L2 control ids, so that a host's code for webcams runs against the virtual cameras unchanged.
constexpr uint32_t kBrightness = 0x00980900;
constexpr uint32_t kWhiteBalanceAutomatic = 0x0098090c;
constexpr uint32_t kPowerLineFrequency = 0x00980918;
constexpr uint32_t kAutoExposure = 0x009a0901;
constexpr uint32_t kExposureTimeAbsolute = 0x009a0902;
constexpr uint32_t kZoomAbsolute = 0x009a090d;
constexpr uint32_t kPrivacy = 0x009a0910;
constexpr uint32_t kIsoSensitivity = 0x009a0917;
constexpr uint32_t kAutoFocusStart = 0x009a091c;

// Values from V4L2's exposure menu. Only 1 and 3 are offered, so the menu's range of 1 to 3 has a
// gap at 2.
constexpr int64_t kAutoExposureManual = 1;
constexpr int64_t kAutoExposureAperturePriority = 3;

// Fills in the common fields; callers that need flags add them to the returned description.
CameraControlDescription control(uint32_t key, const char* name, CameraControlType type, int64_t minimum,
                                 int64_t maximum, int64_t defaultValue, std::vector<CameraControlMenuItem> menu = {}) {
    CameraControlDescription c;
    c.key = key;
    c.name = name;
    c.type = type;
    c.minimum = minimum;
    c.maximum = maximum;
    c.defaultValue = defaultValue;
    c.menu = std::move(menu);
    return c;
}

// Exposure time in the unit of V4L2's absolute exposure: 100 microseconds.
int64_t exposureUnits(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1e4)); }

}  // namespace

std::vector<CameraControlDescription> VirtualCaptureDevice::cameraControls() const {
    std::lock_guard lock(mutex_);
    // The built-in list is made by a helper that does not lock, since this method already holds
    // the mutex.
    std::vector<CameraControlDescription> list = builtInControlsLocked();
    list.insert(list.end(), ownControls_.begin(), ownControls_.end());
    return list;
}

// Rebuilds the list on each call because part of it depends on current state: the exposure and
// zoom limits follow the active format, and the exposure time's inactive flag follows the exposure
// mode. The caller must hold mutex_.
std::vector<CameraControlDescription> VirtualCaptureDevice::builtInControlsLocked() const {
    using T = CameraControlType;
    std::vector<CameraControlDescription> list;
    list.push_back(control(kBrightness, "Brightness", T::Integer, -64, 64, 0));
    list.push_back(control(kPowerLineFrequency, "Power Line Frequency", T::Menu, 0, 2, 1,
                           {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}));
    // A switch needs both ends, so it is offered only when the device supports mode 2 for on and
    // mode 0 for off.
    if (supports(description_.whiteBalanceModes, 2) && supports(description_.whiteBalanceModes, 0)) {
        list.push_back(control(kWhiteBalanceAutomatic, "White Balance, Automatic", T::Boolean, 0, 1, 1));
    }
    // Manual exposure rests on mode 3 and takes its limits from the active format, so both are
    // required.
    if (supports(description_.exposureModes, 3) && !formats_.empty()) {
        const auto& d =
            static_cast<const VirtualCaptureDeviceFormat&>(*formats_[state_.activeFormat]).description();
        list.push_back(control(kAutoExposure, "Auto Exposure", T::Menu, kAutoExposureManual,
                               kAutoExposureAperturePriority, kAutoExposureAperturePriority,
                               {{kAutoExposureManual, "Manual Mode"},
                                {kAutoExposureAperturePriority, "Aperture Priority Mode"}}));
        // Limits are in units of 100 microseconds: 0.5 s gives a maximum of 5000. A shortest
        // exposure that rounds to 0, such as 0.00002 s, is raised to 1. The default of 333, or
        // 33.3 ms, is moved inside those limits.
        CameraControlDescription time =
            control(kExposureTimeAbsolute, "Exposure Time, Absolute", T::Integer,
                    std::max<int64_t>(1, exposureUnits(d.minExposureDuration)), exposureUnits(d.maxExposureDuration),
                    std::clamp<int64_t>(333, std::max<int64_t>(1, exposureUnits(d.minExposureDuration)),
                                        exposureUnits(d.maxExposureDuration)));
        // The exposure time takes effect only in custom exposure, so it is marked inactive in the
        // other modes.
        if (state_.exposureMode != 3) time.flags |= kCameraControlInactive;
        list.push_back(time);
    }
    if (!formats_.empty()) {
        const double maxZoom = formats_[state_.activeFormat]->videoMaxZoomFactor();
        // Zoom is counted in hundredths, so 100 means 1.0. Rounding down keeps the top value
        // within what setVideoZoomFactor accepts: a maximum of 2.125 gives 212.
        list.push_back(control(kZoomAbsolute, "Zoom, Absolute", T::Integer, 100,
                               std::max<int64_t>(100, static_cast<int64_t>(std::floor(maxZoom * 100))), 100));
    }
    CameraControlDescription privacy = control(kPrivacy, "Privacy", T::Boolean, 0, 1, 0);
    privacy.flags = kCameraControlReadOnly | kCameraControlVolatile;
    list.push_back(privacy);
    // The value of this control is the menu index, not the sensitivity: 2 stands for 400.
    list.push_back(control(kIsoSensitivity, "ISO Sensitivity", T::IntegerMenu, 0, 3, 0,
                           {{0, "100"}, {1, "200"}, {2, "400"}, {3, "800"}}));
    if (supports(description_.focusModes, 1)) {
        list.push_back(control(kAutoFocusStart, "Auto Focus, Start", T::Button, 0, 0, 0));
    }
    return list;
}

bool VirtualCaptureDevice::cameraControlValue(uint32_t key, int64_t* value) const {
    // cameraControls takes the mutex itself, so it has to finish before the lock below. A key that
    // is not offered at present is reported as missing.
    std::vector<CameraControlDescription> list = cameraControls();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.key == key; });
    if (it == list.end()) return false;
    std::lock_guard lock(mutex_);
    switch (key) {
        // Controls that mirror a camera setting are computed from state_, so they also show
        // changes made through the ordinary setters.
        case kWhiteBalanceAutomatic: *value = state_.whiteBalanceMode == 2 ? 1 : 0; return true;
        case kAutoExposure:
            *value = state_.exposureMode == 3 ? kAutoExposureManual : kAutoExposureAperturePriority;
            return true;
        // Outside custom exposure the default is reported instead of the stored duration.
        case kExposureTimeAbsolute:
            *value = state_.exposureMode == 3 ? exposureUnits(state_.exposureDuration) : it->defaultValue;
            return true;
        case kZoomAbsolute: *value = static_cast<int64_t>(std::llround(state_.videoZoomFactor * 100)); return true;
        case kAutoFocusStart: *value = 0; return true;
        default: break;
    }
    // The remaining controls have no setting behind them: they read back the last value written,
    // or the default if there was none.
    auto stored = controlValues_.find(key);
    *value = stored != controlValues_.end() ? stored->second : it->defaultValue;
    return true;
}

// Checks that the control exists and that the device is locked, then either passes the value to
// the matching setter or stores it.
bool VirtualCaptureDevice::setCameraControlValue(uint32_t key, int64_t value, Error* error) {
    std::vector<CameraControlDescription> list = cameraControls();
    if (std::none_of(list.begin(), list.end(), [&](const auto& c) { return c.key == key; })) {
        if (error != nullptr) error->description = "The device has no such control";
        return false;
    }
    {
        // The inner scope releases the mutex before the switch, because the setters called there
        // lock it again.
        std::lock_guard lock(mutex_);
        if (!lockedLocked()) {
            if (error != nullptr) error->description = "The device is not locked for configuration";
            return false;
        }
    }
    // Controls that are the settings' own act through them, so both read the same.
    switch (key) {
        case kWhiteBalanceAutomatic: setWhiteBalanceMode(value != 0 ? 2 : 0); return true;
        case kAutoExposure: {
            if (value == kAutoExposureAperturePriority) {
                setExposureMode(2);
                return true;
            }
            // A copy is taken so that the mutex is free for setExposureModeCustom. Indexing
            // formats_ is valid here because this control is listed only when there are formats.
            const LXVirtualCameraState now = state();
            const auto& d =
                static_cast<const VirtualCaptureDeviceFormat&>(*formats_[now.activeFormat]).description();
            // Already custom exposure keeps its duration and ISO. Otherwise it starts from 33.3 ms
            // and ISO 100, moved inside the format's limits so that setExposureModeCustom does not
            // refuse them.
            const double seconds = now.exposureMode == 3 ? now.exposureDuration
                                                         : std::clamp(0.0333, d.minExposureDuration, d.maxExposureDuration);
            const float iso = now.exposureMode == 3 ? now.iso : std::clamp(100.0f, d.minISO, d.maxISO);
            setExposureModeCustom(MediaTime::make(static_cast<int64_t>(std::llround(seconds * 1e9)), 1000000000), iso);
            return true;
        }
        case kExposureTimeAbsolute: {
            const LXVirtualCameraState now = state();
            // One unit is 100000 ns, so 333 becomes 33300000 ns, or 33.3 ms. The current ISO is
            // kept, and an accepted value also switches the camera to custom exposure.
            setExposureModeCustom(MediaTime::make(value * 100000, 1000000000), now.iso);
            return true;
        }
        case kZoomAbsolute: setVideoZoomFactor(static_cast<double>(value) / 100.0); return true;
        // A button carries no value, so pressing it just selects focus mode 1.
        case kAutoFocusStart: setFocusMode(1); return true;
        default: break;
    }
    std::lock_guard lock(mutex_);
    controlValues_[key] = value;
    return true;
}

bool VirtualCaptureDevice::setOwnControls(std::vector<CameraControlDescription> controls) {
    std::lock_guard lock(mutex_);
    const std::vector<CameraControlDescription> builtIn = builtInControlsLocked();
    // The whole list is checked before anything is replaced. Each key is compared with the
    // built-in controls and with the entries before it, which finds every repeated pair once.
    for (size_t i = 0; i < controls.size(); ++i) {
        auto same = [&](const CameraControlDescription& other) { return other.key == controls[i].key; };
        if (std::any_of(builtIn.begin(), builtIn.end(), same) ||
            std::any_of(controls.begin(), controls.begin() + static_cast<std::ptrdiff_t>(i), same)) {
            return false;
        }
    }
    // Values of the outgoing controls are dropped, so a new control that reuses a key starts at
    // its default.
    for (const auto& c : ownControls_) controlValues_.erase(c.key);
    ownControls_ = std::move(controls);
    return true;
}

}  // namespace lumvex::platform::virtualhandset
