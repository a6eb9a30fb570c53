// lumvex record: records a microphone through the C interface into a WAV file.
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "lumvex.h"
#include "options.h"

namespace lumvex::tools {
namespace {

struct Recording {
    std::mutex mutex;
    std::vector<float> samples;  // interleaved, as delivered
    int32_t sampleRate = 0;
    int32_t channels = 0;
    std::atomic<int64_t> frames{0};
    float peak = 0;
};

void receive(void* context, void* buffer) {
    auto* r = static_cast<Recording*>(context);
    const float* data = LXAudioBufferData(buffer);
    const int32_t count = LXAudioBufferSampleCount(buffer);
    const int32_t channels = LXAudioBufferChannelCount(buffer);
    if (data == nullptr || channels <= 0) return;
    std::lock_guard lock(r->mutex);
    r->sampleRate = LXAudioBufferSampleRate(buffer);
    r->channels = channels;
    r->samples.insert(r->samples.end(), data, data + count);
    for (int32_t i = 0; i < count; ++i) r->peak = std::max(r->peak, std::fabs(data[i]));
    r->frames.fetch_add(count / channels);
}

int usage() {
    std::fprintf(stderr, "usage: lumvex record --mic ID --seconds S [--rate R] [--channels C] [--aec] --out rec.wav\n");
    return 2;
}

}  // namespace

int runRecord(int argc, char** argv) {
    const char* mic = nullptr;
    const char* out = nullptr;
    double seconds = 0;
    int rate = 0;
    int channels = 0;
    bool aec = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--mic" && (v = next())) {
            mic = v;
        } else if (a == "--out" && (v = next())) {
            out = v;
        } else if (a == "--seconds" && (v = next())) {
            seconds = std::atof(v);
        } else if (a == "--rate" && (v = next())) {
            rate = std::atoi(v);
        } else if (a == "--channels" && (v = next())) {
            channels = std::atoi(v);
        } else if (a == "--aec") {
            aec = true;
        } else {
            return usage();
        }
    }
    if (mic == nullptr || out == nullptr || !(seconds > 0)) return usage();

    LXConfigureAudioSession();
    void* device = findMicrophone(mic);
    if (device == nullptr) {
        std::fprintf(stderr, "lumvex record: no microphone '%s'\n", mic);
        return 1;
    }
    if (rate != 0) LXAudioDeviceSetSampleRate(device, rate);
    if (channels != 0) LXAudioDeviceSetChannelCount(device, channels);
    LXAudioDeviceSetEchoCancellation(device, aec);

    Recording recording;
    LXMediaDeviceStartRunning(device, receive, &recording);
    if (!LXMediaDeviceIsRunning(device)) {
        std::fprintf(stderr, "lumvex record: the microphone did not start\n");
        LXMediaDeviceStopRunning(device);
        LXReleaseMediaDevice(device);
        return 1;
    }
    const auto begin = std::chrono::steady_clock::now();
    const auto length = std::chrono::duration<double>(seconds);
    constexpr int kBarWidth = 40;
    for (;;) {
        double done = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin) / length;
        if (done > 1) done = 1;
        int filled = static_cast<int>(done * kBarWidth);
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
                     kBarWidth - filled, "", static_cast<int>(done * 100));
        if (done >= 1 || !LXMediaDeviceIsRunning(device)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "\n");
    LXMediaDeviceStopRunning(device);
    LXReleaseMediaDevice(device);

    // Stop has returned: no handler runs any more.
    if (recording.channels <= 0 || recording.sampleRate <= 0) {
        std::fprintf(stderr, "lumvex record: no audio was delivered\n");
        return 1;
    }
    SF_INFO info{};
    info.samplerate = recording.sampleRate;
    info.channels = recording.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(out, SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "lumvex record: cannot write %s: %s\n", out, sf_strerror(nullptr));
        return 1;
    }
    const sf_count_t frames = static_cast<sf_count_t>(recording.samples.size()) / recording.channels;
    sf_writef_float(file, recording.samples.data(), frames);
    sf_close(file);
    const double peakDb = recording.peak > 0 ? 20.0 * std::log10(recording.peak) : -INFINITY;
    std::printf("frames:   %lld\n", static_cast<long long>(frames));
    std::printf("duration: %.3f s (%d Hz, %d channel%s)\n", static_cast<double>(frames) / recording.sampleRate,
                recording.sampleRate, recording.channels, recording.channels == 1 ? "" : "s");
    std::printf("peak:     %.4f (%.1f dBFS)\n", recording.peak, peakDb);
    std::printf("written:  %s\n", out);
    return 0;
}

}  // namespace lumvex::tools
