// lumvex-test-microphone: a pw_stream Audio/Source that stands in for a microphone in the private test graph.
//
// Usage: lumvex-test-microphone --name NODE_NAME [--description TEXT] [--nick TEXT] [--rate HZ]
//            [--channels N] [--bus usb|bluetooth|pci] [--form-factor TEXT] [--frequency HZ]
//            [--amplitude A] [--block FRAMES] [--format f32|f32p|s16|s24_32|s32]
//   Defaults: 48000 Hz, 1 channel, 440 Hz, amplitude 0.5, blocks of 1024 frames (the graph's quantum is
//   forced to the block and its rate to the microphone's).
//   Measured here (PipeWire 0.3.65, no real-time priority, a loaded machine): with 256-frame blocks the
//   graph loses or repeats a block every few seconds (an xrun, with this producer driving or following the
//   daemon's dummy driver alike); with 1024-frame blocks none in 15 s. Tests that check continuity should
//   keep the default block.
//   --bus sets device.bus and --form-factor device.form-factor on the node (a real ALSA node has them on
//   its device; the test microphone has no device object, so consumers should look at both).
//
// It offers one format: the given sample format (default 32-bit float interleaved, F32; F32P is planar,
// one buffer plane per channel; S16, S24_32 and S32 are interleaved integers) at the given rate and
// channel count (positions MONO, or FL FR, or AUX0..), drives its own graph (PW_STREAM_FLAG_DRIVER, a timer at the block rate
// calling pw_stream_trigger_process) and fills each block with a sine: channel c (0-based) carries
// amplitude * sin(2 pi * frequency * (c + 1) * n / rate), n being the frame's index since the start of the
// process (counted across blocks, pauses and consumers), so a test can check that no frame is lost or
// repeated: consecutive samples continue one sine. Prints "ready node=<id> serial=<object.serial>" once the
// node and its ports exist; ends on SIGTERM/SIGINT (exit 0) or when the daemon goes away (exit 3).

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

namespace {

constexpr int kExitDaemonGone = 3;

struct Options {
    std::string name, description, nick, bus, formFactor;
    uint32_t rate = 48000, channels = 1, block = 0;
    double frequency = 440.0, amplitude = 0.5;
    spa_audio_format format = SPA_AUDIO_FORMAT_F32;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "lumvex-test-microphone: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: lumvex-test-microphone --name NODE_NAME [--description TEXT] [--nick TEXT] [--rate HZ]\n"
                 "         [--channels N] [--bus usb|bluetooth|pci] [--form-factor TEXT] [--frequency HZ]\n"
                 "         [--amplitude A] [--block FRAMES] [--format f32|f32p|s16|s24_32|s32]\n");
    std::exit(2);
}

double parseNumber(const std::string& text, const std::string& what, double lo, double hi) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v >= lo && v <= hi)) usage("bad " + what + " '" + text + "'");
    return v;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--name") o.name = value();
        else if (a == "--description") o.description = value();
        else if (a == "--nick") o.nick = value();
        else if (a == "--rate") o.rate = static_cast<uint32_t>(parseNumber(value(), "rate", 8000, 384000));
        else if (a == "--channels") o.channels = static_cast<uint32_t>(parseNumber(value(), "channel count", 1, 8));
        else if (a == "--bus") {
            o.bus = value();
            if (o.bus != "usb" && o.bus != "bluetooth" && o.bus != "pci") usage("--bus is usb, bluetooth or pci");
        } else if (a == "--form-factor") o.formFactor = value();
        else if (a == "--frequency") o.frequency = parseNumber(value(), "frequency", 1, 100000);
        else if (a == "--amplitude") o.amplitude = parseNumber(value(), "amplitude", 0, 1);
        else if (a == "--block") o.block = static_cast<uint32_t>(parseNumber(value(), "block", 16, 8192));
        else if (a == "--format") {
            const std::string f = value();
            if (f == "f32") o.format = SPA_AUDIO_FORMAT_F32;
            else if (f == "f32p") o.format = SPA_AUDIO_FORMAT_F32P;
            else if (f == "s16") o.format = SPA_AUDIO_FORMAT_S16;
            else if (f == "s24_32") o.format = SPA_AUDIO_FORMAT_S24_32;
            else if (f == "s32") o.format = SPA_AUDIO_FORMAT_S32;
            else usage("--format is f32, f32p, s16, s24_32 or s32");
        }
        else usage("unknown argument " + a);
    }
    if (o.name.empty()) usage("--name is required");
    if (o.block == 0) o.block = 1024;
    return o;
}

class Microphone {
public:
    explicit Microphone(Options options) : options_(std::move(options)) {}
    ~Microphone() {
        quitting_ = true;
        if (stream_) pw_stream_destroy(stream_);
        if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        if (core_) pw_core_disconnect(core_);
        if (context_) pw_context_destroy(context_);
        if (loop_) pw_main_loop_destroy(loop_);
    }

    int run() {
        loop_ = pw_main_loop_new(nullptr);
        pw_loop* loop = pw_main_loop_get_loop(loop_);
        pw_loop_add_signal(loop, SIGINT, &Microphone::onSignal, this);
        pw_loop_add_signal(loop, SIGTERM, &Microphone::onSignal, this);
        context_ = pw_context_new(loop, nullptr, 0);
        if (!context_) return fail("cannot make a PipeWire context");
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) return fail(std::string("cannot connect to PipeWire: ") + std::strerror(errno));
        static const pw_core_events coreEvents = {
            .version = PW_VERSION_CORE_EVENTS, .done = &Microphone::onCoreDone, .error = &Microphone::onCoreError};
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = {.version = PW_VERSION_REGISTRY_EVENTS,
                                                          .global = &Microphone::onGlobal};
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        timer_ = pw_loop_add_timer(loop, &Microphone::onTimer, this);

        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_MEDIA_TYPE, "Audio",
                                                 PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME,
                                                 options_.name.c_str(), nullptr);
        if (!options_.description.empty()) pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, options_.description.c_str());
        if (!options_.nick.empty()) pw_properties_set(props, PW_KEY_NODE_NICK, options_.nick.c_str());
        if (!options_.bus.empty()) pw_properties_set(props, PW_KEY_DEVICE_BUS, options_.bus.c_str());
        if (!options_.formFactor.empty()) pw_properties_set(props, PW_KEY_DEVICE_FORM_FACTOR, options_.formFactor.c_str());
        pw_properties_setf(props, PW_KEY_AUDIO_RATE, "%u", options_.rate);
        pw_properties_setf(props, PW_KEY_AUDIO_CHANNELS, "%u", options_.channels);
        pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", options_.block, options_.rate);
        pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", options_.rate);
        // The graph runs at the microphone's rate and block, as it does with an ALSA source driving it.
        pw_properties_setf(props, PW_KEY_NODE_FORCE_RATE, "%u", options_.rate);
        pw_properties_setf(props, PW_KEY_NODE_FORCE_QUANTUM, "%u", options_.block);
        // Ports as a session manager configures a real source: one DSP port (32-bit float, mono) per channel.
        // Without this the adapter around an audio stream shows no port until a session manager sets one.
        pw_properties_set(props, "adapter.auto-port-config", "{ mode = dsp monitor = false position = preserve }");
        stream_ = pw_stream_new(core_, options_.name.c_str(), props);
        if (!stream_) return fail("cannot make the stream");
        static const pw_stream_events streamEvents = {
            .version = PW_VERSION_STREAM_EVENTS,
            .state_changed = &Microphone::onStateChanged,
            .process = &Microphone::onProcess,
        };
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

        spa_audio_info_raw info{};
        info.format = options_.format;
        info.rate = options_.rate;
        info.channels = options_.channels;
        if (options_.channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else if (options_.channels == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        } else {
            for (uint32_t c = 0; c < options_.channels; c++) info.position[c] = SPA_AUDIO_CHANNEL_AUX0 + c;
        }
        uint8_t storage[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        const int res = pw_stream_connect(
            stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            // RT_PROCESS: the block is filled on the data thread, within the cycle the timer starts.
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
        if (res < 0) return fail(std::string("cannot connect the stream: ") + spa_strerror(res));
        pw_main_loop_run(loop_);
        return status_;
    }

private:
    int fail(const std::string& why) {
        std::fprintf(stderr, "lumvex-test-microphone: %s\n", why.c_str());
        status_ = 1;
        if (loop_) pw_main_loop_quit(loop_);
        return 1;
    }

    void setTimer(bool on) {
        pw_loop* loop = pw_main_loop_get_loop(loop_);
        if (!on) {
            pw_loop_update_timer(loop, timer_, nullptr, nullptr, false);
            return;
        }
        const uint64_t period = static_cast<uint64_t>(options_.block) * SPA_NSEC_PER_SEC / options_.rate;
        timespec value{0, 1}, interval{static_cast<time_t>(period / SPA_NSEC_PER_SEC),
                                       static_cast<long>(period % SPA_NSEC_PER_SEC)};
        pw_loop_update_timer(loop, timer_, &value, &interval, false);
    }

    // Bytes of one sample, and whether each channel has a plane of its own.
    uint32_t sampleBytes() const { return options_.format == SPA_AUDIO_FORMAT_S16 ? 2 : 4; }
    bool planar() const { return options_.format == SPA_AUDIO_FORMAT_F32P; }

    void store(void* plane, size_t index, double v) const {
        switch (options_.format) {
            case SPA_AUDIO_FORMAT_S16: static_cast<int16_t*>(plane)[index] = static_cast<int16_t>(std::lrint(v * 32767.0)); break;
            case SPA_AUDIO_FORMAT_S24_32: static_cast<int32_t*>(plane)[index] = static_cast<int32_t>(std::lrint(v * 8388607.0)); break;
            case SPA_AUDIO_FORMAT_S32: static_cast<int32_t*>(plane)[index] = static_cast<int32_t>(std::llrint(v * 2147483647.0)); break;
            default: static_cast<float*>(plane)[index] = static_cast<float>(v); break;
        }
    }

    void produce() {
        pw_buffer* b = pw_stream_dequeue_buffer(stream_);
        if (!b) return;
        spa_buffer* buffer = b->buffer;
        const uint32_t planes = planar() ? options_.channels : 1;
        bool mapped = buffer->n_datas >= planes;
        for (uint32_t p = 0; mapped && p < planes; p++) mapped = buffer->datas[p].data != nullptr;
        if (!mapped) {
            pw_stream_queue_buffer(stream_, b);
            return;
        }
        const uint32_t stride = sampleBytes() * (planar() ? 1 : options_.channels);
        uint32_t frames = options_.block;
        for (uint32_t p = 0; p < planes; p++) frames = std::min(frames, buffer->datas[p].maxsize / stride);
        if (b->requested) frames = std::min<uint32_t>(frames, static_cast<uint32_t>(b->requested));
        for (uint32_t i = 0; i < frames; i++, frame_++) {
            for (uint32_t c = 0; c < options_.channels; c++) {
                // Phase from the absolute frame index, reduced exactly, so the sine never drifts or jumps.
                const double cycles = options_.frequency * (c + 1) * static_cast<double>(frame_) / options_.rate;
                const double v = options_.amplitude * std::sin(2.0 * M_PI * (cycles - std::floor(cycles)));
                if (planar()) {
                    store(buffer->datas[c].data, i, v);
                } else {
                    store(buffer->datas[0].data, static_cast<size_t>(i) * options_.channels + c, v);
                }
            }
        }
        for (uint32_t p = 0; p < planes; p++) {
            spa_data& d = buffer->datas[p];
            d.chunk->offset = 0;
            d.chunk->stride = static_cast<int32_t>(stride);
            d.chunk->size = frames * stride;
        }
        pw_stream_queue_buffer(stream_, b);
    }

    static void onCoreDone(void* data, uint32_t id, int seq) {
        auto* self = static_cast<Microphone*>(data);
        if (id != PW_ID_CORE || self->readyPrinted_ || seq != self->readySync_) return;
        self->readyPrinted_ = true;
        std::printf("ready node=%u serial=%s\n", self->nodeId_, self->nodeSerials_[self->nodeId_].c_str());
        std::fflush(stdout);
    }
    static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Microphone*>(data);
        std::fprintf(stderr, "lumvex-test-microphone: error on object %u: %s (%s)\n", id, message, spa_strerror(res));
        if (id == PW_ID_CORE && res == -EPIPE) {
            self->quitting_ = true;
            self->status_ = kExitDaemonGone;
            pw_main_loop_quit(self->loop_);
        }
    }
    static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
        auto* self = static_cast<Microphone*>(data);
        if (!props) return;
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
            self->nodeSerials_[id] = serial ? serial : "";
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
            const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
            if (node && direction && std::strcmp(direction, "out") == 0)
                self->outputPortSeen_[static_cast<uint32_t>(std::strtoul(node, nullptr, 10))] = true;
        }
        self->maybeReady();
    }
    void maybeReady() {
        if (readyPrinted_ || readySync_ >= 0 || nodeId_ == SPA_ID_INVALID) return;
        if (!nodeSerials_.count(nodeId_) || !outputPortSeen_.count(nodeId_)) return;
        readySync_ = pw_core_sync(core_, PW_ID_CORE, 0);
    }
    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Microphone*>(data);
        if (self->quitting_) return;
        switch (state) {
            case PW_STREAM_STATE_ERROR: self->fail(std::string("stream error: ") + (error ? error : "?")); break;
            case PW_STREAM_STATE_UNCONNECTED: self->fail("stream disconnected"); break;
            case PW_STREAM_STATE_PAUSED:
                self->setTimer(false);
                self->nodeId_ = pw_stream_get_node_id(self->stream_);
                self->maybeReady();
                break;
            case PW_STREAM_STATE_STREAMING: self->setTimer(true); break;
            default: break;
        }
    }
    static void onProcess(void* data) { static_cast<Microphone*>(data)->produce(); }
    static void onTimer(void* data, uint64_t) { pw_stream_trigger_process(static_cast<Microphone*>(data)->stream_); }
    static void onSignal(void* data, int) {
        auto* self = static_cast<Microphone*>(data);
        self->quitting_ = true;
        pw_main_loop_quit(self->loop_);
    }

    Options options_;
    pw_main_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_source* timer_ = nullptr;
    spa_hook coreListener_{}, registryListener_{}, streamListener_{};
    int status_ = 0;
    bool quitting_ = false;
    uint32_t nodeId_ = SPA_ID_INVALID;
    std::map<uint32_t, std::string> nodeSerials_;
    std::map<uint32_t, bool> outputPortSeen_;
    int readySync_ = -1;
    bool readyPrinted_ = false;
    uint64_t frame_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    pw_init(&argc, &argv);
    int status;
    {
        Microphone microphone(std::move(options));
        status = microphone.run();
    }
    pw_deinit();
    return status;
}
