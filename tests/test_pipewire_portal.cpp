// The camera portal inside a sandbox (LUMVEX_SANDBOX=flatpak): a private session bus, the project's
// test portal, and a private PipeWire graph whose socket the portal hands over. Access is
// process-wide state, so every test runs in a process of its own (ctest runs each so); a second
// test in one process is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "discovered_cameras.h"
#include "lumvex.h"
#include "pipewire_graph.h"
#include "session_bus.h"
#include "test_camera_pattern.h"
#include "test_support.h"

namespace {

using lumvex::testing::LogCapture;
using lumvex::testing::PipeWireGraph;
using lumvex::testing::PipeWireGraphEnvironment;
using lumvex::testing::SessionBus;
using lumvex::testing::TestPortal;
using lumvex::testing::waitFor;
namespace pattern = lumvex::testing::pattern;
using Cameras = lumvex::testing::DiscoveredCameras;

// Runs the library as a sandboxed process, where camera access is decided by a portal on a private
// session bus and frames come over a PipeWire connection the portal hands out. The Sandboxed
// fixture sets the environment first, and each test then starts as much of the bus and portal as
// it needs before its first library call. Permission answers arrive through a C callback into an
// Answers object, which the test waits on. What the portal prints shows which requests reached it,
// and the captured log shows what the library told the user. Later tests stream frames through the
// handed-over connection, cut it, and check that microphones are judged apart from cameras.
auto* const graphEnvironment = PipeWireGraphEnvironment::install();  // with WirePlumber, as desktops run

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

// The answers a permission handler got.
struct Answers {
    // Guards statuses, which the test reads while an answer may be arriving on another thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> statuses;
    // Static so that it can be passed as a plain function pointer, with the Answers object as its
    // context. That object has to outlive the request it was given to.
    static void handler(void* context, int32_t status) {
        auto* a = static_cast<Answers*>(context);
        std::lock_guard lock(a->mutex);
        a->statuses.push_back(status);
        a->changed.notify_all();
    }
    // Waits until at least n answers are in and returns false at the timeout. The predicate is
    // tested before sleeping, so an answer that came before the call is not missed. Ten seconds is
    // far above the 300 ms portal timeout, so even an unanswered request ends well inside it.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return statuses.size() >= n; });
    }
    // Returns a copy, so the caller can compare it after the lock is gone.
    std::vector<int32_t> all() {
        std::lock_guard lock(mutex);
        return statuses;
    }
};

// Sets the process up as sandboxed before the library's platform is made: the first test of the
// process only.
class Sandboxed : public ::testing::Test {
protected:
    // No library call may come before this: the variables set here have to be in place when the
    // platform is made.
    void SetUp() override {
        static std::atomic<int> tests{0};
        // The counter is read before it is raised: the first test sees 0 and runs, the second sees
        // 1 and is skipped before it touches the folder or the environment.
        if (tests++ > 0) GTEST_SKIP() << "run each sandbox test in a process of its own (ctest does)";
        folder = graph().runtimeDir() + "/portal-" + std::to_string(getpid());
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        setenv("LUMVEX_SANDBOX", "flatpak", 1);
        // In milliseconds. The late answers of 150 and 200 ms stay below it, while a portal that
        // never answers runs into it.
        setenv("LUMVEX_PORTAL_TIMEOUT", "300", 1);
    }
    void TearDown() override {
        // The portal is a client of the bus, so it goes first and does not see its bus vanish.
        portal.stop();
        bus.stop();
        graph().stopProducers();
    }
    // Starts the bus and, unless portalArgs is null, the portal with them.
    void startBus() {
        ASSERT_TRUE(bus.start(folder)) << bus.error();
        // The address is known once the bus has started, and it must be set before the test's
        // first library call looks for a session bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    }
    void startPortal(const std::vector<std::string>& args) {
        startBus();
        // The portal is given the private graph's socket, so a connection it hands over leads to
        // the test's cameras and not to the desktop's.
        ASSERT_TRUE(portal.start(bus, graph().runtimeDir() + "/pipewire-0", args)) << portal.error();
    }
    std::string folder;
    SessionBus bus;
    TestPortal portal;
    LogCapture logs;
};

// ---- the portal's answers -----------------------------------------------------------------------

struct AnswerCase {
    // Becomes part of the test's name, so it may hold nothing but letters, digits and underscores.
    const char* name;
    std::vector<std::string> portalArgs;
    int32_t told;          // what the handler gets
    int32_t statusAfter;   // what LXCheckPermissions reads after it
    const char* logLine;   // a line that must be logged once, or null
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class PortalAnswers : public Sandboxed, public ::testing::WithParamInterface<AnswerCase> {};

// Makes two requests in one process: the first gets the case's answer, the second gets a grant
// whatever the first one got. A refusal or a timeout must therefore not stick.
TEST_P(PortalAnswers, ReachTheHandlerOnceAndSetTheStatus) {
    const AnswerCase& c = GetParam();
    startPortal(c.portalArgs);
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusNotDetermined);
    {
        Cameras before;  // not determined: no camera yet
        EXPECT_TRUE(before.handles.empty());
    }
    // Cameras a grant makes visible reach a device-change handler as cameras plugged in, once.
    static std::atomic<int> cameraChanges;
    // The handler is a lambda without captures and gets a null context, so the counter it raises
    // is static, and is set to zero here.
    cameraChanges = 0;
    LXSetDeviceChangeHandler(
        [](void*, int32_t change) {
            if (change == LXDeviceChangeCameras) cameraChanges.fetch_add(1);
        },
        nullptr);
    // Polls for up to 200 x 10 ms = 2 s until the expected count is reached, then waits 50 ms more
    // so that a surplus notice would show. With 0 expected the loop ends at once and just the 50
    // ms remain.
    auto changesSettle = [](int expected) {
        for (int i = 0; i < 200 && cameraChanges.load() < expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return cameraChanges.load();
    };
    // True for "granted" and "late". In the other cases the cameras become visible with the second
    // request, so no change may be told yet.
    const bool grantedFirst = c.statusAfter == LXPermissionStatusAuthorized;
    Answers answers;
    LXRequestPermissions(LXPermissionTypeCamera, Answers::handler, &answers);
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(portal.waitForLine("access 1"));
    // For "never" this differs from what the handler got: the handler is told Denied, but the
    // status stays NotDetermined because nobody decided.
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), c.statusAfter);
    EXPECT_EQ(changesSettle(grantedFirst ? 1 : 0), grantedFirst ? 1 : 0);
    if (c.logLine != nullptr) {
        EXPECT_EQ(logs.count(c.logLine), 1);
    }
    // The portal is asked again by the next request, and only that request's handler hears of it.
    portal.send("answer grant");
    // A separate object for the second request: if the first handler were called again, its own
    // list would grow to two entries.
    Answers second;
    LXRequestPermissions(LXPermissionTypeCamera, Answers::handler, &second);
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_TRUE(portal.waitForLine("access 2"));
    EXPECT_EQ(second.all(), std::vector<int32_t>{LXPermissionStatusAuthorized});
    // Read after the second answer has arrived, so it also shows that the first handler was not
    // called again.
    EXPECT_EQ(answers.all(), std::vector<int32_t>{c.told});
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusAuthorized);
    // A grant that makes nothing new visible tells nothing.
    EXPECT_EQ(changesSettle(1), 1);
    // Taken off before the fixture stops the portal and the producers, whose going could be told
    // as further changes.
    LXSetDeviceChangeHandler(nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PortalAnswers,
    ::testing::Values(
        AnswerCase{"granted", {"--answer", "grant"}, LXPermissionStatusAuthorized, LXPermissionStatusAuthorized,
                   nullptr},
        AnswerCase{"refused", {"--answer", "deny"}, LXPermissionStatusDenied, LXPermissionStatusDenied, nullptr},
        AnswerCase{"cancelled", {"--answer", "cancel"}, LXPermissionStatusDenied, LXPermissionStatusDenied, nullptr},
        AnswerCase{"late", {"--answer", "late", "150"}, LXPermissionStatusAuthorized, LXPermissionStatusAuthorized,
                   nullptr},
        // The request times out (LUMVEX_PORTAL_TIMEOUT=300 here): refused, and still undecided.
        AnswerCase{"never", {"--answer", "never"}, LXPermissionStatusDenied, LXPermissionStatusNotDetermined,
                   "Lumvex Error: The camera portal did not answer the camera request within 300 ms"}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) { return std::string(param.param.name); });

TEST_F(Sandboxed, ARequestReturnsBeforeALateAnswer) {
    startPortal({"--answer", "late", "200"});
    Answers answers;
    LXRequestPermissions(LXPermissionTypeCamera, Answers::handler, &answers);
    // The portal holds its answer for 200 ms, so an empty list straight after the call shows that
    // the request does not block until the answer.
    EXPECT_TRUE(answers.all().empty());
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.all(), std::vector<int32_t>{LXPermissionStatusAuthorized});
}

TEST_F(Sandboxed, ANullHandlerDropsTheAnswer) {
    startPortal({"--answer", "grant"});
    LXRequestPermissions(LXPermissionTypeCamera, nullptr, nullptr);
    // With no handler there is nothing of the library's to wait on, so the portal's own output
    // marks the answer. The library may still be handling it then, which is why the status is
    // polled below.
    ASSERT_TRUE(portal.waitForLine("response 0"));
    EXPECT_TRUE(waitFor([] { return LXCheckPermissions(LXPermissionTypeCamera) == LXPermissionStatusAuthorized; }));
}

// ---- a portal that cannot be reached ------------------------------------------------------------

enum class Reach { NoBus, SilentBus, NoPortal, NoCamera };

struct ReachCase {
    const char* name;
    Reach reach;
    const char* logLine;
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class UnreachablePortal : public Sandboxed, public ::testing::WithParamInterface<ReachCase> {
protected:
    // Closes the listening socket if the case opened one; -1 means it did not. The base class
    // still has to stop the bus and the portal.
    void TearDown() override {
        if (silent >= 0) close(silent);
        Sandboxed::TearDown();
    }
    // Kept by the fixture so that it stays open for the whole test: closed early, it would refuse
    // connections instead of staying silent.
    int silent = -1;
};

// Each case breaks the way to a camera at a later point: no socket, a bus that is mute, a bus
// without a portal, a portal without a camera. The outcome for the host is the same, and the log
// line tells them apart.
TEST_P(UnreachablePortal, IsRestrictedWithOneLineThatSaysWhy) {
    const ReachCase& c = GetParam();
    switch (c.reach) {
        case Reach::NoBus:
            // Nothing creates this path in the test's new folder, so connecting to it fails.
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder + "/no-bus").c_str(), 1);
            break;
        case Reach::SilentBus: {
            // A socket that takes connections and never says a word.
            silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = folder + "/silent";
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            // No accept follows. The kernel completes connections into the backlog, so a client
            // connects well and then waits for a reply that does not come.
            ASSERT_EQ(listen(silent, 8), 0);
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
            break;
        }
        case Reach::NoPortal: startBus(); break;
        case Reach::NoCamera: startPortal({"--absent"}); break;
    }
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusRestricted);
    // Asked twice on purpose: the answer must hold, and the line counted below must not be logged
    // again.
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusRestricted);
    Answers answers;
    LXRequestPermissions(LXPermissionTypeCamera, Answers::handler, &answers);
    // Restricted access must still answer the handler, or a host waiting for it would hang.
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.all(), std::vector<int32_t>{LXPermissionStatusDenied});
    Cameras cameras;
    EXPECT_TRUE(cameras.handles.empty());
    EXPECT_EQ(logs.count(c.logLine), 1);
    // Counts by the shared beginning, so a second line with a different reason would be noticed
    // too.
    EXPECT_EQ(logs.countContaining("The camera portal"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Reach, UnreachablePortal,
    ::testing::Values(
        ReachCase{"NoBus", Reach::NoBus,
                  "Lumvex: The camera portal is not available (no session bus): camera access is restricted"},
        ReachCase{"SilentBus", Reach::SilentBus,
                  "Lumvex: The camera portal is not available (the session bus does not answer): camera access "
                  "is restricted"},
        ReachCase{"NoPortal", Reach::NoPortal,
                  "Lumvex: The camera portal is not available (no camera portal on the session bus): camera "
                  "access is restricted"},
        ReachCase{"NoCamera", Reach::NoCamera,
                  "Lumvex: The camera portal reports no camera: camera access is restricted"}),
    [](const ::testing::TestParamInfo<ReachCase>& param) { return std::string(param.param.name); });

// ---- streaming through the portal's connection ---------------------------------------------------

struct FrameCheck {
    std::atomic<int> frames{0}, bad{0};
    // Checks the planes for null before reading them, and counts the frame last: once the test
    // sees 10 frames, the verdict on each of those 10 is already in bad.
    static void handler(void* context, void* image) {
        auto* f = static_cast<FrameCheck*>(context);
        const int width = LXCameraImageWidth(image), height = LXCameraImageHeight(image);
        const uint8_t* luma = LXCameraImagePlaneData(image, 0);
        const uint8_t* chroma = LXCameraImagePlaneData(image, 1);
        std::string why;
        // The test camera states no colour range: NV12 counts as video range, as webcams send it.
        const bool ok = LXCameraImageFormat(image) == LXImageFormatYCbCr420VideoRange && width == 640 && height == 480 &&
                        luma != nullptr && chroma != nullptr &&
                        pattern::lumaMatches(luma, LXCameraImagePlaneRowStride(image, 0), width, height, 0, &why) &&
                        pattern::nv12ChromaMatches(chroma, LXCameraImagePlaneRowStride(image, 1), width, height, 0,
                                                   &why);
        if (!ok) ++f->bad;
        ++f->frames;
    }
};

// Counts disconnect notices. The count is atomic because the test polls it while a notice may be
// coming in.
struct Disconnections {
    std::atomic<int> calls{0};
    static void handler(void* context, void*) { ++static_cast<Disconnections*>(context)->calls; }
};

TEST_F(Sandboxed, CamerasStreamThroughThePortalsConnectionUntilItDies) {
    startPortal({"--answer", "grant"});
    auto producer = graph().startCamera({"--name", "test.cam", "--mode", "nv12:640x480@30"});
    ASSERT_TRUE(producer) << graph().error();
    Answers answers;
    LXRequestPermissions(LXPermissionTypeCamera, Answers::handler, &answers);
    ASSERT_TRUE(answers.waitFor(1));
    ASSERT_EQ(answers.all(), std::vector<int32_t>{LXPermissionStatusAuthorized});

    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    EXPECT_TRUE(portal.waitForLine("remote 1"));  // the cameras' connection is the portal's
    FrameCheck frames;
    Disconnections disconnections;
    LXMediaDeviceSetDisconnectHandler(camera, Disconnections::handler, &disconnections);
    // The disconnect handler was set before this, so a connection lost right after the start would
    // be counted too.
    ASSERT_EQ(LXMediaDeviceStartRunning(camera, FrameCheck::handler, &frames), LXStatusOk);
    ASSERT_TRUE(LXMediaDeviceIsRunning(camera));
    ASSERT_TRUE(waitFor([&] { return frames.frames.load() >= 10; }));
    EXPECT_EQ(frames.bad.load(), 0);

    // The portal's connection dies mid-stream: one disconnection, the session ends.
    portal.send("drop");
    // Waits until the portal says it has cut the connection, so a failure below is the library's
    // and not a slow portal's.
    ASSERT_TRUE(portal.waitForLine("dropped"));
    ASSERT_TRUE(waitFor([&] { return disconnections.calls.load() >= 1; }));
    // Polled by itself, since the notice may arrive shortly before the camera reads as stopped.
    EXPECT_TRUE(waitFor([&] { return !LXMediaDeviceIsRunning(camera); }));
    LXMediaDeviceStopRunning(camera);
    // Leaves time for a second notice, which the stop after the loss could wrongly cause.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(disconnections.calls.load(), 1);

    // The next discovery asks the portal for a new connection.
    Cameras again;
    EXPECT_NE(again.find("test.cam"), nullptr);
    // A second hand-over in the portal's output proves that the dead connection was not used
    // again.
    EXPECT_TRUE(portal.waitForLine("remote 2"));
}

// ---- microphones inside a sandbox ----------------------------------------------------------------

int microphoneCount() {
    int32_t count = 0;
    void* found[16];
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns int.
    EXPECT_EQ(LXGetAudioDevices(found, 16, &count), LXStatusOk);
    for (int32_t i = 0; i < count; ++i) LXReleaseMediaDevice(found[i]);
    return count;
}

// Microphones go straight to PipeWire's socket without asking the portal, so they are authorized
// while the camera is still undecided.
TEST_F(Sandboxed, MicrophonesUsePipeWiresSocketWhereTheSandboxExposesIt) {
    startPortal({"--answer", "grant"});
    auto microphone = graph().startMicrophone({"--name", "test.mic"});
    ASSERT_TRUE(microphone) << graph().error();
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeMicrophone), LXPermissionStatusAuthorized);
    EXPECT_EQ(microphoneCount(), 1);
    // The camera's access is the portal's all the same.
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusNotDetermined);
}

TEST_F(Sandboxed, WithoutPipeWiresSocketMicrophonesAreRestrictedAndCamerasStillWork) {
    startPortal({"--answer", "grant"});
    auto producer = graph().startCamera({"--name", "test.cam", "--mode", "nv12:640x480@30"});
    ASSERT_TRUE(producer) << graph().error();
    // Points direct connections at a path that does not exist. The camera is not affected, as the
    // portal passes on a connection that is already open. It must be set before the first
    // permission check below.
    setenv("PIPEWIRE_REMOTE", (folder + "/no-pipewire").c_str(), 1);  // the socket is not in the sandbox
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeMicrophone), LXPermissionStatusRestricted);
    EXPECT_EQ(microphoneCount(), 0);
    // The permission check and the discovery both meet the missing socket, yet the advice is
    // logged once.
    EXPECT_EQ(logs.countContaining("Lumvex: Microphones in a Flatpak sandbox need PipeWire's socket"), 1);
    EXPECT_EQ(logs.countContaining("--filesystem=xdg-run/pipewire-0"), 1);
    Answers answers;
    LXRequestPermissions(LXPermissionTypeCamera, Answers::handler, &answers);
    ASSERT_TRUE(answers.waitFor(1));
    Cameras cameras;
    EXPECT_NE(cameras.find("test.cam"), nullptr);
}

}  // namespace
