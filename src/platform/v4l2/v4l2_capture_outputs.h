// The session's pieces on V4L2: the device input, the connection that joins outputs to it, the
// video data output (where frames go) and the photo output (a photo is a copy of the next frame).
// A V4L2 node reports no lens geometry, so no intrinsic matrix is delivered; stabilisation is not
// offered, so the connection's mode reads 0 (off) whatever was asked.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/camera_platform.h"
#include "platform/v4l2/v4l2_capture_device.h"
#include "platform/nv12_pixel_buffer.h"
#include "platform/serial_dispatch_queue.h"

namespace lumvex::platform::v4l2 {

class V4L2CaptureInput final : public CaptureInput {
public:
    explicit V4L2CaptureInput(std::shared_ptr<V4L2CaptureDevice> device) : device_(std::move(device)) {}
    const std::shared_ptr<V4L2CaptureDevice>& device() const { return device_; }

private:
    std::shared_ptr<V4L2CaptureDevice> device_;
};

class V4L2CaptureConnection final : public CaptureConnection {
public:
    bool isCameraIntrinsicMatrixDeliverySupported() const override { return false; }
    void setCameraIntrinsicMatrixDeliveryEnabled(bool) override {}
    int32_t activeVideoStabilizationMode() const override { return 0; }
    void setPreferredVideoStabilizationMode(int32_t) override {}
};

class V4L2VideoDataOutput final : public VideoDataOutput {
public:
    CaptureConnectionRef connectionWithMediaType(MediaType type) const override;
    // Frames are always NV12 ("420f"): converted when the camera gives another format.
    void setVideoSettings(uint32_t) override {}
    // Late frames are always dropped: a frame that arrives during the previous one's delivery goes
    // straight back to the stream.
    void setAlwaysDiscardsLateVideoFrames(bool) override {}
    void setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate, DispatchQueueRef queue) override;

    struct Target {
        std::weak_ptr<SampleBufferDelegate> delegate;
        std::shared_ptr<SerialDispatchQueue> queue;
    };
    Target target() const;
    void attach(CaptureConnectionRef connection);

private:
    mutable std::mutex mutex_;
    Target target_;
    CaptureConnectionRef connection_;
};
using V4L2VideoDataOutputRef = std::shared_ptr<V4L2VideoDataOutput>;

class V4L2PhotoOutput final : public PhotoOutput {
public:
    CaptureConnectionRef connectionWithMediaType(MediaType type) const override;
    void setHighResolutionCaptureEnabled(bool) override {}
    // Taken from the next frame of the running session; a request while no session runs is dropped.
    void capturePhotoWithSettings(const PhotoSettings& settings, std::weak_ptr<PhotoCaptureDelegate> delegate) override;

    void attach(CaptureConnectionRef connection);
    void setSessionRunning(bool running);
    bool wantsPhoto() const;
    // Copies the frame and hands the photo to every waiting request, on the photo thread.
    void deliver(const NV12Planes& frame, MediaTime time, const std::shared_ptr<V4L2CaptureDevice>& device);

private:
    mutable std::mutex mutex_;
    CaptureConnectionRef connection_;
    bool running_ = false;
    std::vector<std::weak_ptr<PhotoCaptureDelegate>> pending_;
    std::unique_ptr<SerialDispatchQueue> queue_;  // made at the first photo
};
using V4L2PhotoOutputRef = std::shared_ptr<V4L2PhotoOutput>;

}  // namespace lumvex::platform::v4l2
