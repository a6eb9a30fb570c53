// Microphone conversion: the library's converter path (AudioConverter with its input block, PCM
// buffers in the platform's layout) against libsamplerate called directly with the same settings;
// heap allocations per block in steady state; resampling quality and added delay.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "lumvex.h"
#include "lumvex_virtual.h"
#include "platform/audio_converter.h"

// ---- allocation counter: every malloc family call of the process -------------------------------
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);
// Counts for the whole process, delivery threads included, so a reading has meaning only as a
// difference between two moments.
static std::atomic<uint64_t> gAllocations{0};
extern "C" void* malloc(size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

using namespace lumvex::platform;

// The rates are doubles so that their quotients keep the fraction. blockFrames counts input
// frames: 1024 at 48000 Hz last about 21.3 ms.
struct Case {
    const char* name;
    double inRate, outRate;
    uint32_t inChannels, outChannels;
    uint32_t blockFrames;
};
const Case kCases[] = {
    {"48000_to_44100_mono", 48000, 44100, 1, 1, 1024},
    {"48000_to_16000_stereo", 48000, 16000, 2, 2, 1024},
    {"44100_stereo_to_48000_mono", 44100, 48000, 2, 1, 512},
};

// Input as the platform gives it: non-interleaved, channel c a tone of 440 x (c + 1) Hz.
std::vector<std::vector<float>> tones(const Case& c, size_t frames) {
    std::vector<std::vector<float>> x(c.inChannels, std::vector<float>(frames));
    for (uint32_t ch = 0; ch < c.inChannels; ++ch) {
        for (size_t i = 0; i < frames; ++i) {
            // The phase runs on across block borders, so consecutive blocks form one unbroken
            // tone.
            x[ch][i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * (ch + 1) * i / c.inRate));
        }
    }
    return x;
}

// One block through the library: copy into the input PCM buffer, convert with a once-only input
// block, as the microphone's delivery does.
struct LibraryPath {
    // The output has room for the truncated frame count plus one: 1024 * 44100 / 48000 = 940.8
    // gives 941 frames. The input block below captures this, so an instance must stay where it was
    // built; a copy's block would still refer to the original.
    explicit LibraryPath(const Case& c)
        : converter(makeSampleRateConverter(AudioFormat::float32(c.inRate, c.inChannels, false),
                                            AudioFormat::float32(c.outRate, c.outChannels, true))),
          input(std::make_shared<AudioPCMBuffer>(AudioFormat::float32(c.inRate, c.inChannels, false), c.blockFrames)),
          output(AudioFormat::float32(c.outRate, c.outChannels, true),
                 static_cast<uint32_t>(c.blockFrames * c.outRate / c.inRate) + 1) {
        block = [this](uint32_t, AudioConverterInputStatus* status) -> AudioPCMBufferRef {
            // If the converter asks again within one run, it is told there is no data for now, so
            // each block is handed over once.
            if (supplied) {
                *status = AudioConverterInputStatus::NoDataNow;
                return nullptr;
            }
            supplied = true;
            *status = AudioConverterInputStatus::HaveData;
            return input;
        };
    }
    // Frames must not exceed blockFrames, and offset + frames must lie within each channel of x.
    // The result is the length the converter left in the output, so readers should use it and not
    // the capacity.
    uint32_t run(const std::vector<std::vector<float>>& x, size_t offset, uint32_t frames) {
        input->setFrameLength(frames);
        for (size_t ch = 0; ch < x.size(); ++ch) {
            std::memcpy(input->floatChannelData()[ch], x[ch].data() + offset, frames * sizeof(float));
        }
        // Must be cleared before converting, or the input block would refuse the new samples.
        supplied = false;
        Error error;
        converter->convertToBuffer(output, &error, block);
        return output.frameLength();
    }
    AudioConverterRef converter;
    AudioPCMBufferRef input;
    AudioPCMBuffer output;
    AudioConverterInputBlock block;
    bool supplied = false;
};

// libsamplerate directly: interleave (or average to mono) into its input, one src_process.
struct DirectPath {
    explicit DirectPath(const Case& c) : c(c) {
        int error = 0;
        // Mixing down happens before resampling, so stereo to mono resamples one channel instead
        // of two.
        work = std::min(c.inChannels, c.outChannels);
        state = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(work), &error);
        in.resize(c.blockFrames * work);
        // Leaves two spare frames: 48000 to 16000 stereo gives (341 + 2) * 2 = 686 floats, which
        // run() offers as 343 frames.
        out.resize((static_cast<size_t>(c.blockFrames * c.outRate / c.inRate) + 2) * c.outChannels);
    }
    // The struct owns the raw resampler state, so an instance must not be copied.
    ~DirectPath() { src_delete(state); }
    long run(const std::vector<std::vector<float>>& x, size_t offset, uint32_t frames) {
        if (work == 1 && c.inChannels == 2) {
            // Halving the sum keeps the mix within the range of its two channels.
            for (uint32_t i = 0; i < frames; ++i) in[i] = 0.5f * (x[0][offset + i] + x[1][offset + i]);
        } else {
            for (uint32_t i = 0; i < frames; ++i) {
                // Frame 3 of channel 1 in stereo lands at index 3 * 2 + 1 = 7.
                for (uint32_t ch = 0; ch < work; ++ch) in[i * work + ch] = x[ch][offset + i];
            }
        }
        SRC_DATA d{};
        d.data_in = in.data();
        d.input_frames = frames;
        d.data_out = out.data();
        d.output_frames = static_cast<long>(out.size() / work);
        // libsamplerate expects output rate over input rate, here 0.91875 for 48000 to 44100.
        d.src_ratio = c.outRate / c.inRate;
        // More blocks follow, so the filter keeps its tail in the state and continues from it in
        // the next run.
        d.end_of_input = 0;
        src_process(state, &d);
        return d.output_frames_gen;
    }
    Case c;
    uint32_t work;
    SRC_STATE* state;
    std::vector<float> in, out;
};

// The timed loops cycle through this many blocks, so the signal is prepared once, outside the
// timing.
constexpr size_t kSignalBlocks = 64;

void setCounters(benchmark::State& state, const Case& c, uint64_t allocations) {
    const double blockSeconds = c.blockFrames / c.inRate;
    // This flag multiplies the value by the iterations and divides by the elapsed time. A 21.3 ms
    // block converted in 10 microseconds reads about 2133.
    state.counters["audio_s_per_s"] =
        benchmark::Counter(blockSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["allocs_per_block"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_Library(benchmark::State& state, Case c) {
    auto x = tones(c, c.blockFrames * kSignalBlocks);
    LibraryPath path(c);
    for (size_t b = 0; b < 8; ++b) path.run(x, b * c.blockFrames, c.blockFrames);  // steady state
    size_t b = 0;
    // Read after the tones and the eight warm-up blocks, so start-up allocations do not count.
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        // Block 64 wraps to block 0. The jump in the signal does not matter because the samples
        // are not examined here.
        benchmark::DoNotOptimize(path.run(x, (b++ % kSignalBlocks) * c.blockFrames, c.blockFrames));
    }
    setCounters(state, c, gAllocations.load() - before);
}

void BM_Direct(benchmark::State& state, Case c) {
    auto x = tones(c, c.blockFrames * kSignalBlocks);
    DirectPath path(c);
    // The same warm-up as in BM_Library, so both paths are timed from the same point in the
    // signal.
    for (size_t b = 0; b < 8; ++b) path.run(x, b * c.blockFrames, c.blockFrames);
    size_t b = 0;
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(path.run(x, (b++ % kSignalBlocks) * c.blockFrames, c.blockFrames));
    }
    setCounters(state, c, gAllocations.load() - before);
}

// ---- quality and delay ------------------------------------------------------------------------------

// SINAD of a 1 kHz sine at -6 dBFS through the library, delay fitted by least squares on sin/cos;
// delay from the peak of an impulse, sub-sample by a parabola.
void measureQuality(const Case& c) {
    const size_t frames = static_cast<size_t>(c.inRate) * 2;
    std::vector<std::vector<float>> x(c.inChannels, std::vector<float>(frames));
    for (auto& ch : x) {
        for (size_t i = 0; i < frames; ++i) ch[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * i / c.inRate));
    }
    LibraryPath path(c);
    std::vector<double> y;
    // A last partial block is left out: 96000 frames at 1024 a block give 93 full blocks.
    for (size_t off = 0; off + c.blockFrames <= frames; off += c.blockFrames) {
        uint32_t n = path.run(x, off, c.blockFrames);
        // The output is interleaved, so stepping by outChannels picks out the first channel. The
        // input channels carry the same sine, so averaging them leaves its level unchanged.
        for (uint32_t i = 0; i < n; ++i) y.push_back(path.output.floatChannelData()[0][i * c.outChannels]);
    }
    // Drops the first 0.1 s and the last 0.05 s so that the filter's start does not count as
    // noise. The output must be longer than 0.05 s, or the unsigned subtraction wraps.
    const size_t begin = static_cast<size_t>(c.outRate * 0.1), end = y.size() - static_cast<size_t>(c.outRate * 0.05);
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t n = begin; n < end; ++n) {
        double w = 2 * std::numbers::pi * 1000 * n / c.outRate, s = std::sin(w), co = std::cos(w);
        // Sums for the normal equations of y = a * sin + b * cos.
        ss += s * s, cc += co * co, sc += s * co, ys += y[n] * s, yc += y[n] * co;
    }
    // Solves the two equations by Cramer's rule. Because a and b are both free, they absorb the
    // converter's gain and phase shift, so neither is counted as noise.
    double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double signal = 0, noise = 0;
    for (size_t n = begin; n < end; ++n) {
        double w = 2 * std::numbers::pi * 1000 * n / c.outRate, fit = a * std::sin(w) + b * std::cos(w);
        signal += fit * fit;
        // Whatever the fitted sine does not explain is noise and distortion. A noise sum of one
        // billionth of the signal reads 90 dB.
        noise += (y[n] - fit) * (y[n] - fit);
    }
    const double sinad = 10 * std::log10(signal / noise);

    // Impulse at 0.1 s.
    std::vector<std::vector<float>> imp(c.inChannels, std::vector<float>(frames / 4, 0.0f));
    // Sample 4800 at 48000 Hz, in a signal 0.5 s long, which leaves 0.4 s for the response to come
    // out.
    const size_t at = static_cast<size_t>(c.inRate / 10);
    for (auto& ch : imp) ch[at] = 1.0f;
    // A new path, so that no filter state from the sine reaches the impulse response.
    LibraryPath impulsePath(c);
    std::vector<double> z;
    for (size_t off = 0; off + c.blockFrames <= imp[0].size(); off += c.blockFrames) {
        uint32_t n = impulsePath.run(imp, off, c.blockFrames);
        for (uint32_t i = 0; i < n; ++i) z.push_back(impulsePath.output.floatChannelData()[0][i * c.outChannels]);
    }
    size_t peak = 1;
    // Both ends are excluded because the parabola needs a neighbour on each side of the peak.
    for (size_t i = 1; i + 1 < z.size(); ++i) {
        if (std::fabs(z[i]) > std::fabs(z[peak])) peak = i;
    }
    const double l = z[peak - 1], m = z[peak], r = z[peak + 1];
    // The vertex of the parabola through the three points. With l = 0.5, m = 1 and r = 0.7 the
    // shift is 0.5 * -0.2 / -0.8 = 0.125, towards the larger neighbour.
    const double fine = peak + 0.5 * (l - r) / (l - 2 * m + r);
    // Each position is divided by its own rate before subtracting. Output position 4454.1 at 44100
    // Hz is 0.101 s, so an impulse at 0.1 s was delayed by 1 ms.
    const double delayMs = (fine / c.outRate - at / c.inRate) * 1000;
    std::printf("quality %-28s SINAD %.1f dB (1 kHz, -6 dBFS, delay fitted)   added delay %.3f ms\n", c.name, sinad,
                delayMs);
}

// The whole microphone path on the virtual handset: allocations while 50 blocks are delivered.
struct PathCounter {
    std::atomic<int> blocks{0};
    std::atomic<uint64_t> at10{0}, at60{0};
    static void receive(void* context, void* buffer) {
        auto* p = static_cast<PathCounter*>(context);
        benchmark::DoNotOptimize(LXAudioBufferData(buffer));
        // fetch_add returns the old value, so n numbers the blocks from 1.
        int n = p->blocks.fetch_add(1) + 1;
        // The first ten blocks are treated as start-up. The two snapshots span the 50 blocks that
        // the report divides by.
        if (n == 10) p->at10.store(gAllocations.load());
        if (n == 60) p->at60.store(gAllocations.load());
    }
};

void measureDevicePath() {
    LXVirtualHandsetActivate();
    void* devices[8];
    int32_t count = 0;
    LXGetAudioDevices(devices, 8, &count);
    if (count < 1) return;
    PathCounter counter;
    LXMediaDeviceStartRunning(devices[0], &PathCounter::receive, &counter);
    while (counter.blocks.load() < 60) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The counter lives on this function's stack, so delivery is stopped before returning.
    LXMediaDeviceStopRunning(devices[0]);
    // Releases the devices that were never started as well as the one that was.
    for (int32_t i = 0; i < count; ++i) LXReleaseMediaDevice(devices[i]);
    std::printf("device path (virtual built-in microphone, 48000 to 44100 mono): %.2f allocations per block "
                "over 50 blocks (whole process)\n",
                static_cast<double>(counter.at60.load() - counter.at10.load()) / 50.0);
}

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("BM_Library/") + c.name).c_str(), BM_Library, c);
        benchmark::RegisterBenchmark((std::string("BM_Direct/") + c.name).c_str(), BM_Direct, c);
    }
    benchmark::Initialize(&argc, argv);
    // Runs after Initialize has taken its own flags out of argv, and outside any timed loop.
    for (const Case& c : kCases) measureQuality(c);
    measureDevicePath();
    // Pushes the printed figures out ahead of the benchmark report.
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
