// ALSA microphones (LUMVEX_PLATFORM=direct): CPU time of this process per second of audio while
// the library delivers 16 kHz mono to a trivial handler, against a bare loop of blocking
// snd_pcm_readi on the same PCM with the same set-up (48 kHz mono 32-bit float, 20 ms periods in a
// 200 ms buffer) calling the same converter directly, in the same run:
//   - cpu/file_...: alsa-lib's file plugin over its null plugin, a 10 s tone read as fast as it
//     comes (no pacing: the figure is the cost of the capture path itself), 30 s of audio, five
//     rounds of each in turn, medians;
//   - cpu/pipewire_...: PipeWire's ALSA plugin recording the project's test microphone on a private
//     graph (with WirePlumber) that this program starts and stops by pid, in real time, 6 s of
//     audio, five rounds of each in turn, medians; the plugin's own thread counts on both sides.
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "alsa_test_bed.h"
#include "lumvex.h"
#include "pipewire_graph.h"
#include "platform/audio_converter.h"
#include "platform/audio_pcm_buffer.h"

namespace {

using lumvex::platform::AudioConverterInputStatus;
using lumvex::platform::AudioFormat;
using lumvex::platform::AudioPCMBuffer;
using lumvex::platform::AudioPCMBufferRef;

constexpr int32_t kHostRate = 16000;
constexpr unsigned kRate = 48000, kPeriod = 960, kBuffer = 9600;

lumvex::testing::PipeWireGraph* graph = nullptr;

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Steady state only (start and stop, a discovery of the PCMs and the opening of one, are not
// what is compared): both sides read the process's CPU time on the capture thread once the tenth
// block is in and again when the last one is.
constexpr uint64_t kWarmBlocks = 10;

// Counts what the handler is given, and nothing else: the waiting thread looks now and then, so
// that waking it costs the capture thread nothing and itself next to nothing.
struct Counter {
    uint64_t target = 0;
    uint64_t blocks = 0, frames = 0, framesAtStart = 0;  // the capture thread's
    double cpuAtStart = 0, cpuAtEnd = 0;
    std::atomic<bool> done{false};
    static void handler(void* context, void* buffer) {
        auto* self = static_cast<Counter*>(context);
        if (self->done.load(std::memory_order_relaxed)) return;
        self->frames += static_cast<uint64_t>(LXAudioBufferSampleCount(buffer));
        if (++self->blocks == kWarmBlocks) {
            self->cpuAtStart = processCpuSeconds();
            self->framesAtStart = self->frames;
        }
        if (self->blocks > kWarmBlocks && self->frames - self->framesAtStart >= self->target) {
            self->cpuAtEnd = processCpuSeconds();
            self->done.store(true, std::memory_order_release);
        }
    }
    void waitUntilDone() const {
        while (!done.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

// The library, from start to stop, for seconds of audio; CPU seconds per second of audio.
double library(const std::string& id, double seconds) {
    void* found[16];
    int32_t count = 0;
    LXGetAudioDevices(found, 16, &count);
    void* device = nullptr;
    for (int32_t i = 0; i < count; ++i) {
        if (lumvex::testing::idOf(found[i]) == id) device = found[i];
    }
    double result = 0;
    if (device != nullptr) {
        LXAudioDeviceSetSampleRate(device, kHostRate);
        Counter counter;
        counter.target = static_cast<uint64_t>(seconds * kHostRate);
        LXMediaDeviceStartRunning(device, &Counter::handler, &counter);
        if (LXMediaDeviceIsRunning(device)) {
            counter.waitUntilDone();
            LXMediaDeviceStopRunning(device);
            result = (counter.cpuAtEnd - counter.cpuAtStart) /
                     (static_cast<double>(counter.frames - counter.framesAtStart) / kHostRate);
        }
    }
    for (int32_t i = 0; i < count; ++i) LXReleaseMediaDevice(found[i]);
    return result;
}

// A bare capture: blocking snd_pcm_readi of one period at a time into the same converter.
double bare(const std::string& name, double seconds) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, 0) < 0) return 0;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_malloc(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
    snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE);
    snd_pcm_hw_params_set_channels(pcm, hw, 1);
    unsigned rate = kRate;
    snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
    snd_pcm_uframes_t period = kPeriod, buffer = kBuffer;
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    const int applied = snd_pcm_hw_params(pcm, hw);
    snd_pcm_hw_params_free(hw);
    if (applied < 0 || rate != kRate) {
        snd_pcm_close(pcm);
        return 0;
    }
    const AudioFormat from = AudioFormat::float32(kRate, 1, true), to = AudioFormat::float32(kHostRate, 1, true);
    auto converter = lumvex::platform::makeSampleRateConverter(from, to);
    auto input = std::make_shared<AudioPCMBuffer>(from, static_cast<uint32_t>(period));
    AudioPCMBuffer output(to, static_cast<uint32_t>(period) * kHostRate / kRate + 1);
    bool supplied = false;
    const lumvex::platform::AudioConverterInputBlock block = [&](uint32_t, AudioConverterInputStatus* status) {
        if (supplied) {
            *status = AudioConverterInputStatus::NoDataNow;
            return AudioPCMBufferRef();
        }
        supplied = true;
        *status = AudioConverterInputStatus::HaveData;
        return AudioPCMBufferRef(input);
    };
    std::vector<float> raw(period);
    snd_pcm_start(pcm);
    uint64_t frames = 0, blocks = 0, framesAtStart = 0;
    double before = 0;
    volatile float sink = 0;
    while (blocks <= kWarmBlocks || frames - framesAtStart < static_cast<uint64_t>(seconds * kHostRate)) {
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm, raw.data(), period);
        if (n < 0) {
            if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) break;
            continue;
        }
        std::copy_n(raw.data(), n, input->floatChannelData()[0]);
        input->setFrameLength(static_cast<uint32_t>(n));
        supplied = false;
        lumvex::platform::Error error;
        converter->convertToBuffer(output, &error, block);
        frames += output.frameLength();
        if (output.frameLength() > 0) sink = output.floatChannelData()[0][0];
        if (++blocks == kWarmBlocks) {
            before = processCpuSeconds();
            framesAtStart = frames;
        }
    }
    const double cpu = processCpuSeconds() - before;
    snd_pcm_close(pcm);
    (void)sink;
    return frames > framesAtStart ? cpu / (static_cast<double>(frames - framesAtStart) / kHostRate) : 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void report(benchmark::State& state, double lib, double ref) {
    state.counters["library_ms_per_s"] = lib * 1e3;
    state.counters["bare_ms_per_s"] = ref * 1e3;
    state.counters["ratio"] = ref > 0 ? lib / ref : 0;
}

void BM_File(benchmark::State& state) {
    double lib = 0, ref = 0;
    for (auto _ : state) {
        std::vector<double> a, b;
        for (int round = 0; round < 5; ++round) {
            a.push_back(library("lumvex_tone", 30));
            b.push_back(bare("lumvex_tone", 30));
        }
        lib = median(a);
        ref = median(b);
        state.SetIterationTime(1.0);
    }
    report(state, lib, ref);
}

void BM_PipeWire(benchmark::State& state) {
    double lib = 0, ref = 0;
    for (auto _ : state) {
        auto producer = graph->startMicrophone({"--name", "bench.alsa.mic", "--rate", "48000"});
        std::vector<double> a, b;
        for (int round = 0; producer && round < 5; ++round) {
            a.push_back(library("lumvex_pw", 6));
            b.push_back(bare("lumvex_pw", 6));
        }
        lib = median(a);
        ref = median(b);
        graph->stopProducers();
        state.SetIterationTime(60.0);
    }
    report(state, lib, ref);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    LXSetLogHandler([](void*, const char*) {}, nullptr);  // start and stop lines would fill the report
    lumvex::testing::AlsaTestBed files;
    files.writeTone("tone.f32", lumvex::testing::AlsaTestBed::Sample::Float, 48000, 1, 1000, 0.5, 480000);
    files.useConfiguration("pcm.lumvex_null { type null }\n"
                           "pcm.lumvex_tone { type file slave.pcm \"lumvex_null\" file \"/dev/null\" infile \"" +
                           files.path("tone.f32") +
                           "\" format \"raw\" hint { show on description \"Tone\" } }\n"
                           "pcm.lumvex_pw { type pipewire capture_node \"bench.alsa.mic\" playback_node \"-1\"\n"
                           "  hint { show on description \"PipeWire test microphone\" } }\n");
    setenv("LUMVEX_PLATFORM", "direct", 1);
    lumvex::testing::PipeWireGraph bed;
    if (!bed.start(true)) {
        std::fprintf(stderr, "bench_pipewire_alsa_microphone: no private PipeWire graph: %s\n", bed.error().c_str());
        return 1;
    }
    bed.useInThisProcess();
    graph = &bed;
    benchmark::RegisterBenchmark("cpu/file_48k_mono_to_16k_vs_bare_readi", BM_File)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("cpu/pipewire_48k_mono_to_16k_vs_bare_readi", BM_PipeWire)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
