// Photo capture: the request, with its settings in the platform's order, and the delivery of the
// finished photo to the latest request's handler.
#include "camera/camera_device.h"
#include "camera/camera_image.h"
#include "platform/log.h"
#include "lumvex.h"

namespace lumvex {

void LXCameraDevice::capturePhoto(DeviceHandlerRef handler) {
    std::lock_guard lock(lock_);
    photoHandler_.store(std::move(handler));
    // Never started, stopped, a start that failed or a session the platform ended: no photo will
    // come, and a host waiting for one learns why.
    platform::PhotoOutputRef output = photoOutput_.load();
    if (!output || !running()) {
        logFormat("Lumvex Error: CameraDevice %s failed to capture photo because it is not running",
                  uniqueID().c_str());
        return;
    }
    platform::CaptureConnectionRef connection = output->connectionWithMediaType(platform::MediaType::Video);
    platform::PhotoSettings settings;
    settings.pixelFormat = platform::kPixelFormat420f;
    settings.flashMode = flashMode();
    settings.photoQualityPrioritization = 2;
    settings.highResolutionPhotoEnabled = true;
    settings.cameraCalibrationDataDeliveryEnabled =
        connection != nullptr && connection->isCameraIntrinsicMatrixDeliverySupported();
    output->capturePhotoWithSettings(settings, photoReceiver_.load());
}

void LXCameraDevice::captureOutputDidFinishProcessingPhoto(const CameraPhotoReceiver& receiver,
                                                           const platform::PhotoRef& photo,
                                                           const platform::Error*) {
    if (!lock_.lockForDelivery(receiver)) return;
    std::lock_guard lock(lock_, std::adopt_lock);
    // Stopped, restarted or torn down since the request: the photo belongs to no handler.
    if (receiver.isDetached()) return;
    // As for preview frames, the platform says whether the photo's rows are bottom-up.
    const platform::PixelBufferRef pixels = photo ? photo->pixelBuffer() : nullptr;
    const bool mirror = pixels && pixels->rowsBottomUp();
    // The error is not examined: a failed capture still reaches the handler with what the platform
    // handed back.
    Ref<LXCameraDeviceImage> image = LXCameraDeviceImage::initWithPhoto(photo, mirror);
    if (DeviceHandlerRef handler = photoHandler_.load(); handler && image) (*handler)(image.get());
    // The camera's own reference to the image goes here; the host keeps the one handed to it.
}

}  // namespace lumvex

extern "C" LUMVEX_API void LXCameraDeviceCapturePhoto(void* camera, LXSampleBufferHandler handler, void* context) {
    // A request without a handler is ignored, as a start without one is: no handler is stored and
    // no photo taken.
    if (handler == nullptr) return;
    lumvex::Ref<lumvex::LXCameraDevice> held = lumvex::handleRef<lumvex::LXCameraDevice>(camera);
    if (!held) return;
    held->capturePhoto(std::make_shared<const lumvex::DeviceHandler>(
        handler, context, lumvex::DeviceHandler::Ownership::HandedOver));
}
