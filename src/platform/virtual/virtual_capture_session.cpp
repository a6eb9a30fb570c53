/*
 * Joins a camera input to a video output and a photo output and runs a frame stream between them.
 * Injected failures are looked up through the input's device, and an output gets its connection
 * only if the input is already there, so the input goes in first. Starting builds the stream and
 * gives the device a callback that ends the session; stopping, which the destructor also does,
 * takes the stream out again. The mutex guards input, outputs and stream, and a non-null stream is
 * what running means.
 */
#include "platform/virtual/virtual_capture_session.h"

#include <string>

namespace lumvex::platform::virtualhandset {

CaptureSessionRef makeVirtualCaptureSession(const std::shared_ptr<VirtualHandset>&) {
    return std::make_shared<VirtualCaptureSession>();
}
VideoDataOutputRef makeVirtualVideoDataOutput(const std::shared_ptr<VirtualHandset>&) {
    return std::make_shared<VirtualVideoDataOutput>();
}
PhotoOutputRef makeVirtualPhotoOutput(const std::shared_ptr<VirtualHandset>&) {
    return std::make_shared<VirtualPhotoOutput>();
}
DispatchQueueRef makeVirtualSerialQueue(const std::string& label) {
    return std::make_shared<VirtualDispatchQueue>(label);
}

VirtualCaptureSession::~VirtualCaptureSession() { stopRunning(); }

// Locks mutex_, which is not recursive, so the methods here call it before they take the lock
// themselves.
std::shared_ptr<VirtualCaptureDevice> VirtualCaptureSession::device() const {
    std::lock_guard lock(mutex_);
    return input_ ? input_->device() : nullptr;
}

bool VirtualCaptureSession::canAddInput(const CaptureInputRef& input) const {
    auto virtualInput = std::dynamic_pointer_cast<VirtualCaptureInput>(input);
    // A session takes one input: once device() is non-null, a further one is refused.
    if (!virtualInput || device()) return false;
    const auto& d = virtualInput->device();
    return !d->failures()->fail(d->uniqueID(), LXVirtualFailureSessionInput, nullptr);
}

void VirtualCaptureSession::addInput(const CaptureInputRef& input) {
    if (!canAddInput(input)) return;
    std::lock_guard lock(mutex_);
    input_ = std::dynamic_pointer_cast<VirtualCaptureInput>(input);
}

bool VirtualCaptureSession::canAddOutput(const std::shared_ptr<CaptureOutput>& output) const {
    auto d = device();
    LXVirtualFailure failure;
    {
        std::lock_guard lock(mutex_);
        if (std::dynamic_pointer_cast<VirtualVideoDataOutput>(output)) {
            if (videoOutput_) return false;
            failure = LXVirtualFailureSessionPreviewOutput;
        } else if (std::dynamic_pointer_cast<VirtualPhotoOutput>(output)) {
            if (photoOutput_) return false;
            failure = LXVirtualFailureSessionPhotoOutput;
        } else {
            return false;
        }
    }
    // Without an input there is no device to look up failures for, so an output of a free kind is
    // accepted.
    return !d || !d->failures()->fail(d->uniqueID(), failure, nullptr);
}

void VirtualCaptureSession::addOutput(const std::shared_ptr<CaptureOutput>& output) {
    if (!canAddOutput(output)) return;
    auto d = device();
    std::lock_guard lock(mutex_);
    // Connections join an output to the input; an output added before any input has none.
    auto connection = d ? std::make_shared<VirtualCaptureConnection>(d) : nullptr;
    if (auto video = std::dynamic_pointer_cast<VirtualVideoDataOutput>(output)) {
        videoOutput_ = video;
        if (connection) video->attach(connection);
    } else if (auto photo = std::dynamic_pointer_cast<VirtualPhotoOutput>(output)) {
        photoOutput_ = photo;
        if (connection) photo->attach(connection);
    }
}

void VirtualCaptureSession::startRunning() {
    std::shared_ptr<VirtualCaptureDevice> d;
    {
        std::lock_guard lock(mutex_);
        if (stream_ || !input_ || !videoOutput_) return;
        d = input_->device();
        // The stream takes its frame size from the active format at this moment; a later format
        // change needs a stop and a new start to show in the frames.
        stream_ = std::make_unique<VirtualFrameStream>(d, videoOutput_);
        stream_->start();
        if (photoOutput_) photoOutput_->setSessionRunning(true);
    }
    d->updateStatistics([](LXVirtualCameraStatistics& s) { ++s.sessionsStarted; });
    // A strong pointer in the callback would close a cycle of session, input, device and callback.
    std::weak_ptr<VirtualCaptureSession> weak = weak_from_this();
    d->setSessionEnder([weak] {
        if (auto session = weak.lock()) session->stopRunning();
    });
}

void VirtualCaptureSession::stopRunning() {
    std::unique_ptr<VirtualFrameStream> stream;
    std::shared_ptr<VirtualCaptureDevice> d;
    {
        std::lock_guard lock(mutex_);
        // Moving the stream out under the lock leaves it to one caller: a second stop finds null
        // and returns before touching the stream or the statistics.
        stream = std::move(stream_);
        d = input_ ? input_->device() : nullptr;
        if (stream && photoOutput_) photoOutput_->setSessionRunning(false);
    }
    if (!stream) return;
    // Outside the session's lock: a delivery in progress may ask whether the session runs.
    stream->stop();
    stream.reset();
    d->updateStatistics([](LXVirtualCameraStatistics& s) {
        s.preferredVideoStabilizationMode = 0;
        s.activeVideoStabilizationMode = 0;
    });
}

bool VirtualCaptureSession::isRunning() const {
    std::lock_guard lock(mutex_);
    return stream_ != nullptr;
}

}  // namespace lumvex::platform::virtualhandset
