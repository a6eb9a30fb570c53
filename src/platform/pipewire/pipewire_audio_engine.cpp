#include "platform/pipewire/pipewire_audio_engine.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "platform/log.h"
#include "platform/audio_converter.h"
#include "platform/echo_canceller.h"

namespace lumvex::platform::pipewire {
namespace {

constexpr int kPausedTimeoutMilliseconds = 2000;
constexpr int kStreamingTimeoutMilliseconds = 3000;
// Round trips to wait for ports that a node is still making.
constexpr int kPortAttempts = 50;
constexpr int kPortRetryMilliseconds = 10;
// Host times start afresh from the graph's clock when the frame count strays this far from it.
constexpr int64_t kResyncNanoseconds = 20'000'000;
// Blocks one cycle takes at most before it stamps them (a stall leaves several waiting).
constexpr uint32_t kBlocksPerCycle = 32;

int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The default (first) value of an integer property of a format, or 0.
int32_t intProperty(const spa_pod* format, uint32_t key) {
    const spa_pod_prop* prop = spa_pod_find_prop(format, nullptr, key);
    if (prop == nullptr) return 0;
    uint32_t count = 0, choice = 0;
    // This unwraps a choice: for a range or an enumeration the pointer lands on the default, which
    // leads the list, and a plain value counts as a list of one.
    const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
    int32_t result = 0;
    if (count == 0 || spa_pod_get_int(value, &result) < 0) return 0;
    return result;
}

// A format's rate: a single value, or the choice's default; but the graph's rate where the choice
// (a range or a list) offers it, so that the graph need not change its rate for this node.
uint32_t rateOf(const spa_pod* format, uint32_t graphRate) {
    const spa_pod_prop* prop = spa_pod_find_prop(format, nullptr, SPA_FORMAT_AUDIO_rate);
    if (prop == nullptr) return 0;
    uint32_t count = 0, choice = 0;
    const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
    int32_t first = 0;
    if (count == 0 || spa_pod_get_int(value, &first) < 0 || first <= 0) return 0;
    if (graphRate == 0 || count < 2 || SPA_POD_BODY_SIZE(value) != sizeof(int32_t)) return static_cast<uint32_t>(first);
    const auto* values = static_cast<const int32_t*>(SPA_POD_BODY_CONST(value));
    const auto rate = static_cast<int32_t>(graphRate);
    if (choice == SPA_CHOICE_Range && count >= 3 && values[1] <= rate && rate <= values[2]) return graphRate;
    if (choice == SPA_CHOICE_Enum) {
        for (uint32_t i = 1; i < count; ++i) {
            if (values[i] == rate) return graphRate;
        }
    }
    return static_cast<uint32_t>(first);
}

// Works like intProperty, but a missing property gives SPA_ID_INVALID, because 0 is itself an id.
uint32_t idProperty(const spa_pod* format, uint32_t key) {
    const spa_pod_prop* prop = spa_pod_find_prop(format, nullptr, key);
    if (prop == nullptr) return SPA_ID_INVALID;
    uint32_t count = 0, choice = 0;
    const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
    uint32_t result = SPA_ID_INVALID;
    if (count == 0 || spa_pod_get_id(value, &result) < 0) return SPA_ID_INVALID;
    return result;
}

uint32_t numberProperty(const GraphNode& node, const char* key) {
    const std::string text = node.property(key);
    if (text.empty()) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // The whole text must be a number: "48000" passes, while "48000 Hz" stops at the space and
    // gives 0. The upper bound also turns away a negative text, which strtoul wraps to a huge
    // value.
    return end != nullptr && *end == '\0' && value <= 1'000'000 ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

NodeAudioFormat nodeFormatOf(PipeWireConnection& connection, const GraphNode& node) {
    NodeAudioFormat found;
    // The format the node runs in, when it has one; else the first raw audio format it offers. Each
    // value may sit inside a Choice (None, Enum, Range): its default is taken. A format may leave the
    // rate out (the node follows the graph's rate).
    for (const uint32_t paramId : {SPA_PARAM_Format, SPA_PARAM_EnumFormat}) {
        for (const ParamBytes& bytes : connection.enumNodeParams(node.serial, paramId)) {
            if (bytes.size() < sizeof(spa_pod)) continue;
            const auto* pod = reinterpret_cast<const spa_pod*>(bytes.data());
            if (SPA_POD_SIZE(pod) > bytes.size() || !spa_pod_is_object_type(pod, SPA_TYPE_OBJECT_Format)) continue;
            if (idProperty(pod, SPA_FORMAT_mediaType) != SPA_MEDIA_TYPE_audio ||
                idProperty(pod, SPA_FORMAT_mediaSubtype) != SPA_MEDIA_SUBTYPE_raw) {
                continue;
            }
            const int32_t c = intProperty(pod, SPA_FORMAT_AUDIO_channels);
            if (c <= 0 || c > static_cast<int32_t>(kMaximumNodeChannels)) continue;
            found.channels = static_cast<uint32_t>(c);
            found.rate = rateOf(pod, connection.graphRate());
            found.positioned = false;
            if (const spa_pod_prop* prop = spa_pod_find_prop(pod, nullptr, SPA_FORMAT_AUDIO_position)) {
                uint32_t count = 0, choice = 0;
                const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
                if (count > 0 && spa_pod_is_array(value) &&
                    spa_pod_copy_array(value, SPA_TYPE_Id, found.positions.data(), kMaximumNodeChannels) == found.channels) {
                    found.positioned = true;
                }
            }
            break;
        }
        if (found.channels > 0) break;
    }
    // The node's own description of its hardware, once bound.
    const GraphNode bound = connection.nodeBySerial(node.serial).value_or(node);
    if (found.channels == 0) {
        const uint32_t c = numberProperty(bound, PW_KEY_AUDIO_CHANNELS);
        if (c <= kMaximumNodeChannels) found.channels = c;
    }
    if (found.rate == 0) found.rate = numberProperty(bound, PW_KEY_AUDIO_RATE);
    // A node that follows the graph runs at the graph's rate.
    if (found.rate == 0) found.rate = connection.graphRate();
    if (found.rate == 0 || found.channels == 0) return {};
    if (!found.positioned) {
        if (found.channels == 1) {
            found.positions[0] = SPA_AUDIO_CHANNEL_MONO;
        } else if (found.channels == 2) {
            found.positions[0] = SPA_AUDIO_CHANNEL_FL;
            found.positions[1] = SPA_AUDIO_CHANNEL_FR;
        } else {
            for (uint32_t i = 0; i < found.channels; ++i) found.positions[i] = SPA_AUDIO_CHANNEL_AUX0 + i;
        }
    }
    return found;
}

// Sets a flag that start reads when it sets up the capture, so a change after that does not reach
// a running engine. Turning it off succeeds in any state; turning it on needs a playback and a
// known input format.
bool PipeWireAudioInputNode::setVoiceProcessingEnabled(bool enabled, Error* error) {
    if (enabled && (!hasReference_ || format_.channelCount == 0)) {
        if (error != nullptr) error->description = "There is no playback to take as the echo reference";
        return false;
    }
    voiceProcessing_ = enabled;
    return true;
}

// No format is checked here, unlike on the input node, since this node is built without one.
bool PipeWireAudioOutputNode::setVoiceProcessingEnabled(bool enabled, Error* error) {
    if (enabled && !hasReference_) {
        if (error != nullptr) error->description = "There is no playback to take as the echo reference";
        return false;
    }
    voiceProcessing_ = enabled;
    return true;
}

struct PipeWireAudioEngine::Core : std::enable_shared_from_this<Core> {
    Core(std::optional<AudioInputTarget> t, NodeAudioFormat n, AudioFormat f,
         std::shared_ptr<PipeWireAudioInputNode> in)
        : target(std::move(t)), nodeFormat(n), format(f), input(std::move(in)) {
        frameFloats = format.channelCount;
        frameRate = format.sampleRate;
        if (frameFloats > 0) samples.assign(static_cast<size_t>(kRingSlots) * kMaximumBlockFrames * frameFloats, 0.0f);
        ring = samples.data();
        list.buffers.resize(1);
    }
    ~Core();

    bool start(Error* error);
    // The playback's monitor, captured for the canceller; false with the reason when it cannot be.
    bool startReference(bool managed, std::string* why);
    // With no session manager: the input's ports configured when it has none yet, and links made
    // port by port (intoOne: every output port into the input node's first port).
    bool configurePorts(std::string* why);
    bool linkPorts(uint32_t outputNode, uint32_t inputNode, bool intoOne, std::vector<pw_proxy*>& made,
                   std::vector<spa_hook>& listeners, std::string* why);
    void processReference();
    // The block in slot, through the canceller, into the cleaned block.
    void cancelEcho(const float* block, uint32_t frames);
    void stop();
    void destroyStream();
    void end();
    void run(std::shared_ptr<PipeWireSinkNode> sink);
    void process();
    void wakeAudioThread() {
        wake.fetch_add(1, std::memory_order_seq_cst);
        // A plain futex: the standard library's atomic wait spins and yields before it sleeps, which
        // costs CPU at every block for a waiter that is always asleep by then.
        if (sleeping.load(std::memory_order_seq_cst)) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wake), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }

    const std::optional<AudioInputTarget> target;
    const NodeAudioFormat nodeFormat;
    const AudioFormat format;
    const std::shared_ptr<PipeWireAudioInputNode> input;

    // What the real-time callback and the audio thread touch at every block, on a few cache lines of
    // their own: blocks come milliseconds apart, by when these lines have gone cold, so each line a
    // block touches costs a miss on each thread.
    alignas(64) pw_stream* stream = nullptr;  // made and destroyed under the connection's lock
    decltype(&::pw_stream_dequeue_buffer) dequeueBuffer = nullptr;
    decltype(&::pw_stream_queue_buffer) queueBuffer = nullptr;
    decltype(&::pw_stream_get_time_n) streamTime = nullptr;
    float* ring = nullptr;  // the ring's samples (samples.data())
    double frameRate = 0;   // the format's
    uint32_t frameFloats = 0;
    std::atomic<bool> armed{false}, stopping{false}, ended{false};
    std::atomic<PipeWireSinkNode*> rtSink{nullptr};
    // Real-time thread only: the host-time anchor and the frames captured since.
    int64_t anchor = 0;
    uint64_t framesSinceAnchor = 0;
    bool anchored = false;
    std::unique_ptr<EchoCanceller> canceller;  // voice processing's, made at start when it is on
    // The ring's positions, written by the real-time thread, and by the audio thread.
    alignas(64) std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint32_t> wake{0};
    alignas(64) std::atomic<uint64_t> read{0};
    std::atomic<bool> sleeping{false};  // the audio thread is in (or about to enter) its futex wait
    AudioBufferList list;               // the audio thread's, pointing into the ring
    struct Slot {
        uint32_t frames = 0;
        uint64_t hostTime = 0;
    };
    alignas(64) Slot slots[kRingSlots];

    // Voice processing, made at start when it is on.
    pw_stream* reference = nullptr;
    spa_hook referenceListener{};
    std::vector<pw_proxy*> referenceLinks;
    std::vector<spa_hook> referenceLinkListeners;
    std::vector<float> referenceRing;  // written by the real-time thread, read by the audio thread
    // Both counters only grow. Their difference is the playback in hand, and a counter modulo the
    // ring's size is the place in the ring.
    std::atomic<uint64_t> referenceWritten{0}, referenceRead{0};
    std::atomic<bool> referenceArmed{false};  // the reference's set-up is seen by its callback
    // Four stages of one block: mono capture gathering into a step, the playback for that step,
    // cleaned mono waiting for delivery, and the block spread over the channels again.
    std::vector<float> staged, stagedReference, cleaned, delivered;  // the audio thread's
    size_t stagedFrames = 0, cleanedFrames = 0;

    // PipeWire objects (and the stream above): made and destroyed under the connection's lock.
    spa_hook streamListener{};
    std::vector<pw_proxy*> links;
    std::vector<spa_hook> linkListeners;
    std::atomic<bool> linkFailed{false};
    // PipeWire numbers its states in order, with the error lowest and streaming above paused, so a
    // test for at least paused also accepts a stream that has gone further.
    pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
    std::string error;
    uint64_t watch = 0;

    // The ring: written by the real-time thread, read by the audio thread.
    std::vector<float> samples;

    std::mutex mutex;  // guards the fields below
    std::vector<AudioNodeRef> attached;
    std::shared_ptr<PipeWireSinkNode> sink;
    std::function<void()> lostHandler;
    std::thread thread;
    // Stored by the audio thread itself, so that stop can tell when it is called from there.
    std::atomic<std::thread::id> audioThread{};

    std::atomic<bool> started{false};
    std::mutex stopMutex;  // serialises stops, so every stop returns only after the join
};

PipeWireAudioEngine::Core::~Core() {
    if (thread.joinable()) {
        // The last reference may be dropped by the audio thread, whose closure holds one, and a
        // thread cannot join itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    destroyStream();
}

// Releases the PipeWire objects under the connection's lock. Each pointer, list and watch is
// cleared as it goes, so stop and the destructor can both call this and the second call finds
// nothing left. Without a target nothing was ever made.
void PipeWireAudioEngine::Core::destroyStream() {
    if (!target) return;
    PipeWireConnection& c = *target->connection;
    PipeWireConnection::Lock lock(c);
    const PipeWireLibrary& pw = c.pw();
    if (watch != 0) c.unwatch(watch);
    watch = 0;
    // Counts the links and not the listeners: the listeners are sized for every channel up front,
    // while a start that failed half-way has fewer links. The hook goes before its proxy, so no
    // callback can reach this object from a proxy being destroyed.
    for (size_t i = 0; i < links.size(); ++i) {
        spa_hook_remove(&linkListeners[i]);
        pw.proxy_destroy(links[i]);
    }
    links.clear();
    for (size_t i = 0; i < referenceLinks.size(); ++i) {
        spa_hook_remove(&referenceLinkListeners[i]);
        pw.proxy_destroy(referenceLinks[i]);
    }
    referenceLinks.clear();
    if (reference != nullptr) {
        pw.stream_disconnect(reference);
        spa_hook_remove(&referenceListener);
        pw.stream_destroy(reference);
        reference = nullptr;
    }
    if (stream != nullptr) {
        pw.stream_disconnect(stream);
        spa_hook_remove(&streamListener);
        pw.stream_destroy(stream);
        stream = nullptr;
    }
}

// Marks the input as lost and leaves the telling to the audio thread. The lost handler is
// therefore not called from a PipeWire callback. The flag is set before the wake-up, so the woken
// thread sees it.
void PipeWireAudioEngine::Core::end() {
    ended = true;
    wakeAudioThread();
}

bool PipeWireAudioEngine::Core::start(Error* err) {
    auto fail = [&](const std::string& why) {
        if (err != nullptr) err->description = why;
        return false;
    };
    if (!target || format.channelCount == 0) return fail("There is no audio input");
    std::lock_guard stopGuard(stopMutex);
    if (started) return !ended && !stopping;
    std::shared_ptr<PipeWireSinkNode> receiver;
    {
        std::lock_guard guard(mutex);
        receiver = sink;
    }
    PipeWireConnection& c = *target->connection;
    const PipeWireLibrary& pw = c.pw();
    {
        PipeWireConnection::Lock lock(c);
        if (!c.alive() || !c.nodeBySerial(target->node.serial)) return fail("The audio input is no longer connected");
        // A session manager configures the input's ports and links streams that name their target;
        // without one the library does both itself.
        const bool managed = c.hasSessionManager();
        std::string why;
        if (!managed && !configurePorts(&why)) return fail(why);
        // The echo reference runs before the microphone does, so that no block waits for its set-up.
        if (input->isVoiceProcessingEnabled() && !startReference(managed, &why)) {
            logFormat("Lumvex Error: AudioDevice %s failed to capture the echo reference: %s", target->uid.c_str(),
                      why.c_str());
            input->voiceProcessingFailed();
            canceller.reset();
        }
        const uint32_t rate = static_cast<uint32_t>(format.sampleRate);
        pw_properties* props = pw.properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_NODE_NAME,
                                                 "lumvex.microphone", PW_KEY_NODE_DESCRIPTION, "Lumvex microphone",
                                                 // The device's converter does the one conversion.
                                                 PW_KEY_STREAM_DONT_REMIX, "true", "resample.disable", "true",
                                                 // One port per channel, as the input's own, linked below.
                                                 "adapter.auto-port-config",
                                                 "{ mode = dsp monitor = false position = preserve }", nullptr);
        pw.properties_setf(props, PW_KEY_NODE_RATE, "1/%u", rate);
        if (managed) pw.properties_setf(props, PW_KEY_TARGET_OBJECT, "%llu", static_cast<unsigned long long>(target->node.serial));
        stream = pw.stream_new(c.core(), "Lumvex microphone", props);
        if (stream == nullptr) return fail("The capture stream could not be made");
        dequeueBuffer = pw.stream_dequeue_buffer;
        queueBuffer = pw.stream_queue_buffer;
        streamTime = pw.stream_get_time_n;
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void* data, pw_stream_state, pw_stream_state s, const char* message) {
                auto* self = static_cast<Core*>(data);
                self->state = s;
                if (s == PW_STREAM_STATE_ERROR && message != nullptr && self->error.empty()) self->error = message;
                if (self->started && (s == PW_STREAM_STATE_ERROR || s == PW_STREAM_STATE_UNCONNECTED)) self->end();
                self->target->connection->signal();
            };
            e.process = [](void* data) { static_cast<Core*>(data)->process(); };
            return e;
        }();
        pw.stream_add_listener(stream, &streamListener, &events, this);

        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = rate;
        info.channels = format.channelCount;
        // The input's own positions, so that its ports and ours pair by channel.
        for (uint32_t i = 0; i < info.channels; ++i) info.position[i] = nodeFormat.positions[i];
        uint8_t storage[1024];
        spa_pod_builder b;
        spa_pod_builder_init(&b, storage, sizeof(storage));
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        rtSink.store(receiver.get(), std::memory_order_relaxed);
        armed.store(true, std::memory_order_release);
        auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_DONT_RECONNECT);
        if (managed) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_AUTOCONNECT);
        if (pw.stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
            return fail("The capture stream could not connect");
        }
        c.waitFor([&] { return state == PW_STREAM_STATE_ERROR || state >= PW_STREAM_STATE_PAUSED; },
                  kPausedTimeoutMilliseconds);
        const uint32_t nodeId = pw.stream_get_node_id(stream);
        if (state < PW_STREAM_STATE_PAUSED || nodeId == SPA_ID_INVALID) {
            return fail(error.empty() ? "The capture stream was not accepted" : error);
        }
        if (!managed && !linkPorts(target->node.id, nodeId, false, links, linkListeners, &why)) return fail(why);
        const bool streaming = c.waitFor(
            [&] { return state == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_ERROR || linkFailed; },
            kStreamingTimeoutMilliseconds);
        if (!streaming || state != PW_STREAM_STATE_STREAMING) {
            return fail(!error.empty() ? error : "The audio input did not start streaming");
        }
        watch = c.watchNode(target->node.serial, [this] { end(); });
        if (!c.nodeBySerial(target->node.serial) || !c.alive()) end();
        started = true;
    }
    thread = std::thread([self = shared_from_this(), receiver] { self->run(receiver); });
    return true;
}

bool PipeWireAudioEngine::Core::configurePorts(std::string* why) {
    // Under the connection's lock. An input made by an adapter (a loopback, echo-cancel or filter-chain
    // source; a device node) has no ports until its port configuration is set: with no session manager
    // to set it, the library sets it as one would, one 32-bit float port per channel.
    PipeWireConnection& c = *target->connection;
    if (!c.ports(target->node.id, true).empty()) return true;
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = static_cast<uint32_t>(format.sampleRate);
    info.channels = format.channelCount;
    for (uint32_t i = 0; i < info.channels; ++i) info.position[i] = nodeFormat.positions[i];
    uint8_t storage[2048];
    spa_pod_builder b;
    spa_pod_builder_init(&b, storage, sizeof(storage));
    spa_pod_frame frame;
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_ParamPortConfig, SPA_PARAM_PortConfig);
    spa_pod_builder_prop(&b, SPA_PARAM_PORT_CONFIG_direction, 0);
    spa_pod_builder_id(&b, SPA_DIRECTION_OUTPUT);
    spa_pod_builder_prop(&b, SPA_PARAM_PORT_CONFIG_mode, 0);
    spa_pod_builder_id(&b, SPA_PARAM_PORT_CONFIG_MODE_dsp);
    spa_pod_builder_prop(&b, SPA_PARAM_PORT_CONFIG_monitor, 0);
    spa_pod_builder_bool(&b, false);
    spa_pod_builder_prop(&b, SPA_PARAM_PORT_CONFIG_format, 0);
    spa_format_audio_raw_build(&b, SPA_PARAM_Format, &info);
    const auto* config = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
    if (config == nullptr) {
        *why = "The audio input's port configuration could not be made";
        return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(config);
    // Not waited for with a round trip: the daemon answered the next sync only after 2 s here (PipeWire
    // 0.3.65, a loopback module's source), while the node's ports came within milliseconds.
    c.setNodeParam(target->node.serial, SPA_PARAM_PortConfig, ParamBytes(bytes, bytes + SPA_POD_SIZE(config)), false);
    // The node makes its ports once it has taken the configuration; the registry tells of them.
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        if (!c.ports(target->node.id, true).empty()) return true;
        c.waitFor([] { return false; }, kPortRetryMilliseconds);
    }
    *why = "The audio input has no ports: no session manager has configured it, and it took no port configuration";
    return false;
}

bool PipeWireAudioEngine::Core::linkPorts(uint32_t outputNode, uint32_t inputNode, bool intoOne,
                                          std::vector<pw_proxy*>& made, std::vector<spa_hook>& listeners,
                                          std::string* why) {
    // Under the connection's lock. The ports are named, not left to the link factory, which takes the
    // first free port of each node (a port that another consumer already reads is not free, so two
    // microphones of one input, or an input already in use, would pair the wrong channels).
    PipeWireConnection& c = *target->connection;
    std::vector<GraphNode> ours;
    for (int attempt = 0; attempt < kPortAttempts && ours.empty(); ++attempt) {
        c.roundTrip(kPausedTimeoutMilliseconds);
        ours = c.ports(inputNode, false);
    }
    std::vector<GraphNode> theirs;
    for (GraphNode& port : c.ports(outputNode, true)) {
        // A source's monitor ports are not its channels; a sink's output ports are all monitors.
        if (!intoOne && port.property(PW_KEY_PORT_MONITOR) == "true") continue;
        theirs.push_back(std::move(port));
    }
    if (ours.empty() || theirs.empty()) {
        *why = "The audio input could not be linked: its ports or the capture stream's are missing";
        return false;
    }
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // output port id, input port id
    if (intoOne) {
        for (const GraphNode& port : theirs) pairs.emplace_back(port.id, ours.front().id);
    } else {
        for (size_t i = 0; i < ours.size(); ++i) {
            // The input's port of the same channel, else the one in the same place.
            const std::string channel = ours[i].property(PW_KEY_AUDIO_CHANNEL);
            const GraphNode* match = nullptr;
            for (const GraphNode& port : theirs) {
                if (!channel.empty() && port.property(PW_KEY_AUDIO_CHANNEL) == channel) match = &port;
            }
            if (match == nullptr && i < theirs.size()) match = &theirs[i];
            if (match != nullptr) pairs.emplace_back(match->id, ours[i].id);
        }
    }
    static const pw_proxy_events linkEvents = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.error = [](void* data, int, int, const char* message) {
            auto* self = static_cast<Core*>(data);
            if (self->error.empty() && message != nullptr) self->error = message;
            self->linkFailed = true;
            self->target->connection->signal();
        };
        return e;
    }();
    const std::string outputId = std::to_string(outputNode), inputId = std::to_string(inputNode);
    made.reserve(pairs.size());
    listeners.resize(pairs.size());  // never resized again: the hooks stay where they are
    for (const auto& [from, to] : pairs) {
        const std::string outputPort = std::to_string(from), inputPort = std::to_string(to);
        spa_dict_item items[] = {
            {PW_KEY_LINK_OUTPUT_NODE, outputId.c_str()}, {PW_KEY_LINK_OUTPUT_PORT, outputPort.c_str()},
            {PW_KEY_LINK_INPUT_NODE, inputId.c_str()}, {PW_KEY_LINK_INPUT_PORT, inputPort.c_str()},
            {PW_KEY_OBJECT_LINGER, "false"},
        };
        spa_dict dict{0, 5, items};
        auto* link = static_cast<pw_proxy*>(
            pw_core_create_object(c.core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0));
        if (link == nullptr) {
            *why = "The audio input could not be linked";
            return false;
        }
        c.pw().proxy_add_listener(link, &listeners[made.size()], &linkEvents, this);
        made.push_back(link);
    }
    // Every link named its ports: one round trip sees them all made.
    c.roundTrip(kPausedTimeoutMilliseconds);
    return true;
}

void PipeWireAudioEngine::Core::process() {
    if (!armed.load(std::memory_order_acquire)) return;
    const double r = frameRate;
    const auto duration = [r](uint64_t n) {
        return static_cast<int64_t>(static_cast<double>(n) * 1e9 / r);
    };
    for (;;) {
        // Every block waiting now is taken first (after a stall several are), so that each is stamped
        // back from this cycle by the frames that follow it, not as if it had just arrived.
        pw_buffer* taken[kBlocksPerCycle];
        uint32_t frames[kBlocksPerCycle];
        const float* data[kBlocksPerCycle];
        uint32_t count = 0;
        uint64_t waiting = 0;
        while (count < kBlocksPerCycle) {
            pw_buffer* b = dequeueBuffer(stream);
            if (b == nullptr) break;
            frames[count] = 0;
            data[count] = nullptr;
            spa_buffer* buffer = b->buffer;
            if (buffer->n_datas > 0 && buffer->datas[0].data != nullptr && buffer->datas[0].chunk != nullptr) {
                const spa_data& d = buffer->datas[0];
                const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
                const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
                frames[count] = std::min<uint32_t>(size / (frameFloats * sizeof(float)), kMaximumBlockFrames);
                data[count] = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
            }
            waiting += frames[count];
            taken[count++] = b;
        }
        if (count == 0) return;
        int64_t now = 0;
        if (waiting > 0) {
            pw_time time{};
            if (streamTime(stream, &time, sizeof(time)) == 0 && time.now > 0) {
                now = time.now;
            } else {
                now = monotonicNanoseconds();
            }
        }
        const bool taking = !stopping.load(std::memory_order_relaxed) && !ended.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < count; ++i) {
            if (frames[i] > 0 && taking) {
                // The last block's first frame was captured one block's length before the cycle began;
                // each earlier one, its own length and those of the blocks after it.
                const int64_t measured = now - duration(waiting);
                int64_t stamp = anchor + duration(framesSinceAnchor);
                if (!anchored || std::llabs(measured - stamp) > kResyncNanoseconds) {
                    // A fresh start never goes before the end of the block already stamped.
                    anchor = anchored ? std::max(measured, stamp) : measured;
                    framesSinceAnchor = 0;
                    anchored = true;
                    stamp = anchor;
                }
                framesSinceAnchor += frames[i];

                const uint64_t w = written.load(std::memory_order_relaxed);
                if (w - read.load(std::memory_order_acquire) >= kRingSlots) {
                    dropped.fetch_add(1, std::memory_order_relaxed);
                    if (PipeWireSinkNode* s = rtSink.load(std::memory_order_relaxed)) s->sinkDidDropBlock(frames[i]);
                } else {
                    const size_t index = w % kRingSlots;
                    std::copy_n(data[i], static_cast<size_t>(frames[i]) * frameFloats,
                                ring + index * kMaximumBlockFrames * frameFloats);
                    slots[index].frames = frames[i];
                    slots[index].hostTime = static_cast<uint64_t>(stamp);
                    written.store(w + 1, std::memory_order_release);
                }
            }
            waiting -= frames[i];
            queueBuffer(stream, taken[i]);
        }
        wakeAudioThread();
        if (count < kBlocksPerCycle) return;
    }
}

bool PipeWireAudioEngine::Core::startReference(bool managed, std::string* why) {
    // Under the connection's lock, from start.
    PipeWireConnection& c = *target->connection;
    const PipeWireLibrary& pw = c.pw();
    const GraphNode& playback = *target->playback;
    if (!c.nodeBySerial(playback.serial)) {
        *why = "the playback device is gone";
        return false;
    }
    canceller = makeEchoCanceller(EchoCancellerKind::Speex, format.sampleRate);
    if (!canceller) {
        *why = "the echo canceller could not be made";
        return false;
    }
    const size_t step = canceller->frameSize();
    const auto rate = static_cast<uint32_t>(format.sampleRate);
    // A second of playback in hand; the blocks of one capture and a step on either side.
    referenceRing.assign(rate, 0.0f);
    staged.assign(kMaximumBlockFrames + step, 0.0f);
    stagedReference.assign(step, 0.0f);
    cleaned.assign(kMaximumBlockFrames + 2 * step, 0.0f);
    delivered.assign(static_cast<size_t>(kMaximumBlockFrames) * frameFloats, 0.0f);
    // The cleaned voice runs one step behind what was heard, so every block is whole.
    cleanedFrames = step;
    stagedFrames = 0;

    pw_properties* props = pw.properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_NODE_NAME, "lumvex.echo-reference", PW_KEY_NODE_DESCRIPTION,
                                             "Lumvex echo reference", PW_KEY_STREAM_CAPTURE_SINK, "true",
                                             "adapter.auto-port-config",
                                             "{ mode = dsp monitor = false position = preserve }", nullptr);
    if (managed) pw.properties_setf(props, PW_KEY_TARGET_OBJECT, "%llu", static_cast<unsigned long long>(playback.serial));
    reference = pw.stream_new(c.core(), "Lumvex echo reference", props);
    if (reference == nullptr) {
        *why = "the reference stream could not be made";
        return false;
    }
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        // Start waits for the reference's state: each change wakes it.
        e.state_changed = [](void* data, pw_stream_state, pw_stream_state, const char*) {
            static_cast<Core*>(data)->target->connection->signal();
        };
        e.process = [](void* data) { static_cast<Core*>(data)->processReference(); };
        return e;
    }();
    pw.stream_add_listener(reference, &referenceListener, &events, this);
    referenceArmed.store(true, std::memory_order_release);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    uint8_t storage[1024];
    spa_pod_builder b;
    spa_pod_builder_init(&b, storage, sizeof(storage));
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_MAP_BUFFERS |
                                              PW_STREAM_FLAG_DONT_RECONNECT);
    if (managed) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_AUTOCONNECT);
    if (pw.stream_connect(reference, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
        *why = "the reference stream could not connect";
        return false;
    }
    pw_stream_state referenceState = PW_STREAM_STATE_UNCONNECTED;
    c.waitFor(
        [&] {
            referenceState = pw.stream_get_state(reference, nullptr);
            return referenceState == PW_STREAM_STATE_ERROR || referenceState >= PW_STREAM_STATE_PAUSED;
        },
        kPausedTimeoutMilliseconds);
    const uint32_t nodeId = pw.stream_get_node_id(reference);
    if (referenceState < PW_STREAM_STATE_PAUSED || nodeId == SPA_ID_INVALID) {
        *why = "the reference stream was not accepted";
        return false;
    }
    // A session manager links the sink's monitor to the reference itself; else every monitor port of
    // the sink goes into the reference's one port, mixed there.
    if (!managed && !linkPorts(playback.id, nodeId, true, referenceLinks, referenceLinkListeners, why)) {
        *why = "the playback could not be linked";
        return false;
    }
    return true;
}

// The writing side of the reference ring, on the real-time thread. It shares nothing with the
// reader but the ring and its two counters, so it needs no lock.
void PipeWireAudioEngine::Core::processReference() {
    if (!referenceArmed.load(std::memory_order_acquire)) return;
    const PipeWireLibrary& pw = target->connection->pw();
    while (pw_buffer* b = pw.stream_dequeue_buffer(reference)) {
        spa_buffer* buffer = b->buffer;
        if (buffer->n_datas > 0 && buffer->datas[0].data != nullptr && buffer->datas[0].chunk != nullptr) {
            const spa_data& d = buffer->datas[0];
            const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const uint32_t frames = std::min(d.chunk->size, d.maxsize - offset) / sizeof(float);
            const auto* data = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
            const uint64_t w = referenceWritten.load(std::memory_order_relaxed);
            // With a ring of 48000, 50000 written and 48000 read leave 2000 in hand and room for
            // 46000; the next frame goes to place 50000 % 48000 = 2000.
            const uint64_t room = referenceRing.size() - (w - referenceRead.load(std::memory_order_acquire));
            const uint64_t n = std::min<uint64_t>(frames, room);  // playback that does not fit is let go
            for (uint64_t i = 0; i < n; ++i) referenceRing[(w + i) % referenceRing.size()] = data[i];
            referenceWritten.store(w + n, std::memory_order_release);
        }
        pw.stream_queue_buffer(reference, b);
    }
}

// Runs one captured block through the canceller. Blocks and steps differ in length, so mono frames
// gather in staged until a step is full, its result joins cleaned, and the block is then filled
// from the front of cleaned. Leftovers on both sides wait for the next call, so blocks must come
// in capture order.
void PipeWireAudioEngine::Core::cancelEcho(const float* block, uint32_t frames) {
    const size_t step = canceller->frameSize();
    const size_t size = referenceRing.size();
    // Playback heard long ago is of no use: at most a tenth of a second more than this block is kept,
    // so the canceller's 200 ms filter spans the echo path.
    const uint64_t w = referenceWritten.load(std::memory_order_acquire);
    uint64_t r = referenceRead.load(std::memory_order_relaxed);
    const uint64_t keep = frames + static_cast<uint64_t>(format.sampleRate / 10);
    // With a block of 1024 at 48000 the limit is 1024 + 4800 = 5824 frames. If 6000 are waiting,
    // the reader jumps ahead until just the newest 1024 remain.
    if (w - r > keep) r = w - frames;
    // The channels are averaged, not summed, so samples within [-1, 1] stay within it.
    const float scale = 1.0f / static_cast<float>(format.channelCount);
    for (uint32_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (uint32_t ch = 0; ch < format.channelCount; ++ch) sum += block[i * format.channelCount + ch];
        staged[stagedFrames++] = sum * scale;
        if (stagedFrames < step) continue;
        // Where the playback has run out, silence stands in for it, and the reader then stops at w
        // instead of passing it.
        for (size_t k = 0; k < step; ++k) stagedReference[k] = r + k < w ? referenceRing[(r + k) % size] : 0.0f;
        r = std::min<uint64_t>(r + step, w);
        canceller->process(staged.data(), stagedReference.data(), cleaned.data() + cleanedFrames);
        cleanedFrames += step;
        stagedFrames = 0;
    }
    // Release order hands the room back to the real-time thread only after these frames have been
    // read.
    referenceRead.store(r, std::memory_order_release);
    // The oldest frames of the cleaned voice make the block, given to every channel.
    for (uint32_t i = 0; i < frames; ++i) {
        const float v = i < cleanedFrames ? cleaned[i] : 0.0f;
        for (uint32_t ch = 0; ch < format.channelCount; ++ch) delivered[i * format.channelCount + ch] = v;
    }
    const size_t used = std::min<size_t>(frames, cleanedFrames);
    // Moves the rest to the front. The ranges may overlap, which a forward copy allows because the
    // destination lies before the source.
    std::copy(cleaned.begin() + static_cast<std::ptrdiff_t>(used),
              cleaned.begin() + static_cast<std::ptrdiff_t>(cleanedFrames), cleaned.begin());
    cleanedFrames -= used;
}

void PipeWireAudioEngine::Core::run(std::shared_ptr<PipeWireSinkNode> receiver) {
    audioThread.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), "lumvex-audio");
    const std::string uid = target->uid;
    uint64_t seenDrops = 0;
    bool stalled = false;
    for (;;) {
        const uint32_t seen = wake.load(std::memory_order_acquire);
        for (uint64_t r = read.load(std::memory_order_relaxed); r < written.load(std::memory_order_acquire); ++r) {
            if (stopping.load()) return;
            const size_t index = r % kRingSlots;
            const Slot slot = slots[index];
            float* block = ring + index * kMaximumBlockFrames * frameFloats;
            if (canceller) {
                cancelEcho(block, slot.frames);
                block = delivered.data();
            }
            list.buffers[0] = {frameFloats, static_cast<uint32_t>(slot.frames * frameFloats * sizeof(float)), block};
            AudioTimeStamp stamp;
            stamp.hostTime = slot.hostTime;
            if (receiver) receiver->receive(&stamp, slot.frames, &list);
            read.store(r + 1, std::memory_order_release);
            const uint64_t drops = dropped.load(std::memory_order_relaxed);
            if (drops != seenDrops) {
                if (!stalled) {
                    logFormat("Lumvex Error: AudioDevice %s dropped audio blocks that the audio handler was too slow "
                              "to take",
                              uid.c_str());
                }
                stalled = true;
                seenDrops = drops;
            } else {
                stalled = false;
            }
        }
        if (stopping.load()) return;
        if (ended.load()) {
            std::function<void()> lost;
            {
                std::lock_guard guard(mutex);
                if (!stopping.load()) lost = std::move(lostHandler);
                lostHandler = nullptr;
            }
            if (lost) lost();
            // What the session held for its input (its streams and links, the rings, the canceller)
            // goes now, at the unplug, not when the host next stops or starts the microphone. Once
            // the streams are destroyed no callback of theirs runs, so the rings can go too.
            destroyStream();
            ring = nullptr;
            for (std::vector<float>* v : {&samples, &referenceRing, &staged, &stagedReference, &cleaned, &delivered}) {
                std::vector<float>().swap(*v);
            }
            canceller.reset();
            return;
        }
        sleeping.store(true, std::memory_order_seq_cst);
        if (wake.load(std::memory_order_seq_cst) == seen) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wake), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        }
        sleeping.store(false, std::memory_order_relaxed);
    }
}

// Ends the thread and releases the stream; a repeated call finds neither. From another thread it
// returns after the join, so no sink call follows it. From the audio thread, inside a sink or lost
// handler, it detaches instead, and run returns once that call is over.
void PipeWireAudioEngine::Core::stop() {
    const bool onAudioThread = audioThread.load() == std::this_thread::get_id();
    // The audio thread never waits for a joiner: it is the one joined.
    std::unique_lock<std::mutex> serialised(stopMutex, std::defer_lock);
    if (!onAudioThread) serialised.lock();
    std::thread joining;
    {
        std::lock_guard guard(mutex);
        stopping = true;
        lostHandler = nullptr;
        if (thread.joinable()) {
            if (onAudioThread) {
                thread.detach();
            } else {
                // The thread is moved out and joined after the mutex is released: run may need
                // that mutex to take the lost handler, and a join under it would deadlock.
                joining = std::move(thread);
            }
        }
    }
    wakeAudioThread();
    if (joining.joinable()) joining.join();
    // After a join, the audio thread can no longer be at work while the stream and links are
    // destroyed.
    destroyStream();
}

PipeWireAudioEngine::PipeWireAudioEngine(std::optional<AudioInputTarget> target) {
    NodeAudioFormat node;
    if (target) node = nodeFormatOf(*target->connection, target->node);
    const AudioFormat format = node.channels > 0 && node.channels <= kAudioConverterMaximumChannelCount
                                   ? AudioFormat::float32(static_cast<double>(node.rate), node.channels, true)
                                   : AudioFormat::float32(0, 0, true);
    const bool hasReference = target && target->playback;
    input_ = std::make_shared<PipeWireAudioInputNode>(format, hasReference);
    output_ = std::make_shared<PipeWireAudioOutputNode>(hasReference);
    core_ = std::make_shared<Core>(std::move(target), node, format, input_);
}

// When the audio thread itself destroys the engine, the core lives on through the thread's own
// reference until run returns.
PipeWireAudioEngine::~PipeWireAudioEngine() { core_->stop(); }

// A null node and one already attached are ignored, so the list holds each node once.
void PipeWireAudioEngine::attachNode(const AudioNodeRef& node) {
    if (!node) return;
    std::lock_guard guard(core_->mutex);
    auto& attached = core_->attached;
    if (std::find(attached.begin(), attached.end(), node) == attached.end()) attached.push_back(node);
}

// Does nothing unless the source is this engine's input and the destination is a PipeWire sink
// node attached before. The given format is not used; blocks arrive in the input's own format.
void PipeWireAudioEngine::connect(const AudioNodeRef& source, const AudioNodeRef& destination, const AudioFormat*) {
    auto sink = std::dynamic_pointer_cast<PipeWireSinkNode>(destination);
    if (source != input_ || !sink) return;
    std::lock_guard guard(core_->mutex);
    auto& attached = core_->attached;
    if (std::find(attached.begin(), attached.end(), destination) == attached.end()) return;
    core_->sink = std::move(sink);
}

bool PipeWireAudioEngine::startAndReturnError(Error* error) { return core_->start(error); }
void PipeWireAudioEngine::stop() { core_->stop(); }

bool PipeWireAudioEngine::isRunning() const {
    return core_->started.load() && !core_->ended.load() && !core_->stopping.load();
}

void PipeWireAudioEngine::disconnectNodeOutput(const AudioNodeRef& node) {
    if (node != input_) return;
    // Declared before the guard so that it is destroyed after the unlock: if this was the last
    // reference, the sink's destructor runs without the mutex. A running audio thread keeps its
    // own reference and goes on delivering.
    std::shared_ptr<PipeWireSinkNode> released;
    std::lock_guard guard(core_->mutex);
    released = std::move(core_->sink);
}

// A handler set after the loss has been reported is not called, since the audio thread has ended
// by then.
void PipeWireAudioEngine::setInputLostHandler(std::function<void()> handler) {
    std::lock_guard guard(core_->mutex);
    core_->lostHandler = std::move(handler);
}

}  // namespace lumvex::platform::pipewire
