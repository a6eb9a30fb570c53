// The frames of a running session: the camera's node opened for streaming, set to the device's
// active format (pixel format, size, frame rate), with MMAP buffers.
//
// Threads: the stream's poll loop runs on the camera's own delivery queue (its one thread, named
// after the queue's label), so that a frame is taken and delivered with no hand-over between
// threads. It waits on the node, dequeues the newest buffer (older ones waiting go straight back
// and count as dropped: they are the frames that came while the previous one was being delivered)
// and delivers it in place: an NV12 buffer is wrapped as it is (no pixel is copied) and is queued
// back to the driver when the image is done; other formats are converted into a pooled NV12 buffer
// (the shared frame converter) and go back at once.
//
// Frames are "420v" (video range) unless the driver states full range for the format it took, or it
// is MJPEG (JPEG is full range); rows are top-down (V4L2 states no flip).
//
// Presentation times are the buffer's own when the driver says they are CLOCK_MONOTONIC
// (V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC), else the time the buffer was dequeued, on CLOCK_MONOTONIC.
//
// The node gone (a dequeue answers ENODEV, EIO or, while streaming, EINVAL; or poll reports a hang-up
// while buffers are queued) ends the stream and tells the device once (lost()). A quiet node is asked
// with a dequeue every half second, since PipeWire's emulation says no more than that. However the
// platform learns that the camera is gone, before it posts the disconnection notice it drains the
// stream (the device's delivery drain): the poll loop ends after the frame being handled, and a photo
// handler that runs is waited for, so that no handler of the camera follows the notice.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/frame_converter.h"
#include "platform/v4l2/v4l2_capture_device.h"
#include "platform/v4l2/v4l2_capture_outputs.h"
#include "platform/v4l2/v4l2_sample_buffer.h"

namespace lumvex::platform::v4l2 {

class V4L2FrameStream final : public std::enable_shared_from_this<V4L2FrameStream> {
public:
    V4L2FrameStream(std::shared_ptr<V4L2CaptureDevice> device, V4L2VideoDataOutputRef output,
                    V4L2PhotoOutputRef photoOutput);
    // Closes the node; its buffers are unmapped with it (no frame holds them any more).
    ~V4L2FrameStream();
    V4L2FrameStream(const V4L2FrameStream&) = delete;
    V4L2FrameStream& operator=(const V4L2FrameStream&) = delete;

    // Opens the node, sets the format, maps the buffers and starts streaming; false with the reason
    // when it cannot.
    bool start(std::string* why);
    // Returns once the poll loop has ended and no delivery runs or will start; on the delivery
    // thread itself (a handler stopping its camera) it returns at once and the loop ends after the
    // handler.
    void stop();
    // Started, and not ended by the node going.
    bool running() const { return started_.load() && !ended_.load() && !stopping_.load(); }

    uint64_t framesDelivered() const { return delivered_.load(); }
    uint64_t framesDropped() const { return dropped_.load(); }

    static constexpr uint32_t kBufferCount = 4;
    // Pooled NV12 buffers for converted frames: one being delivered, one for a photo, one spare.
    static constexpr size_t kPoolSize = 3;

private:
    struct Mapping {
        void* base = nullptr;
        size_t length = 0;
    };
    struct Frame {
        uint32_t index = 0;
        uint32_t bytesUsed = 0;
        uint64_t presentation = 0, dequeued = 0;
    };

    void run();
    void poll();
    void dequeueNewest();
    // Gives buffer index back to the driver, from any thread; nothing once the stream is stopping.
    void requeue(uint32_t index);
    void countDrop();
    void lose();
    // Makes the poll loop look at its state now.
    void wake();
    // The camera is gone: returns once the poll loop has ended and no photo handler runs; from the
    // delivery thread itself it returns at once (the loop ends after the handler).
    void drain();
    void deliver(const Frame& frame);
    bool planesOf(const Frame& frame, NV12Planes* planes, std::shared_ptr<void>* keep);
    std::shared_ptr<OwnedNV12> takePoolBuffer();

    std::shared_ptr<V4L2CaptureDevice> device_;
    V4L2VideoDataOutputRef output_;
    V4L2PhotoOutputRef photoOutput_;
    // The delegate that the output had when the session started (as the queue the loop runs on):
    // read by the poll loop only, with no lock per frame.
    std::weak_ptr<SampleBufferDelegate> delegate_;

    int fd_ = -1;
    int wake_ = -1;  // an eventfd: stop, or a buffer back with none queued
    StreamPixelFormat pixelFormat_ = StreamPixelFormat::NV12;
    uint32_t width_ = 0, height_ = 0, bytesPerLine_ = 0;
    uint32_t pictureFormat_ = kPixelFormat420v;  // "420v" or "420f", as the driver states the range
    std::vector<Mapping> mappings_;
    // The poll loop, on the delivery queue: running, and its thread.
    std::mutex loopMutex_;
    std::condition_variable loopEnded_;
    bool looping_ = false;
    std::thread::id loopThread_;

    std::mutex queueMutex_;  // queueing back, against the end of streaming
    bool streaming_ = false;
    std::atomic<uint32_t> queued_{0};

    std::atomic<bool> started_{false}, ended_{false}, stopping_{false};
    uint64_t drainToken_ = 0;  // the device's delivery drain, while started
    std::atomic<uint64_t> delivered_{0}, dropped_{0};

    std::shared_ptr<SampleMemory> sampleMemory_ = std::make_shared<SampleMemory>();
    std::mutex poolMutex_;  // the pool and the converter
    std::vector<std::shared_ptr<OwnedNV12>> pool_;
    FrameConverter converter_;
};

}  // namespace lumvex::platform::v4l2
