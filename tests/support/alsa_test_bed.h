// Helpers of the ALSA microphone suites: an ALSA configuration of the test's own (a temporary
// file that ALSA_CONFIG_PATH points at, so that neither the machine's cards nor its configuration
// are seen), raw tone files for alsa-lib's `file` plugin, and a recording of what the audio
// handler was given, with a check that it follows one sine.
#pragma once

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "lumvex.h"

namespace lumvex::testing {

inline uint64_t monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A temporary folder for the configuration and its files, removed at the end.
class AlsaTestBed {
public:
    AlsaTestBed() {
        char pattern[] = "/tmp/lumvex-alsa-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made != nullptr) dir_ = made;
    }
    ~AlsaTestBed() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Writes the configuration and points this process's alsa-lib at it (before any thread runs).
    void useConfiguration(const std::string& text) const {
        std::ofstream(path("asound.conf")) << text;
        setenv("ALSA_CONFIG_PATH", path("asound.conf").c_str(), 1);
    }

    // Writes frames of a sine (amplitude, frequency) at rate on channel 0 of channels, the other
    // channels silent, as 32-bit float, 32-bit or 16-bit signed little-endian samples.
    enum class Sample { Float, S32, S16 };
    void writeTone(const std::string& name, Sample sample, double rate, int channels, double frequency,
                   double amplitude, size_t frames) const {
        std::ofstream out(path(name), std::ios::binary);
        for (size_t n = 0; n < frames; ++n) {
            for (int c = 0; c < channels; ++c) {
                const double v =
                    c == 0 ? amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) / rate) : 0;
                if (sample == Sample::Float) {
                    const auto f = static_cast<float>(v);
                    out.write(reinterpret_cast<const char*>(&f), 4);
                } else if (sample == Sample::S32) {
                    const auto i = static_cast<int32_t>(std::lround(v * 2147483647.0));
                    out.write(reinterpret_cast<const char*>(&i), 4);
                } else {
                    const auto i = static_cast<int16_t>(std::lround(v * 32767.0));
                    out.write(reinterpret_cast<const char*>(&i), 2);
                }
            }
        }
    }

private:
    std::string dir_;
};

// Everything the audio handler was given: samples (up to a limit), block sizes, formats and times.
class Recording {
public:
    struct Block {
        uint32_t frames;
        int32_t rate, channels;
        uint64_t timestamp, arrival;
    };

    explicit Recording(size_t keepFrames = 48000) : keepFrames_(keepFrames) {}

    static void handler(void* context, void* buffer) { static_cast<Recording*>(context)->take(buffer); }

    void take(void* buffer) {
        const int32_t count = LXAudioBufferSampleCount(buffer);
        const int32_t channels = LXAudioBufferChannelCount(buffer);
        const float* data = LXAudioBufferData(buffer);
        const uint64_t arrival = monotonicNow();
        if (const int once = slowOnce_.exchange(0); once > 0) std::this_thread::sleep_for(std::chrono::milliseconds(once));
        std::lock_guard lock(mutex_);
        if (afterStop_) ++late_;
        const uint32_t frames = channels > 0 ? static_cast<uint32_t>(count / channels) : 0;
        if (blocks_.size() < 100000) {
            blocks_.push_back({frames, LXAudioBufferSampleRate(buffer), channels, LXAudioBufferTimestamp(buffer), arrival});
        }
        if (data != nullptr && frames_ < keepFrames_) samples_.insert(samples_.end(), data, data + count);
        frames_ += frames;
        changed_.notify_all();
    }

    bool waitForFrames(uint64_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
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
    // The next handler call takes this long.
    void slowOnce(int milliseconds) { slowOnce_ = milliseconds; }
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
    const size_t keepFrames_;
    uint64_t frames_ = 0;
    std::atomic<int> slowOnce_{0};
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

// How well one channel follows one sine of the given frequency: the second difference of a sine is
// -(2 - 2 cos w) times the sample, so a lost or repeated frame, or a wrong rate, shows at once.
// Frames before skip are not looked at (the converter's lead-in).
struct SineCheck {
    size_t breaks = 0;
    size_t events = 0;  // breaks more than 200 frames apart: one lost or repeated stretch each
    double worst = 0;
    double rms = 0;
};
inline SineCheck checkSine(const std::vector<float>& samples, int32_t channels, int32_t channel, double frequency,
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
            if (result.breaks++ == 0 || n > lastBreak + 200) ++result.events;
            lastBreak = n;
        }
        power += at(n) * at(n);
        ++counted;
    }
    result.rms = counted > 0 ? std::sqrt(power / counted) : 0;
    return result;
}

inline std::string idOf(void* device) {
    char id[LXMediaDeviceStringSize] = {};
    LXMediaDeviceGetUniqueID(device, id);
    return id;
}

inline std::string nameOf(void* device) {
    char name[LXMediaDeviceStringSize] = {};
    LXMediaDeviceGetName(device, name);
    return name;
}

// The microphones of one discovery, released at the end of the scope.
struct Microphones {
    std::vector<void*> handles;
    Microphones() {
        void* found[32];
        int32_t count = 0;
        EXPECT_EQ(LXGetAudioDevices(found, 32, &count), LXStatusOk);
        handles.assign(found, found + count);
    }
    ~Microphones() {
        for (void* h : handles) LXReleaseMediaDevice(h);
    }
    Microphones(const Microphones&) = delete;
    Microphones& operator=(const Microphones&) = delete;
    void* find(const std::string& id) const {
        for (void* h : handles) {
            if (idOf(h) == id) return h;
        }
        return nullptr;
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> result;
        for (void* h : handles) result.push_back(idOf(h));
        return result;
    }
};

}  // namespace lumvex::testing
