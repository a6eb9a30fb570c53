#include "platform/pipewire/pipewire_frame_stream.h"

#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <numeric>
#include <utility>

#include "platform/log.h"
#include "platform/pipewire/pipewire_sample_buffer.h"
#include "platform/pipewire/pipewire_video_transform.h"

namespace lumvex::platform::pipewire {
namespace {

constexpr int kPausedTimeoutMilliseconds = 2000;
constexpr int kStreamingTimeoutMilliseconds = 3000;
constexpr int kLinkAttempts = 10;
constexpr int kLinkRetryMilliseconds = 50;
constexpr int kMemorylessRetryMilliseconds = 50;
constexpr int32_t kNanosecondTimescale = 1000000000;
constexpr size_t kMaxDatas = kMaxBufferBlocks;
// The largest frame side the adapter takes: sizes, strides and plane sizes stay well inside the
// interface's int32, and a pooled frame inside a few hundred megabytes.
constexpr uint32_t kMaxFrameSide = 16384;

uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A block with no memory at all: no file descriptor, no pointer, or no size.
bool hasNoMemory(const spa_data& d) {
    const bool known = d.type == SPA_DATA_MemPtr || d.type == SPA_DATA_MemFd || d.type == SPA_DATA_DmaBuf;
    return !known || d.maxsize == 0 || (d.fd < 0 && d.data == nullptr);
}

// Maps data block i of a buffer once, for the adapter itself: memory behind a file descriptor is
// mapped from it; memory that libpipewire mapped (what the daemon allocated for the link) gets a
// second mapping of the same pages, which stays when libpipewire unmaps its own at the buffer's
// removal. Frames hold the mapping, so their planes stay readable until their images end.
void mapBlock(spa_buffer* b, BufferMapping& mapping, uint32_t i) {
    if (i >= b->n_datas || i >= kMaxDatas || mapping.data[i] != nullptr) return;
    spa_data& d = b->datas[i];
    if (hasNoMemory(d)) {
        mapping.memoryless = true;
        return;
    }
    mapping.memory[i] = inspectBlockMemory(d);
    if (d.fd >= 0 && (d.type == SPA_DATA_MemFd || d.type == SPA_DATA_DmaBuf)) {
        // Memory that can shrink is never mapped (its frames are read by copy); the rest only as far
        // as it exists.
        const BlockMemory& memory = *mapping.memory[i];
        if (memory.readByCopy || memory.size == 0) return;
        const size_t length = memory.size + d.mapoffset;
        // Raw frames fill their buffers, so their pages are mapped in place at once; a JPEG uses a
        // small part of a buffer sized for the worst case (537 MB at 16384x16384), whose pages
        // would all be made and faulted in, for seconds, on the loop thread.
        const int populate = mapping.pixelFormat == StreamPixelFormat::MJPEG ? 0 : MAP_POPULATE;
        void* base = mmap(nullptr, length, PROT_READ, MAP_SHARED | populate, static_cast<int>(d.fd), 0);
        if (base == MAP_FAILED) return;
        mapping.base[i] = base;
        mapping.length[i] = length;
        mapping.data[i] = static_cast<uint8_t*>(base) + d.mapoffset;
        return;
    }
    if (d.data == nullptr) return;
    // A shared mapping's pages mapped again (mremap with an old size of 0).
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<uintptr_t>(d.data);
    const uintptr_t start = at & ~(page - 1);
    const uintptr_t end = (at + d.maxsize + page - 1) & ~(page - 1);
    void* base = mremap(reinterpret_cast<void*>(start), 0, end - start, MREMAP_MAYMOVE);
    if (base == MAP_FAILED) return;
    mapping.base[i] = base;
    mapping.length[i] = end - start;
    mapping.data[i] = static_cast<uint8_t*>(base) + (at - start);
}

// Where data block i of a buffer has its frame, in the process callback, where the buffer is the
// stream's: in the adapter's own mapping, or (start null) to be read by copy. The chunk is checked
// against the block's real memory on the delivery thread; a corrupted flag marks the frame.
bool snapshotBlock(pw_buffer* buffer, const BufferMapping& mapping, uint32_t i, FrameBlock* out, bool* corrupted) {
    spa_buffer* b = buffer->buffer;
    if (i >= b->n_datas || i >= kMaxDatas) return false;
    const spa_data& d = b->datas[i];
    const uint8_t* base = mapping.data[i];
    const bool byCopy = mapping.memory[i] != nullptr && mapping.memory[i]->readByCopy;
    if ((base == nullptr && !byCopy) || d.chunk == nullptr || d.maxsize == 0) return false;
    const uint32_t offset = d.chunk->offset % d.maxsize;
    out->start = base != nullptr ? base + offset : nullptr;
    out->offset = offset;
    out->size = std::min<size_t>(d.chunk->size, d.maxsize - offset);
    out->stride = d.chunk->stride;
    if ((d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) *corrupted = true;
    return true;
}

uint32_t spaFormatOf(StreamPixelFormat format) { return spaVideoFormatOf(format); }

const spa_pod* buildFormat(spa_pod_builder* b, StreamPixelFormat pixelFormat, Dimensions size, uint32_t num,
                           uint32_t denom) {
    spa_pod_frame frame;
    spa_pod_builder_push_object(b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(b, pixelFormat == StreamPixelFormat::MJPEG ? SPA_MEDIA_SUBTYPE_mjpg : SPA_MEDIA_SUBTYPE_raw);
    if (pixelFormat != StreamPixelFormat::MJPEG) {
        spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(b, spaFormatOf(pixelFormat));
    }
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(b, static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height));
    if (num > 0 && denom > 0) {
        spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_fraction(b, num, denom);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &frame));
}

// The layout of a one-block NV12 frame whose producer gives no stride (GStreamer's pipewiresink
// sends 0): the stride and luma rows for which the chunk's size is exactly the frame, trying tight
// rows and GStreamer's own layout (rows rounded up to 4 bytes, the chroma plane after an even
// number of luma rows). Unchanged (tight rows) when no layout fits.
void inferNV12Layout(size_t size, size_t w, size_t h, size_t* stride, size_t* lumaRows) {
    const size_t ch = (h + 1) / 2;
    for (const size_t rows : {h, h + (h % 2)}) {
        if (size % (rows + ch) != 0) continue;
        const size_t s = size / (rows + ch);
        if (s >= w && s <= w + 64) {
            *stride = s;
            *lumaRows = rows;
            return;
        }
    }
}

// Formats the stream takes after the one it asks for: every pixel format it reads, at any size up
// to kMaxFrameSide and any rate. The link negotiates the first one the camera offers, so the asked
// format is chosen at the start, and a camera that changes its format mid-stream (a size the
// library did not ask for) is followed instead of leaving the link in error.
const spa_pod* buildAnyFormat(spa_pod_builder* b, bool mjpeg, Dimensions preferred) {
    spa_pod_frame frame, choice;
    spa_pod_builder_push_object(b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(b, mjpeg ? SPA_MEDIA_SUBTYPE_mjpg : SPA_MEDIA_SUBTYPE_raw);
    if (!mjpeg) {
        spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
        spa_pod_builder_id(b, SPA_VIDEO_FORMAT_NV12);  // the choice's default
        for (int f = static_cast<int>(StreamPixelFormat::NV12); f <= static_cast<int>(StreamPixelFormat::GRAY8); ++f) {
            const uint32_t spa = spaVideoFormatOf(static_cast<StreamPixelFormat>(f));
            if (spa != SPA_VIDEO_FORMAT_UNKNOWN) spa_pod_builder_id(b, spa);
        }
        spa_pod_builder_pop(b, &choice);
    }
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(b, static_cast<uint32_t>(preferred.width), static_cast<uint32_t>(preferred.height));
    spa_pod_builder_rectangle(b, 1, 1);
    spa_pod_builder_rectangle(b, kMaxFrameSide, kMaxFrameSide);
    spa_pod_builder_pop(b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &frame));
}

}  // namespace

// The format a Format param names, when it is one the stream reads at a size it takes.
bool PipeWireFrameStream::negotiatedFormatOf(const spa_pod* param, Negotiated* n) {
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video) return false;
    uint32_t colorRange = SPA_VIDEO_COLOR_RANGE_UNKNOWN;
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
        spa_video_info_mjpg info{};
        if (spa_format_video_mjpg_parse(param, &info) < 0) return false;
        n->pixelFormat = StreamPixelFormat::MJPEG;
        n->width = info.size.width;
        n->height = info.size.height;
    } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return false;
        if (!streamPixelFormatOfSpa(info.format, &n->pixelFormat)) return false;
        n->width = info.size.width;
        n->height = info.size.height;
        colorRange = info.color_range;
    } else {
        return false;
    }
    n->pictureFormat = PipeWireFrameConverter::pictureFormat(n->pixelFormat, colorRange);
    return n->width > 0 && n->height > 0 && n->width <= kMaxFrameSide && n->height <= kMaxFrameSide;
}

PipeWireFrameStream::PipeWireFrameStream(std::shared_ptr<PipeWireCaptureDevice> device,
                                         PipeWireVideoDataOutputRef output, PipeWirePhotoOutputRef photoOutput)
    : device_(std::move(device)),
      connection_(device_->connection()),
      output_(std::move(output)),
      photoOutput_(std::move(photoOutput)),
      queue_(output_->target().queue),
      delegate_(output_->target().delegate) {
    if (auto delegate = delegate_.lock()) delegateAddress_ = delegate.get();
    for (Handoff& h : handoffs_) {
        h.run = runHandoff;
        h.owner = this;
    }
}

PipeWireFrameStream::~PipeWireFrameStream() {
    if (drainToken_ != 0) device_->removeDeliveryDrain(drainToken_);
    // No hand-off item of this stream stays queued, and none runs on another thread.
    if (queue_) {
        for (Handoff& h : handoffs_) queue_->cancel(&h);
    }
    // Buffers whose frames ended last go back before the stream does: a buffer left with a consumer
    // is lost to its producer for good.
    if (!connection_->inLoopThread()) waitForBuffers();
    PipeWireConnection::Lock lock(*connection_);
    // No removal callback runs now: they run on the loop's thread, which needs this lock.
    if (watch_ != 0) connection_->unwatch(watch_);
    {
        std::lock_guard guard(recycleMutex_);
        connected_ = false;
    }
    const PipeWireLibrary& pw = connection_->pw();
    if (link_ != nullptr) {
        spa_hook_remove(&linkListener_);
        pw.proxy_destroy(link_);
    }
    if (stream_ != nullptr) {
        // Returns once the process callback is not running and will not run again.
        pw.stream_disconnect(stream_);
        spa_hook_remove(&streamListener_);
        pw.stream_destroy(stream_);
    }
}

bool PipeWireFrameStream::start(std::string* why) {
    const PipeWireLibrary& pw = connection_->pw();
    CaptureDeviceFormatRef active = device_->activeFormat();
    auto* format = dynamic_cast<PipeWireDeviceFormat*>(active.get());
    if (format == nullptr) {
        *why = "the camera offers no format";
        return false;
    }
    const Dimensions size = format->videoDimensions();
    if (size.width <= 0 || size.height <= 0 || static_cast<uint32_t>(size.width) > kMaxFrameSide ||
        static_cast<uint32_t>(size.height) > kMaxFrameSide) {
        *why = "its " + std::to_string(size.width) + "x" + std::to_string(size.height) +
               " frames are larger than this library takes (" + std::to_string(kMaxFrameSide) + " pixels a side)";
        return false;
    }
    const MediaTime duration = device_->activeVideoMinFrameDuration();
    uint32_t num = 0, denom = 0;
    if (duration.valid && duration.value > 0) {
        const int64_t g = std::gcd(static_cast<int64_t>(duration.timescale), duration.value);
        num = static_cast<uint32_t>(duration.timescale / g);
        denom = static_cast<uint32_t>(duration.value / g);
        framePeriodNanoseconds_ = static_cast<uint64_t>(duration.seconds() * 1e9);
    }
    if (!queue_) {
        *why = "the preview output has no delivery queue";
        return false;
    }
    for (Handoff& h : handoffs_) h.stream = weak_from_this();

    PipeWireConnection::Lock lock(*connection_);
    if (!connection_->alive() || device_->isDisconnected()) {
        *why = "the camera is no longer connected";
        return false;
    }
    pw_properties* props = pw.properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, "lumvex.camera",
                                             PW_KEY_NODE_DESCRIPTION, "Lumvex camera", nullptr);
    stream_ = pw.stream_new(connection_->core(), "Lumvex camera", props);
    if (stream_ == nullptr) {
        *why = "the stream could not be made";
        return false;
    }
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.param_changed = onParamChanged;
        e.add_buffer = onAddBuffer;
        e.remove_buffer = onRemoveBuffer;
        e.process = onProcess;
        return e;
    }();
    pw.stream_add_listener(stream_, &streamListener_, &events, this);

    uint8_t buffer[1024];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    const spa_pod* params[3] = {buildFormat(&builder, format->pixelFormat(), size, num, denom),
                                buildAnyFormat(&builder, false, size), buildAnyFormat(&builder, true, size)};
    {
        std::lock_guard guard(recycleMutex_);
        connected_ = true;
    }
    // Buffers are mapped by the adapter itself (onAddBuffer), not by the stream. The process callback
    // runs on PipeWire's real-time thread and only hands the buffer over.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DONT_RECONNECT | PW_STREAM_FLAG_RT_PROCESS);
    if (pw.stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 3) < 0) {
        *why = "the stream could not connect";
        return false;
    }
    connection_->waitFor([&] { return state_ == PW_STREAM_STATE_ERROR || state_ >= PW_STREAM_STATE_PAUSED; },
                         kPausedTimeoutMilliseconds);
    const uint32_t nodeId = pw.stream_get_node_id(stream_);
    if (state_ < PW_STREAM_STATE_PAUSED || nodeId == SPA_ID_INVALID) {
        *why = error_.empty() ? "the stream was not accepted" : error_;
        return false;
    }

    // The stream asks for no automatic link (a session manager may not link to a node of another
    // client), so it makes its own to the camera's node.
    // The link names the camera's output port: without it the daemon picks a port that no link
    // uses yet, and a camera that another program already streams (a node inside the daemon,
    // which serves several) has none.
    const std::string output = std::to_string(device_->nodeId()), input = std::to_string(nodeId);
    const std::vector<GraphNode> outputPorts = connection_->ports(device_->nodeId(), true);
    const std::string outputPort = outputPorts.empty() ? std::string() : std::to_string(outputPorts.front().id);
    spa_dict_item items[] = {
        {PW_KEY_LINK_OUTPUT_NODE, output.c_str()},
        {PW_KEY_LINK_INPUT_NODE, input.c_str()},
        {PW_KEY_OBJECT_LINGER, "false"},
        {PW_KEY_LINK_OUTPUT_PORT, outputPort.c_str()},
    };
    spa_dict dict{0, outputPort.empty() ? 3u : 4u, items};
    static const pw_proxy_events linkEvents = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.error = [](void* data, int, int, const char* message) {
            auto* self = static_cast<PipeWireFrameStream*>(data);
            if (self->error_.empty() && message != nullptr) self->error_ = message;
            self->linkFailed_ = true;
            // A link that fails while frames flow (the camera changed to a format the stream cannot
            // take, say) ends the session, as an unplug does: nothing more would come.
            if (self->started_ && !self->stopping_ && !self->ended_.exchange(true)) {
                logFormat("Lumvex Error: CameraDevice %s stopped streaming: the link to the camera failed (%s)",
                          self->device_->uniqueID().c_str(), message != nullptr ? message : "no reason given");
                self->device_->lost();
            }
            self->connection_->signal();
        };
        return e;
    }();
    auto unlink = [&] {
        spa_hook_remove(&linkListener_);
        pw.proxy_destroy(link_);
        link_ = nullptr;
        linkFailed_ = false;
        error_.clear();
    };
    // A camera whose previous consumer has just gone may refuse a link for a moment, while it
    // settles its port: a refused link is tried again, a few times. A link whose buffers come
    // without memory is made again too: PipeWire 0.3.65's daemon can hand a client producer's
    // own buffers over before the producer has filled them in, when a session manager enumerates
    // the producer's params during its allocation (the enumeration's answer carries the
    // allocation's sequence number), and when the producer is linked while it still sets itself up
    // (GStreamer's pipewiresink for MJPEG, linked right after its node appears).
    // A camera that goes while it starts ends the wait at once (its node's removal wakes it).
    auto gone = [&] { return !connection_->nodeBySerial(device_->serial()).has_value(); };
    int memorylessLinks = 0;
    for (int attempt = 0;; ++attempt) {
        memorylessBuffers_ = 0;
        link_ = static_cast<pw_proxy*>(pw_core_create_object(connection_->core(), "link-factory",
                                                             PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0));
        if (link_ == nullptr) {
            *why = "the camera could not be linked";
            return false;
        }
        pw.proxy_add_listener(link_, &linkListener_, &linkEvents, this);
        const bool streaming = connection_->waitFor(
            [&] {
                return state_ == PW_STREAM_STATE_STREAMING || state_ == PW_STREAM_STATE_ERROR || linkFailed_ || gone();
            },
            kStreamingTimeoutMilliseconds);
        if (gone()) {
            // A camera that gave buffers without memory first: that is why.
            *why = memorylessLinks > 0 ? "the camera's buffers came without memory"
                                       : "the camera went away while it was starting";
            return false;
        }
        if (streaming && state_ == PW_STREAM_STATE_STREAMING && memorylessBuffers_ == 0) break;
        if (streaming && state_ == PW_STREAM_STATE_STREAMING) {
            if (++memorylessLinks == kMemorylessLinkAttempts || !connection_->alive()) {
                *why = "the camera's buffers came without memory";
                return false;
            }
            unlink();
            // The next link starts from a stream that has let the old buffers go, and from a daemon
            // that has ended the old link.
            connection_->waitFor([&] { return state_ != PW_STREAM_STATE_STREAMING; }, kPausedTimeoutMilliseconds);
            connection_->roundTrip(kPausedTimeoutMilliseconds);
            // The daemon keeps an output's buffers when its link goes, until the node suspends, so
            // the next link would get the same ones: the camera's node is suspended first (unless
            // another link uses it), and given a moment, longer each time (50 ms to 800 ms), to settle.
            connection_->suspendIdleNode(device_->serial(), kPausedTimeoutMilliseconds);
            connection_->waitFor([] { return false; }, kMemorylessRetryMilliseconds << (memorylessLinks - 1));
            continue;
        }
        if (!linkFailed_ || attempt + 1 == kLinkAttempts || !connection_->alive()) {
            // A camera that gave buffers without memory and then no link at all: the first is why.
            *why = memorylessLinks > 0 ? "the camera's buffers came without memory"
                   : !error_.empty()   ? "the camera does not stream this format (" + error_ + ")"
                   : !streaming ? "the camera did not start streaming within " +
                                      std::to_string(kStreamingTimeoutMilliseconds / 1000) + " s"
                                : "the camera did not start streaming in this format";
            return false;
        }
        unlink();
        connection_->waitFor([] { return false; }, kLinkRetryMilliseconds);
    }
    {
        // The camera no longer offers the format asked for (it changed since discovery): the stream
        // took the camera's own, and says so.
        std::lock_guard guard(poolMutex_);
        if (format_.pixelFormat != format->pixelFormat() || format_.width != static_cast<uint32_t>(size.width) ||
            format_.height != static_cast<uint32_t>(size.height)) {
            logFormat("Lumvex: CameraDevice %s streams %ux%u %s now: the camera changed its format",
                      device_->uniqueID().c_str(), format_.width, format_.height, pixelFormatName(format_.pixelFormat));
        }
    }
    watch_ = connection_->watchNode(device_->serial(), [this] { end(); });
    if (!connection_->nodeBySerial(device_->serial()) || !connection_->alive()) end();
    std::weak_ptr<PipeWireFrameStream> weak = weak_from_this();
    drainToken_ = device_->addDeliveryDrain([weak] {
        if (auto self = weak.lock()) self->drain();
    });
    started_ = true;
    return true;
}

void PipeWireFrameStream::end() { ended_ = true; }

bool PipeWireFrameStream::waitForGate() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(gateMutex_);
    gateWaiters_.fetch_add(1);
    gateChanged_.wait(lock, [&] {
        const std::thread::id delivering = deliveryThread_.load();
        return delivering == std::thread::id{} || delivering == self;
    });
    gateWaiters_.fetch_sub(1);
    return deliveryThread_.load() == self;
}

void PipeWireFrameStream::leaveGate() {
    deliveryThread_.store(std::thread::id{});
    if (gateWaiters_.load() == 0) return;
    { std::lock_guard lock(gateMutex_); }
    gateChanged_.notify_all();
}

void PipeWireFrameStream::stop() {
    stopping_ = true;
    const bool onDeliveryThread = waitForGate();
    // From the delivery thread the frame being handled is still out; it goes back when its image
    // ends, and the stream waits for it before it is destroyed.
    if (!onDeliveryThread) waitForBuffers();
}

void PipeWireFrameStream::drain() {
    ended_ = true;
    waitForGate();
    if (photoOutput_) photoOutput_->drain();
}

void PipeWireFrameStream::waitForBuffers() {
    // A few frame periods: the process callback runs once per frame the camera makes.
    const uint64_t period = framePeriodNanoseconds_ > 0 ? framePeriodNanoseconds_ : 100000000u;
    const auto limit = std::chrono::nanoseconds(std::clamp<uint64_t>(4 * period, 100000000u, 1000000000u));
    std::unique_lock lock(recycleMutex_);
    buffersBack_.wait_for(lock, limit, [&] {
        return outstanding_ == 0 || !connected_ || buffersGone_ || ended_ || state_ != PW_STREAM_STATE_STREAMING;
    });
}

void PipeWireFrameStream::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireFrameStream*>(data);
    self->state_ = state;
    if (state == PW_STREAM_STATE_ERROR && error != nullptr && self->error_.empty()) self->error_ = error;
    if (self->started_ && !self->stopping_ && (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)) {
        // A stream that fails while it runs has lost its camera: the camera is gone for this process.
        if (!self->ended_.exchange(true)) self->device_->lost();
    }
    self->connection_->signal();
}

void PipeWireFrameStream::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireFrameStream*>(data);
    if (id != SPA_PARAM_Format) return;
    if (param == nullptr) {
        // The format is cleared: the stream takes its buffers away next.
        std::lock_guard guard(self->recycleMutex_);
        self->buffersGoneLocked();
        return;
    }
    Negotiated n;
    const bool readable = negotiatedFormatOf(param, &n);
    const Negotiated previous = [&] {
        std::lock_guard guard(self->poolMutex_);
        return self->format_;
    }();
    {
        std::lock_guard guard(self->poolMutex_);
        self->pool_.clear();
        if (readable && n.pixelFormat != StreamPixelFormat::NV12) {
            for (size_t i = 0; i < kPoolSize; ++i) self->pool_.push_back(std::make_shared<OwnedNV12>(n.width, n.height));
            self->converter_.configure(n.pixelFormat, n.width, n.height);
        }
        // Buffers made for a format that cannot be read carry no size: their frames are dropped.
        self->format_ = readable ? n : Negotiated{};
    }
    const std::string camera = self->device_->uniqueID();
    if (self->started_ && !self->stopping_ && !readable) {
        // Only a camera that changes its format mid-stream gets here (the stream asks for nothing
        // else): the session ends, as an unplug does.
        if (!self->ended_.exchange(true)) {
            logFormat("Lumvex Error: CameraDevice %s stopped streaming: the camera changed to a format this library "
                      "does not read",
                      camera.c_str());
            self->device_->lost();
        }
        return;
    }
    if (!readable) return;
    if (self->started_ && (n.pixelFormat != previous.pixelFormat || n.width != previous.width || n.height != previous.height)) {
        logFormat("Lumvex: CameraDevice %s streams %ux%u %s now: the camera changed its format", camera.c_str(), n.width,
                  n.height, pixelFormatName(n.pixelFormat));
    }
    self->negotiated_ = true;

    uint8_t buffer[512];
    spa_pod_builder b;
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    spa_pod_frame frame, choice;
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, 8);
    spa_pod_builder_int(&b, 2);
    spa_pod_builder_int(&b, static_cast<int32_t>(kMaxStreamBuffers));
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(&b, (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_DmaBuf));
    spa_pod_builder_pop(&b, &choice);
    const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&b, SPA_META_Header);
    spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&b, sizeof(spa_meta_header));
    const spa_pod* meta = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
    // How the producer turned or flipped each picture (a libcamera node: the sensor's mounting).
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&b, SPA_META_VideoTransform);
    spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&b, sizeof(spa_meta_videotransform));
    const spa_pod* transform = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
    const spa_pod* params[3] = {buffers, meta, transform};
    self->connection_->pw().stream_update_params(self->stream_, params, 3);
}

void PipeWireFrameStream::onAddBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<PipeWireFrameStream*>(data);
    spa_buffer* b = buffer->buffer;
    auto mapping = std::make_shared<BufferMapping>();
    mapping->buffer = buffer;
    {
        std::lock_guard guard(self->poolMutex_);
        mapping->pixelFormat = self->format_.pixelFormat;
        mapping->width = self->format_.width;
        mapping->height = self->format_.height;
        mapping->pictureFormat = self->format_.pictureFormat;
    }
    for (uint32_t i = 0; i < b->n_datas && i < kMaxDatas; ++i) mapBlock(b, *mapping, i);
    if (b->n_datas == 0) mapping->memoryless = true;
    if (mapping->memoryless) self->memorylessBuffers_.fetch_add(1);
    std::lock_guard guard(self->recycleMutex_);
    buffer->user_data = new std::shared_ptr<BufferMapping>(std::move(mapping));
    self->buffersGone_ = false;
}

void PipeWireFrameStream::onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<PipeWireFrameStream*>(data);
    std::shared_ptr<BufferMapping>* holder = nullptr;
    {
        std::lock_guard guard(self->recycleMutex_);
        self->buffersGoneLocked();
        holder = static_cast<std::shared_ptr<BufferMapping>*>(buffer->user_data);
        if (holder != nullptr) (*holder)->removed = true;
        buffer->user_data = nullptr;
    }
    // A frame still holding the mapping keeps it until its image ends.
    delete holder;
}

void PipeWireFrameStream::buffersGoneLocked() {
    buffersGone_ = true;
    returnedCount_ = 0;
    outstanding_ = 0;
    buffersBack_.notify_all();
}

BufferMapping::~BufferMapping() {
    for (size_t i = 0; i < kMaxDatas; ++i) {
        if (base[i] != nullptr) munmap(base[i], length[i]);
    }
}

void PipeWireFrameStream::giveBackLocked(pw_buffer* buffer, const BufferMapping* mapping) {
    if (!connected_ || buffersGone_ || (mapping != nullptr && mapping->removed)) return;
    connection_->pw().stream_queue_buffer(stream_, buffer);
    if (outstanding_ > 0) --outstanding_;
}

void PipeWireFrameStream::recycle(const BufferMapping& mapping) {
    // Queued back on the process callback at its next call: a capture stream takes buffers back
    // only from there.
    std::lock_guard guard(recycleMutex_);
    if (connected_ && !buffersGone_ && !mapping.removed && returnedCount_ < returned_.size()) {
        returned_[returnedCount_++] = mapping.buffer;
    }
}

void PipeWireFrameStream::reportDrops() {
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped == reportedDrops_) return;
    const uint64_t count = dropped - reportedDrops_;
    reportedDrops_ = dropped;
    if (auto delegate = delegate_.lock()) {
        for (uint64_t i = 0; i < count; ++i) delegate->captureOutputDidDropSampleBuffer();
    }
}

void PipeWireFrameStream::onProcess(void* data) { static_cast<PipeWireFrameStream*>(data)->process(); }

void PipeWireFrameStream::process() {
    // On PipeWire's real-time thread: no allocation, no strong reference to this stream (the
    // pw_stream, which is calling, ends with the stream's destructor, which never runs here).
    const PipeWireLibrary& pw = connection_->pw();
    std::unique_lock guard(recycleMutex_);
    if (!connected_ || buffersGone_) return;
    // Buffers whose frames are done go back first.
    for (size_t i = 0; i < returnedCount_; ++i) pw.stream_queue_buffer(stream_, returned_[i]);
    outstanding_ -= std::min(outstanding_, returnedCount_);
    returnedCount_ = 0;
    // Only the newest frame counts; older ones still queued are dropped.
    pw_buffer* newest = nullptr;
    uint64_t dropped = 0;
    while (pw_buffer* b = pw.stream_dequeue_buffer(stream_)) {
        if (newest != nullptr) {
            pw.stream_queue_buffer(stream_, newest);
            ++dropped;
        } else {
            ++outstanding_;
        }
        newest = b;
    }
    if (newest == nullptr) {
        if (outstanding_ == 0) buffersBack_.notify_all();
        guard.unlock();
        if (dropped > 0) dropped_.fetch_add(dropped, std::memory_order_relaxed);
        return;
    }
    const uint64_t arrival = monotonicNanoseconds();
    auto* holder = static_cast<std::shared_ptr<BufferMapping>*>(newest->user_data);
    const BufferMapping* mapping = holder != nullptr ? holder->get() : nullptr;
    // Stopping or ended: every buffer goes straight back, in this same call.
    if (mapping == nullptr || !negotiated_ || stopping_ || ended_ || device_->isDisconnected()) {
        giveBackLocked(newest, mapping);
        if (outstanding_ == 0) buffersBack_.notify_all();
        return;
    }
    Handoff* handoff = nullptr;
    if (!mapping->memoryless && !inFlight_.exchange(true)) {
        for (Handoff& h : handoffs_) {
            bool idle = false;
            if (h.busy.compare_exchange_strong(idle, true)) {
                handoff = &h;
                break;
            }
        }
        if (handoff == nullptr) inFlight_ = false;
    }
    if (handoff == nullptr) {
        giveBackLocked(newest, mapping);
        if (outstanding_ == 0) buffersBack_.notify_all();
        guard.unlock();
        dropped_.fetch_add(dropped + 1, std::memory_order_relaxed);
        return;
    }
    FrameRef& frame = handoff->frame;
    frame.mapping = *holder;
    frame.count = 0;
    frame.corrupted = false;
    for (uint32_t i = 0; i < kMaxDatas && snapshotBlock(newest, *mapping, i, &frame.blocks[i], &frame.corrupted); ++i) {
        frame.count = i + 1;
    }
    // The graph cycle that brought the buffer: when it arrived in the stream.
    pw_time time{};
    uint64_t cycle = arrival;
    if (pw.stream_get_time_n(stream_, &time, sizeof(time)) == 0 && time.now > 0 &&
        static_cast<uint64_t>(time.now) <= arrival) {
        cycle = static_cast<uint64_t>(time.now);
    }
    uint64_t presentation = cycle;
    auto* header = static_cast<spa_meta_header*>(
        spa_buffer_find_meta_data(newest->buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header != nullptr && header->pts > 0) presentation = static_cast<uint64_t>(header->pts);
    if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) frame.corrupted = true;
    // How the producer turned or flipped the picture, where it says; a pooled item starts from none.
    frame.transform = 0;
    if (auto* transform = static_cast<spa_meta_videotransform*>(spa_buffer_find_meta_data(
            newest->buffer, SPA_META_VideoTransform, sizeof(spa_meta_videotransform)))) {
        frame.transform = transform->transform;
    }
    handoff->times = FrameTimes{presentation, cycle, arrival};
    guard.unlock();
    if (dropped > 0) dropped_.fetch_add(dropped, std::memory_order_relaxed);
    if (queue_->post(handoff)) return;
    // Refused (the delivery queue has ended): handled here.
    guard.lock();
    giveBackLocked(newest, mapping);
    guard.unlock();
    // The holder still holds the mapping: this is not its last reference.
    frame.mapping.reset();
    inFlight_ = false;
    handoff->busy.store(false, std::memory_order_release);
    dropped_.fetch_add(1, std::memory_order_relaxed);
}

void PipeWireFrameStream::prefetchDelivery(const Handoff& handoff) const {
    constexpr size_t kLine = 64;
    const auto* hot = reinterpret_cast<const char*>(&stream_);
    const auto* hotEnd = reinterpret_cast<const char*>(&handoffs_);
    for (const char* p = hot; p < hotEnd; p += kLine) __builtin_prefetch(p);
    const auto* item = reinterpret_cast<const char*>(&handoff);
    for (size_t i = 0; i < sizeof(Handoff); i += kLine) __builtin_prefetch(item + i);
    if (const auto* mapping = reinterpret_cast<const char*>(handoff.frame.mapping.get())) {
        for (size_t i = 0; i < sizeof(BufferMapping); i += kLine) __builtin_prefetch(mapping + i);
    }
    __builtin_prefetch(device_.get());
    __builtin_prefetch(photoOutput_.get());
    __builtin_prefetch(delegateAddress_);
    __builtin_prefetch(sampleMemory_.get());
}

void PipeWireFrameStream::runHandoff(SerialDispatchQueue::Task* task, bool cancelled) {
    auto* handoff = static_cast<Handoff*>(task);
    PipeWireFrameStream* owner = handoff->owner;
    if (!cancelled) owner->prefetchDelivery(*handoff);
    // The strong reference is taken here, off the real-time thread. When it cannot be (the stream
    // is ending: its destructor waits for this call), the frame just goes back.
    std::shared_ptr<PipeWireFrameStream> self = cancelled ? nullptr : handoff->stream.lock();
    if (self) {
        self->deliver(handoff->frame, handoff->times);
    } else {
        owner->recycle(*handoff->frame.mapping);
        owner->dropped_.fetch_add(1, std::memory_order_relaxed);
        owner->inFlight_ = false;
    }
    handoff->frame.mapping.reset();
    handoff->busy.store(false, std::memory_order_release);
    // self goes last: when it is the stream's last reference, the stream ends here, on the delivery
    // thread, and nothing of the hand-off is touched after.
}

std::shared_ptr<OwnedNV12> PipeWireFrameStream::takePoolBuffer() {
    std::lock_guard guard(poolMutex_);
    for (auto& slot : pool_) {
        if (slot.use_count() == 1) return slot;
    }
    // NV12 needs its pool only for frames that are copied (odd geometry, memory read by copy).
    if (pool_.size() < kPoolSize && format_.width > 0 && format_.height > 0) {
        return pool_.emplace_back(std::make_shared<OwnedNV12>(format_.width, format_.height));
    }
    return nullptr;
}

bool PipeWireFrameStream::faultOf(FrameRef* frame, std::vector<std::shared_ptr<std::vector<uint8_t>>>* copies,
                                  FrameFault* fault, std::string* why) {
    if (frame->corrupted) {
        *fault = FrameFault::Corrupted;
        *why = "the camera marked it corrupted";
        return true;
    }
    for (uint32_t i = 0; i < frame->count; ++i) {
        FrameBlock& block = frame->blocks[i];
        const BlockMemory* memory = frame->mapping->memory[i].get();
        if (memory == nullptr) continue;
        if (block.offset + block.size > memory->size) {
            *fault = FrameFault::BeyondMemory;
            *why = "its data (bytes " + std::to_string(block.offset) + " to " + std::to_string(block.offset + block.size) +
                   ") lies beyond its buffer's memory (" + std::to_string(memory->size) + " bytes, where " +
                   std::to_string(memory->declared) + " were declared)";
            return true;
        }
        if (!memory->readByCopy) continue;
        std::shared_ptr<std::vector<uint8_t>> copy = copies_.take(block.size);
        if (!copy) {
            *fault = FrameFault::ShortRead;
            *why = "no copy buffer was free";
            return true;
        }
        size_t got = 0;
        if (!readBlock(*memory, block.offset, block.size, copy->data(), &got)) {
            *fault = FrameFault::ShortRead;
            *why = "its buffer's memory shrank under it (" + std::to_string(got) + " of " + std::to_string(block.size) +
                   " bytes could be read)";
            return true;
        }
        block.start = copy->data();
        block.offset = 0;
        copies->push_back(std::move(copy));
    }
    return false;
}

bool PipeWireFrameStream::padNV12(const uint8_t* luma, size_t lumaStride, const uint8_t* chroma, size_t chromaStride,
                                  size_t width, size_t height, NV12Planes* planes, std::shared_ptr<void>* keep) {
    std::shared_ptr<OwnedNV12> target = takePoolBuffer();
    if (!target || target->planes().width != width || target->planes().height != height) return false;
    const NV12Planes& d = target->planes();
    const size_t cw = (width + 1) / 2, ch = (height + 1) / 2, rowBytes = std::min(chromaStride, 2 * cw);
    for (size_t y = 0; y < height; ++y) std::memcpy(d.base[0] + y * d.bytesPerRow[0], luma + y * lumaStride, width);
    for (size_t y = 0; y < ch; ++y) {
        uint8_t* row = d.base[1] + y * d.bytesPerRow[1];
        std::memcpy(row, chroma + y * chromaStride, rowBytes);
        // A byte short: the last pair's Cr is the one before it (neutral when there is none).
        for (size_t x = rowBytes; x < 2 * cw; ++x) row[x] = x >= 2 ? row[x - 2] : 128;
    }
    *planes = d;
    *keep = std::move(target);
    return true;
}

bool PipeWireFrameStream::planesOf(FrameRef& frame, NV12Planes* planes, std::shared_ptr<void>* keep,
                                   bool* wrapsBuffer) {
    const BufferMapping& buffer = *frame.mapping;
    *wrapsBuffer = false;
    // The format the buffer was made for: a frame of the old format may still come after a change.
    const size_t w = buffer.width, h = buffer.height, ch = (h + 1) / 2, cw = (w + 1) / 2;
    if (frame.count == 0 || w == 0 || h == 0) {
        recycle(buffer);
        return false;
    }
    std::vector<std::shared_ptr<std::vector<uint8_t>>> copies;
    FrameFault fault{};
    std::string why;
    if (faultOf(&frame, &copies, &fault, &why)) {
        recycle(buffer);
        faults_.report(fault, device_->uniqueID(), why);
        return false;
    }
    const uint8_t* start = frame.blocks[0].start;
    const size_t available = frame.blocks[0].size;
    const int32_t stride = frame.blocks[0].stride;

    if (buffer.pixelFormat == StreamPixelFormat::NV12) {
        // A stride below the row reads as rows packed tight; one the producer does not say (0) is
        // found from the chunk's size, where it fits a layout exactly.
        size_t s0 = stride >= static_cast<int32_t>(w) ? static_cast<size_t>(stride) : w;
        size_t lumaRows = h;
        if (stride == 0 && frame.count == 1) inferNV12Layout(available, w, h, &s0, &lumaRows);
        const uint8_t* chroma = nullptr;
        size_t s1 = s0;
        size_t needed = 0, chromaNeeded = 0;
        if (frame.count >= 2) {
            // Planes in blocks of their own.
            const FrameBlock& second = frame.blocks[1];
            s1 = second.stride > 0 ? static_cast<size_t>(second.stride) : 2 * cw;
            needed = s0 * (h - 1) + w;
            chromaNeeded = s1 * (ch - 1) + std::min(s1, 2 * cw);
            if (second.size < chromaNeeded) needed = SIZE_MAX;
            chroma = second.start;
        } else {
            needed = s0 * lumaRows + s1 * (ch - 1) + std::min(s1, 2 * cw);
            chroma = start + s0 * lumaRows;
        }
        if (available < needed) {
            recycle(buffer);
            faults_.report(FrameFault::ShortFrame, device_->uniqueID(),
                           "its data is shorter than a frame (" + std::to_string(available) + " bytes; a " +
                               std::to_string(w) + "x" + std::to_string(h) + " NV12 frame at a stride of " +
                               std::to_string(s0) + " takes " +
                               (needed == SIZE_MAX ? std::string("more in its chroma block") : std::to_string(needed)) + ")");
            return false;
        }
        if (s1 < 2 * cw || !copies.empty()) {
            // Rows shorter than their pixels, or bytes already copied: the host gets a copy with a
            // true geometry; the stream has its buffer back at once.
            const bool ok = padNV12(start, s0, chroma, s1, w, h, planes, keep);
            planes->pixelFormat = buffer.pictureFormat;
            recycle(buffer);
            return ok;
        }
        planes->base = {const_cast<uint8_t*>(start), const_cast<uint8_t*>(chroma)};
        planes->bytesPerRow = {s0, s1};
        planes->width = w;
        planes->height = h;
        planes->pixelFormat = buffer.pictureFormat;
        // The buffer goes back to the stream when the last holder of the image lets go.
        *wrapsBuffer = true;
        return true;
    }

    std::shared_ptr<OwnedNV12> target = takePoolBuffer();
    bool ok = target != nullptr;
    if (ok) {
        std::lock_guard guard(poolMutex_);
        const uint64_t begun = monotonicNanoseconds();
        ok = converter_.convert(start, available, stride, target->planes(), &why);
        lastConversion_ = monotonicNanoseconds() - begun;
        *planes = target->planes();
        planes->pixelFormat = buffer.pictureFormat;
        *keep = target;
    }
    // Converted (or unreadable): the stream has its buffer back at once.
    recycle(buffer);
    if (!ok && target) faults_.report(FrameFault::Unreadable, device_->uniqueID(), why);
    return ok;
}

bool PipeWireFrameStream::orientFrame(uint32_t transform) {
    const VideoTransformParts parts = videoTransformParts(transform);
    // The turn is not the image's to carry: the log says, once, what completes the picture.
    if (transform != reportedTransform_) {
        reportedTransform_ = transform;
        if (!parts.known) {
            logFormat("Lumvex: Camera %s sends frames with video transform %u, which is not known: taken as none",
                      device_->uniqueID().c_str(), transform);
        } else if (parts.orientation != 3) {
            logFormat("Lumvex: Camera %s sends frames with video transform %s: images carry its flip (mirror %s); "
                      "orientation %d of LXPixelBufferOutputConvert completes the picture",
                      device_->uniqueID().c_str(), parts.name, parts.rowsBottomUp ? "true" : "false",
                      parts.orientation);
        }
    }
    return parts.rowsBottomUp;
}

void PipeWireFrameStream::deliver(FrameRef& frame, const FrameTimes& times) {
    deliveryThread_.store(std::this_thread::get_id());
    // A camera marked disconnected gets no frame: its notice may be on its way.
    if (stopping_ || ended_ || device_->isDisconnected()) {
        recycle(*frame.mapping);
        dropped_.fetch_add(1, std::memory_order_relaxed);
        inFlight_ = false;
        leaveGate();
        return;
    }
    reportDrops();
    NV12Planes planes;
    std::shared_ptr<void> keep;
    bool wrapsBuffer = false;
    lastConversion_ = 0;
    if (!planesOf(frame, &planes, &keep, &wrapsBuffer)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
        planes.rowsBottomUp = orientFrame(frame.transform);
        const MediaTime time = MediaTime::make(static_cast<int64_t>(times.presentation), kNanosecondTimescale);
        if (photoOutput_ && photoOutput_->wantsPhoto()) photoOutput_->deliver(planes, time, device_);
        PipeWireSampleBuffer::GiveBack giveBack;
        if (wrapsBuffer) {
            giveBack.owner = shared_from_this();
            giveBack.item = frame.mapping;
            giveBack.call = [](void* owner, void* mapping) {
                static_cast<PipeWireFrameStream*>(owner)->recycle(*static_cast<const BufferMapping*>(mapping));
            };
        }
        // Made in the stream's sample memory: the frame allocates nothing.
        auto sample = std::allocate_shared<PipeWireSampleBuffer>(SampleAllocator<PipeWireSampleBuffer>(sampleMemory_),
                                                                 planes, std::move(keep), std::move(giveBack), time,
                                                                 nullptr, times.cycle, times.callback);
        sample->setConversionNanoseconds(lastConversion_);
        delivered_.fetch_add(1, std::memory_order_relaxed);
        if (auto delegate = delegate_.lock()) delegate->captureOutputDidOutputSampleBuffer(sample);
    }
    // Frames that came while this one was delivered.
    reportDrops();
    inFlight_ = false;
    leaveGate();
}

}  // namespace lumvex::platform::pipewire
