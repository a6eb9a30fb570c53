// Microphone streaming through the C interface, on the virtual handset: formats, block sizes,
// start failures, echo cancellation, stop and release (also from the handler and while blocks are
// being delivered), delivered content and the audio buffer accessors.
#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "lumvex.h"
#include "lumvex_virtual.h"
#include "test_support.h"

using lumvex::testing::LogCapture;
using lumvex::testing::waitFor;

namespace {

// Most tests use this port because its 48000 Hz differs from the default output rate of 44100 Hz,
// so its blocks have to be converted. The USB port already runs at 44100 Hz, so at the default
// rate its frame counts pass through unchanged.
constexpr const char* kBuiltIn = "virtual.mic.builtin";  // 48000 Hz mono, 1024-frame blocks
constexpr const char* kUSB = "virtual.mic.usb";          // 44100 Hz stereo, 512-frame blocks

// A copy of one delivered buffer, made inside the handler so that the test can read it after the
// call has returned. Samples are counted across the interleaved channels, so the frame count is
// samples / channels: 682 samples in stereo are 341 frames.
struct Block {
    int32_t samples = 0;
    int32_t rate = 0;
    int32_t channels = 0;
    uint64_t timestamp = 0;
    std::vector<float> data;
};

// Records every delivered block.
struct Recorder {
    std::mutex mutex;
    std::vector<Block> blocks;
    // Lets a waiting test poll without taking the lock.
    std::atomic<int> count{0};

    // Runs on the delivering thread, with the Recorder as context, so the Recorder must outlive
    // the stream. The buffer is read and copied before the lock is taken, which keeps the locked
    // part short.
    static void receive(void* context, void* buffer) {
        auto* r = static_cast<Recorder*>(context);
        Block b;
        b.samples = LXAudioBufferSampleCount(buffer);
        b.rate = LXAudioBufferSampleRate(buffer);
        b.channels = LXAudioBufferChannelCount(buffer);
        b.timestamp = LXAudioBufferTimestamp(buffer);
        const float* data = LXAudioBufferData(buffer);
        // A null or empty buffer leaves data empty, but the block is still recorded with its other
        // fields, so the counts stay complete.
        if (data != nullptr && b.samples > 0) b.data.assign(data, data + b.samples);
        std::lock_guard lock(r->mutex);
        r->blocks.push_back(std::move(b));
        // Raised after the push: a test that sees count reach n finds at least n blocks in the
        // next snapshot.
        r->count.fetch_add(1);
    }
    // Gives false if the blocks do not come in time. Tests that go on to index or analyse the
    // blocks wrap it in ASSERT_TRUE, so that they end here and do not read an empty vector.
    bool waitForBlocks(int n) {
        return waitFor([&] { return count.load() >= n; });
    }
    // Returns a copy, so the caller can analyse it without holding the lock against the delivering
    // thread. Two calls on a running stream may differ; tests that need a final set stop the
    // microphone first.
    std::vector<Block> snapshot() {
        std::lock_guard lock(mutex);
        return blocks;
    }
};

// One channel of the interleaved blocks, end to end.
std::vector<float> channelOf(const std::vector<Block>& blocks, int channel) {
    std::vector<float> out;
    for (const Block& b : blocks) {
        // Starts at the channel's own offset and steps by the channel count: channel 1 of stereo
        // reads indices 1, 3, 5. The step must be positive for a block that holds data, or the
        // loop would not advance.
        for (size_t i = static_cast<size_t>(channel); i < b.data.size(); i += static_cast<size_t>(b.channels)) {
            out.push_back(b.data[i]);
        }
    }
    return out;
}

// Correlates count samples from begin with a cosine and a sine of the frequency and returns the
// squared magnitude, not normalised. A sine of amplitude A over whole cycles gives (A x count / 2)
// squared, whatever its phase: 0.5 over 4410 samples gives 1102.5 squared. There is no bounds
// check, so begin + count must not exceed x.size().
double powerAt(const std::vector<float>& x, size_t begin, size_t count, double frequency, double rate) {
    double re = 0, im = 0;
    for (size_t n = 0; n < count; ++n) {
        double w = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
        re += x[begin + n] * std::cos(w);
        im -= x[begin + n] * std::sin(w);
    }
    return re * re + im * im;
}

// The strongest frequency between 100 and 3000 Hz, in 10 Hz steps.
double dominantFrequency(const std::vector<float>& x, size_t begin, size_t count, double rate) {
    // Starting below zero means that even silence, with power 0 at each step, yields a candidate,
    // namely 100 Hz. The strict comparison below keeps the lower frequency on a tie.
    double best = 0, bestPower = -1;
    // Steps of 10 are exact in a double, so callers may compare the result with 440 or 880 for
    // equality. Over a window of a tenth of a second, tones at multiples of 10 Hz complete whole
    // cycles and hardly leak into each other's steps.
    for (double f = 100; f <= 3000; f += 10) {
        double p = powerAt(x, begin, count, f, rate);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

// Largest deviation from the best-fitting sine of the frequency (least squares on sin and cos).
double residualFromSine(const std::vector<float>& x, size_t begin, double frequency, double rate) {
    // Accumulates the sums of the normal equations for x = a sin(w) + b cos(w). Fitting both terms
    // leaves the phase free, so the caller need not know where in its cycle the tone began.
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t n = begin; n < x.size(); ++n) {
        double w = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
        double s = std::sin(w), c = std::cos(w);
        ss += s * s, cc += c * c, sc += s * c, xs += x[n] * s, xc += x[n] * c;
    }
    // Solves the two equations by Cramer's rule. The determinant is zero when there are too few
    // samples to tell sine from cosine, so x must reach well past begin.
    double det = ss * cc - sc * sc;
    double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    // The largest single deviation is kept, not a mean, because one misplaced frame among
    // thousands would vanish in an average. A dropped frame shifts the phase of all that follows,
    // so no single sine fits both sides of it.
    double worst = 0;
    for (size_t n = begin; n < x.size(); ++n) {
        double w = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
        worst = std::max(worst, std::fabs(x[n] - (a * std::sin(w) + b * std::cos(w))));
    }
    return worst;
}

class MicrophoneStreaming : public ::testing::Test {
protected:
    // Tests here add and remove ports, inject failures and move the route, all of it state of the
    // shared virtual handset, so each test begins with a reset.
    void SetUp() override {
        LXVirtualHandsetActivate();
        LXVirtualHandsetReset(LXVirtualContentDefault);
    }
    // The stop comes before the release because a running microphone goes on delivering after its
    // handle is released. Stopping a device that is already stopped is harmless and still returns
    // LXStatusOk.
    void TearDown() override {
        for (void* d : devices_) {
            LXMediaDeviceStopRunning(d);
            LXReleaseMediaDevice(d);
        }
    }
    // A new device for the port, released at the end of the test.
    void* microphone(const char* uid) {
        // Asks twice: the first call, with no array, gives the number of devices, and the second
        // fills an array of that size.
        int32_t count = 0;
        EXPECT_EQ(LXGetAudioDevices(nullptr, 0, &count), LXStatusOk);
        std::vector<void*> all(static_cast<size_t>(count));
        EXPECT_EQ(LXGetAudioDevices(all.data(), count, &count), LXStatusOk);
        void* found = nullptr;
        // The caller owns each handle in the list, so those that do not match are released here.
        // If two devices had the same id, the first would be kept and the second released.
        for (void* d : all) {
            char id[LXMediaDeviceStringSize];
            LXMediaDeviceGetUniqueID(d, id);
            if (found == nullptr && std::strcmp(id, uid) == 0) {
                found = d;
            } else {
                LXReleaseMediaDevice(d);
            }
        }
        EXPECT_NE(found, nullptr) << uid;
        // Registered for TearDown. A test that releases the device itself must take it out of
        // devices_ first, or it would be released twice.
        if (found != nullptr) devices_.push_back(found);
        return found;
    }
    // The uid fills both of the first two string fields. The ASSERT ends this helper only, not the
    // calling test; a port that was not added then shows up as a failed lookup in microphone().
    static void addPort(const char* uid, double rate, int32_t channels, int32_t blockFrames) {
        LXVirtualMicrophoneDescription d{uid, uid, LXVirtualPortOther, false, rate, channels, blockFrames};
        ASSERT_TRUE(LXVirtualMicrophoneAdd(&d));
    }
    // Handles that TearDown stops and releases. New ones go to the back, so pop_back() right after
    // microphone() removes the one just made.
    std::vector<void*> devices_;
};

TEST_F(MicrophoneStreaming, DeliversTheDefaultFormatFromEveryHardwareRate) {
    struct Case {
        const char* uid;
        double rate;
        int32_t channels;
        int32_t blockFrames;
    };
    // The ports cover rates below, equal to and above 44100 Hz, one to four channels and different
    // block sizes; the delivered format has to be the same for each.
    const Case cases[] = {{"test.mic.8k", 8000, 1, 160},    {"test.mic.16k", 16000, 2, 256},
                          {"test.mic.44k", 44100, 2, 512},   {"test.mic.48k", 48000, 1, 1024},
                          {"test.mic.96k", 96000, 4, 2048},  {"test.mic.22k", 22050, 3, 441}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        addPort(c.uid, c.rate, c.channels, c.blockFrames);
        void* mic = microphone(c.uid);
        EXPECT_EQ(LXAudioDeviceSampleRate(mic), 44100);
        EXPECT_EQ(LXAudioDeviceChannelCount(mic), 1);
        EXPECT_FALSE(LXAudioDeviceEchoCancellation(mic));
        Recorder r;
        ASSERT_EQ(LXMediaDeviceStartRunning(mic, &Recorder::receive, &r), LXStatusOk);
        EXPECT_TRUE(LXMediaDeviceIsRunning(mic));
        EXPECT_FALSE(LXAudioDeviceEchoCancellation(mic));
        ASSERT_TRUE(r.waitForBlocks(3));
        LXMediaDeviceStopRunning(mic);
        const auto blocks = r.snapshot();
        // Frames per block after conversion, with the fraction cut off. 160 frames at 8000 Hz give
        // exactly 882, while 256 at 16000 Hz give 705.6, so such blocks hold 705 or, when the
        // carried fractions add up to a whole frame, 706. With one channel, samples and frames are
        // the same number.
        const auto expected = static_cast<int32_t>(c.blockFrames * 44100 / c.rate);
        for (const Block& b : blocks) {
            EXPECT_EQ(b.rate, 44100);
            EXPECT_EQ(b.channels, 1);
            EXPECT_GE(b.samples, expected);
            EXPECT_LE(b.samples, expected + 1);
        }
    }
}

TEST_F(MicrophoneStreaming, StreamsWithoutTheAudioSessionBeingConfigured) {
    LXVirtualAudioSessionState state{};
    ASSERT_TRUE(LXVirtualAudioSessionGetState(&state));
    // Without this check the last expectation would prove nothing: the category has to be unset
    // before the start for its absence afterwards to show that streaming did not set it.
    ASSERT_FALSE(state.categorySet);
    void* mic = microphone(kBuiltIn);
    Recorder r;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
    EXPECT_TRUE(LXMediaDeviceIsRunning(mic));
    EXPECT_TRUE(r.waitForBlocks(2));
    LXMediaDeviceStopRunning(mic);
    ASSERT_TRUE(LXVirtualAudioSessionGetState(&state));
    EXPECT_FALSE(state.categorySet);
}

TEST_F(MicrophoneStreaming, StartingMakesThePortTheRoutesOnlyInput) {
    void* builtIn = microphone(kBuiltIn);
    void* usb = microphone(kUSB);
    // Both flags are read before the start to establish that the route begins with the built-in
    // port, so that the later change can only come from the start.
    ASSERT_NE(LXMediaDeviceGetFlags(builtIn) & LXMediaDeviceFlagDefault, 0);
    ASSERT_EQ(LXMediaDeviceGetFlags(usb) & LXMediaDeviceFlagDefault, 0);
    Recorder r;
    LXMediaDeviceStartRunning(usb, &Recorder::receive, &r);
    // The same two handles now read the other way round: the flag follows the current route and is
    // not fixed when the device is listed.
    EXPECT_NE(LXMediaDeviceGetFlags(usb) & LXMediaDeviceFlagDefault, 0);
    EXPECT_EQ(LXMediaDeviceGetFlags(builtIn) & LXMediaDeviceFlagDefault, 0);
    LXVirtualAudioSessionState state{};
    ASSERT_TRUE(LXVirtualAudioSessionGetState(&state));
    EXPECT_STREQ(state.preferredInput, kUSB);
    // A stop leaves the route as it is.
    LXMediaDeviceStopRunning(usb);
    EXPECT_EQ(LXMediaDeviceGetFlags(builtIn) & LXMediaDeviceFlagDefault, 0);
    ASSERT_TRUE(LXVirtualMicrophoneSetInRoute(kBuiltIn, true));
    EXPECT_NE(LXMediaDeviceGetFlags(builtIn) & LXMediaDeviceFlagDefault, 0);
}

TEST_F(MicrophoneStreaming, SixteenKilohertzStereoBuffersCarryTwoSamplesPerFrame) {
    void* mic = microphone(kBuiltIn);
    // The format is set before the start because a stream takes it when it starts.
    LXAudioDeviceSetSampleRate(mic, 16000);
    LXAudioDeviceSetChannelCount(mic, 2);
    Recorder r;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
    ASSERT_TRUE(r.waitForBlocks(4));
    LXMediaDeviceStopRunning(mic);
    // 1024 x 16000 / 48000 is 341.33 frames, hence the two sizes. The sample count is double that,
    // since it counts both channels.
    for (const Block& b : r.snapshot()) {
        EXPECT_EQ(b.rate, 16000);
        EXPECT_EQ(b.channels, 2);
        // 1024 frames at 48000 Hz make 341 or 342 frames at 16000 Hz.
        EXPECT_TRUE(b.samples == 2 * 341 || b.samples == 2 * 342) << b.samples;
        // Mono to stereo copies the channel.
        for (size_t i = 0; i + 1 < b.data.size(); i += 2) ASSERT_EQ(b.data[i], b.data[i + 1]);
    }
}

TEST_F(MicrophoneStreaming, BlocksHoldTheirShareOfFramesAndTheLongRunAddsUp) {
    void* mic = microphone(kBuiltIn);
    Recorder r;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
    ASSERT_TRUE(r.waitForBlocks(70));  // about 1.5 s
    LXMediaDeviceStopRunning(mic);
    const auto blocks = r.snapshot();
    // 1024 frames from 48000 Hz to 44100 Hz: 940.8, so the first block holds 940 ...
    EXPECT_EQ(blocks.front().samples, 940);
    // ... and the fraction carries: every block holds 940 or 941, and n blocks hold
    // floor(n x 1024 x 44100 / 48000) frames in all.
    int64_t total = 0;
    // The fractions carry in a pattern of five blocks: the running totals 940.8, 1881.6, 2822.4,
    // 3763.2 and 4704 cut down to sizes of 940, 941, 941, 941 and 941.
    for (const Block& b : blocks) {
        EXPECT_TRUE(b.samples == 940 || b.samples == 941) << b.samples;
        total += b.samples;
    }
    // Needs 64 bits: for 70 blocks the product n x 1024 x 44100 is about 3.16 billion, beyond
    // int32_t. Those blocks must add up to 65856 frames; cutting each one to 940 would give 65800,
    // so drift shows even where single sizes look right.
    const auto n = static_cast<int64_t>(blocks.size());
    EXPECT_EQ(total, n * 1024 * 44100 / 48000);
}

TEST_F(MicrophoneStreaming, EqualRatesDeliverTheHardwareBlocks) {
    void* mic = microphone(kUSB);
    Recorder r;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
    ASSERT_TRUE(r.waitForBlocks(3));
    LXMediaDeviceStopRunning(mic);
    // The port has two channels but the default output has one, so a block of 512 frames holds 512
    // samples and not 1024.
    for (const Block& b : r.snapshot()) EXPECT_EQ(b.samples, 512);
}

TEST_F(MicrophoneStreaming, EachChannelCarriesItsToneContinuouslyAfterConversion) {
    struct Case {
        const char* uid;
        int32_t rate;
        int32_t channels;
        std::vector<double> tones;  // per delivered channel
        double amplitude;
    };
    const Case cases[] = {
        {kBuiltIn, 44100, 1, {440}, 0.5},          // 48000 mono down to 44100
        {kUSB, 48000, 2, {440, 880}, 0.5},         // 44100 stereo up to 48000
        {kBuiltIn, 16000, 1, {440}, 0.5},          // 48000 down to 16000
        {"test.mic.3ch", 48000, 4, {440, 880, 1320, 440}, 0.5},  // channel c takes channel c mod 3
    };
    // Added before the loop because microphone() finds a device by listing the ports that exist at
    // that moment.
    addPort("test.mic.3ch", 48000, 3, 480);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uid) + " to " + std::to_string(c.rate));
        void* mic = microphone(c.uid);
        LXAudioDeviceSetSampleRate(mic, c.rate);
        LXAudioDeviceSetChannelCount(mic, c.channels);
        Recorder r;
        LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
        // Waits for half a second of audio, counted in frames and not in blocks, since the block
        // sizes differ between cases. It takes the lock because it reads the recorder's blocks
        // directly while the stream is still adding to them.
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(r.mutex);
            size_t frames = 0;
            for (const Block& b : r.blocks) frames += static_cast<size_t>(b.samples / c.channels);
            return frames >= static_cast<size_t>(c.rate) / 2;
        }));
        LXMediaDeviceStopRunning(mic);
        const auto blocks = r.snapshot();
        for (int ch = 0; ch < c.channels; ++ch) {
            SCOPED_TRACE(ch);
            const auto x = channelOf(blocks, ch);
            // Ten milliseconds: 441 frames at 44100 Hz, 160 at 16000 Hz. With the tenth of a
            // second analysed next, that is well within the half second recorded.
            const size_t skip = static_cast<size_t>(c.rate) / 100;  // past the filter's lead-in
            EXPECT_EQ(dominantFrequency(x, skip, static_cast<size_t>(c.rate) / 10, c.rate), c.tones[ch]);
            // A sine of the tone at the amplitude fits every sample across every block boundary:
            // a lost, repeated or misplaced frame would stand out by far more than this.
            EXPECT_LT(residualFromSine(x, skip, c.tones[ch], c.rate), 2e-3);
            // The fit above accepts a sine of any amplitude, so the level is checked on its own.
            // The tolerance allows for samples that miss the crest: 1320 Hz at 48000 Hz has about
            // 36 samples a cycle, which costs at most about 0.002.
            float peak = 0;
            for (size_t i = skip; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
            EXPECT_NEAR(peak, c.amplitude, 0.01);
        }
    }
}

TEST_F(MicrophoneStreaming, StereoToMonoAveragesTheChannels) {
    void* mic = microphone(kUSB);
    // The output rate equals the port's, so only the mixing of channels changes the samples, and
    // the analysis can begin at sample 0.
    LXAudioDeviceSetSampleRate(mic, 44100);
    Recorder r;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
    // 30 blocks of 512 frames are 15360 samples, more than the 4410 that the power measurements
    // read.
    ASSERT_TRUE(r.waitForBlocks(30));
    LXMediaDeviceStopRunning(mic);
    const auto x = channelOf(r.snapshot(), 0);
    // (0.5 sin 440 + 0.5 sin 880) / 2: both tones at a quarter.
    const double p440 = powerAt(x, 0, 4410, 440, 44100);
    const double p880 = powerAt(x, 0, 4410, 880, 44100);
    // A control: 660 Hz also completes whole cycles in 4410 samples, so its power should be close
    // to nothing. This shows that the other two readings are tones and not broadband noise.
    const double p660 = powerAt(x, 0, 4410, 660, 44100);
    EXPECT_NEAR(p440 / p880, 1.0, 0.05);
    EXPECT_GT(p440, 1000 * p660);
    const double expected = 0.25 * 4410 / 2;  // amplitude x N / 2 for an on-bin tone
    // powerAt returns a squared magnitude, so the root is compared: 0.25 x 4410 / 2 is 551.25. The
    // ratio above would still hold if the channels were summed without halving; this check would
    // not.
    EXPECT_NEAR(std::sqrt(p440), expected, expected * 0.02);
}

TEST_F(MicrophoneStreaming, TimestampsAreTheHostClockAtEachBlock) {
    void* mic = microphone(kBuiltIn);
    Recorder r;
    timespec before{};
    // Read before the start, and its partner after the stop, so the two times enclose the whole
    // stream. The comparison works because the timestamps are nanoseconds of the same monotonic
    // clock.
    clock_gettime(CLOCK_MONOTONIC, &before);
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
    ASSERT_TRUE(r.waitForBlocks(5));
    LXMediaDeviceStopRunning(mic);
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    auto ns = [](const timespec& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
    };
    const auto blocks = r.snapshot();
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_GE(blocks[i].timestamp, ns(before));
        EXPECT_LE(blocks[i].timestamp, ns(after));
        // The first block has no predecessor. The difference is taken as a signed number, so a
        // timestamp that went backwards would show as a negative step and not as a huge one.
        if (i > 0) {
            // 1024 frames at 48000 Hz: 21333333 ns, within rounding.
            const auto step = static_cast<int64_t>(blocks[i].timestamp - blocks[i - 1].timestamp);
            EXPECT_NEAR(step, 21333333, 1);
        }
    }
}

TEST_F(MicrophoneStreaming, EachStartFailureLogsItsLineAndLeavesItsState) {
    struct Case {
        LXVirtualFailure failure;
        // Compared with the whole captured log, so an additional, missing or reordered line fails
        // the case as well.
        std::vector<std::string> lines;  // in order
        bool running;
        bool delivers;
    };
    const std::string id = kBuiltIn;
    // The failures fall into two groups. A refused input port, a missing bus or an engine that
    // does not start ends the start with one error line; a refused echo cancellation is logged,
    // and recording starts all the same.
    const Case cases[] = {
        {LXVirtualFailurePreferredInput,
         {"Lumvex Error: AudioDevice " + id + " failed to set input port with error: injected"}, false, false},
        {LXVirtualFailureInputBus,
         {"Lumvex Error: AudioDevice " + id + " failed to start running because audio input bus is unavailable"},
         false, false},
        {LXVirtualFailureInputVoiceProcessing,
         {"Lumvex Error: AudioDevice " + id + " failed to set input echo cancellation with error: injected",
          "Lumvex: AudioDevice " + id + " started recording"},
         true, true},
        {LXVirtualFailureOutputVoiceProcessing,
         {"Lumvex Error: AudioDevice " + id + " failed to set output echo cancellation with error: injected",
          "Lumvex: AudioDevice " + id + " started recording"},
         true, true},
        {LXVirtualFailureEngineStart,
         {"Lumvex Error: AudioDevice " + id + " failed to start recording with error: injected"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        // Each case gets a fresh handset and a new device, so nothing from the case before can
        // affect its log or its state.
        LXVirtualHandsetReset(LXVirtualContentDefault);
        void* mic = microphone(kBuiltIn);
        // Echo cancellation is requested so that the two voice processing cases have something to
        // refuse.
        LXAudioDeviceSetEchoCancellation(mic, true);
        ASSERT_TRUE(LXVirtualFailureSet(kBuiltIn, c.failure, "injected"));
        LogCapture log;
        Recorder r;
        // The status is LXStatusOk even when the microphone does not start. A caller learns of
        // these failures from the log and from LXMediaDeviceIsRunning.
        EXPECT_EQ(LXMediaDeviceStartRunning(mic, &Recorder::receive, &r), LXStatusOk);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(LXMediaDeviceIsRunning(mic), c.running);
        if (c.delivers) {
            EXPECT_TRUE(r.waitForBlocks(2));
        }
        // Voice processing reads what the input node has: refused on the input, it stays off.
        if (c.running) {
            EXPECT_EQ(LXAudioDeviceEchoCancellation(mic), c.failure != LXVirtualFailureInputVoiceProcessing);
        }
        LXMediaDeviceStopRunning(mic);
        // The next start, without the failure, streams.
        LXVirtualFailureClear(kBuiltIn, c.failure);
        // A second recorder keeps the two starts apart: r must still be at zero after the second
        // stream has delivered, if its own start failed.
        Recorder again;
        LXMediaDeviceStartRunning(mic, &Recorder::receive, &again);
        EXPECT_TRUE(LXMediaDeviceIsRunning(mic));
        EXPECT_TRUE(again.waitForBlocks(1));
        LXMediaDeviceStopRunning(mic);
        if (!c.delivers) {
            EXPECT_EQ(r.count.load(), 0);
        }
    }
}

TEST_F(MicrophoneStreaming, ConversionFailureDropsEachBlockAndTheStreamGoesOn) {
    void* mic = microphone(kBuiltIn);
    ASSERT_TRUE(LXVirtualFailureSet(kBuiltIn, LXVirtualFailureConversion, "cannot convert"));
    LogCapture log;
    Recorder r;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
    EXPECT_TRUE(LXMediaDeviceIsRunning(mic));
    const std::string line = std::string("Lumvex Error: AudioDevice ") + kBuiltIn +
                             " failed to convert audio samples to output format with error: cannot convert";
    // Three lines show that the failure is logged per block and that the stream keeps trying after
    // the first one.
    ASSERT_TRUE(waitFor([&] { return log.count(line) >= 3; }));
    EXPECT_EQ(r.count.load(), 0);
    // Cleared while the stream runs: blocks must arrive again without a new start.
    LXVirtualFailureClear(kBuiltIn, LXVirtualFailureConversion);
    EXPECT_TRUE(r.waitForBlocks(2));
    LXMediaDeviceStopRunning(mic);
}

// The struct starts zeroed, so if the call fails the expectation is recorded here and the caller
// compares zeros.
LXStreamStatistics streamStatistics(void* device) {
    LXStreamStatistics s{};
    EXPECT_TRUE(LXMediaDeviceGetStreamStatistics(device, &s));
    return s;
}

// Nanoseconds of the same clock as the buffer timestamps, so both can be compared with
// lastDeliveryTime.
uint64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

TEST_F(MicrophoneStreaming, StreamStatisticsCountDeliveredBlocksAndThoseThatFailedToConvert) {
    void* mic = microphone(kBuiltIn);
    const uint64_t started = monotonicNow();
    Recorder r;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
    ASSERT_TRUE(r.waitForBlocks(3));
    // Blocks that cannot be converted reach no handler: each counts as dropped.
    LogCapture log;
    ASSERT_TRUE(LXVirtualFailureSet(kBuiltIn, LXVirtualFailureConversion, "cannot convert"));
    ASSERT_TRUE(waitFor([&] { return log.countContaining("failed to convert") >= 3; }));
    LXVirtualFailureClear(kBuiltIn, LXVirtualFailureConversion);
    // Reads the count after the failure is cleared and waits for two more, so the session holds
    // delivered blocks both before and after the dropped ones.
    const int delivered = r.count.load();
    ASSERT_TRUE(r.waitForBlocks(delivered + 2));
    // Stopped before the counters are read: no block may arrive afterwards, so the statistics, the
    // recorder and the log describe the same finished set and can be compared exactly.
    LXMediaDeviceStopRunning(mic);
    const LXStreamStatistics s = streamStatistics(mic);
    EXPECT_EQ(s.delivered, static_cast<uint64_t>(r.count.load()));
    EXPECT_EQ(s.dropped, static_cast<uint64_t>(log.countContaining("failed to convert")));
    // The last handler call was for the last block, whose capture time it follows.
    EXPECT_GE(s.lastDeliveryTime, started);
    EXPECT_GE(s.lastDeliveryTime, r.snapshot().back().timestamp);
    EXPECT_LE(s.lastDeliveryTime, monotonicNow());

    // A new start counts its own session.
    Recorder again;
    // The first session dropped at least three blocks, so the zero expected below shows that the
    // counters were reset and not carried on.
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &again);
    ASSERT_TRUE(again.waitForBlocks(2));
    LXMediaDeviceStopRunning(mic);
    const LXStreamStatistics next = streamStatistics(mic);
    EXPECT_EQ(next.delivered, static_cast<uint64_t>(again.count.load()));
    EXPECT_EQ(next.dropped, 0u);
}

TEST_F(MicrophoneStreaming, AnInvalidOutputFormatIsLoggedAndTheDeviceStaysStopped) {
    struct Case {
        int32_t rate;
        int32_t channels;
    };
    // Zero and negative values, and the first values past the limits of 384000 Hz and 32 channels.
    // With both values wrong there is still just one log line.
    const Case cases[] = {{0, 1}, {-44100, 1}, {384001, 1}, {44100, 0}, {44100, -2}, {44100, 33}, {0, 0}};
    const std::string line = std::string("Lumvex Error: AudioDevice ") + kBuiltIn +
                             " failed to start running because output format is invalid";
    void* mic = microphone(kBuiltIn);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        LXAudioDeviceSetSampleRate(mic, c.rate);
        LXAudioDeviceSetChannelCount(mic, c.channels);
        // Setting is not validated.
        EXPECT_EQ(LXAudioDeviceSampleRate(mic), c.rate);
        EXPECT_EQ(LXAudioDeviceChannelCount(mic), c.channels);
        LogCapture log;
        Recorder r;
        LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
        EXPECT_EQ(log.lines(), std::vector<std::string>{line});
        EXPECT_FALSE(LXMediaDeviceIsRunning(mic));
        // Longer than the 21.3 ms that one block of this port lasts, so a stream that had started
        // in spite of the error would have delivered by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(r.count.load(), 0);
    }
    // The limits themselves are accepted.
    LXAudioDeviceSetSampleRate(mic, 384000);
    LXAudioDeviceSetChannelCount(mic, 32);
    Recorder r;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
    EXPECT_TRUE(LXMediaDeviceIsRunning(mic));
    ASSERT_TRUE(r.waitForBlocks(1));
    LXMediaDeviceStopRunning(mic);
    EXPECT_EQ(r.snapshot().front().channels, 32);
    EXPECT_EQ(r.snapshot().front().rate, 384000);
}

// libsamplerate converts ratios from 1/256 to 256 only: a rate beyond them is refused at start with
// one line (not one per block), and the microphone does not start. The built-in port runs at 48000 Hz,
// so 187 Hz (a ratio just below 1/256) is refused and 188 Hz taken.
TEST_F(MicrophoneStreaming, ARateTheConverterCannotReachIsRefusedOnceAtStart) {
    struct Case {
        int32_t rate;
        bool starts;
    };
    // Each rate passes the format check, so the refusal comes from the converter and has its own
    // log line. The limit is 48000 / 256 = 187.5 Hz, which falls between 187 and 188.
    const Case cases[] = {{7, false}, {1, false}, {187, false}, {188, true}, {8000, true}};
    const std::string refused = std::string("Lumvex Error: AudioDevice ") + kBuiltIn +
                                " failed to start running because audio converter is unavailable";
    void* mic = microphone(kBuiltIn);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz from 48000 Hz");
        LXAudioDeviceSetSampleRate(mic, c.rate);
        LogCapture log;
        Recorder r;
        LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
        EXPECT_EQ(LXMediaDeviceIsRunning(mic), c.starts);
        if (c.starts) {
            // At 188 Hz a block of 1024 frames shrinks to about 4, so this also shows that very
            // small blocks are delivered.
            ASSERT_TRUE(r.waitForBlocks(2));
            LXMediaDeviceStopRunning(mic);
            EXPECT_EQ(r.snapshot().front().rate, c.rate);
            // The start and the stop write ordinary lines of their own, so the log is searched for
            // errors and not expected to be empty.
            for (const std::string& line : log.lines()) EXPECT_EQ(line.find("Lumvex Error"), std::string::npos) << line;
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{refused});
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(r.count.load(), 0);
        }
    }
}

TEST_F(MicrophoneStreaming, EchoCancellationReadsTheSettingWhenStoppedAndTheInputWhenRunning) {
    void* mic = microphone(kBuiltIn);
    EXPECT_FALSE(LXAudioDeviceEchoCancellation(mic));
    LXAudioDeviceSetEchoCancellation(mic, true);
    EXPECT_TRUE(LXAudioDeviceEchoCancellation(mic));
    Recorder r;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
    EXPECT_TRUE(LXAudioDeviceEchoCancellation(mic));
    // Changing the setting while running leaves the stream as it is.
    LXAudioDeviceSetEchoCancellation(mic, false);
    EXPECT_TRUE(LXAudioDeviceEchoCancellation(mic));
    // About 9400 samples at 44100 Hz, enough for a peak after the first 441 have been skipped.
    ASSERT_TRUE(r.waitForBlocks(10));
    LXMediaDeviceStopRunning(mic);
    // Once stopped, the getter turns from the running input back to the stored setting, which was
    // changed to false during the run.
    EXPECT_FALSE(LXAudioDeviceEchoCancellation(mic));
    // Virtual voice processing halves the amplitude.
    const auto x = channelOf(r.snapshot(), 0);
    float peak = 0;
    // The first 10 ms are left out because the converted signal is not yet settled there. The
    // port's tone has amplitude 0.5, so the halved peak is 0.25.
    for (size_t i = 441; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
    EXPECT_NEAR(peak, 0.25, 0.005);

    // The next start applies the new setting.
    Recorder plain;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &plain);
    EXPECT_FALSE(LXAudioDeviceEchoCancellation(mic));
    LXMediaDeviceStopRunning(mic);
}

TEST_F(MicrophoneStreaming, ASecondStartReplacesTheStreamAndTheOldHandlerFallsSilent) {
    void* mic = microphone(kBuiltIn);
    LogCapture log;
    Recorder first, second;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &first);
    ASSERT_TRUE(first.waitForBlocks(2));
    // The running stream keeps its 44100 Hz; the new rate takes effect with the second start,
    // which comes without a stop in between.
    LXAudioDeviceSetSampleRate(mic, 16000);
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &second);
    // Read after the second start has returned. The old stream must have ended by then, so this
    // number is final, and the later comparison fails if a single further block reaches the old
    // handler.
    const int firstAtSecondStart = first.count.load();
    EXPECT_TRUE(LXMediaDeviceIsRunning(mic));
    ASSERT_TRUE(second.waitForBlocks(5));
    EXPECT_EQ(first.count.load(), firstAtSecondStart);
    EXPECT_EQ(second.snapshot().front().rate, 16000);
    // The new stream starts afresh: its first block holds 1024 x 16000 / 48000 frames, truncated.
    EXPECT_EQ(second.snapshot().front().samples, 341);
    EXPECT_EQ(log.count(std::string("Lumvex: AudioDevice ") + kBuiltIn + " started recording"), 2);
    LXMediaDeviceStopRunning(mic);
}

TEST_F(MicrophoneStreaming, AFailedRestartEndsThePreviousStream) {
    // Whatever makes the new start fail, the previous stream was stopped first: a host may free
    // the old handler's context once the start returns.
    struct Case {
        const char* what;
        // Applied while the first stream runs, so that the restart fails and not the first start.
        std::function<void()> fault;
    };
    const Case cases[] = {
        {"preferred input refused", [] { LXVirtualFailureSet(kBuiltIn, LXVirtualFailurePreferredInput, nullptr); }},
        {"port removed", [] { LXVirtualMicrophoneRemove(kBuiltIn); }},
        {"engine does not start", [] { LXVirtualFailureSet(kBuiltIn, LXVirtualFailureEngineStart, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Also brings back the built-in port that the second case removes, which the third case
        // needs for its lookup.
        LXVirtualHandsetReset(LXVirtualContentDefault);
        void* mic = microphone(kBuiltIn);
        Recorder first;
        LXMediaDeviceStartRunning(mic, &Recorder::receive, &first);
        ASSERT_TRUE(first.waitForBlocks(2));
        c.fault();
        std::atomic<int> calls{0};
        LXMediaDeviceStartRunning(mic, [](void* context, void*) { static_cast<std::atomic<int>*>(context)->fetch_add(1); },
                                  &calls);
        // Taken after the failed start has returned, the moment from which the old handler must
        // stay silent.
        const int atRestart = first.count.load();
        EXPECT_FALSE(LXMediaDeviceIsRunning(mic));
        // Long enough for about nine blocks of 21.3 ms, had either stream still been running.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(first.count.load(), atRestart);
        EXPECT_EQ(calls.load(), 0);
    }
}

TEST_F(MicrophoneStreaming, ReleasingAMicrophoneThatIsNotRunningFreesIt) {
    // Each round leaves a microphone in a state that is not running and releases it; a device kept
    // alive by its own engine would hold its buffers (about 180 kB) for good.
    struct Case {
        const char* what;
        LXVirtualFailure failure;  // 0: none
        bool platformStops;
    };
    const Case cases[] = {
        {"engine failed to start", LXVirtualFailureEngineStart, false},
        {"input bus unavailable", LXVirtualFailureInputBus, false},
        {"preferred input refused after a run", LXVirtualFailurePreferredInput, false},
        {"the platform ended the engine", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LXVirtualHandsetReset(LXVirtualContentDefault);
        auto cycle = [&] {
            void* mic = microphone(kBuiltIn);
            // The cycle releases the microphone itself, so it is taken off the list that TearDown
            // works through.
            devices_.pop_back();
            Recorder r;
            // These two cases need a stream that really started: one is ended by the platform, the
            // other by a restart that fails.
            if (c.failure == LXVirtualFailurePreferredInput || c.platformStops) {
                LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
                if (c.platformStops) LXVirtualMicrophoneStopEngine(kBuiltIn);
            }
            if (c.failure != 0) {
                LXVirtualFailureSet(kBuiltIn, c.failure, nullptr);
                LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
                // The handset is reset once per case and not per cycle, so a failure left in place
                // would keep the first start of the next cycle from succeeding.
                LXVirtualFailureClear(kBuiltIn, c.failure);
            }
            EXPECT_FALSE(LXMediaDeviceIsRunning(mic));
            LXReleaseMediaDevice(mic);
        };
        cycle();  // anything made once per process is made now
        // Bytes of heap in use, taken after the warm-up cycle so that allocations made once do not
        // count as growth.
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 100; ++i) cycle();
        // A hundred devices of about 180 kB would add some 18 MB, far above the 2 MiB allowed
        // below, while small allocator noise stays under it. The comparison there also avoids
        // wrapping the unsigned difference when the heap has shrunk.
        const size_t after = mallinfo2().uordblks;
        // Under the sanitizers the C library's allocator is not in use (both read 0); their leak
        // check reports a device that is never freed.
        EXPECT_LT(after > before ? after - before : 0, size_t{2} << 20);
    }
}

TEST_F(MicrophoneStreaming, StopIsLoggedAlsoWhenNeverStarted) {
    void* mic = microphone(kBuiltIn);
    LogCapture log;
    // A stop without a start is not an error: it returns LXStatusOk and writes the same line as a
    // real one.
    EXPECT_EQ(LXMediaDeviceStopRunning(mic), LXStatusOk);
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("Lumvex: AudioDevice ") + kBuiltIn +
                                                    " stopped recording"});
    EXPECT_FALSE(LXMediaDeviceIsRunning(mic));
}

// Fails the test from the audio thread if a block arrives after stop returned.
struct StopWatcher {
    // Set by the test after LXMediaDeviceStopRunning has returned. The handler checks it on entry,
    // so a call already in progress at the stop is not counted as late, but one that begins
    // afterwards is.
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    std::atomic<int> count{0};
    std::atomic<int> sleepMicroseconds{0};
    static void receive(void* context, void* buffer) {
        auto* w = static_cast<StopWatcher*>(context);
        if (w->stopped.load()) w->late.fetch_add(1);
        // Counted before the sleep, so a test that waits for the first call wakes while that call
        // is still in the handler.
        w->count.fetch_add(1);
        // Reads the block's memory for real; volatile keeps the compiler from dropping the read.
        // The block must hold at least one sample.
        volatile float sink = LXAudioBufferData(buffer)[0];
        (void)sink;
        if (int us = w->sleepMicroseconds.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
};

TEST_F(MicrophoneStreaming, NoBlockArrivesAfterStopReturnsEvenMidDelivery) {
    for (int round = 0; round < 20; ++round) {
        void* mic = microphone(round % 2 == 0 ? kBuiltIn : kUSB);
        StopWatcher w;
        w.sleepMicroseconds.store(2000 + 500 * round);  // stop lands inside a handler call
        LXMediaDeviceStartRunning(mic, &StopWatcher::receive, &w);
        ASSERT_TRUE(waitFor([&] { return w.count.load() >= 1; }));
        // Shorter than the handler's sleep in each round: 1000 against 2000 microseconds in round
        // 0, 6700 against 11500 in round 19. The stop therefore comes during the first handler
        // call, at a different point each time.
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + 300 * round));
        LXMediaDeviceStopRunning(mic);
        w.stopped.store(true);
        EXPECT_FALSE(LXMediaDeviceIsRunning(mic));
        // Longer than one block of either port (21.3 and 11.6 ms), so a late block would have time
        // to arrive while the watcher still exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(w.late.load(), 0);
    }
}

TEST_F(MicrophoneStreaming, AReleasedMicrophoneKeepsDeliveringUntilStopped) {
    void* mic = microphone(kBuiltIn);
    devices_.clear();  // released by hand below
    Recorder r;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
    ASSERT_TRUE(r.waitForBlocks(1));
    EXPECT_EQ(LXReleaseMediaDevice(mic), LXStatusOk);
    const int atRelease = r.count.load();
    EXPECT_TRUE(r.waitForBlocks(atRelease + 3));
    // The running microphone keeps its handle valid until it is stopped; the stop lets it go.
    EXPECT_TRUE(LXMediaDeviceIsRunning(mic));
    // The last use of the handle: the release has already happened, so nothing may touch it once
    // the stop has returned.
    LXMediaDeviceStopRunning(mic);
    const int atStop = r.count.load();
    // More than two block lengths, so a stream that survived the stop would have raised the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.count.load(), atStop);
}

TEST_F(MicrophoneStreaming, ReleaseWhileBlocksAreDeliveredThenStop) {
    for (int round = 0; round < 10; ++round) {
        void* mic = microphone(kUSB);
        devices_.clear();
        StopWatcher w;
        w.sleepMicroseconds.store(1500);
        LXMediaDeviceStartRunning(mic, &StopWatcher::receive, &w);
        ASSERT_TRUE(waitFor([&] { return w.count.load() >= 1; }));
        // The two waits move the release and the stop across the 11.6 ms between blocks. In round
        // 0 both fall inside the 1.5 ms handler call; in round 9 they come about 6.3 and 10.8 ms
        // after its start, between two calls.
        std::this_thread::sleep_for(std::chrono::microseconds(700 * round));
        LXReleaseMediaDevice(mic);
        std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
        // The device is already released here, but a running microphone keeps its handle valid, so
        // the stop may still use it.
        LXMediaDeviceStopRunning(mic);
        w.stopped.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(w.late.load(), 0);
    }
}

struct SelfStopper {
    void* device = nullptr;
    bool release = false;
    std::atomic<int> count{0};
    static void receive(void* context, void*) {
        auto* s = static_cast<SelfStopper*>(context);
        // fetch_add returns the value before the addition, so this is true on the second call. The
        // first block passes untouched, which shows that the stream was running.
        if (s->count.fetch_add(1) == 1) {
            // Called on the thread that delivers the block, so the stop has to return while this
            // very handler call is still active; waiting for the call to finish would block for
            // ever.
            LXMediaDeviceStopRunning(s->device);
            // Released after the stop, while the handler is still running for that device.
            if (s->release) LXReleaseMediaDevice(s->device);
        }
    }
};

TEST_F(MicrophoneStreaming, TheHandlerMayStopAndReleaseItsOwnMicrophone) {
    for (bool release : {false, true}) {
        SCOPED_TRACE(release);
        void* mic = microphone(kBuiltIn);
        // In this round the handler releases the device, so TearDown must not do it again.
        if (release) devices_.pop_back();
        SelfStopper s;
        s.device = mic;
        s.release = release;
        LogCapture log;
        LXMediaDeviceStartRunning(mic, &SelfStopper::receive, &s);
        // Waits for the log line and not for the count, which reaches 2 before the handler has
        // called the stop.
        ASSERT_TRUE(waitFor([&] { return log.countContaining("stopped recording") == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // Exactly two calls: the second one stopped the stream, and the 60 ms wait left room for
        // at least two more blocks.
        EXPECT_EQ(s.count.load(), 2);
        // After a release in the handler the handle is no longer valid, so its state is asked for
        // only in the other round.
        if (!release) {
            EXPECT_FALSE(LXMediaDeviceIsRunning(mic));
        }
    }
}

TEST_F(MicrophoneStreaming, APlatformStopLeavesTheMicrophoneStoppedUntilItsNextStart) {
    void* mic = microphone(kBuiltIn);
    // Switched on so that the later check means something: while running, the getter would go on
    // giving true after the setting is cleared, so false shows that the device counts as stopped.
    LXAudioDeviceSetEchoCancellation(mic, true);
    Recorder r;
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &r);
    ASSERT_TRUE(r.waitForBlocks(1));
    ASSERT_TRUE(LXVirtualMicrophoneStopEngine(kBuiltIn));
    const int atStop = r.count.load();
    EXPECT_FALSE(LXMediaDeviceIsRunning(mic));
    LXAudioDeviceSetEchoCancellation(mic, false);
    EXPECT_FALSE(LXAudioDeviceEchoCancellation(mic));  // the stored setting again
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.count.load(), atStop);
    Recorder again;
    // No stop is needed after the platform ended the engine; the same device simply starts again.
    LXMediaDeviceStartRunning(mic, &Recorder::receive, &again);
    EXPECT_TRUE(again.waitForBlocks(1));
    LXMediaDeviceStopRunning(mic);
}

TEST_F(MicrophoneStreaming, BufferAccessorsGiveZeroForNullAndOtherKinds) {
    void* mic = microphone(kBuiltIn);
    // A device handle stands for the other kinds: the accessors must recognise that it is no
    // buffer and return the same zeros as for null.
    for (void* handle : {static_cast<void*>(nullptr), mic}) {
        EXPECT_EQ(LXAudioBufferData(handle), nullptr);
        EXPECT_EQ(LXAudioBufferSampleCount(handle), 0);
        EXPECT_EQ(LXAudioBufferSampleRate(handle), 0);
        EXPECT_EQ(LXAudioBufferChannelCount(handle), 0);
        EXPECT_EQ(LXAudioBufferTimestamp(handle), 0u);
    }
    // A buffer is no device: the device functions take their null path on it.
    struct Probe {
        // Minus one marks a result not yet written; neither value expected at the end is meant to
        // equal it.
        std::atomic<int> flags{-1};
        std::atomic<int> release{-1};
        static void receive(void* context, void* buffer) {
            auto* p = static_cast<Probe*>(context);
            p->flags.store(LXMediaDeviceGetFlags(buffer));
            // Stored last, because the test waits for this field and then reads flags as well. It
            // holds the status of a stop called with the buffer, which is refused as an invalid
            // argument.
            p->release.store(LXMediaDeviceStopRunning(buffer));
        }
    } probe;
    LXMediaDeviceStartRunning(mic, &Probe::receive, &probe);
    ASSERT_TRUE(waitFor([&] { return probe.release.load() != -1; }));
    LXMediaDeviceStopRunning(mic);
    EXPECT_EQ(probe.flags.load(), 0);
    EXPECT_EQ(probe.release.load(), LXStatusInvalidArgument);
}

}  // namespace
