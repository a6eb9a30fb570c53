#include "camera/camera_device.h"

#include "lumvex.h"

namespace lumvex {

using platform::CaptureNotice;

LXCameraDevice::LXCameraDevice(platform::CaptureDeviceRef device, std::shared_ptr<platform::Platform> platform)
    : LXNativeDevice(ObjectKind::CameraDevice), device_(std::move(device)), platform_(std::move(platform)) {}

Ref<LXCameraDevice> LXCameraDevice::initWithDevice(platform::CaptureDeviceRef device) {
    Ref<LXCameraDevice> camera = Ref<LXCameraDevice>::adopt(
        new LXCameraDevice(std::move(device), platform::currentPlatformRef()));
    auto& center = camera->platform_->capture().defaultNotificationCenter();
    LXCameraDevice* self = camera.get();
    // A notice may race with the last release on another thread: it only proceeds while it can
    // still take a reference, and teardown's removal waits for a notice in progress.
    auto guarded = [self](void (LXCameraDevice::*handler)()) {
        return [self, handler] {
            if (!self->tryRetain()) return;
            Ref<LXCameraDevice> held = Ref<LXCameraDevice>::adopt(self);
            (self->*handler)();
        };
    };
    camera->subjectAreaObserver_ = center.addObserver(CaptureNotice::SubjectAreaDidChange, self->device_.get(),
                                                      guarded(&LXCameraDevice::subjectAreaDidChange));
    camera->disconnectObserver_ = center.addObserver(CaptureNotice::DeviceWasDisconnected, self->device_.get(),
                                                     guarded(&LXCameraDevice::deviceDidDisconnect));
    return camera;
}

LXCameraDevice::~LXCameraDevice() {
    auto& center = platform_->capture().defaultNotificationCenter();
    center.removeObserver(subjectAreaObserver_);
    center.removeObserver(disconnectObserver_);
}

int32_t LXCameraDevice::flags() const {
    const platform::CaptureDevice& d = *device_;
    int32_t flags = LXMediaDeviceFlagInternal;
    if (platform_->capture().defaultDeviceWithMediaType(platform::MediaType::Video).get() == device_.get()) {
        flags |= LXMediaDeviceFlagDefault;
    }
    if (d.position() == 2) flags |= LXMediaDeviceFlagFrontFacing;
    if (d.isFlashAvailable()) flags |= LXMediaDeviceFlagFlash;
    if (d.isTorchAvailable()) flags |= LXMediaDeviceFlagTorch;
    if (d.isExposurePointOfInterestSupported()) flags |= LXMediaDeviceFlagExposurePoint;
    if (d.isFocusPointOfInterestSupported()) flags |= LXMediaDeviceFlagFocusPoint;
    if (d.isExposureModeSupported(2)) flags |= LXMediaDeviceFlagExposureContinuous;
    if (d.isExposureModeSupported(0)) flags |= LXMediaDeviceFlagExposureLock;
    if (d.isExposureModeSupported(3)) flags |= LXMediaDeviceFlagExposureManual;
    if (d.isFocusModeSupported(2)) flags |= LXMediaDeviceFlagFocusContinuous;
    if (d.isFocusModeSupported(0)) flags |= LXMediaDeviceFlagFocusLock;
    if (d.isWhiteBalanceModeSupported(2)) flags |= LXMediaDeviceFlagWhiteBalanceContinuous;
    if (d.isWhiteBalanceModeSupported(0)) flags |= LXMediaDeviceFlagWhiteBalanceLock;
    return flags | LXMediaDeviceFlagCamera;
}

bool LXCameraDevice::running() const {
    auto s = session_.load();
    return s != nullptr && s->isRunning();
}

void LXCameraDevice::startRunning(DeviceHandlerRef) {
    // Streaming is not built yet: the camera stays stopped.
}

void LXCameraDevice::stopRunning() {}

void LXCameraDevice::subjectAreaDidChange() {
    platform::CaptureDevice& d = *device_;
    d.lockForConfiguration(nullptr);
    if (d.isFocusPointOfInterestSupported()) d.setFocusPointOfInterest(0.5, 0.5);
    if (d.isExposurePointOfInterestSupported()) d.setExposurePointOfInterest(0.5, 0.5);
    if (d.isFocusModeSupported(2)) d.setFocusMode(2);
    if (d.isExposureModeSupported(2)) d.setExposureMode(2);
    d.unlockForConfiguration();
}

void LXCameraDevice::deviceDidDisconnect() {
    if (DisconnectHandlerRef handler = disconnectHandler_.load()) (*handler)(this);
}

}  // namespace lumvex
