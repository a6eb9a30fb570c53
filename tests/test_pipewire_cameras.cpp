// Real cameras: the library on the machine's own platform, against a private PipeWire graph whose
// cameras are the project's test producers. Each test runs in a process of its own, with a graph
// of its own.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumvex.h"
#include "test_camera_pattern.h"
#include "discovered_cameras.h"
#include "pipewire_graph.h"
#include "raw_pipewire_client.h"
#include "test_support.h"

namespace {

using lumvex::testing::LogCapture;
using lumvex::testing::PipeWireGraph;
using lumvex::testing::PipeWireGraphEnvironment;
using lumvex::testing::waitFor;
namespace pattern = lumvex::testing::pattern;

auto* const graphEnvironment = PipeWireGraphEnvironment::install();  // with WirePlumber, as desktops run

// Nanoseconds on the clock that frame timestamps are compared with: 2 s and 5 ns become
// 2000000005. The seconds are widened to 64 bits before the multiplication.
uint64_t monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

using Cameras = lumvex::testing::DiscoveredCameras;
using lumvex::testing::idOf;
using lumvex::testing::nameOf;

// What a preview handler saw: every frame read while it was lent.
struct Frame {
    // Copied values only, with no pointer into the image, so a Frame can be examined after the
    // handler has returned and the image has gone back.
    int32_t format, width, height, planes;
    uint64_t timestamp;
    // number carries a meaning only when this is true, that is, when the checked read accepted the
    // number in the luma plane.
    bool numbered;
    uint32_t number;
    // Both stay false when either plane pointer is null, so a frame without pixels is still
    // recorded and then fails the test's expectations.
    bool lumaOk, chromaOk;
    // The luma and the chroma check are both given this one string for their explanation.
    std::string why;
};

// Collects frames from the stream's thread and lets the test body wait for them. Frames, the stop
// mark and the late count share one mutex, so a frame is judged late or in time together with
// being stored.
class FrameLog {
public:
    // The tolerances go straight to the pattern checks. The default of 0 suits modes whose samples
    // come through unaltered; lossy or resampled modes pass their own.
    explicit FrameLog(int lumaTolerance = 0, int chromaTolerance = 0)
        : lumaTolerance_(lumaTolerance), chromaTolerance_(chromaTolerance) {}

    // Static, so that it can be handed over as a plain function pointer; the context must be the
    // FrameLog given to LXMediaDeviceStartRunning beside it.
    static void handler(void* context, void* image) { static_cast<FrameLog*>(context)->receive(image); }

    // Everything is read from the image before returning, because a preview image is only lent for
    // the length of this call. A copy of the results goes into the log.
    void receive(void* image) {
        Frame f{};
        f.format = LXCameraImageFormat(image);
        f.width = LXCameraImageWidth(image);
        f.height = LXCameraImageHeight(image);
        f.planes = LXCameraImagePlaneCount(image);
        f.timestamp = LXCameraImageTimestamp(image);
        const uint8_t* luma = LXCameraImagePlaneData(image, 0);
        const uint8_t* chroma = LXCameraImagePlaneData(image, 1);
        const int lumaStride = LXCameraImagePlaneRowStride(image, 0);
        const int chromaStride = LXCameraImagePlaneRowStride(image, 1);
        // Both planes are needed before any pixel is read. Without them the flags keep the false
        // that Frame f{} gave them.
        if (luma != nullptr && chroma != nullptr) {
            f.numbered = pattern::readFrameNumberChecked(luma, lumaStride, 1, f.width, f.height, &f.number);
            f.lumaOk = pattern::lumaMatches(luma, lumaStride, f.width, f.height, lumaTolerance_, &f.why);
            f.chromaOk = pattern::nv12ChromaMatches(chroma, chromaStride, f.width, f.height, chromaTolerance_, &f.why);
        }
        // Taken only after the pixel checks, so a test thread asking for the count or the frames
        // is not held up while a whole image is compared.
        std::lock_guard lock(mutex_);
        frames_.push_back(f);
        // Lateness is decided when the frame gets the lock, not when its handler was entered: a
        // handler still comparing pixels while markStopped runs is counted as late.
        if (afterStop_) ++lateFrames_;
        changed_.notify_all();
    }

    // Waits until at least n frames are stored, or returns false at the timeout. Frames that came
    // before the call count too, since the condition is tested before sleeping, and there may be
    // more than n on return.
    bool waitForFrames(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
    }
    // Returns a copy, so the caller can walk through it without the lock while a handler may still
    // be appending.
    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    // From now on every frame is one too many.
    void markStopped() {
        // Called once no further frame is allowed: after LXMediaDeviceStopRunning has returned, or
        // after the disconnect notice has been seen.
        std::lock_guard lock(mutex_);
        afterStop_ = true;
    }
    int lateFrames() const {
        std::lock_guard lock(mutex_);
        return lateFrames_;
    }

private:
    // Constant after construction, which is why receive may read them before it takes the lock.
    const int lumaTolerance_, chromaTolerance_;
    // Mutable, so that the const readers can lock it as well.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    bool afterStop_ = false;
    int lateFrames_ = 0;
};

// Records disconnect notices. A test polls calls and then reads device, which works because the
// handler writes device first.
struct DisconnectLog {
    std::atomic<int> calls{0};
    std::atomic<void*> device{nullptr};
    static void handler(void* context, void* device) {
        auto* log = static_cast<DisconnectLog*>(context);
        // Stored before the count goes up: whoever sees calls above 0 also finds the handle here,
        // not the initial null.
        log->device = device;
        log->calls++;
    }
};

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

std::vector<std::string> gstreamerCamera(const std::string& name, bool mjpeg);

// Reports a failed start with the graph's own error text. It uses EXPECT because gtest's ASSERT
// macros return without a value and cannot stand in a function that returns one; the test carries
// on with the empty producer.
PipeWireGraph::Producer startCamera(const std::vector<std::string>& args) {
    PipeWireGraph::Producer producer = graph().startCamera(args);
    EXPECT_TRUE(producer) << graph().error();
    return producer;
}

// ---- discovery ------------------------------------------------------------------------------

TEST(PipeWireDiscovery, CamerasAreListedInOrderWithNamePositionAndDefault) {
    auto front = startCamera({"--name", "test.cam.front", "--description", "Front Test Camera", "--location", "front",
                              "--mode", "nv12:640x480@30"});
    // No description here, so the nick has to supply the name; the next camera has neither and
    // falls back to its node name.
    auto usb = startCamera({"--name", "test.cam.usb", "--nick", "USB Cam", "--location", "external", "--mode",
                            "yuy2:640x480@30"});
    auto back = startCamera({"--name", "test.cam.back", "--location", "back", "--mode", "mjpeg:640x480@30"});

    Cameras cameras;
    // The expected order is the order of starting. Sorting by name would give back, front, usb, so
    // a sorted list would fail here.
    ASSERT_EQ(cameras.ids(), (std::vector<std::string>{"test.cam.front", "test.cam.usb", "test.cam.back"}));
    // The name: the description, else the nick, else the node name.
    EXPECT_EQ(nameOf(cameras.handles[0]), "Front Test Camera");
    EXPECT_EQ(nameOf(cameras.handles[1]), "USB Cam");
    EXPECT_EQ(nameOf(cameras.handles[2]), "test.cam.back");
    for (void* h : cameras.handles) EXPECT_TRUE(LXMediaDeviceGetFlags(h) & LXMediaDeviceFlagCamera);
    EXPECT_TRUE(LXMediaDeviceGetFlags(cameras.handles[0]) & LXMediaDeviceFlagFrontFacing);
    EXPECT_FALSE(LXMediaDeviceGetFlags(cameras.handles[1]) & LXMediaDeviceFlagFrontFacing);
    EXPECT_FALSE(LXMediaDeviceGetFlags(cameras.handles[2]) & LXMediaDeviceFlagFrontFacing);

    // Without a default in the metadata, the first camera is the default.
    EXPECT_TRUE(LXMediaDeviceGetFlags(cameras.handles[0]) & LXMediaDeviceFlagDefault);
    // The default flag must not sit on every camera; the last one is checked as the counterpart of
    // the first.
    EXPECT_FALSE(LXMediaDeviceGetFlags(cameras.handles[2]) & LXMediaDeviceFlagDefault);

    // The session manager's default.
    ASSERT_TRUE(graph().setMetadata("default.video.source", R"({"name":"test.cam.back"})")) << graph().error();
    // Polled, because the metadata change reaches the library some time after it is set. The same
    // handle is asked again: the flag is read anew, without another discovery.
    EXPECT_TRUE(waitFor([&] { return (LXMediaDeviceGetFlags(cameras.handles[2]) & LXMediaDeviceFlagDefault) != 0; }));
    EXPECT_FALSE(LXMediaDeviceGetFlags(cameras.handles[0]) & LXMediaDeviceFlagDefault);

    // A default that names no camera here leaves the first one the default.
    ASSERT_TRUE(graph().setMetadata("default.video.source", R"({"name":"no.such.camera"})")) << graph().error();
    // The previous step moved the default to the third camera, so the first one can only get it
    // back if the library has taken in the new value; it cannot pass on leftover state.
    EXPECT_TRUE(waitFor([&] { return (LXMediaDeviceGetFlags(cameras.handles[0]) & LXMediaDeviceFlagDefault) != 0; }));
    // Pointers, so that stop is given the producers themselves and not copies of them.
    for (auto* p : {&front, &usb, &back}) graph().stop(*p);
}

TEST(PipeWireDiscovery, IdStaysAcrossRestartAndUnpluggedCameraLeavesTheList) {
    auto a = startCamera({"--name", "test.cam.a", "--mode", "nv12:640x480@30"});
    auto b = startCamera({"--name", "test.cam.b", "--mode", "nv12:640x480@30"});
    {
        // Held in a scope of its own, so that this discovery is gone before the camera is
        // unplugged.
        Cameras cameras;
        EXPECT_EQ(cameras.ids(), (std::vector<std::string>{"test.cam.a", "test.cam.b"}));
    }
    graph().unplug(a);
    // Each poll makes a new discovery, since the question is whether a fresh list still holds the
    // camera, and the removal takes a while to arrive.
    EXPECT_TRUE(waitFor([] { return Cameras().ids() == std::vector<std::string>{"test.cam.b"}; }));

    // Plugged in again (a new node, a new serial, perhaps the old id): the same unique ID.
    a = startCamera({"--name", "test.cam.a", "--mode", "nv12:640x480@30"});
    // Made once, without polling: a camera must be discoverable as soon as startCamera has
    // returned.
    Cameras cameras;
    // The returning camera keeps its id but not its place. It started last, so it now comes after
    // test.cam.b.
    EXPECT_EQ(cameras.ids(), (std::vector<std::string>{"test.cam.b", "test.cam.a"}));
    graph().stop(a);
    graph().stop(b);
}

TEST(PipeWireDiscovery, PermissionsAreAuthorizedWhileTheDaemonAnswers) {
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusAuthorized);
    // Starts at -1 to mean no answer yet; the handler overwrites it with a status, which may
    // happen after the request has returned.
    std::atomic<int> answer{-1};
    LXRequestPermissions(
        LXPermissionTypeCamera,
        [](void* context, LXPermissionStatus status) { static_cast<std::atomic<int>*>(context)->store(status); },
        &answer);
    EXPECT_TRUE(waitFor([&] { return answer.load() != -1; }));
    EXPECT_EQ(answer.load(), LXPermissionStatusAuthorized);
}

// ---- formats and controls ----------------------------------------------------------------------

TEST(PipeWireFormats, ResolutionAndFrameRateFollowWhatTheNodeOffers) {
    // In a mode, a comma lists separate rates and a dash gives a range. 1280x720 is offered twice,
    // as NV12 from 10 to 30 and as MJPEG at 60 or 30, so the rate asked for can decide the format.
    auto producer = startCamera({"--name", "test.cam", "--mode", "yuy2:640x480@30,15", "--mode",
                                 "nv12:1280x720@10-30", "--mode", "mjpeg:1280x720@60,30", "--mode",
                                 "nv12:320x240@30"});
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    int w = 0, h = 0;
    // Nothing has been set yet, so these are the starting values: the first mode's size and the
    // first of its rates, 640x480 at 30.
    LXCameraDevicePreviewResolution(camera, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(LXCameraDeviceFrameRate(camera), 30);

    // What is asked for, followed by what the camera must then report.
    struct Case {
        int width, height, rate;
        int wantWidth, wantHeight, wantRate;
    };
    // The cases run in turn on one handle, so each starts from the settings the previous one left.
    // In the last, 300x200 is 20 and 40 away from 320x240 but 340 and 280 away from 640x480, so
    // the smaller size wins.
    const Case cases[] = {
        {1280, 720, 30, 1280, 720, 30},  // NV12 at its range's top
        {1280, 720, 60, 1280, 720, 60},  // only MJPEG offers 60 at that size
        {640, 480, 15, 640, 480, 15},    // a choice of the node
        {300, 200, 30, 320, 240, 30},    // the nearest size
    };
    for (const Case& c : cases) {
        // The size goes first, because the rates on offer depend on it: 60 exists only at
        // 1280x720.
        LXCameraDeviceSetPreviewResolution(camera, c.width, c.height);
        LXCameraDeviceSetFrameRate(camera, c.rate);
        LXCameraDevicePreviewResolution(camera, &w, &h);
        EXPECT_EQ(w, c.wantWidth) << c.width << "x" << c.height << "@" << c.rate;
        EXPECT_EQ(h, c.wantHeight) << c.width << "x" << c.height << "@" << c.rate;
        EXPECT_EQ(LXCameraDeviceFrameRate(camera), c.wantRate) << c.width << "x" << c.height << "@" << c.rate;
        // A photo is the next frame: its size is the preview's.
        LXCameraDevicePhotoResolution(camera, &w, &h);
        EXPECT_EQ(w, c.wantWidth);
        EXPECT_EQ(h, c.wantHeight);
    }
    // No lens geometry from a node: no field of view is made up.
    float horizontal = -1, vertical = -1;
    // The outputs were preset to -1, so the zeros below show that the call wrote them and did not
    // merely leave them alone.
    LXCameraDeviceFieldOfView(camera, &horizontal, &vertical);
    EXPECT_EQ(horizontal, 0);
    EXPECT_EQ(vertical, 0);
    graph().stop(producer);
}

TEST(PipeWireControls, SetValuesAreReadBackFromTheNode) {
    auto producer = startCamera({"--name", "test.cam", "--mode", "nv12:640x480@30"});
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    const LXMediaDeviceFlags flags = LXMediaDeviceGetFlags(camera);
    for (LXMediaDeviceFlags flag :
         {LXMediaDeviceFlagExposureContinuous, LXMediaDeviceFlagExposureManual, LXMediaDeviceFlagFocusContinuous,
          LXMediaDeviceFlagFocusLock, LXMediaDeviceFlagWhiteBalanceContinuous, LXMediaDeviceFlagWhiteBalanceLock}) {
        EXPECT_TRUE(flags & flag) << std::hex << flag;
    }
    // Capabilities the node has no control for must not be claimed. Exposure has no lock, although
    // focus and white balance do.
    for (LXMediaDeviceFlags flag : {LXMediaDeviceFlagTorch, LXMediaDeviceFlagFlash, LXMediaDeviceFlagExposurePoint,
                                    LXMediaDeviceFlagFocusPoint, LXMediaDeviceFlagExposureLock}) {
        EXPECT_FALSE(flags & flag) << std::hex << flag;
    }

    // The producer's defaults.
    EXPECT_EQ(LXCameraDeviceExposureMode(camera), LXExposureModeContinuous);
    EXPECT_EQ(LXCameraDeviceFocusMode(camera), LXFocusModeContinuous);
    EXPECT_EQ(LXCameraDeviceWhiteBalanceMode(camera), LXWhiteBalanceModeContinuous);
    EXPECT_FLOAT_EQ(LXCameraDeviceZoomRatio(camera), 1.0f);
    float lo = 0, hi = 0;
    LXCameraDeviceZoomRange(camera, &lo, &hi);
    EXPECT_FLOAT_EQ(lo, 1.0f);
    EXPECT_FLOAT_EQ(hi, 5.0f);
    // lo and hi are reused; they still hold the zoom range of 1 to 5, so the call must overwrite
    // both to pass.
    LXCameraDeviceExposureDurationRange(camera, &lo, &hi);
    EXPECT_FLOAT_EQ(lo, 0.0001f);
    EXPECT_FLOAT_EQ(hi, 0.5f);

    // Setting a duration inside the range just read is enough to turn the mode to manual; no
    // separate mode call is made.
    LXCameraDeviceSetExposureDuration(camera, 0.01f, 100);
    EXPECT_EQ(LXCameraDeviceExposureMode(camera), LXExposureModeManual);
    LXCameraDeviceSetExposureMode(camera, LXExposureModeContinuous);
    EXPECT_EQ(LXCameraDeviceExposureMode(camera), LXExposureModeContinuous);

    LXCameraDeviceSetFocusMode(camera, LXFocusModeLocked);
    EXPECT_EQ(LXCameraDeviceFocusMode(camera), LXFocusModeLocked);
    LXCameraDeviceSetWhiteBalanceMode(camera, LXWhiteBalanceModeLocked);
    EXPECT_EQ(LXCameraDeviceWhiteBalanceMode(camera), LXWhiteBalanceModeLocked);

    LXCameraDeviceSetZoomRatio(camera, 2.5f);
    EXPECT_FLOAT_EQ(LXCameraDeviceZoomRatio(camera), 2.5f);
    // Beyond the range: unchanged.
    LXCameraDeviceSetZoomRatio(camera, 9.0f);
    // A ratio above the upper end of 5 is ignored as a whole: the earlier 2.5 stays, and the value
    // is not clamped to 5.
    EXPECT_FLOAT_EQ(LXCameraDeviceZoomRatio(camera), 2.5f);

    // A second view of the same node (a fresh discovery) reads what the node holds.
    Cameras again;
    // The first discovery is still alive, so two handles now refer to one node. Locked focus and
    // 2.5 differ from the producer's defaults, so they must come from what was set through the
    // other handle.
    void* same = again.find("test.cam");
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(LXCameraDeviceFocusMode(same), LXFocusModeLocked);
    EXPECT_FLOAT_EQ(LXCameraDeviceZoomRatio(same), 2.5f);
    graph().stop(producer);
}

TEST(PipeWireControls, ACameraWithoutControlsReadsAsAFixedOne) {
    auto producer = startCamera({"--name", "test.cam", "--mode", "nv12:640x480@30", "--no-controls"});
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    // Masks out the flags that describe the camera and not its controls. Any bit left over would
    // claim a control that this node does not have.
    EXPECT_EQ(LXMediaDeviceGetFlags(camera) & ~(LXMediaDeviceFlagCamera | LXMediaDeviceFlagDefault |
                                                 LXMediaDeviceFlagInternal),
              0);
    LXCameraDeviceSetZoomRatio(camera, 2.0f);
    EXPECT_FLOAT_EQ(LXCameraDeviceZoomRatio(camera), 1.0f);
    LXCameraDeviceSetFocusMode(camera, LXFocusModeContinuous);
    // Asking for continuous focus changes nothing here: a camera without a focus control reads as
    // locked, just as its zoom stays at 1.
    EXPECT_EQ(LXCameraDeviceFocusMode(camera), LXFocusModeLocked);
    EXPECT_EQ(LXCameraDeviceTorchMode(camera), LXTorchModeOff);
    graph().stop(producer);
}

// ---- streaming --------------------------------------------------------------------------------

struct StreamCase {
    const char* mode;
    int width, height;
    int lumaTolerance, chromaTolerance;
    int32_t format;  // the range the producer's format gives: raw YUV video range, JPEG full range
};

// Test output names the case, not its bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.mode; }

// Adds nothing to the fixture; it exists so that TEST_P has a class carrying the StreamCase.
class PipeWireStreaming : public ::testing::TestWithParam<StreamCase> {};

TEST_P(PipeWireStreaming, FramesArriveAsNV12WithTheirPixelsNumbersAndTimes) {
    const StreamCase c = GetParam();
    auto producer = startCamera({"--name", "test.cam", "--mode", c.mode});
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    FrameLog log(c.lumaTolerance, c.chromaTolerance);
    const uint64_t started = monotonicNow();
    ASSERT_EQ(LXMediaDeviceStartRunning(camera, FrameLog::handler, &log), LXStatusOk);
    ASSERT_TRUE(LXMediaDeviceIsRunning(camera));
    // Several times the stream's buffers: every buffer goes back to the stream, once.
    ASSERT_TRUE(log.waitForFrames(40));
    LXMediaDeviceStopRunning(camera);
    log.markStopped();
    const uint64_t stopped = monotonicNow();

    std::vector<Frame> frames = log.frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        EXPECT_EQ(f.format, c.format);
        EXPECT_EQ(f.planes, 2);
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.height, c.height);
        EXPECT_TRUE(f.numbered) << "frame " << i;
        EXPECT_TRUE(f.lumaOk) << "frame " << i << ": " << f.why;
        EXPECT_TRUE(f.chromaOk) << "frame " << i << ": " << f.why;
        // Producer's time, on the monotonic clock.
        EXPECT_GE(f.timestamp, started - 1000000000u);
        EXPECT_LE(f.timestamp, stopped);
        if (i > 0) {
            EXPECT_GT(f.number, frames[i - 1].number) << "frame " << i;
            EXPECT_GT(f.timestamp, frames[i - 1].timestamp) << "frame " << i;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.lateFrames(), 0);
    graph().stop(producer);
}

INSTANTIATE_TEST_SUITE_P(PixelFormats, PipeWireStreaming,
                         ::testing::Values(StreamCase{"nv12:640x480@60", 640, 480, 0, 0, LXImageFormatYCbCr420VideoRange},
                                           StreamCase{"yuy2:640x480@60", 640, 480, 0, 1, LXImageFormatYCbCr420VideoRange},
                                           StreamCase{"i420:320x240@60", 320, 240, 0, 0, LXImageFormatYCbCr420VideoRange},
                                           StreamCase{"mjpeg:1280x720@60", 1280, 720, 6, 6, LXImageFormatYCbCr420}),
                         [](const ::testing::TestParamInfo<StreamCase>& param) {
                             std::string name = param.param.mode;
                             return name.substr(0, name.find(':'));
                         });

// A slow handler: its frame stays the camera's until it returns (the buffer is not handed back and
// refilled under it), and frames that come meanwhile go back to the stream, counted as dropped.
TEST(PipeWireStreamingChanges, ASlowHandlerKeepsItsFrameAndLaterFramesAreDropped) {
    auto producer = startCamera({"--name", "test.cam", "--mode", "nv12:320x240@60"});
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    struct Slow {
        // calls goes up at the end of the handler and so counts finished calls; changed counts the
        // frames whose number altered while they were held.
        std::atomic<int> calls{0}, changed{0};
        static void handler(void* context, void* image) {
            auto* self = static_cast<Slow*>(context);
            const uint8_t* luma = LXCameraImagePlaneData(image, 0);
            const int stride = LXCameraImagePlaneRowStride(image, 0);
            const uint32_t before = pattern::readFrameNumber(luma, stride, 320, 240);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // longer than the stream's buffers last
            // The same memory is read again after the sleep. If the producer had refilled the
            // buffer meanwhile, it would now show a later frame's number.
            if (pattern::readFrameNumber(luma, stride, 320, 240) != before) self->changed++;
            self->calls++;
        }
    } slow;
    LXMediaDeviceStartRunning(camera, Slow::handler, &slow);
    ASSERT_TRUE(waitFor([&] { return slow.calls.load() >= 4; }));
    // Stopped before the counters are compared, so that no handler is halfway between being
    // counted as delivered and adding to calls.
    LXMediaDeviceStopRunning(camera);
    EXPECT_EQ(slow.changed.load(), 0);
    LXStreamStatistics statistics{};
    ASSERT_TRUE(LXMediaDeviceGetStreamStatistics(camera, &statistics));
    EXPECT_EQ(statistics.delivered, static_cast<uint64_t>(slow.calls.load()));
    // Each call blocks for 200 ms, which is 12 frame periods at 60 fps: one frame delivered and
    // about 11 dropped. Asking only for more than twice as many leaves room for a slow machine.
    EXPECT_GT(statistics.dropped, 2 * statistics.delivered);
    graph().stop(producer);
}

// A link whose buffers come without memory is made again: GStreamer's MJPEG camera, linked right after
// it appears, gives its first link such buffers (the daemon hands its own buffers over before they
// are filled in) and streams; a camera whose buffers never get memory does not start, and the log
// says why.
TEST(PipeWireStreamingChanges, ALinkWhoseBuffersHaveNoMemoryIsMadeAgainOrTheCameraSaysWhy) {
    const std::string why =
        "Lumvex Error: CameraDevice test.cam failed to start streaming: the camera's buffers came without memory";
    for (const bool gstreamer : {true, false}) {
        SCOPED_TRACE(gstreamer ? "GStreamer MJPEG" : "test camera with --buffers-without-memory");
        PipeWireGraph::Producer producer =
            gstreamer ? graph().startForeignProducer(gstreamerCamera("test.cam", true), "test.cam")
                      : startCamera({"--name", "test.cam", "--mode", "nv12:320x240@60", "--buffers-without-memory"});
        ASSERT_TRUE(producer) << graph().error();
        Cameras cameras;
        void* camera = cameras.find("test.cam");
        ASSERT_NE(camera, nullptr);
        LogCapture log;
        FrameLog frames(255, 255);
        LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames);
        EXPECT_EQ(LXMediaDeviceIsRunning(camera), gstreamer) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.count(why), gstreamer ? 0 : 1) << ::testing::PrintToString(log.lines());
        if (gstreamer) {
            EXPECT_TRUE(frames.waitForFrames(5));
        } else {
            EXPECT_EQ(frames.count(), 0u);
        }
        LXMediaDeviceStopRunning(camera);
        graph().unplug(producer);
    }
}

// The test camera's report: its buffers, how many are free now and at most since its latest link, and
// the cycles that found none free.
struct BufferReport {
    unsigned buffers = 0, free = 0, most = 0;
    unsigned long long missed = 0;
    bool read(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        return std::getline(in, line) && std::sscanf(line.c_str(), "buffers=%u free=%u most=%u missed=%llu", &buffers,
                                                     &free, &most, &missed) == 4;
    }
};

// A session gives every buffer back to the camera before its stop returns: a buffer left behind is
// lost to the producer for good, which then misses a frame every few cycles for every later consumer.
TEST(PipeWireStreamingChanges, EveryBufferIsBackWithTheCameraAfterASession) {
    struct Case {
        const char* what;
        std::vector<std::string> memory;
    };
    const Case cases[] = {
        {"memfd from the producer", {}},
        {"memfd from the daemon", {"--memory-from-daemon"}},
        {"memptr from the daemon", {"--memory", "memptr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string report = graph().runtimeDir() + "/buffers.report";
        std::vector<std::string> args = {"--name", "test.cam", "--mode", "nv12:320x240@60", "--report", report};
        args.insert(args.end(), c.memory.begin(), c.memory.end());
        auto producer = startCamera(args);
        Cameras cameras;
        void* camera = cameras.find("test.cam");
        ASSERT_NE(camera, nullptr);
        for (int session = 0; session < 3; ++session) {
            FrameLog log;
            LXMediaDeviceStartRunning(camera, FrameLog::handler, &log);
            ASSERT_TRUE(log.waitForFrames(10));
            LXMediaDeviceStopRunning(camera);
        }
        BufferReport r;
        ASSERT_TRUE(waitFor([&] { return r.read(report) && r.buffers > 0; }));
        const unsigned long long missedBefore = r.missed;
        // A bare consumer next: the producer then has every buffer free but the one it fills.
        {
            lumvex::testing::raw::Client client;
            lumvex::testing::raw::Client::Lock lock(client.loop());
            lumvex::testing::raw::Consumer consumer(client, lumvex::testing::raw::Wanted::NV12, 320, 240, 60);
            std::string why;
            ASSERT_TRUE(consumer.linkTo(producer.nodeId, &why)) << why;
            ASSERT_TRUE(client.wait([&] { return consumer.frames().size() >= 60; }, std::chrono::milliseconds(5000)));
        }
        ASSERT_TRUE(r.read(report));
        // All but the one being filled, and on a loaded machine perhaps one more still on its way
        // back (a session that left buffers behind left 3 of 8 free here).
        EXPECT_GE(r.most + 2, r.buffers) << r.buffers << " buffers";
        EXPECT_EQ(r.missed, missedBefore);
        graph().stop(producer);
    }
}

TEST(PipeWireStreamingChanges, FormatAndRateChangeBetweenSessions) {
    auto producer = startCamera({"--name", "test.cam", "--mode", "nv12:640x480@30", "--mode",
                                 "yuy2:1280x720@15,30"});
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    {
        FrameLog log;
        LXMediaDeviceStartRunning(camera, FrameLog::handler, &log);
        ASSERT_TRUE(log.waitForFrames(3));
        EXPECT_EQ(log.frames().front().width, 640);
    }
    // A start on a running camera replaces its session.
    LXCameraDeviceSetPreviewResolution(camera, 1280, 720);  // refused while running
    LXMediaDeviceStopRunning(camera);
    LXCameraDeviceSetPreviewResolution(camera, 1280, 720);
    // Needs the new size to be in force: 15 is offered at 1280x720, while 640x480 has 30 only.
    LXCameraDeviceSetFrameRate(camera, 15);
    FrameLog log;
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &log);
    // Six frames give at least five steps between timestamps for the median below.
    ASSERT_TRUE(log.waitForFrames(6));
    LXMediaDeviceStopRunning(camera);
    std::vector<Frame> frames = log.frames();
    EXPECT_EQ(frames.front().width, 1280);
    EXPECT_EQ(frames.front().height, 720);
    // The producer's own times step at the negotiated rate.
    std::vector<uint64_t> steps;
    for (size_t i = 1; i < frames.size(); ++i) steps.push_back(frames[i].timestamp - frames[i - 1].timestamp);
    std::sort(steps.begin(), steps.end());
    // The median, so that one lost frame does not spoil the result: steps of 67, 67, 67, 67 and
    // 133 ms have index 5 / 2 = 2 and give 67, where the mean would be 80.
    const double median = static_cast<double>(steps[steps.size() / 2]) / 1e9;
    // Allows a tenth of a period, about 66.7 ms give or take 6.7, so a stream still running at 30
    // fps with its 33.3 ms steps fails.
    EXPECT_NEAR(median, 1.0 / 15, 0.1 / 15);
    graph().stop(producer);
}

TEST(PipeWireStreamingChanges, HeaderlessFramesTakeTheStreamsTime) {
    // Without the header metadata the producer's own time does not travel with the frame, so the
    // timestamp has to come from elsewhere.
    auto producer = startCamera({"--name", "test.cam", "--mode", "nv12:320x240@30", "--no-header-meta",
                                 "--memory", "memptr"});
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    FrameLog log;
    const uint64_t started = monotonicNow();
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &log);
    ASSERT_TRUE(log.waitForFrames(4));
    LXMediaDeviceStopRunning(camera);
    const uint64_t stopped = monotonicNow();
    std::vector<Frame> frames = log.frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].numbered);
        // No slack here, unlike for producer-stamped frames: the time is taken within the session,
        // so it must lie between the two clock readings.
        EXPECT_GE(frames[i].timestamp, started);
        EXPECT_LE(frames[i].timestamp, stopped);
        if (i > 0) {
            EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
        }
    }
    graph().stop(producer);
}

// Producers no one here wrote: GStreamer's pipewiresink serving an MJPEG or an NV12 camera. The picture
// is black: GStreamer's MJPEG buffers here are sized below a busier picture's JPEG, whose frames then
// come truncated.
std::vector<std::string> gstreamerCamera(const std::string& name, bool mjpeg) {
    std::vector<std::string> args = {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=black", "!"};
    if (mjpeg) {
        args.insert(args.end(), {"video/x-raw,format=I420,width=640,height=480,framerate=30/1", "!", "jpegenc", "!",
                                 "image/jpeg,width=640,height=480,framerate=30/1", "!"});
    } else {
        args.insert(args.end(), {"video/x-raw,format=NV12,width=640,height=480,framerate=30/1", "!"});
    }
    args.insert(args.end(), {"pipewiresink", "mode=provide",
                             "stream-properties=props,node.name=" + name + ",media.class=Video/Source"});
    return args;
}

// Short streams of several cameras, one after the other, each with its first frame: the first
// stream of the process, and every later one (a camera that an earlier session left without a free
// buffer gives no later frame). GStreamer's cameras stream in the first round only: its
// pipewiresink in provide mode serves no later consumer once it has been without one for a few
// hundred milliseconds (a bare pw_stream consumer gets nothing from it either).
TEST(PipeWireStreamingChanges, ShortStreamsOfSeveralCamerasInSequenceEachGetFrames) {
    struct Camera {
        const char* name;
        bool gstreamer, mjpeg;
    };
    const Camera list[] = {{"gst.mjpeg", true, true}, {"test.mjpeg", false, true}, {"gst.nv12", true, false},
                           {"test.nv12", false, false}, {"test.yuy2", false, false}};
    std::vector<PipeWireGraph::Producer> producers;
    for (const Camera& c : list) {
        const std::string mode = c.mjpeg ? "mjpeg:640x480@30" : std::string(c.name) == "test.yuy2" ? "yuy2:640x480@30"
                                                                                                   : "nv12:640x480@30";
        producers.push_back(c.gstreamer ? graph().startForeignProducer(gstreamerCamera(c.name, c.mjpeg), c.name)
                                        : startCamera({"--name", c.name, "--mode", mode}));
        ASSERT_TRUE(producers.back()) << graph().error();
    }
    Cameras cameras;
    for (int round = 0; round < 6; ++round) {
        for (const Camera& c : list) {
            if (c.gstreamer && round > 0) continue;
            void* camera = cameras.find(c.name);
            ASSERT_NE(camera, nullptr) << c.name;
            FrameLog log(255, 255);
            LXMediaDeviceStartRunning(camera, FrameLog::handler, &log);
            EXPECT_TRUE(LXMediaDeviceIsRunning(camera)) << c.name << " round " << round;
            EXPECT_TRUE(log.waitForFrames(3, std::chrono::milliseconds(3000))) << c.name << " round " << round;
            LXMediaDeviceStopRunning(camera);
        }
    }
    for (auto& p : producers) graph().unplug(p);
}

// ---- photos ----------------------------------------------------------------------------------

TEST(PipeWirePhoto, APhotoIsTheNextFrameOwnedByTheHost) {
    auto producer = startCamera({"--name", "test.cam", "--mode", "yuy2:640x480@30"});
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    FrameLog frames;
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames);
    ASSERT_TRUE(frames.waitForFrames(2));

    struct PhotoLog {
        std::mutex mutex;
        std::vector<void*> photos;
        static void handler(void* context, void* image) {
            auto* log = static_cast<PhotoLog*>(context);
            std::lock_guard lock(log->mutex);
            log->photos.push_back(image);
        }
        size_t count() {
            std::lock_guard lock(mutex);
            return photos.size();
        }
    } photos;
    LXCameraDeviceSetExposureDuration(camera, 0.02f, 100);
    LXCameraDeviceCapturePhoto(camera, PhotoLog::handler, &photos);
    ASSERT_TRUE(waitFor([&] { return photos.count() == 1; }));
    LXMediaDeviceStopRunning(camera);

    // Kept after the session: it is the host's.
    void* photo = photos.photos.front();
    EXPECT_EQ(LXCameraImageFormat(photo), LXImageFormatYCbCr420VideoRange);
    EXPECT_EQ(LXCameraImageWidth(photo), 640);
    EXPECT_EQ(LXCameraImageHeight(photo), 480);
    uint32_t number = 0;
    EXPECT_TRUE(pattern::readFrameNumberChecked(LXCameraImagePlaneData(photo, 0), LXCameraImagePlaneRowStride(photo, 0),
                                                1, 640, 480, &number));
    EXPECT_TRUE(pattern::lumaMatches(LXCameraImagePlaneData(photo, 0), LXCameraImagePlaneRowStride(photo, 0), 640,
                                     480, 0));
    // The exposure time the node reports; nothing it does not report.
    float value = 0;
    EXPECT_TRUE(LXCameraImageMetadata(photo, LXImageMetadataKeyExposureDuration, &value, 1));
    EXPECT_NEAR(value, 0.02f, 1e-6);
    EXPECT_FALSE(LXCameraImageMetadata(photo, LXImageMetadataKeyFNumber, &value, 1));
    EXPECT_FALSE(LXCameraImageMetadata(photo, LXImageMetadataKeyIntrinsicMatrix, &value, 1));
    LXReleaseMediaDevice(photo);
    graph().stop(producer);
}

// ---- the picture: row order and colour range ---------------------------------------------------

// What the README's recipe makes of an image: the image's own format and mirror flag, no turn.
struct Converted {
    int32_t format = 0;
    bool mirrored = false;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

Converted convertAsTheRecipeDoes(void* image) {
    Converted c;
    c.format = LXCameraImageFormat(image);
    c.mirrored = LXCameraImageVerticallyMirrored(image);
    const int32_t w = LXCameraImageWidth(image), h = LXCameraImageHeight(image);
    uint8_t* planes[2] = {LXCameraImagePlaneData(image, 0), LXCameraImagePlaneData(image, 1)};
    const int32_t strides[2] = {LXCameraImagePlaneRowStride(image, 0), LXCameraImagePlaneRowStride(image, 1)};
    c.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
    LXPixelBufferOutputConvert(planes, 0, c.format, w, h, strides, 0, LXImageOrientationNone, c.mirrored, nullptr,
                               c.rgba.data(), &c.width, &c.height);
    return c;
}

struct PictureCase {
    const char* name;
    std::vector<std::string> args;  // the test camera's mode and options
    int32_t format;                 // the range the frames are labelled with
    bool mirrored;
    int orientation;  // the turn the log names for a transform the image cannot carry; 0 for no line
    int tolerance;    // of the converted colours; -1 when the camera does not draw what its transform says
};

// Every camera here is a back camera: the row order is the producer's to say, not the position's. The
// test camera draws video-range samples; a format that states full range is read as full range.
const PictureCase kPictures[] = {
    {"nv12", {"--mode", "nv12:320x240@30"}, LXImageFormatYCbCr420VideoRange, false, 0, 2},
    {"nv12_stated_video", {"--mode", "nv12:320x240@30", "--color-range", "video"}, LXImageFormatYCbCr420VideoRange, false, 0, 2},
    {"nv12_stated_full", {"--mode", "nv12:320x240@30", "--color-range", "full"}, LXImageFormatYCbCr420, false, 0, 2},
    {"yuy2", {"--mode", "yuy2:320x240@30"}, LXImageFormatYCbCr420VideoRange, false, 0, 4},
    {"yuy2_stated_full", {"--mode", "yuy2:320x240@30", "--color-range", "full"}, LXImageFormatYCbCr420, false, 0, 4},
    {"i420", {"--mode", "i420:320x240@30"}, LXImageFormatYCbCr420VideoRange, false, 0, 2},
    {"mjpeg", {"--mode", "mjpeg:320x240@30"}, LXImageFormatYCbCr420, false, 0, 24},
    {"nv12_flipped180", {"--mode", "nv12:320x240@30", "--transform", "flipped180"}, LXImageFormatYCbCr420VideoRange, true, 0, 2},
    {"yuy2_flipped180", {"--mode", "yuy2:320x240@30", "--transform", "flipped180"}, LXImageFormatYCbCr420VideoRange, true, 0, 4},
    {"i420_flipped180", {"--mode", "i420:320x240@30", "--transform", "flipped180"}, LXImageFormatYCbCr420VideoRange, true, 0, 2},
    {"nv12_none", {"--mode", "nv12:320x240@30", "--transform", "none"}, LXImageFormatYCbCr420VideoRange, false, 0, 2},
    {"nv12_180", {"--mode", "nv12:320x240@30", "--transform", "180"}, LXImageFormatYCbCr420VideoRange, false, 4, -1},
    {"nv12_90", {"--mode", "nv12:320x240@30", "--transform", "90"}, LXImageFormatYCbCr420VideoRange, false, 2, -1},
    {"nv12_270", {"--mode", "nv12:320x240@30", "--transform", "270"}, LXImageFormatYCbCr420VideoRange, false, 1, -1},
    {"nv12_flipped", {"--mode", "nv12:320x240@30", "--transform", "flipped"}, LXImageFormatYCbCr420VideoRange, true, 4, -1},
    {"nv12_flipped90", {"--mode", "nv12:320x240@30", "--transform", "flipped90"}, LXImageFormatYCbCr420VideoRange, true, 2, -1},
    {"nv12_flipped270", {"--mode", "nv12:320x240@30", "--transform", "flipped270"}, LXImageFormatYCbCr420VideoRange, true, 1, -1},
};

class PipeWirePicture : public ::testing::TestWithParam<PictureCase> {};

// A preview frame and a photo of a back camera, converted as the README's recipe does: labelled with
// the range the producer states, flipped only where its video transform flips it, so the picture comes
// out upright in its true colours; a transform with a turn is named in the log once.
TEST_P(PipeWirePicture, PreviewAndPhotoComeOutUprightInTheirRange) {
    const PictureCase& c = GetParam();
    std::vector<std::string> args = {"--name", "test.cam", "--location", "back"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto producer = startCamera(args);
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(LXMediaDeviceGetFlags(camera) & LXMediaDeviceFlagFrontFacing, 0u);
    LogCapture log;

    struct Pictures {
        std::mutex mutex;
        std::vector<Converted> frames;
        void* photo = nullptr;
        static void frame(void* context, void* image) {
            auto* self = static_cast<Pictures*>(context);
            Converted converted = convertAsTheRecipeDoes(image);
            std::lock_guard lock(self->mutex);
            if (self->frames.size() < 3) self->frames.push_back(std::move(converted));
        }
        static void photoTaken(void* context, void* image) {
            auto* self = static_cast<Pictures*>(context);
            std::lock_guard lock(self->mutex);
            if (self->photo == nullptr) self->photo = image; else LXReleaseMediaDevice(image);
        }
        bool ready() {
            std::lock_guard lock(mutex);
            return frames.size() >= 3 && photo != nullptr;
        }
    } pictures;
    ASSERT_EQ(LXMediaDeviceStartRunning(camera, Pictures::frame, &pictures), LXStatusOk);
    ASSERT_TRUE(LXMediaDeviceIsRunning(camera));
    LXCameraDeviceCapturePhoto(camera, Pictures::photoTaken, &pictures);
    ASSERT_TRUE(waitFor([&] { return pictures.ready(); }));
    LXMediaDeviceStopRunning(camera);

    std::vector<Converted> seen = pictures.frames;
    seen.push_back(convertAsTheRecipeDoes(pictures.photo));  // read after the session: the host's own
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i + 1 == seen.size() ? "photo" : "frame " + std::to_string(i));
        const Converted& p = seen[i];
        EXPECT_EQ(p.format, c.format);
        EXPECT_EQ(p.mirrored, c.mirrored);
        ASSERT_EQ(p.width, 320);
        ASSERT_EQ(p.height, 240);
        if (c.tolerance < 0) continue;
        std::string why;
        EXPECT_TRUE(pattern::rgbaMatches(p.rgba.data(), p.width, p.height, c.format == LXImageFormatYCbCr420VideoRange,
                                         c.tolerance, &why))
            << why;
    }
    LXReleaseMediaDevice(pictures.photo);

    const std::string turn = "Lumvex: Camera test.cam sends frames with video transform ";
    if (c.orientation == 0) {
        EXPECT_EQ(log.countContaining(turn), 0);
    } else {
        const std::string name = c.args.back() == "flipped"      ? "Flipped"
                                 : c.args.back() == "flipped90"  ? "Flipped90"
                                 : c.args.back() == "flipped270" ? "Flipped270"
                                                                 : c.args.back();
        EXPECT_EQ(log.count(turn + name + ": images carry its flip (mirror " + (c.mirrored ? "true" : "false") +
                            "); orientation " + std::to_string(c.orientation) +
                            " of LXPixelBufferOutputConvert completes the picture"),
                  1);
    }
    graph().stop(producer);
}

INSTANTIATE_TEST_SUITE_P(Producers, PipeWirePicture, ::testing::ValuesIn(kPictures),
                         [](const ::testing::TestParamInfo<PictureCase>& param) { return std::string(param.param.name); });

// ---- disconnection --------------------------------------------------------------------------

TEST(PipeWireDisconnection, UnplugMidStreamPostsOneNoticeAndNoFrameAfter) {
    auto producer = startCamera({"--name", "test.cam", "--mode", "nv12:640x480@60"});
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    DisconnectLog disconnects;
    // Registered before the stream starts, so that a loss at any moment of the session is
    // reported.
    LXMediaDeviceSetDisconnectHandler(camera, DisconnectLog::handler, &disconnects);
    FrameLog log;
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &log);
    ASSERT_TRUE(log.waitForFrames(5));

    graph().unplug(producer);
    ASSERT_TRUE(waitFor([&] { return disconnects.calls.load() > 0; }));
    // No stop call is made before this. From the notice on, the library itself must have ended the
    // delivery of frames.
    log.markStopped();
    EXPECT_EQ(disconnects.device.load(), camera);
    EXPECT_FALSE(LXMediaDeviceIsRunning(camera));
    // Time for a second notice or a stray frame to appear; at 60 fps this is 12 frame periods.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(disconnects.calls.load(), 1);
    EXPECT_EQ(log.lateFrames(), 0);
    // The host tidies up; a start on the gone camera does not run.
    LXMediaDeviceStopRunning(camera);
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &log);
    EXPECT_FALSE(LXMediaDeviceIsRunning(camera));

    // Plugged in again: the next discovery has it, and it streams.
    producer = startCamera({"--name", "test.cam", "--mode", "nv12:640x480@60"});
    Cameras again;
    // A new handle for the returned camera. The old one is still held, and it stays bound to the
    // node that went away.
    void* replugged = again.find("test.cam");
    ASSERT_NE(replugged, nullptr);
    FrameLog after;
    LXMediaDeviceStartRunning(replugged, FrameLog::handler, &after);
    EXPECT_TRUE(after.waitForFrames(3));
    LXMediaDeviceStopRunning(replugged);
    // Still one: the handler belongs to the old handle, and neither the return of the camera nor
    // stopping the new handle may call it.
    EXPECT_EQ(disconnects.calls.load(), 1);
    graph().stop(producer);
}

// A handler that is running when the camera goes (a preview frame, or a photo already handed to the
// photo thread) returns before the disconnection notice is posted: no handler of the camera runs
// after the notice, and the notice does not come while one still runs.
TEST(PipeWireDisconnection, TheNoticeWaitsForAHandlerUnderWay) {
    for (const bool photo : {false, true}) {
        SCOPED_TRACE(photo ? "photo handler" : "preview handler");
        auto producer = startCamera({"--name", "test.cam", "--mode", "nv12:320x240@60"});
        Cameras cameras;
        void* camera = cameras.find("test.cam");
        ASSERT_NE(camera, nullptr);
        struct Watch {
            bool photo = false;
            std::atomic<bool> entered{false}, returned{false}, noticeBeforeReturn{false};
            std::atomic<int> notices{0}, afterNotice{0};
            static void handler(void* context, void*, bool isPhoto) {
                auto* self = static_cast<Watch*>(context);
                if (self->notices.load() > 0) self->afterNotice++;
                if (isPhoto != self->photo || self->entered.exchange(true)) return;
                // Long enough for the unplug's notice to be on its way meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                self->returned = true;
            }
            static void preview(void* context, void* image) { handler(context, image, false); }
            static void photoTaken(void* context, void* image) {
                handler(context, image, true);
                LXReleaseMediaDevice(image);
            }
            static void disconnected(void* context, void*) {
                auto* self = static_cast<Watch*>(context);
                if (!self->returned.load()) self->noticeBeforeReturn = true;
                self->notices++;
            }
        } watch;
        watch.photo = photo;
        LXMediaDeviceSetDisconnectHandler(camera, Watch::disconnected, &watch);
        LXMediaDeviceStartRunning(camera, Watch::preview, &watch);
        if (photo) LXCameraDeviceCapturePhoto(camera, Watch::photoTaken, &watch);
        ASSERT_TRUE(waitFor([&] { return watch.entered.load(); }));
        graph().unplug(producer);
        ASSERT_TRUE(waitFor([&] { return watch.notices.load() > 0; }));
        EXPECT_FALSE(watch.noticeBeforeReturn.load());
        // Counted as ended as soon as the notice comes.
        EXPECT_FALSE(LXMediaDeviceIsRunning(camera));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(watch.afterNotice.load(), 0);
        EXPECT_EQ(watch.notices.load(), 1);
        LXMediaDeviceStopRunning(camera);
    }
}

// A frame stays readable until its handler returns, whatever the producer does: unplugged while the
// handler reads it, with memory the daemon allocated for the link (what GStreamer's pipewiresink
// gives, and the test camera with --memory memptr) as with memory the producer allocated.
TEST(PipeWireDisconnection, AFrameStaysReadableWhileItsHandlerRunsThroughAnUnplug) {
    struct Case {
        const char* what;
        bool gstreamer;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"GStreamer pipewiresink", true,
         {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
          "video/x-raw,format=NV12,width=640,height=480,framerate=60/1", "!", "pipewiresink", "mode=provide",
          "stream-properties=props,node.name=test.cam,media.class=Video/Source"}},
        {"daemon-allocated memory", false, {"--name", "test.cam", "--mode", "nv12:640x480@60", "--memory", "memptr"}},
        {"producer-allocated memfd", false, {"--name", "test.cam", "--mode", "nv12:640x480@60"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PipeWireGraph::Producer producer =
            c.gstreamer ? graph().startForeignProducer(c.args, "test.cam") : graph().startCamera(c.args);
        ASSERT_TRUE(producer) << graph().error();
        Cameras cameras;
        void* camera = cameras.find("test.cam");
        ASSERT_NE(camera, nullptr);
        struct Reader {
            std::atomic<bool> entered{false};
            std::atomic<uint64_t> sum{0};
            std::atomic<int> notices{0};
            static void handler(void* context, void* image) {
                auto* self = static_cast<Reader*>(context);
                if (self->entered.exchange(true)) return;
                // Reads every byte of the frame, again and again, while the producer goes.
                const uint64_t until = monotonicNow() + 400000000u;
                uint64_t sum = 0;
                while (monotonicNow() < until) {
                    for (int plane = 0; plane < 2; ++plane) {
                        const uint8_t* p = LXCameraImagePlaneData(image, plane);
                        const int stride = LXCameraImagePlaneRowStride(image, plane);
                        const int rows = LXCameraImagePlaneHeight(image, plane);
                        for (int i = 0; p != nullptr && i < stride * rows; i += 64) sum += p[i];
                    }
                }
                self->sum = sum;
            }
            static void disconnected(void* context, void*) { static_cast<Reader*>(context)->notices++; }
        } reader;
        LXMediaDeviceSetDisconnectHandler(camera, Reader::disconnected, &reader);
        LXMediaDeviceStartRunning(camera, Reader::handler, &reader);
        ASSERT_TRUE(LXMediaDeviceIsRunning(camera));
        ASSERT_TRUE(waitFor([&] { return reader.entered.load(); }));
        graph().unplug(producer);
        ASSERT_TRUE(waitFor([&] { return reader.notices.load() > 0; }));
        EXPECT_GT(reader.sum.load(), 0u);
        LXMediaDeviceStopRunning(camera);
    }
}

TEST(PipeWireDisconnection, DaemonKilledMidStreamAndBackAgain) {
    auto producer = startCamera({"--name", "test.cam", "--mode", "nv12:640x480@30"});
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    DisconnectLog disconnects;
    LXMediaDeviceSetDisconnectHandler(camera, DisconnectLog::handler, &disconnects);
    FrameLog log;
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &log);
    ASSERT_TRUE(log.waitForFrames(3));

    graph().killDaemon();
    ASSERT_TRUE(waitFor([&] { return disconnects.calls.load() > 0; }));
    log.markStopped();
    EXPECT_FALSE(LXMediaDeviceIsRunning(camera));
    // With no daemon to ask, a discovery ends with an empty list.
    EXPECT_EQ(Cameras().handles.size(), 0u);
    // The counterpart of the authorized status that is reported while the daemon answers.
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusRestricted);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(disconnects.calls.load(), 1);
    EXPECT_EQ(log.lateFrames(), 0);
    LXMediaDeviceStopRunning(camera);

    // The daemon comes back: the next discovery uses it, without restarting the host.
    ASSERT_TRUE(graph().restartDaemon()) << graph().error();
    // The camera has to be started again on the new daemon, and only after the restart has
    // succeeded.
    producer = startCamera({"--name", "test.cam", "--mode", "nv12:640x480@30"});
    Cameras again;
    void* back = again.find("test.cam");
    ASSERT_NE(back, nullptr);
    FrameLog after;
    LXMediaDeviceStartRunning(back, FrameLog::handler, &after);
    EXPECT_TRUE(after.waitForFrames(3));
    LXMediaDeviceStopRunning(back);
    graph().stop(producer);
}

TEST(PipeWireDisconnection, ReleaseWhileStreamingStopsAtOnce) {
    auto producer = startCamera({"--name", "test.cam", "--mode", "mjpeg:640x480@60"});
    // One producer serves all five rounds, so each round also shows that the previous release left
    // the camera free to stream again.
    for (int round = 0; round < 5; ++round) {
        // Must be declared before cameras. Locals are destroyed in reverse order, so the handles
        // are released while the log the handler writes to still exists; swapped, a late frame
        // would reach a dead log.
        FrameLog log;
        Cameras cameras;
        void* camera = cameras.find("test.cam");
        ASSERT_NE(camera, nullptr);
        LXMediaDeviceStartRunning(camera, FrameLog::handler, &log);
        ASSERT_TRUE(log.waitForFrames(2));
        // The handles go with the discovery: the release stops the stream before the log goes.
    }
    graph().stop(producer);
}

}  // namespace
