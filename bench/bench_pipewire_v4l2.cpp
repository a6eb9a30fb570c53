// V4L2 NV12 1080p60 through PipeWire's V4L2 emulation: CPU per frame of the library (LUMVEX_PLATFORM
// =direct, a preview handler that does nothing) beside a bare V4L2 MMAP reader of the same kind of
// node that does nothing with the frame, in the same process under the same emulation, with the same
// buffer count and the same wait (poll, then dequeue). CPU is this process's
// (CLOCK_PROCESS_CPUTIME_ID), which holds the emulation's own threads in both cases; the test camera
// is another process. Each round runs both, the order alternating from round to round; the machine
// is shared, so the figure is the median of the rounds' ratios, and each round prints both runs'
// CPU split into the reading thread (the one that polls and dequeues: the bare reader's, or the
// library's camera thread) and the process's other threads (the emulation's and the library's own).
// Also: copies per frame (a delivered plane that is not in the driver's shared buffer memory is a
// copy) and C++ allocations per frame while streaming (operator new, counted).
//
// LUMVEX_BENCH_ROUNDS (default 9, at most 11: each run takes a node number of its own from
// /dev/video10, and the emulation opens none past /dev/video31) and LUMVEX_BENCH_FRAMES (frames per
// run, default 240) change the run's length; LUMVEX_BENCH_ONLY=library or bare runs one side alone (for a profiler);
// LUMVEX_BENCH_THREADS=1 prints each thread's CPU and context switches per frame.
//
// The binary runs itself again under libpw-v4l2.so, as pw-v4l2 does.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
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
int kFrames = 240;  // measured frames per run
int kRounds = 9;
// Frames let pass before measuring, in both runs: the first ones are the benchmark's own checks (the
// library run) and the stream settling in.
constexpr int kWarmUp = 8;
constexpr int kMaxRounds = 11;  // two node numbers a round, /dev/video10 to /dev/video31

pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// CPU nanoseconds of each of this process's threads (their scheduler statistics), by thread id.
using ThreadTicks = std::map<long, long>;
std::mutex threadNamesMutex;
std::map<long, std::string> threadNames;  // for LUMVEX_BENCH_THREADS: a thread's name while it lived
ThreadTicks threadTicks() {
    benchesOwn = true;
    static const bool names = getenv("LUMVEX_BENCH_THREADS") != nullptr;
    ThreadTicks ticks;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream schedstat(entry.path() / "schedstat");
        long onCpu = 0;
        if (!(schedstat >> onCpu)) continue;
        const long tid = std::stol(entry.path().filename().string());
        ticks[tid] = onCpu;
        if (names) {  // context switches, under the negative id
            std::ifstream status(entry.path() / "status");
            std::string line;
            long switches = 0;
            while (std::getline(status, line)) {
                if (line.find("ctxt_switches:") != std::string::npos) switches += std::stol(line.substr(line.find(':') + 1));
            }
            ticks[-tid] = switches;
        }
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (names && std::getline(comm, name)) {
            std::lock_guard lock(threadNamesMutex);
            threadNames[tid] = name;
        }
    }
    benchesOwn = false;
    return ticks;
}

ThreadTicks difference(const ThreadTicks& after, const ThreadTicks& before) {
    ThreadTicks d;
    for (const auto& [tid, t] : after) {
        auto it = before.find(tid);
        d[tid] = t - (it == before.end() ? 0 : it->second);
    }
    return d;
}

// A run's CPU per frame in microseconds: the reading thread's and the other threads'.
struct Split {
    double reader = 0, others = 0;
    int busyOthers = 0;  // other threads that ran at all
};
Split split(const ThreadTicks& ticks, long reader) {
    Split s;
    for (const auto& [tid, t] : ticks) {
        const double us = static_cast<double>(t) / 1e3 / kFrames;
        if (tid < 0) continue;
        if (getenv("LUMVEX_BENCH_THREADS") && t > 0) {
            std::lock_guard lock(threadNamesMutex);
            auto switches = ticks.find(-tid);
            std::fprintf(stderr, "    thread %ld [%s] %.2f us per frame, %.2f context switches per frame\n", tid,
                         threadNames[tid].c_str(), us,
                         switches == ticks.end() ? 0.0 : static_cast<double>(switches->second) / kFrames);
        }
        if (tid == reader) {
            s.reader += us;
        } else {
            s.others += us;
            if (t > 0) s.busyOthers++;
        }
    }
    return s;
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

ThreadTicks bareTicks, libraryTicks;
std::atomic<long> libraryReader{0};

// The bare reader: CPU seconds per frame over kFrames frames after the warm-up.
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
    while (frames <= kWarmUp + kFrames) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_DQBUF, &b) != 0) continue;
        if (frames++ == kWarmUp) {
            // The threads' figures are read outside the process's window, before and after it.
            bareTicks = threadTicks();
            begun = cpuSeconds();
        }
        ioctl(fd, VIDIOC_QBUF, &b);
    }
    const double used = cpuSeconds() - begun;
    bareTicks = difference(threadTicks(), bareTicks);
    ioctl(fd, VIDIOC_STREAMOFF, &type);
    for (auto& [base, length] : maps) munmap(base, length);
    close(fd);
    return frames > kWarmUp + kFrames ? used / kFrames : -1;
}

struct LibraryRun {
    std::atomic<int> frames{0};
    std::atomic<int> copies{0};
    std::atomic<double> begun{0};
    std::atomic<uint64_t> allocationsAtFirst{0};
    std::atomic<double> ended{0};
    std::atomic<uint64_t> allocationsAtLast{0};
    // The main thread sleeps until the run has ended: a thread that woke now and then to look would
    // add its own wake-ups to the library's CPU, and the bare reader has no such thread.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool waitForEnd(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, timeout, [&] { return finished; });
    }
    static void handler(void* context, void* image) {
        auto* run = static_cast<LibraryRun*>(context);
        const int n = run->frames.fetch_add(1);
        if (n < kWarmUp && !inSharedMapping(LXCameraImagePlaneData(image, 0))) run->copies++;
        if (n == kWarmUp) {  // the checks above are the benchmark's own, not counted
            libraryReader = threadId();
            libraryTicks = threadTicks();
            run->begun = cpuSeconds();
            run->allocationsAtFirst = allocations.load();
        } else if (n == kWarmUp + kFrames) {
            run->ended = cpuSeconds();
            run->allocationsAtLast = allocations.load();
            libraryTicks = difference(threadTicks(), libraryTicks);
            {
                std::lock_guard lock(run->mutex);
                run->finished = true;
            }
            run->done.notify_all();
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
    if (const char* v = getenv("LUMVEX_BENCH_ROUNDS")) kRounds = std::clamp(atoi(v), 1, kMaxRounds);
    if (const char* v = getenv("LUMVEX_BENCH_FRAMES")) kFrames = std::max(10, atoi(v));
    const std::string only = getenv("LUMVEX_BENCH_ONLY") ? getenv("LUMVEX_BENCH_ONLY") : "";
    const bool runLibrary = only != "bare", runBare = only != "library";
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
    // One run of the library: CPU seconds per frame, or a negative number when it failed.
    int copies = 0;
    auto libraryRun = [&](double* allocationsPerFrame) -> double {
        std::string node;
        auto camera = freshCamera(&node);
        void* device = nullptr;
        int count = 0;
        LXGetCameraDevices(&device, 1, &count);
        if (!camera || count != 1) {
            std::fprintf(stderr, "no camera through the emulation: %s\n", graph.error().c_str());
            return -1;
        }
        LibraryRun run;
        counting = true;
        LXMediaDeviceStartRunning(device, LibraryRun::handler, &run);
        run.waitForEnd(std::chrono::milliseconds(1000 * (kFrames + kWarmUp) / 15 + 5000));
        LXMediaDeviceStopRunning(device);
        counting = false;
        LXReleaseMediaDevice(device);
        graph.stop(camera);
        copies += run.copies.load();
        if (run.ended.load() == 0) {
            std::fprintf(stderr, "the library delivered %d frames only\n", run.frames.load());
            return -1;
        }
        *allocationsPerFrame =
            static_cast<double>(run.allocationsAtLast.load() - run.allocationsAtFirst.load()) / kFrames;
        return (run.ended.load() - run.begun.load()) / kFrames;
    };
    auto bareRun = [&]() -> double {
        std::string node;
        auto camera = freshCamera(&node);
        const double used = camera ? bareReader(node.c_str()) : -1;
        graph.stop(camera);
        if (used < 0) std::fprintf(stderr, "the bare reader got too few frames\n");
        return used;
    };
    std::vector<double> bare, library, ratios, perFrameAllocations;
    std::vector<double> bareReaders, libraryReaders, bareOthers, libraryOthers;
    for (int round = 0; round < kRounds; ++round) {
        double l = 0, b = 0, allocationsPerFrame = 0;
        // The order alternates, so that a drift of the machine's load does not favour one side.
        const bool libraryFirst = round % 2 == 0;
        if (runBare && !libraryFirst) b = bareRun();
        if (runLibrary) l = libraryRun(&allocationsPerFrame);
        if (runBare && libraryFirst) b = bareRun();
        if (l < 0 || b < 0) return 1;
        const Split ls = split(libraryTicks, libraryReader.load()), bs = split(bareTicks, getpid());
        std::fprintf(stderr,
                     "round %d (%s first): library %.1f us [reader %.1f, others %.1f in %d threads], bare %.1f us "
                     "[reader %.1f, others %.1f in %d threads], ratio %.2f\n",
                     round, libraryFirst ? "library" : "bare", l * 1e6, ls.reader, ls.others, ls.busyOthers, b * 1e6,
                     bs.reader, bs.others, bs.busyOthers, b > 0 ? l / b : 0);
        if (runLibrary) {
            library.push_back(l);
            perFrameAllocations.push_back(allocationsPerFrame);
            libraryReaders.push_back(ls.reader);
            libraryOthers.push_back(ls.others);
        }
        if (runBare) {
            bare.push_back(b);
            bareReaders.push_back(bs.reader);
            bareOthers.push_back(bs.others);
        }
        if (runLibrary && runBare) ratios.push_back(l / b);
    }
    graph.stop();
    const std::vector<double> roundRatios = ratios;
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("V4L2 NV12 1920x1080@60 through PipeWire's V4L2 emulation, %d frames x %d rounds (medians)\n", kFrames,
                kRounds);
    if (runBare) {
        std::printf("  bare V4L2 MMAP reader   %8.1f us CPU per frame (reading thread %.1f, other threads %.1f)\n",
                    median(bare) * 1e6, median(bareReaders), median(bareOthers));
    }
    if (runLibrary) {
        std::printf("  library (direct, V4L2)  %8.1f us CPU per frame (reading thread %.1f, other threads %.1f)\n",
                    median(library) * 1e6, median(libraryReaders), median(libraryOthers));
    }
    if (runLibrary && runBare) {
        std::printf("  ratio library / bare    %8.2f (median of the rounds' ratios, each run beside the other; goal: at "
                    "most 1.2)\n",
                    median(ratios));
        std::printf("  ratios of the rounds, in order:");
        for (double r : roundRatios) std::printf(" %.2f", r);
        std::printf("\n");
    }
    if (runLibrary) {
        std::printf("  copies in the first frames of each round: %d (goal: 0)\n", copies);
        std::printf("  C++ allocations per frame while streaming: %.2f (goal: 0)\n", median(perFrameAllocations));
    }
    return 0;
}
