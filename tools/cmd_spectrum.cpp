// lumvex spectrum: streams a microphone, collects its first channel across blocks into windows of
// the transform's size, computes each window's power spectrum with the library and draws a bar
// chart of log-spaced bands (live on a terminal), then prints the strongest frequency and its level.
//
// The library transforms the largest power of two L not above --size, so L sets the bin spacing
// (rate / L). Each window is weighted by a Hann window; levels are in dB relative to a full-scale
// sine: the power of a peak's lobe (its bin and three on each side) over L x sum(w^2), which is
// what a sine of amplitude 1 gives whatever L is. A 0.5 sine reads -6.0 dB, as record's dBFS peak.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "console.h"
#include "find_device.h"
#include "lumvex.h"

namespace lumvex::tools {
namespace {

constexpr int kBands = 24;
constexpr int kBarWidth = 48;
constexpr int kLobe = 3;  // bins on each side of a peak that belong to its level
constexpr int32_t kMinSize = 16;
constexpr int32_t kMaxSize = 1 << 24;

struct SpectrumOptions {
    std::string mic;
    double seconds = 3;
    int32_t size = 1024;
};

struct Analysis {
    void* output = nullptr;
    int32_t transform = 0;          // L: the samples the library transforms
    std::vector<float> window;      // Hann weights, L of them
    double windowPower = 0;         // L x sum(w^2): the lobe power of a full-scale sine
    // Written on the audio thread only.
    std::vector<float> collected;   // first channel, across blocks
    int32_t filled = 0;
    std::vector<float> weighted;
    std::vector<float> scratch;     // what Forward writes: size / 2 powers
    // Shared with the main thread.
    std::mutex mutex;
    std::vector<float> latest;      // the latest spectrum, L / 2 bins
    std::vector<double> peakHold;   // strongest power of each bin over the run
    int32_t sampleRate = 0;
    uint64_t transforms = 0;
};

void analyse(void* context, void* buffer) {
    auto* a = static_cast<Analysis*>(context);
    const float* data = LXAudioBufferData(buffer);
    const int32_t channels = std::max(1, LXAudioBufferChannelCount(buffer));
    const int32_t frames = LXAudioBufferSampleCount(buffer) / channels;
    if (data == nullptr) return;
    const size_t bins = static_cast<size_t>(a->transform / 2);
    for (int32_t i = 0; i < frames; ++i) {
        a->collected[static_cast<size_t>(a->filled++)] = data[static_cast<size_t>(i) * static_cast<size_t>(channels)];
        if (a->filled < a->transform) continue;
        a->filled = 0;
        for (size_t n = 0; n < a->collected.size(); ++n) a->weighted[n] = a->collected[n] * a->window[n];
        // Only the first L samples are transformed: the rest of the block is padding.
        LXAudioSpectrumOutputForward(a->output, a->weighted.data(), 1, a->transform, a->scratch.data());
        std::lock_guard lock(a->mutex);
        std::copy_n(a->scratch.begin(), bins, a->latest.begin());
        for (size_t k = 0; k < bins; ++k) a->peakHold[k] = std::max<double>(a->peakHold[k], a->scratch[k]);
        a->sampleRate = LXAudioBufferSampleRate(buffer);
        ++a->transforms;
    }
}

double decibels(double power, double reference) { return 10.0 * std::log10(std::max(power, 1e-30) / reference); }

// The strongest bin above DC.
template <typename T>
size_t strongest(const std::vector<T>& spectrum) {
    size_t peak = 1;
    for (size_t k = 1; k < spectrum.size(); ++k) {
        if (spectrum[k] > spectrum[peak]) peak = k;
    }
    return peak;
}

// The power of the lobe around bin peak.
template <typename T>
double lobePower(const std::vector<T>& spectrum, size_t peak) {
    const size_t first = peak > kLobe ? peak - kLobe : 1;
    const size_t last = std::min(spectrum.size() - 1, peak + kLobe);
    double power = 0;
    for (size_t k = first; k <= last; ++k) power += spectrum[k];
    return power;
}

// The peak's frequency, refined between bins by a parabola through the log powers around it.
template <typename T>
double peakFrequency(const std::vector<T>& spectrum, size_t peak, int32_t transform, int32_t rate) {
    double offset = 0;
    if (peak > 0 && peak + 1 < spectrum.size()) {
        const double a = std::log(std::max<double>(spectrum[peak - 1], 1e-30));
        const double b = std::log(std::max<double>(spectrum[peak], 1e-30));
        const double c = std::log(std::max<double>(spectrum[peak + 1], 1e-30));
        const double denominator = a - 2 * b + c;
        if (denominator < 0) offset = std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5);
    }
    return (static_cast<double>(peak) + offset) * rate / transform;
}

// The chart: one bar per log-spaced band from 20 Hz to half the rate, its level the power of the
// band's bins. The strongest frequency is printed once, after the run.
template <typename T>
std::string chart(const std::vector<T>& spectrum, const Analysis& a, int32_t rate) {
    std::string text;
    char line[160];
    const double nyquist = rate / 2.0;
    const double low = 20.0;
    const double binWidth = static_cast<double>(rate) / a.transform;
    for (int b = 0; b < kBands; ++b) {
        const double f0 = low * std::pow(nyquist / low, static_cast<double>(b) / kBands);
        const double f1 = low * std::pow(nyquist / low, static_cast<double>(b + 1) / kBands);
        const size_t k0 = std::max<size_t>(1, static_cast<size_t>(std::lround(f0 / binWidth)));
        const size_t k1 = std::max(k0 + 1, static_cast<size_t>(std::lround(f1 / binWidth)));
        double power = 0;
        for (size_t k = k0; k < k1 && k < spectrum.size(); ++k) power += spectrum[k];
        const double db = decibels(power, a.windowPower);
        const int bar = static_cast<int>(std::clamp((db + 100.0) / 100.0, 0.0, 1.0) * kBarWidth);
        std::snprintf(line, sizeof line, "%7.0f Hz |%-*s| %6.1f dB\n", f0, kBarWidth,
                      std::string(static_cast<size_t>(bar), '#').c_str(), db);
        text += line;
    }
    return text;
}

int32_t largestPowerOfTwo(int32_t size) {
    int32_t power = 1;
    while (power <= size / 2) power *= 2;
    return power;
}

int runSpectrum(const SpectrumOptions& options) {
    Console& console = Console::instance();
    const char* id = options.mic.c_str();
    LXConfigureAudioSession();
    void* mic = findMicrophone("spectrum", options.mic);
    if (mic == nullptr) return kExitFailed;

    Analysis a;
    a.transform = largestPowerOfTwo(options.size);
    const int32_t rate = LXAudioDeviceSampleRate(mic);
    if (options.seconds * rate < a.transform) {
        console.error("lumvex spectrum: %g s at %d Hz is fewer samples than one transform of %d; give more --seconds "
                      "or a smaller --size\n",
                      options.seconds, rate, a.transform);
        LXReleaseMediaDevice(mic);
        return kExitUsage;
    }
    LXAudioSpectrumOutputCreate(options.size, &a.output);
    if (a.output == nullptr) {
        console.error("lumvex spectrum: cannot make a spectrum of %d samples\n", options.size);
        LXReleaseMediaDevice(mic);
        return kExitFailed;
    }
    const size_t length = static_cast<size_t>(a.transform);
    a.window.resize(length);
    double sumSquares = 0;
    for (size_t n = 0; n < length; ++n) {
        a.window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) /
                                                               static_cast<double>(length)));
        sumSquares += static_cast<double>(a.window[n]) * a.window[n];
    }
    a.windowPower = static_cast<double>(a.transform) * sumSquares;
    a.collected.assign(length, 0.0f);
    a.weighted.assign(length, 0.0f);
    a.scratch.assign(static_cast<size_t>(options.size / 2), 0.0f);
    a.latest.assign(length / 2, 0.0f);
    a.peakHold.assign(length / 2, 0.0);
    if (a.transform != options.size) {
        console.print("transform of %d samples, the largest power of two not above --size %d\n", a.transform,
                      options.size);
    }

    LXMediaDeviceStartRunning(mic, analyse, &a);
    int status = kExitOk;
    if (!LXMediaDeviceIsRunning(mic)) {
        console.error("lumvex spectrum: microphone '%s' did not start\n", id);
        status = kExitFailed;
    } else {
        // Live on a terminal; elsewhere the chart is printed once, at the end.
        const bool liveChart = console.stdoutIsTerminal();
        const auto begin = std::chrono::steady_clock::now();
        const auto duration = std::chrono::duration<double>(options.seconds);
        uint64_t drawn = 0;
        for (;;) {
            const double done = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin) / duration;
            if (done >= 1 || interrupted() || !LXMediaDeviceIsRunning(mic)) break;
            if (liveChart) {
                std::vector<float> latest;
                int32_t latestRate = 0;
                uint64_t transforms = 0;
                {
                    std::lock_guard lock(a.mutex);
                    latest = a.latest;
                    latestRate = a.sampleRate;
                    transforms = a.transforms;
                }
                if (transforms != drawn && latestRate > 0) {
                    console.live(chart(latest, a, latestRate), kBands);
                    drawn = transforms;
                }
            } else {
                console.progress("spectrum: " + std::to_string(static_cast<int>(done * 100)) + "%");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    LXMediaDeviceStopRunning(mic);
    console.endProgress();
    LXReleaseMediaDevice(mic);
    LXAudioSpectrumOutputRelease(a.output);
    if (status != kExitOk) return status;
    // Stop has returned: no handler runs any more.
    if (a.transforms == 0 || a.sampleRate <= 0) {
        console.error("lumvex spectrum: no audio arrived\n");
        return kExitFailed;
    }
    if (!console.stdoutIsTerminal()) console.live(chart(a.peakHold, a, a.sampleRate), kBands);
    const size_t peak = strongest(a.peakHold);
    console.print("strongest frequency: %.1f Hz at %.1f dB (bin %zu of %d; %llu transform%s of %d samples at %d Hz)\n",
                  peakFrequency(a.peakHold, peak, a.transform, a.sampleRate),
                  decibels(lobePower(a.peakHold, peak), a.windowPower), peak, a.transform / 2,
                  static_cast<unsigned long long>(a.transforms), a.transforms == 1 ? "" : "s", a.transform, a.sampleRate);
    return kExitOk;
}

}  // namespace

void addSpectrumCommand(CLI::App& app, Run& run) {
    CLI::App* command =
        addCommand(app, "spectrum",
                   "stream a microphone (44100 Hz mono) and chart the power spectrum of its first channel in "
                   "log-spaced bands, live on a terminal; then print the strongest frequency and its level in dB "
                   "relative to a full-scale sine");
    auto options = std::make_shared<SpectrumOptions>();
    command->add_option("--mic", options->mic, "the microphone's id, from 'lumvex devices' (required)")
        ->type_name("ID")
        ->required();
    command->add_option("--seconds", options->seconds, "how long to listen (above 0 up to 86400; default 3)")
        ->type_name("S")
        ->check(realNumber(0, 86400, false));
    command
        ->add_option("--size", options->size,
                     "transform size in samples (16 to 16777216; default 1024); the library transforms the largest "
                     "power of two not above it, which sets the bin spacing (rate / that power)")
        ->type_name("N")
        ->check(wholeNumber(kMinSize, kMaxSize));
    command->callback([&run, options] { run = [options] { return runSpectrum(*options); }; });
}

}  // namespace lumvex::tools
