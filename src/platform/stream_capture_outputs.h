// The session's pieces of a camera adapter whose frames come from a stream object of its own (the
// PipeWire and V4L2 adapters): the device input, the connection that joins outputs to it, the
// video data output (where frames go) and the photo output (a photo is a copy of the next frame).
// A camera there reports no lens geometry, so no intrinsic matrix is delivered; it has no
// stabilisation, so the connection's mode reads 0 (off) whatever was asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/camera_platform.h"
#include "platform/nv12_pixel_buffer.h"
#include "platform/serial_dispatch_queue.h"

namespace lumvex::platform {

template <typename Device>
class StreamCaptureInput final : public CaptureInput {
public:
    explicit StreamCaptureInput(std::shared_ptr<Device> device) : device_(std::move(device)) {}
    const std::shared_ptr<Device>& device() const { return device_; }

private:
    std::shared_ptr<Device> device_;
};

class StreamCaptureConnection final : public CaptureConnection {
public:
    bool isCameraIntrinsicMatrixDeliverySupported() const override { return false; }
    void setCameraIntrinsicMatrixDeliveryEnabled(bool) override {}
    int32_t activeVideoStabilizationMode() const override { return 0; }
    void setPreferredVideoStabilizationMode(int32_t) override {}
};

class StreamVideoDataOutput final : public VideoDataOutput {
public:
    CaptureConnectionRef connectionWithMediaType(MediaType type) const override;
    // Frames are always NV12, in the range the camera's format states ("420v" or "420f"), whatever
    // was asked: converted when the camera gives another pixel format.
    void setVideoSettings(uint32_t) override {}
    // Late frames are always dropped: a frame that arrives during the previous one's delivery goes
    // straight back to the camera.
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

class StreamPhotoOutput final : public PhotoOutput {
public:
    CaptureConnectionRef connectionWithMediaType(MediaType type) const override;
    void setHighResolutionCaptureEnabled(bool) override {}
    // Taken from the next frame of the running session; a request while no session runs is dropped.
    void capturePhotoWithSettings(const PhotoSettings& settings, std::weak_ptr<PhotoCaptureDelegate> delegate) override;

    void attach(CaptureConnectionRef connection);
    void setSessionRunning(bool running);
    // Whether a request waits for the next frame; lock-free, asked for every frame.
    bool wantsPhoto() const { return wanted_.load(std::memory_order_acquire); }
    // Copies the frame (its format code and row order kept) and hands the photo to every waiting
    // request, on the photo thread, with the Exif values the device reports then (the exposure
    // time when it is set by hand: the device's manualExposureSeconds(), 0 when it does not say).
    template <typename Device>
    void deliver(const NV12Planes& frame, MediaTime time, const std::shared_ptr<Device>& device) {
        deliverCopy(frame, time, [device] { return device->manualExposureSeconds(); });
    }
    // The camera is gone: returns once no photo handler runs (unless called from within one) and none
    // will start; waiting requests are dropped.
    void drain();

private:
    void deliverCopy(const NV12Planes& frame, MediaTime time, std::function<double()> manualExposureSeconds);

    // Shared with the photo thread's items: whether photos may still reach their handlers, and
    // whether one is being handed over now.
    struct Gate {
        std::mutex mutex;
        std::condition_variable idle;
        bool ended = false;
        bool delivering = false;
        std::thread::id thread;
    };
    const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    mutable std::mutex mutex_;
    CaptureConnectionRef connection_;
    bool running_ = false;
    std::vector<std::weak_ptr<PhotoCaptureDelegate>> pending_;
    std::atomic<bool> wanted_{false};  // !pending_.empty(), changed with it under mutex_
    std::unique_ptr<SerialDispatchQueue> queue_;  // made at the first photo
};

}  // namespace lumvex::platform
