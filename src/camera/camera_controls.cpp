// The camera controls of the C interface: capabilities and settings of a camera. Most forward to the
// platform device, each change bracketed by its configuration lock; resolutions, frame rate and
// field of view go through the format properties; flash lives on the camera object; stabilisation
// on the running preview connection.
#include <utility>

#include "camera/camera_device.h"
#include "camera/camera_formats.h"
#include "lumvex.h"

namespace lumvex {
namespace {

using platform::CaptureDevice;

// Platform mode numbers (exposure 2, continuous, is read as automatic but never set).
constexpr int32_t kExposureLocked = 0;
constexpr int32_t kExposureAutoOnce = 1;
constexpr int32_t kExposureCustom = 3;
constexpr int32_t kModeLocked = 0;
constexpr int32_t kModeAutoOnce = 1;
constexpr int32_t kModeContinuous = 2;
constexpr int32_t kTorchOn = 1;

constexpr int32_t kExposureDurationTimescale = 1000000000;

void put(float* out, float value) {
    if (out != nullptr) *out = value;
}
void put(int* out, int value) {
    if (out != nullptr) *out = value;
}

// Runs change on the camera's device between lockForConfiguration and unlockForConfiguration.
// The lock's result is not examined: a device that refused it ignores the change, and the unlock
// is harmless then.
template <typename Change>
void configureDevice(CaptureDevice& device, Change&& change) {
    device.lockForConfiguration(nullptr);
    change(device);
    device.unlockForConfiguration();
}

// The same on the device of a camera handle; nothing for a null or wrong-kind handle.
template <typename Change>
void configure(void* handle, Change&& change) {
    Ref<LXCameraDevice> camera = handleRef<LXCameraDevice>(handle);
    if (camera) configureDevice(*camera->device(), std::forward<Change>(change));
}

// Reads from the camera's device, or gives fallback for a null or wrong-kind handle.
template <typename T, typename Read>
T readDevice(void* handle, T fallback, Read&& read) {
    Ref<LXCameraDevice> camera = handleRef<LXCameraDevice>(handle);
    if (!camera) return fallback;
    return read(*camera->device());
}

// The running preview's video connection, held for the call: the output is an atomic copy of the
// camera's shared reference, so a concurrent start or stop cannot free it under us.
platform::CaptureConnectionRef previewConnection(const LXCameraDevice& camera) {
    std::shared_ptr<platform::VideoDataOutput> output = camera.previewOutput();
    if (!output) return nullptr;
    return output->connectionWithMediaType(platform::MediaType::Video);
}

int32_t exposureCodeOfMode(int32_t mode) {
    switch (mode) {
        case kExposureLocked: return LXExposureModeLocked;
        case kExposureCustom: return LXExposureModeManual;
        default: return LXExposureModeContinuous;  // automatic once, continuous and anything else
    }
}

int32_t exposureModeOfCode(int32_t code) {
    switch (code) {
        case LXExposureModeLocked: return kExposureLocked;
        case LXExposureModeManual: return kExposureCustom;
        default: return kExposureAutoOnce;  // continuous and unknown codes
    }
}

// Focus and white balance read alike: continuous gives 0, locked and automatic once give 1.
int32_t lockableCodeOfMode(int32_t mode) {
    return (mode == kModeLocked || mode == kModeAutoOnce) ? 1 : 0;
}

}  // namespace
}  // namespace lumvex

using namespace lumvex;

extern "C" {

LUMVEX_API void LXCameraDeviceFieldOfView(void* camera, float* horizontal, float* vertical) {
    CameraSize fov;
    if (Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera)) fov = fieldOfView(*c);
    put(horizontal, static_cast<float>(fov.width));
    put(vertical, static_cast<float>(fov.height));
}

LUMVEX_API void LXCameraDeviceExposureBiasRange(void* camera, float* min, float* max) {
    float lo = 0, hi = 0;
    if (Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera)) {
        lo = c->device()->minExposureTargetBias();
        hi = c->device()->maxExposureTargetBias();
    }
    put(min, lo);
    put(max, hi);
}

LUMVEX_API void LXCameraDeviceExposureDurationRange(void* camera, float* min, float* max) {
    float lo = 0, hi = 0;
    if (Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera)) {
        if (auto format = c->device()->activeFormat()) {
            lo = static_cast<float>(format->minExposureDuration().seconds());
            hi = static_cast<float>(format->maxExposureDuration().seconds());
        }
    }
    put(min, lo);
    put(max, hi);
}

LUMVEX_API void LXCameraDeviceISORange(void* camera, float* min, float* max) {
    float lo = 0, hi = 0;
    if (Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera)) {
        if (auto format = c->device()->activeFormat()) {
            lo = format->minISO();
            hi = format->maxISO();
        }
    }
    put(min, lo);
    put(max, hi);
}

LUMVEX_API void LXCameraDeviceZoomRange(void* camera, float* min, float* max) {
    float lo = 0, hi = 0;
    if (Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera)) {
        lo = 1.0f;
        if (auto format = c->device()->activeFormat()) hi = static_cast<float>(format->videoMaxZoomFactor());
    }
    put(min, lo);
    put(max, hi);
}

LUMVEX_API void LXCameraDevicePreviewResolution(void* camera, int* width, int* height) {
    CameraSize size;
    if (Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera)) size = previewResolution(*c);
    put(width, static_cast<int>(size.width));
    put(height, static_cast<int>(size.height));
}

LUMVEX_API void LXCameraDeviceSetPreviewResolution(void* camera, int width, int height) {
    if (Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera)) {
        setPreviewResolution(*c, {static_cast<double>(width), static_cast<double>(height)});
    }
}

LUMVEX_API void LXCameraDevicePhotoResolution(void* camera, int* width, int* height) {
    CameraSize size;
    if (Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera)) size = photoResolution(*c);
    put(width, static_cast<int>(size.width));
    put(height, static_cast<int>(size.height));
}

LUMVEX_API void LXCameraDeviceSetPhotoResolution(void* camera, int width, int height) {
    if (Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera)) {
        setPhotoResolution(*c, {static_cast<double>(width), static_cast<double>(height)});
    }
}

LUMVEX_API int LXCameraDeviceFrameRate(void* camera) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    return c ? frameRate(*c) : 0;
}

LUMVEX_API void LXCameraDeviceSetFrameRate(void* camera, int rate) {
    if (Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera)) setFrameRate(*c, rate);
}

LUMVEX_API int LXCameraDeviceExposureMode(void* camera) {
    return readDevice(camera, 0, [](const CaptureDevice& d) { return exposureCodeOfMode(d.exposureMode()); });
}

LUMVEX_API void LXCameraDeviceSetExposureMode(void* camera, int mode) {
    configure(camera, [mode](CaptureDevice& d) { d.setExposureMode(exposureModeOfCode(mode)); });
}

LUMVEX_API float LXCameraDeviceExposureBias(void* camera) {
    return readDevice(camera, 0.0f, [](const CaptureDevice& d) { return d.exposureTargetBias(); });
}

LUMVEX_API void LXCameraDeviceSetExposureBias(void* camera, float bias) {
    configure(camera, [bias](CaptureDevice& d) { d.setExposureTargetBias(bias); });
}

LUMVEX_API void LXCameraDeviceSetExposurePoint(void* camera, float x, float y) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    if (!c || !c->device()->isExposurePointOfInterestSupported()) return;
    // The host's y axis points up, the platform's down; flipped in single precision.
    const float flipped = 1.0f - y;
    configureDevice(*c->device(), [x, flipped](CaptureDevice& d) {
        d.setExposurePointOfInterest(static_cast<double>(x), static_cast<double>(flipped));
        d.setExposureMode(kExposureAutoOnce);
    });
}

LUMVEX_API void LXCameraDeviceSetExposureDuration(void* camera, float duration, float iso) {
    configure(camera, [duration, iso](CaptureDevice& d) {
        d.setExposureModeCustom(
            platform::MediaTime::makeWithSeconds(static_cast<double>(duration), kExposureDurationTimescale), iso);
    });
}

LUMVEX_API int LXCameraDeviceFlashMode(void* camera) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    return c ? c->flashMode() : 0;
}

LUMVEX_API void LXCameraDeviceSetFlashMode(void* camera, int mode) {
    if (Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera)) c->setFlashMode(mode);
}

LUMVEX_API int LXCameraDeviceFocusMode(void* camera) {
    return readDevice(camera, 0, [](const CaptureDevice& d) { return lockableCodeOfMode(d.focusMode()); });
}

LUMVEX_API void LXCameraDeviceSetFocusMode(void* camera, int mode) {
    configure(camera, [mode](CaptureDevice& d) {
        if (mode == LXFocusModeContinuous) {
            d.setSubjectAreaChangeMonitoringEnabled(true);
            d.setFocusMode(kModeContinuous);
        } else if (mode == LXFocusModeLocked) {
            d.setSubjectAreaChangeMonitoringEnabled(false);
            d.setFocusMode(kModeLocked);
        }
    });
}

LUMVEX_API void LXCameraDeviceSetFocusPoint(void* camera, float x, float y) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    if (!c || !c->device()->isFocusPointOfInterestSupported()) return;
    const float flipped = 1.0f - y;
    configureDevice(*c->device(), [x, flipped](CaptureDevice& d) {
        d.setFocusPointOfInterest(static_cast<double>(x), static_cast<double>(flipped));
        d.setFocusMode(kModeAutoOnce);
    });
}

LUMVEX_API int LXCameraDeviceTorchMode(void* camera) {
    return readDevice(camera, 0, [](const CaptureDevice& d) {
        return d.torchMode() == kTorchOn ? static_cast<int>(LXTorchModeMaximum) : static_cast<int>(LXTorchModeOff);
    });
}

LUMVEX_API void LXCameraDeviceSetTorchMode(void* camera, int mode) {
    configure(camera, [mode](CaptureDevice& d) {
        if (mode == LXTorchModeMaximum) {
            d.setTorchModeOnWithLevel(platform::kMaxAvailableTorchLevel, nullptr);
        } else {
            d.setTorchMode(0);
        }
    });
}

LUMVEX_API int LXCameraDeviceVideoStabilizationMode(void* camera) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    // A session that is not running, the platform's own ending included, has no stabilisation.
    if (!c || !c->running()) return 0;
    platform::CaptureConnectionRef connection = previewConnection(*c);
    return connection ? connection->activeVideoStabilizationMode() : 0;
}

LUMVEX_API void LXCameraDeviceSetVideoStabilizationMode(void* camera, int mode) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    // Not remembered while stopped: the mode belongs to the connection of one running session, not
    // to one the platform ended.
    if (!c || !c->running()) return;
    if (platform::CaptureConnectionRef connection = previewConnection(*c)) {
        connection->setPreferredVideoStabilizationMode(mode);
    }
}

LUMVEX_API int LXCameraDeviceWhiteBalanceMode(void* camera) {
    return readDevice(camera, 0, [](const CaptureDevice& d) { return lockableCodeOfMode(d.whiteBalanceMode()); });
}

LUMVEX_API void LXCameraDeviceSetWhiteBalanceMode(void* camera, int mode) {
    configure(camera, [mode](CaptureDevice& d) {
        if (mode == LXWhiteBalanceModeContinuous) {
            d.setWhiteBalanceMode(kModeContinuous);
        } else if (mode == LXWhiteBalanceModeLocked) {
            d.setWhiteBalanceMode(kModeLocked);
        }
    });
}

LUMVEX_API float LXCameraDeviceZoomRatio(void* camera) {
    return readDevice(camera, 0.0f, [](const CaptureDevice& d) { return static_cast<float>(d.videoZoomFactor()); });
}

LUMVEX_API void LXCameraDeviceSetZoomRatio(void* camera, float ratio) {
    configure(camera, [ratio](CaptureDevice& d) { d.setVideoZoomFactor(static_cast<double>(ratio)); });
}

}  // extern "C"
