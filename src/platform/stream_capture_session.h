// A capture session of a camera adapter whose frames come from a stream object of its own (the
// PipeWire and V4L2 adapters): one camera input, a video data output and a photo output; while it
// runs, a Stream reads the camera for the video output. The session ends by itself when the stream
// does (the camera unplugged, its daemon gone); isRunning then reads false.
//
// Stream: made from (device, video output, photo output); start(std::string* why) returns once
// frames flow or fails with the reason; stop() returns once no delivery runs; running() reads
// whether it still streams. Input has device(); the outputs have attach(connection), and the photo
// output setSessionRunning(bool).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/camera_platform.h"
#include "platform/log.h"

namespace lumvex::platform {

template <typename Input, typename VideoOutput, typename PhotoOutput, typename Connection, typename Stream>
class StreamCaptureSession final : public CaptureSession {
public:
    ~StreamCaptureSession() override { stopRunning(); }

    void setSessionPresetInputPriority() override {}

    bool canAddInput(const CaptureInputRef& input) const override {
        std::lock_guard lock(mutex_);
        return !input_ && std::dynamic_pointer_cast<Input>(input) != nullptr;
    }

    void addInput(const CaptureInputRef& input) override {
        if (!canAddInput(input)) return;
        std::lock_guard lock(mutex_);
        input_ = std::dynamic_pointer_cast<Input>(input);
    }

    bool canAddOutput(const std::shared_ptr<CaptureOutput>& output) const override {
        std::lock_guard lock(mutex_);
        if (std::dynamic_pointer_cast<VideoOutput>(output)) return !videoOutput_;
        if (std::dynamic_pointer_cast<PhotoOutput>(output)) return !photoOutput_;
        return false;
    }

    void addOutput(const std::shared_ptr<CaptureOutput>& output) override {
        if (!canAddOutput(output)) return;
        std::lock_guard lock(mutex_);
        // Connections join an output to the input; an output added before any input has none.
        auto connection = input_ ? std::make_shared<Connection>() : nullptr;
        if (auto video = std::dynamic_pointer_cast<VideoOutput>(output)) {
            videoOutput_ = video;
            if (connection) video->attach(connection);
        } else if (auto photo = std::dynamic_pointer_cast<PhotoOutput>(output)) {
            photoOutput_ = photo;
            if (connection) photo->attach(connection);
        }
    }

    // Returns once frames flow, or the stream failed to start (logged; the session then does not run).
    void startRunning() override {
        std::lock_guard lock(mutex_);
        if (stream_ || !input_ || !videoOutput_) return;
        auto stream = std::make_shared<Stream>(input_->device(), videoOutput_, photoOutput_);
        std::string why;
        if (!stream->start(&why)) {
            logFormat("Lumvex Error: CameraDevice %s failed to start streaming: %s",
                      input_->device()->uniqueID().c_str(), why.c_str());
            return;
        }
        stream_ = std::move(stream);
        if (photoOutput_) photoOutput_->setSessionRunning(true);
    }

    void stopRunning() override {
        std::shared_ptr<Stream> stream;
        {
            std::lock_guard lock(mutex_);
            stream = std::move(stream_);
            if (stream && photoOutput_) photoOutput_->setSessionRunning(false);
        }
        if (!stream) return;
        // Outside the session's lock: a delivery in progress may ask whether the session runs.
        stream->stop();
    }

    bool isRunning() const override {
        std::lock_guard lock(mutex_);
        return stream_ != nullptr && stream_->running();
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Input> input_;
    std::shared_ptr<VideoOutput> videoOutput_;
    std::shared_ptr<PhotoOutput> photoOutput_;
    std::shared_ptr<Stream> stream_;
};

}  // namespace lumvex::platform
