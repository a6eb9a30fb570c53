/*
 * Holds where video frames go and turns single frames into photos. A photo request is queued and
 * raises a flag; the next frame delivered takes all waiting requests at once, copies its pixels
 * and passes the copy to the photo thread, which calls the handlers. mutex_ guards the requests
 * and connection, while the gate, shared with the queued items, decides whether handlers may still
 * be called. The two mutexes are never held together. After drain() the gate stays ended, so an
 * output cannot be used for photos again.
 */
#include "platform/stream_capture_outputs.h"

#include <libyuv/planar_functions.h>

#include <utility>

namespace lumvex::platform {
namespace {

// Nothing changes after construction, so one photo serves every request answered by the same
// frame.
class StreamPhoto final : public Photo {
public:
    StreamPhoto(PixelBufferRef pixels, MediaTime time, DictionaryRef metadata)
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

// The Exif values the camera reports: the exposure time when it is set by hand. Nothing is made up
// for what the camera does not say.
DictionaryRef photoMetadata(double manualExposureSeconds) {
    auto exif = std::make_shared<Dictionary>();
    // At 0 the Exif dictionary is still present in the metadata, only without an exposure time.
    if (double seconds = manualExposureSeconds; seconds > 0) {
        exif->entries[keys::kExifExposureTime] = seconds;
    }
    auto metadata = std::make_shared<Dictionary>();
    metadata->entries[keys::kExifDictionary] = DictionaryRef(exif);
    return metadata;
}

}  // namespace

CaptureConnectionRef StreamVideoDataOutput::connectionWithMediaType(MediaType type) const {
    std::lock_guard lock(mutex_);
    return type == MediaType::Video ? connection_ : nullptr;
}

void StreamVideoDataOutput::setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate,
                                                      DispatchQueueRef queue) {
    Target old;
    {
        std::lock_guard lock(mutex_);
        // A queue of another type than SerialDispatchQueue fails the cast and is stored as null.
        old = std::exchange(target_, Target{std::move(delegate), std::dynamic_pointer_cast<SerialDispatchQueue>(queue)});
    }
    // A replaced queue ends outside the lock: its end waits for the item it runs.
}

// Delegate and queue are copied under one lock, so they belong to the same call of the setter. The
// copy keeps the queue alive but not the delegate.
StreamVideoDataOutput::Target StreamVideoDataOutput::target() const {
    std::lock_guard lock(mutex_);
    return target_;
}

void StreamVideoDataOutput::attach(CaptureConnectionRef connection) {
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
}

CaptureConnectionRef StreamPhotoOutput::connectionWithMediaType(MediaType type) const {
    std::lock_guard lock(mutex_);
    return type == MediaType::Video ? connection_ : nullptr;
}

void StreamPhotoOutput::attach(CaptureConnectionRef connection) {
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
}

void StreamPhotoOutput::capturePhotoWithSettings(const PhotoSettings&, std::weak_ptr<PhotoCaptureDelegate> delegate) {
    {
        std::lock_guard g(gate_->mutex);
        if (gate_->ended) return;
    }
    std::lock_guard lock(mutex_);
    if (!running_) return;
    pending_.push_back(std::move(delegate));
    wanted_.store(true, std::memory_order_release);
}

// Stopping drops requests that no frame has picked up yet; photos already handed to the photo
// thread are still delivered.
void StreamPhotoOutput::setSessionRunning(bool running) {
    std::lock_guard lock(mutex_);
    running_ = running;
    if (!running) {
        pending_.clear();
        wanted_.store(false, std::memory_order_release);
    }
}

void StreamPhotoOutput::deliverCopy(const NV12Planes& frame, MediaTime time,
                                    std::function<double()> manualExposureSeconds) {
    std::vector<std::weak_ptr<PhotoCaptureDelegate>> requests;
    {
        std::lock_guard lock(mutex_);
        // Three waiting requests leave together and share one copy. The list can be empty although
        // wantsPhoto() was true, when a stop or drain() came in between.
        requests.swap(pending_);
        wanted_.store(false, std::memory_order_release);
        if (requests.empty()) return;
        if (!queue_) queue_ = std::make_unique<SerialDispatchQueue>("Lumvex Photo Thread");
    }
    // Copied with the mutex released, so new requests need not wait for it. The handlers run later
    // on another thread, when this call may have returned.
    auto copy = std::make_shared<OwnedNV12>(frame.width, frame.height);
    NV12Planes p = copy->planes();
    // Rows are copied in memory order, so a bottom-up frame stays bottom-up and the flag has to go
    // with it. The strides remain those of the new buffer.
    p.pixelFormat = frame.pixelFormat;
    p.rowsBottomUp = frame.rowsBottomUp;
    libyuv::NV12Copy(frame.base[0], static_cast<int>(frame.bytesPerRow[0]), frame.base[1],
                     static_cast<int>(frame.bytesPerRow[1]), p.base[0], static_cast<int>(p.bytesPerRow[0]), p.base[1],
                     static_cast<int>(p.bytesPerRow[1]), static_cast<int>(frame.width), static_cast<int>(frame.height));
    auto pixels = std::make_shared<NV12PixelBuffer>(p, copy);
    std::lock_guard lock(mutex_);
    // Captures the gate rather than this, so the item never touches the output object.
    queue_->async([gate = gate_, requests = std::move(requests), pixels, time,
                   manualExposureSeconds = std::move(manualExposureSeconds)] {
        {
            // Checking ended and setting delivering in one locked step leaves drain() two cases:
            // it sees the delivery and waits, or the item sees ended and returns.
            std::lock_guard g(gate->mutex);
            if (gate->ended) return;
            gate->delivering = true;
            gate->thread = std::this_thread::get_id();
        }
        auto photo = std::make_shared<StreamPhoto>(pixels, time, photoMetadata(manualExposureSeconds()));
        for (const auto& request : requests) {
            if (auto delegate = request.lock()) delegate->captureOutputDidFinishProcessingPhoto(photo, nullptr);
        }
        {
            std::lock_guard g(gate->mutex);
            gate->delivering = false;
            gate->thread = {};
        }
        gate->idle.notify_all();
    });
}

void StreamPhotoOutput::drain() {
    {
        std::lock_guard lock(mutex_);
        pending_.clear();
        wanted_.store(false, std::memory_order_release);
    }
    std::unique_lock g(gate_->mutex);
    gate_->ended = true;
    // The thread comparison lets a handler call drain() without waiting for itself.
    gate_->idle.wait(g, [&] { return !gate_->delivering || gate_->thread == std::this_thread::get_id(); });
}

}  // namespace lumvex::platform
