// Device-change notices on PipeWire: cameras and microphones of a private graph coming and going,
// and its `default` metadata changing, each reach the host's handler once, in order; nothing after
// the handler is cleared; the daemon's end tells each kind once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lumvex.h"
#include "pipewire_graph.h"
#include "test_support.h"

namespace {

using lumvex::testing::PipeWireGraph;
using lumvex::testing::PipeWireGraphEnvironment;

// Without a session manager: the notices are checked one by one, and a session manager would
// change the defaults on its own.
auto* const graphEnvironment = PipeWireGraphEnvironment::install(false);

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

constexpr int32_t C = LXDeviceChangeCameras, M = LXDeviceChangeMicrophones, DC = LXDeviceChangeDefaultCamera,
                  DM = LXDeviceChangeDefaultMicrophone;

class ChangeLog {
public:
    static void handler(void* context, int32_t change) {
        auto* log = static_cast<ChangeLog*>(context);
        std::lock_guard lock(log->mutex_);
        log->changes_.push_back(change);
        log->changed_.notify_all();
    }
    std::vector<int32_t> changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    // Waits until the last change told is a default-microphone change (the marker below).
    bool waitForMarker(size_t atLeast) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return changes_.size() >= atLeast && changes_.back() == DM; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int32_t> changes_;
};

// Moves default.audio.source to a name no node has, which tells exactly one default-microphone
// change, after every change made before it.
int marker = 0;
bool setMarker() { return graph().setMetadata("default.audio.source", "{\"name\":\"marker." + std::to_string(++marker) + "\"}"); }

class PipeWireDeviceChanges : public ::testing::Test {
protected:
    void TearDown() override {
        LXSetDeviceChangeHandler(nullptr, nullptr);
        graph().stopProducers();
    }
    // The changes told up to and without the marker.
    std::vector<int32_t> changesUntilMarker(ChangeLog& log) {
        const size_t before = log.changes().size();
        EXPECT_TRUE(setMarker());
        EXPECT_TRUE(log.waitForMarker(before + 1));
        auto changes = log.changes();
        changes.pop_back();
        return changes;
    }
};

TEST_F(PipeWireDeviceChanges, PlugUnplugAndDefaultsAreEachToldOnceInOrder) {
    ChangeLog log;
    LXSetDeviceChangeHandler(ChangeLog::handler, &log);  // connects: no discovery needed
    auto camera = graph().startCamera({"--name", "test.cam", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    ASSERT_TRUE(graph().setMetadata("default.video.source", R"({"name":"test.cam"})"));
    auto microphone = graph().startMicrophone({"--name", "test.mic"});
    ASSERT_TRUE(microphone) << graph().error();
    ASSERT_TRUE(graph().setMetadata("default.audio.source", R"({"name":"test.mic"})"));
    // The same value again is no change.
    ASSERT_TRUE(graph().setMetadata("default.video.source", R"({"name":"test.cam"})"));
    ASSERT_TRUE(graph().unplug(camera));
    ASSERT_TRUE(graph().clearMetadata("default.video.source"));
    ASSERT_TRUE(graph().stop(microphone));
    EXPECT_EQ(changesUntilMarker(log), (std::vector<int32_t>{C, DC, M, DM, C, DC, M}));
}

TEST_F(PipeWireDeviceChanges, NothingIsToldAfterClearingNorChangesMadeMeanwhile) {
    ChangeLog first;
    LXSetDeviceChangeHandler(ChangeLog::handler, &first);
    auto camera = graph().startCamera({"--name", "test.cam", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    EXPECT_EQ(changesUntilMarker(first), std::vector<int32_t>{C});
    LXSetDeviceChangeHandler(nullptr, nullptr);
    const auto toldBeforeClearing = first.changes();
    ASSERT_TRUE(graph().unplug(camera));
    auto microphone = graph().startMicrophone({"--name", "test.mic"});
    ASSERT_TRUE(microphone) << graph().error();
    // A discovery brings the library's view up to date with the daemon: both changes have reached it
    // (with no handler set) before the next handler is.
    int cameras = -1;
    int32_t microphones = -1;
    LXGetCameraDevices(nullptr, 0, &cameras);
    LXGetAudioDevices(nullptr, 0, &microphones);
    EXPECT_EQ(cameras, 0);
    EXPECT_EQ(microphones, 1);
    ChangeLog second;
    LXSetDeviceChangeHandler(ChangeLog::handler, &second);
    EXPECT_EQ(changesUntilMarker(second), std::vector<int32_t>{});
    EXPECT_EQ(first.changes(), toldBeforeClearing);
}

TEST_F(PipeWireDeviceChanges, TheDaemonsEndTellsEachKindThatHadADeviceOnce) {
    ChangeLog log;
    auto camera = graph().startCamera({"--name", "test.cam", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    auto microphone = graph().startMicrophone({"--name", "test.mic"});
    ASSERT_TRUE(microphone) << graph().error();
    LXSetDeviceChangeHandler(ChangeLog::handler, &log);  // the devices were there before: no change
    EXPECT_EQ(changesUntilMarker(log), std::vector<int32_t>{});
    const size_t before = log.changes().size();
    graph().killDaemon();
    // Nothing can mark the end now: the two changes are waited for, then nothing else may follow.
    ASSERT_TRUE(lumvex::testing::waitFor([&] { return log.changes().size() >= before + 2; }));
    auto changes = log.changes();
    EXPECT_EQ(std::vector<int32_t>(changes.begin() + static_cast<long>(before), changes.end()),
              (std::vector<int32_t>{C, M}));
    ASSERT_TRUE(graph().restartDaemon()) << graph().error();
}

}  // namespace
