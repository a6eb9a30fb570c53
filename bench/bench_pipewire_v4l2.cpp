// V4L2 NV12 1080p60 through PipeWire's V4L2 emulation: CPU per frame of the library (LUMVEX_PLATFORM
// =direct, a preview handler that does nothing) beside a bare V4L2 MMAP reader of the same node that
// does nothing with the frame, in the same run, runs interleaved. CPU is this process's
// (CLOCK_PROCESS_CPUTIME_ID), which holds the emulation's own threads in both cases; the test camera
// is another process. The machine is shared, so the figure is the median of the rounds' ratios, and
// each round prints its CPU by thread (the emulation's own threads carry the program's name). Also: copies per frame (a delivered plane that is not in the driver's shared
// buffer memory is a copy) and C++ allocations per frame while streaming (operator new, counted; one
// per frame is the camera image the device logic makes for the handler, on every platform).
//
// The binary runs itself again under libpw-v4l2.so, as pw-v4l2 does.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumvex.h"
#include "pipewire_graph.h"

namespace {

std::atomic<bool> counting{false};
thread_local bool benchesOwn = false;  // the benchmark's own reading, not counted
std::atomic<uint64_t> allocations{0};

constexpr const char* kEmulation = "/usr/lib/x86_64-linux-gnu/pipewire-0.3/v4l2/libpw-v4l2.so";
constexpr int kFrames = 240;
constexpr int kRounds = 5;

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// CPU nanoseconds of this process's threads (their scheduler statistics), by thread name.
std::map<std::string, long> threadTicks() {
    benchesOwn = true;
    std::map<std::string, long> ticks;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm"), schedstat(entry.path() / "schedstat");
        std::string name;
        long onCpu = 0;
        if (std::getline(comm, name) && schedstat >> onCpu) ticks[name] += onCpu;
    }
    benchesOwn = false;
    return ticks;
}

std::map<std::string, long> difference(const std::map<std::string, long>& after, const std::map<std::string, long>& before) {
    std::map<std::string, long> d;
    for (const auto& [name, t] : after) {
        auto it = before.find(name);
        d[name] = t - (it == before.end() ? 0 : it->second);
    }
    return d;
}

void printTicks(const char* what, const std::map<std::string, long>& ticks) {
    std::fprintf(stderr, "  %s, CPU us per frame by thread:", what);
    for (const auto& [name, t] : ticks) {
        if (t > 0) std::fprintf(stderr, " [%s] %.1f", name.c_str(), static_cast<double>(t) / 1e3 / kFrames);
    }
    std::fprintf(stderr, "\n");
}

// True when address lies in a shared mapping (the driver's buffers), not in memory of the process's own.
bool inSharedMapping(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto a = reinterpret_cast<uintptr_t>(address);
    std::string line;
    while (std::getline(maps, line)) {
        uintptr_t begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) == 3 && a >= begin && a < end) {
            return perms[3] == 's';
        }
    }
    return false;
}

std::map<std::string, long> bareTicks, libraryTicks;

// The bare reader: CPU seconds per frame over kFrames frames after the first.
double bareReader(const char* node) {
    const int fd = open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = 1920;
    f.fmt.pix.height = 1080;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
    ioctl(fd, VIDIOC_S_FMT, &f);
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    ioctl(fd, VIDIOC_REQBUFS, &request);
    std::vector<std::pair<void*, size_t>> maps;
    for (uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        ioctl(fd, VIDIOC_QUERYBUF, &b);
        maps.emplace_back(mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset), b.length);
        ioctl(fd, VIDIOC_QBUF, &b);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ioctl(fd, VIDIOC_STREAMON, &type);
    int frames = 0;
    double begun = 0;
    while (frames <= kFrames) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_DQBUF, &b) != 0) continue;
        if (frames++ == 0) {
            begun = cpuSeconds();
            bareTicks = threadTicks();
        }
        ioctl(fd, VIDIOC_QBUF, &b);
    }
    const double used = cpuSeconds() - begun;
    bareTicks = difference(threadTicks(), bareTicks);
    ioctl(fd, VIDIOC_STREAMOFF, &type);
    for (auto& [base, length] : maps) munmap(base, length);
    close(fd);
    return frames > kFrames ? used / kFrames : -1;
}

struct LibraryRun {
    std::atomic<int> frames{0};
    std::atomic<int> copies{0};
    std::atomic<double> begun{0};
    std::atomic<uint64_t> allocationsAtFirst{0};
    std::atomic<double> ended{0};
    std::atomic<uint64_t> allocationsAtLast{0};
    static void handler(void* context, void* image) {
        auto* run = static_cast<LibraryRun*>(context);
        const int n = run->frames.fetch_add(1);
        if (n < 8 && !inSharedMapping(LXCameraImagePlaneData(image, 0))) run->copies++;
        if (n == 8) {  // the checks above are the benchmark's own, not counted
            run->begun = cpuSeconds();
            run->allocationsAtFirst = allocations.load();
            libraryTicks = threadTicks();
        } else if (n == 8 + kFrames) {
            run->ended = cpuSeconds();
            run->allocationsAtLast = allocations.load();
            libraryTicks = difference(threadTicks(), libraryTicks);
        }
    }
};

}  // namespace

void* operator new(size_t size) {
    if (counting.load(std::memory_order_relaxed) && !benchesOwn) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    if (getenv("LUMVEX_BENCH_V4L2_EMULATED") == nullptr) {
        setenv("LUMVEX_BENCH_V4L2_EMULATED", "1", 1);
        setenv("LD_PRELOAD", kEmulation, 1);
        execv("/proc/self/exe", argv);
        perror("execv");
        return 1;
    }
    (void)argc;
    unsetenv("LD_PRELOAD");
    setenv("LUMVEX_PLATFORM", "direct", 1);
    lumvex::testing::PipeWireGraph graph;
    if (!graph.start(true)) {
        std::fprintf(stderr, "graph: %s\n", graph.error().c_str());
        return 1;
    }
    graph.useInThisProcess();
    // A test camera serves one stream in its life, and the emulation gives each camera a node number of
    // its own: a fresh camera and node for every run.
    int nextNode = 10;
    auto freshCamera = [&](std::string* node) {
        auto camera = graph.startCamera({"--name", "bench.v4l2", "--description", "Bench Camera", "--mode",
                                         "nv12:1920x1080@60"});
        if (camera) setenv("PIPEWIRE_V4L2_TARGET", std::to_string(camera.serial).c_str(), 1);
        *node = "/dev/video" + std::to_string(nextNode++);
        setenv("LUMVEX_V4L2_DEVICES", node->c_str(), 1);
        return camera;
    };
    std::vector<double> bare, library, perFrameAllocations;
    int copies = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::string node;
        auto camera = freshCamera(&node);
        void* device = nullptr;
        int count = 0;
        LXGetCameraDevices(&device, 1, &count);
        if (!camera || count != 1) {
            std::fprintf(stderr, "no camera through the emulation: %s\n", graph.error().c_str());
            return 1;
        }
        LibraryRun run;
        counting = true;
        LXMediaDeviceStartRunning(device, LibraryRun::handler, &run);
        for (int i = 0; i < 200 && run.ended.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        LXMediaDeviceStopRunning(device);
        counting = false;
        LXReleaseMediaDevice(device);
        graph.stop(camera);
        copies += run.copies.load();
        if (run.ended.load() == 0) {
            std::fprintf(stderr, "the library delivered %d frames only\n", run.frames.load());
            return 1;
        }
        library.push_back((run.ended.load() - run.begun.load()) / kFrames);
        perFrameAllocations.push_back(static_cast<double>(run.allocationsAtLast.load() - run.allocationsAtFirst.load()) /
                                      kFrames);
        camera = freshCamera(&node);
        bare.push_back(bareReader(node.c_str()));
        graph.stop(camera);
        std::fprintf(stderr, "round %d: library %.1f us, bare %.1f us\n", round, library.back() * 1e6, bare.back() * 1e6);
        printTicks("library run", libraryTicks);
        printTicks("bare run", bareTicks);
    }
    graph.stop();
    std::vector<double> ratios;
    for (int i = 0; i < kRounds; ++i) ratios.push_back(bare[static_cast<size_t>(i)] > 0 ? library[static_cast<size_t>(i)] / bare[static_cast<size_t>(i)] : 0);
    std::sort(ratios.begin(), ratios.end());
    std::sort(bare.begin(), bare.end());
    std::sort(library.begin(), library.end());
    std::sort(perFrameAllocations.begin(), perFrameAllocations.end());
    const double b = bare[kRounds / 2], l = library[kRounds / 2];
    std::printf("V4L2 NV12 1920x1080@60 through PipeWire's V4L2 emulation, %d frames x %d rounds (medians)\n", kFrames,
                kRounds);
    std::printf("  bare V4L2 MMAP reader   %8.1f us CPU per frame\n", b * 1e6);
    std::printf("  library (direct, V4L2)  %8.1f us CPU per frame\n", l * 1e6);
    std::printf("  ratio library / bare    %8.2f (median of the rounds' ratios, each run beside the other; goal: at most 1.2)\n",
                ratios[kRounds / 2]);
    std::printf("  ratios of the rounds   ");
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf("\n");
    std::printf("  copies in the first frames of each round: %d (goal: 0)\n", copies);
    std::printf("  C++ allocations per frame while streaming: %.2f (goal: 0)\n",
                perFrameAllocations[kRounds / 2]);
    return 0;
}
