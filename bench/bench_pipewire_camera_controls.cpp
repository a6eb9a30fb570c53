// Listing a real camera's controls: the project's test camera on a private PipeWire graph started
// by this program (and stopped by it, by pid), with 40 controls in its PropInfo (the defaults and
// 32 more). Each listing is one LXCameraDeviceGetControls call into an array large enough, which
// reads the node's Props once; the figure is the time of a listing (median and maximum), with the
// number of controls listed and the time of one read of one value beside it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "discovered_cameras.h"
#include "lumvex.h"
#include "pipewire_graph.h"

namespace {

using lumvex::testing::PipeWireGraph;

PipeWireGraph* graph = nullptr;

uint64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

double median(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : static_cast<double>(v[v.size() / 2]);
}

void BM_ListControls(benchmark::State& state) {
    auto producer = graph->startCamera({"--name", "bench.cam", "--mode", "nv12:640x480@30", "--extra-controls", "32"});
    if (!producer) {
        state.SkipWithError(("no test camera: " + graph->error()).c_str());
        return;
    }
    lumvex::testing::DiscoveredCameras cameras;
    void* camera = cameras.find("bench.cam");
    if (camera == nullptr) {
        state.SkipWithError("the test camera was not discovered");
        return;
    }
    std::vector<LXCameraControl> controls(64);
    std::vector<uint64_t> listing, reading;
    int32_t count = 0;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            const uint64_t t0 = now();
            LXCameraDeviceGetControls(camera, controls.data(), static_cast<int32_t>(controls.size()), &count);
            const uint64_t t1 = now();
            int64_t value = 0;
            LXCameraDeviceGetControlValue(camera, controls[0].key, &value);
            const uint64_t t2 = now();
            listing.push_back(t1 - t0);
            reading.push_back(t2 - t1);
        }
        state.SetIterationTime(static_cast<double>(std::accumulate(listing.begin(), listing.end(), uint64_t{0})) / 1e9);
    }
    state.counters["controls"] = count;
    state.counters["list_median_ms"] = median(listing) / 1e6;
    state.counters["list_max_ms"] = static_cast<double>(*std::max_element(listing.begin(), listing.end())) / 1e6;
    state.counters["read_one_median_ms"] = median(reading) / 1e6;
    graph->stop(producer);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    LXSetLogHandler([](void*, const char*) {}, nullptr);
    PipeWireGraph bed;
    if (!bed.start(false)) {
        std::fprintf(stderr, "bench_pipewire_camera_controls: no private PipeWire graph: %s\n", bed.error().c_str());
        return 1;
    }
    bed.useInThisProcess();
    graph = &bed;
    benchmark::RegisterBenchmark("controls/list_40", BM_ListControls)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
