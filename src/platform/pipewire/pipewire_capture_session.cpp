/*
 * Holds one input and at most one output of each kind, and runs a frame stream between them. The
 * input goes in first, then the outputs; startRunning builds a stream from what is there and keeps
 * it in stream_, and stopRunning takes it out again. mutex_ guards these pointers, but a stream is
 * stopped only after that lock is released.
 */
#include "platform/pipewire/pipewire_capture_session.h"

#include "platform/log.h"

namespace lumvex::platform::pipewire {

PipeWireCaptureSession::~PipeWireCaptureSession() { stopRunning(); }

bool PipeWireCaptureSession::canAddInput(const CaptureInputRef& input) const {
    std::lock_guard lock(mutex_);
    return !input_ && std::dynamic_pointer_cast<PipeWireCaptureInput>(input) != nullptr;
}

void PipeWireCaptureSession::addInput(const CaptureInputRef& input) {
    if (!canAddInput(input)) return;
    std::lock_guard lock(mutex_);
    input_ = std::dynamic_pointer_cast<PipeWireCaptureInput>(input);
}

bool PipeWireCaptureSession::canAddOutput(const std::shared_ptr<CaptureOutput>& output) const {
    std::lock_guard lock(mutex_);
    if (std::dynamic_pointer_cast<PipeWireVideoDataOutput>(output)) return !videoOutput_;
    if (std::dynamic_pointer_cast<PipeWirePhotoOutput>(output)) return !photoOutput_;
    return false;
}

void PipeWireCaptureSession::addOutput(const std::shared_ptr<CaptureOutput>& output) {
    if (!canAddOutput(output)) return;
    std::lock_guard lock(mutex_);
    // Connections join an output to the input; an output added before any input has none.
    auto connection = input_ ? std::make_shared<PipeWireCaptureConnection>() : nullptr;
    if (auto video = std::dynamic_pointer_cast<PipeWireVideoDataOutput>(output)) {
        videoOutput_ = video;
        if (connection) video->attach(connection);
    } else if (auto photo = std::dynamic_pointer_cast<PipeWirePhotoOutput>(output)) {
        photoOutput_ = photo;
        if (connection) photo->attach(connection);
    }
}

void PipeWireCaptureSession::startRunning() {
    std::lock_guard lock(mutex_);
    // Does nothing while stream_ is set, even if that stream has ended by itself: stopRunning has
    // to clear it first.
    if (stream_ || !input_ || !videoOutput_) return;
    auto stream = std::make_shared<PipeWireFrameStream>(input_->device(), videoOutput_, photoOutput_);
    std::string why;
    if (!stream->start(&why)) {
        logFormat("Lumvex Error: CameraDevice %s failed to start streaming: %s", input_->device()->uniqueID().c_str(),
                  why.c_str());
        return;
    }
    // Kept only after a successful start, so a failed one leaves stream_ null and startRunning can
    // be tried again.
    stream_ = std::move(stream);
    if (photoOutput_) photoOutput_->setSessionRunning(true);
}

void PipeWireCaptureSession::stopRunning() {
    std::shared_ptr<PipeWireFrameStream> stream;
    {
        std::lock_guard lock(mutex_);
        // Taking the pointer out under the lock means that a second call, such as the destructor's
        // after an explicit stop, finds null and returns early.
        stream = std::move(stream_);
        if (stream && photoOutput_) photoOutput_->setSessionRunning(false);
    }
    if (!stream) return;
    // Outside the session's lock: a delivery in progress may ask whether the session runs.
    stream->stop();
}

bool PipeWireCaptureSession::isRunning() const {
    std::lock_guard lock(mutex_);
    return stream_ != nullptr && stream_->running();
}

}  // namespace lumvex::platform::pipewire
