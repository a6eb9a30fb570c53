#include "camera/camera_device.h"

#include "camera/camera_image.h"
#include "platform/log.h"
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
    removeObservers();
    // A session left streaming would keep delivering into a camera that is gone: stop it first
    // (silently: this is no stop the host asked for). The fields then go in declaration order.
    retireSession();
}

void LXCameraDevice::removeObservers() {
    // Removal waits for a notice being handled on another thread; removing twice is harmless.
    auto& center = platform_->capture().defaultNotificationCenter();
    center.removeObserver(subjectAreaObserver_);
    center.removeObserver(disconnectObserver_);
}

void LXCameraDevice::willReleaseHostReference() {
    // A delivery under way holds a reference of its own, so the camera may outlive the host's
    // release by one handler call; that call must not run after the release has returned.
    disconnectHandler_.store(nullptr);
    // Removal waits for a notice being handled on another thread. From inside one of this
    // camera's handlers that notice may be waiting for this camera's lock, so the removal is left
    // to teardown (the notice holds a reference; with the handler cleared it calls nothing).
    if (!lock_.heldByCurrentThread()) removeObservers();
    retireSession();
    // A frame or photo being handled holds the lock; once it is given back, every later delivery
    // finds its link detached.
    std::lock_guard wait(lock_);
}

void LXCameraDevice::retireSession() {
    if (auto receiver = frameReceiver_.exchange(nullptr)) receiver->detach();
    if (auto receiver = photoReceiver_.exchange(nullptr)) receiver->detach();
    if (auto session = session_.load()) session->stopRunning();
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

void LXCameraDevice::startRunning(DeviceHandlerRef handler) {
    platform::CapturePlatform& capture = platform_->capture();
    const std::string id = uniqueID();

    // A start on a running camera stops the previous session first, whatever happens next, so no
    // frame of it reaches the handler that this start replaces, and a start that fails leaves the
    // camera not running. From inside that session's own handler the stop does not wait for the
    // frame being handled.
    retireSession();
    std::shared_ptr<StreamStatistics> statistics = beginStreamStatistics();

    platform::Error error;
    platform::CaptureInputRef input = capture.deviceInputWithDevice(device_, &error);
    if (!input) {
        logFormat("Lumvex Error: CameraDevice %s failed to create device input with error: %s", id.c_str(),
                  error.description.c_str());
        return;
    }

    platform::CaptureSessionRef session = capture.makeCaptureSession();
    session_.store(session);
    if (!session) {
        logFormat("Lumvex Error: CameraDevice %s failed to setup device input", id.c_str());
        return;
    }
    session->setSessionPresetInputPriority();

    if (!session->canAddInput(input)) {
        logFormat("Lumvex Error: CameraDevice %s failed to setup device input", id.c_str());
        return;
    }
    session->addInput(input);

    platform::VideoDataOutputRef preview = capture.makeVideoDataOutput();
    previewOutput_.store(preview);
    if (preview) {
        preview->setVideoSettings(platform::kPixelFormat420f);
        preview->setAlwaysDiscardsLateVideoFrames(true);
    }
    if (!preview || !session->canAddOutput(preview)) {
        logFormat("Lumvex Error: CameraDevice %s failed to setup preview capture", id.c_str());
        return;
    }
    session->addOutput(preview);

    auto receiver = std::make_shared<CameraFrameReceiver>(this, std::move(statistics));
    frameReceiver_.store(receiver);
    preview->setSampleBufferDelegate(receiver, capture.makeSerialQueue("Lumvex Camera Thread"));

    if (platform::CaptureConnectionRef connection = preview->connectionWithMediaType(platform::MediaType::Video)) {
        connection->setCameraIntrinsicMatrixDeliveryEnabled(connection->isCameraIntrinsicMatrixDeliverySupported());
    }

    platform::PhotoOutputRef photo = capture.makePhotoOutput();
    photoOutput_.store(photo);
    photoReceiver_.store(std::make_shared<CameraPhotoReceiver>(this));
    if (photo) photo->setHighResolutionCaptureEnabled(true);
    if (!photo || !session->canAddOutput(photo)) {
        logFormat("Lumvex Error: CameraDevice %s failed to setup photo capture", id.c_str());
        previewOutput_.store(nullptr);
        return;
    }
    session->addOutput(photo);

    previewHandler_.store(std::move(handler));

    device_->lockForConfiguration(nullptr);
    session->startRunning();
    device_->unlockForConfiguration();

    // A platform session that did not start has said why in the log; it did not start preview.
    if (session->isRunning()) logFormat("Lumvex: CameraDevice %s started preview", id.c_str());
}

void LXCameraDevice::stopRunning() {
    platform::CaptureSessionRef session;
    // The outputs and handlers are let go after the lock: an output's teardown waits for its
    // delivery thread, which may be waiting for this lock.
    platform::VideoDataOutputRef preview;
    platform::PhotoOutputRef photo;
    DeviceHandlerRef previewHandler, photoHandler;
    {
        std::lock_guard lock(lock_);
        if (!running()) return;
        // Detached under the lock: a frame that waits for the lock finds its receiver detached and
        // is not delivered, also when a new start has stored a new handler by then.
        if (auto receiver = frameReceiver_.exchange(nullptr)) receiver->detach();
        if (auto receiver = photoReceiver_.exchange(nullptr)) receiver->detach();
        session = session_.exchange(nullptr);
        preview = previewOutput_.exchange(nullptr);
        photo = photoOutput_.exchange(nullptr);
        previewHandler = previewHandler_.exchange(nullptr);
        photoHandler = photoHandler_.exchange(nullptr);
    }
    // The session is told to stop after the lock is given back: its stop waits for a delivery in
    // progress, and that delivery may be waiting for this lock. On the delivery thread itself (a
    // handler that stops its own camera) it does not wait for the call it is part of.
    session->stopRunning();
    logFormat("Lumvex: CameraDevice %s stopped preview", uniqueID().c_str());
}

void LXCameraDevice::captureOutputDidOutputSampleBuffer(const CameraFrameReceiver& receiver,
                                                        const platform::SampleBufferRef& sampleBuffer) {
    // What the frame reads here, asked for at once rather than one cache miss after another.
    __builtin_prefetch(&lock_);
    __builtin_prefetch(&previewHandler_);
    __builtin_prefetch(&spareImage_);
    __builtin_prefetch(&receiver.statistics());
    __builtin_prefetch(sampleBuffer.get());
    if (!lock_.lockForDelivery(receiver)) return;
    std::lock_guard lock(lock_, std::adopt_lock);
    if (spareImage_) {
        const auto* spare = reinterpret_cast<const char*>(spareImage_.get());
        for (size_t i = 0; i < sizeof(LXCameraDeviceImage); i += 64) __builtin_prefetch(spare + i);
    }
    // Stopped, restarted or torn down since the frame was made: it belongs to no handler.
    if (receiver.isDetached()) return;
    // The row order is the platform's to say, buffer by buffer: a handset's back sensor delivers
    // rows bottom-up, a webcam top-down whatever its position.
    platform::PixelBufferRef pixels = sampleBuffer ? sampleBuffer->imageBuffer() : nullptr;
    const bool mirror = pixels && pixels->rowsBottomUp();
    // The image object of an earlier frame is made again when nothing but the camera holds it, so
    // that a frame costs no allocation here.
    Ref<LXCameraDeviceImage> image;
    if (spareImage_ && spareImage_->referenceCount() == 1) {
        image = std::move(spareImage_);
        if (!image->reuseForSampleBuffer(sampleBuffer, std::move(pixels), mirror)) image = {};
    } else {
        image = LXCameraDeviceImage::initWithSampleBuffer(sampleBuffer, mirror);
    }
    if (DeviceHandlerRef handler = previewHandler_.load(); handler && image) {
        receiver.statistics().didDeliver();
        (*handler)(image.get());
    } else {
        receiver.statistics().didDrop();
    }
    // The frame ends here, before the lock is given back: the platform has its buffer back.
    if (image) {
        image->releaseFrame();
        if (image->referenceCount() == 1) spareImage_ = std::move(image);
    }
}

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
