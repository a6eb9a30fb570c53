// PipeWire's own echo-cancel module (libpipewire-module-echo-cancel with its WebRTC canceller) on a
// known echo path in the private graph, beside the library's canceller (speexdsp, compiled in) on the
// identical samples, in one run:
//   - a playback stream of this program plays a speech-like far end into the module's sink;
//   - an Audio/Source of this program, the graph's driver, is the microphone: it hears that far end
//     60 ms late at half its level (-6 dB), with a 1 kHz near-end tone (0.1) added from the 4th second;
//     the module's capture stream is linked to it;
//   - a capture stream of this program records the module's source (the cancelled microphone),
//     appended as it comes from the cycle of its first block.
// Both signals come from one sample clock: in every graph cycle the microphone writes frames [n, n +
// quantum) and the player plays the far end's frames [n, n + quantum) of that same cycle; the
// microphone hears what the player played 60 ms (six cycles) before, so the echo path is exactly the
// delay and gain above (plus whatever the module's own buffering adds, which is
// its business). The graph runs at 48 kHz in quanta of 480 frames, the module's own block (10 ms): at
// 1024 frames the module's source delivered whole quanta of silence and jumps in the signal now and
// then (PipeWire 0.3.65). The module runs in a second process of its own (`pipewire -c FILE` as a
// client of the private daemon) that this program starts and stops by pid, and that the kernel kills
// if this program dies. Links are made by hand through the link-factory (no session manager).
//
// Two runs of the module: its defaults, and with the WebRTC noise suppressor off (it takes a steady
// tone for noise and removes most of the near end with it).
// Counters: erle_db (echo return loss enhancement over seconds 2 to 4, echo alone) and near_end_db (the
// tone's level through the canceller over seconds 5 to 8 against its level in), for the module and for
// speexdsp, the same windows as tests/test_echo_cancellation.cpp; uncancelled_near_end_db is the same
// measure on the microphone itself; lost_cycles counts graph cycles in which the recorder got nothing
// and player_misses cycles in which the player had no buffer (xruns of the unprivileged graph).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipewire_graph.h"
#include "platform/echo_canceller.h"
#include "raw_pipewire_client.h"

extern char** environ;

namespace {

using lumvex::testing::PipeWireGraph;
using lumvex::testing::raw::Client;
namespace pf = lumvex::platform;
using namespace std::chrono_literals;

PipeWireGraph* graph = nullptr;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kQuantum = 480;
constexpr double kDelaySeconds = 0.060, kEchoGain = 0.5;
constexpr double kToneFrequency = 1000, kToneAmplitude = 0.1, kToneFrom = 4.0;
constexpr double kLength = 9.0;  // seconds recorded; the windows end at 8 s
constexpr const char* kMicrophoneName = "lumvex-bench-echo-microphone";
constexpr const char* kPlayerName = "lumvex-bench-echo-player";
constexpr const char* kRecorderName = "lumvex-bench-echo-recorder";
constexpr const char* kModuleCapture = "lumvex-bench-ec-capture";
constexpr const char* kModuleSource = "lumvex-bench-ec-source";
constexpr const char* kModuleSink = "lumvex-bench-ec-sink";
constexpr const char* kModulePlayback = "lumvex-bench-ec-playback";
constexpr const char* kDspPorts = "{ mode = dsp monitor = false position = preserve }";

// The same speech-like far end as the canceller's test: noise shaped by a slowly changing envelope.
std::vector<float> farEnd(size_t frames, double rate) {
    std::vector<float> out(frames);
    uint32_t state = 12345;
    double low = 0;
    for (size_t i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        const double white = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
        low += 0.3 * (white - low);
        const double envelope = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 1.7 * static_cast<double>(i) / rate);
        out[i] = static_cast<float>(0.5 * envelope * low);
    }
    return out;
}

double power(const std::vector<float>& x, size_t from, size_t to) {
    double p = 0;
    for (size_t i = from; i < to; ++i) p += static_cast<double>(x[i]) * x[i];
    return p / static_cast<double>(to - from);
}

double toneLevel(const std::vector<float>& x, size_t from, size_t to, double frequency, double rate) {
    double re = 0, im = 0;
    for (size_t i = from; i < to; ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        re += x[i] * std::cos(phase);
        im += x[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

struct Figures {
    double erle = 0, nearEnd = 0;
};

// ERLE over [2 s, 4 s) (no near end yet) and the tone's change over [5 s, 8 s).
Figures figuresOf(const std::vector<float>& echo, const std::vector<float>& out) {
    const size_t from = 2 * kRate, to = 4 * kRate, tFrom = 5 * kRate, tTo = 8 * kRate;
    Figures f;
    f.erle = 10.0 * std::log10(power(echo, from, to) / std::max(power(out, from, to), 1e-20));
    f.nearEnd = 20.0 * std::log10(std::max(toneLevel(out, tFrom, tTo, kToneFrequency, kRate), 1e-20) / kToneAmplitude);
    return f;
}

// The module's process: `pipewire -c FILE`, a client of the private daemon, under setpriv so that it
// dies with this program.
class ModuleProcess {
public:
    // aecArgs: the canceller's settings (the module's aec.args), empty for its defaults.
    bool start(const std::string& aecArgs, std::string* why) {
        const std::string dir = graph->runtimeDir();
        const std::string config = dir + "/bench-echo-cancel.conf";
        log_ = dir + "/bench-echo-cancel.log";
        std::ofstream(config) << "context.properties = { log.level = 2 }\n"
                                 "context.spa-libs = {\n"
                                 "    audio.convert.* = audioconvert/libspa-audioconvert\n"
                                 "    support.*       = support/libspa-support\n"
                                 "}\n"
                                 "context.modules = [\n"
                                 "    { name = libpipewire-module-protocol-native }\n"
                                 "    { name = libpipewire-module-client-node }\n"
                                 "    { name = libpipewire-module-adapter }\n"
                                 "    { name = libpipewire-module-echo-cancel\n"
                                 "        args = {\n"
                                 "            library.name  = aec/libspa-aec-webrtc\n"
                                 "            audio.rate    = 48000\n"
                                 "            audio.channels = 1\n"
                                 "            audio.position = [ MONO ]\n"
                                 "            aec.args = { "
                              << aecArgs
                              << " }\n"
                                 "            capture.props  = { node.name = "
                              << kModuleCapture << " adapter.auto-port-config = " << kDspPorts
                              << " }\n"
                                 "            source.props   = { node.name = "
                              << kModuleSource << " adapter.auto-port-config = " << kDspPorts
                              << " }\n"
                                 "            sink.props     = { node.name = "
                              << kModuleSink << " adapter.auto-port-config = " << kDspPorts
                              << " }\n"
                                 "            playback.props = { node.name = "
                              << kModulePlayback << " adapter.auto-port-config = " << kDspPorts
                              << " }\n"
                                 "        }\n"
                                 "    }\n"
                                 "]\n";
        std::vector<std::string> args = {"pipewire", "-c", config};
        if (access("/usr/bin/setpriv", X_OK) == 0) args.insert(args.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The environment already points at the private graph (useInThisProcess).
        const int res = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (res != 0) {
            pid_ = -1;
            *why = "cannot start pipewire for the module";
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string logTail() const {
        std::ifstream in(log_);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
    }
    ~ModuleProcess() { stop(); }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// The three streams of this program, on one client. Sample arrays are allocated before start.
class EchoPath {
public:
    explicit EchoPath(Client& client) : client_(client) {
        const size_t frames = static_cast<size_t>(kLength * kRate) + 4 * kQuantum;
        far_ = farEnd(frames, kRate);
        heard_.assign(frames, 0.0f);
        echo_.assign(frames, 0.0f);
        played_.assign(frames, 0.0f);
        recorded_.assign(frames, 0.0f);
        recordedCycle_.assign(frames / kQuantum + 1, 0);
        delay_ = static_cast<size_t>(kDelaySeconds * kRate);
    }
    ~EchoPath() {
        Client::Lock lock(client_.loop());
        if (timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(client_.loop()), timer_);
        for (auto& link : links_) pw_proxy_destroy(link);
        for (auto* s : {microphone_, player_, recorder_})
            if (s) pw_stream_destroy(s);
    }

    // Loop locked by the caller.
    bool connect(std::string* why) {
        pw_loop* loop = pw_thread_loop_get_loop(client_.loop());
        timer_ = pw_loop_add_timer(loop, &EchoPath::onTimer, this);

        static const pw_stream_events micEvents = {.version = PW_VERSION_STREAM_EVENTS,
                                                   .state_changed = &EchoPath::onMicrophoneState,
                                                   .process = &EchoPath::onMicrophoneProcess};
        static const pw_stream_events playerEvents = {.version = PW_VERSION_STREAM_EVENTS,
                                                      .process = &EchoPath::onPlayerProcess};
        static const pw_stream_events recorderEvents = {.version = PW_VERSION_STREAM_EVENTS,
                                                        .process = &EchoPath::onRecorderProcess};
        microphone_ = makeStream(kMicrophoneName, "Audio/Source", "Capture", &micListener_, &micEvents, true);
        player_ = makeStream(kPlayerName, "Stream/Output/Audio", "Playback", &playerListener_, &playerEvents, false);
        recorder_ = makeStream(kRecorderName, "Stream/Input/Audio", "Capture", &recorderListener_, &recorderEvents, false);
        if (!microphone_ || !player_ || !recorder_) return fail(why, "cannot make the streams");
        if (!connectStream(microphone_, PW_DIRECTION_OUTPUT, PW_STREAM_FLAG_DRIVER) ||
            !connectStream(player_, PW_DIRECTION_OUTPUT, PW_STREAM_FLAG_NONE) ||
            !connectStream(recorder_, PW_DIRECTION_INPUT, PW_STREAM_FLAG_NONE))
            return fail(why, "cannot connect the streams");
        // Every node and its ports, ours and the module's.
        uint32_t mic = 0, player = 0, recorder = 0, capture = 0, source = 0, sink = 0;
        const bool found = client_.wait(
            [&] {
                auto node = [&](const char* name, const char* direction, uint32_t& id) {
                    const auto n = client_.nodeNamed(name);
                    if (!n || !client_.portOf(*n, direction)) return false;
                    id = *n;
                    return true;
                };
                return node(kMicrophoneName, "out", mic) && node(kPlayerName, "out", player) &&
                       node(kRecorderName, "in", recorder) && node(kModuleCapture, "in", capture) &&
                       node(kModuleSource, "out", source) && node(kModuleSink, "in", sink);
            },
            10000ms);
        if (!found) return fail(why, "the module's or this program's nodes and ports did not all appear");
        link(mic, capture);
        link(player, sink);
        link(source, recorder);
        return true;
    }

    // Blocks until kLength seconds are recorded (or timeout), then stops the streams; loop unlocked.
    bool run(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const uint64_t target = static_cast<uint64_t>(kLength * kRate);
        while (frame_.load() < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        Client::Lock lock(client_.loop());
        stopping_ = true;
        pw_loop_update_timer(pw_thread_loop_get_loop(client_.loop()), timer_, nullptr, nullptr, false);
        // Disconnecting takes the nodes off the data thread (and waits for it), so the arrays are
        // this thread's from here on.
        for (auto* s : {microphone_, player_, recorder_}) pw_stream_disconnect(s);
        return true;
    }

    // After run(): the arrays, from sample 0.
    const std::vector<float>& farPlayed() const { return played_; }
    const std::vector<float>& heard() const { return heard_; }
    const std::vector<float>& echo() const { return echo_; }
    const std::vector<float>& recorded() const { return recorded_; }
    uint64_t lostCycles() const {
        uint64_t lost = 0;
        const size_t cycles = static_cast<size_t>(kLength * kRate) / kQuantum;
        for (size_t c = 1; c < cycles; ++c) lost += recordedCycle_[c] == 0;
        return lost;
    }
    uint64_t playerLate() const { return playerMisses_.load(); }

private:
    static bool fail(std::string* why, const char* text) {
        *why = text;
        return false;
    }
    pw_stream* makeStream(const char* name, const char* mediaClass, const char* category, spa_hook* listener,
                          const pw_stream_events* events, bool driver) {
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, category,
                                                 PW_KEY_MEDIA_CLASS, mediaClass, PW_KEY_NODE_NAME, name, nullptr);
        pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", kQuantum, kRate);
        pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", kRate);
        pw_properties_set(props, "adapter.auto-port-config", kDspPorts);
        if (driver) {
            pw_properties_setf(props, PW_KEY_NODE_FORCE_RATE, "%u", kRate);
            pw_properties_setf(props, PW_KEY_NODE_FORCE_QUANTUM, "%u", kQuantum);
            pw_properties_set(props, PW_KEY_PRIORITY_DRIVER, "100000");
        }
        pw_stream* s = pw_stream_new(client_.core(), name, props);
        if (s) pw_stream_add_listener(s, listener, events, this);
        return s;
    }
    static bool connectStream(pw_stream* s, pw_direction direction, pw_stream_flags extra) {
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = kRate;
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        uint8_t storage[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS | extra);
        return pw_stream_connect(s, direction, PW_ID_ANY, flags, params, 1) >= 0;
    }
    void link(uint32_t output, uint32_t input) {
        pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", output);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", input);
        auto* proxy = static_cast<pw_proxy*>(
            pw_core_create_object(client_.core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (proxy) links_.push_back(proxy);
    }

    // The microphone drives the graph: each cycle, it writes the frames [n, n + quantum) of what it hears
    // and publishes n, which the player and the recorder use in the same cycle.
    static void onMicrophoneProcess(void* data) {
        auto* self = static_cast<EchoPath*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->microphone_);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        const uint64_t n = self->frame_.load(std::memory_order_relaxed);
        uint32_t frames = std::min<uint32_t>(kQuantum, d.maxsize / sizeof(float));
        if (b->requested) frames = std::min<uint32_t>(frames, static_cast<uint32_t>(b->requested));
        auto* out = static_cast<float*>(d.data);
        for (uint32_t i = 0; i < frames; ++i) {
            const size_t k = static_cast<size_t>(n) + i;
            float echo = 0.0f, tone = 0.0f;
            if (k < self->heard_.size()) {
                // What the player really played (the same thread wrote it, at least one cycle ago: the
                // delay is longer than a quantum), so a cycle the player missed is not heard either.
                echo = k >= self->delay_ ? static_cast<float>(kEchoGain) * self->played_[k - self->delay_] : 0.0f;
                if (k >= static_cast<size_t>(kToneFrom * kRate))
                    tone = static_cast<float>(kToneAmplitude *
                                              std::sin(2.0 * std::numbers::pi * kToneFrequency * static_cast<double>(k) / kRate));
                self->echo_[k] = echo;
                self->heard_[k] = echo + tone;
            }
            if (out) out[i] = echo + tone;
        }
        d.chunk->offset = 0;
        d.chunk->stride = sizeof(float);
        d.chunk->size = frames * sizeof(float);
        pw_stream_queue_buffer(self->microphone_, b);
        self->cycleStart_.store(n, std::memory_order_release);
        self->frame_.store(n + frames, std::memory_order_release);
    }
    static void onPlayerProcess(void* data) {
        auto* self = static_cast<EchoPath*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->player_);
        if (!b) {
            self->playerMisses_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        spa_data& d = b->buffer->datas[0];
        const uint64_t n = self->cycleStart_.load(std::memory_order_acquire);
        uint32_t frames = std::min<uint32_t>(kQuantum, d.maxsize / sizeof(float));
        if (b->requested) frames = std::min<uint32_t>(frames, static_cast<uint32_t>(b->requested));
        auto* out = static_cast<float*>(d.data);
        for (uint32_t i = 0; i < frames; ++i) {
            const size_t k = static_cast<size_t>(n) + i;
            const float v = k < self->far_.size() ? self->far_[k] : 0.0f;
            if (k < self->played_.size()) self->played_[k] = v;
            if (out) out[i] = v;
        }
        d.chunk->offset = 0;
        d.chunk->stride = sizeof(float);
        d.chunk->size = frames * sizeof(float);
        pw_stream_queue_buffer(self->player_, b);
    }
    static void onRecorderProcess(void* data) {
        auto* self = static_cast<EchoPath*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->recorder_);
        if (!b) return;
        const spa_data& d = b->buffer->datas[0];
        const uint64_t n = self->cycleStart_.load(std::memory_order_acquire);
        if (d.data && d.chunk) {
            const auto* in = static_cast<const float*>(SPA_PTROFF(d.data, d.chunk->offset, void));
            const uint32_t frames = std::min<uint32_t>(d.chunk->size, d.maxsize - d.chunk->offset) / sizeof(float);
            // The module's output is a stream: appended as it comes, from the cycle of its first block.
            if (frames > 0 && !self->recording_) {
                self->recording_ = true;
                self->recordedFrames_ = static_cast<size_t>(n);
            }
            for (uint32_t i = 0; i < frames; ++i) {
                const size_t k = self->recordedFrames_ + i;
                if (k < self->recorded_.size()) self->recorded_[k] = in[i];
            }
            self->recordedFrames_ += frames;
            if (frames > 0 && n / kQuantum < self->recordedCycle_.size()) self->recordedCycle_[n / kQuantum] = 1;
        }
        pw_stream_queue_buffer(self->recorder_, b);
    }
    static void onMicrophoneState(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<EchoPath*>(data);
        pw_loop* loop = pw_thread_loop_get_loop(self->client_.loop());
        if (state == PW_STREAM_STATE_STREAMING && !self->stopping_) {
            const uint64_t period = static_cast<uint64_t>(kQuantum) * SPA_NSEC_PER_SEC / kRate;
            timespec value{0, 1}, interval{static_cast<time_t>(period / SPA_NSEC_PER_SEC),
                                           static_cast<long>(period % SPA_NSEC_PER_SEC)};
            pw_loop_update_timer(loop, self->timer_, &value, &interval, false);
        } else if (self->timer_) {
            pw_loop_update_timer(loop, self->timer_, nullptr, nullptr, false);
        }
        pw_thread_loop_signal(self->client_.loop(), false);
    }
    static void onTimer(void* data, uint64_t) { pw_stream_trigger_process(static_cast<EchoPath*>(data)->microphone_); }

    Client& client_;
    std::vector<float> far_, heard_, echo_, played_, recorded_;
    std::vector<uint8_t> recordedCycle_;
    size_t delay_ = 0;
    std::atomic<uint64_t> frame_{0}, cycleStart_{0}, playerMisses_{0};
    pw_stream *microphone_ = nullptr, *player_ = nullptr, *recorder_ = nullptr;
    spa_hook micListener_{}, playerListener_{}, recorderListener_{};
    spa_source* timer_ = nullptr;
    std::vector<pw_proxy*> links_;
    bool stopping_ = false;
    bool recording_ = false;     // data thread only
    size_t recordedFrames_ = 0;  // data thread only
};

void BM_EchoCancellation(benchmark::State& state, const char* aecArgs) {
    for (auto _ : state) {
        ModuleProcess module;
        std::string why;
        if (!module.start(aecArgs, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        Client client;
        if (!client.connected()) {
            state.SkipWithError("cannot connect to the private graph");
            return;
        }
        auto path = std::make_unique<EchoPath>(client);
        bool connected;
        {
            Client::Lock lock(client.loop());
            connected = path->connect(&why);
        }
        if (!connected || !path->run(30s)) {
            if (why.empty()) why = "the echo path did not record its seconds";
            std::fprintf(stderr, "bench_pipewire_echo_module: %s\nmodule log:\n%s\n", why.c_str(), module.logTail().c_str());
            state.SkipWithError(why.c_str());
            return;
        }
        const std::vector<float>& far = path->farPlayed();
        const std::vector<float>& heard = path->heard();
        const std::vector<float>& echo = path->echo();
        const Figures moduleFigures = figuresOf(echo, path->recorded());

        // speexdsp on the same samples: what the player played and what the microphone heard.
        auto speex = pf::makeEchoCanceller(pf::EchoCancellerKind::Speex, kRate);
        std::vector<float> cancelled(heard.size(), 0.0f);
        if (speex) {
            const size_t step = speex->frameSize();
            for (size_t i = 0; i + step <= heard.size(); i += step) speex->process(&heard[i], &far[i], &cancelled[i]);
        }
        const Figures speexFigures = figuresOf(echo, cancelled);
        const Figures none = figuresOf(echo, heard);
        state.counters["module_erle_db"] = moduleFigures.erle;
        state.counters["module_near_end_db"] = moduleFigures.nearEnd;
        state.counters["speexdsp_erle_db"] = speexFigures.erle;
        state.counters["speexdsp_near_end_db"] = speexFigures.nearEnd;
        state.counters["uncancelled_near_end_db"] = none.nearEnd;
        state.counters["lost_cycles"] = static_cast<double>(path->lostCycles());
        state.counters["player_misses"] = static_cast<double>(path->playerLate());
        path.reset();
        module.stop();
        state.SetIterationTime(kLength);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    PipeWireGraph bed;
    if (!bed.start(false, false)) {
        std::fprintf(stderr, "bench_pipewire_echo_module: no private PipeWire graph: %s\n", bed.error().c_str());
        return 1;
    }
    bed.useInThisProcess();
    graph = &bed;
    pw_init(nullptr, nullptr);
    // The module as it comes, and without the WebRTC noise suppressor, which also takes a steady tone
    // for noise.
    const std::pair<const char*, const char*> variants[] = {
        {"echo_cancellation/module_defaults_vs_speexdsp/60ms_-6dB_48k", ""},
        {"echo_cancellation/module_no_noise_suppression_vs_speexdsp/60ms_-6dB_48k", "webrtc.noise_suppression = false"},
    };
    for (const auto& [name, args] : variants)
        benchmark::RegisterBenchmark(name, BM_EchoCancellation, args)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
