// Real camera delivery over PipeWire, against the project's test camera on a private graph started
// by this program (and stopped by it, by pid):
//   - delivery/...: the time from the buffer's arrival in the stream (the start of the graph cycle
//     that brought it) to the host handler's entry, median and 99th percentile, and from the
//     stream's process callback (on PipeWire's real-time thread) to the handler's entry, with
//     the frames the library dropped, the frames the producer made in that time, the number of
//     distinct plane addresses (a handful: the stream's own buffers, no copy), and the operator new
//     calls per frame on PipeWire's real-time (data loop) thread and on the delivery thread;
//   - pair/..._vs_...: the library's YUY2 and MJPEG conversions of streamed frames (timed inside the
//     library, read from the sample buffer) against
//     libyuv's YUY2ToNV12 and libjpeg-turbo's decode (to planar YUV, its fastest output) of the same
//     1080p frame, called directly; the YUY2 source is written by another thread just before, as a
//     stream's frame is;
//   - cpu/...: CPU time per frame of this process while the library streams 1080p60 NV12 into a
//     trivial handler, against a bare pw_stream consumer of the same producer that does nothing
//     (with pw_stream's default processing on the loop thread, and on the real-time thread);
//     the library's figure includes the delivery thread's wake-up for every frame, which the issue
//     requires (frames reach the host on the camera's own serial queue, never on PipeWire's thread);
//   - first_frame: from LXMediaDeviceStartRunning to the first handler entry;
//   - replug_rss: the process's resident memory over ten rounds in which two 1080p cameras (MJPEG
//     and NV12) stream, are unplugged and are plugged in again; what the rounds after the first add.
//
// The arrival time is read from the PipeWire sample buffer behind the image (header-only accessors
// of src/), so the measurement adds nothing to the delivery path.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <libyuv/convert.h>
#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <condition_variable>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_image.h"
#include "lumvex.h"
#include "test_camera_pattern.h"
#include "pipewire_graph.h"
#include "platform/pipewire/pipewire_sample_buffer.h"

namespace {

// operator new calls, by the kind of thread that made them: PipeWire's data loop (the real-time
// thread of the process callbacks), a camera's delivery thread, any other. libpipewire 0.3.65 does
// not name its data loop threads, so they keep the process's name; every thread that the library
// and this program make has a name of its own, and this program's main thread sleeps while the
// figures are taken.
enum ThreadKind { kDataLoop, kDelivery, kOther, kKinds };
std::array<std::atomic<uint64_t>, kKinds> allocations{};
char processName[16] = {};
pid_t mainThread = 0;

ThreadKind threadKind() {
    // Named threads keep their kind; a thread with the process's name is asked again (it may not
    // have been named yet), which costs nothing where nothing is allocated.
    thread_local int known = -1;
    if (known >= 0) return static_cast<ThreadKind>(known);
    if (mainThread == 0 || gettid() == mainThread) return kOther;
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    if (std::strncmp(name, processName, sizeof name) == 0) return kDataLoop;
    known = std::strncmp(name, "Lumvex Camera", 13) == 0 ? kDelivery : kOther;
    return static_cast<ThreadKind>(known);
}

}  // namespace

void* operator new(size_t size) {
    allocations[threadKind()].fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using lumvex::testing::PipeWireGraph;
namespace pattern = lumvex::testing::pattern;

PipeWireGraph* graph = nullptr;

uint64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// CPU nanoseconds of each of this process's threads, by thread name (the kernel's schedstat).
std::map<std::string, uint64_t> threadCpuNanoseconds() {
    std::map<std::string, uint64_t> byName;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm"), stat(task.path() / "schedstat");
        std::string name;
        uint64_t ns = 0;
        if (std::getline(comm, name) && (stat >> ns)) byName[name] += ns;
    }
    return byName;
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Measurement {
    static constexpr size_t kCapacity = 1 << 13;
    std::array<uint64_t, kCapacity> overhead{};          // from the graph cycle
    std::array<uint64_t, kCapacity> callbackOverhead{};  // from the stream's process callback
    std::array<uint64_t, kCapacity> conversion{};        // the library's conversion of the frame
    std::array<const uint8_t*, kCapacity> plane0{};
    std::array<uint64_t, kCapacity> entry{};
    std::atomic<size_t> frames{0};
    bool readNumbers = false;
    // Called in the handler after each frame, on the same thread: a direct call to time beside the
    // library's own conversion of that frame. Returns its nanoseconds.
    std::function<uint64_t()> reference;
    std::array<uint64_t, kCapacity> referenceTime{};
    std::array<uint32_t, kCapacity> number{};
};

void measuringHandler(void* context, void* image) {
    const uint64_t entry = monotonicNanoseconds();
    auto* m = static_cast<Measurement*>(context);
    const size_t i = m->frames.load(std::memory_order_relaxed);
    if (i >= Measurement::kCapacity) return;
    auto* held = lumvex::handleCast<lumvex::LXCameraDeviceImage>(image);
    const auto* sample =
        static_cast<const lumvex::platform::pipewire::PipeWireSampleBuffer*>(held->sampleBuffer().get());
    m->overhead[i] = entry - sample->cycleNanoseconds();
    m->callbackOverhead[i] = entry - sample->callbackNanoseconds();
    m->conversion[i] = sample->conversionNanoseconds();
    m->plane0[i] = LXCameraImagePlaneData(image, 0);
    m->entry[i] = entry;
    if (m->readNumbers) {
        m->number[i] = pattern::readFrameNumber(LXCameraImagePlaneData(image, 0), LXCameraImagePlaneRowStride(image, 0),
                                                LXCameraImageWidth(image), LXCameraImageHeight(image));
    }
    if (m->reference) m->referenceTime[i] = m->reference();
    m->frames.store(i + 1, std::memory_order_release);
}

void* discoverTestCamera(const char* name = "bench.cam") {
    void* cameras[16];
    int count = 0;
    LXGetCameraDevices(cameras, 16, &count);
    void* found = nullptr;
    for (int i = 0; i < count; ++i) {
        char id[LXMediaDeviceStringSize];
        LXMediaDeviceGetUniqueID(cameras[i], id);
        if (found == nullptr && std::strcmp(id, name) == 0) {
            found = cameras[i];
        } else {
            LXReleaseMediaDevice(cameras[i]);
        }
    }
    return found;
}

// A producer of one mode for the length of a benchmark.
struct Producer {
    PipeWireGraph::Producer p;
    explicit Producer(const std::string& mode, const std::string& name = "bench.cam") {
        p = graph->startCamera({"--name", name, "--mode", mode});
    }
    ~Producer() {
        if (p) graph->stop(p);
    }
};

double percentile(std::vector<uint64_t> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))]);
}

struct DeliveryFigures {
    double medianMicroseconds = 0, p99Microseconds = 0, callbackMedianMicroseconds = 0, conversionMicroseconds = 0;
    double referenceMicroseconds = 0;
    size_t frames = 0, distinctPlanes = 0;
    uint64_t droppedByLibrary = 0, numberGaps = 0;
    double cpuSecondsPerFrame = 0;
    double dataThreadAllocationsPerFrame = 0, deliveryThreadAllocationsPerFrame = 0;
    // CPU per frame of the threads by name, over the same time.
    std::map<std::string, double> threadMicrosecondsPerFrame;
};

// Streams the test camera in mode at rate for the given time into the measuring handler.
DeliveryFigures deliver(const std::string& mode, int rate, std::chrono::milliseconds length, bool numbers,
                        std::function<uint64_t()> reference = nullptr) {
    DeliveryFigures figures;
    Producer producer(mode);
    if (!producer.p) return figures;
    void* camera = discoverTestCamera();
    if (camera == nullptr) return figures;
    LXCameraDeviceSetFrameRate(camera, rate);
    auto m = std::make_unique<Measurement>();
    m->readNumbers = numbers;
    m->reference = std::move(reference);
    LXMediaDeviceStartRunning(camera, measuringHandler, m.get());
    // The first frames pay for the start; the figures are of the steady stream.
    while (m->frames.load() < 5 && LXMediaDeviceIsRunning(camera)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const size_t skip = m->frames.load();
    const uint64_t dataBefore = allocations[kDataLoop].load(), deliveryBefore = allocations[kDelivery].load();
    const auto threadsBefore = threadCpuNanoseconds();
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(length);
    const double cpuAfter = processCpuSeconds();
    const auto threadsAfter = threadCpuNanoseconds();
    const size_t end = m->frames.load();
    const uint64_t dataAllocations = allocations[kDataLoop].load() - dataBefore;
    const uint64_t deliveryAllocations = allocations[kDelivery].load() - deliveryBefore;
    LXStreamStatistics statistics{};
    LXMediaDeviceGetStreamStatistics(camera, &statistics);
    LXMediaDeviceStopRunning(camera);
    LXReleaseMediaDevice(camera);

    std::vector<uint64_t> overhead(m->overhead.begin() + skip, m->overhead.begin() + end);
    figures.medianMicroseconds = percentile(overhead, 0.5) / 1000;
    figures.p99Microseconds = percentile(overhead, 0.99) / 1000;
    figures.referenceMicroseconds =
        percentile(std::vector<uint64_t>(m->referenceTime.begin() + skip, m->referenceTime.begin() + end), 0.5) / 1000;
    figures.conversionMicroseconds =
        percentile(std::vector<uint64_t>(m->conversion.begin() + skip, m->conversion.begin() + end), 0.5) / 1000;
    figures.callbackMedianMicroseconds =
        percentile(std::vector<uint64_t>(m->callbackOverhead.begin() + skip, m->callbackOverhead.begin() + end), 0.5) /
        1000;
    figures.frames = end - skip;
    figures.distinctPlanes = std::set<const uint8_t*>(m->plane0.begin(), m->plane0.begin() + end).size();
    figures.droppedByLibrary = statistics.dropped;
    if (numbers) {
        for (size_t i = skip + 1; i < end; ++i) figures.numberGaps += m->number[i] - m->number[i - 1] - 1;
    }
    figures.cpuSecondsPerFrame = figures.frames > 0 ? (cpuAfter - cpuBefore) / static_cast<double>(figures.frames) : 0;
    if (figures.frames > 0) {
        for (const auto& [name, ns] : threadsAfter) {
            auto before = threadsBefore.find(name);
            const uint64_t used = ns - (before != threadsBefore.end() && before->second <= ns ? before->second : 0);
            figures.threadMicrosecondsPerFrame[name] = static_cast<double>(used) / 1000.0 / static_cast<double>(figures.frames);
        }
        figures.dataThreadAllocationsPerFrame = static_cast<double>(dataAllocations) / static_cast<double>(figures.frames);
        figures.deliveryThreadAllocationsPerFrame =
            static_cast<double>(deliveryAllocations) / static_cast<double>(figures.frames);
    }
    return figures;
}

void BM_Delivery(benchmark::State& state, const std::string& mode, int rate) {
    DeliveryFigures f;
    for (auto _ : state) {
        f = deliver(mode, rate, std::chrono::milliseconds(3000), true);
        state.SetIterationTime(3.0);
    }
    state.counters["median_us"] = f.medianMicroseconds;
    state.counters["p99_us"] = f.p99Microseconds;
    state.counters["from_callback_median_us"] = f.callbackMedianMicroseconds;
    state.counters["frames"] = static_cast<double>(f.frames);
    state.counters["dropped_by_library"] = static_cast<double>(f.droppedByLibrary);
    state.counters["frames_missed"] = static_cast<double>(f.numberGaps);
    state.counters["distinct_planes"] = static_cast<double>(f.distinctPlanes);
    state.counters["rt_thread_allocations_per_frame"] = f.dataThreadAllocationsPerFrame;
    state.counters["delivery_thread_allocations_per_frame"] = f.deliveryThreadAllocationsPerFrame;
}

// ---- conversions against their libraries called directly ------------------------------------

constexpr int kWidth = 1920, kHeight = 1080;

std::vector<uint8_t> yuy2Frame() {
    std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * 2 * kHeight);
    pattern::drawYUY2(frame.data(), kWidth * 2, kWidth, kHeight, 12345);
    return frame;
}

std::vector<uint8_t> jpegFrame() {
    std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight), u(static_cast<size_t>(kWidth / 2) * kHeight),
        v(u.size());
    pattern::drawI422(y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2, kWidth, kHeight, 12345);
    tjhandle tj = tjInitCompress();
    const unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    int strides[3] = {kWidth, kWidth / 2, kWidth / 2};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompressFromYUVPlanes(tj, planes, kWidth, strides, kHeight, TJSAMP_422, &out, &size, 90, TJFLAG_FASTDCT);
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

// Median time of one call of f, in microseconds.
template <typename F>
double medianCallMicroseconds(F&& f, int calls) {
    std::vector<uint64_t> times;
    for (int i = 0; i < calls; ++i) {
        const uint64_t t0 = monotonicNanoseconds();
        f();
        times.push_back(monotonicNanoseconds() - t0);
    }
    return percentile(times, 0.5) / 1000;
}

void BM_PairConversion(benchmark::State& state, bool mjpeg) {
    double library = 0, direct = 0;
    for (auto _ : state) {
        // Frame by frame on the delivery thread: the library's own conversion of the streamed frame
        // (timed inside the library), then the library called directly on a frame of the same kind,
        // taken in turn from eight that another thread wrote beforehand, as a camera's buffers are.
        std::vector<uint8_t> dstY(static_cast<size_t>(kWidth) * kHeight), dstUV(dstY.size() / 2);
        std::vector<std::vector<uint8_t>> sources;
        std::thread([&] {
            for (int i = 0; i < 8; ++i) sources.push_back(mjpeg ? jpegFrame() : yuy2Frame());
        }).join();
        std::vector<uint8_t> y(dstY.size()), u(dstY.size() / 2), v(dstY.size() / 2);
        tjhandle tj = tjInitDecompress();
        size_t next = 0;
        auto reference = [&]() -> uint64_t {
            std::vector<uint8_t>& source = sources[next++ % sources.size()];
            const uint64_t t0 = monotonicNanoseconds();
            if (mjpeg) {
                unsigned char* planes[3] = {y.data(), u.data(), v.data()};
                int strides[3] = {kWidth, kWidth / 2, kWidth / 2};
                tjDecompressToYUVPlanes(tj, source.data(), source.size(), planes, kWidth, strides, kHeight, 0);
            } else {
                libyuv::YUY2ToNV12(source.data(), kWidth * 2, dstY.data(), kWidth, dstUV.data(), kWidth, kWidth,
                                   kHeight);
            }
            return monotonicNanoseconds() - t0;
        };
        DeliveryFigures f = deliver(mjpeg ? "mjpeg:1920x1080@30" : "yuy2:1920x1080@30", 30,
                                    std::chrono::milliseconds(2000), false, reference);
        library = f.conversionMicroseconds;
        direct = f.referenceMicroseconds;
        tjDestroy(tj);
        state.SetIterationTime(2.0);
    }
    state.counters["library_us"] = library;
    state.counters["direct_us"] = direct;
    state.counters["ratio"] = direct > 0 ? library / direct : 0;
}

// ---- CPU against a bare consumer -----------------------------------------------------------------

// A pw_stream that takes every buffer and gives it straight back, linked to the producer as the
// library links its own. In hand-off mode the process callback runs on PipeWire's real-time thread
// and hands the newest buffer to a thread of its own (a mutex and a condition variable), which
// counts it and gives it back for the next callback to queue: the shape of the library's path with
// nothing of the library in it, to tell the cost of the hop from the cost of the library's work.
struct BareConsumer {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    pw_proxy* link = nullptr;
    std::atomic<uint64_t> frames{0};
    bool handoff = false;
    std::mutex mutex;
    std::condition_variable wake;
    pw_buffer* pending = nullptr;   // handed to the worker
    pw_buffer* returned = nullptr;  // done with, for the next callback
    bool inFlight = false, quit = false;
    std::thread worker;
    // The latency of each frame, in nanoseconds: by default from the data loop's wake-up for the
    // cycle that brought the buffer (the moment the buffer arrives in the stream) to the process
    // callback on the loop thread; in hand-off mode from the real-time process callback to the
    // worker's entry, the library's own measure. wakeToCallback: in hand-off mode, from the data
    // loop's wake-up to the real-time callback, what the library's measure leaves out.
    std::vector<uint64_t> latency = std::vector<uint64_t>(1 << 13);
    std::vector<uint64_t> wakeToCallback = std::vector<uint64_t>(1 << 13);
    std::atomic<size_t> latencies{0};
    std::atomic<uint64_t> lastWake{0};
    uint64_t callbackEntry = 0;
    spa_hook wakeHook{};

    void noteLatency(uint64_t entry, uint64_t cycleStart) {
        const size_t i = latencies.load(std::memory_order_relaxed);
        if (i < latency.size() && cycleStart > 0 && cycleStart <= entry) {
            latency[i] = entry - cycleStart;
            latencies.store(i + 1, std::memory_order_release);
        }
    }

    static void onProcess(void* data) {
        auto* self = static_cast<BareConsumer*>(data);
        if (!self->handoff) {
            const uint64_t entry = monotonicNanoseconds();
            bool first = true;
            while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
                if (first) {
                    self->noteLatency(entry, self->lastWake.load(std::memory_order_acquire));
                    first = false;
                }
                pw_stream_queue_buffer(self->stream, b);
                self->frames++;
            }
            return;
        }
        const uint64_t entry = monotonicNanoseconds();
        std::unique_lock lock(self->mutex);
        if (self->returned != nullptr) {
            pw_stream_queue_buffer(self->stream, self->returned);
            self->returned = nullptr;
        }
        pw_buffer* newest = nullptr;
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
            if (newest != nullptr) pw_stream_queue_buffer(self->stream, newest);
            newest = b;
        }
        if (newest == nullptr) return;
        if (self->inFlight) {
            pw_stream_queue_buffer(self->stream, newest);
            return;
        }
        self->inFlight = true;
        self->pending = newest;
        self->callbackEntry = entry;
        const size_t i = self->latencies.load(std::memory_order_relaxed);
        const uint64_t wake = self->lastWake.load(std::memory_order_relaxed);
        if (i < self->wakeToCallback.size() && wake > 0 && wake <= entry) self->wakeToCallback[i] = entry - wake;
        lock.unlock();
        self->wake.notify_one();
    }

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return quit || pending != nullptr; });
            if (quit) return;
            noteLatency(monotonicNanoseconds(), callbackEntry);
            returned = pending;
            pending = nullptr;
            inFlight = false;
            frames++;
        }
    }

// realTime: process on PipeWire's real-time thread (as the library's own stream does); else on
    // the loop thread, as a pw_stream does by default.
    bool start(uint32_t producerNode, bool realTime, bool handOff = false, uint32_t width = kWidth,
               uint32_t height = kHeight, uint32_t rate = 60) {
        handoff = handOff;
        if (handoff) {
            realTime = true;
            worker = std::thread([this] {
                pthread_setname_np(pthread_self(), "bare-handoff");
                work();
            });
        }
        loop = pw_thread_loop_new("bare-consumer", nullptr);
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        // The data loop's wake-ups, marked from its own thread.
        pw_loop* data = pw_data_loop_get_loop(pw_context_get_data_loop(context));
        pw_loop_invoke(
            data,
            [](spa_loop* l, bool, uint32_t, const void*, size_t, void* user) -> int {
                static const spa_loop_control_hooks hooks = [] {
                    spa_loop_control_hooks h{};
                    h.version = SPA_VERSION_LOOP_CONTROL_HOOKS;
                    h.after = [](void* d) { static_cast<BareConsumer*>(d)->lastWake.store(monotonicNanoseconds()); };
                    return h;
                }();
                auto* self = static_cast<BareConsumer*>(user);
                pw_loop_add_hook(pw_data_loop_get_loop(pw_context_get_data_loop(self->context)), &self->wakeHook, &hooks,
                                 self);
                (void)l;
                return 0;
            },
            0, nullptr, 0, true, this);
        pw_thread_loop_start(loop);
        pw_thread_loop_lock(loop);
        core = pw_context_connect(context, nullptr, 0);
        if (core == nullptr) {
            pw_thread_loop_unlock(loop);
            return false;
        }
        stream = pw_stream_new(core, "bare consumer",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Camera", nullptr));
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = onProcess;
            return e;
        }();
        pw_stream_add_listener(stream, &listener, &events, this);
        uint8_t buffer[512];
        spa_pod_builder b;
        spa_pod_builder_init(&b, buffer, sizeof(buffer));
        spa_pod_frame f;
        spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
        spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
        spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_NV12);
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
        spa_pod_builder_rectangle(&b, width, height);
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_fraction(&b, rate, 1);
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))};
        pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS |
                                                       (realTime ? PW_STREAM_FLAG_RT_PROCESS : 0)),
                          params, 1);
        pw_thread_loop_unlock(loop);
        for (int i = 0; i < 200 && pw_stream_get_node_id(stream) == SPA_ID_INVALID; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pw_thread_loop_lock(loop);
        const std::string output = std::to_string(producerNode), input = std::to_string(pw_stream_get_node_id(stream));
        spa_dict_item items[] = {{PW_KEY_LINK_OUTPUT_NODE, output.c_str()},
                                 {PW_KEY_LINK_INPUT_NODE, input.c_str()},
                                 {PW_KEY_OBJECT_LINGER, "false"}};
        spa_dict dict{0, 3, items};
        link = static_cast<pw_proxy*>(
            pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0));
        pw_thread_loop_unlock(loop);
        return true;
    }

    ~BareConsumer() {
        if (worker.joinable()) {
            {
                std::lock_guard lock(mutex);
                quit = true;
            }
            wake.notify_one();
            worker.join();
        }
        if (loop == nullptr) return;
        pw_thread_loop_lock(loop);
        if (link != nullptr) pw_proxy_destroy(link);
        if (stream != nullptr) pw_stream_destroy(stream);
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
        if (core != nullptr) pw_core_disconnect(core);
        pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
    }
};

// CPU seconds per frame of this process while a bare consumer takes 1080p60 NV12 frames.
// threads, where given, gets the CPU per frame of each thread by name, in microseconds.
// latencyMicroseconds, where given, gets the median from the graph cycle to the callback's entry.
double bareCpuPerFrame(bool realTime, std::map<std::string, double>* threads = nullptr, bool handoff = false,
                       double* latencyMicroseconds = nullptr, double* wakeToCallbackMicroseconds = nullptr) {
    Producer producer("nv12:1920x1080@60");
    BareConsumer consumer;
    if (!producer.p || !consumer.start(producer.p.nodeId, realTime, handoff)) return 0;
    while (consumer.frames.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t before = consumer.frames.load();
    const auto threadsBefore = threadCpuNanoseconds();
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const double cpu = processCpuSeconds() - cpuBefore;
    const auto threadsAfter = threadCpuNanoseconds();
    const uint64_t frames = consumer.frames.load() - before;
    if (latencyMicroseconds != nullptr) {
        const size_t n = consumer.latencies.load(std::memory_order_acquire);
        *latencyMicroseconds =
            percentile(std::vector<uint64_t>(consumer.latency.begin() + std::min<size_t>(n, 5), consumer.latency.begin() + n),
                       0.5) / 1000;
        if (wakeToCallbackMicroseconds != nullptr) {
            *wakeToCallbackMicroseconds = percentile(std::vector<uint64_t>(consumer.wakeToCallback.begin() + std::min<size_t>(n, 5),
                                                                           consumer.wakeToCallback.begin() + n),
                                                     0.5) / 1000;
        }
    }
    if (threads != nullptr && frames > 0) {
        for (const auto& [name, ns] : threadsAfter) {
            auto was = threadsBefore.find(name);
            const uint64_t used = ns - (was != threadsBefore.end() && was->second <= ns ? was->second : 0);
            (*threads)[name] = static_cast<double>(used) / 1000.0 / static_cast<double>(frames);
        }
    }
    return frames > 0 ? cpu / static_cast<double>(frames) : 0;
}

// The rounds of the benchmarks taken in rounds: LUMVEX_BENCH_ROUNDS, 5 by default.
int benchRounds() {
    const char* setting = std::getenv("LUMVEX_BENCH_ROUNDS");
    return setting != nullptr && std::atoi(setting) > 0 ? std::atoi(setting) : 5;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Rounds of the library and the bare consumers in turn (LUMVEX_BENCH_ROUNDS, 5 by default), so that
// what else the machine does falls on all of them alike: the figures are medians over the rounds,
// and the ratio is the median of each round's own ratio.
void BM_CpuPerFrame(benchmark::State& state) {
    const int rounds = benchRounds();
    std::vector<double> library, bareDefault, bareRealTime, bareHandoff, ratios, handoffRatios;
    std::map<std::string, std::vector<double>> threads, bareThreads;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            DeliveryFigures f = deliver("nv12:1920x1080@60", 60, std::chrono::milliseconds(3000), false);
            std::map<std::string, double> bare;
            const double d = bareCpuPerFrame(false, &bare);
            const double rt = bareCpuPerFrame(true);
            const double h = bareCpuPerFrame(true, nullptr, true);
            library.push_back(f.cpuSecondsPerFrame * 1e6);
            bareDefault.push_back(d * 1e6);
            bareRealTime.push_back(rt * 1e6);
            bareHandoff.push_back(h * 1e6);
            if (d > 0) ratios.push_back(f.cpuSecondsPerFrame / d);
            if (d > 0) handoffRatios.push_back(h / d);
            for (const auto& [name, us] : f.threadMicrosecondsPerFrame) threads[name].push_back(us);
            for (const auto& [name, us] : bare) bareThreads[name].push_back(us);
            std::fprintf(stderr, "round %d: library %.1f us, bare %.1f us (ratio %.3f), bare rt %.1f us, bare hand-off %.1f us\n",
                         round + 1, f.cpuSecondsPerFrame * 1e6, d * 1e6, d > 0 ? f.cpuSecondsPerFrame / d : 0, rt * 1e6,
                         h * 1e6);
        }
        state.SetIterationTime(12.0 * rounds);
    }
    state.counters["library_us_per_frame"] = median(library);
    state.counters["bare_us_per_frame"] = median(bareDefault);
    state.counters["bare_rt_us_per_frame"] = median(bareRealTime);
    state.counters["bare_handoff_us_per_frame"] = median(bareHandoff);
    state.counters["ratio"] = median(ratios);
    state.counters["handoff_ratio"] = median(handoffRatios);
    // Where the CPU goes, by thread (PipeWire's data loop has the process's name).
    for (const auto& [name, us] : threads) {
        std::string label = name;
        std::replace(label.begin(), label.end(), ' ', '_');
        if (median(us) >= 0.5) state.counters["library_us_on_" + label] = median(us);
    }
    for (const auto& [name, us] : bareThreads) {
        std::string label = name;
        std::replace(label.begin(), label.end(), ' ', '_');
        if (median(us) >= 0.5) state.counters["bare_us_on_" + label] = median(us);
    }
}

// From the graph cycle that brought a buffer to the handler's entry, against the bare default
// consumer's own latency from the cycle to its process callback (on its loop thread), in rounds
// taken in turn; the ratio is the median of each round's ratio of medians.
void BM_LatencyAgainstBare(benchmark::State& state) {
    const int rounds = benchRounds();
    std::vector<double> library, bare, handoff, wake, ratios;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            DeliveryFigures f = deliver("nv12:1920x1080@60", 60, std::chrono::milliseconds(2000), false);
            double b = 0, h = 0, w = 0;
            bareCpuPerFrame(false, nullptr, false, &b);
            bareCpuPerFrame(true, nullptr, true, &h, &w);
            // The library's measure starts at its real-time callback: the data loop's wake-up before
            // it, as the bare hand-off consumer measured it, is added, to compare like with like.
            const double l = f.callbackMedianMicroseconds + w;
            library.push_back(l);
            bare.push_back(b);
            handoff.push_back(h);
            wake.push_back(w);
            if (b > 0) ratios.push_back(l / b);
            std::fprintf(stderr,
                         "round %d: library %.1f us (%.1f from its callback), bare %.1f us (ratio %.3f), bare hand-off %.1f "
                         "us, wake-up to real-time callback %.1f us\n",
                         round + 1, l, f.callbackMedianMicroseconds, b, b > 0 ? l / b : 0, h, w);
        }
        state.SetIterationTime(8.0 * rounds);
    }
    state.counters["library_median_us"] = median(library);
    state.counters["bare_median_us"] = median(bare);
    state.counters["bare_handoff_median_us"] = median(handoff);
    state.counters["wake_to_callback_median_us"] = median(wake);
    state.counters["ratio"] = median(ratios);
}

// Eight cameras at 720p30 in one process: the library streaming all eight into trivial handlers
// against eight bare default consumers, each phase on eight fresh producers, in rounds taken in
// turn (LUMVEX_BENCH_ROUNDS, 5 by default): CPU of the process per frame, medians over the rounds,
// and the median of each round's ratio.
void BM_EightCameras(benchmark::State& state) {
    const int rounds = benchRounds();
    constexpr int kCameras = 8;
    const auto window = std::chrono::milliseconds(3000);
    std::vector<double> library, bare, ratios;
    auto startProducers = [](std::vector<std::unique_ptr<Producer>>* producers) {
        for (int i = 0; i < kCameras; ++i) {
            producers->push_back(std::make_unique<Producer>("nv12:1280x720@30", "bench.cam" + std::to_string(i)));
        }
    };
    // CPU seconds of the process per frame over the window, after half a second to settle; total()
    // counts every camera's frames.
    auto cpuPerFrame = [&](const std::function<uint64_t()>& total, uint64_t* counted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const uint64_t before = total();
        const double cpuBefore = processCpuSeconds();
        std::this_thread::sleep_for(window);
        const double cpu = processCpuSeconds() - cpuBefore;
        *counted = total() - before;
        return *counted > 0 ? cpu / static_cast<double>(*counted) : 0;
    };
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            double libraryPerFrame = 0, barePerFrame = 0;
            {
                std::vector<std::unique_ptr<Producer>> producers;
                startProducers(&producers);
                std::vector<void*> cameras;
                std::vector<std::atomic<uint64_t>> counts(kCameras);
                for (int i = 0; i < kCameras; ++i) {
                    void* camera = discoverTestCamera(("bench.cam" + std::to_string(i)).c_str());
                    if (camera == nullptr) continue;
                    LXCameraDeviceSetFrameRate(camera, 30);
                    LXMediaDeviceStartRunning(
                        camera, [](void* context, void*) { static_cast<std::atomic<uint64_t>*>(context)->fetch_add(1); },
                        &counts[i]);
                    cameras.push_back(camera);
                }
                uint64_t frames = 0;
                libraryPerFrame = cpuPerFrame(
                    [&] {
                        uint64_t n = 0;
                        for (auto& c : counts) n += c.load();
                        return n;
                    },
                    &frames);
                for (void* camera : cameras) {
                    LXMediaDeviceStopRunning(camera);
                    LXReleaseMediaDevice(camera);
                }
                std::fprintf(stderr, "round %d: library %zu cameras, %llu frames", round + 1, cameras.size(),
                             static_cast<unsigned long long>(frames));
            }
            {
                std::vector<std::unique_ptr<Producer>> producers;
                startProducers(&producers);
                std::vector<std::unique_ptr<BareConsumer>> consumers;
                for (auto& producer : producers) {
                    auto consumer = std::make_unique<BareConsumer>();
                    if (producer->p && consumer->start(producer->p.nodeId, false, false, 1280, 720, 30)) {
                        consumers.push_back(std::move(consumer));
                    }
                }
                uint64_t frames = 0;
                barePerFrame = cpuPerFrame(
                    [&] {
                        uint64_t n = 0;
                        for (auto& c : consumers) n += c->frames.load();
                        return n;
                    },
                    &frames);
                std::fprintf(stderr, "; bare %zu consumers, %llu frames", consumers.size(),
                             static_cast<unsigned long long>(frames));
            }
            library.push_back(libraryPerFrame * 1e6);
            bare.push_back(barePerFrame * 1e6);
            if (barePerFrame > 0) ratios.push_back(libraryPerFrame / barePerFrame);
            std::fprintf(stderr, ": library %.1f us, bare %.1f us per frame (ratio %.3f)\n", libraryPerFrame * 1e6,
                         barePerFrame * 1e6, barePerFrame > 0 ? libraryPerFrame / barePerFrame : 0);
        }
        state.SetIterationTime(10.0 * rounds);
    }
    state.counters["library_us_per_frame"] = median(library);
    state.counters["bare_us_per_frame"] = median(bare);
    state.counters["ratio"] = median(ratios);
}

void BM_FirstFrame(benchmark::State& state) {
    std::vector<uint64_t> latency;
    for (auto _ : state) {
        Producer producer("nv12:1920x1080@60");
        void* camera = discoverTestCamera();
        if (camera == nullptr) break;
        for (int i = 0; i < 10; ++i) {
            auto m = std::make_unique<Measurement>();
            const uint64_t t0 = monotonicNanoseconds();
            LXMediaDeviceStartRunning(camera, measuringHandler, m.get());
            while (m->frames.load(std::memory_order_acquire) == 0 && monotonicNanoseconds() - t0 < 2000000000u) {
                std::this_thread::yield();
            }
            if (m->frames.load() > 0) latency.push_back(m->entry[0] - t0);
            LXMediaDeviceStopRunning(camera);
        }
        LXReleaseMediaDevice(camera);
        state.SetIterationTime(1.0);
    }
    state.counters["median_ms"] = percentile(latency, 0.5) / 1e6;
    state.counters["max_ms"] = percentile(latency, 1.0) / 1e6;
}

long residentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

void BM_ReplugMemory(benchmark::State& state) {
    long first = 0, last = 0, most = 0;
    for (auto _ : state) {
        for (int round = 0; round < 10; ++round) {
            PipeWireGraph::Producer mjpeg = graph->startCamera({"--name", "bench.cam", "--mode", "mjpeg:1920x1080@30"});
            PipeWireGraph::Producer nv12 = graph->startCamera({"--name", "bench.cam2", "--mode", "nv12:1920x1080@30"});
            if (!mjpeg || !nv12) return;
            void* cameras[8];
            int count = 0;
            LXGetCameraDevices(cameras, 8, &count);
            std::atomic<int> frames{0}, notices{0};
            for (int i = 0; i < count; ++i) {
                LXMediaDeviceSetDisconnectHandler(
                    cameras[i], [](void* c, void*) { ++*static_cast<std::atomic<int>*>(c); }, &notices);
                LXMediaDeviceStartRunning(
                    cameras[i], [](void* c, void*) { ++*static_cast<std::atomic<int>*>(c); }, &frames);
            }
            for (int i = 0; i < 500 && frames.load() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            graph->unplug(mjpeg);
            graph->unplug(nv12);
            for (int i = 0; i < 500 && notices.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (int i = 0; i < count; ++i) {
                LXMediaDeviceStopRunning(cameras[i]);
                LXReleaseMediaDevice(cameras[i]);
            }
            const long now = residentKilobytes();
            if (round == 0) first = now;
            last = now;
            most = std::max(most, now);
        }
        state.SetIterationTime(1.0);
    }
    state.counters["first_round_kB"] = static_cast<double>(first);
    state.counters["last_round_kB"] = static_cast<double>(last);
    state.counters["growth_after_first_kB"] = static_cast<double>(most - first);
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_GET_NAME, processName, 0, 0, 0);
    mainThread = gettid();
    benchmark::Initialize(&argc, argv);
    LXSetLogHandler([](void*, const char*) {}, nullptr);  // start and stop lines would fill the report
    PipeWireGraph bed;
    if (!bed.start(false)) {
        fprintf(stderr, "bench_pipewire_camera: no private PipeWire graph: %s\n", bed.error().c_str());
        return 1;
    }
    bed.useInThisProcess();
    graph = &bed;
    pw_init(nullptr, nullptr);
    for (int rate : {30, 60}) {
        benchmark::RegisterBenchmark(("delivery/nv12_1080p/" + std::to_string(rate)).c_str(), BM_Delivery,
                                     "nv12:1920x1080@" + std::to_string(rate), rate)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("pair/yuy2_to_nv12_1080p_vs_libyuv", BM_PairConversion, false)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("pair/mjpeg_to_nv12_1080p_vs_libjpeg_turbo", BM_PairConversion, true)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("cpu/nv12_1080p60_vs_bare_consumer", BM_CpuPerFrame)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("latency/nv12_1080p60_vs_bare_consumer", BM_LatencyAgainstBare)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("cpu/eight_720p30_vs_eight_bare_consumers", BM_EightCameras)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("first_frame", BM_FirstFrame)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("replug_rss", BM_ReplugMemory)->Iterations(1)->UseManualTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
