// A capture session on PipeWire: one camera input, a video data output and a photo output; while
// it runs, a frame stream links the camera's node to the video output. The session ends by
// itself when the node or the daemon goes; isRunning then reads false.
#pragma once

#include <memory>
#include <mutex>

#include "platform/camera_platform.h"
#include "platform/pipewire/pipewire_capture_outputs.h"
#include "platform/pipewire/pipewire_frame_stream.h"

namespace lumvex::platform::pipewire {

class PipeWireCaptureSession final : public CaptureSession {
public:
    ~PipeWireCaptureSession() override;

    void setSessionPresetInputPriority() override {}
    bool canAddInput(const CaptureInputRef& input) const override;
    void addInput(const CaptureInputRef& input) override;
    bool canAddOutput(const std::shared_ptr<CaptureOutput>& output) const override;
    void addOutput(const std::shared_ptr<CaptureOutput>& output) override;
    // Returns once frames flow, or the stream failed to start (logged; the session then does not run).
    void startRunning() override;
    void stopRunning() override;
    bool isRunning() const override;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<PipeWireCaptureInput> input_;
    PipeWireVideoDataOutputRef videoOutput_;
    PipeWirePhotoOutputRef photoOutput_;
    std::shared_ptr<PipeWireFrameStream> stream_;
};

}  // namespace lumvex::platform::pipewire
