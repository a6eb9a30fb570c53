/*
 * Joins one input, one video output and an optional photo output, and runs a frame stream between
 * them. Inputs and outputs are added first, since startRunning gives the stream whatever is set at
 * that moment. mutex_ guards all of these members, but the stream is stopped outside it.
 */
#include "platform/v4l2/v4l2_capture_session.h"

#include "platform/log.h"

namespace lumvex::platform::v4l2 {

V4L2CaptureSession::~V4L2CaptureSession() { stopRunning(); }

bool V4L2CaptureSession::canAddInput(const CaptureInputRef& input) const {
    std::lock_guard lock(mutex_);
    return !input_ && std::dynamic_pointer_cast<V4L2CaptureInput>(input) != nullptr;
}

void V4L2CaptureSession::addInput(const CaptureInputRef& input) {
    // canAddInput takes mutex_ itself, so it is called before the lock here; addOutput does the
    // same.
    if (!canAddInput(input)) return;
    std::lock_guard lock(mutex_);
    input_ = std::dynamic_pointer_cast<V4L2CaptureInput>(input);
}

bool V4L2CaptureSession::canAddOutput(const std::shared_ptr<CaptureOutput>& output) const {
    std::lock_guard lock(mutex_);
    if (std::dynamic_pointer_cast<V4L2VideoDataOutput>(output)) return !videoOutput_;
    if (std::dynamic_pointer_cast<V4L2PhotoOutput>(output)) return !photoOutput_;
    return false;
}

void V4L2CaptureSession::addOutput(const std::shared_ptr<CaptureOutput>& output) {
    if (!canAddOutput(output)) return;
    std::lock_guard lock(mutex_);
    // Connections join an output to the input; an output added before any input has none.
    auto connection = input_ ? std::make_shared<V4L2CaptureConnection>() : nullptr;
    if (auto video = std::dynamic_pointer_cast<V4L2VideoDataOutput>(output)) {
        videoOutput_ = video;
        if (connection) video->attach(connection);
    } else if (auto photo = std::dynamic_pointer_cast<V4L2PhotoOutput>(output)) {
        photoOutput_ = photo;
        if (connection) photo->attach(connection);
    }
}

void V4L2CaptureSession::startRunning() {
    std::lock_guard lock(mutex_);
    // Starting twice does nothing, nor does starting without an input or video output.
    if (stream_ || !input_ || !videoOutput_) return;
    auto stream = std::make_shared<V4L2FrameStream>(input_->device(), videoOutput_, photoOutput_);
    std::string why;
    if (!stream->start(&why)) {
        logFormat("Lumvex Error: CameraDevice %s failed to start streaming: %s", input_->device()->uniqueID().c_str(),
                  why.c_str());
        return;
    }
    // stream_ is set only after a successful start, so a failed one leaves the session stopped and
    // free to try again.
    stream_ = std::move(stream);
    if (photoOutput_) photoOutput_->setSessionRunning(true);
}

void V4L2CaptureSession::stopRunning() {
    std::shared_ptr<V4L2FrameStream> stream;
    {
        std::lock_guard lock(mutex_);
        // Moving the pointer out under the lock leaves stream_ null, so of two simultaneous calls
        // only one stops the stream.
        stream = std::move(stream_);
        if (stream && photoOutput_) photoOutput_->setSessionRunning(false);
    }
    if (!stream) return;
    // Outside the session's lock: a delivery in progress may ask whether the session runs.
    stream->stop();
}

bool V4L2CaptureSession::isRunning() const {
    std::lock_guard lock(mutex_);
    // A stream that ended by itself is still held here, so it is asked as well. startRunning does
    // nothing until stopRunning has released it.
    return stream_ != nullptr && stream_->running();
}

}  // namespace lumvex::platform::v4l2
