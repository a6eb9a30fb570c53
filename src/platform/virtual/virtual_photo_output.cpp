/*
 * Turns a capture request into a painted photo in two stages. The request, on the caller's thread
 * and under the output's mutex, fixes all that depends on the device: exposure, size, metadata,
 * calibration and injected error. A queued item then waits out the photo delay, paints the picture
 * and calls the delegate without that mutex. The two stages share only the shutter state, through
 * which the destructor cancels waiting items.
 */
#include "platform/virtual/virtual_photo_output.h"

#include <chrono>
#include <optional>

#include "platform/virtual/virtual_camera_calibration_data.h"
#include "platform/virtual/virtual_exif.h"
#include "platform/virtual/virtual_photo.h"
#include "platform/virtual/virtual_pixel_buffer_pool.h"
#include "platform/virtual/virtual_test_pattern.h"

namespace lumvex::platform::virtualhandset {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the clock of preview frames
constexpr int32_t kNanosecondTimescale = 1000000000;

// The pixel formats a virtual photo can be painted in; anything else is taken as "420f".
uint32_t photoPixelFormat(uint32_t asked) {
    return asked == kPixelFormat420f || asked == kPixelFormat420v || asked == kPixelFormatBGRA ? asked
                                                                                              : kPixelFormat420f;
}

}  // namespace

VirtualPhotoOutput::~VirtualPhotoOutput() {
    {
        // The flag changes under the mutex the item waits with; otherwise an item between its
        // check and its sleep could miss the notification and sit out its whole delay.
        std::lock_guard lock(shutter_->mutex);
        shutter_->isClosed = true;
    }
    shutter_->closed.notify_all();
    // Comes after the shutter closes, so that ending the queue does not wait for the remaining
    // delay of a pending photo.
    queue_.reset();
}

CaptureConnectionRef VirtualPhotoOutput::connectionWithMediaType(MediaType type) const {
    if (type != MediaType::Video) return nullptr;
    std::lock_guard lock(mutex_);
    return connection_;
}

void VirtualPhotoOutput::attach(std::shared_ptr<VirtualCaptureConnection> connection) {
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
}

// Gates new requests only; an item already queued does not look at this flag.
void VirtualPhotoOutput::setSessionRunning(bool running) {
    std::lock_guard lock(mutex_);
    sessionRunning_ = running;
}

void VirtualPhotoOutput::capturePhotoWithSettings(const PhotoSettings& settings,
                                                  std::weak_ptr<PhotoCaptureDelegate> delegate) {
    std::lock_guard lock(mutex_);
    if (!sessionRunning_ || !connection_) return;
    const std::shared_ptr<VirtualCaptureDevice>& device = connection_->device();
    CaptureDeviceFormatRef format = device->activeFormat();
    if (!format) return;

    // The exposure happens now: the photo shows the device as it is at the request.
    const LXVirtualCameraState state = device->state();
    const MediaTime timestamp = MediaTime::make(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(),
        kNanosecondTimescale);
    // Needs both the request's setting and the output's switch; with either off the photo has the
    // video dimensions.
    const bool highResolution = settings.highResolutionPhotoEnabled && highResolution_.load();
    const Dimensions size = highResolution ? format->highResolutionStillImageDimensions() : format->videoDimensions();
    // Negative dimensions become 0 first, as the cast to size_t would turn -1 into a huge size.
    PixelBufferLayout layout =
        PixelBufferLayout::make(photoPixelFormat(settings.pixelFormat), static_cast<size_t>(std::max(0, size.width)),
                                static_cast<size_t>(std::max(0, size.height)));
    layout.rowsBottomUp = device->position() != LXVirtualCameraPositionFront;

    DictionaryRef metadata =
        makeMetadata({state.exposureDuration, state.iso, state.exposureTargetBias}, device->exifContent(), nullptr);
    std::shared_ptr<CameraCalibrationData> calibration;
    // The matrix is computed for the photo's own size, which in high resolution can differ from
    // that of the video frames.
    if (settings.cameraCalibrationDataDeliveryEnabled && connection_->isCameraIntrinsicMatrixDeliverySupported()) {
        calibration = std::make_shared<VirtualCameraCalibrationData>(
            VirtualCameraCalibrationData::pinhole(format->videoFieldOfView(), layout.width, layout.height));
    }
    // Looked up at the request, so setting or clearing the failure during the delay does not
    // change this photo.
    std::optional<Error> error = device->failures()->find(device->uniqueID(), LXVirtualFailurePhotoCapture);

    uint64_t photoIndex = 0;
    device->updateStatistics([&](LXVirtualCameraStatistics& s) {
        // The index is the count before this photo: the first gets 0 and leaves the count at 1.
        // Requests with an injected error count too.
        photoIndex = s.photosCaptured++;
        s.lastPhotoFlashMode = settings.flashMode;
    });

    // Counted from the request, not from the item's turn: with a 100 ms delay, requests at 0 and
    // 10 ms fall due at 100 and 110 ms.
    const auto due = Clock::now() + std::chrono::milliseconds(std::max(0, device->photoDelayMilliseconds()));
    if (!queue_) queue_ = std::make_unique<VirtualDispatchQueue>(kThreadLabel);
    // The item holds no reference to the output: the output may go while it runs (from inside the
    // delivery itself).
    queue_->async([shutter = shutter_, due, layout, photoIndex, timestamp, metadata,
                   calibration, error, delegate = std::move(delegate), device] {
        {
            std::unique_lock wait(shutter->mutex);
            // True only when the shutter is closed, even if the due time has passed; a plain
            // timeout gives false and the photo goes on.
            if (shutter->closed.wait_until(wait, due, [&] { return shutter->isClosed; })) return;
        }
        // A pool of one: the photo's memory is its own, freed when the last holder lets go.
        std::shared_ptr<VirtualPixelBuffer> buffer;
        {
            VirtualPixelBufferPool pool(layout, 1, [&device] {
                device->updateStatistics([](LXVirtualCameraStatistics& s) { ++s.pixelBufferAllocations; });
            });
            buffer = pool.get();
        }
        if (buffer) VirtualTestPattern(layout).paint(*buffer, photoIndex);
        auto photo = std::make_shared<VirtualPhoto>(buffer, timestamp, metadata, calibration);
        if (auto receiver = delegate.lock()) {
            // The photo is passed along even with an error. The error pointer refers to the item's
            // own copy, so a receiver that keeps the error must copy it.
            receiver->captureOutputDidFinishProcessingPhoto(photo, error ? &*error : nullptr);
        }
    });
}

}  // namespace lumvex::platform::virtualhandset
