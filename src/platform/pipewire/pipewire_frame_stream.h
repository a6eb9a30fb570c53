// The frames of a running session: a pw_stream linked to the camera's node, negotiating the
// device's active format (size, pixel format, frame rate).
//
// Threads: the stream's process callback runs on PipeWire's real-time thread
// (PW_STREAM_FLAG_RT_PROCESS). It only gives back the buffers whose frames are done, takes the
// newest buffer and hands it to the camera's delivery queue in a hand-off item of a fixed pool (no
// allocation, no strong reference to the stream: the item carries a weak one, so the stream's last
// reference never goes inside the callback, which would destroy the pw_stream inside its own
// cycle). A buffer that arrives while the previous frame is still being delivered goes straight
// back to the stream and counts as dropped. Buffers go back to the stream only inside the
// callback, under the recycle lock, and none from the first remove_buffer (or a Format of NULL)
// until new buffers come.
//
// On the delivery queue, an NV12 buffer is wrapped as it is (no pixel is copied) and goes back to
// the stream when the image is done; other formats are converted into a pooled NV12 buffer
// (libyuv, with libjpeg-turbo for MJPEG) and go back at once. Buffer memory is mapped by the
// adapter itself once per buffer (memory behind a file descriptor), or given a second mapping of
// the same pages (memory the daemon allocated, which libpipewire maps and unmaps), so a frame's
// planes stay readable until its image ends, even when the stream takes the buffer away first (an
// unplug).
//
// What a producer sends is checked before it is read (pipewire_buffer_memory.h), on the delivery
// thread so the real-time callback stays a hand-over: frames flagged corrupted, beyond their real
// memory or shorter than a frame are dropped and logged once per kind; memory that can shrink is
// read by copy; NV12 whose rows are shorter than their pixels is copied with whole rows. The
// stream takes any format it reads after the one it asks for, so a camera that changes its format
// mid-stream is followed.
//
// Presentation times are the buffer header's (CLOCK_MONOTONIC nanoseconds), else the stream's
// time of the graph cycle that brought the buffer.
#pragma once

#include <pipewire/pipewire.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipewire/pipewire_buffer_memory.h"
#include "platform/pipewire/pipewire_capture_device.h"
#include "platform/pipewire/pipewire_capture_outputs.h"
#include "platform/frame_converter.h"
#include "platform/sample_memory.h"
#include "platform/serial_dispatch_queue.h"

namespace lumvex::platform::pipewire {

constexpr size_t kMaxBufferBlocks = 4;
constexpr size_t kMaxStreamBuffers = 16;

// A stream buffer's memory as the adapter mapped it: it lives as long as a frame of it does.
struct BufferMapping {
    ~BufferMapping();
    pw_buffer* buffer = nullptr;
    std::array<void*, kMaxBufferBlocks> base{};
    std::array<size_t, kMaxBufferBlocks> length{};
    std::array<uint8_t*, kMaxBufferBlocks> data{};
    bool memoryless = false;  // a block came with no memory at all
    bool removed = false;     // taken away by the stream; under the stream's recycle lock
    // What each block's memory really is (pipewire_buffer_memory.h); set when the buffer is added.
    std::array<std::unique_ptr<BlockMemory>, kMaxBufferBlocks> memory{};
    // The format the buffer was made for.
    StreamPixelFormat pixelFormat = StreamPixelFormat::NV12;
    uint32_t width = 0, height = 0;
    uint32_t pictureFormat = kPixelFormat420v;  // "420f" or "420v", as the format states its range
};

// Where a frame's bytes are, read on the process callback while the buffer was the stream's.
struct FrameBlock {
    const uint8_t* start = nullptr;  // null for a block read by copy
    size_t offset = 0;               // of the chunk in the block
    size_t size = 0;                 // as the chunk says, within the block's declared size
    int32_t stride = 0;
};
struct FrameRef {
    std::shared_ptr<BufferMapping> mapping;
    std::array<FrameBlock, kMaxBufferBlocks> blocks{};
    uint32_t count = 0;
    bool corrupted = false;  // flagged so by a chunk or the header
    uint32_t transform = 0;  // the buffer's SPA_META_VideoTransform, where the producer sends one
};

class PipeWireFrameStream final : public std::enable_shared_from_this<PipeWireFrameStream> {
public:
    PipeWireFrameStream(std::shared_ptr<PipeWireCaptureDevice> device, PipeWireVideoDataOutputRef output,
                        PipeWirePhotoOutputRef photoOutput);
    // Gives every buffer back to the stream (waiting a few frame periods at most for the process
    // callback to take them) before the stream is destroyed. Never runs on the process callback.
    ~PipeWireFrameStream();
    PipeWireFrameStream(const PipeWireFrameStream&) = delete;
    PipeWireFrameStream& operator=(const PipeWireFrameStream&) = delete;

    // Connects, links and waits until frames flow; false with the reason when they do not. A link
    // whose buffers come without memory is made again, a few times.
    bool start(std::string* why);
    // Returns once no delivery runs and none will start, and every buffer is back with the stream;
    // on the delivery thread itself it does not wait for the delivery it is part of (that frame's
    // buffer goes back when its image ends). The stream itself goes with the last reference.
    void stop();
    // Started, and not ended by the platform (node gone, camera disconnected, stream error, daemon
    // gone).
    bool running() const {
        return started_.load() && !ended_.load() && !stopping_.load() && !device_->isDisconnected();
    }

    // Frames handed to the delivery queue and frames that went straight back.
    uint64_t framesDelivered() const { return delivered_.load(); }
    uint64_t framesDropped() const { return dropped_.load(); }

    // Pooled NV12 buffers for converted frames: one being delivered, one for a photo, one spare.
    static constexpr size_t kPoolSize = 3;
    // Links made at most when their buffers come without memory: the first and 5 more.
    static constexpr int kMemorylessLinkAttempts = 6;

private:
    struct Negotiated {
        StreamPixelFormat pixelFormat = StreamPixelFormat::NV12;
        uint32_t width = 0, height = 0;
        uint32_t pictureFormat = kPixelFormat420v;  // "420f" or "420v": the range the format states
    };
    // CLOCK_MONOTONIC nanoseconds: the frame's presentation time, the graph cycle that brought it,
    // and the process callback that took it.
    struct FrameTimes {
        uint64_t presentation = 0, cycle = 0, callback = 0;
    };
    // The hand-off of one frame to the delivery queue, from a fixed pool: one in flight, one whose
    // item may still be finishing on the queue.
    struct Handoff : SerialDispatchQueue::Task {
        PipeWireFrameStream* owner = nullptr;
        std::weak_ptr<PipeWireFrameStream> stream;
        FrameRef frame;
        FrameTimes times;
        std::atomic<bool> busy{false};
    };
    static constexpr size_t kHandoffs = 2;

    static bool negotiatedFormatOf(const spa_pod* param, Negotiated* n);
    static void onProcess(void* data);
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void onAddBuffer(void* data, pw_buffer* buffer);
    static void onRemoveBuffer(void* data, pw_buffer* buffer);
    static void runHandoff(SerialDispatchQueue::Task* task, bool cancelled);
    // Asks for the memory that delivering this frame reads, all at once: after the delivery thread's
    // sleep it is rarely in this CPU's cache, and one miss after another costs more than misses
    // waited for together. Reads nothing itself.
    void prefetchDelivery(const Handoff& handoff) const;

    void process();
    // Gives a buffer back from the process callback; under the recycle lock.
    void giveBackLocked(pw_buffer* buffer, const BufferMapping* mapping);
    // Marks the buffers as taken away: none goes back until new buffers come; under the recycle lock.
    void buffersGoneLocked();
    // frame is the hand-off's own: planesOf may point its blocks at copies.
    void deliver(FrameRef& frame, const FrameTimes& times);
    // Whether a frame of that video transform has its rows bottom-up; logs a transform the image
    // cannot carry whole, once each time it changes.
    bool orientFrame(uint32_t transform);
    // A frame's buffer is done with, from any thread: the process callback gives it back at its
    // next call; nothing once the stream took it away.
    void recycle(const BufferMapping& mapping);
    // Waits until the process callback has given back every buffer, within a few frame periods.
    void waitForBuffers();
    // Tells the output's delegate about frames dropped since the last report; on the delivery thread.
    void reportDrops();
    // The camera is gone: no delivery or photo handler after this returns.
    void drain();
    // Waits until no frame is being delivered, except the one this thread is delivering; true when
    // this thread is delivering one.
    bool waitForGate();
    // The frame's delivery is over: a stop that waits for it goes on.
    void leaveGate();
    // The frame's planes as NV12: the buffer itself, or a pooled conversion or copy. False, said
    // once per kind in the log, when the frame cannot be read.
    // *wrapsBuffer: the planes are the stream buffer's own, which goes back when the frame ends.
    // Blocks read by copy are read into copies, which frame then points at.
    bool planesOf(FrameRef& frame, NV12Planes* planes, std::shared_ptr<void>* keep, bool* wrapsBuffer);
    // Why a frame cannot be read as it lies, or false: flagged, or beyond its memory. Blocks read
    // by copy are read into copies, which *frame then points at (held in *copies).
    bool faultOf(FrameRef* frame, std::vector<std::shared_ptr<std::vector<uint8_t>>>* copies, FrameFault* fault,
                 std::string* why);
    // NV12 whose chroma rows are shorter than their pairs (an odd width at a stride of the width):
    // copied into a pooled buffer with whole rows; the missing last Cr repeats the one before it.
    bool padNV12(const uint8_t* luma, size_t lumaStride, const uint8_t* chroma, size_t chromaStride, size_t width,
                 size_t height, NV12Planes* planes, std::shared_ptr<void>* keep);
    std::shared_ptr<OwnedNV12> takePoolBuffer();
    void end();

    std::shared_ptr<PipeWireCaptureDevice> device_;
    std::shared_ptr<PipeWireConnection> connection_;
    PipeWireVideoDataOutputRef output_;
    PipeWirePhotoOutputRef photoOutput_;
    // The delivery queue and the delegate that the output had when the session started.
    std::shared_ptr<SerialDispatchQueue> queue_;
    std::weak_ptr<SampleBufferDelegate> delegate_;
    const void* delegateAddress_ = nullptr;  // only ever prefetched, never read through

    // What every frame touches, on the real-time and the delivery thread, kept together so that a
    // frame after a sleep finds it on as few cache lines as can be.
    pw_stream* stream_ = nullptr;
    std::mutex recycleMutex_;  // guards the pw_stream's buffers against the process callback
    bool connected_ = false;
    bool buffersGone_ = false;  // since the first remove_buffer (or Format NULL), until new buffers come
    size_t outstanding_ = 0;    // buffers dequeued and not yet queued back
    size_t returnedCount_ = 0;
    std::array<pw_buffer*, kMaxStreamBuffers> returned_{};  // done with, for the process callback
    std::atomic<bool> started_{false}, ended_{false}, stopping_{false}, inFlight_{false};
    std::atomic<bool> negotiated_{false};
    std::atomic<uint64_t> delivered_{0}, dropped_{0};
    uint64_t reportedDrops_ = 0;  // on the delivery thread
    // The delivery gate: the thread delivering a frame, none between frames. A delivery marks itself
    // before it reads stopping_ and ended_, and a stop marks those before it reads the gate, all
    // sequentially consistent, so either the frame sees the stop or the stop waits for the frame.
    // gateMutex_ and gateChanged_ serve only a stop that waits.
    std::atomic<std::thread::id> deliveryThread_{};
    std::atomic<int> gateWaiters_{0};
    uint64_t lastConversion_ = 0;  // of the frame being delivered, on the delivery thread
    uint32_t reportedTransform_ = 0;  // the video transform last logged, on the delivery thread
    std::shared_ptr<SampleMemory> sampleMemory_ = std::make_shared<SampleMemory>();
    std::array<Handoff, kHandoffs> handoffs_;

    std::condition_variable buffersBack_;
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    spa_hook streamListener_{};
    pw_proxy* link_ = nullptr;
    spa_hook linkListener_{};
    std::atomic<bool> linkFailed_{false};
    std::atomic<int> state_{PW_STREAM_STATE_UNCONNECTED};
    std::string error_;
    Negotiated format_;  // set on the loop thread, under poolMutex_
    std::atomic<uint32_t> memorylessBuffers_{0};  // of the current link
    uint64_t watch_ = 0;
    uint64_t drainToken_ = 0;
    uint64_t framePeriodNanoseconds_ = 0;

    std::mutex poolMutex_;  // the pool, the converter and the negotiated format
    std::vector<std::shared_ptr<OwnedNV12>> pool_;  // made when the format is set (NV12: when first needed)
    FrameCopyPool copies_;
    FrameFaultLog faults_;
    PipeWireFrameConverter converter_;
};

}  // namespace lumvex::platform::pipewire
