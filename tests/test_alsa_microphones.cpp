// Microphones straight from alsa-lib (LUMVEX_PLATFORM=direct), with no daemon: PCMs of the test's
// own ALSA configuration made of alsa-lib's `file` plugin, whose `infile` holds a known tone, over
// its `null` plugin. The file plugin reads as fast as it is asked (no real-time pacing), so these
// cases check listing, formats, conversion, failures and the stream's life; timing is checked on
// PipeWire's ALSA plugin (test_pipewire_alsa_microphones.cpp).
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "alsa_test_bed.h"
#include "lumvex.h"
#include "test_support.h"

namespace {

using lumvex::testing::AlsaTestBed;
using lumvex::testing::checkSine;
using lumvex::testing::DisconnectLog;
using lumvex::testing::LogCapture;
using lumvex::testing::Microphones;
using lumvex::testing::nameOf;
using lumvex::testing::Recording;
using namespace std::chrono_literals;

constexpr double kTone = 1000;
constexpr double kAmplitude = 0.5;
constexpr size_t kToneFrames = 96000;  // 2 s at 48 kHz: more than any case reads
constexpr int kWideChannels = 40;

AlsaTestBed* bed = nullptr;

// The configuration, before the library's first use: a tone in each of the formats the adapter
// reads, PCMs that fail, and PCMs that are no microphones.
class AlsaEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        bed = new AlsaTestBed();
        ASSERT_FALSE(bed->dir().empty());
        bed->writeTone("mono.f32", AlsaTestBed::Sample::Float, 48000, 1, kTone, kAmplitude, kToneFrames);
        bed->writeTone("stereo.f32", AlsaTestBed::Sample::Float, 48000, 2, kTone, kAmplitude, kToneFrames);
        bed->writeTone("mono.s32", AlsaTestBed::Sample::S32, 48000, 1, kTone, kAmplitude, kToneFrames);
        bed->writeTone("wide.f32", AlsaTestBed::Sample::Float, 48000, kWideChannels, kTone, kAmplitude, 48000);
        std::string wide = "  slave.pcm { type multi slaves.a.pcm \"lumvex_null\" slaves.a.channels " +
                           std::to_string(kWideChannels) + "\n";
        for (int c = 0; c < kWideChannels; ++c) {
            wide += "    bindings." + std::to_string(c) + ".slave a bindings." + std::to_string(c) + ".channel " +
                    std::to_string(c) + "\n";
        }
        wide += "  }\n";
        const std::string d = bed->dir();
        bed->useConfiguration(
            // What alsa-lib's own alsa.conf says of `plug:NAME`, which this file stands in for.
            "pcm.plug { @args [ SLAVE ] @args.SLAVE { type string } type plug slave.pcm $SLAVE }\n"
            "pcm.lumvex_null { type null }\n"
            // Float, mono, any rate: the adapter takes 48 kHz mono 32-bit float.
            "pcm.!default { type file slave.pcm \"lumvex_null\" file \"/dev/null\" infile \"" + d +
            "/mono.f32\" format \"raw\" hint { show on description \"Test default\nTone, mono\" } }\n"
            // Exactly two channels (the multi plugin binds two): the adapter takes stereo.
            "pcm.lumvex_stereo { type file file \"/dev/null\" infile \"" + d + "/stereo.f32\" format \"raw\"\n"
            "  slave.pcm { type multi slaves.a.pcm \"lumvex_null\" slaves.a.channels 2\n"
            "    bindings.0.slave a bindings.0.channel 0 bindings.1.slave a bindings.1.channel 1 }\n"
            "  hint { show on description \"Stereo tone\" } }\n"
            // Linear formats only (no float): the adapter takes 32-bit integers.
            "pcm.lumvex_s32 { type file file \"/dev/null\" infile \"" + d + "/mono.s32\" format \"raw\"\n"
            "  slave.pcm { type linear slave { pcm \"lumvex_null\" format S16_LE } }\n"
            "  hint { show on description \"Integer tone\" } }\n"
            // More channels than the converter takes: read through the plug layer instead.
            "pcm.lumvex_wide { type file file \"/dev/null\" infile \"" + d + "/wide.f32\" format \"raw\"\n" + wide +
            "  hint { show on description \"Forty channels\" } }\n"
            // Its infile is missing: it is listed but does not open.
            "pcm.lumvex_missing { type file slave.pcm \"lumvex_null\" file \"/dev/null\" infile \"" + d +
            "/missing.raw\" format \"raw\" hint { show on description \"Missing file\" } }\n"
            // Not microphones.
            "pcm.null { type null hint { show on description \"Discard all samples\" } }\n"
            "pcm.lumvex_hidden { type null }\n");
        setenv("LUMVEX_PLATFORM", "direct", 1);
    }
    void TearDown() override {
        delete bed;
        bed = nullptr;
    }
};
auto* const environment = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

// A started microphone, stopped and released at the end of the scope.
struct Started {
    Microphones microphones;
    void* device = nullptr;
    Recording recording;
    Started(const std::string& id, int32_t rate, int32_t channels, size_t keepFrames = 48000)
        : recording(keepFrames) {
        device = microphones.find(id);
        if (device == nullptr) return;
        LXAudioDeviceSetSampleRate(device, rate);
        LXAudioDeviceSetChannelCount(device, channels);
        LXMediaDeviceStartRunning(device, &Recording::handler, &recording);
    }
    ~Started() {
        if (device != nullptr) LXMediaDeviceStopRunning(device);
    }
};

TEST(AlsaMicrophones, ListsTheConfigurationsCapturePcmsWithDefaultFirst) {
    Microphones microphones;
    EXPECT_EQ(microphones.ids(),
              (std::vector<std::string>{"default", "lumvex_stereo", "lumvex_s32", "lumvex_wide", "lumvex_missing"}));
    struct Case {
        const char* id;
        const char* name;
        int32_t flags;
    };
    const Case cases[] = {
        {"default", "Test default", LXMediaDeviceFlagMicrophone | LXMediaDeviceFlagDefault},
        {"lumvex_stereo", "Stereo tone", LXMediaDeviceFlagMicrophone},
        {"lumvex_s32", "Integer tone", LXMediaDeviceFlagMicrophone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        void* device = microphones.find(c.id);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(nameOf(device), c.name);
        EXPECT_EQ(static_cast<int32_t>(LXMediaDeviceGetFlags(device)), c.flags);
    }
    // The count alone, and an array one too small.
    int32_t count = -1;
    EXPECT_EQ(LXGetAudioDevices(nullptr, 0, &count), LXStatusOk);
    EXPECT_EQ(count, 5);
    void* few[4] = {};
    EXPECT_EQ(LXGetAudioDevices(few, 4, &count), LXStatusInvalidArgument);
}

TEST(AlsaMicrophones, DeliversTheToneConvertedToWhatTheHostAsked) {
    // The PCM's own format (float, 32-bit integers; one or two channels) to two rates and two
    // channel counts. A stereo source with channel 1 silent gives its mean to a mono host.
    struct Case {
        const char* id;
        int32_t rate, channels;
        double amplitude0, amplitude1;
    };
    const Case cases[] = {
        {"default", 16000, 1, kAmplitude, 0},       {"default", 44100, 2, kAmplitude, kAmplitude},
        {"lumvex_stereo", 16000, 2, kAmplitude, 0}, {"lumvex_stereo", 44100, 1, kAmplitude / 2, 0},
        {"lumvex_s32", 16000, 1, kAmplitude, 0},    {"lumvex_s32", 48000, 2, kAmplitude, kAmplitude},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " at " + std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) +
                     " channels");
        LogCapture log;
        // A second of the tone; the file holds two.
        Started mic(c.id, c.rate, c.channels, static_cast<size_t>(c.rate));
        ASSERT_NE(mic.device, nullptr);
        ASSERT_TRUE(mic.recording.waitForFrames(static_cast<uint64_t>(c.rate))) << mic.recording.frames();
        EXPECT_EQ(log.countContaining("started recording"), 1);
        LXMediaDeviceStopRunning(mic.device);
        for (const Recording::Block& b : mic.recording.blocks()) {
            ASSERT_EQ(b.rate, c.rate);
            ASSERT_EQ(b.channels, c.channels);
        }
        std::vector<float> samples = mic.recording.samples();
        samples.resize(static_cast<size_t>(c.rate) * static_cast<size_t>(c.channels));
        const double amplitudes[] = {c.amplitude0, c.amplitude1};
        for (int32_t channel = 0; channel < c.channels; ++channel) {
            SCOPED_TRACE("channel " + std::to_string(channel));
            const double expected = amplitudes[channel];
            // 200 frames of the converter's lead-in aside.
            const auto check = checkSine(samples, c.channels, channel, kTone, c.rate, 0.01, 200);
            EXPECT_EQ(check.breaks, 0u) << "worst " << check.worst;
            EXPECT_NEAR(check.rms, expected / std::sqrt(2.0), 0.01);
        }
    }
}

TEST(AlsaMicrophones, APcmOutOfTheConvertersReachIsReadThroughThePlugLayer) {
    // Forty channels, channel 0 the tone: the plug layer gives one channel, which carries it.
    LogCapture log;
    Started mic("lumvex_wide", 16000, 1, 16000);
    ASSERT_NE(mic.device, nullptr);
    ASSERT_TRUE(mic.recording.waitForFrames(16000)) << mic.recording.frames();
    LXMediaDeviceStopRunning(mic.device);
    EXPECT_EQ(log.countContaining("started recording"), 1);
    std::vector<float> samples = mic.recording.samples();
    samples.resize(16000);
    const auto level = checkSine(samples, 1, 0, kTone, 16000, 1, 200);
    ASSERT_GT(level.rms, 0.001);
    const auto check = checkSine(samples, 1, 0, kTone, 16000, 0.02 * level.rms * std::sqrt(2.0), 200);
    EXPECT_EQ(check.breaks, 0u) << "worst " << check.worst << " at rms " << level.rms;
}

TEST(AlsaMicrophones, StopEndsDeliveryAndAStartAfterStreamsAgain) {
    LogCapture log;
    Started mic("default", 16000, 1);
    ASSERT_NE(mic.device, nullptr);
    ASSERT_TRUE(mic.recording.waitForFrames(1600));
    EXPECT_TRUE(LXMediaDeviceIsRunning(mic.device));
    EXPECT_EQ(LXMediaDeviceStopRunning(mic.device), LXStatusOk);
    mic.recording.markStopped();
    EXPECT_FALSE(LXMediaDeviceIsRunning(mic.device));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(mic.recording.late(), 0);
    EXPECT_EQ(log.countContaining("Lumvex: AudioDevice default stopped recording"), 1);

    // The PCM was let go: it opens again, from the start of its file.
    Recording again(1600);
    LXMediaDeviceStartRunning(mic.device, &Recording::handler, &again);
    ASSERT_TRUE(again.waitForFrames(1600));
    LXMediaDeviceStopRunning(mic.device);
    const auto check = checkSine(again.samples(), 1, 0, kTone, 16000, 0.01, 200);
    EXPECT_EQ(check.breaks, 0u);
}

// A handler that stops its own microphone: that block is the last.
struct StopsItself {
    std::atomic<void*> device{nullptr};
    std::atomic<int> calls{0};
    static void handler(void* context, void*) {
        auto* self = static_cast<StopsItself*>(context);
        if (self->calls++ == 2) LXMediaDeviceStopRunning(self->device.load());
    }
};

TEST(AlsaMicrophones, AHandlerStopsItsOwnMicrophone) {
    Microphones microphones;
    void* device = microphones.find("lumvex_stereo");
    ASSERT_NE(device, nullptr);
    StopsItself stops;
    stops.device = device;
    LXMediaDeviceStartRunning(device, &StopsItself::handler, &stops);
    ASSERT_TRUE(lumvex::testing::waitFor([&] { return !LXMediaDeviceIsRunning(device); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stops.calls.load(), 3);
    LXMediaDeviceStopRunning(device);
}

TEST(AlsaMicrophones, APcmThatDoesNotOpenFailsTheStartWithOneReason) {
    LogCapture log;
    Started mic("lumvex_missing", 16000, 1);
    ASSERT_NE(mic.device, nullptr);
    EXPECT_FALSE(LXMediaDeviceIsRunning(mic.device));
    EXPECT_EQ(log.count("Lumvex Error: AudioDevice lumvex_missing failed to start running because audio input bus is "
                        "unavailable"),
              1);
    EXPECT_EQ(log.countContaining("Lumvex Error: AudioDevice lumvex_missing could not be opened: "), 1);
    EXPECT_EQ(mic.recording.frames(), 0u);
}

TEST(AlsaMicrophones, EchoCancellationHasNoReferenceAndTheStreamGoesOnWithout) {
    LogCapture log;
    Microphones microphones;
    void* device = microphones.find("default");
    ASSERT_NE(device, nullptr);
    LXAudioDeviceSetEchoCancellation(device, true);
    Recording recording(1600);
    LXMediaDeviceStartRunning(device, &Recording::handler, &recording);
    EXPECT_TRUE(recording.waitForFrames(1600));
    EXPECT_TRUE(LXMediaDeviceIsRunning(device));
    EXPECT_FALSE(LXAudioDeviceEchoCancellation(device));
    LXMediaDeviceStopRunning(device);
    EXPECT_TRUE(LXAudioDeviceEchoCancellation(device));  // what was asked, once stopped
    EXPECT_EQ(log.count("Lumvex Error: AudioDevice default failed to set input echo cancellation with error: There "
                        "is no playback to take as the echo reference"),
              1);
    EXPECT_EQ(log.countContaining("started recording"), 1);
}

TEST(AlsaMicrophones, AccessIsAuthorizedWhileACapturePcmOpens) {
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeMicrophone), LXPermissionStatusAuthorized);
    struct Answer {
        std::atomic<int> status{-1};
        static void handler(void* context, LXPermissionStatus status) {
            static_cast<Answer*>(context)->status = status;
        }
    } answer;
    LXRequestPermissions(LXPermissionTypeMicrophone, &Answer::handler, &answer);
    EXPECT_TRUE(lumvex::testing::waitFor([&] { return answer.status.load() >= 0; }));
    EXPECT_EQ(answer.status.load(), LXPermissionStatusAuthorized);
}

// Access in a process of its own (forked with no thread of the library running), whose alsa-lib reads
// another configuration, as a user other than root where the test runs as root (root opens every
// file): the status it read, times ten, plus one when it logged that the user is not in the audio
// group, plus two when a start on the refused PCM failed saying so.
int accessInChild(const std::string& configuration) {
    const pid_t child = fork();
    if (child == 0) {
        setenv("ALSA_CONFIG_PATH", configuration.c_str(), 1);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        LogCapture log;
        const int status = LXCheckPermissions(LXPermissionTypeMicrophone);
        const bool logged = log.count("Lumvex Error: ALSA PCM lumvex_forbidden cannot be opened: permission denied "
                                      "(the user is not in the audio group)") == 1;
        // A start on it says why it failed.
        bool refused = false;
        {
            Microphones microphones;
            if (void* device = microphones.find("lumvex_forbidden")) {
                Recording recording;
                LXMediaDeviceStartRunning(device, &Recording::handler, &recording);
                refused = !LXMediaDeviceIsRunning(device) &&
                          log.count("Lumvex Error: AudioDevice lumvex_forbidden could not be opened: permission denied "
                                    "(the user is not in the audio group)") == 1;
            }
        }
        _exit(status * 10 + (logged ? 1 : 0) + (refused ? 2 : 0));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(AlsaMicrophones, AccessIsDeniedWhenNoCapturePcmMayBeOpenedAndRestrictedWithoutOne) {
    // Readable by everyone (the child may not be root), but for the tone nobody may read.
    ASSERT_EQ(chmod(bed->dir().c_str(), 0755), 0);
    bed->writeTone("forbidden.f32", AlsaTestBed::Sample::Float, 48000, 1, kTone, kAmplitude, 4800);
    ASSERT_EQ(chmod(bed->path("forbidden.f32").c_str(), 0), 0);
    std::ofstream(bed->path("denied.conf"))
        << "pcm.lumvex_null { type null }\n"
           "pcm.lumvex_forbidden { type file slave.pcm \"lumvex_null\" file \"/dev/null\" infile \""
        << bed->path("forbidden.f32") << "\" format \"raw\" hint { show on description \"Forbidden\" } }\n";
    std::ofstream(bed->path("none.conf")) << "pcm.lumvex_null { type null }\n";
    for (const char* name : {"denied.conf", "none.conf"}) chmod(bed->path(name).c_str(), 0644);
    EXPECT_EQ(accessInChild(bed->path("denied.conf")), LXPermissionStatusDenied * 10 + 1 + 2);
    EXPECT_EQ(accessInChild(bed->path("none.conf")), LXPermissionStatusRestricted * 10);
}

}  // namespace
