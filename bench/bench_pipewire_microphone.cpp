// Real microphone delivery over PipeWire, against the project's test microphone (48 kHz mono,
// 1024-frame blocks) on a private graph started by this program (and stopped by it, by pid):
//   - latency/...: from the graph cycle that brought the producer's block (its time plus the
//     block's length: the engine stamps each block with its first frame's time) to the host
//     handler's entry, median and 99th percentile, against one quantum plus the converter's delay
//     plus 2 ms. The stamps follow the frame count from the first block's cycle time, so the
//     figures are relative to that cycle's wake-up and can be below zero by its lateness;
//   - allocations/...: operator new calls in the whole process per delivered block once streaming,
//     with voice processing off and on;
//   - cpu/...: CPU time of this process per second of audio while the library delivers 16 kHz mono
//     to a trivial handler, against a bare pw_stream capture of the same node calling the same
//     converter directly, one after the other;
//   - cpu_side_by_side/...: the same two at the same time on the same node, each side's CPU read from
//     the clocks of its own threads (those that appeared when it started), so that the load of a
//     shared machine falls on both alike; in several rounds, each starting both afresh, with each
//     round's ratio, their median, and each side's CPU by thread. Also with no conversion (48 kHz
//     out): the library's own cost of delivery, against a bare capture's cost of the graph alone.
#include <benchmark/benchmark.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumvex.h"
#include "pipewire_graph.h"
#include "platform/audio_converter.h"
#include "platform/audio_pcm_buffer.h"

namespace {

// Raised by the replaced operator new below, so it covers C++ allocations on every thread of the
// process, but not direct malloc calls made inside C libraries. Readers only take the difference
// between two loads, so relaxed increments are enough.
std::atomic<uint64_t> allocations{0};

}  // namespace

// Sits outside the unnamed namespace because a replacement for the global operator new has to be a
// global function. The default array form forwards here and is counted too. A zero size is raised
// to one byte, since malloc(0) may return null and would then be reported as bad_alloc.
void* operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Both forms must release with free, because the memory came from malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using lumvex::testing::PipeWireGraph;
namespace pf = lumvex::platform;

PipeWireGraph* graph = nullptr;
// The threads this program had before the library made any: none of them is the library's.
std::set<pid_t> programThreads;
constexpr double kRate = 48000;
constexpr uint32_t kBlock = 1024;

// The handler subtracts buffer stamps from this value, so the two have to stay on the same clock.
uint64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Sums the CPU time of all threads of this process, so work on library and PipeWire threads is
// included while other processes are not.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Preallocated, so that the handler allocates nothing.
struct Measurement {
    // 16384 entries. At one delivery per 1024-frame block (21.33 ms) the 60 s latency run needs
    // about 2800.
    static constexpr size_t kCapacity = 1 << 14;
    std::vector<int64_t> latency = std::vector<int64_t>(kCapacity);
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> frames{0};
};

// Reads the clock before anything else, so that its own bookkeeping does not enter the latency.
// The block count is loaded and stored rather than incremented atomically, which relies on calls
// never overlapping.
void measuringHandler(void* context, void* buffer) {
    const uint64_t entry = monotonicNanoseconds();
    auto* m = static_cast<Measurement*>(context);
    const uint64_t n = m->blocks.load(std::memory_order_relaxed);
    // The stamp is the block's first frame, captured one block before the cycle that brought it.
    const uint64_t cycle = LXAudioBufferTimestamp(buffer) + static_cast<uint64_t>(kBlock * 1e9 / kRate);
    // Both sides are made signed before subtracting, because entry can precede the computed cycle
    // time and an unsigned difference would wrap. Past the capacity, blocks and frames are still
    // counted but no latency is kept.
    if (n < Measurement::kCapacity) m->latency[n] = static_cast<int64_t>(entry) - static_cast<int64_t>(cycle);
    m->frames.fetch_add(static_cast<uint64_t>(LXAudioBufferSampleCount(buffer)), std::memory_order_relaxed);
    // Stored last and with release order, so a thread that loads the new count with acquire order
    // also sees latency[n].
    m->blocks.store(n + 1, std::memory_order_release);
}

// Ties the test microphone to a scope: started on construction, stopped on destruction if it did
// start.
struct Producer {
    PipeWireGraph::Producer p;
    Producer() {
        p = graph->startMicrophone({"--name", "bench.mic", "--rate", "48000", "--block", std::to_string(kBlock)});
    }
    ~Producer() {
        if (p) graph->stop(p);
    }
};

// Releases each handle that it does not return, including a second device with the same id. The
// caller owns the returned handle and must release it; null means the microphone was not among the
// devices listed.
void* discoverTestMicrophone() {
    void* found[16];
    int32_t count = 0;
    LXGetAudioDevices(found, 16, &count);
    void* mic = nullptr;
    for (int32_t i = 0; i < count; ++i) {
        char id[LXMediaDeviceStringSize] = {};
        LXMediaDeviceGetUniqueID(found[i], id);
        if (mic == nullptr && std::string(id) == "bench.mic") {
            mic = found[i];
        } else {
            LXReleaseMediaDevice(found[i]);
        }
    }
    return mic;
}

double percentile(std::vector<int64_t> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))]);
}

// The allocation figure is the total over the measured window, not a rate; BM_Allocations divides
// it by steadyBlocks. A run that found no microphone keeps all the zeros.
struct Run {
    std::vector<int64_t> latency;
    uint64_t blocks = 0, allocationsPerSteadyRun = 0, steadyBlocks = 0;
    double cpuPerAudioSecond = 0;
};

// Runs one capture through the library: start, wait for 20 blocks, take the counters, sleep for
// the given length, take them again, then stop. The producer is declared first, so it is still
// running when the device is stopped and released.
Run stream(int32_t rate, bool aec, std::chrono::milliseconds length) {
    Run run;
    Producer producer;
    void* mic = discoverTestMicrophone();
    if (mic == nullptr) return run;
    LXAudioDeviceSetSampleRate(mic, rate);
    LXAudioDeviceSetEchoCancellation(mic, aec);
    // The handler holds a raw pointer to this, so the device has to be stopped before it goes out
    // of scope.
    Measurement m;
    LXMediaDeviceStartRunning(mic, measuringHandler, &m);
    while (m.blocks.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken only after 20 blocks, so the cost of starting up stays out of the steady figures.
    const uint64_t blocksBefore = m.blocks.load(), framesBefore = m.frames.load();
    const uint64_t allocationsBefore = allocations.load();
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(length);
    const double cpu = processCpuSeconds() - cpuBefore;
    run.allocationsPerSteadyRun = allocations.load() - allocationsBefore;
    run.steadyBlocks = m.blocks.load() - blocksBefore;
    // Audio time comes from the frames delivered, not from the sleep: 80000 frames at 16000 Hz
    // count as 5 s. Dividing by it keeps the CPU figure right when the sleep overruns.
    const double seconds = static_cast<double>(m.frames.load() - framesBefore) / rate;
    run.cpuPerAudioSecond = seconds > 0 ? cpu / seconds : 0;
    LXMediaDeviceStopRunning(mic);
    LXReleaseMediaDevice(mic);
    // Latencies are read after the stop because the handler writes the vector without a lock. The
    // count is capped since blocks goes on rising past the capacity.
    run.blocks = std::min<uint64_t>(m.blocks.load(), Measurement::kCapacity);
    // Drops the same 20 warm-up blocks as the wait above, which also ensures that the range does
    // not start beyond its end.
    run.latency.assign(m.latency.begin() + 20, m.latency.begin() + static_cast<std::ptrdiff_t>(run.blocks));
    return run;
}

void BM_Latency(benchmark::State& state, int32_t rate) {
    Run run;
    for (auto _ : state) {
        run = stream(rate, false, std::chrono::milliseconds(60000));
        // Manual time is just the nominal window; the results are in the counters.
        state.SetIterationTime(60.0);
    }
    // Latencies are in nanoseconds, hence the division by 1e6. The bound they are read against
    // works out at 21.33 + 1 + 2 = 24.33 ms.
    state.counters["median_ms"] = percentile(run.latency, 0.5) / 1e6;
    state.counters["p99_ms"] = percentile(run.latency, 0.99) / 1e6;
    // One quantum, the converter's lead (about 1 ms) and 2 ms.
    state.counters["bound_ms"] = kBlock * 1e3 / kRate + 1.0 + 2.0;
    state.counters["blocks"] = static_cast<double>(run.latency.size());
}

void BM_Allocations(benchmark::State& state, bool aec) {
    Run run;
    for (auto _ : state) {
        run = stream(16000, aec, std::chrono::milliseconds(5000));
        state.SetIterationTime(5.0);
    }
    // A 5 s window holds roughly 234 blocks of 21.33 ms, so a single stray allocation shows up as
    // about 0.004 per block.
    state.counters["allocations"] = static_cast<double>(run.allocationsPerSteadyRun);
    state.counters["blocks"] = static_cast<double>(run.steadyBlocks);
    state.counters["per_block"] =
        run.steadyBlocks > 0 ? static_cast<double>(run.allocationsPerSteadyRun) / static_cast<double>(run.steadyBlocks) : 0;
}

// ---- CPU against a bare capture ----------------------------------------------------------------

// A pw_stream capture of the node, linked as the library links its own, converting each block with
// the library's converter on the real-time thread and nothing else. With a hand-off, the real-time
// thread copies each block into a ring and wakes a thread of its own that converts it (the least a
// capture must do to run its handler off the real-time thread, the same way the library wakes its
// audio thread); that thread converts straight from the ring.
struct BareCapture {
    static constexpr uint32_t kSlots = 4;
    explicit BareCapture(bool handOff = false) : handOff(handOff) {}

    const bool handOff;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    pw_proxy* link = nullptr;
    pf::AudioConverterRef converter;
    pf::AudioPCMBufferRef input, output;
    std::atomic<uint64_t> frames{0};
    bool supplied = false;
    pf::AudioConverterInputBlock block;
    // The hand-off's ring and its thread.
    pf::AudioPCMBufferRef slots[kSlots];
    std::atomic<uint64_t> posted{0}, taken{0};
    std::atomic<uint32_t> wake{0};
    std::atomic<bool> sleeping{false}, quit{false};
    std::thread worker;

    void convert() {
        supplied = false;
        pf::Error error;
        converter->convertToBuffer(*output, &error, block);
        frames.fetch_add(output->frameLength(), std::memory_order_relaxed);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<BareCapture*>(data);
        bool woke = false;
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
            const spa_data& d = b->buffer->datas[0];
            if (d.data != nullptr && d.chunk != nullptr) {
                const uint64_t p = self->posted.load(std::memory_order_relaxed);
                pf::AudioPCMBuffer* into = self->input.get();
                if (self->handOff) {
                    into = p - self->taken.load(std::memory_order_acquire) < kSlots ? self->slots[p % kSlots].get() : nullptr;
                }
                if (into != nullptr) {
                    const uint32_t n = std::min<uint32_t>(d.chunk->size / sizeof(float), into->frameCapacity());
                    std::copy_n(static_cast<const float*>(d.data), n, into->floatChannelData()[0]);
                    into->setFrameLength(n);
                    if (self->handOff) {
                        self->posted.store(p + 1, std::memory_order_release);
                        woke = true;
                    } else {
                        self->convert();
                    }
                }
            }
            pw_stream_queue_buffer(self->stream, b);
        }
        if (woke) self->wakeWorker();
    }

    void wakeWorker() {
        wake.fetch_add(1, std::memory_order_seq_cst);
        if (sleeping.load(std::memory_order_seq_cst)) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wake), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }

    void work() {
        pthread_setname_np(pthread_self(), "bare-handoff");
        while (!quit.load()) {
            const uint32_t seen = wake.load(std::memory_order_acquire);
            for (uint64_t t = taken.load(std::memory_order_relaxed); t < posted.load(std::memory_order_acquire); ++t) {
                input = slots[t % kSlots];
                convert();
                taken.store(t + 1, std::memory_order_release);
            }
            sleeping.store(true, std::memory_order_seq_cst);
            if (!quit.load() && wake.load(std::memory_order_seq_cst) == seen) {
                syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wake), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
            }
            sleeping.store(false, std::memory_order_relaxed);
        }
    }

    // outputPort: the producer's port to link, or 0 for the link factory's choice (a free one).
    bool start(uint32_t producerNode, double outputRate = 16000, uint32_t outputPort = 0) {
        const pf::AudioFormat from = pf::AudioFormat::float32(kRate, 1, true);
        const pf::AudioFormat to = pf::AudioFormat::float32(outputRate, 1, true);
        converter = pf::makeSampleRateConverter(from, to);
        input = std::make_shared<pf::AudioPCMBuffer>(from, 8192);
        output = std::make_shared<pf::AudioPCMBuffer>(to, 8192);
        if (handOff) {
            for (auto& slot : slots) slot = std::make_shared<pf::AudioPCMBuffer>(from, 8192);
            worker = std::thread([this] { work(); });
        }
        block = [this](uint32_t, pf::AudioConverterInputStatus* status) -> pf::AudioPCMBufferRef {
            if (supplied) {
                *status = pf::AudioConverterInputStatus::NoDataNow;
                return nullptr;
            }
            supplied = true;
            *status = pf::AudioConverterInputStatus::HaveData;
            return input;
        };
        loop = pw_thread_loop_new("bare-capture", nullptr);
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        pw_thread_loop_start(loop);
        pw_thread_loop_lock(loop);
        core = pw_context_connect(context, nullptr, 0);
        if (core == nullptr) {
            pw_thread_loop_unlock(loop);
            return false;
        }
        stream = pw_stream_new(core, "bare capture",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_STREAM_DONT_REMIX, "true", "resample.disable", "true",
                                                 "adapter.auto-port-config",
                                                 "{ mode = dsp monitor = false position = preserve }", nullptr));
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = onProcess;
            return e;
        }();
        pw_stream_add_listener(stream, &listener, &events, this);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = static_cast<uint32_t>(kRate);
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        uint8_t buffer[1024];
        spa_pod_builder b;
        spa_pod_builder_init(&b, buffer, sizeof(buffer));
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params,
                          1);
        pw_thread_loop_unlock(loop);
        for (int i = 0; i < 200 && pw_stream_get_node_id(stream) == SPA_ID_INVALID; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pw_thread_loop_lock(loop);
        const std::string out = std::to_string(producerNode), in = std::to_string(pw_stream_get_node_id(stream));
        const std::string port = std::to_string(outputPort);
        spa_dict_item items[] = {{PW_KEY_LINK_OUTPUT_NODE, out.c_str()},
                                 {PW_KEY_LINK_INPUT_NODE, in.c_str()},
                                 {PW_KEY_OBJECT_LINGER, "false"},
                                 {PW_KEY_LINK_OUTPUT_PORT, port.c_str()}};
        spa_dict dict{0, outputPort != 0 ? 4u : 3u, items};
        link = static_cast<pw_proxy*>(
            pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0));
        pw_thread_loop_unlock(loop);
        return true;
    }

    ~BareCapture() {
        if (loop == nullptr) return;
        pw_thread_loop_lock(loop);
        if (link != nullptr) pw_proxy_destroy(link);
        if (stream != nullptr) pw_stream_destroy(stream);
        pw_thread_loop_unlock(loop);
        if (worker.joinable()) {
            quit = true;
            wakeWorker();
            worker.join();
        }
        pw_thread_loop_stop(loop);
        if (core != nullptr) pw_core_disconnect(core);
        pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
    }
};

std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            const long id = std::strtol(entry->d_name, nullptr, 10);
            if (id > 0) ids.insert(static_cast<pid_t>(id));
        }
        closedir(dir);
    }
    return ids;
}

// CPU seconds of the given threads of this process (the kernel's per-thread CPU clock of each).
double threadsCpuSeconds(const std::set<pid_t>& ids) {
    double total = 0;
    for (pid_t id : ids) {
        // MAKE_THREAD_CPUCLOCK(tid, CPUCLOCK_SCHED) of the kernel's ABI.
        const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(id) << 3) | 2 | 4);
        timespec ts{};
        if (clock_gettime(clock, &ts) == 0) total += static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
    }
    return total;
}

std::string threadName(pid_t id) {
    std::string name;
    if (FILE* f = std::fopen(("/proc/self/task/" + std::to_string(id) + "/comm").c_str(), "r")) {
        char text[64] = {};
        if (std::fgets(text, sizeof(text), f) != nullptr) name = text;
        std::fclose(f);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return name.empty() ? "thread" : name;
}

// The name and CPU seconds of each of the given threads.
struct ThreadReading {
    std::string name;
    double cpu = 0;
};
std::map<pid_t, ThreadReading> threadsCpu(const std::set<pid_t>& ids) {
    std::map<pid_t, ThreadReading> each;
    for (pid_t id : ids) each[id] = {threadName(id), threadsCpuSeconds({id})};
    return each;
}

// What each thread used between two readings, added to its name's total; the sum of them. A thread
// that ended between the two is left out.
double addUsed(const std::map<pid_t, ThreadReading>& before, const std::map<pid_t, ThreadReading>& after,
               std::map<std::string, double>& byName) {
    double total = 0;
    for (const auto& [id, reading] : after) {
        const auto start = before.find(id);
        if (start == before.end() || reading.cpu < start->second.cpu) continue;
        byName[reading.name] += reading.cpu - start->second.cpu;
        total += reading.cpu - start->second.cpu;
    }
    return total;
}

// The handler of the side-by-side runs: as little as a host can do, the same as the bare side does
// with its converted block.
void countingHandler(void* context, void* buffer) {
    static_cast<std::atomic<uint64_t>*>(context)->fetch_add(static_cast<uint64_t>(LXAudioBufferSampleCount(buffer)),
                                                            std::memory_order_relaxed);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One side of a side-by-side round: its threads, their readings at the window's start and end, and
// the frames it delivered in between.
struct Side {
    std::set<pid_t> threads;
    std::map<pid_t, ThreadReading> before, after;
    uint64_t framesBefore = 0, framesAfter = 0;
    std::vector<double> figures;               // CPU seconds per second of audio, a round each
    std::map<std::string, double> byName;      // CPU seconds over every round, by thread name
    double audioSeconds = 0;                   // over every round

    // This round's CPU per second of audio, or 0.
    double close(double rate) {
        const double cpu = addUsed(before, after, byName);
        const double seconds = static_cast<double>(framesAfter - framesBefore) / rate;
        if (seconds <= 0) return 0;
        audioSeconds += seconds;
        figures.push_back(cpu / seconds);
        return cpu / seconds;
    }
    void report(benchmark::State& state, const std::string& name) const {
        state.counters[name + "_ms_per_s"] = median(figures) * 1e3;
        for (const auto& [thread, cpu] : byName) {
            if (audioSeconds > 0) state.counters[name + "." + thread + "_ms_per_s"] = cpu / audioSeconds * 1e3;
        }
    }
};

// The id of a node's first output port, from pw-cli's list of ports; 0 when none is found.
uint32_t outputPortOf(uint32_t node) {
    std::string text;
    if (graph->runTool({"pw-cli", "ls", "Port"}, &text) != 0) return 0;
    uint32_t id = 0, found = 0;
    bool ofNode = false, output = false;
    size_t at = 0;
    while (at < text.size() && found == 0) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.find("type PipeWire:Interface:Port") != std::string::npos) {
            id = static_cast<uint32_t>(std::strtoul(line.c_str() + line.find("id ") + 3, nullptr, 10));
            ofNode = output = false;
        } else if (line.find("node.id = \"" + std::to_string(node) + "\"") != std::string::npos) {
            ofNode = true;
        } else if (line.find("port.direction = \"out\"") != std::string::npos) {
            output = true;
        }
        if (ofNode && output) found = id;
    }
    return found;
}

std::set<pid_t> threadsSince(const std::set<pid_t>& before) {
    std::set<pid_t> made;
    for (pid_t id : threadIds()) {
        if (!before.count(id)) made.insert(id);
    }
    return made;
}

// Rounds of the library, the bare capture and the bare capture with a hand-off running at the same
// time on the same node: each round starts all three afresh (so each gets its threads placed anew),
// lets them settle, and measures them over the same window, each side's CPU from the clocks of its
// own threads. A bare side's threads are those that appear when it starts; the library's, every
// other thread that this program did not have before the library's first call (its connection's
// threads stay from the first call on). Each round's ratios are reported, and their medians: the
// library against the bare capture (the goal's reference), and against the hand-off (what the
// library costs beyond the one wake-up per block that its audio thread needs).
void BM_CpuSideBySide(benchmark::State& state, int32_t rate) {
    constexpr int kRounds = 7;
    constexpr auto kSettle = std::chrono::milliseconds(500);
    constexpr auto kWindow = std::chrono::milliseconds(5000);
    Side library, bare, handOff;
    std::vector<double> ratios, handOffRatios;
    for (auto _ : state) {
        Producer producer;
        const uint32_t port = producer.p ? outputPortOf(producer.p.nodeId) : 0;
        if (port == 0) {
            state.SkipWithError("the test microphone or its port is missing");
            break;
        }
        for (int round = 0; round < kRounds; ++round) {
            std::set<pid_t> before = threadIds();
            auto capture = std::make_unique<BareCapture>(false);
            if (!capture->start(producer.p.nodeId, rate, port)) break;
            for (int i = 0; i < 2500 && capture->frames.load() < 1000; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            bare.threads = threadsSince(before);
            before = threadIds();
            auto handing = std::make_unique<BareCapture>(true);
            if (!handing->start(producer.p.nodeId, rate, port)) break;
            for (int i = 0; i < 2500 && handing->frames.load() < 1000; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            handOff.threads = threadsSince(before);
            void* mic = discoverTestMicrophone();
            if (mic == nullptr) break;
            LXAudioDeviceSetSampleRate(mic, rate);
            std::atomic<uint64_t> delivered{0};
            LXMediaDeviceStartRunning(mic, countingHandler, &delivered);
            for (int i = 0; i < 1000 && delivered.load() < 20 * kBlock * static_cast<uint64_t>(rate) / static_cast<uint64_t>(kRate); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(kSettle);
            library.threads.clear();
            for (pid_t id : threadIds()) {
                if (!programThreads.count(id) && !bare.threads.count(id) && !handOff.threads.count(id)) {
                    library.threads.insert(id);
                }
            }
            library.framesBefore = delivered.load();
            bare.framesBefore = capture->frames.load();
            handOff.framesBefore = handing->frames.load();
            for (Side* side : {&library, &bare, &handOff}) side->before = threadsCpu(side->threads);
            std::this_thread::sleep_for(kWindow);
            for (Side* side : {&library, &bare, &handOff}) side->after = threadsCpu(side->threads);
            library.framesAfter = delivered.load();
            bare.framesAfter = capture->frames.load();
            handOff.framesAfter = handing->frames.load();
            LXMediaDeviceStopRunning(mic);
            LXReleaseMediaDevice(mic);
            capture.reset();
            handing.reset();
            const double l = library.close(rate), b = bare.close(rate), h = handOff.close(rate);
            if (l <= 0 || b <= 0 || h <= 0) continue;
            ratios.push_back(l / b);
            handOffRatios.push_back(l / h);
            state.counters["round" + std::to_string(round) + "_ratio"] = l / b;
            std::fprintf(stderr,
                         "round %d: library %.3f ms/s (%zu threads), bare %.3f ms/s (%zu threads), ratio %.3f; "
                         "bare with hand-off %.3f ms/s (%zu threads), library to it %.3f\n",
                         round, l * 1e3, library.threads.size(), b * 1e3, bare.threads.size(), l / b, h * 1e3,
                         handOff.threads.size(), l / h);
        }
        state.SetIterationTime(kRounds * std::chrono::duration<double>(kWindow + kSettle).count());
    }
    state.counters["rounds"] = static_cast<double>(ratios.size());
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_to_hand_off_median"] = median(handOffRatios);
    // Where each side's CPU goes, per second of audio over every round, by thread name.
    library.report(state, "library");
    bare.report(state, "bare");
    handOff.report(state, "hand_off");
}

// The two captures run one after the other, each with its own producer, so neither adds to the
// other's CPU time. If the bare capture cannot start, bare stays 0 and so does the ratio.
void BM_CpuPerAudioSecond(benchmark::State& state) {
    double library = 0, bare = 0;
    for (auto _ : state) {
        library = stream(16000, false, std::chrono::milliseconds(10000)).cpuPerAudioSecond;
        Producer producer;
        // Declared after the producer, so it is torn down before the node it is linked to
        // disappears.
        BareCapture capture;
        if (producer.p && capture.start(producer.p.nodeId)) {
            while (capture.frames.load() < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // The wait above for 1000 frames, 1/16 s at 16 kHz, keeps start-up out of the window,
            // as the 20 blocks do in stream.
            const uint64_t before = capture.frames.load();
            const double cpuBefore = processCpuSeconds();
            std::this_thread::sleep_for(std::chrono::milliseconds(10000));
            const double cpu = processCpuSeconds() - cpuBefore;
            const double seconds = static_cast<double>(capture.frames.load() - before) / 16000.0;
            bare = seconds > 0 ? cpu / seconds : 0;
        }
        // Nominal time of the two 10 s windows.
        state.SetIterationTime(20.0);
    }
    state.counters["library_ms_per_s"] = library * 1e3;
    state.counters["bare_ms_per_s"] = bare * 1e3;
    // Above 1 means the library costs more CPU than the bare capture.
    state.counters["ratio"] = bare > 0 ? library / bare : 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    LXSetLogHandler([](void*, const char*) {}, nullptr);  // start and stop lines would fill the report
    PipeWireGraph bed;
    if (!bed.start(false, true)) {
        std::fprintf(stderr, "bench_pipewire_microphone: no private PipeWire graph: %s\n", bed.error().c_str());
        return 1;
    }
    bed.useInThisProcess();
    graph = &bed;
    pw_init(nullptr, nullptr);
    programThreads = threadIds();
    // First: its library side is the threads that appear when the library starts.
    benchmark::RegisterBenchmark("cpu_side_by_side/48k_mono_to_16k_vs_bare_capture", BM_CpuSideBySide, 16000)
        ->Iterations(1)
        ->UseManualTime();
    // The library's own cost of delivery, with no conversion on either side (the converter copies).
    benchmark::RegisterBenchmark("cpu_side_by_side/48k_mono_unconverted_vs_bare_capture", BM_CpuSideBySide, 48000)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("latency/48k_mono_to_16k/60s", BM_Latency, 16000)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("allocations/voice_processing_off", BM_Allocations, false)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("allocations/voice_processing_on", BM_Allocations, true)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("cpu/48k_mono_to_16k_vs_bare_capture", BM_CpuPerAudioSecond)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
