// The test bed with a session manager: one private daemon (with the null sink) and WirePlumber for this
// binary. WirePlumber links a consumer to a test camera named by target.object, links stock recorders to
// the test microphone and to the sink's monitor, and owns the default metadata.

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pipewire_graph.h"
#include "raw_pipewire_client.h"

namespace {

using lumvex::testing::PipeWireGraph;
using lumvex::testing::PipeWireGraphEnvironment;
using namespace lumvex::testing::raw;

auto* const graphEnvironment = PipeWireGraphEnvironment::install(true, true);

const bool pipewireInitialised = [] {
    pw_init(nullptr, nullptr);
    return true;
}();

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

// Each test sees only its own cameras, and a producer that failed fails the test.
class TestBedWithWirePlumber : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(graph().stopProducers()) << graph().error(); }
};
template <typename Param>
class WirePlumberParamTest : public TestBedWithWirePlumber, public ::testing::WithParamInterface<Param> {};

enum class TargetBy { NodeName, ObjectSerial };

struct TargetCase {
    const char* label;
    TargetBy by;
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.label; }

class WirePlumberTarget : public WirePlumberParamTest<TargetCase> {};

// WirePlumber 0.4 resolves target.object by node.name or by object.serial. (A number is taken as a serial:
// a node id given there may name another node whose serial it equals, or none, and then WirePlumber
// destroys the stream as "target not found".)
TEST_P(WirePlumberTarget, LinksAConsumerByTargetObject) {
    const TargetCase& c = GetParam();
    auto camera = graph().startCamera({"--name", "lumvex.test.wp.target", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    const std::string target = c.by == TargetBy::NodeName ? "lumvex.test.wp.target" : std::to_string(camera.serial);
    Client client;
    ASSERT_TRUE(client.connected());
    Client::Lock lock(client.loop());
    Consumer consumer(client, Wanted::NV12, 320, 240, 30, target);
    ASSERT_TRUE(client.wait([&] { return consumer.frames().size() >= 3; }, 5000ms))
        << "consumer state " << pw_stream_state_as_string(consumer.state());
    for (const Frame& f : consumer.frames()) EXPECT_TRUE(f.pixelNumberValid && f.pictureMatches) << f.mismatch;
}

INSTANTIATE_TEST_SUITE_P(TestBed, WirePlumberTarget,
                         ::testing::Values(TargetCase{"ByNodeName", TargetBy::NodeName},
                                           TargetCase{"ByObjectSerial", TargetBy::ObjectSerial}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(TestBedWithWirePlumber, DefaultVideoSourceIsKeptInWirePlumbersMetadata) {
    auto camera = graph().startCamera({"--name", "lumvex.test.wp.default", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    ASSERT_TRUE(graph().setMetadata("default.video.source", R"({"name":"lumvex.test.wp.default"})")) << graph().error();
    std::string out;
    ASSERT_EQ(graph().runTool({"pw-metadata", "-n", "default", "0", "default.video.source"}, &out), 0);
    EXPECT_NE(out.find(R"({"name":"lumvex.test.wp.default"})"), std::string::npos) << out;
    // One `default` metadata only: the daemon makes none of its own when WirePlumber runs.
    ASSERT_EQ(graph().runTool({"pw-cli", "ls", "Metadata"}, &out), 0);
    size_t defaults = 0;
    for (size_t at = out.find("metadata.name = \"default\""); at != std::string::npos;
         at = out.find("metadata.name = \"default\"", at + 1))
        defaults++;
    EXPECT_EQ(defaults, 1u) << out;
}

// Float samples of a WAV file (pw-record --format f32), interleaved; the data runs to the end of the file
// (a recorder killed mid-way leaves its header's length unwritten).
std::vector<float> readFloatWav(const std::string& file, int* channels) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string text(bytes.begin(), bytes.end());
    const size_t fmt = text.find("fmt "), data = text.find("data");
    if (fmt == std::string::npos || data == std::string::npos) return {};
    uint16_t formatTag = 0, count = 0;
    std::memcpy(&formatTag, &bytes[fmt + 8], 2);
    std::memcpy(&count, &bytes[fmt + 10], 2);
    if (formatTag != 3 && formatTag != 0xfffe) return {};  // IEEE float, or extensible
    *channels = count;
    std::vector<float> samples((bytes.size() - data - 8) / sizeof(float));
    std::memcpy(samples.data(), &bytes[data + 8], samples.size() * sizeof(float));
    return samples;
}

// Checks each channel c of a float WAV recording for the test sine of frequency * (c + 1) at amplitude 0.5:
// a sine satisfies x[n-1] + x[n+1] = 2 cos(w) x[n] at every sample, and a gap, a repeat or a resampling
// step breaks it.
//
// The graph itself may lose or repeat a whole quantum now and then: without real-time priority on a
// loaded machine it xruns (measured here: about one break in 2 s of 1024-frame quanta under a parallel
// ctest, none when idle; with the producer driving or following the daemon's driver alike; one try with
// real-time threads did not help). Such a break lies on a quantum boundary and the sine is intact between
// breaks, while a producer's fault (a phase error, a wrong frame count per block, a channel mix-up) breaks
// it at every block or inside blocks. So: at most maxBreaks breaks, all at the same offset modulo the
// quantum.
void expectContinuousSine(const std::string& file, uint32_t rate, uint32_t channelCount, double frequency,
                          uint32_t quantum = 1024, size_t maxBreaks = 2) {
    int channels = 0;
    const std::vector<float> samples = readFloatWav(file, &channels);
    ASSERT_EQ(channels, static_cast<int>(channelCount));
    const size_t frames = samples.size() / channelCount;
    ASSERT_GT(frames, rate / 2) << "less than half a second recorded";
    for (uint32_t ch = 0; ch < channelCount; ch++) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const double w = 2.0 * M_PI * frequency * (ch + 1) / rate;
        // Skip the recording's start (the stream ramps in) and its torn end.
        size_t first = frames;
        double peak = 0;
        std::vector<size_t> breaks;  // the first bad sample of each break
        for (size_t n = 1; n + 2 < frames; n++) {
            const double a = samples[(n - 1) * channelCount + ch], b = samples[n * channelCount + ch],
                         d = samples[(n + 1) * channelCount + ch];
            peak = std::max(peak, std::fabs(b));
            if (first == frames && std::fabs(b) > 0.4) first = n;
            if (n < first + rate / 10) continue;
            if (std::fabs(a + d - 2 * std::cos(w) * b) > 1e-3 && (breaks.empty() || n > breaks.back() + 2))
                breaks.push_back(n);
        }
        EXPECT_NEAR(peak, 0.5, 0.01) << "the amplitude is not what was played";
        std::string where;
        for (size_t n : breaks) where += " " + std::to_string(n);
        EXPECT_LE(breaks.size(), maxBreaks) << "the sine breaks at frames" << where << " of " << frames;
        for (size_t n : breaks) {
            const size_t offset = (n + quantum - breaks[0] % quantum) % quantum;
            EXPECT_TRUE(offset == 0 || offset == 1 || offset == quantum - 1)
                << "a break inside a quantum, at frames" << where << ": not a lost or repeated quantum";
        }
    }
}

struct RecordCase {
    const char* label;
    uint32_t rate, channels;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.label; }

class MicrophoneRecording : public WirePlumberParamTest<RecordCase> {};

// A stock recorder (pw-record, linked by WirePlumber) gets the microphone's sine with no frame lost or
// repeated, at the microphone's own rate.
TEST_P(MicrophoneRecording, HasAContinuousSine) {
    const RecordCase& c = GetParam();
    auto mic = graph().startMicrophone({"--name", "lumvex.test.wp.mic", "--rate", std::to_string(c.rate), "--channels",
                                        std::to_string(c.channels), "--frequency", "440"});
    ASSERT_TRUE(mic) << graph().error();
    const std::string file = graph().runtimeDir() + "/recording.wav";
    // pw-record runs until timeout ends it; the file is then read to its end.
    graph().runTool({"pw-record", "--target", "lumvex.test.wp.mic", "--rate", std::to_string(c.rate), "--channels",
                     std::to_string(c.channels), "--format", "f32", file},
                    nullptr, std::chrono::seconds(2));
    expectContinuousSine(file, c.rate, c.channels, 440.0);
}

INSTANTIATE_TEST_SUITE_P(TestBed, MicrophoneRecording,
                         ::testing::Values(RecordCase{"Mono48k", 48000, 1}, RecordCase{"Stereo44k", 44100, 2},
                                           RecordCase{"Mono44k", 44100, 1}, RecordCase{"Stereo48k", 48000, 2}),
                         [](const auto& p) { return std::string(p.param.label); });

// The player's signal reaches the sink: its monitor, recorded by a stock recorder, holds the player's sine.
TEST_F(TestBedWithWirePlumber, ThePlayerPlaysIntoTheNullSink) {
    auto player = graph().startPlayer({"--target", PipeWireGraph::kNullSinkName, "--frequency", "1000"});
    ASSERT_TRUE(player) << graph().error();
    const std::string file = graph().runtimeDir() + "/monitor.wav";
    graph().runTool({"pw-record", "-P", "{ stream.capture.sink = true }", "--target", PipeWireGraph::kNullSinkName,
                     "--rate", "48000", "--channels", "2", "--format", "f32", file},
                    nullptr, std::chrono::seconds(2));
    expectContinuousSine(file, 48000, 2, 1000.0);
}

}  // namespace
