// A capture session on V4L2: one camera input, a video data output and a photo output; while it
// runs, a frame stream reads the camera's node for the video output. The session ends by itself
// when the node goes (unplugged); isRunning then reads false.
#pragma once

#include <memory>
#include <mutex>

#include "platform/camera_platform.h"
#include "platform/v4l2/v4l2_capture_outputs.h"
#include "platform/v4l2/v4l2_frame_stream.h"

namespace lumvex::platform::v4l2 {

class V4L2CaptureSession final : public CaptureSession {
public:
    ~V4L2CaptureSession() override;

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
    std::shared_ptr<V4L2CaptureInput> input_;
    V4L2VideoDataOutputRef videoOutput_;
    V4L2PhotoOutputRef photoOutput_;
    std::shared_ptr<V4L2FrameStream> stream_;
};

}  // namespace lumvex::platform::v4l2
