// Microphones straight from alsa-lib (LUMVEX_PLATFORM=direct) in real time: PCMs of PipeWire's ALSA
// plugin (type pipewire) in the test's own ALSA configuration, naming the project's test
// microphone (a phase-continuous sine) on a private graph with WirePlumber, which links the
// plugin's stream. These cases check what needs a clock: block times, an overrun, an input that
// goes away.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alsa_test_bed.h"
#include "lumvex.h"
#include "pipewire_graph.h"
#include "test_support.h"

namespace {

using lumvex::testing::AlsaTestBed;
using lumvex::testing::checkSine;
using lumvex::testing::DisconnectLog;
using lumvex::testing::LogCapture;
using lumvex::testing::Microphones;
using lumvex::testing::monotonicNow;
using lumvex::testing::PipeWireGraph;
using lumvex::testing::PipeWireGraphEnvironment;
using lumvex::testing::Recording;
using lumvex::testing::waitFor;
using namespace std::chrono_literals;

constexpr const char* kNode = "alsa.test.mic";
constexpr double kTone = 440;

auto* const graphEnvironment = PipeWireGraphEnvironment::install(true);

AlsaTestBed* bed = nullptr;

// After the graph's environment (registered first): the configuration and the platform, before
// the library's first use.
class AlsaEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        bed = new AlsaTestBed();
        ASSERT_FALSE(bed->dir().empty());
        bed->useConfiguration(std::string("pcm.lumvex_pw { type pipewire capture_node \"") + kNode +
                              "\" playback_node \"-1\" hint { show on description \"PipeWire test microphone\" } }\n"
                              // Only what a cheap USB microphone offers: the adapter must take it.
                              "pcm.lumvex_pw_s16 { type pipewire capture_node \"" + kNode +
                              "\" playback_node \"-1\" rate 44100 format \"S16_LE\" channels 2\n"
                              "  hint { show on description \"16-bit stereo at 44.1 kHz\" } }\n");
        setenv("LUMVEX_PLATFORM", "direct", 1);
    }
    void TearDown() override {
        delete bed;
        bed = nullptr;
    }
};
auto* const alsaEnvironment = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

// Stops the microphone at the end of the scope, whatever the test found.
struct StopOnExit {
    void* device;
    ~StopOnExit() {
        if (device != nullptr) LXMediaDeviceStopRunning(device);
    }
};

// The test microphone, stopped at the end of the scope (unless the test unplugged it).
struct TestMicrophone {
    PipeWireGraph::Producer producer;
    TestMicrophone() {
        producer = graph().startMicrophone({"--name", kNode, "--rate", "48000", "--frequency", "440"});
        EXPECT_TRUE(producer) << graph().error();
    }
    ~TestMicrophone() { EXPECT_TRUE(graph().stopProducers()) << graph().error(); }
};

TEST(PipeWireAlsaMicrophones, BlocksComeInRealTimeWithMonotonicTimesAndStopEndsThem) {
    TestMicrophone source;
    Microphones microphones;
    EXPECT_EQ(microphones.ids(), (std::vector<std::string>{"lumvex_pw", "lumvex_pw_s16"}));
    void* device = microphones.find("lumvex_pw");
    ASSERT_NE(device, nullptr);
    LXAudioDeviceSetSampleRate(device, 16000);
    Recording recording(16000);
    const uint64_t started = monotonicNow();
    StopOnExit stop{device};
    LXMediaDeviceStartRunning(device, &Recording::handler, &recording);
    ASSERT_TRUE(LXMediaDeviceIsRunning(device));
    ASSERT_TRUE(recording.waitForFrames(16000));
    const uint64_t elapsed = monotonicNow() - started;
    LXMediaDeviceStopRunning(device);
    recording.markStopped();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recording.late(), 0);
    // A second of audio took about a second: the PCM is paced by the graph.
    EXPECT_GT(elapsed, 800'000'000u);

    const std::vector<Recording::Block> blocks = recording.blocks();
    ASSERT_GT(blocks.size(), 10u);
    EXPECT_GE(blocks.front().timestamp + 200'000'000, started);
    int restarts = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Captured before it was delivered, and not long before.
        EXPECT_LE(blocks[i].timestamp, blocks[i].arrival);
        EXPECT_LT(blocks[i].arrival - blocks[i].timestamp, 500'000'000u);
        if (i == 0) continue;
        // Each block begins where the one before ended (within a frame of the host's rate), but for
        // the odd cycle the graph loses (now and then on a loaded machine).
        const double step = static_cast<double>(blocks[i].timestamp - blocks[i - 1].timestamp);
        const double length = blocks[i - 1].frames * 1e9 / 16000;
        if (std::abs(step - length) > 1e9 / 16000 + 1000) ++restarts;
    }
    EXPECT_LE(restarts, 4);
    // One sine, but for such a cycle.
    const auto check = checkSine(recording.samples(), 1, 0, kTone, 16000, 0.01, 200);
    EXPECT_LE(check.events, 2u) << check.breaks << " breaks, worst " << check.worst;
    EXPECT_NEAR(check.rms, 0.5 / std::sqrt(2.0), 0.02);
}

TEST(PipeWireAlsaMicrophones, A16BitStereoPcmAt44100HzIsTakenInItsOwnFormat) {
    TestMicrophone source;
    Microphones microphones;
    void* device = microphones.find("lumvex_pw_s16");
    ASSERT_NE(device, nullptr);
    LXAudioDeviceSetSampleRate(device, 48000);
    LXAudioDeviceSetChannelCount(device, 2);
    Recording recording(24000);
    StopOnExit stop{device};
    LXMediaDeviceStartRunning(device, &Recording::handler, &recording);
    ASSERT_TRUE(recording.waitForFrames(24000));
    LXMediaDeviceStopRunning(device);
    for (const Recording::Block& b : recording.blocks()) {
        ASSERT_EQ(b.rate, 48000);
        ASSERT_EQ(b.channels, 2);
    }
    // PipeWire gives the mono source to both channels at 44.1 kHz in 16 bits; the tone comes out at
    // 48 kHz on both.
    const std::vector<float> samples = recording.samples();
    for (int32_t channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        const auto check = checkSine(samples, 2, channel, kTone, 48000, 0.01, 400);
        EXPECT_LE(check.events, 2u) << check.breaks << " breaks, worst " << check.worst;
        EXPECT_GT(check.rms, 0.2);
    }
}

TEST(PipeWireAlsaMicrophones, AnOverrunIsRecoveredAndCountedAsDroppedBlocks) {
    TestMicrophone source;
    LogCapture log;
    Microphones microphones;
    void* device = microphones.find("lumvex_pw");
    ASSERT_NE(device, nullptr);
    Recording recording(0);
    StopOnExit stop{device};
    LXMediaDeviceStartRunning(device, &Recording::handler, &recording);
    ASSERT_TRUE(recording.waitForFrames(4410));
    // One call as long as the PCM's buffer and more: the PCM overruns under it.
    recording.slowOnce(700);
    ASSERT_TRUE(waitFor([&] {
        LXStreamStatistics s{};
        return LXMediaDeviceGetStreamStatistics(device, &s) && s.dropped > 0;
    }));
    const uint64_t before = recording.frames();
    ASSERT_TRUE(recording.waitForFrames(before + 44100)) << "the stream goes on";
    EXPECT_TRUE(LXMediaDeviceIsRunning(device));
    LXMediaDeviceStopRunning(device);
    LXStreamStatistics s{};
    ASSERT_TRUE(LXMediaDeviceGetStreamStatistics(device, &s));
    // About 0.7 s lost, in blocks of 20 ms.
    EXPECT_GE(s.dropped, 10u);
    EXPECT_LE(s.dropped, 100u);
    // Once for the stall (a loaded machine may stall the capture thread once more on its own).
    const int stalls = log.count(
        "Lumvex Error: AudioDevice lumvex_pw dropped audio blocks that the audio handler was too slow to take");
    EXPECT_GE(stalls, 1);
    EXPECT_LE(stalls, 2);
}

#ifdef LUMVEX_CLI
TEST(PipeWireAlsaMicrophones, TheCommandLineHostRecordsItUnchanged) {
    // The tool inherits this process's ALSA configuration, platform and graph.
    TestMicrophone source;
    const std::string wav = bed->path("recorded.wav");
    const std::string command = std::string("timeout 30 ") + LUMVEX_CLI +
                                " record --mic lumvex_pw --seconds 1 --rate 16000 --out " + wav + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[512];
    while (size_t n = fread(chunk, 1, sizeof(chunk), pipe)) output.append(chunk, n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("duration: 1."), std::string::npos) << output;
    EXPECT_NE(output.find("(16000 Hz, 1 channel)"), std::string::npos) << output;
    // The test microphone's sine, at 0.5.
    const size_t peak = output.find("peak:");
    ASSERT_NE(peak, std::string::npos) << output;
    EXPECT_NEAR(std::strtod(output.c_str() + peak + 5, nullptr), 0.5, 0.05) << output;
}
#endif

TEST(PipeWireAlsaMicrophones, AnInputThatGoesAwayCallsTheDisconnectHandlerOnce) {
    // The source unplugged while its daemon stays (the plugin then brings nothing), and the daemon
    // gone (the plugin then overruns at once, again and again).
    enum class Loss { Source, Daemon };
    for (Loss loss : {Loss::Source, Loss::Daemon}) {
        SCOPED_TRACE(loss == Loss::Source ? "source unplugged" : "daemon killed");
        TestMicrophone source;
        LogCapture log;
        Microphones microphones;
        void* device = microphones.find("lumvex_pw");
        ASSERT_NE(device, nullptr);
        DisconnectLog disconnected;
        LXMediaDeviceSetDisconnectHandler(device, &DisconnectLog::handler, &disconnected);
        Recording recording(0);
        StopOnExit stop{device};
        LXMediaDeviceStartRunning(device, &Recording::handler, &recording);
        ASSERT_TRUE(recording.waitForFrames(4800));
        if (loss == Loss::Source) {
            ASSERT_TRUE(graph().unplug(source.producer));
        } else {
            graph().killDaemon();
        }
        ASSERT_TRUE(waitFor([&] { return disconnected.calls.load() > 0; }, 10s));
        EXPECT_FALSE(LXMediaDeviceIsRunning(device));
        recording.markStopped();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(disconnected.calls.load(), 1);
        EXPECT_EQ(disconnected.device.load(), device);
        EXPECT_EQ(recording.late(), 0);
        EXPECT_EQ(log.countContaining("Lumvex Error: AudioDevice lumvex_pw lost its input: "), 1);
        LXMediaDeviceStopRunning(device);
        if (loss == Loss::Daemon) {
            ASSERT_TRUE(graph().restartDaemon()) << graph().error();
        }
    }
}

}  // namespace
