// The camera portal's answer, from the Response signal to the host's permission handler, against
// the project's test portal on a private session bus (both started, and stopped by pid, here):
//   - library: the portal's time just before it sends Response (CLOCK_MONOTONIC, from its output)
//     to the entry of the handler given to LXRequestPermissions;
//   - reference: the same signal received by a bare libdbus connection of this program (a match rule
//     on Response, a thread blocked in dbus_connection_read_write_dispatch), the floor of any client.
// Median, 99th percentile and maximum over the requests, and their ratio. Goal: within 5 ms.
#include <dbus/dbus.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumvex.h"
#include "session_bus.h"

namespace {

uint64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    uint64_t at = 0;
    static void handler(void* context, int32_t) {
        const uint64_t t = now();
        auto* a = static_cast<Answer*>(context);
        std::lock_guard lock(a->mutex);
        a->at = t;
        a->done.notify_all();
    }
};

// The reference: every Response signal's arrival time at a bare connection, in order.
struct Reference {
    std::mutex mutex;
    std::vector<uint64_t> arrivals;
    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) {
        if (dbus_message_is_signal(message, "org.freedesktop.portal.Request", "Response")) {
            const uint64_t t = now();
            auto* r = static_cast<Reference*>(data);
            std::lock_guard lock(r->mutex);
            r->arrivals.push_back(t);
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
};

struct Summary {
    double median, p99, max;
};

Summary summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(10, atoi(argv[1])) : 200;
    char pattern[] = "/tmp/lumvex-bench-portal-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string folder = pattern;
    lumvex::testing::SessionBus bus;
    if (!bus.start(folder)) {
        std::fprintf(stderr, "bus: %s\n", bus.error().c_str());
        return 1;
    }
    lumvex::testing::TestPortal portal;
    if (!portal.start(bus, folder + "/no-pipewire", {"--answer", "grant"})) {
        std::fprintf(stderr, "portal: %s\n", portal.error().c_str());
        return 1;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    setenv("LUMVEX_SANDBOX", "flatpak", 1);
    LXSetLogHandler([](void*, const char*) {}, nullptr);

    Reference reference;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* raw = dbus_connection_open_private(bus.address().c_str(), &error);
    if (raw == nullptr || !dbus_bus_register(raw, &error)) return 1;
    dbus_bus_add_match(raw, "type='signal',interface='org.freedesktop.portal.Request',member='Response'", &error);
    dbus_connection_add_filter(raw, Reference::filter, &reference, nullptr);
    std::atomic<bool> stop{false};
    std::thread listener([&] {
        while (!stop && dbus_connection_read_write_dispatch(raw, 100)) {
        }
    });

    std::vector<double> library, bare;
    for (int i = 0; i < requests; ++i) {
        Answer answer;
        LXRequestPermissions(LXPermissionTypeCamera, Answer::handler, &answer);
        std::string line;
        if (!portal.waitForLine("response ", &line)) {
            std::fprintf(stderr, "no response from the portal\n");
            return 1;
        }
        const uint64_t sent = std::strtoull(line.substr(line.rfind(' ') + 1).c_str(), nullptr, 10);
        {
            std::unique_lock lock(answer.mutex);
            answer.done.wait(lock, [&] { return answer.at != 0; });
        }
        for (int wait = 0; wait < 1000; ++wait) {
            std::lock_guard lock(reference.mutex);
            if (reference.arrivals.size() > static_cast<size_t>(i)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::lock_guard lock(reference.mutex);
        if (reference.arrivals.size() <= static_cast<size_t>(i)) return 1;
        library.push_back((answer.at - sent) / 1e6);
        bare.push_back((reference.arrivals[i] - sent) / 1e6);
    }
    stop = true;
    listener.join();
    dbus_connection_close(raw);
    dbus_connection_unref(raw);
    portal.stop();
    bus.stop();
    std::filesystem::remove_all(folder);

    const Summary l = summarize(library), b = summarize(bare);
    std::printf("portal answer to handler, %d requests (ms)   median    p99     max\n", requests);
    std::printf("  library (LXRequestPermissions handler)   %7.3f %7.3f %7.3f\n", l.median, l.p99, l.max);
    std::printf("  reference (bare libdbus receiver)        %7.3f %7.3f %7.3f\n", b.median, b.p99, b.max);
    std::printf("  ratio library / reference                %7.2f %7.2f\n", l.median / b.median, l.p99 / b.p99);
    std::printf("  goal: within 5 ms: %s\n", l.p99 <= 5.0 ? "met (p99)" : "NOT met (p99)");
    return 0;
}
