// Real cameras with a session manager: WirePlumber runs beside the private daemon, chooses the
// default camera and applies its policy, and the library's own links stand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lumvex.h"
#include "discovered_cameras.h"
#include "pipewire_graph.h"
#include "test_support.h"

namespace {

using lumvex::testing::PipeWireGraph;
using lumvex::testing::PipeWireGraphEnvironment;
using lumvex::testing::waitFor;

auto* const graphEnvironment = PipeWireGraphEnvironment::install(true);

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

using Cameras = lumvex::testing::DiscoveredCameras;

TEST(PipeWireWithSessionManager, TheDefaultCameraIsTheOneTheSessionManagerChooses) {
    auto a = graph().startCamera({"--name", "test.cam.a", "--mode", "nv12:640x480@30"});
    auto b = graph().startCamera({"--name", "test.cam.b", "--mode", "nv12:640x480@30"});
    ASSERT_TRUE(a && b) << graph().error();
    Cameras cameras;
    ASSERT_EQ(cameras.handles.size(), 2u);
    // The user's choice, as a settings panel stores it; WirePlumber makes it the default.
    for (const char* choice : {"test.cam.b", "test.cam.a"}) {
        ASSERT_TRUE(graph().setMetadata("default.configured.video.source",
                                        std::string(R"({"name":")") + choice + R"("})"))
            << graph().error();
        EXPECT_TRUE(waitFor([&] { return cameras.defaultCamera() == choice; })) << choice;
    }
    graph().stop(a);
    graph().stop(b);
}

// With WirePlumber running, the first stream of a process now and then got buffers whose memory is
// never set (type invalid, no file descriptor, size 0): a PipeWire 0.3.65 daemon fault, when
// WirePlumber enumerates a client producer's params while that producer allocates its buffers. The
// library makes such a link again; every round here must stream. Run it many times, in parallel,
// to see the relink at work (the library relinks at most a few times).
TEST(PipeWireWithSessionManager, StreamsRunAndRestartOnTheLibrarysOwnLink) {
    auto producer = graph().startCamera({"--name", "test.cam", "--mode", "nv12:640x480@60"});
    ASSERT_TRUE(producer) << graph().error();
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> frames{0};
        LXMediaDeviceStartRunning(
            camera, [](void* context, void*) { ++*static_cast<std::atomic<int>*>(context); }, &frames);
        const bool flowed = waitFor([&] { return frames.load() >= 20; });
        LXStreamStatistics statistics{};
        LXMediaDeviceGetStreamStatistics(camera, &statistics);
        EXPECT_TRUE(flowed) << "round " << round << ": " << frames.load() << " frames, " << statistics.dropped
                            << " dropped";
        LXMediaDeviceStopRunning(camera);
    }
    graph().stop(producer);
}

// The first stream of a process, from cameras no one here wrote (GStreamer's pipewiresink, MJPEG and
// NV12) on a fresh graph with WirePlumber, as a new user's desktop has them: each gets frames.
// pipewiresink itself now and then crashes on such a first stream: the daemon fault above leaves its
// own buffers without memory too, and it copies into them (GStreamer-CRITICAL gst_buffer_extract,
// then SIGSEGV), or it makes its MJPEG buffers too small and sends every frame cut short
// (GStreamer-CRITICAL gst_buffer_resize_range). The library then says the camera's buffers came
// without memory and does not start, or drops each frame as a JPEG it cannot decode: right for such
// a producer. That round runs again on a fresh producer, as a user restarts the program. A round
// whose producer runs and sends frames the library does not drop must stream, and a fault of the
// library's own would fail every round.
TEST(PipeWireWithSessionManager, TheFirstStreamOfAForeignCameraGetsFrames) {
    struct Case {
        const char* name;
        const char* caps;
        bool mjpeg;
    };
    const Case cases[] = {{"gst.mjpeg", "video/x-raw,format=I420,width=1280,height=720,framerate=30/1", true},
                          {"gst.nv12", "video/x-raw,format=NV12,width=1280,height=720,framerate=30/1", false}};
    constexpr int kProducers = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // -f: no fault handler, so that a crashed gst-launch ends instead of spinning.
        std::vector<std::string> args = {"gst-launch-1.0", "-q", "-f", "videotestsrc", "is-live=true", "pattern=black",
                                         "!", c.caps, "!"};
        if (c.mjpeg) args.insert(args.end(), {"jpegenc", "!", "image/jpeg,width=1280,height=720,framerate=30/1", "!"});
        args.insert(args.end(), {"pipewiresink", "mode=provide",
                                 std::string("stream-properties=props,node.name=") + c.name + ",media.class=Video/Source"});
        bool measured = false;
        for (int attempt = 0; attempt < kProducers && !measured; ++attempt) {
            auto producer = graph().startForeignProducer(args, c.name);
            ASSERT_TRUE(producer) << graph().error();
            Cameras cameras;
            void* camera = cameras.find(c.name);
            ASSERT_NE(camera, nullptr);
            std::atomic<int> frames{0};
            LXMediaDeviceStartRunning(
                camera, [](void* context, void*) { ++*static_cast<std::atomic<int>*>(context); }, &frames);
            const bool running = LXMediaDeviceIsRunning(camera);
            const bool flowed = running && waitFor([&] { return frames.load() >= 3; });
            LXStreamStatistics statistics{};
            LXMediaDeviceGetStreamStatistics(camera, &statistics);
            LXMediaDeviceStopRunning(camera);
            std::string how;
            if (!flowed && waitFor([&] { return graph().endedOnItsOwn(producer, &how); }, std::chrono::seconds(1))) {
                std::fprintf(stderr, "%s: the producer ended on its own (%s); a fresh one\n", c.name, how.c_str());
                continue;
            }
            if (!flowed && frames.load() == 0 && statistics.dropped > 0) {
                std::fprintf(stderr, "%s: every frame of the producer was dropped as unreadable (%llu); a fresh one\n",
                             c.name, static_cast<unsigned long long>(statistics.dropped));
                graph().unplug(producer);
                continue;
            }
            EXPECT_TRUE(running);
            EXPECT_TRUE(flowed);
            measured = true;
            graph().unplug(producer);
        }
        EXPECT_TRUE(measured) << "all " << kProducers << " producers crashed";
    }
}

}  // namespace
