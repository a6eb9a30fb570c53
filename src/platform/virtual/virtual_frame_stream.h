// The sensor of a running virtual session: a thread that makes a frame every active frame duration
// on the monotonic clock, paints it into a pool buffer and hands it to the output's delegate on the
// output's queue. A frame that falls due while the previous one is still being delivered is
// dropped, never queued.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/virtual/virtual_capture_device.h"
#include "platform/virtual/virtual_exif.h"
#include "platform/virtual/virtual_pixel_buffer_pool.h"
#include "platform/virtual/virtual_test_pattern.h"
#include "platform/virtual/virtual_video_data_output.h"

namespace lumvex::platform::virtualhandset {

class VirtualFrameStream {
public:
    // Frame size and the intrinsic matrix come from the device's active format now; the pixel
    // format from the device's virtual setting.
    VirtualFrameStream(std::shared_ptr<VirtualCaptureDevice> device, std::shared_ptr<VirtualVideoDataOutput> output);
    ~VirtualFrameStream();
    VirtualFrameStream(const VirtualFrameStream&) = delete;
    VirtualFrameStream& operator=(const VirtualFrameStream&) = delete;

    void start();
    // Returns once no delegate call runs and none will start; on the delivery thread itself it
    // does not wait for the call it is part of.
    void stop();

    // Pool buffers per session: one being delivered, one being painted, one spare.
    static constexpr size_t kPoolSize = 3;

private:
    // What the sensor thread and the delivery items share; outlives both.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopping = false;
        int inFlight = 0;            // frames handed to the queue whose delivery has not ended
        bool delivering = false;     // a delegate call runs
        std::thread::id deliveryThread;
    };
    void run();
    // A frame handed to the queue has not finished its delivery.
    bool busy() const;
    // The frame's propagated attachments: the Exif values in force and, when delivery is on, the
    // intrinsic matrix. Called on the sensor thread only.
    DictionaryRef attachmentsFor(bool intrinsics);
    void deliver(uint64_t frameIndex, const std::shared_ptr<VirtualPixelBuffer>& buffer, MediaTime presentationTime);
    static uint64_t monotonicNanoseconds();

    std::shared_ptr<VirtualCaptureDevice> device_;
    std::shared_ptr<VirtualVideoDataOutput> output_;
    std::unique_ptr<VirtualPixelBufferPool> pool_;
    std::unique_ptr<VirtualTestPattern> pattern_;
    std::vector<uint8_t> intrinsics_;  // the 48-byte matrix of the session's frame size
    DictionaryRef attachments_;        // of the latest frame, reused while nothing changed
    VirtualExposure attachedExposure_;
    LXVirtualExif attachedContent_ = LXVirtualExifFull;
    bool attachedIntrinsics_ = false;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::thread sensor_;
};

}  // namespace lumvex::platform::virtualhandset
