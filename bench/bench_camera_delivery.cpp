// Camera frame delivery on the virtual handset: the time from the moment a frame is ready (painted
// and handed to the delivery queue) to the host handler's entry, and the frames a trivial handler
// receives per second at the format's highest rate, with the frames dropped.
//
// The ready time is read from the virtual sample buffer behind the image (header-only accessors of
// src/), so the measurement adds nothing to the delivery path.
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "camera/camera_image.h"
#include "lumvex.h"
#include "lumvex_virtual.h"
#include "platform/virtual/virtual_sample_buffer.h"

namespace {

uint64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct Measurement {
    static constexpr size_t kCapacity = 1 << 14;
    std::array<uint64_t, kCapacity> overhead{};
    std::array<const uint8_t*, kCapacity> plane0{};
    std::array<uint64_t, kCapacity> timestamp{};
    std::atomic<size_t> frames{0};
};

void trivialHandler(void* context, void* image) {
    const uint64_t entry = monotonicNanoseconds();
    auto* m = static_cast<Measurement*>(context);
    size_t i = m->frames.load(std::memory_order_relaxed);
    if (i >= Measurement::kCapacity) return;
    auto* held = lumvex::handleCast<lumvex::LXCameraDeviceImage>(image);
    const auto* sample =
        static_cast<const lumvex::platform::virtualhandset::VirtualSampleBuffer*>(held->sampleBuffer().get());
    m->overhead[i] = entry - sample->readyTimeNanoseconds();
    m->plane0[i] = LXCameraImagePlaneData(image, 0);
    m->timestamp[i] = LXCameraImageTimestamp(image);
    m->frames.store(i + 1, std::memory_order_release);
}

void* discover(const std::string& id) {
    int count = 0;
    LXGetCameraDevices(nullptr, 0, &count);
    std::vector<void*> cameras(static_cast<size_t>(count));
    LXGetCameraDevices(cameras.data(), count, &count);
    void* found = nullptr;
    for (void* c : cameras) {
        char name[LXMediaDeviceStringSize];
        LXMediaDeviceGetUniqueID(c, name);
        if (found == nullptr && id == name) {
            found = c;
        } else {
            LXReleaseMediaDevice(c);
        }
    }
    return found;
}

// The back camera's format at its first range's maximum rate, or a 3840x2160 camera at 60 fps.
const char* prepareCamera(int format, int rate) {
    LXVirtualHandsetActivate();
    LXVirtualHandsetReset(LXVirtualContentDefault);
    if (format < 0) {
        LXVirtualCameraFormat uhd{};
        uhd.width = 3840, uhd.height = 2160, uhd.stillWidth = 3840, uhd.stillHeight = 2160;
        uhd.frameRateRangeCount = 1;
        uhd.frameRateRanges[0] = {1, 60};
        uhd.fieldOfView = 63;
        LXVirtualCameraDescription d{};
        d.uniqueID = "bench.camera.uhd60";
        d.name = "UHD 60";
        d.position = LXVirtualCameraPositionBack;
        d.intrinsicMatrixSupported = true;
        d.formatCount = 1;
        d.formats = &uhd;
        LXVirtualCameraAdd(&d);
        return "bench.camera.uhd60";
    }
    LXVirtualCameraState state{};
    LXVirtualCameraGetState("virtual.camera.back", &state);
    state.activeFormat = format;
    state.activeMinFrameDurationValue = state.activeMaxFrameDurationValue = 1;
    state.activeMinFrameDurationTimescale = state.activeMaxFrameDurationTimescale = rate;
    LXVirtualCameraSetState("virtual.camera.back", &state);
    return "virtual.camera.back";
}

void BM_CameraDelivery(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    const char* id = prepareCamera(format, rate);
    void* camera = discover(id);
    if (camera == nullptr) {
        state.SkipWithError("no camera");
        return;
    }
    auto measurement = std::make_unique<Measurement>();
    LXVirtualCameraStatistics before{}, settled{}, after{};
    for (auto _ : state) {
        LXVirtualCameraGetStatistics(id, &before);
        LXMediaDeviceStartRunning(camera, trivialHandler, measurement.get());
        while (measurement->frames.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        LXVirtualCameraGetStatistics(id, &settled);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        LXMediaDeviceStopRunning(camera);
        LXVirtualCameraGetStatistics(id, &after);
    }
    LXReleaseMediaDevice(camera);

    const size_t n = measurement->frames.load();
    std::vector<uint64_t> overhead(measurement->overhead.begin(), measurement->overhead.begin() + static_cast<long>(n));
    std::sort(overhead.begin(), overhead.end());
    std::set<const uint8_t*> buffers(measurement->plane0.begin(), measurement->plane0.begin() + static_cast<long>(n));
    const double span = n > 1 ? (measurement->timestamp[n - 1] - measurement->timestamp[0]) / 1e9 : 0;
    state.counters["frames"] = static_cast<double>(n);
    state.counters["fps"] = span > 0 ? (n - 1) / span : 0;
    state.counters["dropped"] = static_cast<double>(after.framesDropped - before.framesDropped);
    state.counters["median_us"] = n ? overhead[n / 2] / 1e3 : 0;
    state.counters["p99_us"] = n ? overhead[std::min(n - 1, n * 99 / 100)] / 1e3 : 0;
    state.counters["max_us"] = n ? overhead.back() / 1e3 : 0;
    state.counters["buffers"] = static_cast<double>(buffers.size());
    state.counters["allocs_streaming"] = static_cast<double>(after.pixelBufferAllocations - settled.pixelBufferAllocations);
}

// {back camera format, frame rate}: 1920x1080 at 60 (format 4) and 30 (format 3), 3840x2160 at 30
// (format 5), and a 3840x2160 camera at 60 (-1).
BENCHMARK(BM_CameraDelivery)
    ->ArgNames({"format", "fps"})
    ->Args({4, 60})
    ->Args({3, 30})
    ->Args({5, 30})
    ->Args({-1, 60})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
