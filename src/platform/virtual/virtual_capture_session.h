// The virtual capture session: one device input, a video data output and a photo output; while it
// runs, a frame stream feeds the video output. Failures injected through the handset make it
// refuse its input or outputs.
#pragma once

#include <memory>
#include <mutex>

#include "platform/camera_platform.h"
#include "platform/virtual/virtual_factories.h"
#include "platform/virtual/virtual_frame_stream.h"
#include "platform/virtual/virtual_photo_output.h"
#include "platform/virtual/virtual_video_data_output.h"

namespace lumvex::platform::virtualhandset {

class VirtualCaptureSession final : public CaptureSession,
                                    public std::enable_shared_from_this<VirtualCaptureSession> {
public:
    VirtualCaptureSession() = default;
    ~VirtualCaptureSession() override;

    void setSessionPresetInputPriority() override { inputPriority_ = true; }
    bool canAddInput(const CaptureInputRef& input) const override;
    void addInput(const CaptureInputRef& input) override;
    bool canAddOutput(const std::shared_ptr<CaptureOutput>& output) const override;
    void addOutput(const std::shared_ptr<CaptureOutput>& output) override;
    // Runs only with an input and a video data output; registers itself as the session that
    // LXVirtualCameraEndSession ends.
    void startRunning() override;
    void stopRunning() override;
    bool isRunning() const override;

private:
    std::shared_ptr<VirtualCaptureDevice> device() const;

    mutable std::mutex mutex_;
    bool inputPriority_ = false;
    std::shared_ptr<VirtualCaptureInput> input_;
    std::shared_ptr<VirtualVideoDataOutput> videoOutput_;
    std::shared_ptr<VirtualPhotoOutput> photoOutput_;
    std::unique_ptr<VirtualFrameStream> stream_;
};

}  // namespace lumvex::platform::virtualhandset
