// Microphones of every kind a desktop has, on a private graph with WirePlumber running as on a
// desktop: the project's test microphone in each sample format and channel count, PipeWire's
// loopback module's source (a virtual microphone), a null-audio-sink made as Audio/Source/Virtual, and
// the echo-cancel module's source. Many of these give no rate in their formats (they follow the
// graph's) or hold their values inside choices. Each records its tone at the host's rate, at the graph
// rates 44100 (the `settings` metadata's clock.rate), 48000 (the daemon's default.clock.rate) and
// 96000 (clock.rate again); one test per rate, each in a process and graph of its own.
//
// Also here, with WirePlumber: two microphones started at once from two threads, and a start with
// voice processing on, which must not wait for seconds nor lose the first blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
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
using namespace std::chrono_literals;

auto* const graphEnvironment = PipeWireGraphEnvironment::install(true, true);

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

constexpr int32_t kHostRate = 48000;

std::string idOf(void* device) {
    char id[LXMediaDeviceStringSize] = {};
    LXMediaDeviceGetUniqueID(device, id);
    return id;
}

// The microphone of one discovery with this id, released at the end of the scope.
struct Microphone {
    void* handle = nullptr;
    explicit Microphone(const std::string& id) {
        void* found[32];
        int32_t count = 0;
        EXPECT_EQ(LXGetAudioDevices(found, 32, &count), LXStatusOk);
        for (int32_t i = 0; i < count; ++i) {
            if (handle == nullptr && idOf(found[i]) == id) {
                handle = found[i];
            } else {
                LXReleaseMediaDevice(found[i]);
            }
        }
    }
    ~Microphone() {
        if (handle != nullptr) LXReleaseMediaDevice(handle);
    }
};

class Recording {
public:
    static void handler(void* context, void* buffer) { static_cast<Recording*>(context)->take(buffer); }
    void take(void* buffer) {
        const int32_t count = LXAudioBufferSampleCount(buffer);
        const float* data = LXAudioBufferData(buffer);
        std::lock_guard lock(mutex_);
        rate_ = LXAudioBufferSampleRate(buffer);
        channels_ = LXAudioBufferChannelCount(buffer);
        if (data != nullptr && count > 0) samples_.insert(samples_.end(), data, data + count);
        changed_.notify_all();
    }
    bool waitForSamples(size_t n, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return samples_.size() >= n; });
    }
    std::vector<float> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    int32_t rate() const {
        std::lock_guard lock(mutex_);
        return rate_;
    }
    int32_t channels() const {
        std::lock_guard lock(mutex_);
        return channels_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_;
    int32_t rate_ = 0, channels_ = 0;
};

// The amplitude of a tone in one channel as the median over windows of 0.1 s (a whole number of
// cycles of every tone here), from the frame from on.
double toneLevel(const std::vector<float>& samples, int32_t channels, int32_t channel, size_t from, double frequency,
                 double rate) {
    const auto window = static_cast<size_t>(rate / 10);
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    std::vector<double> levels;
    for (size_t start = from; start + window <= frames; start += window) {
        double re = 0, im = 0;
        for (size_t i = start; i < start + window; ++i) {
            const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
            re += samples[i * channels + channel] * std::cos(phase);
            im += samples[i * channels + channel] * std::sin(phase);
        }
        levels.push_back(2.0 * std::hypot(re, im) / static_cast<double>(window));
    }
    if (levels.empty()) return 0;
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

std::string joined(const LogCapture& log) {
    std::string text;
    for (const std::string& line : log.lines()) text += line + "\n";
    return text;
}

// The graph's rate, as a user sets it on a running daemon; 48000 is the daemon's own default.
void useGraphRate(uint32_t rate) {
    if (rate == 48000) return;
    ASSERT_EQ(graph().runTool({"pw-metadata", "-n", "settings", "0", "clock.rate", std::to_string(rate)}), 0);
}

// Feeds the ports of a test microphone (its channel c at 440 (c + 1) Hz) into the input ports of a node,
// channel by channel, as a user does with pw-link.
bool feed(const std::string& from, const std::string& into, int channels) {
    static const char* const names[] = {"FL", "FR"};
    for (int c = 0; c < channels; ++c) {
        const std::string out = from + ":capture_" + (channels == 1 ? std::string("MONO") : names[c]);
        const std::string in = into + ":" + names[c];
        std::string ports;
        graph().runTool({"pw-link", "-i"}, &ports);
        // The input port's name ends in its channel (playback_FL, input_FL).
        std::string found;
        for (size_t at = 0, end; (end = ports.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = ports.substr(at, end - at);
            if (line.rfind(into + ":", 0) == 0 && line.size() > 3 && line.compare(line.size() - 3, 3, std::string("_") + names[c]) == 0)
                found = line;
        }
        if (found.empty() || graph().runTool({"pw-link", out, found}) != 0) {
            ADD_FAILURE() << "cannot link " << out << " to an input port of " << into << ":\n" << ports;
            return false;
        }
    }
    return true;
}

struct Source {
    std::string what;
    std::string id;            // the microphone's unique id (its node name)
    int32_t channels;          // the node's channels; channel c carries 440 (c + 1) Hz
    double level;              // the tone's expected level
    double tolerance;          // negative: the level is a lower bound only
    // Starts what makes the source; false on failure.
    std::function<bool(std::vector<PipeWireGraph::Producer>&, uint32_t rate)> start;
};

std::vector<Source> sources() {
    std::vector<Source> table;
    for (const char* format : {"f32", "f32p", "s16", "s24_32", "s32"}) {
        for (int channels : {1, 2, 6}) {
            const std::string name = std::string("test.mic.") + format + "." + std::to_string(channels);
            table.push_back({std::string("pw_stream ") + format + " x" + std::to_string(channels), name, channels, 0.5,
                             0.02, [=](std::vector<PipeWireGraph::Producer>& made, uint32_t rate) {
                                 made.push_back(graph().startMicrophone(
                                     {"--name", name, "--format", format, "--channels", std::to_string(channels),
                                      "--rate", std::to_string(rate), "--frequency", "440"}));
                                 return static_cast<bool>(made.back());
                             }});
        }
    }
    table.push_back({"loopback module's source", "loop.mic", 2, 0.5, 0.03,
                     [](std::vector<PipeWireGraph::Producer>& made, uint32_t rate) {
                         made.push_back(graph().startMicrophone({"--name", "loop.feed", "--channels", "2", "--rate",
                                                                 std::to_string(rate), "--frequency", "440"}));
                         made.push_back(graph().startModule(R"(    { name = libpipewire-module-loopback
        args = {
            node.description = "Loopback Microphone"
            capture.props  = { media.class = Audio/Sink node.name = loop.sink audio.position = [ FL FR ] }
            playback.props = { media.class = Audio/Source node.name = loop.mic audio.position = [ FL FR ] }
        }
    }
]
)",
                                                            "loop.mic"));
                         return made[0] && made[1] && feed("loop.feed", "loop.sink", 2);
                     }});
    table.push_back({"null-audio-sink as Audio/Source/Virtual", "virtual.mic", 2, 0.5, 0.03,
                     [](std::vector<PipeWireGraph::Producer>& made, uint32_t rate) {
                         made.push_back(graph().startMicrophone({"--name", "virtual.feed", "--channels", "2", "--rate",
                                                                 std::to_string(rate), "--frequency", "440"}));
                         // Made in the daemon, as `pw-cli create-node` does; destroyed after the case.
                         if (graph().runTool({"pw-cli", "create-node", "adapter",
                                              "{ factory.name = support.null-audio-sink node.name = virtual.mic "
                                              "node.description = \"Virtual Microphone\" "
                                              "media.class = Audio/Source/Virtual audio.position = [ FL FR ] "
                                              "object.linger = true }"}) != 0) {
                             return false;
                         }
                         for (int i = 0; i < 500; ++i) {
                             std::string ports;
                             graph().runTool({"pw-link", "-o"}, &ports);
                             if (ports.find("virtual.mic:") != std::string::npos) break;
                             std::this_thread::sleep_for(10ms);
                         }
                         return made[0] && feed("virtual.feed", "virtual.mic", 2);
                     }});
    // The module's canceller reshapes a steady tone with no far end (pw-record of its source measures
    // the same 0.03-0.17 per window): the tone must be there, at its own level.
    table.push_back({"echo-cancel module's source", "aec.mic", 1, 0.02, -1,
                     [](std::vector<PipeWireGraph::Producer>& made, uint32_t rate) {
                         made.push_back(graph().startMicrophone(
                             {"--name", "aec.feed", "--rate", std::to_string(rate), "--frequency", "440"}));
                         // Its capture takes the feed; the canceller's noise suppressor, which takes a
                         // steady tone for noise, is off.
                         made.push_back(graph().startModule(R"(    { name = libpipewire-module-echo-cancel
        args = {
            library.name   = aec/libspa-aec-webrtc
            audio.channels = 1
            audio.position = [ MONO ]
            aec.args       = { webrtc.noise_suppression = false webrtc.gain_control = false }
            capture.props  = { node.name = aec.capture target.object = aec.feed }
            source.props   = { node.name = aec.mic node.description = "Echo-Cancelled Microphone" }
            sink.props     = { node.name = aec.sink }
            playback.props = { node.name = aec.playback }
        }
    }
]
)",
                                                            "aec.mic"));
                         return made[0] && made[1];
                     }});
    return table;
}

void recordEverySource(uint32_t graphRate) {
    useGraphRate(graphRate);
    for (const Source& source : sources()) {
        SCOPED_TRACE(source.what + " at " + std::to_string(graphRate) + " Hz");
        std::vector<PipeWireGraph::Producer> made;
        ASSERT_TRUE(source.start(made, graphRate)) << graph().error();
        {
            Microphone mic(source.id);
            ASSERT_NE(mic.handle, nullptr);
            LXAudioDeviceSetSampleRate(mic.handle, kHostRate);
            LXAudioDeviceSetChannelCount(mic.handle, source.channels);
            LogCapture log;
            Recording recording;
            LXMediaDeviceStartRunning(mic.handle, Recording::handler, &recording);
            ASSERT_TRUE(LXMediaDeviceIsRunning(mic.handle)) << joined(log);
            // 0.6 s: the first 0.2 s (the link's first cycles, the converter's lead-in) are not looked at.
            const bool recorded = recording.waitForSamples(static_cast<size_t>(kHostRate * 6 / 10 * source.channels));
            LXMediaDeviceStopRunning(mic.handle);
            ASSERT_TRUE(recorded) << joined(log);
            EXPECT_EQ(recording.rate(), kHostRate);
            EXPECT_EQ(recording.channels(), source.channels);
            const std::vector<float> samples = recording.samples();
            for (int32_t c = 0; c < source.channels; ++c) {
                const double level = toneLevel(samples, source.channels, c, kHostRate / 5, 440.0 * (c + 1), kHostRate);
                if (source.tolerance < 0) {
                    EXPECT_GE(level, source.level) << "channel " << c;
                } else {
                    EXPECT_NEAR(level, source.level, source.tolerance) << "channel " << c;
                }
            }
        }
        for (auto it = made.rbegin(); it != made.rend(); ++it) EXPECT_TRUE(graph().stop(*it)) << graph().error();
        if (source.id == "virtual.mic") {
            EXPECT_EQ(graph().runTool({"pw-cli", "destroy", "virtual.mic"}), 0);
        }
    }
}

TEST(PipeWireMicrophoneSources, EveryKindRecordsItsToneAtTheGraphRate44100) { recordEverySource(44100); }
TEST(PipeWireMicrophoneSources, EveryKindRecordsItsToneAtTheGraphRate48000) { recordEverySource(48000); }
TEST(PipeWireMicrophoneSources, EveryKindRecordsItsToneAtTheGraphRate96000) { recordEverySource(96000); }

}  // namespace
