/*
 * Stores the delegates and connections of the video and photo outputs under a mutex, and turns
 * camera frames into photos. A photo request is queued only while setSessionRunning has marked the
 * session as running. When deliver is given a frame it takes the waiting requests together, copies
 * the frame and answers them on a serial queue, so delegates do not run on the caller's thread.
 * The video output here only keeps its target for whoever delivers the frames.
 */
#include "platform/v4l2/v4l2_capture_outputs.h"

#include <libyuv/planar_functions.h>

#include <utility>

namespace lumvex::platform::v4l2 {
namespace {

class V4L2Photo final : public Photo {
public:
    V4L2Photo(PixelBufferRef pixels, MediaTime time, DictionaryRef metadata)
        : pixels_(std::move(pixels)), time_(time), metadata_(std::move(metadata)) {}
    PixelBufferRef pixelBuffer() const override { return pixels_; }
    MediaTime timestamp() const override { return time_; }
    DictionaryRef metadata() const override { return metadata_; }
    std::shared_ptr<CameraCalibrationData> cameraCalibrationData() const override { return nullptr; }

private:
    PixelBufferRef pixels_;
    MediaTime time_;
    DictionaryRef metadata_;
};

// The Exif values the camera's driver reports: the exposure time when it is set by hand. Nothing is
// made up for what the node does not say.
DictionaryRef photoMetadata(const V4L2CaptureDevice& device) {
    auto exif = std::make_shared<Dictionary>();
    if (double seconds = device.manualExposureSeconds(); seconds > 0) {
        exif->entries[keys::kExifExposureTime] = seconds;
    }
    auto metadata = std::make_shared<Dictionary>();
    // The Exif dictionary is put in even when it is empty, so the key is present in each photo's
    // metadata.
    metadata->entries[keys::kExifDictionary] = DictionaryRef(exif);
    return metadata;
}

}  // namespace

CaptureConnectionRef V4L2VideoDataOutput::connectionWithMediaType(MediaType type) const {
    std::lock_guard lock(mutex_);
    return type == MediaType::Video ? connection_ : nullptr;
}

void V4L2VideoDataOutput::setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate,
                                                      DispatchQueueRef queue) {
    Target old;
    {
        std::lock_guard lock(mutex_);
        // A queue of another kind than SerialDispatchQueue fails the cast and is stored as null.
        old = std::exchange(target_, Target{std::move(delegate), std::dynamic_pointer_cast<SerialDispatchQueue>(queue)});
    }
    // A replaced queue ends outside the lock: its end waits for the item it runs.
}

// Returns a copy, so the caller can use the delegate and queue without holding the lock.
V4L2VideoDataOutput::Target V4L2VideoDataOutput::target() const {
    std::lock_guard lock(mutex_);
    return target_;
}

void V4L2VideoDataOutput::attach(CaptureConnectionRef connection) {
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
}

CaptureConnectionRef V4L2PhotoOutput::connectionWithMediaType(MediaType type) const {
    std::lock_guard lock(mutex_);
    return type == MediaType::Video ? connection_ : nullptr;
}

void V4L2PhotoOutput::attach(CaptureConnectionRef connection) {
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
}

// A request made while the session is stopped is dropped without a call to its delegate; stopping
// drops the waiting ones in the same way.
void V4L2PhotoOutput::capturePhotoWithSettings(const PhotoSettings&, std::weak_ptr<PhotoCaptureDelegate> delegate) {
    std::lock_guard lock(mutex_);
    if (running_) pending_.push_back(std::move(delegate));
}

void V4L2PhotoOutput::setSessionRunning(bool running) {
    std::lock_guard lock(mutex_);
    running_ = running;
    if (!running) pending_.clear();
}

bool V4L2PhotoOutput::wantsPhoto() const {
    std::lock_guard lock(mutex_);
    return !pending_.empty();
}

void V4L2PhotoOutput::deliver(const NV12Planes& frame, MediaTime time,
                                  const std::shared_ptr<V4L2CaptureDevice>& device) {
    std::vector<std::weak_ptr<PhotoCaptureDelegate>> requests;
    {
        std::lock_guard lock(mutex_);
        // One frame serves the whole batch. A request that arrives after the swap waits for the
        // next frame, and an empty batch returns before the cost of a copy.
        requests.swap(pending_);
        if (requests.empty()) return;
        if (!queue_) queue_ = std::make_unique<SerialDispatchQueue>("Lumvex Photo Thread");
    }
    // The frame is passed as plane pointers and the delegates run later, so the pixels are copied
    // before the work is queued. Copying outside the lock keeps new requests from waiting for it.
    auto copy = std::make_shared<OwnedNV12>(frame.width, frame.height);
    const NV12Planes& p = copy->planes();
    libyuv::NV12Copy(frame.base[0], static_cast<int>(frame.bytesPerRow[0]), frame.base[1],
                     static_cast<int>(frame.bytesPerRow[1]), p.base[0], static_cast<int>(p.bytesPerRow[0]), p.base[1],
                     static_cast<int>(p.bytesPerRow[1]), static_cast<int>(frame.width), static_cast<int>(frame.height));
    auto pixels = std::make_shared<NV12PixelBuffer>(p, copy);
    std::lock_guard lock(mutex_);
    // Capturing device by shared pointer keeps the camera alive until its exposure has been read
    // on the queue.
    queue_->async([requests = std::move(requests), pixels, time, device] {
        auto photo = std::make_shared<V4L2Photo>(pixels, time, photoMetadata(*device));
        for (const auto& request : requests) {
            // A delegate that has gone is skipped; the others share the same photo.
            if (auto delegate = request.lock()) delegate->captureOutputDidFinishProcessingPhoto(photo, nullptr);
        }
    });
}

}  // namespace lumvex::platform::v4l2
