#include "platform/virtual/virtual_frame_stream.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <chrono>
#include <cstring>

#include "platform/virtual/virtual_camera_calibration_data.h"
#include "platform/virtual/virtual_sample_buffer.h"

namespace lumvex::platform::virtualhandset {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux
constexpr int32_t kNanosecondTimescale = 1000000000;
constexpr double kFallbackFrameDuration = 1.0 / 30.0;
// How long before a frame is due the delivery queue is woken, and how long it then stays awake.
constexpr auto kWakeLead = std::chrono::microseconds(150);
constexpr auto kWakeWindow = std::chrono::microseconds(500);

}  // namespace

VirtualFrameStream::VirtualFrameStream(std::shared_ptr<VirtualCaptureDevice> device,
                                       std::shared_ptr<VirtualVideoDataOutput> output)
    : device_(std::move(device)), output_(std::move(output)) {
    CaptureDeviceFormatRef format = device_->activeFormat();
    Dimensions size = format ? format->videoDimensions() : Dimensions{};
    auto layout = PixelBufferLayout::make(device_->pixelFormat(), static_cast<size_t>(std::max(0, size.width)),
                                          static_cast<size_t>(std::max(0, size.height)));
    layout.rowsBottomUp = device_->position() != LXVirtualCameraPositionFront;
    pool_ = std::make_unique<VirtualPixelBufferPool>(layout, kPoolSize, [counted = device_] {
        counted->updateStatistics([](LXVirtualCameraStatistics& s) { ++s.pixelBufferAllocations; });
    });
    pattern_ = std::make_unique<VirtualTestPattern>(layout);
    IntrinsicMatrixColumns columns =
        VirtualCameraCalibrationData::pinhole(format ? format->videoFieldOfView() : 0, layout.width, layout.height);
    intrinsics_.resize(sizeof(columns));
    std::memcpy(intrinsics_.data(), columns.data(), sizeof(columns));
}

VirtualFrameStream::~VirtualFrameStream() { stop(); }

uint64_t VirtualFrameStream::monotonicNanoseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     Clock::now().time_since_epoch()).count());
}

void VirtualFrameStream::start() {
    if (sensor_.joinable()) return;
    sensor_ = std::thread([this] { run(); });
}

void VirtualFrameStream::stop() {
    {
        std::lock_guard lock(gate_->mutex);
        gate_->stopping = true;
    }
    gate_->changed.notify_all();
    if (sensor_.joinable()) {
        if (sensor_.get_id() == std::this_thread::get_id()) {
            sensor_.detach();
        } else {
            sensor_.join();
        }
    }
    std::unique_lock lock(gate_->mutex);
    gate_->changed.wait(lock, [&] {
        return !gate_->delivering || gate_->deliveryThread == std::this_thread::get_id();
    });
}

void VirtualFrameStream::run() {
    pthread_setname_np(pthread_self(), "Lumvex sensor");
    // The sensor keeps its own time closely: the kernel may otherwise wake it up to 50 us late.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    auto due = Clock::now();
    uint64_t frameIndex = 0;
    for (;;) {
        // Read at every frame, so that a frame-rate change while running takes effect.
        double seconds = device_->activeVideoMinFrameDuration().seconds();
        if (!(seconds > 0 && seconds <= 10)) seconds = kFallbackFrameDuration;
        auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        due += duration;
        const uint64_t index = frameIndex++;

        // The picture is read out half a frame ahead of its time, into a pool buffer (none free: the
        // frame is lost). Not sooner: the delivery of the previous frame, woken by this thread, may
        // be waiting for this very CPU.
        {
            std::unique_lock lock(gate_->mutex);
            if (gate_->changed.wait_until(lock, due - duration / 2, [&] { return gate_->stopping; })) return;
        }
        std::shared_ptr<VirtualPixelBuffer> buffer = pool_->get();
        if (buffer) pattern_->paint(*buffer, index);

        // Shortly before the frame is due the delivery queue is told to expect it, so that the
        // hand-over at the due time finds its thread awake.
        {
            std::unique_lock lock(gate_->mutex);
            if (gate_->changed.wait_until(lock, due - kWakeLead, [&] { return gate_->stopping; })) return;
        }
        VirtualVideoDataOutput::Target target = output_->target();
        if (target.queue && !busy()) target.queue->prepareForWork(kWakeLead + kWakeWindow);
        {
            std::unique_lock lock(gate_->mutex);
            if (gate_->changed.wait_until(lock, due, [&] { return gate_->stopping; })) return;
        }
        // After a stall (a suspended process, a loaded machine) the sensor starts afresh rather
        // than making up the missed frames in a burst.
        if (Clock::now() - due > 2 * duration) due = Clock::now();
        device_->updateStatistics([](LXVirtualCameraStatistics& s) { ++s.framesProduced; });
        const bool late = output_->alwaysDiscardsLateVideoFrames() && busy();
        if (!buffer || late) {
            device_->updateStatistics([](LXVirtualCameraStatistics& s) { ++s.framesDropped; });
            if (auto receiver = output_->target().delegate.lock()) receiver->captureOutputDidDropSampleBuffer();
            continue;
        }
        MediaTime presentation = MediaTime::make(
            std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count(),
            kNanosecondTimescale);
        deliver(index, buffer, presentation);
    }
}

bool VirtualFrameStream::busy() const {
    std::lock_guard lock(gate_->mutex);
    return gate_->inFlight > 0;
}

DictionaryRef VirtualFrameStream::attachmentsFor(bool intrinsics) {
    const LXVirtualCameraState state = device_->state();
    const VirtualExposure exposure{state.exposureDuration, state.iso, state.exposureTargetBias};
    const LXVirtualExif content = device_->exifContent();
    // Frames share one dictionary while nothing it shows has changed: no allocation per frame.
    if (attachments_ && exposure == attachedExposure_ && content == attachedContent_ &&
        intrinsics == attachedIntrinsics_) {
        return attachments_;
    }
    attachments_ = makeMetadata(exposure, content, intrinsics ? &intrinsics_ : nullptr);
    attachedExposure_ = exposure;
    attachedContent_ = content;
    attachedIntrinsics_ = intrinsics;
    return attachments_;
}

void VirtualFrameStream::deliver(uint64_t frameIndex, const std::shared_ptr<VirtualPixelBuffer>& buffer,
                                 MediaTime presentationTime) {
    VirtualVideoDataOutput::Target target = output_->target();
    if (!target.queue) return;
    auto connection = output_->connection();
    bool intrinsics = connection && connection->isCameraIntrinsicMatrixDeliveryEnabled();
    auto sample = std::make_shared<VirtualSampleBuffer>(buffer, presentationTime, attachmentsFor(intrinsics),
                                                        frameIndex);

    // Ends the frame's flight whether the queue runs the item or drops it unrun.
    struct Flight {
        std::shared_ptr<Gate> gate;
        explicit Flight(std::shared_ptr<Gate> g) : gate(std::move(g)) {
            std::lock_guard lock(gate->mutex);
            ++gate->inFlight;
        }
        ~Flight() {
            {
                std::lock_guard lock(gate->mutex);
                --gate->inFlight;
            }
            gate->changed.notify_all();
        }
    };
    auto flight = std::make_shared<Flight>(gate_);
    auto counted = device_;
    sample->setReadyTimeNanoseconds(monotonicNanoseconds());
    target.queue->async([flight, sample, delegate = std::move(target.delegate), counted] {
        Gate& gate = *flight->gate;
        {
            std::lock_guard lock(gate.mutex);
            if (gate.stopping) return;
            gate.delivering = true;
            gate.deliveryThread = std::this_thread::get_id();
        }
        if (auto receiver = delegate.lock()) {
            counted->updateStatistics([](LXVirtualCameraStatistics& s) { ++s.framesDelivered; });
            receiver->captureOutputDidOutputSampleBuffer(sample);
        }
        {
            std::lock_guard lock(gate.mutex);
            gate.delivering = false;
            gate.deliveryThread = {};
        }
        gate.changed.notify_all();
    });
}

}  // namespace lumvex::platform::virtualhandset
