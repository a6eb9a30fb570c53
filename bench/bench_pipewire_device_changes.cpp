// Device-change notices on PipeWire, against the project's test camera on a private graph started
// (and stopped, by pid) here:
//   - latency: from a bare registry listener of this program seeing the camera's node come (global)
//     or go (global_remove) to the entry of the handler given to LXSetDeviceChangeHandler, for
//     each plug and unplug; and, as the reference, from the same event at the bare listener to a
//     second bare listener (two clients of one daemon: the spread of the event itself);
//   - idle: context switches (voluntary and not) of every thread of this process over 10 s with
//     the handler set and nothing changing; the library's threads should not wake at all.
// Goal: within 10 ms of the registry event; no thread woken while nothing changes.
#include <pipewire/pipewire.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumvex.h"
#include "pipewire_graph.h"

namespace {

uint64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A bare registry listener: the time each Video/Source node came and went, in order.
class BareListener {
public:
    bool start() {
        loop_ = pw_thread_loop_new("bench-registry", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ != nullptr) {
            registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
            static const pw_registry_events events = [] {
                pw_registry_events e{};
                e.version = PW_VERSION_REGISTRY_EVENTS;
                e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
                    const uint64_t t = now();
                    auto* self = static_cast<BareListener*>(data);
                    const char* mediaClass = props != nullptr ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
                    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || mediaClass == nullptr ||
                        std::strcmp(mediaClass, "Video/Source") != 0) {
                        return;
                    }
                    std::lock_guard lock(self->mutex_);
                    self->cameras_.insert(id);
                    self->events_.push_back(t);
                };
                e.global_remove = [](void* data, uint32_t id) {
                    const uint64_t t = now();
                    auto* self = static_cast<BareListener*>(data);
                    std::lock_guard lock(self->mutex_);
                    if (self->cameras_.erase(id) != 0) self->events_.push_back(t);
                };
                return e;
            }();
            pw_registry_add_listener(registry_, &listener_, &events, this);
        }
        pw_thread_loop_unlock(loop_);
        return core_ != nullptr;
    }
    void stop() {
        pw_thread_loop_lock(loop_);
        if (registry_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        if (core_ != nullptr) pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    std::vector<uint64_t> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook listener_{};
    std::mutex mutex_;
    std::set<uint32_t> cameras_;
    std::vector<uint64_t> events_;
};

struct Told {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> at;
    static void handler(void* context, int32_t change) {
        const uint64_t t = now();
        if (change != LXDeviceChangeCameras) return;
        auto* told = static_cast<Told*>(context);
        std::lock_guard lock(told->mutex);
        told->at.push_back(t);
        told->changed.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return at.size() >= n; });
    }
};

// Context switches of each thread of this process, by thread id, with its name.
std::map<std::string, std::pair<std::string, long>> switches() {
    std::map<std::string, std::pair<std::string, long>> all;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return all;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line, name;
        long count = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                count += std::stol(line.substr(line.find(':') + 1));
            }
        }
        all[entry->d_name] = {name, count};
    }
    closedir(dir);
    return all;
}

struct Summary {
    double median, p99, max;
};

Summary summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int plugs = argc > 1 ? std::max(5, atoi(argv[1])) : 30;
    const int idleSeconds = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
    lumvex::testing::PipeWireGraph graph;
    if (!graph.start(false)) {
        std::fprintf(stderr, "graph: %s\n", graph.error().c_str());
        return 1;
    }
    graph.useInThisProcess();
    pw_init(nullptr, nullptr);
    LXSetLogHandler([](void*, const char*) {}, nullptr);
    BareListener bare, second;
    if (!bare.start() || !second.start()) return 1;
    Told told;
    LXSetDeviceChangeHandler(Told::handler, &told);

    std::vector<double> library, reference;
    size_t expected = 0;
    for (int i = 0; i < plugs; ++i) {
        auto camera = graph.startCamera({"--name", "bench.cam", "--mode", "nv12:320x240@30"});
        if (!camera || !told.waitFor(++expected)) return 1;
        graph.unplug(camera);
        if (!told.waitFor(++expected)) return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto events = bare.events(), others = second.events();
    if (events.size() < expected || others.size() < expected) return 1;
    {
        std::lock_guard lock(told.mutex);
        for (size_t i = 0; i < expected; ++i) {
            library.push_back((static_cast<double>(told.at[i]) - static_cast<double>(events[i])) / 1e6);
            reference.push_back(std::abs(static_cast<double>(others[i]) - static_cast<double>(events[i])) / 1e6);
        }
    }
    // Idle: the bare listeners go first, so that only the library's threads remain to be watched.
    second.stop();
    bare.stop();
    const auto before = switches();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const auto after = switches();
    LXSetDeviceChangeHandler(nullptr, nullptr);
    graph.stop();

    const Summary l = summarize(library), r = summarize(reference);
    std::printf("registry event to device-change handler, %zu plugs and unplugs (ms)   median    p99     max\n",
                expected);
    std::printf("  library (LXSetDeviceChangeHandler handler)                   %7.3f %7.3f %7.3f\n", l.median, l.p99,
                l.max);
    std::printf("  reference (second bare registry listener, |difference|)      %7.3f %7.3f %7.3f\n", r.median, r.p99,
                r.max);
    std::printf("  goal: within 10 ms: %s\n", l.p99 <= 10.0 ? "met (p99)" : "NOT met (p99)");
    std::printf("idle %d s with the handler set: context switches per thread\n", idleSeconds);
    long libraryWakeups = 0;
    const pid_t self = getpid();
    for (const auto& [tid, entry] : after) {
        auto it = before.find(tid);
        const long delta = entry.second - (it == before.end() ? 0 : it->second.second);
        const bool mainThread = tid == std::to_string(self);
        std::printf("  %-24s %6ld%s\n", entry.first.c_str(), delta, mainThread ? "  (this program's sleeping main thread)" : "");
        if (!mainThread) libraryWakeups += delta;
    }
    std::printf("  library threads woken: %ld (goal 0)\n", libraryWakeups);
    return 0;
}
