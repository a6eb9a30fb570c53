// Handlers that stop, restart or release their own camera while another delivery of the same
// camera waits for the camera's lock: a frame waiting behind a photo handler, a photo waiting
// behind a preview handler, a disconnection racing a release. None of them may hang, and no
// handler runs after the call that ended its session has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "camera_fixture.h"
#include "lumvex.h"
#include "lumvex_virtual.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using lumvex::testing::discoverCamera;
using lumvex::testing::waitFor;

constexpr const char* kBack = "virtual.camera.back";

// Fails the whole run loudly instead of letting a hang sit until the test runner's time-out.
class Watchdog {
public:
    explicit Watchdog(const char* what) : thread_([this, what] {
        if (!waitFor([this] { return done_.load(); }, 20s)) {
            std::fprintf(stderr, "hung: %s\n", what);
            std::_Exit(1);
        }
    }) {}
    ~Watchdog() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

enum class Action { Stop, Restart, Release };

const char* nameOf(Action a) { return a == Action::Stop ? "Stop" : a == Action::Restart ? "Restart" : "Release"; }
// Test output names the action, not its bytes.
void PrintTo(Action a, std::ostream* os) { *os << nameOf(a); }

struct Scene {
    void* camera = nullptr;
    Action action = Action::Stop;
    std::atomic<int> frames{0};
    std::atomic<int> photos{0};
    std::atomic<bool> acted{false};
    std::atomic<bool> actionReturned{false};
    std::atomic<int> framesAfterAction{0};

    void act() {
        switch (action) {
            case Action::Stop: LXMediaDeviceStopRunning(camera); break;
            case Action::Restart: LXMediaDeviceStartRunning(camera, countFrame, this); break;
            case Action::Release: LXReleaseMediaDevice(camera); break;
        }
    }
    static void countFrame(void* context, void*) {
        auto* s = static_cast<Scene*>(context);
        s->frames.fetch_add(1);
        if (s->acted.load() && s->action != Action::Restart) s->framesAfterAction.fetch_add(1);
    }
};

class CameraReentrancy : public ::testing::TestWithParam<Action> {
protected:
    void SetUp() override {
        watchdog_ = std::make_unique<Watchdog>(::testing::UnitTest::GetInstance()->current_test_info()->name());
        LXVirtualHandsetActivate();
        LXVirtualHandsetReset(LXVirtualContentDefault);
        ASSERT_TRUE(LXVirtualCameraSetPhotoDelay(kBack, 0));
        scene_.action = GetParam();
        scene_.camera = discoverCamera(kBack);
        ASSERT_NE(scene_.camera, nullptr);
    }
    void TearDown() override {
        if (scene_.action != Action::Release) {
            LXMediaDeviceStopRunning(scene_.camera);
            LXReleaseMediaDevice(scene_.camera);
        }
        watchdog_.reset();
    }
    std::unique_ptr<Watchdog> watchdog_;  // covers the tear-down too
    Scene scene_;
};

// The photo handler outlasts a frame interval, so a frame waits for the lock when it acts.
TEST_P(CameraReentrancy, APhotoHandlerEndsItsSessionWhileAFrameWaits) {
    LXMediaDeviceStartRunning(scene_.camera, Scene::countFrame, &scene_);
    ASSERT_TRUE(waitFor([&] { return scene_.frames.load() >= 2; }));
    LXCameraDeviceCapturePhoto(
        scene_.camera,
        [](void* context, void* photo) {
            auto* s = static_cast<Scene*>(context);
            std::this_thread::sleep_for(80ms);
            s->acted = true;
            s->act();
            s->photos.fetch_add(1);
            LXReleaseMediaDevice(photo);
        },
        &scene_);
    ASSERT_TRUE(waitFor([&] { return scene_.photos.load() == 1; }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(scene_.framesAfterAction.load(), 0);
    if (scene_.action == Action::Restart) {
        const int before = scene_.frames.load();
        EXPECT_TRUE(waitFor([&] { return scene_.frames.load() > before; })) << "the new session delivers";
    }
}

// The preview handler asks for a photo, lets it arrive (it waits for the lock), then acts.
TEST_P(CameraReentrancy, APreviewHandlerEndsItsSessionWhileAPhotoWaits) {
    struct Once {
        Scene* scene;
        std::atomic<bool> taken{false};
    } once{&scene_};
    LXMediaDeviceStartRunning(
        scene_.camera,
        [](void* context, void*) {
            auto* o = static_cast<Once*>(context);
            if (o->taken.exchange(true)) return;
            LXCameraDeviceCapturePhoto(
                o->scene->camera, [](void* c, void* photo) {
                    static_cast<Scene*>(c)->photos.fetch_add(1);
                    LXReleaseMediaDevice(photo);
                },
                o->scene);
            std::this_thread::sleep_for(30ms);
            o->scene->acted = true;
            o->scene->act();
            o->scene->actionReturned = true;
        },
        &once);
    ASSERT_TRUE(waitFor([&] { return scene_.actionReturned.load(); }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(scene_.photos.load(), 0) << "the photo belonged to the ended session";
}

INSTANTIATE_TEST_SUITE_P(Actions, CameraReentrancy,
                         ::testing::Values(Action::Stop, Action::Restart, Action::Release),
                         [](const auto& p) { return std::string(nameOf(p.param)); });

// A disconnect handler stops the camera on the posting thread while a preview handler, holding the
// camera's lock, releases the camera's last reference: the release must not wait for the notice
// that waits for the camera.
TEST(CameraReentrancyNotices, AReleaseInsideAPreviewHandlerRacesADisconnectHandlerThatStops) {
    LXVirtualHandsetActivate();
    LXVirtualHandsetReset(LXVirtualContentDefault);
    Watchdog watchdog("release racing a disconnection");
    struct Race {
        void* camera = nullptr;
        std::atomic<bool> inPreviewHandler{false};
        std::atomic<bool> stopping{false};
        std::atomic<bool> released{false};
        std::atomic<int> disconnects{0};
    } race;
    race.camera = discoverCamera(kBack);
    ASSERT_NE(race.camera, nullptr);
    LXMediaDeviceSetDisconnectHandler(
        race.camera,
        [](void* context, void* device) {
            auto* r = static_cast<Race*>(context);
            r->disconnects.fetch_add(1);
            waitFor([r] { return r->inPreviewHandler.load(); });
            r->stopping = true;
            LXMediaDeviceStopRunning(device);  // waits for the preview handler's lock
        },
        &race);
    LXMediaDeviceStartRunning(
        race.camera,
        [](void* context, void*) {
            auto* r = static_cast<Race*>(context);
            if (r->inPreviewHandler.exchange(true)) return;
            waitFor([r] { return r->stopping.load(); });
            std::this_thread::sleep_for(20ms);  // the stop is waiting for this lock now
            LXReleaseMediaDevice(r->camera);
            r->released = true;
        },
        &race);
    std::thread poster([] { LXVirtualCameraPostDisconnection(kBack); });
    poster.join();
    EXPECT_TRUE(race.released.load());
    EXPECT_EQ(race.disconnects.load(), 1);
}

}  // namespace
