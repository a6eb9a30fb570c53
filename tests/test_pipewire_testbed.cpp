// The private PipeWire test bed itself: the graph comes up, the test camera's node carries what it was
// told, its formats and controls are what a consumer sees, and its frames arrive with the frame number in
// their pixels. A raw pw_stream consumer (not the library) checks all of it, linked the way the library's
// adapter must link when no session manager runs.

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipewire_graph.h"
#include "test_camera_pattern.h"

namespace {

using lumvex::testing::PipeWireGraph;
using lumvex::testing::PipeWireGraphEnvironment;
namespace pattern = lumvex::testing::pattern;
using namespace std::chrono_literals;

auto* const graphEnvironment = PipeWireGraphEnvironment::install(false);

// libpipewire finds its plugins through pw_init, once per process.
const bool pipewireInitialised = [] {
    pw_init(nullptr, nullptr);
    return true;
}();

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

using Pod = std::vector<uint8_t>;
const spa_pod* asPod(const Pod& p) { return reinterpret_cast<const spa_pod*>(p.data()); }
Pod copyPod(const spa_pod* pod) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(pod);
    return Pod(bytes, bytes + SPA_POD_SIZE(pod));
}

uint64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * SPA_NSEC_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

// A PipeWire client on its own thread loop that watches the registry and can enumerate and set params.
// Every member runs with the loop locked; callbacks run on the loop's thread.
class Client {
public:
    struct Global {
        std::string type;
        std::map<std::string, std::string> props;
    };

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

    bool connected() const { return core_ != nullptr; }
    pw_thread_loop* loop() const { return loop_; }
    pw_core* core() const { return core_; }

    struct Lock {
        explicit Lock(pw_thread_loop* l) : loop(l) { pw_thread_loop_lock(loop); }
        ~Lock() { pw_thread_loop_unlock(loop); }
        pw_thread_loop* loop;
    };

    // Waits, loop locked, until condition holds (true) or timeout passes (false).
    bool wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            timespec abstime;
            pw_thread_loop_get_time(loop_, &abstime, 20 * SPA_NSEC_PER_MSEC);
            pw_thread_loop_timed_wait_full(loop_, &abstime);
        }
        return true;
    }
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
    std::optional<uint32_t> nodeNamed(const std::string& name) const {
        for (const auto& [id, g] : globals_)
            if (g.type == PW_TYPE_INTERFACE_Node && g.props.count(PW_KEY_NODE_NAME) && g.props.at(PW_KEY_NODE_NAME) == name)
                return id;
        return std::nullopt;
    }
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
        pw_proxy* proxy = bind(id);
        if (!proxy) return {};
        params_.clear();
        const auto g = global(id);
        if (g && g->type == PW_TYPE_INTERFACE_Port)
            pw_port_enum_params(reinterpret_cast<pw_port*>(proxy), 0, paramId, 0, UINT32_MAX, nullptr);
        else
            pw_node_enum_params(reinterpret_cast<pw_node*>(proxy), 0, paramId, 0, UINT32_MAX, nullptr);
        roundTrip();
        return params_;
    }
    int setProps(uint32_t node, const spa_pod* props) {
        pw_proxy* proxy = bind(node);
        if (!proxy) return -ENOENT;
        return pw_node_set_param(reinterpret_cast<pw_node*>(proxy), SPA_PARAM_Props, 0, props);
    }

    const std::string& error() const { return error_; }

private:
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

    static void onDone(void* data, uint32_t id, int seq) {
        auto* self = static_cast<Client*>(data);
        if (id == PW_ID_CORE) self->doneSeq_ = seq;
        pw_thread_loop_signal(self->loop_, false);
    }
    static void onError(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
        auto* self = static_cast<Client*>(data);
        if (id == PW_ID_CORE) self->error_ = std::string(message ? message : "") + " (" + spa_strerror(res) + ")";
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
    std::map<uint32_t, spa_hook> listeners_;
    std::vector<Pod> params_;
    std::map<uint32_t, std::map<std::string, std::string>> infoProps_;
    int doneSeq_ = -1;
    std::string error_;
};

enum class Wanted { NV12, YUY2, I420, MJPEG };

struct Frame {
    uint32_t pixelNumber = 0;
    bool pixelNumberValid = false;
    bool hasHeader = false;
    uint64_t seq = 0;
    int64_t pts = 0;
    uint64_t arrived = 0;
    uint32_t dataType = 0;
    bool pictureMatches = false;
    std::string mismatch;
};

// A raw capture stream asking for one format, which links itself to the producer's node.
class Consumer {
public:
    Consumer(Client& client, Wanted format, uint32_t width, uint32_t height, uint32_t rate)
        : client_(client), format_(format), width_(width), height_(height) {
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
        const spa_rectangle size = SPA_RECTANGLE(width, height);
        const spa_fraction fps = SPA_FRACTION(rate, 1);
        const spa_pod* param;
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
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT),
                          &param, 1);
    }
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
        const uint32_t self = pw_stream_get_node_id(stream_);
        pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", producerNode);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", self);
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
    const spa_pod* negotiated() const { return format_param_.empty() ? nullptr : asPod(format_param_); }

private:
    static void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<Consumer*>(data);
        self->state_ = state;
        pw_thread_loop_signal(self->client_.loop(), false);
    }
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Consumer*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        self->format_param_ = copyPod(param);
        // Buffers of every mappable kind, so that what arrives is what the producer offered.
        // The header meta is negotiated only when the consumer's port lists it too.
        uint8_t storage[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* params[2];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(self->stream_, params, 2);
    }
    static void onProcess(void* data) {
        auto* self = static_cast<Consumer*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
        if (!b) return;
        self->record(b->buffer);
        pw_stream_queue_buffer(self->stream_, b);
        pw_thread_loop_signal(self->client_.loop(), false);
    }

    void record(const spa_buffer* buf) {
        Frame f;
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
        if (!d.data || d.chunk->size == 0) {
            frames_.push_back(f);
            return;
        }
        const int stride = d.chunk->stride;
        switch (format_) {
            case Wanted::NV12:
            case Wanted::I420:
                f.pixelNumberValid = pattern::readFrameNumberChecked(p, stride, 1, w, h, &f.pixelNumber);
                f.pictureMatches = pattern::lumaMatches(p, stride, w, h, 0, &f.mismatch);
                if (format_ == Wanted::NV12 && f.pictureMatches)
                    f.pictureMatches = pattern::nv12ChromaMatches(p + stride * h, stride, w, h, 0, &f.mismatch);
                break;
            case Wanted::YUY2:
                f.pixelNumberValid = pattern::readFrameNumberChecked(p, stride, 2, w, h, &f.pixelNumber);
                f.pictureMatches = pattern::lumaMatches(p, stride, 2, w, h, 0, &f.mismatch);
                break;
            case Wanted::MJPEG: {
                if (!jpeg_) jpeg_ = tjInitDecompress();
                std::vector<uint8_t> luma(static_cast<size_t>(w) * h);
                int jw = 0, jh = 0, sub = 0, colours = 0;
                auto* jpeg = const_cast<uint8_t*>(p);
                if (tjDecompressHeader3(jpeg_, jpeg, d.chunk->size, &jw, &jh, &sub, &colours) != 0 || jw != w ||
                    jh != h) {
                    f.mismatch = "not a JPEG of the negotiated size";
                    break;
                }
                if (tjDecompress2(jpeg_, jpeg, d.chunk->size, luma.data(), w, w, h, TJPF_GRAY, 0) != 0) {
                    f.mismatch = std::string("JPEG decode failed: ") + tjGetErrorStr2(jpeg_);
                    break;
                }
                f.pixelNumberValid = pattern::readFrameNumberChecked(luma.data(), w, 1, w, h, &f.pixelNumber);
                f.pictureMatches = pattern::lumaMatches(luma.data(), w, w, h, 6, &f.mismatch);
                break;
            }
        }
        frames_.push_back(f);
    }

    Client& client_;
    Wanted format_;
    uint32_t width_, height_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_proxy* link_ = nullptr;
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    std::vector<Frame> frames_;
    Pod format_param_;
    tjhandle jpeg_ = nullptr;
};

std::string propOr(const Client::Global& g, const std::string& key, const std::string& otherwise = "<absent>") {
    auto it = g.props.find(key);
    return it == g.props.end() ? otherwise : it->second;
}

// ---- the node ------------------------------------------------------------------------------------

struct NodeCase {
    const char* label;
    std::vector<std::string> args;
    std::map<std::string, std::string> expected;  // "<absent>" for a property that must not be there
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.label; }

class ProducerNode : public ::testing::TestWithParam<NodeCase> {};

TEST_P(ProducerNode, AppearsWithItsProperties) {
    const NodeCase& c = GetParam();
    auto camera = graph().startCamera(c.args);
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    ASSERT_TRUE(client.connected());
    Client::Lock lock(client.loop());
    const auto node = client.global(camera.nodeId);
    ASSERT_TRUE(node) << "no global for the ready line's node id";
    EXPECT_EQ(node->type, PW_TYPE_INTERFACE_Node);
    EXPECT_EQ(propOr(*node, PW_KEY_OBJECT_SERIAL), std::to_string(camera.serial));
    EXPECT_EQ(propOr(*node, PW_KEY_MEDIA_CLASS), "Video/Source");
    // The registry's global carries the names; the location is only in the node's own properties.
    Client::Global info{PW_TYPE_INTERFACE_Node, client.nodeInfoProps(camera.nodeId)};
    for (const auto& [key, value] : c.expected) {
        EXPECT_EQ(propOr(info, key), value) << key;
        if (key != "api.libcamera.location") {
            EXPECT_EQ(propOr(*node, key), value) << key << " in the registry";
        }
    }
    EXPECT_TRUE(client.portOf(camera.nodeId, "out")) << "the node has no output port at its ready line";
}

INSTANTIATE_TEST_SUITE_P(
    TestBed, ProducerNode,
    ::testing::Values(
        NodeCase{"Full",
                 {"--name", "lumvex.test.front", "--description", "Front Test Camera", "--nick", "Front",
                  "--location", "front", "--mode", "nv12:640x480@30"},
                 {{"node.name", "lumvex.test.front"},
                  {"node.description", "Front Test Camera"},
                  {"node.nick", "Front"},
                  {"api.libcamera.location", "front"}}},
        NodeCase{"NameOnly",
                 {"--name", "lumvex.test.bare", "--mode", "yuy2:320x240@30"},
                 {{"node.name", "lumvex.test.bare"},
                  {"node.description", "<absent>"},
                  {"node.nick", "<absent>"},
                  {"api.libcamera.location", "<absent>"}}},
        NodeCase{"External",
                 {"--name", "lumvex.test.usb", "--description", "USB Cam", "--location", "external", "--mode",
                  "mjpeg:640x480@30"},
                 {{"api.libcamera.location", "external"}}}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(TestBed, ProducersGetDistinctSerialsAndIdsAreReused) {
    auto first = graph().startCamera({"--name", "lumvex.test.one", "--mode", "nv12:640x480@30"});
    ASSERT_TRUE(first) << graph().error();
    const auto firstSerial = first.serial;
    ASSERT_TRUE(graph().stop(first)) << graph().error();
    auto second = graph().startCamera({"--name", "lumvex.test.one", "--mode", "nv12:640x480@30"});
    ASSERT_TRUE(second) << graph().error();
    EXPECT_NE(second.serial, firstSerial) << "object.serial must not be reused";
}

// ---- formats -------------------------------------------------------------------------------------

struct OfferedFormat {
    uint32_t subtype, format, width, height;
    uint32_t choice;  // SPA_CHOICE_Enum or SPA_CHOICE_Range
    std::vector<uint32_t> rates;  // Enum: the default then the choices; Range: default, min, max
    bool operator==(const OfferedFormat&) const = default;
};

std::ostream& operator<<(std::ostream& os, const OfferedFormat& f) {
    os << "{subtype " << f.subtype << " format " << f.format << " " << f.width << "x" << f.height << " choice "
       << f.choice << " rates";
    for (uint32_t r : f.rates) os << " " << r;
    return os << "}";
}

std::optional<OfferedFormat> parseEnumFormat(const spa_pod* pod) {
    OfferedFormat f{};
    uint32_t mediaType = 0;
    if (spa_format_parse(pod, &mediaType, &f.subtype) < 0 || mediaType != SPA_MEDIA_TYPE_video) return std::nullopt;
    const auto* obj = reinterpret_cast<const spa_pod_object*>(pod);
    if (const spa_pod_prop* p = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_format))
        spa_pod_get_id(&p->value, &f.format);
    const spa_pod_prop* size = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_size);
    spa_rectangle r{};
    if (!size || spa_pod_get_rectangle(&size->value, &r) < 0) return std::nullopt;
    f.width = r.width;
    f.height = r.height;
    const spa_pod_prop* rate = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_framerate);
    if (!rate || !spa_pod_is_choice(&rate->value)) return std::nullopt;
    const auto* choice = reinterpret_cast<const spa_pod_choice*>(&rate->value);
    f.choice = choice->body.type;
    const spa_fraction* values;
    SPA_POD_CHOICE_FOREACH(choice, values) f.rates.push_back(values->num / std::max(1u, values->denom));
    return f;
}

TEST(TestBed, EnumFormatListsTheModesInOrder) {
    auto camera = graph().startCamera({"--name", "lumvex.test.formats", "--mode", "nv12:640x480@15,30",
                                       "--mode", "nv12:1280x720@5-60", "--mode", "yuy2:320x240@30", "--mode",
                                       "i420:640x360@10,20", "--mode", "mjpeg:1920x1080@5-30"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    const auto port = client.portOf(camera.nodeId, "out");
    ASSERT_TRUE(port);
    std::vector<OfferedFormat> got;
    for (const Pod& p : client.enumParams(*port, SPA_PARAM_EnumFormat)) {
        auto f = parseEnumFormat(asPod(p));
        ASSERT_TRUE(f) << "an EnumFormat param that is not a video format with size and frame rate";
        got.push_back(*f);
    }
    const uint32_t raw = SPA_MEDIA_SUBTYPE_raw, mjpg = SPA_MEDIA_SUBTYPE_mjpg;
    const std::vector<OfferedFormat> expected = {
        {raw, SPA_VIDEO_FORMAT_NV12, 640, 480, SPA_CHOICE_Enum, {15, 15, 30}},
        {raw, SPA_VIDEO_FORMAT_NV12, 1280, 720, SPA_CHOICE_Range, {60, 5, 60}},
        {raw, SPA_VIDEO_FORMAT_YUY2, 320, 240, SPA_CHOICE_Enum, {30, 30}},
        {raw, SPA_VIDEO_FORMAT_I420, 640, 360, SPA_CHOICE_Enum, {10, 10, 20}},
        {mjpg, 0, 1920, 1080, SPA_CHOICE_Range, {30, 5, 30}},
    };
    EXPECT_EQ(got, expected);
}

// ---- frames --------------------------------------------------------------------------------------

struct StreamCase {
    const char* label;
    std::string mode;
    Wanted wanted;
    uint32_t width, height, rate;
    std::string memory;
    uint32_t expectedDataType;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.label; }

class Streaming : public ::testing::TestWithParam<StreamCase> {};

// Frames reach a linked consumer with increasing frame numbers in their pixels, matching header metadata,
// the expected picture, the offered memory, at the negotiated rate.
TEST_P(Streaming, FramesCarryIncreasingNumbers) {
    const StreamCase& c = GetParam();
    auto camera = graph().startCamera(
        {"--name", "lumvex.test.stream", "--mode", "nv12:320x240@30", "--mode", c.mode, "--memory", c.memory});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    Consumer consumer(client, c.wanted, c.width, c.height, c.rate);
    std::string why;
    ASSERT_TRUE(consumer.linkTo(camera.nodeId, &why)) << why;
    const size_t wantFrames = 12;
    ASSERT_TRUE(client.wait([&] { return consumer.frames().size() >= wantFrames; }, 10000ms))
        << "got " << consumer.frames().size() << " frames; consumer state "
        << pw_stream_state_as_string(consumer.state());

    const auto frames = consumer.frames();
    const uint64_t now = monotonicNow();
    std::vector<int64_t> periods;
    for (size_t i = 0; i < frames.size(); i++) {
        const Frame& f = frames[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_TRUE(f.pixelNumberValid) << f.mismatch;
        EXPECT_TRUE(f.pictureMatches) << f.mismatch;
        EXPECT_EQ(f.dataType, c.expectedDataType);
        ASSERT_TRUE(f.hasHeader);
        EXPECT_EQ(f.seq, f.pixelNumber) << "header seq and the number in the pixels differ";
        EXPECT_LE(static_cast<uint64_t>(f.pts), f.arrived) << "pts is not CLOCK_MONOTONIC at production";
        EXPECT_LT(now - static_cast<uint64_t>(f.pts), 30 * SPA_NSEC_PER_SEC);
        if (i > 0) {
            EXPECT_GT(f.pixelNumber, frames[i - 1].pixelNumber) << "frame numbers must increase";
            periods.push_back(f.pts - frames[i - 1].pts);
        }
    }
    // The producer runs at the negotiated rate (median interval, loosely: this is not a timing test).
    std::sort(periods.begin(), periods.end());
    const double median = static_cast<double>(periods[periods.size() / 2]);
    const double period = 1e9 / c.rate;
    EXPECT_GT(median, 0.6 * period);
    EXPECT_LT(median, 1.5 * period);
}

INSTANTIATE_TEST_SUITE_P(
    TestBed, Streaming,
    ::testing::Values(
        StreamCase{"NV12", "nv12:640x480@15,30", Wanted::NV12, 640, 480, 30, "memfd", SPA_DATA_MemFd},
        StreamCase{"NV12SlowerRateOfAList", "nv12:640x480@15,30", Wanted::NV12, 640, 480, 15, "memfd", SPA_DATA_MemFd},
        StreamCase{"NV12MemPtr", "nv12:640x480@30", Wanted::NV12, 640, 480, 30, "memptr", SPA_DATA_MemPtr},
        StreamCase{"YUY2", "yuy2:640x360@30", Wanted::YUY2, 640, 360, 30, "memfd", SPA_DATA_MemFd},
        StreamCase{"YUY2RateFromARange", "yuy2:320x240@5-60", Wanted::YUY2, 320, 240, 50, "memptr", SPA_DATA_MemPtr},
        StreamCase{"I420", "i420:320x180@30", Wanted::I420, 320, 180, 30, "memfd", SPA_DATA_MemFd},
        StreamCase{"MJPEG", "mjpeg:1280x720@30", Wanted::MJPEG, 1280, 720, 30, "memfd", SPA_DATA_MemFd},
        StreamCase{"MJPEGSmall", "mjpeg:160x120@15-30", Wanted::MJPEG, 160, 120, 20, "memptr", SPA_DATA_MemPtr}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(TestBed, NoHeaderMetaLeavesTheHeaderOut) {
    auto camera = graph().startCamera({"--name", "lumvex.test.nometa", "--mode", "nv12:320x240@30", "--no-header-meta"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    Consumer consumer(client, Wanted::NV12, 320, 240, 30);
    std::string why;
    ASSERT_TRUE(consumer.linkTo(camera.nodeId, &why)) << why;
    ASSERT_TRUE(client.wait([&] { return consumer.frames().size() >= 5; }, 10000ms));
    for (const Frame& f : consumer.frames()) {
        EXPECT_FALSE(f.hasHeader);
        EXPECT_TRUE(f.pixelNumberValid);
    }
}

// ---- controls ------------------------------------------------------------------------------------

constexpr uint32_t kCustom = SPA_PROP_START_CUSTOM;
constexpr uint32_t kAutoExposure = kCustom + 0x009a0901, kExposureAbsolute = kCustom + 0x009a0902,
                   kFocusAbsolute = kCustom + 0x009a090a, kFocusAuto = kCustom + 0x009a090c,
                   kWhiteBalanceAuto = kCustom + 0x0098090c, kZoomAbsolute = kCustom + 0x009a090d;

// prop id -> (value as int, was it a Bool)
std::map<uint32_t, std::pair<int32_t, bool>> readProps(Client& client, uint32_t node) {
    std::map<uint32_t, std::pair<int32_t, bool>> values;
    for (const Pod& p : client.enumParams(node, SPA_PARAM_Props)) {
        const auto* obj = reinterpret_cast<const spa_pod_object*>(asPod(p));
        const spa_pod_prop* prop;
        SPA_POD_OBJECT_FOREACH(obj, prop) {
            int32_t i = 0;
            bool b = false;
            if (spa_pod_get_int(&prop->value, &i) == 0) values[prop->key] = {i, false};
            else if (spa_pod_get_bool(&prop->value, &b) == 0) values[prop->key] = {b ? 1 : 0, true};
        }
    }
    return values;
}

TEST(TestBed, ControlsAreOfferedAsAV4l2SourceOffersThem) {
    auto camera = graph().startCamera({"--name", "lumvex.test.controls", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    struct Info {
        std::string name;
        uint32_t choice;
        std::vector<int32_t> values;
        std::vector<std::pair<int32_t, std::string>> labels;
    };
    std::map<uint32_t, Info> infos;
    for (const Pod& p : client.enumParams(camera.nodeId, SPA_PARAM_PropInfo)) {
        uint32_t id = 0;
        const char* name = nullptr;
        const spa_pod* type = nullptr;
        const spa_pod* labels = nullptr;
        const int parsed = spa_pod_parse_object(asPod(p), SPA_TYPE_OBJECT_PropInfo, nullptr, SPA_PROP_INFO_id,
                                                SPA_POD_Id(&id), SPA_PROP_INFO_name, SPA_POD_String(&name),
                                                SPA_PROP_INFO_type, SPA_POD_PodChoice(&type), SPA_PROP_INFO_labels,
                                                SPA_POD_OPT_PodStruct(&labels));
        ASSERT_GE(parsed, 3) << "a PropInfo without id, name and a choice type";
        Info info{name, reinterpret_cast<const spa_pod_choice*>(type)->body.type, {}, {}};
        const auto* choice = reinterpret_cast<const spa_pod_choice*>(type);
        const int32_t* v;  // Int and Bool choices both hold 32-bit values
        SPA_POD_CHOICE_FOREACH(choice, v) info.values.push_back(*v);
        if (labels) {
            spa_pod_parser parser;
            spa_pod_frame f;
            spa_pod_parser_pod(&parser, labels);
            spa_pod_parser_push_struct(&parser, &f);
            int32_t index;
            const char* label;
            while (spa_pod_parser_get_int(&parser, &index) == 0 && spa_pod_parser_get_string(&parser, &label) == 0)
                info.labels.emplace_back(index, label);
        }
        infos[id] = info;
    }
    ASSERT_EQ(infos.size(), 6u);
    EXPECT_EQ(infos[kAutoExposure].name, "Auto Exposure");
    EXPECT_EQ(infos[kAutoExposure].choice, static_cast<uint32_t>(SPA_CHOICE_Enum));
    EXPECT_EQ(infos[kAutoExposure].values, (std::vector<int32_t>{3}));
    EXPECT_EQ(infos[kAutoExposure].labels,
              (std::vector<std::pair<int32_t, std::string>>{{1, "Manual Mode"}, {3, "Aperture Priority Mode"}}));
    EXPECT_EQ(infos[kExposureAbsolute].name, "Exposure Time, Absolute");
    EXPECT_EQ(infos[kExposureAbsolute].choice, static_cast<uint32_t>(SPA_CHOICE_Step));
    EXPECT_EQ(infos[kExposureAbsolute].values, (std::vector<int32_t>{166, 1, 5000, 1}));
    EXPECT_EQ(infos[kFocusAuto].name, "Focus, Automatic Continuous");
    EXPECT_EQ(infos[kFocusAuto].values.at(0), 1);
    EXPECT_EQ(infos[kFocusAbsolute].name, "Focus, Absolute");
    EXPECT_EQ(infos[kFocusAbsolute].values, (std::vector<int32_t>{0, 0, 1023, 1}));
    EXPECT_EQ(infos[kWhiteBalanceAuto].name, "White Balance, Automatic");
    EXPECT_EQ(infos[kWhiteBalanceAuto].values.at(0), 1);
    EXPECT_EQ(infos[kZoomAbsolute].name, "Zoom, Absolute");
    EXPECT_EQ(infos[kZoomAbsolute].values, (std::vector<int32_t>{100, 100, 500, 1}));

    const auto values = readProps(client, camera.nodeId);
    const std::map<uint32_t, std::pair<int32_t, bool>> defaults = {
        {kAutoExposure, {3, false}}, {kExposureAbsolute, {166, false}}, {kFocusAuto, {1, true}},
        {kFocusAbsolute, {0, false}}, {kWhiteBalanceAuto, {1, true}},   {kZoomAbsolute, {100, false}}};
    EXPECT_EQ(values, defaults);
}

TEST(TestBed, NoControlsOffersNone) {
    auto camera = graph().startCamera({"--name", "lumvex.test.plain", "--mode", "nv12:320x240@30", "--no-controls"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    EXPECT_TRUE(client.enumParams(camera.nodeId, SPA_PARAM_PropInfo).empty());
    EXPECT_TRUE(readProps(client, camera.nodeId).empty());
}

struct ControlCase {
    const char* label;
    uint32_t prop;
    bool asBool;
    int32_t set;
    int32_t readBack;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.label; }

class ControlSet : public ::testing::TestWithParam<ControlCase> {};

// pw_node_set_param(Props) lands and is read back from the node's Props, clamped as a driver clamps.
TEST_P(ControlSet, IsReadBackFromTheNode) {
    const ControlCase& c = GetParam();
    auto camera = graph().startCamera({"--name", "lumvex.test.set", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    uint8_t storage[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_prop(&b, c.prop, 0);
    if (c.asBool) spa_pod_builder_bool(&b, c.set != 0);
    else spa_pod_builder_int(&b, c.set);
    const auto* props = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
    ASSERT_GE(client.setProps(camera.nodeId, props), 0);
    // The set travels to the producer and its answer back to the daemon; read until it shows (bounded).
    std::pair<int32_t, bool> value{};
    const bool landed = client.wait(
        [&] {
            value = readProps(client, camera.nodeId)[c.prop];
            return value.first == c.readBack;
        },
        3000ms);
    EXPECT_TRUE(landed) << "read back " << value.first << ", expected " << c.readBack;
    // Other controls are untouched.
    const auto all = readProps(client, camera.nodeId);
    if (c.prop != kZoomAbsolute) {
        EXPECT_EQ(all.at(kZoomAbsolute).first, 100);
    }
    if (c.prop != kExposureAbsolute) {
        EXPECT_EQ(all.at(kExposureAbsolute).first, 166);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TestBed, ControlSet,
    ::testing::Values(ControlCase{"Zoom", kZoomAbsolute, false, 300, 300},
                      ControlCase{"ZoomAboveMaximumIsClamped", kZoomAbsolute, false, 9000, 500},
                      ControlCase{"ZoomBelowMinimumIsClamped", kZoomAbsolute, false, -5, 100},
                      ControlCase{"ExposureTime", kExposureAbsolute, false, 20, 20},
                      ControlCase{"ManualExposure", kAutoExposure, false, 1, 1},
                      ControlCase{"FocusPosition", kFocusAbsolute, false, 512, 512},
                      ControlCase{"ContinuousFocusOffAsBool", kFocusAuto, true, 0, 0},
                      ControlCase{"WhiteBalanceOffAsInt", kWhiteBalanceAuto, false, 0, 0}),
    [](const auto& p) { return std::string(p.param.label); });

const spa_pod* intProps(spa_pod_builder* b, uint32_t prop, int32_t value) {
    return static_cast<const spa_pod*>(
        spa_pod_builder_add_object(b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, prop, SPA_POD_Int(value)));
}

TEST(TestBed, AMenuIndexTheDriverDoesNotOfferIsRejected) {
    auto camera = graph().startCamera({"--name", "lumvex.test.menu", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    uint8_t storage[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    // 2 (shutter priority) is not among the menu's entries; the zoom set after it marks when it was handled,
    // since the producer applies sets in order.
    ASSERT_GE(client.setProps(camera.nodeId, intProps(&b, kAutoExposure, 2)), 0);
    ASSERT_GE(client.setProps(camera.nodeId, intProps(&b, kZoomAbsolute, 200)), 0);
    ASSERT_TRUE(client.wait([&] { return readProps(client, camera.nodeId)[kZoomAbsolute].first == 200; }, 3000ms));
    EXPECT_EQ(readProps(client, camera.nodeId)[kAutoExposure].first, 3);
}

// ---- going away ----------------------------------------------------------------------------------

TEST(TestBed, UnplugRemovesTheNodeAndPausesTheConsumer) {
    auto camera = graph().startCamera({"--name", "lumvex.test.unplug", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    const uint32_t node = camera.nodeId;
    Client client;
    Client::Lock lock(client.loop());
    Consumer consumer(client, Wanted::NV12, 320, 240, 30);
    std::string why;
    ASSERT_TRUE(consumer.linkTo(node, &why)) << why;
    ASSERT_TRUE(client.wait([&] { return consumer.frames().size() >= 3; }, 10000ms));
    {
        pw_thread_loop_unlock(client.loop());
        const bool unplugged = graph().unplug(camera);
        pw_thread_loop_lock(client.loop());
        ASSERT_TRUE(unplugged);
    }
    EXPECT_TRUE(client.wait([&] { return !client.global(node); })) << "the node stayed after its producer died";
    EXPECT_TRUE(client.wait([&] { return consumer.state() != PW_STREAM_STATE_STREAMING; }))
        << "the consumer kept streaming";
    const size_t count = consumer.frames().size();
    client.roundTrip();
    EXPECT_EQ(consumer.frames().size(), count) << "frames after unplug";
}

TEST(TestBed, StopEndsTheProducerCleanly) {
    auto camera = graph().startCamera({"--name", "lumvex.test.stop", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    const uint32_t node = camera.nodeId;
    Client client;
    EXPECT_TRUE(graph().stop(camera)) << graph().error();  // exit status 0 after SIGTERM
    Client::Lock lock(client.loop());
    EXPECT_TRUE(client.wait([&] { return !client.global(node); }));
}

TEST(TestBed, BadArgumentsFailToStartWithAClearError) {
    auto camera = graph().startCamera({"--name", "lumvex.test.bad", "--mode", "rgb:320x240@30"});
    EXPECT_FALSE(camera);
    EXPECT_NE(graph().error().find("without its ready line"), std::string::npos) << graph().error();
}

// ---- the daemon and the metadata -----------------------------------------------------------------

TEST(TestBed, DefaultMetadataIsSetAndCleared) {
    ASSERT_TRUE(graph().setMetadata("default.video.source", R"({"name":"lumvex.test.front"})")) << graph().error();
    std::string out;
    ASSERT_EQ(graph().runTool({"pw-metadata", "-n", "default", "0", "default.video.source"}, &out), 0);
    EXPECT_NE(out.find(R"(value:'{"name":"lumvex.test.front"}')"), std::string::npos) << out;
    EXPECT_NE(out.find("type:'Spa:String:JSON'"), std::string::npos) << out;
    ASSERT_TRUE(graph().clearMetadata("default.video.source")) << graph().error();
    ASSERT_EQ(graph().runTool({"pw-metadata", "-n", "default", "0", "default.video.source"}, &out), 0);
    EXPECT_EQ(out.find("lumvex.test.front"), std::string::npos) << out;
}

TEST(TestBed, DaemonKilledAndRestarted) {
    auto camera = graph().startCamera({"--name", "lumvex.test.crash", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    graph().killDaemon();
    EXPECT_NE(graph().runTool({"pw-cli", "info", "0"}, nullptr, 1s), 0) << "the daemon still answers";
    ASSERT_TRUE(graph().restartDaemon()) << graph().error();
    // The old producer lost its daemon; a new one comes up in the restarted graph and a client sees it.
    auto again = graph().startCamera({"--name", "lumvex.test.crash", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(again) << graph().error();
    Client client;
    ASSERT_TRUE(client.connected());
    Client::Lock lock(client.loop());
    EXPECT_TRUE(client.nodeNamed("lumvex.test.crash"));
}

TEST(TestBed, WirePlumberGraphRunsBesideAndCleansUp) {
    std::string dir;
    {
        PipeWireGraph wp;
        ASSERT_TRUE(wp.start(true)) << wp.error();
        dir = wp.runtimeDir();
        EXPECT_NE(dir, graph().runtimeDir());
        auto camera =
            wp.startCamera({"--name", "lumvex.test.wp", "--description", "WP Camera", "--mode", "nv12:320x240@30"});
        ASSERT_TRUE(camera) << wp.error();
        std::string out;
        ASSERT_EQ(wp.runTool({"pw-cli", "ls", "Node"}, &out), 0);
        EXPECT_NE(out.find("lumvex.test.wp"), std::string::npos) << out;
        ASSERT_EQ(wp.runTool({"pw-cli", "ls", "Client"}, &out), 0);
        EXPECT_NE(out.find("WirePlumber"), std::string::npos) << out;
        ASSERT_TRUE(wp.setMetadata("default.video.source", R"({"name":"lumvex.test.wp"})")) << wp.error();
        ASSERT_EQ(wp.runTool({"pw-metadata", "-n", "default", "0", "default.video.source"}, &out), 0);
        EXPECT_NE(out.find("lumvex.test.wp"), std::string::npos) << out;
        // This process's own graph does not see the other graph's camera.
        EXPECT_EQ(graph().runTool({"pw-cli", "ls", "Node"}, &out), 0);
        EXPECT_EQ(out.find("lumvex.test.wp"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the graph left its runtime directory behind";
}

}  // namespace
