// A bare PipeWire client for tests: a registry watcher that enumerates and sets params (Client) and a raw
// pw_stream capture consumer (Consumer) that records what each frame carries (the number in its pixels,
// its header metadata, its memory type, whether the picture is the test pattern). It is what the test
// bed's own suite checks the producers with, and a baseline "bare consumer" for comparisons. It links
// itself to a producer (see PipeWireGraph's notes), or lets a session manager link it by target.object.
// Header-only; needs libpipewire-0.3 and libturbojpeg. Call pw_init() once per process before using it.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_camera_pattern.h"

namespace lumvex::testing::raw {

using namespace std::chrono_literals;

using Pod = std::vector<uint8_t>;
// The pointer aims into the vector's own bytes, so p must hold a complete pod and stay alive and
// unchanged while the pointer is in use.
inline const spa_pod* asPod(const Pod& p) { return reinterpret_cast<const spa_pod*>(p.data()); }
// Pods handed to a callback belong to the caller and may be gone once it returns, so the bytes are
// kept here. SPA_POD_SIZE counts the 8-byte header plus the body without trailing padding: an Int
// pod gives 8 + 4 = 12 bytes.
inline Pod copyPod(const spa_pod* pod) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(pod);
    return Pod(bytes, bytes + SPA_POD_SIZE(pod));
}

// The test camera stamps its header pts from this same clock, so arrived minus pts is the time a
// frame took to get here. For example 2 s and 5 ns become 2000000005.
inline uint64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * SPA_NSEC_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

// A PipeWire client on its own thread loop that watches the registry and can enumerate and set params.
// Every member runs with the loop locked; callbacks run on the loop's thread.
class Client {
public:
    // A copy of what the registry announced for one object, keyed in globals_ by the object's
    // global id. Owning the strings keeps it usable after the callback that delivered it.
    struct Global {
        std::string type;
        std::map<std::string, std::string> props;
    };

    // Connects and fills globals_ before returning. The loop thread is already running when the
    // core is connected, so the lock is held from there on: no event can be dispatched before its
    // listener is attached. The final round trip ends after the daemon has sent the globals that
    // existed when the registry was requested.
    Client() {
        loop_ = pw_thread_loop_new("testbed-client", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        Lock lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) return;
        static const pw_core_events coreEvents = {
            .version = PW_VERSION_CORE_EVENTS, .done = &Client::onDone, .error = &Client::onError};
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = {
            .version = PW_VERSION_REGISTRY_EVENTS, .global = &Client::onGlobal, .global_remove = &Client::onGlobalRemove};
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        roundTrip();
    }
    // Proxies go before the core they belong to, with the loop locked so that no callback runs
    // meanwhile. The lock must be released before pw_thread_loop_stop(), which joins the loop's
    // thread; a thread waiting for the lock could not finish. The context uses the loop, so the
    // loop is destroyed last.
    ~Client() {
        pw_thread_loop_lock(loop_);
        for (auto& [id, proxy] : bound_) pw_proxy_destroy(proxy);
        bound_.clear();
        if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        if (core_) pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // False when the constructor stopped early. Ask this first: roundTrip() hands core_ straight
    // to PipeWire, and a Consumer builds its stream on it.
    bool connected() const { return core_ != nullptr; }
    pw_thread_loop* loop() const { return loop_; }
    pw_core* core() const { return core_; }

    // Holds the loop's lock for a scope. Callers take it around calls to Client and around the
    // Consumer calls that expect a locked loop.
    struct Lock {
        explicit Lock(pw_thread_loop* l) : loop(l) { pw_thread_loop_lock(loop); }
        ~Lock() { pw_thread_loop_unlock(loop); }
        pw_thread_loop* loop;
    };

    // Waits, loop locked, until condition holds (true) or timeout passes (false).
    bool wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
        // The deadline covers the whole wait, however many wakeups happen. The condition is tested
        // before the clock, so one that becomes true during the last slice still returns true.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            timespec abstime;
            // The timed wait gives up the lock while it sleeps, which is what lets callbacks run
            // and change the state being tested. Slices of 20 ms recheck the condition even if
            // nobody signals, so a timeout may run over by about one slice. Calling this from the
            // loop's own thread would block the callbacks it waits for.
            pw_thread_loop_get_time(loop_, &abstime, 20 * SPA_NSEC_PER_MSEC);
            pw_thread_loop_timed_wait_full(loop_, &abstime);
        }
        return true;
    }
    // The daemon answers requests in order, so once the done event for this sync arrives, the
    // replies to earlier requests have been handled too. A core error also ends the wait with
    // true, and error_ is not cleared afterwards, so look at error() to tell the two apart.
    bool roundTrip() {
        const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
        return wait([&] { return doneSeq_ >= seq || !error_.empty(); });
    }

    std::optional<Global> global(uint32_t id) const {
        auto it = globals_.find(id);
        if (it == globals_.end()) return std::nullopt;
        return it->second;
    }
    // The node's own properties (its info), which hold more than the registry's global: e.g.
    // api.libcamera.location is only here.
    std::map<std::string, std::string> nodeInfoProps(uint32_t id) {
        infoProps_.erase(id);
        if (!bind(id)) return {};
        wait([&] { return infoProps_.count(id) > 0; }, 2000ms);
        auto it = infoProps_.find(id);
        return it == infoProps_.end() ? std::map<std::string, std::string>{} : it->second;
    }
    // globals_ is ordered by id, so if several nodes share the name, the one with the lowest id is
    // returned.
    std::optional<uint32_t> nodeNamed(const std::string& name) const {
        for (const auto& [id, g] : globals_)
            if (g.type == PW_TYPE_INTERFACE_Node && g.props.count(PW_KEY_NODE_NAME) && g.props.at(PW_KEY_NODE_NAME) == name)
                return id;
        return std::nullopt;
    }
    // Registry properties are strings, so the node id is compared as text: node 42 matches "42".
    // The direction is "in" or "out", and of several matching ports the one with the lowest id
    // wins.
    std::optional<uint32_t> portOf(uint32_t node, const std::string& direction) const {
        for (const auto& [id, g] : globals_)
            if (g.type == PW_TYPE_INTERFACE_Port && g.props.count(PW_KEY_NODE_ID) &&
                g.props.at(PW_KEY_NODE_ID) == std::to_string(node) && g.props.count(PW_KEY_PORT_DIRECTION) &&
                g.props.at(PW_KEY_PORT_DIRECTION) == direction)
                return id;
        return std::nullopt;
    }

    // Params of a node or port global (id), in the order the object gives them.
    std::vector<Pod> enumParams(uint32_t id, uint32_t paramId) {
        // Unknown ids and globals that are neither nodes nor ports have no proxy here, and give an
        // empty list just like an object without such params.
        pw_proxy* proxy = bind(id);
        if (!proxy) return {};
        // onParam() appends to this one list without knowing which request a param answers, so
        // enumerations must not overlap. The wait below releases the lock, so holding it does not
        // keep a second thread out.
        params_.clear();
        const auto g = global(id);
        if (g && g->type == PW_TYPE_INTERFACE_Port)
            pw_port_enum_params(reinterpret_cast<pw_port*>(proxy), 0, paramId, 0, UINT32_MAX, nullptr);
        else
            pw_node_enum_params(reinterpret_cast<pw_node*>(proxy), 0, paramId, 0, UINT32_MAX, nullptr);
        // Params arrive as separate events ahead of the done event, so the list is complete when
        // the round trip succeeds.
        roundTrip();
        return params_;
    }
    // Sends the request without waiting for the node to apply it. -ENOENT means that the id could
    // not be bound; a caller that wants the effect has to wait for it, for example by reading
    // Props again.
    int setProps(uint32_t node, const spa_pod* props) {
        pw_proxy* proxy = bind(node);
        if (!proxy) return -ENOENT;
        return pw_node_set_param(reinterpret_cast<pw_node*>(proxy), SPA_PARAM_Props, 0, props);
    }

    const std::string& error() const { return error_; }
    // Errors the daemon reported on a proxy of this client (by proxy id), e.g. on a link it refused.
    std::vector<std::string> proxyErrors(uint32_t proxyId) const {
        auto it = proxyErrors_.find(proxyId);
        return it == proxyErrors_.end() ? std::vector<std::string>{} : it->second;
    }

private:
    // Returns the one proxy kept per global, binding it at first use. Reusing it keeps the
    // listener from being added twice, which would deliver each param twice.
    pw_proxy* bind(uint32_t id) {
        if (auto it = bound_.find(id); it != bound_.end()) return it->second;
        const auto g = global(id);
        if (!g) return nullptr;
        pw_proxy* proxy = nullptr;
        if (g->type == PW_TYPE_INTERFACE_Node) {
            proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
            static const pw_node_events events = {
                .version = PW_VERSION_NODE_EVENTS, .info = &Client::onNodeInfo, .param = &Client::onParam};
            pw_node_add_listener(reinterpret_cast<pw_node*>(proxy), &listeners_[id], &events, this);
        } else if (g->type == PW_TYPE_INTERFACE_Port) {
            proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, 0));
            static const pw_port_events events = {.version = PW_VERSION_PORT_EVENTS, .param = &Client::onParam};
            pw_port_add_listener(reinterpret_cast<pw_port*>(proxy), &listeners_[id], &events, this);
        }
        if (proxy) bound_[id] = proxy;
        return proxy;
    }

    // Records the sequence number that roundTrip() compares against. Signalling with false wakes
    // the waiter without making the loop thread wait to be acknowledged.
    static void onDone(void* data, uint32_t id, int seq) {
        auto* self = static_cast<Client*>(data);
        if (id == PW_ID_CORE) self->doneSeq_ = seq;
        pw_thread_loop_signal(self->loop_, false);
    }
    // An error on the core itself ends round trips through error_. One on another proxy, such as a
    // refused link, is only filed under that proxy's id, so the client goes on working.
    static void onError(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
        auto* self = static_cast<Client*>(data);
        const std::string text = std::string(message ? message : "") + " (" + spa_strerror(res) + ")";
        if (id == PW_ID_CORE) self->error_ = text;
        self->proxyErrors_[id].push_back(text);
        pw_thread_loop_signal(self->loop_, false);
    }
    static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
        auto* self = static_cast<Client*>(data);
        Global g{type, {}};
        const spa_dict_item* item;
        if (props) spa_dict_for_each(item, props) g.props[item->key] = item->value ? item->value : "";
        self->globals_[id] = std::move(g);
        pw_thread_loop_signal(self->loop_, false);
    }
    // Global ids are reused by the daemon, so the cached proxy must go with its global; otherwise
    // a later bind() of the same id would return a proxy for the object that is gone.
    static void onGlobalRemove(void* data, uint32_t id) {
        auto* self = static_cast<Client*>(data);
        self->globals_.erase(id);
        if (auto it = self->bound_.find(id); it != self->bound_.end()) {
            pw_proxy_destroy(it->second);
            self->bound_.erase(it);
        }
        pw_thread_loop_signal(self->loop_, false);
    }
    static void onNodeInfo(void* data, const pw_node_info* info) {
        auto* self = static_cast<Client*>(data);
        auto& props = self->infoProps_[info->id];
        const spa_dict_item* item;
        if (info->props) spa_dict_for_each(item, info->props) props[item->key] = item->value ? item->value : "";
        pw_thread_loop_signal(self->loop_, false);
    }
    // No signal is needed here, since enumParams() waits for the done event that follows the
    // params.
    static void onParam(void* data, int, uint32_t, uint32_t, uint32_t, const spa_pod* param) {
        if (param) static_cast<Client*>(data)->params_.push_back(copyPod(param));
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{}, registryListener_{};
    std::map<uint32_t, Global> globals_;
    std::map<uint32_t, pw_proxy*> bound_;
    // PipeWire links these hooks into its own lists by address. A std::map keeps its elements in
    // place as others are added; a container that moves them would leave those lists pointing at
    // stale memory.
    std::map<uint32_t, spa_hook> listeners_;
    std::vector<Pod> params_;
    std::map<uint32_t, std::map<std::string, std::string>> infoProps_;
    // Starts below any sequence number, so that the first round trip really waits.
    int doneSeq_ = -1;
    std::string error_;
    std::map<uint32_t, std::vector<std::string>> proxyErrors_;
};

enum class Wanted { NV12, YUY2, I420, MJPEG };

// What one buffer showed on arrival. pixelNumber counts only when pixelNumberValid is set, and seq
// and pts only when hasHeader is set; otherwise their zeros mean nothing, although frame 0 is a
// real number too.
struct Frame {
    uint32_t pixelNumber = 0;
    bool pixelNumberValid = false;
    bool hasHeader = false;
    uint64_t seq = 0;
    int64_t pts = 0;
    uint64_t arrived = 0;
    uint32_t dataType = 0;
    int32_t stride = 0;  // the chunk's
    bool pictureMatches = false;
    std::string mismatch;
};

// A raw capture stream asking for one format, which links itself to the producer's node.
class Consumer {
public:
    // With autoconnectTarget empty, the stream waits unlinked until linkTo(); otherwise it connects with
    // PW_STREAM_FLAG_AUTOCONNECT and target.object = autoconnectTarget, for a session manager to link.
    Consumer(Client& client, Wanted format, uint32_t width, uint32_t height, uint32_t rate,
             const std::string& autoconnectTarget = {})
        : client_(client), format_(format), width_(width), height_(height) {
        // Construction and destruction take the lock themselves, unlike linkTo() and the getters,
        // which rely on the caller holding it.
        Client::Lock lock(client_.loop());
        stream_ = pw_stream_new(client_.core(), "testbed-consumer",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Camera", nullptr));
        static const pw_stream_events events = {
            .version = PW_VERSION_STREAM_EVENTS,
            .state_changed = &Consumer::onState,
            .param_changed = &Consumer::onParamChanged,
            .process = &Consumer::onProcess,
        };
        pw_stream_add_listener(stream_, &listener_, &events, this);
        uint8_t storage[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        // Size and rate are single values, not choices, so a producer that does not offer exactly
        // these has no format in common with the stream. Asking for 30 means 30/1, which a
        // producer range of 5 to 60 contains.
        const spa_rectangle size = SPA_RECTANGLE(width, height);
        const spa_fraction fps = SPA_FRACTION(rate, 1);
        const spa_pod* param;
        // MJPEG is a media subtype of its own and carries no raw video format field, so it needs a
        // separate object.
        if (format == Wanted::MJPEG) {
            param = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), SPA_FORMAT_VIDEO_size,
                SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&fps)));
        } else {
            const uint32_t f = format == Wanted::NV12   ? SPA_VIDEO_FORMAT_NV12
                               : format == Wanted::YUY2 ? SPA_VIDEO_FORMAT_YUY2
                                                        : SPA_VIDEO_FORMAT_I420;
            param = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(f),
                SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&fps)));
        }
        // MAP_BUFFERS makes the stream map MemFd memory, which record() needs to read pixels
        // through d.data. DONT_RECONNECT keeps the stream from being moved to another node when
        // its producer goes away.
        uint32_t flags = PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT;
        if (!autoconnectTarget.empty()) {
            flags |= PW_STREAM_FLAG_AUTOCONNECT;
            // The target has to be among the stream's properties before it connects, because a
            // session manager reads it from the node to choose what to link.
            const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_TARGET_OBJECT, autoconnectTarget.c_str());
            const spa_dict dict = SPA_DICT_INIT(&item, 1);
            pw_stream_update_properties(stream_, &dict);
        }
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, static_cast<pw_stream_flags>(flags), &param, 1);
    }
    // The lock keeps stream callbacks out while the link, the stream and the decoder they use are
    // taken down. The Client must still exist at this point.
    ~Consumer() {
        Client::Lock lock(client_.loop());
        if (link_) pw_proxy_destroy(link_);
        pw_stream_destroy(stream_);
        if (jpeg_) tjDestroy(jpeg_);
    }
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    // Waits for the stream to be paused, then links the producer's node to it. Loop locked by the caller.
    bool linkTo(uint32_t producerNode, std::string* why) {
        if (!client_.wait([&] { return state_ == PW_STREAM_STATE_PAUSED || state_ == PW_STREAM_STATE_ERROR; })) {
            *why = "the consumer stream never reached paused";
            return false;
        }
        // The node id is known only once the daemon has bound the stream's node, hence the wait
        // above.
        const uint32_t self = pw_stream_get_node_id(stream_);
        // Without lingering, the link lasts no longer than this client's proxy for it, so a
        // finished test leaves no link in the graph.
        pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", producerNode);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", self);
        // Getting a proxy only means that the request went out. If the daemon refuses the link,
        // the error comes later and is found with proxyErrors(linkProxyId()).
        link_ = static_cast<pw_proxy*>(pw_core_create_object(client_.core(), "link-factory", PW_TYPE_INTERFACE_Link,
                                                             PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (!link_) {
            *why = "link-factory refused the link";
            return false;
        }
        return true;
    }

    // Loop locked by the caller.
    std::vector<Frame> frames() const { return frames_; }
    pw_stream_state state() const { return state_; }
    // The link's proxy id (for Client::proxyErrors), once linkTo() made it.
    uint32_t linkProxyId() const { return link_ ? pw_proxy_get_id(link_) : SPA_ID_INVALID; }
    // Points into format_param_, which the next format change replaces, so keep the loop locked
    // while reading it.
    const spa_pod* negotiated() const { return format_param_.empty() ? nullptr : asPod(format_param_); }

private:
    static void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<Consumer*>(data);
        self->state_ = state;
        pw_thread_loop_signal(self->client_.loop(), false);
    }
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Consumer*>(data);
        // A null param means that the format was cleared. The last negotiated one is kept, so
        // negotiated() still tells what was agreed.
        if (id != SPA_PARAM_Format || !param) return;
        self->format_param_ = copyPod(param);
        // Buffers of every mappable kind, so that what arrives is what the producer offered.
        // The header meta is negotiated only when the consumer's port lists it too.
        uint8_t storage[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* params[2];
        // The data type is a bit mask of accepted kinds: MemPtr is 1 and MemFd is 2, so the mask
        // is 2 + 4 = 6. Count, size and stride are left out, which leaves them to the producer.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(self->stream_, params, 2);
    }
    // The stream does not ask for realtime processing, so this runs on the loop's thread with the
    // loop locked. That is why it may allocate and decode JPEGs, and why frames_ needs no lock of
    // its own.
    static void onProcess(void* data) {
        auto* self = static_cast<Consumer*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
        if (!b) return;
        self->record(b->buffer);
        // The buffer goes back as soon as it is recorded, or the producer would run out of buffers
        // to fill. record() therefore keeps no pointer into it.
        pw_stream_queue_buffer(self->stream_, b);
        pw_thread_loop_signal(self->client_.loop(), false);
    }

    void record(const spa_buffer* buf) {
        Frame f;
        // Taken before any checking or decoding, so that this work does not count as latency.
        f.arrived = monotonicNow();
        const spa_data& d = buf->datas[0];
        f.dataType = d.type;
        if (const auto* h = static_cast<const spa_meta_header*>(
                spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
            f.hasHeader = true;
            f.seq = h->seq;
            f.pts = h->pts;
        }
        const int w = static_cast<int>(width_), h = static_cast<int>(height_);
        const auto* p = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
        // A buffer without pixels is still recorded, with both picture flags false, so that it
        // counts as an arrival. The test camera sends size 0 when its JPEG encoder fails.
        if (!d.data || d.chunk->size == 0) {
            frames_.push_back(f);
            return;
        }
        // Rows may be padded, so the chunk's stride is used and not the width: the test camera
        // rounds a 1000-pixel NV12 row up to 1008 bytes, plus any row padding.
        const int stride = d.chunk->stride;
        f.stride = stride;
        switch (format_) {
            case Wanted::NV12:
            case Wanted::I420:
                f.pixelNumberValid = pattern::readFrameNumberChecked(p, stride, 1, w, h, &f.pixelNumber);
                f.pictureMatches = pattern::lumaMatches(p, stride, w, h, 0, &f.mismatch);
                // Chroma is checked only after the luma matched, so mismatch keeps the first
                // reason. The chroma plane follows h full luma rows: at 640x480 with stride 640 it
                // starts at byte 307200. For I420 and YUY2 the verdict rests on luma alone.
                if (format_ == Wanted::NV12 && f.pictureMatches)
                    f.pictureMatches = pattern::nv12ChromaMatches(p + stride * h, stride, w, h, 0, &f.mismatch);
                break;
            case Wanted::YUY2:
                // YUY2 packs pixels as Y U Y V, so luma sits in every second byte; hence 2 here
                // where the planar formats pass 1.
                f.pixelNumberValid = pattern::readFrameNumberChecked(p, stride, 2, w, h, &f.pixelNumber);
                f.pictureMatches = pattern::lumaMatches(p, stride, 2, w, h, 0, &f.mismatch);
                break;
            case Wanted::MJPEG: {
                if (!jpeg_) jpeg_ = tjInitDecompress();
                std::vector<uint8_t> luma(static_cast<size_t>(w) * h);
                int jw = 0, jh = 0, sub = 0, colours = 0;
                auto* jpeg = const_cast<uint8_t*>(p);
                // The size is compared before decoding because tjDecompress2() can scale a larger
                // picture down to the requested size, which would hide a wrong one. Leaving the
                // switch early still records the frame, with the reason in mismatch.
                if (tjDecompressHeader3(jpeg_, jpeg, d.chunk->size, &jw, &jh, &sub, &colours) != 0 || jw != w ||
                    jh != h) {
                    f.mismatch = "not a JPEG of the negotiated size";
                    break;
                }
                if (tjDecompress2(jpeg_, jpeg, d.chunk->size, luma.data(), w, w, h, TJPF_GRAY, 0) != 0) {
                    f.mismatch = std::string("JPEG decode failed: ") + tjGetErrorStr2(jpeg_);
                    break;
                }
                // The decoded grey plane is tightly packed, so its stride is w and not the
                // chunk's, which the test camera sets to 0 for MJPEG.
                f.pixelNumberValid = pattern::readFrameNumberChecked(luma.data(), w, 1, w, h, &f.pixelNumber);
                f.pictureMatches = pattern::lumaMatches(luma.data(), w, w, h, 6, &f.mismatch);
                break;
            }
        }
        frames_.push_back(f);
    }

    // Borrowed, not owned: the Client must outlive the Consumer.
    Client& client_;
    Wanted format_;
    // The requested size serves for the checks as well, since the offered format allowed no other.
    uint32_t width_, height_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    // Stays null until linkTo() succeeds, and also when a session manager makes the link.
    pw_proxy* link_ = nullptr;
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    std::vector<Frame> frames_;
    Pod format_param_;
    // Created at the first MJPEG frame and reused for later ones.
    tjhandle jpeg_ = nullptr;
};


}  // namespace lumvex::testing::raw
