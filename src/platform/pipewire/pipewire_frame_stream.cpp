#include "platform/pipewire/pipewire_frame_stream.h"

#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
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
constexpr int32_t kNanosecondTimescale = 1000000000;
constexpr size_t kMaxDatas = kMaxBufferBlocks;

uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The readable bytes of data block i of a buffer, on the process callback, where the buffer is the
// stream's: from the adapter's own mapping, or the pointer PipeWire gives.
// Maps data block i of a buffer, when it is memory behind a file descriptor that is not mapped yet.
void mapBlock(spa_buffer* b, BufferMapping& mapping, uint32_t i) {
    if (i >= b->n_datas || i >= kMaxDatas || mapping.data[i] != nullptr) return;
    spa_data& d = b->datas[i];
    if (d.fd < 0 || d.maxsize == 0 || (d.type != SPA_DATA_MemFd && d.type != SPA_DATA_DmaBuf)) return;
    const size_t length = static_cast<size_t>(d.maxsize) + d.mapoffset;
    void* base = mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, static_cast<int>(d.fd), 0);
    if (base == MAP_FAILED) return;
    mapping.base[i] = base;
    mapping.length[i] = length;
    mapping.data[i] = static_cast<uint8_t*>(base) + d.mapoffset;
}

// The readable bytes of data block i of a buffer, in the process callback, where the buffer is the
// stream's: from the adapter's own mapping, or the pointer PipeWire gives. A block whose memory was
// not there yet when the buffer was added is mapped now, once.
bool snapshotBlock(pw_buffer* buffer, BufferMapping& mapping, uint32_t i, FrameBlock* out) {
    spa_buffer* b = buffer->buffer;
    if (i >= b->n_datas || i >= kMaxDatas) return false;
    const spa_data& d = b->datas[i];
    if (mapping.data[i] == nullptr && d.data == nullptr) mapBlock(b, mapping, i);
    const uint8_t* base = mapping.data[i] != nullptr ? mapping.data[i] : static_cast<const uint8_t*>(d.data);
    if (base == nullptr || d.chunk == nullptr || d.maxsize == 0) return false;
    const uint32_t offset = d.chunk->offset % d.maxsize;
    out->start = base + offset;
    out->size = std::min<size_t>(d.chunk->size, d.maxsize - offset);
    out->stride = d.chunk->stride;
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

}  // namespace

PipeWireFrameStream::PipeWireFrameStream(std::shared_ptr<PipeWireCaptureDevice> device,
                                         PipeWireVideoDataOutputRef output, PipeWirePhotoOutputRef photoOutput)
    : device_(std::move(device)),
      connection_(device_->connection()),
      output_(std::move(output)),
      photoOutput_(std::move(photoOutput)) {
    returned_.reserve(kMaxStreamBuffers);
}

PipeWireFrameStream::~PipeWireFrameStream() {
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
    const MediaTime duration = device_->activeVideoMinFrameDuration();
    uint32_t num = 0, denom = 0;
    if (duration.valid && duration.value > 0) {
        const int64_t g = std::gcd(static_cast<int64_t>(duration.timescale), duration.value);
        num = static_cast<uint32_t>(duration.timescale / g);
        denom = static_cast<uint32_t>(duration.value / g);
    }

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

    uint8_t buffer[512];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    const spa_pod* params[1] = {buildFormat(&builder, format->pixelFormat(), format->videoDimensions(), num, denom)};
    {
        std::lock_guard guard(recycleMutex_);
        connected_ = true;
    }
    // Buffers are mapped by the adapter itself (onAddBuffer), not by the stream. The process callback
    // runs on the loop thread, not on PipeWire's real-time thread: a frame is held past its graph
    // cycle (zero copy) and its buffer queued back later, and from the real-time thread such a late
    // queue raced with libpipewire 0.3.65 clearing the stream's buffers on the loop thread (a crash
    // inside libpipewire when a stream or its link ended). A frame goes to the delivery queue in
    // either case.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DONT_RECONNECT);
    if (pw.stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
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
    const std::string output = std::to_string(device_->nodeId()), input = std::to_string(nodeId);
    spa_dict_item items[] = {
        {PW_KEY_LINK_OUTPUT_NODE, output.c_str()},
        {PW_KEY_LINK_INPUT_NODE, input.c_str()},
        {PW_KEY_OBJECT_LINGER, "false"},
    };
    spa_dict dict{0, 3, items};
    static const pw_proxy_events linkEvents = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.error = [](void* data, int, int, const char* message) {
            auto* self = static_cast<PipeWireFrameStream*>(data);
            if (self->error_.empty() && message != nullptr) self->error_ = message;
            self->linkFailed_ = true;
            self->connection_->signal();
        };
        return e;
    }();
    // A camera whose previous consumer has just gone may refuse a link for a moment, while it
    // settles its port: a refused link is tried again, a few times.
    for (int attempt = 0;; ++attempt) {
        link_ = static_cast<pw_proxy*>(pw_core_create_object(connection_->core(), "link-factory",
                                                             PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0));
        if (link_ == nullptr) {
            *why = "the camera could not be linked";
            return false;
        }
        pw.proxy_add_listener(link_, &linkListener_, &linkEvents, this);
        const bool streaming = connection_->waitFor(
            [&] { return state_ == PW_STREAM_STATE_STREAMING || state_ == PW_STREAM_STATE_ERROR || linkFailed_; },
            kStreamingTimeoutMilliseconds);
        if (streaming && state_ == PW_STREAM_STATE_STREAMING) break;
        if (!linkFailed_ || attempt + 1 == kLinkAttempts || !connection_->alive()) {
            *why = !error_.empty() ? error_ : "the camera did not start streaming in this format";
            return false;
        }
        spa_hook_remove(&linkListener_);
        pw.proxy_destroy(link_);
        link_ = nullptr;
        linkFailed_ = false;
        error_.clear();
        connection_->waitFor([] { return false; }, kLinkRetryMilliseconds);
    }
    watch_ = connection_->watchNode(device_->serial(), [this] { end(); });
    if (!connection_->nodeBySerial(device_->serial()) || !connection_->alive()) end();
    started_ = true;
    return true;
}

void PipeWireFrameStream::end() { ended_ = true; }

void PipeWireFrameStream::stop() {
    stopping_ = true;
    std::unique_lock lock(gateMutex_);
    gateChanged_.wait(lock, [&] { return !delivering_ || deliveryThread_ == std::this_thread::get_id(); });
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
    if (id != SPA_PARAM_Format || param == nullptr) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video) return;
    Negotiated n;
    uint32_t colorRange = SPA_VIDEO_COLOR_RANGE_UNKNOWN;
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
        spa_video_info_mjpg info{};
        if (spa_format_video_mjpg_parse(param, &info) < 0) return;
        n.pixelFormat = StreamPixelFormat::MJPEG;
        n.width = info.size.width;
        n.height = info.size.height;
    } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        if (!streamPixelFormatOfSpa(info.format, &n.pixelFormat)) return;
        n.width = info.size.width;
        n.height = info.size.height;
        colorRange = info.color_range;
    } else {
        return;
    }
    n.pictureFormat = PipeWireFrameConverter::pictureFormat(n.pixelFormat, colorRange);
    if (n.width == 0 || n.height == 0 || n.width > 16384 || n.height > 16384) return;
    {
        std::lock_guard guard(self->poolMutex_);
        self->pool_.clear();
        if (n.pixelFormat != StreamPixelFormat::NV12) {
            for (size_t i = 0; i < kPoolSize; ++i) self->pool_.push_back(std::make_shared<OwnedNV12>(n.width, n.height));
            self->converter_.configure(n.pixelFormat, n.width, n.height);
        }
        self->format_ = n;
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

void PipeWireFrameStream::onAddBuffer(void*, pw_buffer* buffer) {
    spa_buffer* b = buffer->buffer;
    auto mapping = std::make_shared<BufferMapping>();
    mapping->buffer = buffer;
    // Memory behind a file descriptor is mapped here, once, by the adapter itself: frames hold the
    // mapping, so their planes stay readable even when PipeWire takes the buffer away first.
    for (uint32_t i = 0; i < b->n_datas && i < kMaxDatas; ++i) mapBlock(b, *mapping, i);
    buffer->user_data = new std::shared_ptr<BufferMapping>(std::move(mapping));
}

void PipeWireFrameStream::onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<PipeWireFrameStream*>(data);
    auto* holder = static_cast<std::shared_ptr<BufferMapping>*>(buffer->user_data);
    if (holder == nullptr) return;
    {
        std::lock_guard guard(self->recycleMutex_);
        (*holder)->removed = true;
        auto& r = self->returned_;
        r.erase(std::remove(r.begin(), r.end(), buffer), r.end());
    }
    delete holder;
    buffer->user_data = nullptr;
}

BufferMapping::~BufferMapping() {
    for (size_t i = 0; i < kMaxDatas; ++i) {
        if (base[i] != nullptr) munmap(base[i], length[i]);
    }
}

void PipeWireFrameStream::requeue(pw_buffer* buffer) {
    std::lock_guard guard(recycleMutex_);
    if (connected_) connection_->pw().stream_queue_buffer(stream_, buffer);
}

void PipeWireFrameStream::recycle(const BufferMapping& mapping) {
    // Queued back on the process callback at its next call: a capture stream takes buffers back
    // only from there.
    std::lock_guard guard(recycleMutex_);
    if (connected_ && !mapping.removed && returned_.size() < returned_.capacity()) returned_.push_back(mapping.buffer);
}

void PipeWireFrameStream::countDrop() {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (auto delegate = output_->target().delegate.lock()) delegate->captureOutputDidDropSampleBuffer();
}

void PipeWireFrameStream::onProcess(void* data) { static_cast<PipeWireFrameStream*>(data)->process(); }

void PipeWireFrameStream::process() {
    // The process callback runs on the loop thread, as the format and buffer callbacks do.
    if (!negotiated_) return;
    const PipeWireLibrary& pw = connection_->pw();
    // Buffers whose frames are done go back first.
    {
        std::lock_guard guard(recycleMutex_);
        for (pw_buffer* b : returned_) pw.stream_queue_buffer(stream_, b);
        returned_.clear();
    }
    // Only the newest frame counts; older ones still queued are dropped.
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw.stream_dequeue_buffer(stream_)) {
        if (newest != nullptr) {
            requeue(newest);
            countDrop();
        }
        newest = b;
    }
    if (newest == nullptr) return;
    const uint64_t arrival = monotonicNanoseconds();
    auto* holder = static_cast<std::shared_ptr<BufferMapping>*>(newest->user_data);
    if (holder == nullptr) {
        requeue(newest);
        return;
    }
    const std::shared_ptr<BufferMapping>& mapping = *holder;
    if (stopping_ || ended_) {
        requeue(newest);
        return;
    }
    if (inFlight_.exchange(true)) {
        requeue(newest);
        countDrop();
        return;
    }
    FrameRef frame;
    frame.mapping = mapping;
    for (uint32_t i = 0; i < kMaxDatas && snapshotBlock(newest, *mapping, i, &frame.blocks[i]); ++i) frame.count = i + 1;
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
    if (auto* transform = static_cast<spa_meta_videotransform*>(spa_buffer_find_meta_data(
            newest->buffer, SPA_META_VideoTransform, sizeof(spa_meta_videotransform)))) {
        frame.transform = transform->transform;
    }
    std::shared_ptr<PipeWireFrameStream> self = weak_from_this().lock();
    PipeWireVideoDataOutput::Target target = output_->target();
    if (!self || !target.queue) {
        inFlight_ = false;
        requeue(newest);
        return;
    }
    // Gives the buffer back if the queue drops the item without running it.
    struct Pending {
        Pending() = default;
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        std::shared_ptr<PipeWireFrameStream> stream;
        FrameRef frame;
        bool taken = false;
        ~Pending() {
            if (taken || !stream) return;
            stream->recycle(*frame.mapping);
            stream->inFlight_ = false;
        }
    };
    // Made in place: a copy's end would give the buffer back while its frame is being delivered.
    auto pending = std::make_shared<Pending>();
    pending->stream = std::move(self);
    pending->frame = std::move(frame);
    const FrameTimes times{presentation, cycle, arrival};
    target.queue->async([pending, times] {
        pending->taken = true;
        pending->stream->deliver(pending->frame, times);
    });
}

std::shared_ptr<OwnedNV12> PipeWireFrameStream::takePoolBuffer() {
    std::lock_guard guard(poolMutex_);
    for (auto& slot : pool_) {
        if (slot.use_count() == 1) return slot;
    }
    return nullptr;
}

bool PipeWireFrameStream::planesOf(const FrameRef& frame, NV12Planes* planes, std::shared_ptr<void>* keep) {
    Negotiated f;
    {
        std::lock_guard guard(poolMutex_);
        f = format_;
    }
    const size_t w = f.width, h = f.height, ch = (h + 1) / 2, cw = (w + 1) / 2;
    if (frame.count == 0) {
        recycle(*frame.mapping);
        return false;
    }
    const uint8_t* start = frame.blocks[0].start;
    const size_t available = frame.blocks[0].size;
    const int32_t stride = frame.blocks[0].stride;

    if (f.pixelFormat == StreamPixelFormat::NV12) {
        const size_t s0 = stride >= static_cast<int32_t>(w) ? static_cast<size_t>(stride) : w;
        const uint8_t* chroma = nullptr;
        size_t s1 = s0;
        bool fits = false;
        if (frame.count >= 2) {
            // Planes in blocks of their own.
            const FrameBlock& second = frame.blocks[1];
            s1 = second.stride >= static_cast<int32_t>(2 * cw) ? static_cast<size_t>(second.stride) : 2 * cw;
            fits = available >= s0 * h && second.size >= s1 * ch;
            chroma = second.start;
        } else {
            fits = available >= s0 * (h + ch);
            chroma = start + s0 * h;
        }
        if (!fits) {
            recycle(*frame.mapping);
            return false;
        }
        planes->base = {const_cast<uint8_t*>(start), const_cast<uint8_t*>(chroma)};
        planes->bytesPerRow = {s0, s1};
        planes->width = w;
        planes->height = h;
        planes->pixelFormat = f.pictureFormat;
        // The buffer goes back to the stream when the last holder of the image lets go.
        std::shared_ptr<PipeWireFrameStream> self = shared_from_this();
        std::shared_ptr<BufferMapping> mapping = frame.mapping;
        *keep = std::shared_ptr<void>(mapping.get(), [self, mapping](void*) { self->recycle(*mapping); });
        return true;
    }

    std::shared_ptr<OwnedNV12> target = takePoolBuffer();
    bool ok = target != nullptr;
    if (ok) {
        std::lock_guard guard(poolMutex_);
        const uint64_t begun = monotonicNanoseconds();
        ok = converter_.convert(start, available, stride, target->planes());
        lastConversion_ = monotonicNanoseconds() - begun;
        *planes = target->planes();
        planes->pixelFormat = f.pictureFormat;
        *keep = target;
    }
    // Converted (or unreadable): the stream has its buffer back at once.
    recycle(*frame.mapping);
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

void PipeWireFrameStream::deliver(const FrameRef& frame, const FrameTimes& times) {
    {
        std::lock_guard lock(gateMutex_);
        if (stopping_ || ended_) {
            recycle(*frame.mapping);
            inFlight_ = false;
            return;
        }
        delivering_ = true;
        deliveryThread_ = std::this_thread::get_id();
    }
    NV12Planes planes;
    std::shared_ptr<void> keep;
    lastConversion_ = 0;
    if (!planesOf(frame, &planes, &keep)) {
        countDrop();
    } else {
        planes.rowsBottomUp = orientFrame(frame.transform);
        const MediaTime time = MediaTime::make(static_cast<int64_t>(times.presentation), kNanosecondTimescale);
        if (photoOutput_ && photoOutput_->wantsPhoto()) photoOutput_->deliver(planes, time, device_);
        auto sample = std::make_shared<PipeWireSampleBuffer>(std::make_shared<PipeWirePixelBuffer>(planes, std::move(keep)),
                                                             time, nullptr, times.cycle, times.callback);
        sample->setConversionNanoseconds(lastConversion_);
        delivered_.fetch_add(1, std::memory_order_relaxed);
        if (auto delegate = output_->target().delegate.lock()) delegate->captureOutputDidOutputSampleBuffer(sample);
    }
    inFlight_ = false;
    {
        std::lock_guard lock(gateMutex_);
        delivering_ = false;
        deliveryThread_ = {};
    }
    gateChanged_.notify_all();
}

}  // namespace lumvex::platform::pipewire
