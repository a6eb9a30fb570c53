// lumvex-test-player: plays a known signal into a sink of the private test graph (e.g. the null sink the
// PipeWireGraph fixture makes when asked), as the machine's playback that an echo canceller takes as its
// reference.
//
// Usage: lumvex-test-player --target SINK_NODE_NAME [--name NODE_NAME] [--rate HZ] [--channels N]
//            [--frequency HZ] [--amplitude A]
//   Defaults: node name lumvex.test.player, 48000 Hz, 2 channels, 1000 Hz, amplitude 0.5.
//
// The signal is the test microphone's: channel c carries amplitude * sin(2 pi * frequency * (c + 1) * n /
// rate), n the frame's index since the start, continuous across blocks. The stream connects with
// PW_STREAM_FLAG_AUTOCONNECT and target.object = SINK_NODE_NAME, so a session manager links it; with none
// running (no WirePlumber client in the graph), the player links its own DSP ports (one per channel) to the sink's input ports of the same
// channel through the link-factory. The sink drives the graph. Prints "ready node=<id> serial=<serial>"
// once it is linked to the sink; ends on SIGTERM/SIGINT (exit 0) or when the daemon goes away (exit 3).

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Plays a generated sine into a named sink and reports when it is linked. Player::run sets up
// loop, core, registry and stream, then everything advances through callbacks. The registry fills
// maps of nodes, ports and links; the stream's first PAUSED state gives the node id and asks for a
// core sync; its reply leads to linking, or to waiting for the session manager's link; a second
// sync's reply prints the ready line. Audio is produced separately on the data thread, which
// shares none of those maps. Exit status 3 marks a lost daemon, 1 another failure, 2 bad
// arguments.
constexpr int kExitDaemonGone = 3;

struct Options {
    std::string name = "lumvex.test.player", target;
    uint32_t rate = 48000, channels = 2;
    double frequency = 1000.0, amplitude = 0.5;
};

// Being noreturn, it lets callers such as the value lambda and parseNumber go straight on to their
// normal return without a failure path.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "lumvex-test-player: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: lumvex-test-player --target SINK_NODE_NAME [--name NODE_NAME] [--rate HZ] [--channels N]\n"
                 "         [--frequency HZ] [--amplitude A]\n");
    std::exit(2);
}

double parseNumber(const std::string& text, const std::string& what, double lo, double hi) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Empty text needs its own test because strtod then stops at the terminator, as it does after
    // a good number. "48k" is refused since parsing stops at the k. The range test is written in
    // the negative so that "nan", which strtod accepts, is refused too.
    if (text.empty() || *end != '\0' || !(v >= lo && v <= hi)) usage("bad " + what + " '" + text + "'");
    return v;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Captures i by reference and moves it on, so the loop does not take the value for an
        // option. The value is taken as it stands: "--name --rate" sets the name to "--rate".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--name") o.name = value();
        else if (a == "--target") o.target = value();
        else if (a == "--rate") o.rate = static_cast<uint32_t>(parseNumber(value(), "rate", 8000, 384000));
        else if (a == "--channels") o.channels = static_cast<uint32_t>(parseNumber(value(), "channel count", 1, 2));
        else if (a == "--frequency") o.frequency = parseNumber(value(), "frequency", 1, 100000);
        else if (a == "--amplitude") o.amplitude = parseNumber(value(), "amplitude", 0, 1);
        else usage("unknown argument " + a);
    }
    // Catches both a missing --target and one given as an empty string.
    if (o.target.empty()) usage("--target is required");
    return o;
}

// What linkOrReport needs to pair ports. A property the registry did not give is stored as an
// empty string, or as node 0.
struct PortInfo {
    uint32_t node = 0;
    std::string direction, channel;
};

class Player {
public:
    explicit Player(Options options) : options_(std::move(options)) {}
    ~Player() {
        // Destroying the stream changes its state to unconnected; with this set first,
        // onStateChanged does not report that as a failure. After that, objects go before what
        // they depend on: proxies and stream, then core, context and loop.
        quitting_ = true;
        for (pw_proxy* link : links_) pw_proxy_destroy(link);
        if (stream_) pw_stream_destroy(stream_);
        if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        if (core_) pw_core_disconnect(core_);
        if (context_) pw_context_destroy(context_);
        if (loop_) pw_main_loop_destroy(loop_);
    }

    int run() {
        loop_ = pw_main_loop_new(nullptr);
        pw_loop* loop = pw_main_loop_get_loop(loop_);
        pw_loop_add_signal(loop, SIGINT, &Player::onSignal, this);
        // The loop delivers these as ordinary callbacks rather than in signal context, so onSignal
        // may call into PipeWire.
        pw_loop_add_signal(loop, SIGTERM, &Player::onSignal, this);
        context_ = pw_context_new(loop, nullptr, 0);
        if (!context_) return fail("cannot make a PipeWire context");
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) return fail(std::string("cannot connect to PipeWire: ") + std::strerror(errno));
        static const pw_core_events coreEvents = {
            .version = PW_VERSION_CORE_EVENTS, .done = &Player::onCoreDone, .error = &Player::onCoreError};
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = {.version = PW_VERSION_REGISTRY_EVENTS,
                                                          .global = &Player::onGlobal,
                                                          .global_remove = &Player::onGlobalRemove};
        // Events are dispatched only once the loop runs, so objects that already exist are still
        // announced to this listener.
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);

        // pw_stream_new takes ownership of these properties, so they are not freed here.
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                 PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_NAME, options_.name.c_str(),
                                                 PW_KEY_TARGET_OBJECT, options_.target.c_str(), nullptr);
        // Gives the stream one port per channel without a session manager; linkOrReport has
        // nothing to link from until such ports exist.
        pw_properties_set(props, "adapter.auto-port-config", "{ mode = dsp monitor = false position = preserve }");
        stream_ = pw_stream_new(core_, options_.name.c_str(), props);
        if (!stream_) return fail("cannot make the stream");
        // Static because the stream keeps a pointer to the table and still calls through it when
        // the destructor runs, after run() has returned.
        static const pw_stream_events streamEvents = {
            .version = PW_VERSION_STREAM_EVENTS,
            .state_changed = &Player::onStateChanged,
            .process = &Player::onProcess,
        };
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = options_.rate;
        info.channels = options_.channels;
        // These positions become the channel names of the ports, which linkOrReport compares with
        // the sink's. A mono player therefore needs a sink port marked MONO, not FL or FR.
        if (options_.channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        }
        // The format pod is built inside this buffer, so it has to stay in scope until
        // pw_stream_connect returns.
        uint8_t storage[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        const int res = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                       PW_STREAM_FLAG_MAP_BUFFERS |
                                                                       PW_STREAM_FLAG_RT_PROCESS),
                                          params, 1);
        if (res < 0) return fail(std::string("cannot connect the stream: ") + spa_strerror(res));
        // Blocks until onSignal, onCoreError or fail quits the loop; status_ is still 0 after a
        // signal alone.
        pw_main_loop_run(loop_);
        return status_;
    }

private:
    // Serves both phases: during setup run() returns the 1 directly, while from a callback the
    // loop is quit and run() returns status_.
    int fail(const std::string& why) {
        std::fprintf(stderr, "lumvex-test-player: %s\n", why.c_str());
        status_ = 1;
        if (loop_) pw_main_loop_quit(loop_);
        return 1;
    }

    // Runs on the data thread because of RT_PROCESS. It uses only the fixed options, the stream
    // and frame_, so it needs no lock; the registry maps belong to the main loop.
    void produce() {
        pw_buffer* b = pw_stream_dequeue_buffer(stream_);
        // With no free buffer frame_ stays put, so the sine later resumes at the very next sample.
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        // A dequeued buffer has to go back even when unusable, or the stream would run out of
        // buffers.
        if (!d.data) {
            pw_stream_queue_buffer(stream_, b);
            return;
        }
        const uint32_t stride = sizeof(float) * options_.channels;
        // Whole frames that fit, cut to what the graph asks for: 8192 bytes of stereo at 8 bytes a
        // frame hold 1024 frames, and a request of 256 yields 256. A request of 0 means no
        // suggestion, so the buffer is filled.
        uint32_t frames = d.maxsize / stride;
        if (b->requested) frames = std::min<uint32_t>(frames, static_cast<uint32_t>(b->requested));
        auto* out = static_cast<float*>(d.data);
        for (uint32_t i = 0; i < frames; i++, frame_++) {
            for (uint32_t c = 0; c < options_.channels; c++) {
                // Position in cycles since the start; removing the whole part keeps the sine's
                // argument small however long it plays. With the defaults, frame 12 is 0.25 cycles
                // on channel 0, giving 0.5, and 0.5 cycles on channel 1, giving about 0. Frame 60
                // is 1.25 cycles on channel 0, reduced to 0.25, so 0.5 again.
                const double cycles = options_.frequency * (c + 1) * static_cast<double>(frame_) / options_.rate;
                out[i * options_.channels + c] =
                    static_cast<float>(options_.amplitude * std::sin(2.0 * M_PI * (cycles - std::floor(cycles))));
            }
        }
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<int32_t>(stride);
        // In bytes, not frames: 256 stereo frames make 2048.
        d.chunk->size = frames * stride;
        pw_stream_queue_buffer(stream_, b);
    }

    // Links are made once both nodes' ports are known and nothing (a session manager) linked us yet.
    void maybeLink() {
        // PAUSED can be entered more than once; linkSync_ stays set after the first request, so
        // linking is started only once.
        if (nodeId_ == SPA_ID_INVALID || linkSync_ >= 0 || linked_) return;
        linkSync_ = pw_core_sync(core_, PW_ID_CORE, 0);  // see the whole registry first
    }
    // With a session manager, it links the stream; the player is ready once a link from it exists.
    void maybeReadyLinkedBySession() {
        // Reached from linkOrReport for links already known and from onGlobal for later ones; the
        // readySync_ test keeps a second link from starting another sync.
        if (!sessionManager_ || readyPrinted_ || readySync_ >= 0 || nodeId_ == SPA_ID_INVALID) return;
        for (const auto& [id, ends] : linkEnds_)
            if (ends.first == nodeId_) {
                linked_ = true;
                readySync_ = pw_core_sync(core_, PW_ID_CORE, 0);
                return;
            }
    }
    // Runs when the reply to linkSync_ arrives. Objects announced before that reply are in the
    // maps by then, so a missing target is an error and not something to wait for.
    void linkOrReport() {
        if (sessionManager_) {
            maybeReadyLinkedBySession();
            return;
        }
        uint32_t target = SPA_ID_INVALID;
        // If several nodes share the name, the highest id wins, since the map is walked in
        // ascending order: of 31 and 47, 47 is taken.
        for (const auto& [id, name] : nodeNames_)
            if (name == options_.target) target = id;
        if (target == SPA_ID_INVALID) {
            fail("no node named " + options_.target);
            return;
        }
        bool alreadyLinked = false;
        // A link that already leaves this node is enough; adding more could feed the sink the same
        // signal twice.
        for (const auto& [id, link] : linkEnds_) alreadyLinked = alreadyLinked || link.first == nodeId_;
        if (!alreadyLinked) {
            for (const auto& [outId, out] : ports_) {
                if (out.node != nodeId_ || out.direction != "out") continue;
                for (const auto& [inId, in] : ports_) {
                    if (in.node != target || in.direction != "in" || in.channel != out.channel) continue;
                    // Without lingering, the daemon drops the links when this client goes away.
                    pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
                    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", nodeId_);
                    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outId);
                    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", target);
                    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inId);
                    links_.push_back(static_cast<pw_proxy*>(pw_core_create_object(
                        core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0)));
                    // The call was given only the dict inside these properties, so they are still
                    // owned here.
                    pw_properties_free(props);
                }
            }
            if (links_.empty()) {
                fail("no ports of " + options_.target + " match the player's channels");
                return;
            }
        }
        linked_ = true;
        // The daemon handles requests in order, so the reply comes after it has processed the link
        // requests above.
        readySync_ = pw_core_sync(core_, PW_ID_CORE, 0);
    }

    static void onCoreDone(void* data, uint32_t id, int seq) {
        auto* self = static_cast<Player*>(data);
        if (id != PW_ID_CORE) return;
        // If a session manager's link arrived while this reply was pending, linked_ is already set
        // and the ready sync is under way, so linking is skipped.
        if (seq == self->linkSync_ && !self->linked_) self->linkOrReport();
        else if (seq == self->readySync_ && !self->readyPrinted_) {
            self->readyPrinted_ = true;
            std::printf("ready node=%u serial=%s\n", self->nodeId_, self->nodeNames_.count(self->nodeId_)
                                                                        ? self->serials_[self->nodeId_].c_str()
                                                                        : "0");
            std::fflush(stdout);
        }
    }
    static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Player*>(data);
        std::fprintf(stderr, "lumvex-test-player: error on object %u: %s (%s)\n", id, message, spa_strerror(res));
        // Errors on other objects are only printed. A broken pipe on the core means the connection
        // is gone; quitting_ is set first so that the stream's own disconnect does not replace
        // status 3 with 1.
        if (id == PW_ID_CORE && res == -EPIPE) {
            self->quitting_ = true;
            self->status_ = kExitDaemonGone;
            pw_main_loop_quit(self->loop_);
        }
    }
    static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
        auto* self = static_cast<Player*>(data);
        if (!props) return;
        auto get = [&](const char* key) {
            const char* v = spa_dict_lookup(props, key);
            return std::string(v ? v : "");
        };
        if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
            if (get(PW_KEY_APP_NAME) == "WirePlumber") self->sessionManager_ = true;
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            self->nodeNames_[id] = get(PW_KEY_NODE_NAME);
            self->serials_[id] = get(PW_KEY_OBJECT_SERIAL);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            self->ports_[id] = PortInfo{static_cast<uint32_t>(std::strtoul(get(PW_KEY_NODE_ID).c_str(), nullptr, 10)),
                                        get(PW_KEY_PORT_DIRECTION), get(PW_KEY_AUDIO_CHANNEL)};
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
            self->linkEnds_[id] = {static_cast<uint32_t>(std::strtoul(get(PW_KEY_LINK_OUTPUT_NODE).c_str(), nullptr, 10)),
                                   static_cast<uint32_t>(std::strtoul(get(PW_KEY_LINK_INPUT_NODE).c_str(), nullptr, 10))};
            // Before the link sync is requested a link is only recorded; linkOrReport looks
            // through the recorded ones later.
            if (self->linkSync_ >= 0) self->maybeReadyLinkedBySession();
        }
    }
    // The event carries an id but no type, so each map is tried; erasing an absent id does
    // nothing. Ids can be reused, and a stale entry could otherwise be taken for a live object.
    static void onGlobalRemove(void* data, uint32_t id) {
        auto* self = static_cast<Player*>(data);
        self->nodeNames_.erase(id);
        self->ports_.erase(id);
        self->linkEnds_.erase(id);
    }
    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Player*>(data);
        if (self->quitting_) return;
        switch (state) {
            case PW_STREAM_STATE_ERROR: self->fail(std::string("stream error: ") + (error ? error : "?")); break;
            case PW_STREAM_STATE_UNCONNECTED: self->fail("stream disconnected"); break;
            case PW_STREAM_STATE_PAUSED:
                // The daemon has given the node its id by this state; until then nodeId_ is
                // invalid and maybeLink does nothing.
                self->nodeId_ = pw_stream_get_node_id(self->stream_);
                self->maybeLink();
                break;
            default: break;
        }
    }
    static void onProcess(void* data) { static_cast<Player*>(data)->produce(); }
    static void onSignal(void* data, int) {
        auto* self = static_cast<Player*>(data);
        self->quitting_ = true;
        pw_main_loop_quit(self->loop_);
    }

    Options options_;
    pw_main_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook coreListener_{}, registryListener_{}, streamListener_{};
    // Proxies of the links made here, destroyed before the core disconnects; links made by a
    // session manager appear only in linkEnds_.
    std::vector<pw_proxy*> links_;
    int status_ = 0;
    bool quitting_ = false;
    uint32_t nodeId_ = SPA_ID_INVALID;
    std::map<uint32_t, std::string> nodeNames_, serials_;
    std::map<uint32_t, PortInfo> ports_;
    // Link id to its output node and input node, in that order.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> linkEnds_;
    // Sequence numbers that onCoreDone matches against replies; -1 means not requested yet.
    int linkSync_ = -1, readySync_ = -1;
    bool linked_ = false, readyPrinted_ = false, sessionManager_ = false;
    // 64 bits wide, as a 32-bit count at 48000 Hz would wrap after about 24.9 hours and break the
    // sine.
    uint64_t frame_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Parsed before pw_init, so bad arguments exit with nothing to tear down.
    Options options = parseOptions(argc, argv);
    pw_init(&argc, &argv);
    int status;
    {
        // The inner scope destroys the player, and its PipeWire objects with it, before pw_deinit.
        Player player(std::move(options));
        status = player.run();
    }
    pw_deinit();
    return status;
}
