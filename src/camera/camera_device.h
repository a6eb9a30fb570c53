// The camera object: wraps one platform capture device and fulfils the device contract.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "camera/camera_frame_receiver.h"
#include "camera/camera_photo_receiver.h"
#include "camera/camera_image.h"
#include "camera/camera_lock.h"
#include "host/atomic_shared.h"
#include "host/native_device.h"
#include "platform/camera_platform.h"
#include "platform/platform.h"

namespace lumvex {

class LXCameraDevice final : public LXNativeDevice {
public:
    static bool acceptsKind(ObjectKind kind) { return kind == ObjectKind::CameraDevice; }

    // Registers for the device's subject-area and disconnection notices; nothing else.
    static Ref<LXCameraDevice> initWithDevice(platform::CaptureDeviceRef device);

    // ---- the device contract ----
    void startRunning(DeviceHandlerRef handler) override;
    void stopRunning() override;
    std::string uniqueID() const override { return device_->uniqueID(); }
    std::string name() const override { return device_->localizedName(); }
    int32_t flags() const override;
    bool running() const override;
    DisconnectHandlerRef disconnectHandler() const override { return disconnectHandler_.load(); }
    // Ends streaming, photos and notices before the host's reference goes, and waits for a handler
    // call under way, so that no handler of the host's runs once the release returns.
    void willReleaseHostReference() override;
    void setDisconnectHandler(DisconnectHandlerRef handler) override { disconnectHandler_.store(std::move(handler)); }

    // ---- frames, on the delivery queue, forwarded by the start's receiver ----
    void captureOutputDidOutputSampleBuffer(const CameraFrameReceiver& receiver,
                                            const platform::SampleBufferRef& sampleBuffer);

    // ---- photos ----
    // Stores the handler (replacing the previous one) and asks the photo output, if any, for one
    // photo; on the caller's thread, under the camera's lock.
    void capturePhoto(DeviceHandlerRef handler);
    // On the platform's photo thread, forwarded by the start's photo receiver.
    void captureOutputDidFinishProcessingPhoto(const CameraPhotoReceiver& receiver, const platform::PhotoRef& photo,
                                               const platform::Error* error);

    // ---- notices, on the posting thread ----
    void subjectAreaDidChange();
    void deviceDidDisconnect();

    // ---- fields ----
    int32_t flashMode() const { return flashMode_.load(); }
    void setFlashMode(int32_t mode) { flashMode_.store(mode); }
    const platform::CaptureDeviceRef& device() const { return device_; }
    std::shared_ptr<platform::CaptureSession> session() const { return session_.load(); }
    std::shared_ptr<platform::VideoDataOutput> previewOutput() const { return previewOutput_.load(); }
    std::shared_ptr<platform::PhotoOutput> photoOutput() const { return photoOutput_.load(); }
    DeviceHandlerRef previewHandler() const { return previewHandler_.load(); }
    DeviceHandlerRef photoHandler() const { return photoHandler_.load(); }

    platform::Platform& platform() const { return *platform_; }

private:
    LXCameraDevice(platform::CaptureDeviceRef device, std::shared_ptr<platform::Platform> platform);
    // Teardown: no handler runs once it has begun, and a session still streaming is stopped.
    ~LXCameraDevice() override;
    // Detaches the current receivers and stops the current session, leaving the fields in place.
    void retireSession();
    void removeObservers();

    std::atomic<int32_t> flashMode_{0};
    // The preview image object kept from the last frame for the next one; under the camera's lock.
    Ref<LXCameraDeviceImage> spareImage_;
    const platform::CaptureDeviceRef device_;
    AtomicShared<platform::CaptureSession> session_;
    AtomicShared<platform::VideoDataOutput> previewOutput_;
    AtomicShared<platform::PhotoOutput> photoOutput_;
    AtomicShared<const DeviceHandler> previewHandler_;
    AtomicShared<const DeviceHandler> photoHandler_;
    AtomicShared<const DisconnectHandler> disconnectHandler_;

    const std::shared_ptr<platform::Platform> platform_;
    platform::NotificationCenter::Token subjectAreaObserver_ = 0;
    platform::NotificationCenter::Token disconnectObserver_ = 0;
    // Taken by frame delivery, photo request, photo delivery and stop; held while handlers run.
    CameraLock lock_;
    // The delegate of the latest start; the video output holds it weakly.
    AtomicShared<CameraFrameReceiver> frameReceiver_;
    // The photo delegate of the latest start; the photo output holds it weakly.
    AtomicShared<CameraPhotoReceiver> photoReceiver_;
};

}  // namespace lumvex
