// lumvex spectrum: streams a microphone, computes the power spectrum of each buffer and draws a
// live bar chart of log-spaced bands, then prints the strongest frequency.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "lumvex.h"
#include "options.h"

namespace lumvex::tools {
namespace {

constexpr int kBands = 24;
constexpr int kBarWidth = 48;

struct Analysis {
    void* output = nullptr;
    int32_t size = 0;
    std::vector<float> scratch;  // written on the audio thread only
    std::mutex mutex;
    std::vector<float> latest;   // the latest spectrum, for the drawing thread
    std::vector<double> peakPower;  // strongest power seen in each bin over the run
    int32_t sampleRate = 0;
    uint64_t buffers = 0;
};

void analyse(void* context, void* buffer) {
    auto* a = static_cast<Analysis*>(context);
    int32_t channels = std::max(1, LXAudioBufferChannelCount(buffer));
    int32_t frames = LXAudioBufferSampleCount(buffer) / channels;
    LXAudioSpectrumOutputForward(a->output, LXAudioBufferData(buffer), channels, frames, a->scratch.data());
    std::lock_guard lock(a->mutex);
    a->latest = a->scratch;
    for (size_t k = 0; k < a->scratch.size(); ++k) a->peakPower[k] = std::max<double>(a->peakPower[k], a->scratch[k]);
    a->sampleRate = LXAudioBufferSampleRate(buffer);
    ++a->buffers;
}

double levelDB(double power, int32_t size) {
    // Power of a full-scale sine in one bin of the unwindowed, unnormalised transform: size^2.
    double reference = static_cast<double>(size) * size;
    return 10.0 * std::log10(std::max(power, 1e-20) / reference);
}

// The peak's frequency, refined between bins by a parabola through the log powers around it.
template <typename T>
double peakFrequency(const std::vector<T>& spectrum, size_t peak, int32_t size, int32_t rate) {
    double offset = 0;
    if (peak > 0 && peak + 1 < spectrum.size()) {
        double a = std::log(std::max<double>(spectrum[peak - 1], 1e-30));
        double b = std::log(std::max<double>(spectrum[peak], 1e-30));
        double c = std::log(std::max<double>(spectrum[peak + 1], 1e-30));
        double denominator = a - 2 * b + c;
        if (denominator < 0) offset = std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5);
    }
    return (static_cast<double>(peak) + offset) * rate / size;
}

void draw(const std::vector<float>& spectrum, int32_t size, int32_t rate, bool redraw) {
    if (spectrum.empty() || rate <= 0) return;
    if (redraw) std::printf("\x1b[%dA", kBands + 1);
    const double nyquist = rate / 2.0;
    const double low = 20.0;
    size_t peak = 1;
    for (size_t k = 1; k < spectrum.size(); ++k) {
        if (spectrum[k] > spectrum[peak]) peak = k;
    }
    for (int b = 0; b < kBands; ++b) {
        double f0 = low * std::pow(nyquist / low, static_cast<double>(b) / kBands);
        double f1 = low * std::pow(nyquist / low, static_cast<double>(b + 1) / kBands);
        size_t k0 = static_cast<size_t>(f0 * size / rate);
        size_t k1 = std::max(k0 + 1, static_cast<size_t>(f1 * size / rate));
        double power = 0;
        for (size_t k = k0; k < k1 && k < spectrum.size(); ++k) power = std::max<double>(power, spectrum[k]);
        double db = levelDB(power, size);
        int bar = static_cast<int>(std::clamp((db + 100.0) / 100.0, 0.0, 1.0) * kBarWidth);
        std::printf("%7.0f Hz |%-*s| %6.1f dB\x1b[K\n", f0, kBarWidth, std::string(static_cast<size_t>(bar), '#').c_str(),
                    db);
    }
    std::printf("peak %.1f Hz at %.1f dB\x1b[K\n", peakFrequency(spectrum, peak, size, rate),
                levelDB(spectrum[peak], size));
    std::fflush(stdout);
}

}  // namespace

int runSpectrum(int argc, char** argv) {
    Options options(argc, argv);
    std::string id = options.text("--mic");
    double seconds = options.number("--seconds", 3);
    int32_t size = static_cast<int32_t>(options.number("--size", 1024));
    if (id.empty() || seconds <= 0 || size < 2) {
        std::fprintf(stderr, "usage: lumvex spectrum --mic ID [--seconds S] [--size N]\n");
        return 2;
    }
    void* mic = findMicrophone(id);
    if (mic == nullptr) {
        std::fprintf(stderr, "lumvex spectrum: no microphone '%s'\n", id.c_str());
        return 1;
    }
    Analysis a;
    a.size = size;
    LXAudioSpectrumOutputCreate(size, &a.output);
    if (a.output == nullptr) {
        std::fprintf(stderr, "lumvex spectrum: cannot make a spectrum of %d samples\n", size);
        LXReleaseMediaDevice(mic);
        return 1;
    }
    a.scratch.assign(static_cast<size_t>(size / 2), 0.0f);
    a.peakPower.assign(static_cast<size_t>(size / 2), 0.0);
    LXConfigureAudioSession();
    LXMediaDeviceStartRunning(mic, analyse, &a);
    int status = 0;
    if (!LXMediaDeviceIsRunning(mic)) {
        std::fprintf(stderr, "lumvex spectrum: '%s' did not start\n", id.c_str());
        status = 1;
    } else {
        bool drawn = false;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::vector<float> latest;
            int32_t rate;
            {
                std::lock_guard lock(a.mutex);
                latest = a.latest;
                rate = a.sampleRate;
            }
            if (!latest.empty()) {
                draw(latest, size, rate, drawn);
                drawn = true;
            }
        }
    }
    LXMediaDeviceStopRunning(mic);
    LXReleaseMediaDevice(mic);
    LXAudioSpectrumOutputRelease(a.output);
    if (status != 0) return status;
    size_t peak = 1;
    for (size_t k = 1; k < a.peakPower.size(); ++k) {
        if (a.peakPower[k] > a.peakPower[peak]) peak = k;
    }
    if (a.buffers == 0 || a.sampleRate <= 0) {
        std::fprintf(stderr, "lumvex spectrum: no audio arrived\n");
        return 1;
    }
    std::printf("strongest frequency: %.1f Hz (bin %zu of %d, %llu buffers at %d Hz)\n",
                peakFrequency(a.peakPower, peak, size, a.sampleRate), peak, size / 2,
                static_cast<unsigned long long>(a.buffers), a.sampleRate);
    return 0;
}

}  // namespace lumvex::tools
