// Real microphones: the library on the machine's own platform, against a private PipeWire graph
// whose microphones are the project's test producers (a phase-continuous sine per channel). Each
// test runs in a process of its own, with a graph of its own.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "lumvex.h"
#include "pipewire_graph.h"
#include "test_support.h"

namespace {

using lumvex::testing::LogCapture;
using lumvex::testing::PipeWireGraph;
using lumvex::testing::PipeWireGraphEnvironment;
using lumvex::testing::waitFor;
using namespace std::chrono_literals;

// Without a session manager: the library's own links and port configuration, and the recordings
// that need no one else in the graph (test_pipewire_microphone_sources records every kind of source
// with WirePlumber running).
auto* const graphEnvironment = PipeWireGraphEnvironment::install(false, true);

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

uint64_t monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

std::string idOf(void* device) {
    char id[LXMediaDeviceStringSize] = {};
    LXMediaDeviceGetUniqueID(device, id);
    return id;
}

std::string nameOf(void* device) {
    char name[LXMediaDeviceStringSize] = {};
    LXMediaDeviceGetName(device, name);
    return name;
}

PipeWireGraph::Producer startMicrophone(const std::vector<std::string>& args) {
    PipeWireGraph::Producer producer = graph().startMicrophone(args);
    EXPECT_TRUE(producer) << graph().error();
    return producer;
}

// The microphones of one discovery, released at the end of the scope.
struct Microphones {
    std::vector<void*> handles;
    Microphones() {
        void* found[16];
        int32_t count = 0;
        EXPECT_EQ(LXGetAudioDevices(found, 16, &count), LXStatusOk);
        handles.assign(found, found + count);
    }
    ~Microphones() {
        for (void* h : handles) LXReleaseMediaDevice(h);
    }
    void* find(const std::string& id) const {
        for (void* h : handles) {
            if (idOf(h) == id) return h;
        }
        return nullptr;
    }
};

// Everything the audio handler was given: samples, block sizes, formats and times.
class Recording {
public:
    struct Block {
        uint32_t frames;
        int32_t rate, channels;
        uint64_t timestamp, arrival;
    };

    static void handler(void* context, void* buffer) { static_cast<Recording*>(context)->take(buffer); }

    void take(void* buffer) {
        const int32_t count = LXAudioBufferSampleCount(buffer);
        const int32_t channels = LXAudioBufferChannelCount(buffer);
        const float* data = LXAudioBufferData(buffer);
        const uint64_t arrival = monotonicNow();
        if (slow_.load()) std::this_thread::sleep_for(slow_.load() * 1ms);
        std::lock_guard lock(mutex_);
        if (afterStop_) ++late_;
        blocks_.push_back({static_cast<uint32_t>(channels > 0 ? count / channels : 0), LXAudioBufferSampleRate(buffer),
                           channels, LXAudioBufferTimestamp(buffer), arrival});
        if (keepSamples_ && data != nullptr) samples_.insert(samples_.end(), data, data + count);
        frames_ += channels > 0 ? count / channels : 0;
        changed_.notify_all();
    }

    bool waitForFrames(uint64_t n, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_ >= n; });
    }
    std::vector<Block> blocks() const {
        std::lock_guard lock(mutex_);
        return blocks_;
    }
    std::vector<float> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    uint64_t frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    void keepSamples(bool keep) { keepSamples_ = keep; }
    // Each handler call takes this long from now on.
    void setSlow(int milliseconds) { slow_ = milliseconds; }
    // From now on every block is one too many.
    void markStopped() {
        std::lock_guard lock(mutex_);
        afterStop_ = true;
    }
    int late() const {
        std::lock_guard lock(mutex_);
        return late_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Block> blocks_;
    std::vector<float> samples_;
    uint64_t frames_ = 0;
    bool keepSamples_ = true;
    std::atomic<int> slow_{0};
    bool afterStop_ = false;
    int late_ = 0;
};

struct DisconnectLog {
    std::atomic<int> calls{0};
    std::atomic<void*> device{nullptr};
    static void handler(void* context, void* device) {
        auto* log = static_cast<DisconnectLog*>(context);
        log->device = device;
        log->calls++;
    }
};

// Where the samples of one channel stop following one sine of the given frequency: the second
// difference of a sine is -(2 - 2 cos w) times the sample, so a lost or repeated frame shows at once.
// Samples before skip are not looked at (the converter's lead-in).
struct SineCheck {
    size_t breaks = 0;
    size_t firstBreak = 0;  // the frame where the first break is
    size_t events = 0;      // breaks more than 200 frames apart: one lost or repeated stretch each
    double worst = 0;
    double rms = 0;
};
SineCheck checkSine(const std::vector<float>& samples, int32_t channels, int32_t channel, double frequency,
                    double rate, double tolerance, size_t skip) {
    SineCheck result;
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    double power = 0;
    size_t counted = 0, lastBreak = 0;
    for (size_t n = skip + 1; n + 1 < frames; ++n) {
        auto at = [&](size_t i) { return static_cast<double>(samples[i * channels + channel]); };
        const double residual = std::abs(at(n + 1) - k * at(n) + at(n - 1));
        result.worst = std::max(result.worst, residual);
        if (residual > tolerance) {
            if (result.breaks == 0 || n > lastBreak + 200) ++result.events;
            if (result.breaks++ == 0) result.firstBreak = n;
            lastBreak = n;
        }
        power += at(n) * at(n);
        ++counted;
    }
    result.rms = counted > 0 ? std::sqrt(power / counted) : 0;
    return result;
}

// ---- ports, types and route -------------------------------------------------------------------

TEST(PipeWireMicrophoneDiscovery, PortsCarryNameTypeAndTheRouteFollowsTheDefaultSource) {
    struct Case {
        std::vector<std::string> args;
        std::string id, name;
        int32_t typeFlags;  // Internal or External
    };
    const Case cases[] = {
        {{"--name", "test.mic.usb", "--description", "USB Microphone", "--bus", "usb"}, "test.mic.usb",
         "USB Microphone", LXMediaDeviceFlagExternal},
        {{"--name", "test.mic.bt", "--bus", "bluetooth"}, "test.mic.bt", "test.mic.bt", LXMediaDeviceFlagExternal},
        {{"--name", "test.mic.headset", "--description", "Headset", "--form-factor", "headset"}, "test.mic.headset",
         "Headset", LXMediaDeviceFlagExternal},
        {{"--name", "test.mic.line", "--form-factor", "line"}, "test.mic.line", "test.mic.line",
         LXMediaDeviceFlagExternal},
        {{"--name", "test.mic.builtin", "--description", "Built-in Audio", "--bus", "pci"}, "test.mic.builtin",
         "Built-in Audio", LXMediaDeviceFlagInternal},
        {{"--name", "test.mic.other", "--nick", "Other Mic"}, "test.mic.other", "Other Mic", 0},
    };
    std::vector<PipeWireGraph::Producer> producers;
    for (const Case& c : cases) producers.push_back(startMicrophone(c.args));

    int32_t count = -1;
    ASSERT_EQ(LXGetAudioDevices(nullptr, 0, &count), LXStatusOk);
    // The null sink's monitor is not a microphone.
    EXPECT_EQ(count, static_cast<int32_t>(std::size(cases)));
    {
        Microphones microphones;
        ASSERT_EQ(microphones.handles.size(), std::size(cases));
        // In the order they appeared; with no default source, the first is the route's input.
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            void* mic = microphones.handles[i];
            EXPECT_EQ(idOf(mic), c.id);
            EXPECT_EQ(nameOf(mic), c.name) << c.id;
            const int32_t route = i == 0 ? LXMediaDeviceFlagDefault : 0;
            EXPECT_EQ(LXMediaDeviceGetFlags(mic), c.typeFlags | LXMediaDeviceFlagMicrophone | route) << c.id;
        }
    }
    ASSERT_TRUE(graph().setMetadata("default.audio.source", R"({"name":"test.mic.line"})"));
    {
        Microphones microphones;
        ASSERT_TRUE(waitFor([&] {
            return (LXMediaDeviceGetFlags(microphones.find("test.mic.line")) & LXMediaDeviceFlagDefault) != 0;
        }));
        for (void* mic : microphones.handles) {
            EXPECT_EQ((LXMediaDeviceGetFlags(mic) & LXMediaDeviceFlagDefault) != 0, idOf(mic) == "test.mic.line")
                << idOf(mic);
        }
    }
    // A default source that is not there leaves the first input in the route.
    ASSERT_TRUE(graph().setMetadata("default.audio.source", R"({"name":"no.such.mic"})"));
    {
        Microphones microphones;
        ASSERT_TRUE(waitFor([&] {
            return (LXMediaDeviceGetFlags(microphones.find("test.mic.usb")) & LXMediaDeviceFlagDefault) != 0;
        }));
    }
    ASSERT_TRUE(graph().clearMetadata("default.audio.source"));
    for (auto& p : producers) graph().stop(p);
}

TEST(PipeWireMicrophoneDiscovery, IdsStayAcrossReplugAndPermissionsFollowTheDaemon) {
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeMicrophone), LXPermissionStatusAuthorized);
    auto first = startMicrophone({"--name", "test.mic.a"});
    auto second = startMicrophone({"--name", "test.mic.b"});
    graph().unplug(first);
    {
        Microphones microphones;
        ASSERT_EQ(microphones.handles.size(), 1u);
        EXPECT_EQ(idOf(microphones.handles[0]), "test.mic.b");
    }
    first = startMicrophone({"--name", "test.mic.a"});
    {
        Microphones microphones;
        ASSERT_EQ(microphones.handles.size(), 2u);
        EXPECT_NE(microphones.find("test.mic.a"), nullptr);
    }
    graph().stop(first);
    graph().stop(second);
}

// ---- preferred input --------------------------------------------------------------------------

TEST(PipeWireMicrophonePreferredInput, AStartedMicrophoneIsThisProcesssRouteOnly) {
    auto a = startMicrophone({"--name", "test.mic.a", "--frequency", "440"});
    auto b = startMicrophone({"--name", "test.mic.b", "--frequency", "1000"});
    ASSERT_TRUE(graph().setMetadata("default.audio.source", R"({"name":"test.mic.a"})"));
    Microphones microphones;
    void* micB = microphones.find("test.mic.b");
    ASSERT_NE(micB, nullptr);
    ASSERT_TRUE(waitFor([&] { return (LXMediaDeviceGetFlags(microphones.find("test.mic.a")) & LXMediaDeviceFlagDefault) != 0; }));

    Recording recording;
    LXAudioDeviceSetSampleRate(micB, 48000);
    LXMediaDeviceStartRunning(micB, Recording::handler, &recording);
    ASSERT_TRUE(LXMediaDeviceIsRunning(micB));
    ASSERT_TRUE(recording.waitForFrames(24000));
    LXMediaDeviceStopRunning(micB);
    // The stream captured b (its 1000 Hz sine), b is now the route's input, and the machine's
    // default did not move.
    // (The first cycle of a new link carries silence: the first 50 ms are not looked at.)
    const SineCheck check = checkSine(recording.samples(), 1, 0, 1000, 48000, 1e-4, 2400);
    EXPECT_EQ(check.breaks, 0u) << "first at frame " << check.firstBreak << " of " << recording.frames();
    EXPECT_NE(LXMediaDeviceGetFlags(micB) & LXMediaDeviceFlagDefault, 0);
    EXPECT_EQ(LXMediaDeviceGetFlags(microphones.find("test.mic.a")) & LXMediaDeviceFlagDefault, 0);
    std::string metadata;
    EXPECT_EQ(graph().runTool({"pw-metadata", "0", "default.audio.source"}, &metadata), 0);
    EXPECT_NE(metadata.find("test.mic.a"), std::string::npos) << metadata;

    // A preferred input that has gone fails the start with the port's error, and builds nothing.
    graph().unplug(b);
    LogCapture log;
    Recording none;
    LXMediaDeviceStartRunning(micB, Recording::handler, &none);
    EXPECT_FALSE(LXMediaDeviceIsRunning(micB));
    EXPECT_EQ(log.countContaining("Lumvex Error: AudioDevice test.mic.b failed to set input port with error: "), 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(none.frames(), 0u);
    ASSERT_TRUE(graph().clearMetadata("default.audio.source"));
    graph().stop(a);
}

// ---- recording --------------------------------------------------------------------------------

TEST(PipeWireMicrophoneRecording, EveryFormatIsDeliveredFromTheNodesOwnFormatWithAContinuousSine) {
    struct Case {
        const char* what;
        uint32_t nodeRate, nodeChannels;
        int32_t rate, channels;
        double tolerance;  // of the sine check: exact copies at the node's own format, resampled otherwise
    };
    const Case cases[] = {
        {"16 kHz mono from 48 kHz mono", 48000, 1, 16000, 1, 2e-3},
        {"44.1 kHz stereo from 48 kHz mono", 48000, 1, 44100, 2, 2e-3},
        {"44.1 kHz stereo from 44.1 kHz stereo (native)", 44100, 2, 44100, 2, 1e-4},
        {"48 kHz mono from 48 kHz mono (native)", 48000, 1, 48000, 1, 1e-4},
        {"16 kHz mono from 44.1 kHz stereo", 44100, 2, 16000, 1, 2e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto producer = startMicrophone({"--name", "test.mic", "--rate", std::to_string(c.nodeRate), "--channels",
                                         std::to_string(c.nodeChannels), "--frequency", "440"});
        Microphones microphones;
        void* mic = microphones.find("test.mic");
        ASSERT_NE(mic, nullptr);
        LXAudioDeviceSetSampleRate(mic, c.rate);
        LXAudioDeviceSetChannelCount(mic, c.channels);
        Recording recording;
        LogCapture log;
        LXMediaDeviceStartRunning(mic, Recording::handler, &recording);
        ASSERT_TRUE(LXMediaDeviceIsRunning(mic));
        EXPECT_EQ(log.count("Lumvex: AudioDevice test.mic started recording"), 1);
        ASSERT_TRUE(recording.waitForFrames(static_cast<uint64_t>(c.rate)));  // one second
        LXMediaDeviceStopRunning(mic);
        recording.markStopped();

        for (const auto& block : recording.blocks()) {
            ASSERT_EQ(block.rate, c.rate);
            ASSERT_EQ(block.channels, c.channels);
        }
        const std::vector<float> samples = recording.samples();
        for (int32_t channel = 0; channel < c.channels; ++channel) {
            // A mono node feeds every output channel; a stereo node's second channel is 880 Hz. A
            // stereo node mixed to mono averages the two: no single sine, but its level shows.
            const bool mixed = c.nodeChannels == 2 && c.channels == 1;
            const double frequency = c.nodeChannels == 1 ? 440.0 : 440.0 * (channel + 1);
            const SineCheck check =
                checkSine(samples, c.channels, channel, frequency, c.rate, c.tolerance, static_cast<size_t>(c.rate / 20));
            if (!mixed) {
                EXPECT_EQ(check.breaks, 0u) << "channel " << channel << ", worst residual " << check.worst << " at "
                                            << check.firstBreak;
            }
            EXPECT_NEAR(check.rms, mixed ? 0.25 : 0.5 / std::sqrt(2.0), 0.02) << "channel " << channel;
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(recording.late(), 0);
        graph().stop(producer);
    }
}

TEST(PipeWireMicrophoneRecording, SixtySecondsKeepCountPhaseAndTimeWithTheHostClock) {
    auto producer = startMicrophone({"--name", "test.mic", "--rate", "48000", "--frequency", "440"});
    Microphones microphones;
    void* mic = microphones.find("test.mic");
    ASSERT_NE(mic, nullptr);
    LXAudioDeviceSetSampleRate(mic, 16000);
    Recording recording;
    recording.keepSamples(true);
    const uint64_t startedAt = monotonicNow();
    LXMediaDeviceStartRunning(mic, Recording::handler, &recording);
    ASSERT_TRUE(LXMediaDeviceIsRunning(mic));
    std::this_thread::sleep_for(61s);
    const uint64_t stoppedAt = monotonicNow();
    LXMediaDeviceStopRunning(mic);
    recording.markStopped();

    const std::vector<Recording::Block> blocks = recording.blocks();
    ASSERT_GT(blocks.size(), 2u);
    const double inputRate = 48000, outputRate = 16000;
    // Times are host-clock nanoseconds of each block's first frame, in order, at the node's rate:
    // the input frames since a block are its time's distance from that block, times the rate. They
    // start afresh from the graph's clock only where the graph lost a whole cycle on this loaded,
    // unprivileged machine (its real-time threads have no real-time priority here): the count then
    // strays from the clock by a quantum, never by less than the threshold.
    uint64_t outputBefore = 0, outputAtAnchor = 0;
    size_t anchor = 0, resyncs = 0;
    for (size_t k = 0; k < blocks.size(); ++k) {
        const Recording::Block& b = blocks[k];
        ASSERT_GE(b.timestamp, startedAt - 100'000'000) << k;
        ASSERT_LE(b.timestamp, b.arrival) << k;
        if (k > 0) {
            ASSERT_GT(b.timestamp, blocks[k - 1].timestamp) << k;
        }
        const double inputSince = static_cast<double>(b.timestamp - blocks[anchor].timestamp) * inputRate / 1e9;
        const double expected = static_cast<double>(outputAtAnchor) + inputSince * outputRate / inputRate;
        // One input frame of rounding in the time, one output frame of truncation: the count matches
        // the ratio of rates.
        if (std::abs(static_cast<double>(outputBefore) - expected) > 2.0) {
            EXPECT_GT(std::abs(static_cast<double>(outputBefore) - expected), 0.015 * outputRate) << k;
            ++resyncs;
            anchor = k;
            outputAtAnchor = outputBefore;
        }
        outputBefore += b.frames;
    }
    EXPECT_LE(resyncs, 60u);
    const double seconds = static_cast<double>(recording.frames()) / outputRate;
    EXPECT_GT(seconds, 59.5);
    EXPECT_NEAR(seconds, static_cast<double>(stoppedAt - startedAt) / 1e9, 0.25);

    // Every stretch of audio lost or repeated is one the graph lost and the times show: the
    // adapter itself loses nothing.
    const SineCheck check = checkSine(recording.samples(), 1, 0, 440, outputRate, 2e-3, 800);
    EXPECT_LE(check.events, resyncs) << "worst residual " << check.worst << ", first at " << check.firstBreak;
    std::printf("%zu blocks, %zu graph cycles lost, %zu breaks in the sine\n", blocks.size(), resyncs, check.events);
    LXStreamStatistics statistics{};
    ASSERT_TRUE(LXMediaDeviceGetStreamStatistics(mic, &statistics));
    EXPECT_EQ(statistics.delivered, blocks.size());
    EXPECT_EQ(statistics.dropped, 0u);
    EXPECT_EQ(recording.late(), 0);
    graph().stop(producer);
}

TEST(PipeWireMicrophoneRecording, ASlowHandlerLosesBlocksCountedAndLoggedOncePerStall) {
    auto producer = startMicrophone({"--name", "test.mic", "--rate", "48000", "--block", "256"});
    Microphones microphones;
    void* mic = microphones.find("test.mic");
    ASSERT_NE(mic, nullptr);
    Recording recording;
    recording.keepSamples(false);
    LogCapture log;
    LXMediaDeviceStartRunning(mic, Recording::handler, &recording);
    ASSERT_TRUE(recording.waitForFrames(4410));
    // 50 ms per call against 5.3 ms blocks: the hand-over fills up and blocks are lost, not queued
    // without bound.
    recording.setSlow(50);
    ASSERT_TRUE(waitFor([&] {
        LXStreamStatistics s{};
        LXMediaDeviceGetStreamStatistics(mic, &s);
        return s.dropped > 10;
    }));
    recording.setSlow(0);
    std::this_thread::sleep_for(300ms);
    LXMediaDeviceStopRunning(mic);
    LXStreamStatistics statistics{};
    ASSERT_TRUE(LXMediaDeviceGetStreamStatistics(mic, &statistics));
    EXPECT_GT(statistics.dropped, 10u);
    EXPECT_EQ(statistics.delivered, recording.blocks().size());
    EXPECT_EQ(log.countContaining("Lumvex Error: AudioDevice test.mic dropped audio blocks"), 1);
    graph().stop(producer);
}

TEST(PipeWireMicrophoneRecording, TwoMicrophonesStartedAtOnceFromTwoThreadsBothRecord) {
    // Once about every third try, both starts read no format: each thread's parameter read took the
    // other's replies. A few rounds, each with both starts released together.
    auto a = startMicrophone({"--name", "test.mic.a", "--channels", "2", "--frequency", "440"});
    auto b = startMicrophone({"--name", "test.mic.b", "--frequency", "1000"});
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Microphones microphones;
        void* mics[2] = {microphones.find("test.mic.a"), microphones.find("test.mic.b")};
        ASSERT_NE(mics[0], nullptr);
        ASSERT_NE(mics[1], nullptr);
        LogCapture log;
        Recording recordings[2];
        std::atomic<int> ready{0};
        std::vector<std::thread> starters;
        for (int i = 0; i < 2; ++i) {
            starters.emplace_back([&, i] {
                ready++;
                while (ready.load() < 2) {
                }
                LXMediaDeviceStartRunning(mics[i], Recording::handler, &recordings[i]);
            });
        }
        for (auto& t : starters) t.join();
        EXPECT_EQ(log.countContaining("audio input bus is unavailable"), 0);
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(LXMediaDeviceIsRunning(mics[i])) << i;
            EXPECT_TRUE(recordings[i].waitForFrames(9600)) << i;
        }
        for (void* mic : mics) LXMediaDeviceStopRunning(mic);
        // Each recorded its own node: a's 440 Hz and 880 Hz averaged to mono, b's 1000 Hz.
        const auto level = [](const std::vector<float>& x, double frequency) {
            const size_t from = 4800, to = std::min<size_t>(x.size(), 9600);
            double re = 0, im = 0;
            for (size_t i = from; i < to; ++i) {
                const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 44100.0;
                re += x[i] * std::cos(phase);
                im += x[i] * std::sin(phase);
            }
            return to > from ? 2.0 * std::hypot(re, im) / static_cast<double>(to - from) : 0.0;
        };
        const std::vector<float> fromA = recordings[0].samples(), fromB = recordings[1].samples();
        EXPECT_GT(level(fromA, 440), 0.15);
        EXPECT_LT(level(fromA, 1000), 0.05);
        EXPECT_GT(level(fromB, 1000), 0.3);
        EXPECT_LT(level(fromB, 440), 0.05);
    }
    graph().stop(b);
    graph().stop(a);
}

TEST(PipeWireMicrophoneRecording, AnAdapterSourceThatNoSessionManagerConfiguredGetsItsPortsAndStarts) {
    // The loopback module's source (a virtual microphone) has no ports here: no session manager set its
    // port configuration. Its format gives no rate (it follows the graph's). The library configures its
    // ports and links them; its audio comes only once the loopback's sink side runs (no one plays into
    // it here), so this checks the start, the ports and the format, not the samples (the table of
    // sources with WirePlumber records them).
    auto module = graph().startModule(R"(    { name = libpipewire-module-loopback
        args = {
            capture.props  = { media.class = Audio/Sink node.name = loop.sink audio.position = [ FL FR ] }
            playback.props = { media.class = Audio/Source node.name = loop.mic audio.position = [ FL FR ] }
        }
    }
]
)",
                                      "loop.mic", false);
    ASSERT_TRUE(module) << graph().error();
    std::string ports;
    graph().runTool({"pw-link", "-o"}, &ports);
    ASSERT_EQ(ports.find("loop.mic:"), std::string::npos) << ports;
    Microphones microphones;
    void* mic = microphones.find("loop.mic");
    ASSERT_NE(mic, nullptr);
    LXAudioDeviceSetSampleRate(mic, 16000);
    LXAudioDeviceSetChannelCount(mic, 2);
    LogCapture log;
    Recording recording;
    const auto before = std::chrono::steady_clock::now();
    LXMediaDeviceStartRunning(mic, Recording::handler, &recording);
    std::printf("start: %.1f ms\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
    ASSERT_TRUE(LXMediaDeviceIsRunning(mic));
    EXPECT_EQ(log.count("Lumvex: AudioDevice loop.mic started recording"), 1);
    EXPECT_EQ(log.countContaining("Lumvex Error"), 0);
    graph().runTool({"pw-link", "-o"}, &ports);
    EXPECT_NE(ports.find("loop.mic:capture_FL"), std::string::npos) << ports;
    EXPECT_NE(ports.find("loop.mic:capture_FR"), std::string::npos) << ports;
    LXMediaDeviceStopRunning(mic);
    for (const auto& block : recording.blocks()) {
        ASSERT_EQ(block.rate, 16000);
        ASSERT_EQ(block.channels, 2);
    }
    graph().stop(module);
}

// ---- unplug and the daemon --------------------------------------------------------------------

TEST(PipeWireMicrophoneDisconnection, UnplugMidStreamCallsTheHandlerOnceAndNothingAfter) {
    auto producer = startMicrophone({"--name", "test.mic", "--rate", "48000"});
    Microphones microphones;
    void* mic = microphones.find("test.mic");
    ASSERT_NE(mic, nullptr);
    DisconnectLog disconnects;
    LXMediaDeviceSetDisconnectHandler(mic, DisconnectLog::handler, &disconnects);
    Recording recording;
    LXMediaDeviceStartRunning(mic, Recording::handler, &recording);
    ASSERT_TRUE(recording.waitForFrames(8820));

    graph().unplug(producer);
    ASSERT_TRUE(waitFor([&] { return disconnects.calls.load() > 0; }));
    recording.markStopped();
    EXPECT_EQ(disconnects.device.load(), mic);
    EXPECT_FALSE(LXMediaDeviceIsRunning(mic));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(disconnects.calls.load(), 1);
    EXPECT_EQ(recording.late(), 0);
    LXMediaDeviceStopRunning(mic);
    EXPECT_EQ(disconnects.calls.load(), 1);

    // Plugged in again: the same device streams at its next start.
    producer = startMicrophone({"--name", "test.mic", "--rate", "48000"});
    Recording after;
    LXMediaDeviceStartRunning(mic, Recording::handler, &after);
    EXPECT_TRUE(after.waitForFrames(4410));
    LXMediaDeviceStopRunning(mic);
    EXPECT_EQ(disconnects.calls.load(), 1);
    graph().stop(producer);
}

TEST(PipeWireMicrophoneDisconnection, AStopFromTheDisconnectHandlerAndAReleaseWhileStreaming) {
    auto producer = startMicrophone({"--name", "test.mic"});
    struct Stopper {
        std::atomic<int> calls{0};
        static void handler(void* context, void* device) {
            LXMediaDeviceStopRunning(device);
            static_cast<Stopper*>(context)->calls++;
        }
    } stopper;
    {
        Microphones microphones;
        void* mic = microphones.find("test.mic");
        ASSERT_NE(mic, nullptr);
        LXMediaDeviceSetDisconnectHandler(mic, Stopper::handler, &stopper);
        Recording recording;
        LXMediaDeviceStartRunning(mic, Recording::handler, &recording);
        ASSERT_TRUE(recording.waitForFrames(4410));
        graph().unplug(producer);
        ASSERT_TRUE(waitFor([&] { return stopper.calls.load() > 0; }));
        EXPECT_FALSE(LXMediaDeviceIsRunning(mic));
    }
    producer = startMicrophone({"--name", "test.mic"});
    for (int round = 0; round < 3; ++round) {
        Recording recording;
        Microphones microphones;
        void* mic = microphones.find("test.mic");
        ASSERT_NE(mic, nullptr);
        LXMediaDeviceStartRunning(mic, Recording::handler, &recording);
        ASSERT_TRUE(recording.waitForFrames(2000));
        LXMediaDeviceStopRunning(mic);
        recording.markStopped();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(recording.late(), 0);
    }
    EXPECT_EQ(stopper.calls.load(), 1);
    graph().stop(producer);
}

TEST(PipeWireMicrophoneDisconnection, DaemonKilledMidStreamAndBackAgain) {
    auto producer = startMicrophone({"--name", "test.mic"});
    Microphones microphones;
    void* mic = microphones.find("test.mic");
    ASSERT_NE(mic, nullptr);
    DisconnectLog disconnects;
    LXMediaDeviceSetDisconnectHandler(mic, DisconnectLog::handler, &disconnects);
    Recording recording;
    LXMediaDeviceStartRunning(mic, Recording::handler, &recording);
    ASSERT_TRUE(recording.waitForFrames(4410));

    graph().killDaemon();
    ASSERT_TRUE(waitFor([&] { return disconnects.calls.load() > 0; }));
    recording.markStopped();
    EXPECT_FALSE(LXMediaDeviceIsRunning(mic));
    // No daemon: no microphones, access restricted, and a start fails on the port.
    EXPECT_EQ(Microphones().handles.size(), 0u);
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeMicrophone), LXPermissionStatusRestricted);
    LogCapture log;
    LXMediaDeviceStartRunning(mic, Recording::handler, &recording);
    EXPECT_FALSE(LXMediaDeviceIsRunning(mic));
    EXPECT_EQ(log.countContaining("Lumvex Error: AudioDevice test.mic failed to set input port with error: "), 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(disconnects.calls.load(), 1);
    EXPECT_EQ(recording.late(), 0);

    // The daemon comes back: the next discovery uses it.
    ASSERT_TRUE(graph().restartDaemon()) << graph().error();
    producer = startMicrophone({"--name", "test.mic"});
    Microphones again;
    void* back = again.find("test.mic");
    ASSERT_NE(back, nullptr);
    Recording after;
    LXMediaDeviceStartRunning(back, Recording::handler, &after);
    EXPECT_TRUE(after.waitForFrames(4410));
    LXMediaDeviceStopRunning(back);
    graph().stop(producer);
}

}  // namespace

namespace {

// ---- echo cancellation ------------------------------------------------------------------------

// The amplitude of the frequency's component in samples[from, to) of one channel.
double toneLevel(const std::vector<float>& samples, int32_t channels, size_t from, size_t to, double frequency,
                 double rate) {
    double re = 0, im = 0;
    for (size_t i = from; i < to; ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        re += samples[i * channels] * std::cos(phase);
        im += samples[i * channels] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

// The tone's level over samples[from, to) as the median of its levels in windows of 0.1 s (a whole
// number of cycles of every tone here), so that a block the library dropped under load (allowed, and
// logged) shifts the phase of one window only, instead of spoiling one transform across the gap.
double medianToneLevel(const std::vector<float>& samples, int32_t channels, size_t from, size_t to,
                       double frequency, double rate) {
    const auto window = static_cast<size_t>(rate / 10);
    std::vector<double> levels;
    for (size_t start = from; start + window <= to; start += window) {
        levels.push_back(toneLevel(samples, channels, start, start + window, frequency, rate));
    }
    if (levels.empty()) return toneLevel(samples, channels, from, to, frequency, rate);
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

TEST(PipeWireMicrophoneEchoCancellation, AStartWithVoiceProcessingReturnsPromptlyAndDropsNothing) {
    // The start used to wait out a 2 s timeout for the reference's state while the microphone already
    // streamed, so its first seconds were dropped as if the handler had been too slow.
    auto player = graph().startPlayer({"--target", PipeWireGraph::kNullSinkName, "--frequency", "440"});
    ASSERT_TRUE(player) << graph().error();
    auto producer = startMicrophone({"--name", "test.mic", "--rate", "48000", "--frequency", "440"});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Microphones microphones;
        void* mic = microphones.find("test.mic");
        ASSERT_NE(mic, nullptr);
        LXAudioDeviceSetEchoCancellation(mic, true);
        LXAudioDeviceSetSampleRate(mic, 48000);
        LogCapture log;
        Recording recording;
        recording.keepSamples(false);
        const auto before = std::chrono::steady_clock::now();
        LXMediaDeviceStartRunning(mic, Recording::handler, &recording);
        const auto took = std::chrono::steady_clock::now() - before;
        ASSERT_TRUE(LXMediaDeviceIsRunning(mic));
        EXPECT_EQ(LXAudioDeviceEchoCancellation(mic), true);
        // A correctness bound, far above a prompt start: a start that waits out a timeout exceeds it.
        EXPECT_LT(took, 1500ms);
        std::printf("start with voice processing: %.1f ms\n",
                    std::chrono::duration<double, std::milli>(took).count());
        ASSERT_TRUE(recording.waitForFrames(24000));
        LXMediaDeviceStopRunning(mic);
        LXStreamStatistics statistics{};
        ASSERT_TRUE(LXMediaDeviceGetStreamStatistics(mic, &statistics));
        EXPECT_EQ(statistics.dropped, 0u);
        EXPECT_EQ(log.countContaining("dropped audio blocks"), 0);
        EXPECT_EQ(log.countContaining("echo reference"), 0);
    }
    graph().stop(producer);
    graph().stop(player);
}

TEST(PipeWireMicrophoneEchoCancellation, WhatTheMachinePlaysIsRemovedFromTheMicrophone) {
    // The machine plays 440 Hz (and 880 Hz) into its default sink; the microphone hears 440 Hz, as a
    // loudspeaker's sound reaches it, at a fixed delay and level.
    auto player = graph().startPlayer({"--target", PipeWireGraph::kNullSinkName, "--frequency", "440"});
    ASSERT_TRUE(player) << graph().error();
    auto producer = startMicrophone({"--name", "test.mic", "--rate", "48000", "--frequency", "440"});
    Microphones microphones;
    void* mic = microphones.find("test.mic");
    ASSERT_NE(mic, nullptr);
    struct Case {
        bool aec;
        int32_t channels;
    };
    double levels[2] = {0, 0};
    for (const Case& c : {Case{false, 1}, Case{true, 2}}) {
        SCOPED_TRACE(c.aec ? "on" : "off");
        LXAudioDeviceSetEchoCancellation(mic, c.aec);
        LXAudioDeviceSetSampleRate(mic, 48000);
        LXAudioDeviceSetChannelCount(mic, c.channels);
        LogCapture log;
        Recording recording;
        LXMediaDeviceStartRunning(mic, Recording::handler, &recording);
        ASSERT_TRUE(LXMediaDeviceIsRunning(mic));
        EXPECT_EQ(LXAudioDeviceEchoCancellation(mic), c.aec);
        EXPECT_EQ(log.countContaining("echo cancellation"), 0);
        EXPECT_EQ(log.countContaining("echo reference"), 0);
        ASSERT_TRUE(recording.waitForFrames(4 * 48000, 8000ms));
        LXMediaDeviceStopRunning(mic);
        const std::vector<float> samples = recording.samples();
        const size_t frames = samples.size() / static_cast<size_t>(c.channels);
        // After two seconds of convergence.
        levels[c.aec] = medianToneLevel(samples, c.channels, 2 * 48000, frames, 440, 48000);
        if (c.channels == 2) {
            // The cleaned voice is on both channels.
            for (size_t i = 0; i < frames; ++i) ASSERT_EQ(samples[2 * i], samples[2 * i + 1]) << i;
        }
    }
    EXPECT_NEAR(levels[0], 0.5, 0.02);
    const double erle = 20.0 * std::log10(levels[0] / std::max(levels[1], 1e-9));
    std::printf("echo return loss enhancement through the graph: %.1f dB\n", erle);
    EXPECT_GE(erle, 25.0);
    graph().stop(producer);

    // A voice that the machine does not play (300 Hz) goes through the canceller at its level.
    producer = startMicrophone({"--name", "test.mic", "--rate", "48000", "--frequency", "300"});
    Microphones again;
    void* voice = again.find("test.mic");
    ASSERT_NE(voice, nullptr);
    LXAudioDeviceSetEchoCancellation(voice, true);
    LXAudioDeviceSetSampleRate(voice, 48000);
    Recording recording;
    LXMediaDeviceStartRunning(voice, Recording::handler, &recording);
    ASSERT_TRUE(recording.waitForFrames(4 * 48000, 8000ms));
    LXMediaDeviceStopRunning(voice);
    const std::vector<float> samples = recording.samples();
    const double kept = medianToneLevel(samples, 1, 2 * 48000, samples.size(), 300, 48000);
    std::printf("near end through the canceller: %+.2f dB\n", 20.0 * std::log10(kept / 0.5));
    EXPECT_NEAR(20.0 * std::log10(kept / 0.5), 0.0, 1.0);
    graph().stop(producer);
    graph().stop(player);
}

}  // namespace
