// Camera streaming through the C interface on the virtual handset: start and its failures, frame
// delivery, stop, the guarantees around handlers, the platform's notices and sessions it ends.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "camera_fixture.h"

namespace {

using namespace lumvex::testing;
using namespace std::chrono_literals;

// Both lines are spelled out in full with the back camera's id, so a change of wording in the
// library has to be repeated here.
const std::string kStarted = "Lumvex: CameraDevice virtual.camera.back started preview";
const std::string kStopped = "Lumvex: CameraDevice virtual.camera.back stopped preview";

// A handler that must not run: it counts, and the test fails on any count.
void countingHandler(void* context, void*) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

// Tests here that release the camera themselves take it from discoverCamera(). The others take it
// from camera() and leave the release out of the test body.
class CameraStreaming : public CameraFixture {};

// Pairs a failure to inject with the exact log line that the start must then write.
struct StartFailure {
    LXVirtualFailure failure;
    const char* line;
};

// Each round injects one failure, starts, checks that only the matching line was logged, then
// clears the failure and proves that the same camera handle can still stream.
TEST_F(CameraStreaming, EveryStartFailureLogsItsLineAndLeavesTheCameraStopped) {
    const StartFailure cases[] = {
        {LXVirtualFailureDeviceInput,
         "Lumvex Error: CameraDevice virtual.camera.back failed to create device input with error: Camera is busy"},
        {LXVirtualFailureSessionInput, "Lumvex Error: CameraDevice virtual.camera.back failed to setup device input"},
        {LXVirtualFailureSessionPreviewOutput,
         "Lumvex Error: CameraDevice virtual.camera.back failed to setup preview capture"},
        {LXVirtualFailureSessionPhotoOutput,
         "Lumvex Error: CameraDevice virtual.camera.back failed to setup photo capture"},
    };
    for (const StartFailure& c : cases) {
        SCOPED_TRACE(c.line);
        void* back = camera(kBack);
        LogCapture log;
        // The same message is set in all four rounds, but only the device input line is expected
        // to carry it. The other three steps log a fixed text without a reason.
        ASSERT_TRUE(LXVirtualFailureSet(kBack, c.failure, "Camera is busy"));
        // Read anew in each round, because the successful start at the end of the round before
        // adds to this count.
        const uint64_t sessions = statistics(kBack).sessionsStarted;
        std::atomic<int> calls{0};
        // The status is LXStatusOk even though the start fails. A caller learns of the failure
        // from LXMediaDeviceIsRunning() and the log, not from the return value.
        EXPECT_EQ(LXMediaDeviceStartRunning(back, countingHandler, &calls), LXStatusOk);
        EXPECT_FALSE(LXMediaDeviceIsRunning(back));
        EXPECT_EQ(log.count(c.line), 1);
        EXPECT_EQ(log.countContaining("started preview"), 0);
        EXPECT_EQ(statistics(kBack).sessionsStarted, sessions);
        // Stopped or prepared, a stop does nothing and logs nothing.
        EXPECT_EQ(LXMediaDeviceStopRunning(back), LXStatusOk);
        // One line in total means that the failure line is the only output, so neither the start
        // nor the stop added anything.
        EXPECT_EQ(log.lines().size(), 1u);

        // Once the failure is gone, the next start runs on a new session.
        ASSERT_TRUE(LXVirtualFailureClear(kBack, c.failure));
        // The recorder lives for one round only, so the session that writes to it has to be
        // stopped before the round ends.
        FrameRecorder frames;
        LXMediaDeviceStartRunning(back, FrameRecorder::handler, &frames);
        EXPECT_TRUE(LXMediaDeviceIsRunning(back));
        EXPECT_TRUE(frames.waitForFrames(2));
        LXMediaDeviceStopRunning(back);
        // Checked after the good session as well: the handler given to the failed start must not
        // be picked up by a later one.
        EXPECT_EQ(calls.load(), 0);
    }
}

TEST_F(CameraStreaming, AFailedStartOnARunningCameraEndsThePreviousSession) {
    void* back = camera(kBack);
    FrameRecorder first;
    LXMediaDeviceStartRunning(back, FrameRecorder::handler, &first);
    ASSERT_TRUE(first.waitForFrames(2));

    // Whichever step fails, the previous session was stopped first: its handler is not called again
    // (a host may free its context once the start returns) and the camera reads not running.
    for (LXVirtualFailure failure : {LXVirtualFailureDeviceInput, LXVirtualFailureSessionInput}) {
        SCOPED_TRACE(failure);
        // A fresh recorder and a fresh good session for each failure. In the first round this
        // start replaces the session of the recorder above; in the second it begins on a camera
        // that the failed start left stopped.
        FrameRecorder previous;
        ASSERT_TRUE(LXVirtualFailureClear(kBack, LXVirtualFailureDeviceInput));
        LXMediaDeviceStartRunning(back, FrameRecorder::handler, &previous);
        ASSERT_TRUE(previous.waitForFrames(2));
        ASSERT_TRUE(LXVirtualFailureSet(kBack, failure, nullptr));
        std::atomic<int> calls{0};
        LXMediaDeviceStartRunning(back, countingHandler, &calls);
        // Taken right after the failed start returns. From here the count must stand still, and
        // the 150 ms wait spans about four frame intervals at 30 fps, so a surviving session would
        // show.
        const size_t seen = previous.count();
        EXPECT_FALSE(LXMediaDeviceIsRunning(back));
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(previous.count(), seen);
        EXPECT_EQ(calls.load(), 0);
        ASSERT_TRUE(LXVirtualFailureClear(kBack, failure));
    }
}

TEST_F(CameraStreaming, AStartOnAnUnpluggedCameraEndsThePreviousSession) {
    void* back = camera(kBack);
    FrameRecorder first;
    LXMediaDeviceStartRunning(back, FrameRecorder::handler, &first);
    ASSERT_TRUE(first.waitForFrames(2));
    LogCapture log;
    // The camera goes while its session is running, so the next start has an old session to end
    // and no device to open.
    ASSERT_TRUE(LXVirtualCameraRemove(kBack));
    std::atomic<int> calls{0};
    LXMediaDeviceStartRunning(back, countingHandler, &calls);
    // Read after the start and not after the removal: the promise under test begins when the start
    // returns, so frames that arrive in between do no harm.
    const size_t seen = first.count();
    // Only the start of the message is matched, which leaves the platform's own error text out of
    // the test.
    EXPECT_EQ(log.countContaining("failed to create device input"), 1);
    EXPECT_FALSE(LXMediaDeviceIsRunning(back));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(first.count(), seen);
    EXPECT_EQ(calls.load(), 0);
}

// Nanoseconds on the monotonic clock, which the tests compare directly with lastDeliveryTime. The
// seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2000000005.
uint64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Uses EXPECT because ASSERT can only return from a void function. If the call fails, the test is
// marked failed and goes on with the zeros set here.
LXStreamStatistics streamStatistics(void* device) {
    LXStreamStatistics s{};
    EXPECT_TRUE(LXMediaDeviceGetStreamStatistics(device, &s));
    return s;
}

// A handler slower than the frame interval: every other frame or so falls due while it still runs.
struct OverlongHandler {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> lastCallTime{0};
    std::atomic<bool> imageRefused{false};
    static void handler(void* context, void* image) {
        auto* self = static_cast<OverlongHandler*>(context);
        // Taken on entry, before the sleep, so that it lies close behind the delivery time the
        // library records for the same frame.
        self->lastCallTime.store(monotonicNow());
        LXStreamStatistics s{};
        if (!LXMediaDeviceGetStreamStatistics(image, &s)) self->imageRefused.store(true);  // an image is no device
        std::this_thread::sleep_for(45ms);
        // Counted after the sleep, so calls holds finished calls. Once a stop has waited for the
        // running call, the number is final and can be compared with delivered.
        self->calls.fetch_add(1);
    }
};

TEST_F(CameraStreaming, StreamStatisticsCountDeliveredAndDroppedFramesOfTheSession) {
    void* back = camera(kBack);
    // The platform's counters are compared as differences from this snapshot, so whatever they
    // held before this session does not matter.
    const LXVirtualCameraStatistics before = statistics(kBack);
    const uint64_t started = monotonicNow();
    OverlongHandler slow;
    LXMediaDeviceStartRunning(back, OverlongHandler::handler, &slow);
    // With frames due at 0, 33, 67 and 100 ms and 45 ms spent on each, the frames at 0 and 67 are
    // handled and those at 33 and 100 are dropped. Eight finished calls therefore leave about
    // seven drops, well above the three asked for below.
    ASSERT_TRUE(waitFor([&] { return slow.calls.load() >= 8; }));
    LXMediaDeviceStopRunning(back);
    const LXVirtualCameraStatistics after = statistics(kBack);
    const LXStreamStatistics s = streamStatistics(back);
    EXPECT_TRUE(slow.imageRefused.load());
    EXPECT_EQ(s.delivered, slow.calls.load());
    // 45 ms a frame at 30 fps: frames fall due while the previous one is handled. The platform's
    // count may include one dropped while the stop ended the session.
    EXPECT_GE(s.dropped, 3u);
    EXPECT_LE(s.dropped, after.framesDropped - before.framesDropped);
    // An upper bound and not an equality: a frame the sensor produced around the stop may be in
    // neither of the session's counts.
    EXPECT_LE(s.delivered + s.dropped, after.framesProduced - before.framesProduced);
    EXPECT_GE(s.lastDeliveryTime, started);
    // The library stamps the delivery before it calls the handler, so its time may not be later
    // than the handler's own. The next check allows a gap of at most 5 ms between the two.
    EXPECT_LE(s.lastDeliveryTime, slow.lastCallTime.load());
    EXPECT_GE(s.lastDeliveryTime + 5000000u, slow.lastCallTime.load());

    // Stopped, the last session's counts stay.
    std::this_thread::sleep_for(60ms);
    const LXStreamStatistics later = streamStatistics(back);
    EXPECT_EQ(later.delivered, s.delivered);
    EXPECT_EQ(later.dropped, s.dropped);
    EXPECT_EQ(later.lastDeliveryTime, s.lastDeliveryTime);

    // A start begins a new session, also one that fails.
    ASSERT_TRUE(LXVirtualFailureSet(kBack, LXVirtualFailureDeviceInput, nullptr));
    // This start fails, so no frame arrives to reset anything: the zeros below show that the start
    // itself clears the counts, before it knows whether it will succeed.
    LXMediaDeviceStartRunning(back, OverlongHandler::handler, &slow);
    const LXStreamStatistics fresh = streamStatistics(back);
    EXPECT_EQ(fresh.delivered, 0u);
    EXPECT_EQ(fresh.dropped, 0u);
    EXPECT_EQ(fresh.lastDeliveryTime, 0u);
}

// A second thread polls the statistics while frames are delivered and across the stop, which makes
// the test useful under a thread sanitizer as well as for the counts.
TEST_F(CameraStreaming, AQuickHandlerIsCountedFrameByFrameAndTheCountsReadFromAnyThread) {
    void* back = camera(kBack);
    const uint64_t droppedBefore = statistics(kBack).framesDropped;
    FrameRecorder frames;
    LXMediaDeviceStartRunning(back, FrameRecorder::handler, &frames);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint64_t last = 0;
        while (!done.load()) {
            const uint64_t delivered = streamStatistics(back).delivered;
            EXPECT_GE(delivered, last);  // never goes back within a session
            last = delivered;
            std::this_thread::sleep_for(200us);
        }
    });
    ASSERT_TRUE(frames.waitForFrames(10));
    LXMediaDeviceStopRunning(back);
    // Set only after the stop has returned, so the reader also polls while the session ends and
    // must not see the count fall then.
    done.store(true);
    reader.join();
    const LXStreamStatistics s = streamStatistics(back);
    // The recorder saw one call for each delivered frame. The equality holds because the stop has
    // returned and no further call can change either side.
    EXPECT_EQ(s.delivered, frames.count());
    // Normally none; a loaded machine may stall the delivery thread past a frame.
    EXPECT_LE(s.dropped, statistics(kBack).framesDropped - droppedBefore);
}

TEST_F(CameraStreaming, StartStopStartRunsANewSessionOnANewQueue) {
    void* back = camera(kBack);
    LogCapture log;
    // One recorder for each session, so that a late frame of the first session would show up as
    // growth in its own recorder.
    FrameRecorder first, second;
    LXMediaDeviceStartRunning(back, FrameRecorder::handler, &first);
    EXPECT_TRUE(LXMediaDeviceIsRunning(back));
    ASSERT_TRUE(first.waitForFrames(3));
    LXMediaDeviceStopRunning(back);
    EXPECT_FALSE(LXMediaDeviceIsRunning(back));
    const size_t firstCount = first.count();
    LXMediaDeviceStopRunning(back);  // a second stop does nothing

    LXMediaDeviceStartRunning(back, FrameRecorder::handler, &second);
    ASSERT_TRUE(second.waitForFrames(3));
    LXMediaDeviceStopRunning(back);
    EXPECT_EQ(first.count(), firstCount);

    // Two starts and three stops give two lines of each kind, because the stop on a camera already
    // stopped logs nothing.
    EXPECT_EQ(log.count(kStarted), 2);
    EXPECT_EQ(log.count(kStopped), 2);
    auto a = first.frames(), b = second.frames();
    EXPECT_NE(a.front().thread, b.front().thread);
    // The name is 15 characters long, the most that Linux keeps for a thread.
    EXPECT_EQ(a.front().threadName, "Lumvex Camera T");
    EXPECT_EQ(b.front().threadName, "Lumvex Camera T");
    // Frames of one session arrive on one thread, in order, frame indexes counting from 0.
    for (const auto& frames : {a, b}) {
        for (size_t i = 1; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].thread, frames[0].thread);
            // Indexes must rise but need not be consecutive, since a dropped frame leaves a gap.
            EXPECT_GT(frames[i].frameIndex, frames[i - 1].frameIndex);
            EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
        }
    }
    // Shows that the index begins again with the new session. If the first session ended at index
    // 2 and counting went on, the second would begin at 3 or later, and 3 < 3 fails.
    EXPECT_LT(b.front().frameIndex, a.back().frameIndex + 1);
}

// A camera with no stated position is expected to behave like a back camera: only the front
// position turns mirroring off.
TEST_F(CameraStreaming, BackAndUnspecifiedCamerasMirrorFrontCamerasDoNot) {
    const LXVirtualCameraFormat format = lumvex::testing::simpleFormat(640, 480);
    LXVirtualCameraDescription external = lumvex::testing::simpleCamera(
        "virtual.camera.unspecified", "Unspecified Camera", LXVirtualCameraPositionUnspecified, &format);
    ASSERT_TRUE(LXVirtualCameraAdd(&external));

    const std::pair<const char*, bool> cases[] = {{kBack, true}, {kFront, false}, {"virtual.camera.unspecified", true}};
    for (const auto& [id, mirrored] : cases) {
        SCOPED_TRACE(id);
        void* c = camera(id);
        FrameRecorder frames;
        LXMediaDeviceStartRunning(c, FrameRecorder::handler, &frames);
        ASSERT_TRUE(frames.waitForFrames(1));
        LXMediaDeviceStopRunning(c);
        for (const auto& f : frames.frames()) EXPECT_EQ(f.mirrored, mirrored);
    }
}

TEST_F(CameraStreaming, FramesAreThePoolsBuffersAndStreamingAllocatesNothing) {
    void* back = camera(kBack);
    // Taken before the start, so the difference below is what this session allocated for its pool:
    // three buffers with two planes each make six.
    const uint64_t before = statistics(kBack).pixelBufferAllocations;
    FrameRecorder frames;
    LXMediaDeviceStartRunning(back, FrameRecorder::handler, &frames);
    ASSERT_TRUE(frames.waitForFrames(1));
    const uint64_t atStart = statistics(kBack).pixelBufferAllocations;
    EXPECT_EQ(atStart - before, 6u);  // three buffers, luma and chroma apart
    ASSERT_TRUE(frames.waitForFrames(20));
    LXMediaDeviceStopRunning(back);
    EXPECT_EQ(statistics(kBack).pixelBufferAllocations, atStart);
    std::set<const uint8_t*> addresses;
    // Twenty or more frames may show at most three distinct luma addresses, which proves that
    // buffers are reused. Fewer than three is allowed, as the pool need not hand out each one.
    for (const auto& f : frames.frames()) addresses.insert(f.plane0);
    EXPECT_LE(addresses.size(), 3u);
}

TEST_F(CameraStreaming, AFrameRateChangeWhileRunningTakesEffect) {
    void* back = camera(kBack);
    FrameRecorder frames;
    LXMediaDeviceStartRunning(back, FrameRecorder::handler, &frames);
    ASSERT_TRUE(frames.waitForFrames(3));
    LXVirtualCameraState state{};
    // The state is read, changed and written back whole, so that settings other than the frame
    // duration keep their values.
    ASSERT_TRUE(LXVirtualCameraGetState(kBack, &state));
    state.activeMinFrameDurationValue = 1;
    state.activeMinFrameDurationTimescale = 60;
    ASSERT_TRUE(LXVirtualCameraSetState(kBack, &state));
    const size_t changedAt = frames.count();
    // Six further frames give five pairs in which both frames were recorded after the change, and
    // these are the pairs the last check looks at.
    ASSERT_TRUE(frames.waitForFrames(changedAt + 6));
    LXMediaDeviceStopRunning(back);

    // Presentation times are the sensor's due times: consecutive frames lie one frame duration apart.
    // (A stall of the machine may restart the sensor's clock once, so look for the spacing among a
    // few pairs.)
    auto f = frames.frames();
    // Looks for one pair with the wanted spacing among frames from up to to, to excluded. Dividing
    // by the index difference keeps a dropped frame from doubling the result, and 2 ns of
    // tolerance covers whole-nanosecond timestamps against 33333333.3. The index begins at 1 at
    // the lowest because each step reads the frame before it.
    auto spacedBy = [&](size_t from, size_t to, double nanoseconds) {
        for (size_t i = std::max<size_t>(from, 1); i < to; ++i) {
            double spacing = static_cast<double>(f[i].timestamp - f[i - 1].timestamp) /
                             static_cast<double>(f[i].frameIndex - f[i - 1].frameIndex);
            if (std::fabs(spacing - nanoseconds) <= 2) return true;
        }
        return false;
    };
    // Covers the pairs 0-1 and 1-2, both recorded before the rate was changed.
    EXPECT_TRUE(spacedBy(1, 3, 1e9 / 30));
    EXPECT_TRUE(spacedBy(f.size() - 5, f.size(), 1e9 / 60));
}

struct SlowHandler {
    std::atomic<bool> inside{false};
    std::atomic<bool> stopReturned{false};
    std::atomic<int> calls{0};
    std::atomic<int> callsAfterStop{0};
    static void handler(void* context, void*) {
        auto* self = static_cast<SlowHandler*>(context);
        // Checked first, so that a call that begins after the stop has returned is caught even if
        // it never finishes its sleep.
        if (self->stopReturned.load()) self->callsAfterStop.fetch_add(1);
        self->calls.fetch_add(1);
        self->inside.store(true);
        std::this_thread::sleep_for(40ms);
        self->inside.store(false);
    }
};

TEST_F(CameraStreaming, NoHandlerRunsAfterStopReturnsEvenWithAFrameInFlight) {
    void* back = camera(kBack);
    for (int round = 0; round < 3; ++round) {
        SlowHandler slow;
        LXMediaDeviceStartRunning(back, SlowHandler::handler, &slow);
        // Waiting for inside makes sure that the stop arrives while the handler sleeps, which is
        // the case under test.
        ASSERT_TRUE(waitFor([&] { return slow.inside.load(); }));
        LXMediaDeviceStopRunning(back);  // waits for the call in progress
        slow.stopReturned.store(true);
        EXPECT_FALSE(slow.inside.load());
        std::this_thread::sleep_for(120ms);
        EXPECT_EQ(slow.callsAfterStop.load(), 0);
        // The slow handler made the sensor drop the frames due meanwhile.
        EXPECT_GT(statistics(kBack).framesDropped, 0u);
    }
}

// Stops the camera from the delivery thread. Such a stop cannot wait for the handler in progress,
// because it is called by that handler.
struct SelfStopper {
    void* camera = nullptr;
    std::atomic<int> calls{0};
    static void handler(void* context, void*) {
        auto* self = static_cast<SelfStopper*>(context);
        self->calls.fetch_add(1);
        LXMediaDeviceStopRunning(self->camera);
    }
};

TEST_F(CameraStreaming, AHandlerThatStopsItsOwnCameraReturnsAndNoFrameFollows) {
    void* back = camera(kBack);
    LogCapture log;
    SelfStopper stopper{back};
    LXMediaDeviceStartRunning(back, SelfStopper::handler, &stopper);
    // Waits for the camera's state and not for calls, which goes up before the handler has made
    // its stop.
    ASSERT_TRUE(waitFor([&] { return !LXMediaDeviceIsRunning(back); }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(stopper.calls.load(), 1);
    EXPECT_EQ(log.count(kStopped), 1);
    // The camera starts again afterwards.
    FrameRecorder frames;
    LXMediaDeviceStartRunning(back, FrameRecorder::handler, &frames);
    EXPECT_TRUE(frames.waitForFrames(2));
    LXMediaDeviceStopRunning(back);
}

struct Restarter {
    void* camera = nullptr;
    FrameRecorder next;
    std::atomic<int> calls{0};
    static void handler(void* context, void*) {
        auto* self = static_cast<Restarter*>(context);
        // Only the first call starts the new session, which has its own handler and recorder. The
        // test can thus tell the two sessions apart, and calls staying at 1 shows that the old one
        // delivered nothing more.
        if (self->calls.fetch_add(1) == 0) LXMediaDeviceStartRunning(self->camera, FrameRecorder::handler, &self->next);
    }
};

TEST_F(CameraStreaming, AStartFromInsideAHandlerReplacesTheSessionWithoutDeadlock) {
    void* back = camera(kBack);
    LogCapture log;
    Restarter restarter{back};
    LXMediaDeviceStartRunning(back, Restarter::handler, &restarter);
    ASSERT_TRUE(restarter.next.waitForFrames(3));
    EXPECT_TRUE(LXMediaDeviceIsRunning(back));
    EXPECT_EQ(restarter.calls.load(), 1);
    EXPECT_EQ(log.count(kStarted), 2);
    LXMediaDeviceStopRunning(back);
}

TEST_F(CameraStreaming, ReleasingAStreamingCameraStopsItsSession) {
    void* back = discoverCamera(kBack);
    ASSERT_NE(back, nullptr);
    LogCapture log;
    std::atomic<int> calls{0};
    LXMediaDeviceStartRunning(back, countingHandler, &calls);
    ASSERT_TRUE(waitFor([&] { return calls.load() >= 2; }));
    EXPECT_EQ(LXReleaseMediaDevice(back), LXStatusOk);
    // A frame being delivered as the release happens is handled to its end; nothing follows it.
    const int atRelease = calls.load();
    std::this_thread::sleep_for(50ms);
    const int settled = calls.load();
    // Read once the teardown has settled. The handler count alone would not show a sensor that
    // keeps running with nobody listening, so the produced frames must stand still too.
    const uint64_t produced = statistics(kBack).framesProduced;
    EXPECT_LE(settled, atRelease + 1);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(calls.load(), settled);
    EXPECT_EQ(statistics(kBack).framesProduced, produced);
    EXPECT_EQ(log.count(kStopped), 0);  // teardown stops silently
}

struct SelfReleaser {
    void* camera = nullptr;
    std::atomic<int> calls{0};
    static void handler(void* context, void*) {
        auto* self = static_cast<SelfReleaser*>(context);
        // The handler gives up the only reference, so it must do so once: the handle is not valid
        // for a second release.
        if (self->calls.fetch_add(1) == 0) LXReleaseMediaDevice(self->camera);
    }
};

TEST_F(CameraStreaming, AHandlerMayReleaseTheLastReferenceToItsCamera) {
    SelfReleaser releaser{discoverCamera(kBack)};
    ASSERT_NE(releaser.camera, nullptr);
    LXMediaDeviceStartRunning(releaser.camera, SelfReleaser::handler, &releaser);
    ASSERT_TRUE(waitFor([&] { return releaser.calls.load() >= 1; }));
    // The counter rises before the release is made, so the teardown on the delivery thread gets
    // time to finish before the produced frames are read.
    std::this_thread::sleep_for(100ms);
    const uint64_t produced = statistics(kBack).framesProduced;
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(releaser.calls.load(), 1);
    EXPECT_EQ(statistics(kBack).framesProduced, produced);
}

struct DisconnectRecord {
    std::atomic<int> calls{0};
    std::atomic<void*> device{nullptr};
    static void handler(void* context, void* device) {
        auto* self = static_cast<DisconnectRecord*>(context);
        // Stored before the count goes up, so whoever sees the new count also sees the device that
        // belongs to it.
        self->device.store(device);
        self->calls.fetch_add(1);
    }
};

TEST_F(CameraStreaming, ADisconnectionReachesTheHandlerAndChangesNoState) {
    void* back = camera(kBack);
    DisconnectRecord record;
    LXMediaDeviceSetDisconnectHandler(back, DisconnectRecord::handler, &record);

    ASSERT_TRUE(LXVirtualCameraPostDisconnection(kBack));
    // Checked without waiting: the test relies on the handler having run by the time the post
    // returns.
    EXPECT_EQ(record.calls.load(), 1);
    EXPECT_EQ(record.device.load(), back);
    EXPECT_FALSE(LXMediaDeviceIsRunning(back));

    FrameRecorder frames;
    LXMediaDeviceStartRunning(back, FrameRecorder::handler, &frames);
    ASSERT_TRUE(LXVirtualCameraPostDisconnection(kBack));
    EXPECT_EQ(record.calls.load(), 2);
    // The notice only informs the host. The session goes on, and ending it is left to the handler
    // or the caller.
    EXPECT_TRUE(LXMediaDeviceIsRunning(back));
    size_t seen = frames.count();
    EXPECT_TRUE(frames.waitForFrames(seen + 2));
    LXMediaDeviceStopRunning(back);
}

TEST_F(CameraStreaming, ThePlatformEndingTheSessionLeavesTheCameraPrepared) {
    void* back = camera(kBack);
    LogCapture log;
    FrameRecorder frames;
    LXMediaDeviceStartRunning(back, FrameRecorder::handler, &frames);
    ASSERT_TRUE(frames.waitForFrames(2));
    ASSERT_TRUE(LXVirtualCameraEndSession(kBack));
    EXPECT_FALSE(LXMediaDeviceIsRunning(back));
    const size_t seen = frames.count();
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(frames.count(), seen);
    // Not running: stop does nothing; a new start replaces the ended session.
    LXMediaDeviceStopRunning(back);
    EXPECT_EQ(log.count(kStopped), 0);
    LXMediaDeviceStartRunning(back, FrameRecorder::handler, &frames);
    EXPECT_TRUE(LXMediaDeviceIsRunning(back));
    // The same recorder serves both sessions, so the frames of the new one are counted on top of
    // those already seen.
    EXPECT_TRUE(frames.waitForFrames(seen + 2));
    LXMediaDeviceStopRunning(back);
    EXPECT_EQ(log.count(kStarted), 2);
    // The single line comes from the last stop. Neither the session's end by the platform nor the
    // stop that followed it logs one.
    EXPECT_EQ(log.count(kStopped), 1);
}

// The flags say what each camera supports, and thereby which of its settings the reset is expected
// to change.
struct SubjectAreaCase {
    const char* id;
    bool focusPoint, exposurePoint, focusContinuous, exposureContinuous;
};

TEST_F(CameraStreaming, TheSubjectAreaResetTouchesOnlyWhatTheDeviceSupports) {
    const LXVirtualCameraFormat format = lumvex::testing::simpleFormat(640, 480);
    LXVirtualCameraDescription bare =
        lumvex::testing::simpleCamera("virtual.camera.bare", "Bare Camera", LXVirtualCameraPositionBack, &format);
    // Only mode 0 is offered, so the continuous mode, 2 in the checks below, is not available to
    // the reset.
    bare.exposureModes = LXVirtualModeBit(0);
    bare.focusModes = LXVirtualModeBit(0);
    bare.whiteBalanceModes = LXVirtualModeBit(0);
    ASSERT_TRUE(LXVirtualCameraAdd(&bare));

    const SubjectAreaCase cases[] = {
        {kBack, true, true, true, true},
        {kFront, false, true, false, true},
        {"virtual.camera.bare", false, false, false, false},
    };
    for (const SubjectAreaCase& c : cases) {
        SCOPED_TRACE(c.id);
        void* device = camera(c.id);
        LXVirtualCameraState state{};
        ASSERT_TRUE(LXVirtualCameraGetState(c.id, &state));
        // Points off the centre and modes at 0 differ from what a reset sets, so both a change and
        // its absence can be seen.
        state.focusPointX = 0.1f, state.focusPointY = 0.9f;
        state.exposurePointX = 0.2f, state.exposurePointY = 0.8f;
        state.focusMode = 0;
        state.exposureMode = 0;
        state.subjectAreaChangeMonitoring = true;  // the platform posts the notice only then
        ASSERT_TRUE(LXVirtualCameraSetState(c.id, &state));
        const int32_t locks = state.configurationLockCount;

        ASSERT_TRUE(LXVirtualCameraPostSubjectAreaChange(c.id));
        ASSERT_TRUE(LXVirtualCameraGetState(c.id, &state));
        // One configuration lock covers the whole reset. It is expected even for the bare camera,
        // where nothing changes, and it must be given back afterwards.
        EXPECT_EQ(state.configurationLockCount, locks + 1);
        EXPECT_FALSE(state.configurationLocked);
        EXPECT_FLOAT_EQ(state.focusPointX, c.focusPoint ? 0.5f : 0.1f);
        EXPECT_FLOAT_EQ(state.focusPointY, c.focusPoint ? 0.5f : 0.9f);
        EXPECT_FLOAT_EQ(state.exposurePointX, c.exposurePoint ? 0.5f : 0.2f);
        EXPECT_FLOAT_EQ(state.exposurePointY, c.exposurePoint ? 0.5f : 0.8f);
        EXPECT_EQ(state.focusMode, c.focusContinuous ? 2 : 0);
        EXPECT_EQ(state.exposureMode, c.exposureContinuous ? 2 : 0);
        EXPECT_FALSE(LXMediaDeviceIsRunning(device));
    }
}

// Several threads start, restart, stop and release cameras while frames flow; run under the thread
// sanitizer this shows the delivery, the stop and the teardown free of races.
TEST_F(CameraStreaming, StartStopAndReleaseFromSeveralThreadsWhileFramesFlow) {
    std::atomic<long> delivered{0};
    auto handler = [](void* context, void* image) {
        // Reading the width touches the image during its delivery, so a sanitizer would notice an
        // image that is freed too early.
        if (LXCameraImageWidth(image) > 0) static_cast<std::atomic<long>*>(context)->fetch_add(1);
    };
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            while (std::chrono::steady_clock::now() < until) {
                // Threads 0 and 2 work on the back camera, 1 and 3 on the front one, so two
                // threads compete for each camera.
                void* c = discoverCamera(t % 2 == 0 ? kBack : kFront);
                if (c == nullptr) return;
                LXMediaDeviceStartRunning(c, handler, &delivered);
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
                // The release below thus meets a stopped camera, one whose session was just
                // replaced, or one still streaming. The generator is seeded with the thread
                // number, so each thread repeats its choices from run to run, though not the
                // timing.
                switch (random() % 3) {
                    case 0: LXMediaDeviceStopRunning(c); break;
                    case 1: LXMediaDeviceStartRunning(c, handler, &delivered); break;
                    default: break;  // released while streaming
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
                LXReleaseMediaDevice(c);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    if (delivered.load() == 0) {
        // On a loaded machine every short session above can end before its first frame; one more
        // session shows that frames still flow after the churn.
        void* c = discoverCamera(kBack);
        ASSERT_NE(c, nullptr);
        LXMediaDeviceStartRunning(c, handler, &delivered);
        lumvex::testing::waitFor([&] { return delivered.load() > 0; });
        LXMediaDeviceStopRunning(c);
        LXReleaseMediaDevice(c);
    }
    EXPECT_GT(delivered.load(), 0);
    // By now each handle has been released, so neither sensor may produce another frame. The 100
    // ms that follow are about three frame intervals at 30 fps.
    const uint64_t produced = statistics(kBack).framesProduced + statistics(kFront).framesProduced;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(statistics(kBack).framesProduced + statistics(kFront).framesProduced, produced);
}

}  // namespace
