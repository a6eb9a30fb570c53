// Device-change notices on the virtual handset: each change that the handset's control calls make
// reaches the host's handler once, in order, on the library's own thread; nothing reaches a handler
// after clearing it has returned.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumvex.h"
#include "lumvex_virtual.h"
#include "test_support.h"

namespace {

static_assert(LXDeviceChangeCameras == 1 && LXDeviceChangeMicrophones == 2 && LXDeviceChangeDefaultCamera == 3 &&
              LXDeviceChangeDefaultMicrophone == 4);

constexpr int32_t C = LXDeviceChangeCameras, M = LXDeviceChangeMicrophones, DC = LXDeviceChangeDefaultCamera,
                  DM = LXDeviceChangeDefaultMicrophone;

// Every change a handler was told, with the thread it ran on.
class ChangeLog {
public:
    static void handler(void* context, int32_t change) { static_cast<ChangeLog*>(context)->receive(change); }

    void receive(int32_t change) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex_);
        changes_.push_back(change);
        threads_.push_back(name);
        changed_.notify_all();
    }
    std::vector<int32_t> changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    std::vector<std::string> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    bool waitForCount(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return changes_.size() >= n; });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        changes_.clear();
        threads_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int32_t> changes_;
    std::vector<std::string> threads_;
};

LXVirtualCameraFormat smallFormat() {
    LXVirtualCameraFormat f{};
    f.width = f.stillWidth = 640;
    f.height = f.stillHeight = 480;
    f.frameRateRangeCount = 1;
    f.frameRateRanges[0] = {1, 30};
    f.maxZoomFactor = 1;
    return f;
}

bool addCamera(const char* id) {
    static const LXVirtualCameraFormat f = smallFormat();
    LXVirtualCameraDescription d{};
    d.uniqueID = id;
    d.name = id;
    d.formatCount = 1;
    d.formats = &f;
    return LXVirtualCameraAdd(&d);
}

bool addMicrophone(const char* uid, bool inRoute) {
    LXVirtualMicrophoneDescription d{};
    d.uid = uid;
    d.name = uid;
    d.portType = LXVirtualPortUSBAudio;
    d.inCurrentRoute = inRoute;
    d.sampleRate = 48000;
    d.channelCount = 1;
    return LXVirtualMicrophoneAdd(&d);
}

class DeviceChanges : public ::testing::Test {
protected:
    void SetUp() override {
        LXVirtualHandsetActivate();
        LXVirtualHandsetReset(LXVirtualContentDefault);
        LXSetDeviceChangeHandler(ChangeLog::handler, &log);
    }
    void TearDown() override { LXSetDeviceChangeHandler(nullptr, nullptr); }

    // The changes told (the log being empty before the case acted) before a marker camera's
    // addition, which posts one camera-list change after every change made before it: with
    // `expected` changes before it, the one after them must be the marker's (a change too many or
    // too few shows as a different list).
    std::vector<int32_t> toldBeforeMarker(size_t expected) {
        EXPECT_TRUE(addCamera("test.camera.marker"));
        log.waitForCount(expected + 1);
        auto changes = log.changes();
        EXPECT_FALSE(changes.empty());
        if (!changes.empty()) {
            EXPECT_EQ(changes.back(), C);
            changes.pop_back();
        }
        EXPECT_TRUE(LXVirtualCameraRemove("test.camera.marker"));
        log.waitForCount(expected + 2);
        return changes;
    }

    ChangeLog log;
};

struct Case {
    const char* name;
    std::function<bool()> act;
    std::vector<int32_t> told;
};

TEST_F(DeviceChanges, EachChangeIsToldOnceInOrder) {
    const Case cases[] = {
        {"camera plugged", [] { return addCamera("test.camera.a"); }, {C}},
        {"camera unplugged", [] { return addCamera("test.camera.a") && LXVirtualCameraRemove("test.camera.a"); },
         {C, C}},
        {"default camera set", [] { return LXVirtualCameraSetDefault("virtual.camera.front"); }, {DC}},
        {"default camera set to itself", [] { return LXVirtualCameraSetDefault("virtual.camera.back"); }, {}},
        {"default camera unplugged", [] { return LXVirtualCameraRemove("virtual.camera.back"); }, {C, DC}},
        {"default camera cleared", [] { return LXVirtualCameraSetDefault(nullptr); }, {DC}},
        {"unknown camera removed", [] { return !LXVirtualCameraRemove("no.such.camera"); }, {}},
        {"microphone plugged outside the route", [] { return addMicrophone("test.mic.a", false); }, {M}},
        // Taking the built-in one out of the route leaves no port in it: the first port, the built-in
        // one, stays the default until the new one enters the route.
        {"microphone plugged, then made the route's only input",
         [] {
             return addMicrophone("test.mic.a", false) && LXVirtualMicrophoneSetInRoute("virtual.mic.builtin", false) &&
                    LXVirtualMicrophoneSetInRoute("test.mic.a", true);
         },
         {M, DM}},
        {"default microphone unplugged", [] { return LXVirtualMicrophoneRemove("virtual.mic.builtin"); }, {M, DM}},
        {"other microphone unplugged", [] { return LXVirtualMicrophoneRemove("virtual.mic.usb"); }, {M}},
        {"handset reset", [] {
             LXVirtualHandsetReset(LXVirtualContentEmpty);
             return true;
         },
         {C, M, DC, DM}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset's own changes are not this case's: they are made with no handler set.
        LXSetDeviceChangeHandler(nullptr, nullptr);
        LXVirtualHandsetReset(LXVirtualContentDefault);
        log.clear();
        LXSetDeviceChangeHandler(ChangeLog::handler, &log);
        ASSERT_TRUE(c.act());
        EXPECT_EQ(toldBeforeMarker(c.told.size()), c.told);
    }
}

TEST_F(DeviceChanges, HandlerRunsOnTheLibrarysChangeThread) {
    ASSERT_TRUE(addCamera("test.camera.a"));
    ASSERT_TRUE(log.waitForCount(1));
    EXPECT_EQ(log.threads().front(), "Lumvex Changes");
}

TEST_F(DeviceChanges, DiscoveryInsideTheHandlerSeesTheChange) {
    struct Seen {
        std::atomic<int> cameras{-1};
        ChangeLog log;
    } seen;
    LXSetDeviceChangeHandler(
        [](void* context, int32_t change) {
            auto* s = static_cast<Seen*>(context);
            int count = 0;
            LXGetCameraDevices(nullptr, 0, &count);
            s->cameras = count;
            s->log.receive(change);
        },
        &seen);
    ASSERT_TRUE(addCamera("test.camera.a"));
    ASSERT_TRUE(seen.log.waitForCount(1));
    EXPECT_EQ(seen.cameras.load(), 3);
}

TEST_F(DeviceChanges, NoCallAfterClearingReturns) {
    // A slow handler is running while the host clears it: the clearing call waits for it, and the
    // changes still queued behind it are never told.
    struct Slow {
        std::atomic<bool> cleared{false};
        std::atomic<int> calls{0}, late{0};
        std::atomic<bool> entered{false};
    } slow;
    LXSetDeviceChangeHandler(
        [](void* context, int32_t) {
            auto* s = static_cast<Slow*>(context);
            if (s->cleared) ++s->late;
            ++s->calls;
            s->entered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (s->cleared) ++s->late;
        },
        &slow);
    for (const char* id : {"test.camera.a", "test.camera.b", "test.camera.c"}) ASSERT_TRUE(addCamera(id));
    ASSERT_TRUE(lumvex::testing::waitFor([&] { return slow.entered.load(); }));
    LXSetDeviceChangeHandler(nullptr, nullptr);
    slow.cleared = true;
    for (const char* id : {"test.camera.a", "test.camera.b", "test.camera.c"}) ASSERT_TRUE(LXVirtualCameraRemove(id));
    // Anything still on its way would arrive on the change thread before a new handler's first call.
    LXSetDeviceChangeHandler(ChangeLog::handler, &log);
    EXPECT_EQ(toldBeforeMarker(0), std::vector<int32_t>{});
    EXPECT_EQ(slow.late.load(), 0);
    EXPECT_EQ(slow.calls.load(), 1);
}

TEST_F(DeviceChanges, HandlerMayClearItselfAndIsNotCalledAgain) {
    struct Once {
        std::atomic<int> calls{0};
    } once;
    LXSetDeviceChangeHandler(
        [](void* context, int32_t) {
            ++static_cast<Once*>(context)->calls;
            LXSetDeviceChangeHandler(nullptr, nullptr);  // returns at once from inside the handler
        },
        &once);
    ASSERT_TRUE(addCamera("test.camera.a"));
    ASSERT_TRUE(LXVirtualCameraRemove("test.camera.a"));
    ASSERT_TRUE(lumvex::testing::waitFor([&] { return once.calls.load() >= 1; }));
    LXSetDeviceChangeHandler(ChangeLog::handler, &log);
    toldBeforeMarker(0);
    EXPECT_EQ(once.calls.load(), 1);
}

TEST_F(DeviceChanges, ChangesWhileNoHandlerIsSetAreNotToldLater) {
    LXSetDeviceChangeHandler(nullptr, nullptr);
    ASSERT_TRUE(addCamera("test.camera.a"));
    ASSERT_TRUE(LXVirtualCameraSetDefault("test.camera.a"));
    LXSetDeviceChangeHandler(ChangeLog::handler, &log);
    EXPECT_EQ(toldBeforeMarker(0), std::vector<int32_t>{});
}

TEST_F(DeviceChanges, ManyChangesFromManyThreadsAreAllTold) {
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &done] {
            const std::string id = "test.camera.t" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                if (i % 2 == 0 ? addCamera(id.c_str()) : LXVirtualCameraRemove(id.c_str())) ++done;
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(done.load(), kThreads * kEach);
    const auto changes = toldBeforeMarker(kThreads * kEach);
    EXPECT_EQ(changes.size(), size_t{kThreads * kEach});
    for (int32_t c : changes) EXPECT_EQ(c, C);
}

}  // namespace
