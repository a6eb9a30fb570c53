// lumvex watch: prints each device change as it happens (a camera or microphone coming or going, a
// default changing), with what discovery then finds, until Ctrl-C or --count changes.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "lumvex.h"

namespace lumvex::tools {
namespace {

// Prints a line for each device change until interrupted or until the requested number has been
// printed. The library calls Changes::handler, which only queues the change and wakes runWatch;
// runWatch takes changes off one at a time, lists the devices of that kind afresh and prints them.
// The queue is on runWatch's stack and guarded by its mutex, so the handler must be removed before
// runWatch returns.
struct WatchOptions {
    int count = 0;  // 0: until interrupted
};

// Changes cross from the library's change thread to the command's.
struct Changes {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<int32_t> pending;
    // Does no more than queue the change, so the slower listing and printing stay off the
    // library's thread.
    static void handler(void* context, int32_t change) {
        auto* c = static_cast<Changes*>(context);
        std::lock_guard lock(c->mutex);
        c->pending.push_back(change);
        c->arrived.notify_one();
    }
};

// The ids of the devices of a kind, the default's marked with a star.
std::string listed(bool cameras, int* count) {
    // At most 64 devices are asked for. Each handle returned is released in the loop once its id
    // and flags have been read.
    void* found[64];
    int n = 0;
    if (cameras) {
        LXGetCameraDevices(found, 64, &n);
    } else {
        int32_t m = 0;
        LXGetAudioDevices(found, 64, &m);
        n = m;
    }
    std::string ids;
    for (int i = 0; i < n; ++i) {
        char id[LXMediaDeviceStringSize];
        LXMediaDeviceGetUniqueID(found[i], id);
        if (!ids.empty()) ids += " ";
        ids += id;
        if ((LXMediaDeviceGetFlags(found[i]) & LXMediaDeviceFlagDefault) != 0) ids += "*";
        LXReleaseMediaDevice(found[i]);
    }
    *count = n;
    return ids;
}

const char* changeName(int32_t change) {
    switch (change) {
        case LXDeviceChangeCameras: return "cameras";
        case LXDeviceChangeMicrophones: return "microphones";
        case LXDeviceChangeDefaultCamera: return "default-camera";
        case LXDeviceChangeDefaultMicrophone: return "default-microphone";
        default: return "unknown";
    }
}

int runWatch(const WatchOptions& options) {
    Console& console = Console::instance();
    Changes changes;
    LXConfigureAudioSession();
    int cameraCount = 0, microphoneCount = 0;
    // Only the count is wanted here; the returned ids are dropped.
    listed(true, &cameraCount);
    listed(false, &microphoneCount);
    // Said once the handler is set: every change after this line is printed.
    LXSetDeviceChangeHandler(Changes::handler, &changes);
    console.print("watching: %d camera%s, %d microphone%s (Ctrl-C ends)\n", cameraCount, cameraCount == 1 ? "" : "s",
                  microphoneCount, microphoneCount == 1 ? "" : "s");
    std::fflush(stdout);
    int told = 0;
    while (!interrupted() && (options.count == 0 || told < options.count)) {
        int32_t change = 0;
        {
            std::unique_lock lock(changes.mutex);
            // The predicate catches a change queued before the wait began and ignores spurious
            // wakes. The 200 ms limit brings the loop back to check for an interrupt when no
            // device changes; such a pass does not count towards --count.
            if (!changes.arrived.wait_for(lock, std::chrono::milliseconds(200), [&] { return !changes.pending.empty(); })) {
                continue;
            }
            change = changes.pending.front();
            // The lock ends with this block, so the handler can queue more changes while this one
            // is listed and printed.
            changes.pending.pop_front();
        }
        const bool camera = change == LXDeviceChangeCameras || change == LXDeviceChangeDefaultCamera;
        int n = 0;
        // Shows the devices as they are now, not as they were when the change was queued: two
        // quick changes give two lines that may list the same devices.
        const std::string ids = listed(camera, &n);
        // With two cameras, a and b, and b the default, a camera change prints "cameras: 2 cameras
        // (a b*)". With none left it prints "cameras: 0 cameras", without brackets.
        console.print("%s: %d %s%s%s\n", changeName(change), n, camera ? "camera" : "microphone", n == 1 ? "" : "s",
                      ids.empty() ? "" : (" (" + ids + ")").c_str());
        std::fflush(stdout);
        ++told;
    }
    // Must come before the return, because the handler's context is the local changes object.
    LXSetDeviceChangeHandler(nullptr, nullptr);
    return interrupted() ? kExitInterrupted : kExitOk;
}

}  // namespace

void addWatchCommand(CLI::App& app, Run& run) {
    // Parsing fills this in after the function has returned; the callback and run share ownership,
    // which keeps it alive for runWatch.
    auto options = std::make_shared<WatchOptions>();
    CLI::App* command = addCommand(app, "watch",
                                   "print each device change as it happens (a camera or microphone plugged or "
                                   "unplugged, a default changed) with the devices then found (* the default)");
    command->add_option("--count", options->count, "changes to print before exiting (default: until Ctrl-C)")
        ->check(CLI::Range(1, 1000000));
    command->callback([&run, options] { run = [options] { return runWatch(*options); }; });
}

}  // namespace lumvex::tools
