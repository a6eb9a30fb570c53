// V4L2 cameras through the C interface, on PipeWire's V4L2 emulation: this binary runs itself again
// under libpw-v4l2.so (as pw-v4l2 does), so that the library's open, ioctl and mmap calls on
// /dev/videoN reach the private graph's default camera, or the one PIPEWIRE_V4L2_TARGET names by
// its object.serial. The platform is forced to the direct one (LUMVEX_PLATFORM=direct) and its
// nodes named by LUMVEX_V4L2_DEVICES, since no /dev/video node exists here. The graph runs
// WirePlumber, which links the emulation's streams.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovered_cameras.h"
#include "lumvex.h"
#include "pipewire_graph.h"
#include "test_camera_pattern.h"
#include "test_support.h"

namespace {

using lumvex::testing::LogCapture;
using lumvex::testing::PipeWireGraph;
using lumvex::testing::PipeWireGraphEnvironment;
using lumvex::testing::waitFor;
using Cameras = lumvex::testing::DiscoveredCameras;
using lumvex::testing::idOf;
using lumvex::testing::nameOf;
namespace pattern = lumvex::testing::pattern;

constexpr const char* kEmulation = "/usr/lib/x86_64-linux-gnu/pipewire-0.3/v4l2/libpw-v4l2.so";

// The preload: the emulation, after the sanitizer's runtime where the binary is sanitized with a
// shared one (a thread-sanitized process with the emulation ahead of its runtime hangs at its start;
// the address sanitizer refuses to come second). The address sanitizer's symbolizer then maps its
// memory through the emulation's mmap, whose first call loads PipeWire through the sanitizer's
// dlopen, which waits for the symbolizer: reports are left unsymbolized (symbolize=0) to break
// that circle.
std::string preloadList() {
    std::string list;
    for (const char* init : {"__tsan_init", "__asan_init"}) {
        Dl_info info{};
        void* symbol = dlsym(RTLD_DEFAULT, init);
        if (symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname != nullptr &&
            std::strstr(info.dli_fname, "san.so") != nullptr) {
            list = std::string(info.dli_fname) + " ";
        }
    }
    return list + kEmulation;
}

auto* const graphEnvironment = PipeWireGraphEnvironment::install(true);

uint64_t monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

// The emulation gives each camera one node number for the life of the process: the first number
// opened while PIPEWIRE_V4L2_TARGET names the camera. A fresh number for every camera, then.
std::string freshNode() {
    static int next = 10;
    return "/dev/video" + std::to_string(next++);
}

// A test camera, behind a fresh node that LUMVEX_V4L2_DEVICES names alone; its path in *node.
PipeWireGraph::Producer startTarget(const std::vector<std::string>& args, std::string* node = nullptr) {
    PipeWireGraph::Producer producer = graph().startCamera(args);
    EXPECT_TRUE(producer) << graph().error();
    setenv("PIPEWIRE_V4L2_TARGET", std::to_string(producer.serial).c_str(), 1);
    const std::string path = freshNode();
    setenv("LUMVEX_V4L2_DEVICES", path.c_str(), 1);
    if (node != nullptr) *node = path;
    return producer;
}

// The one camera the emulation shows as /dev/video0, or null.
void* theCamera(Cameras& cameras) { return cameras.handles.size() == 1 ? cameras.handles.front() : nullptr; }

struct Frame {
    int32_t format, width, height, planes;
    uint64_t timestamp;
    bool numbered;
    uint32_t number;
    bool lumaOk, chromaOk;
    std::string why;
};

// What a preview handler saw: every frame, read while it was lent.
class FrameLog {
public:
    explicit FrameLog(int lumaTolerance = 0, int chromaTolerance = 0)
        : lumaTolerance_(lumaTolerance), chromaTolerance_(chromaTolerance) {}
    static void handler(void* context, void* image) { static_cast<FrameLog*>(context)->receive(image); }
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
        if (luma != nullptr && chroma != nullptr) {
            f.numbered = pattern::readFrameNumberChecked(luma, lumaStride, 1, f.width, f.height, &f.number);
            f.lumaOk = pattern::lumaMatches(luma, lumaStride, f.width, f.height, lumaTolerance_, &f.why);
            f.chromaOk = pattern::nv12ChromaMatches(chroma, chromaStride, f.width, f.height, chromaTolerance_, &f.why);
        }
        std::lock_guard lock(mutex_);
        frames_.push_back(f);
        if (afterStop_) ++lateFrames_;
        changed_.notify_all();
    }
    bool waitForFrames(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return frames_.size() >= n; });
    }
    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    void markStopped() {
        std::lock_guard lock(mutex_);
        afterStop_ = true;
    }
    int lateFrames() const {
        std::lock_guard lock(mutex_);
        return lateFrames_;
    }

private:
    const int lumaTolerance_, chromaTolerance_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    bool afterStop_ = false;
    int lateFrames_ = 0;
};

struct DisconnectLog {
    std::atomic<int> calls{0};
    std::atomic<void*> device{nullptr};
    static void handler(void* context, void* device) {
        auto* log = static_cast<DisconnectLog*>(context);
        log->device = device;
        log->calls++;
    }
};

class V4L2 : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(graph().stopProducers()) << graph().error(); }
};

// ---- discovery --------------------------------------------------------------------------------

// The emulation serves one camera node at a time to a process, so the order of several nodes and the
// "#2" of a second node of one bus and card are not reached here.
TEST_F(V4L2, ACameraIsListedWithItsIdFromBusAndCard) {
    std::string node;
    startTarget({"--name", "v4l2.list", "--description", "Listed Camera", "--mode", "nv12:320x240@30"}, &node);
    LogCapture log;
    Cameras cameras;
    ASSERT_EQ(cameras.handles.size(), 1u);
    const std::string id = idOf(cameras.handles[0]);
    EXPECT_EQ(id.rfind("v4l2:platform:PipeWire-", 0), 0u) << id;
    EXPECT_EQ(id.substr(id.size() - 14), ":Listed Camera") << id;
    EXPECT_EQ(id.find("video"), std::string::npos) << id;
    EXPECT_EQ(nameOf(cameras.handles[0]), "Listed Camera");
    EXPECT_EQ(cameras.defaultCamera(), id);
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusAuthorized);
    {
        Cameras again;  // the same camera object, the same id
        EXPECT_EQ(again.ids(), cameras.ids());
    }

    // A node that opens no camera is left out; with none at all, access is restricted.
    struct Case {
        const char* devices;
    };
    for (const Case& c : {Case{"/nonexistent/video0"}, Case{"/dev/null"}}) {
        setenv("LUMVEX_V4L2_DEVICES", c.devices, 1);
        Cameras none;
        EXPECT_TRUE(none.handles.empty()) << c.devices;
        EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusRestricted) << c.devices;
    }
    EXPECT_EQ(log.count("Lumvex: No V4L2 camera: no video capture node opens"), 1);
}

TEST_F(V4L2, FormatsFollowWhatTheNodeOffers) {
    startTarget({"--name", "v4l2.formats", "--description", "Formats Camera", "--mode", "yuy2:640x480@30", "--mode", "nv12:320x240@30", "--mode",
                 "mjpeg:1280x720@30"});
    Cameras cameras;
    void* camera = theCamera(cameras);
    ASSERT_NE(camera, nullptr);
    int w = 0, h = 0;
    LXCameraDevicePreviewResolution(camera, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    // The emulation lists no frame intervals and no streaming parameters: 30 frames a second.
    EXPECT_EQ(LXCameraDeviceFrameRate(camera), 30);
    struct Case {
        int width, height, wantWidth, wantHeight;
    };
    for (const Case& c : {Case{320, 240, 320, 240}, Case{1280, 720, 1280, 720}, Case{300, 200, 320, 240}}) {
        LXCameraDeviceSetPreviewResolution(camera, c.width, c.height);
        LXCameraDevicePreviewResolution(camera, &w, &h);
        EXPECT_EQ(w, c.wantWidth) << c.width << "x" << c.height;
        EXPECT_EQ(h, c.wantHeight) << c.width << "x" << c.height;
        LXCameraDevicePhotoResolution(camera, &w, &h);
        EXPECT_EQ(w, c.wantWidth);
        EXPECT_EQ(h, c.wantHeight);
    }
    float horizontal = -1, vertical = -1;
    LXCameraDeviceFieldOfView(camera, &horizontal, &vertical);
    EXPECT_EQ(horizontal, 0);
    EXPECT_EQ(vertical, 0);
    // The list of formats: the node's sizes in its order, each with the camera's own pixel format.
    LXCameraFormat formats[8];
    int32_t count = 0;
    ASSERT_EQ(LXCameraDeviceGetFormats(camera, formats, 8, &count), LXStatusOk);
    struct Listed {
        int width, height;
        std::string pixelFormat;
    };
    const Listed want[] = {{640, 480, "YUY2"}, {320, 240, "NV12"}, {1280, 720, "MJPG"}};
    ASSERT_EQ(count, 3);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(formats[i].width, want[i].width) << i;
        EXPECT_EQ(formats[i].height, want[i].height) << i;
        EXPECT_EQ(std::string(formats[i].pixelFormat), want[i].pixelFormat) << i;
        ASSERT_EQ(formats[i].frameRateRangeCount, 1) << i;
        EXPECT_EQ(formats[i].minFrameRate[0], 30) << i;
        EXPECT_EQ(formats[i].maxFrameRate[0], 30) << i;
    }
    // No controls behind the emulation: a fixed camera that lists none.
    EXPECT_EQ(LXCameraDeviceZoomRatio(camera), 1);
    LXCameraControl controls[4];
    ASSERT_EQ(LXCameraDeviceGetControls(camera, controls, 4, &count), LXStatusOk);
    EXPECT_EQ(count, 0);
}

// ---- streaming ----------------------------------------------------------------------------------

struct StreamCase {
    const char* mode;
    int width, height;
    int lumaTolerance, chromaTolerance;
    int32_t format;  // the image's format: the colour range the driver states
};

class V4L2Streaming : public V4L2, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(V4L2Streaming, FramesArriveAsNV12WithTheirPixelsNumbersAndTimes) {
    const StreamCase c = GetParam();
    startTarget({"--name", "v4l2.stream", "--description", "Streaming Camera", "--mode", c.mode});
    Cameras cameras;
    void* camera = theCamera(cameras);
    ASSERT_NE(camera, nullptr);
    FrameLog log(c.lumaTolerance, c.chromaTolerance);
    const uint64_t started = monotonicNow();
    ASSERT_EQ(LXMediaDeviceStartRunning(camera, FrameLog::handler, &log), LXStatusOk);
    ASSERT_TRUE(LXMediaDeviceIsRunning(camera));
    // Several times the stream's buffers: every buffer goes back to the driver.
    ASSERT_TRUE(log.waitForFrames(20));
    // A photo is a copy of a frame, in the frame's own format code (its colour range) and row order.
    struct PhotoSeen {
        std::atomic<int32_t> format{-1};
        std::atomic<int> mirrored{-1};
        std::atomic<bool> arrived{false};
    } photo;
    LXCameraDeviceCapturePhoto(
        camera,
        [](void* context, void* image) {
            auto* seen = static_cast<PhotoSeen*>(context);
            seen->format = LXCameraImageFormat(image);
            seen->mirrored = LXCameraImageVerticallyMirrored(image) ? 1 : 0;
            LXReleaseMediaDevice(image);
            seen->arrived = true;
        },
        &photo);
    for (int i = 0; i < 500 && !photo.arrived; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(photo.arrived);
    EXPECT_EQ(photo.format.load(), c.format);
    EXPECT_EQ(photo.mirrored.load(), 0);
    LXMediaDeviceStopRunning(camera);
    log.markStopped();
    const uint64_t stopped = monotonicNow();
    const std::vector<Frame> frames = log.frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        EXPECT_EQ(f.format, c.format);
        EXPECT_EQ(f.planes, 2);
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.height, c.height);
        EXPECT_TRUE(f.numbered) << "frame " << i;
        EXPECT_TRUE(f.lumaOk) << "frame " << i << ": " << f.why;
        EXPECT_TRUE(f.chromaOk) << "frame " << i << ": " << f.why;
        // The driver's own times (monotonic, as its buffers say).
        EXPECT_GE(f.timestamp, started - 1000000000u);
        EXPECT_LE(f.timestamp, stopped);
        if (i > 0) {
            EXPECT_GT(f.number, frames[i - 1].number) << "frame " << i;
            EXPECT_GT(f.timestamp, frames[i - 1].timestamp) << "frame " << i;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.lateFrames(), 0);
}

INSTANTIATE_TEST_SUITE_P(PixelFormats, V4L2Streaming,
                         ::testing::Values(StreamCase{"nv12:640x480@60", 640, 480, 0, 0, LXImageFormatYCbCr420VideoRange},
                                           StreamCase{"yuy2:640x480@60", 640, 480, 0, 1, LXImageFormatYCbCr420VideoRange},
                                           StreamCase{"i420:320x240@60", 320, 240, 0, 0, LXImageFormatYCbCr420VideoRange},
                                           StreamCase{"mjpeg:1280x720@30", 1280, 720, 6, 6, LXImageFormatYCbCr420}),
                         [](const ::testing::TestParamInfo<StreamCase>& param) {
                             std::string name = param.param.mode;
                             return name.substr(0, name.find(':'));
                         });

// A slow handler: frames that come meanwhile go back to the driver, counted as dropped; after the
// stop no handler runs. (Whether the slow frame's buffer stays untouched is not checked here:
// PipeWire 0.3.65's emulation writes into buffers its client has dequeued.)
TEST_F(V4L2, ASlowHandlerKeepsItsFrameAndNothingRunsAfterTheStop) {
    startTarget({"--name", "v4l2.slow", "--description", "Slow Camera", "--mode", "nv12:320x240@60"});
    Cameras cameras;
    void* camera = theCamera(cameras);
    ASSERT_NE(camera, nullptr);
    struct Slow {
        std::atomic<int> calls{0}, after{0};
        std::atomic<bool> stopped{false};
        static void handler(void* context, void*) {
            auto* self = static_cast<Slow*>(context);
            if (self->stopped) self->after++;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            self->calls++;
        }
    } slow;
    LXMediaDeviceStartRunning(camera, Slow::handler, &slow);
    ASSERT_TRUE(waitFor([&] { return slow.calls.load() >= 3; }));
    LXMediaDeviceStopRunning(camera);
    slow.stopped = true;
    LXStreamStatistics statistics{};
    ASSERT_TRUE(LXMediaDeviceGetStreamStatistics(camera, &statistics));
    EXPECT_EQ(statistics.delivered, static_cast<uint64_t>(slow.calls.load()));
    EXPECT_GT(statistics.dropped, statistics.delivered);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(slow.after.load(), 0);
}

// Another holder of the node's stream (here a descriptor of this process, which the emulation treats
// as the kernel treats another process): the start fails and says so.
TEST_F(V4L2, ABusyCameraFailsToStartAndTheLogSaysSo) {
    std::string node;
    startTarget({"--name", "v4l2.busy", "--description", "Busy Camera", "--mode", "nv12:320x240@30"}, &node);
    Cameras cameras;
    void* camera = theCamera(cameras);
    ASSERT_NE(camera, nullptr);
    const int holder = open(node.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(holder, VIDIOC_G_FMT, &format), 0);
    ASSERT_EQ(ioctl(holder, VIDIOC_S_FMT, &format), 0);
    v4l2_requestbuffers request{};
    request.count = 2;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(ioctl(holder, VIDIOC_REQBUFS, &request), 0);
    LogCapture log;
    FrameLog frames;
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames);
    EXPECT_FALSE(LXMediaDeviceIsRunning(camera));
    EXPECT_EQ(log.countContaining("failed to start streaming: the camera is busy: another process is using it"), 1)
        << log.countContaining("failed to start streaming");
    close(holder);
    // Free again: it starts.
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames);
    EXPECT_TRUE(frames.waitForFrames(2));
    LXMediaDeviceStopRunning(camera);
}

TEST_F(V4L2, UnplugMidStreamPostsOneNoticeAndNoFrameAfter) {
    auto producer = startTarget({"--name", "v4l2.unplug", "--description", "Unplugged Camera", "--mode", "nv12:320x240@60"});
    Cameras cameras;
    void* camera = theCamera(cameras);
    ASSERT_NE(camera, nullptr);
    DisconnectLog disconnects;
    LXMediaDeviceSetDisconnectHandler(camera, DisconnectLog::handler, &disconnects);
    FrameLog log;
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &log);
    ASSERT_TRUE(log.waitForFrames(5));
    graph().unplug(producer);
    ASSERT_TRUE(waitFor([&] { return disconnects.calls.load() > 0; }));
    log.markStopped();
    EXPECT_EQ(disconnects.device.load(), camera);
    EXPECT_FALSE(LXMediaDeviceIsRunning(camera));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(disconnects.calls.load(), 1);
    EXPECT_EQ(log.lateFrames(), 0);
    LXMediaDeviceStopRunning(camera);
}

// What happened, in order: handlers beginning and ending, and the disconnection notice.
class EventLog {
public:
    void add(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    bool waitFor(const std::string& event, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return indexLocked(event) >= 0; });
    }
    // The first place of event, or -1.
    int index(const std::string& event) const {
        std::lock_guard lock(mutex_);
        return indexLocked(event);
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    int indexLocked(const std::string& event) const {
        auto it = std::find(events_.begin(), events_.end(), event);
        return it == events_.end() ? -1 : static_cast<int>(it - events_.begin());
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// A handler under way when the camera goes finishes before the disconnection notice, and no handler
// of the camera runs after it: a preview handler when a discovery no longer finds the camera's node,
// a photo handler when the camera is unplugged (its stream finds the node gone). The slow handler
// waits for the notice (a second at most), so a notice that does not wait for it shows inside it.
// (The removal of a /dev node, the third way a camera goes, needs a real node: none here.)
struct GoneCase {
    const char* name;
    bool photo;  // a photo handler runs, and the camera is unplugged; else a preview handler runs
};

class V4L2Gone : public V4L2, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(V4L2Gone, AHandlerUnderWayFinishesBeforeTheNoticeAndNoneFollows) {
    const GoneCase c = GetParam();
    auto producer = startTarget({"--name", "v4l2.gone", "--description", "Gone Camera", "--mode", "nv12:320x240@60"});
    Cameras cameras;
    void* camera = theCamera(cameras);
    ASSERT_NE(camera, nullptr);
    struct Context {
        EventLog log;
        std::atomic<bool> slowNext{false};
        std::atomic<int> frames{0};
        void slowly(const std::string& what) {
            log.add(what + " begins");
            log.waitFor("notice", std::chrono::milliseconds(1000));
            log.add(what + " ends");
        }
    } context;
    LXMediaDeviceSetDisconnectHandler(
        camera, [](void* self, void*) { static_cast<Context*>(self)->log.add("notice"); }, &context);
    ASSERT_EQ(LXMediaDeviceStartRunning(
                  camera,
                  [](void* self, void*) {
                      auto* seen = static_cast<Context*>(self);
                      seen->frames++;
                      if (seen->slowNext.exchange(false)) {
                          seen->slowly("frame");
                      } else {
                          seen->log.add("frame");
                      }
                  },
                  &context),
              LXStatusOk);
    ASSERT_TRUE(waitFor([&] { return context.frames.load() >= 5; }));
    std::string slow;
    if (c.photo) {
        slow = "photo";
        LXCameraDeviceCapturePhoto(
            camera,
            [](void* self, void* image) {
                static_cast<Context*>(self)->slowly("photo");
                LXReleaseMediaDevice(image);
            },
            &context);
        ASSERT_TRUE(context.log.waitFor("photo begins", std::chrono::seconds(5)));
        ASSERT_TRUE(graph().unplug(producer)) << graph().error();
    } else {
        slow = "frame";
        context.slowNext = true;
        ASSERT_TRUE(context.log.waitFor("frame begins", std::chrono::seconds(5)));
        setenv("LUMVEX_V4L2_DEVICES", "/nonexistent/video0", 1);
        Cameras none;
        EXPECT_TRUE(none.handles.empty());
    }
    ASSERT_TRUE(context.log.waitFor("notice", std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<std::string> events = context.log.events();
    const int notice = context.log.index("notice");
    const int ended = context.log.index(slow + " ends");
    EXPECT_GE(ended, 0);
    EXPECT_GT(notice, ended) << "the notice came while the " << slow << " handler ran";
    EXPECT_EQ(events.size(), static_cast<size_t>(notice) + 1) << "a handler ran after the notice: " << events.back();
    EXPECT_FALSE(LXMediaDeviceIsRunning(camera));
    LXMediaDeviceStopRunning(camera);
}

INSTANTIATE_TEST_SUITE_P(WhenTheCameraGoes, V4L2Gone,
                         ::testing::Values(GoneCase{"previewHandlerAndTheListLosesTheCamera", false},
                                           GoneCase{"photoHandlerAndTheCameraIsUnplugged", true}),
                         [](const ::testing::TestParamInfo<GoneCase>& param) { return std::string(param.param.name); });

}  // namespace

// Runs the tests under PipeWire's V4L2 emulation: the binary starts itself again with the emulation
// preloaded, then takes it out of the environment so that the daemon and producers it starts run
// without it.
int main(int argc, char** argv) {
    if (getenv("LUMVEX_TEST_V4L2_EMULATED") == nullptr) {
        if (access(kEmulation, R_OK) != 0) {
            fprintf(stderr, "PipeWire's V4L2 emulation (%s, package pipewire-v4l2) is missing\n", kEmulation);
            return 1;
        }
        setenv("LUMVEX_TEST_V4L2_EMULATED", "1", 1);
        setenv("LD_PRELOAD", preloadList().c_str(), 1);
        if (dlsym(RTLD_DEFAULT, "__asan_init") != nullptr) {
            const char* options = getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", (std::string(options != nullptr ? options : "") + ":symbolize=0").c_str(), 1);
            const char* leaks = getenv("LSAN_OPTIONS");
            setenv("LSAN_OPTIONS",
                   (std::string(leaks != nullptr ? leaks : "") + ":suppressions=" LUMVEX_V4L2_EMULATION_LSAN_SUPPRESSIONS)
                       .c_str(),
                   1);
        }
        execv("/proc/self/exe", argv);
        perror("execv");
        return 1;
    }
    unsetenv("LD_PRELOAD");
    setenv("LUMVEX_PLATFORM", "direct", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
