// What a real camera offers, through the additions to the interface: the formats of a node of the
// private graph (its own pixel formats and frame-rate ranges), one chosen exactly and streamed, and
// every control of its PropInfo listed, set and read back from the node.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "discovered_cameras.h"
#include "lumvex.h"
#include "pipewire_graph.h"
#include "test_support.h"

namespace {

using lumvex::testing::PipeWireGraph;
using lumvex::testing::PipeWireGraphEnvironment;
using lumvex::testing::waitFor;
using Cameras = lumvex::testing::DiscoveredCameras;

auto* const graphEnvironment = PipeWireGraphEnvironment::install();  // with WirePlumber, as desktops run

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

std::vector<LXCameraFormat> formatsOf(void* camera) {
    int32_t count = 0;
    EXPECT_EQ(LXCameraDeviceGetFormats(camera, nullptr, 0, &count), LXStatusOk);
    std::vector<LXCameraFormat> formats(static_cast<size_t>(count));
    EXPECT_EQ(LXCameraDeviceGetFormats(camera, formats.data(), count, &count), LXStatusOk);
    return formats;
}

std::map<std::string, LXCameraControl> controlsOf(void* camera) {
    int32_t count = 0;
    EXPECT_EQ(LXCameraDeviceGetControls(camera, nullptr, 0, &count), LXStatusOk);
    std::vector<LXCameraControl> list(static_cast<size_t>(count));
    EXPECT_EQ(LXCameraDeviceGetControls(camera, list.data(), count, &count), LXStatusOk);
    std::map<std::string, LXCameraControl> byName;
    for (const LXCameraControl& c : list) byName[c.name] = c;
    return byName;
}

int64_t valueOf(void* camera, uint32_t key) {
    int64_t value = -12345;
    EXPECT_EQ(LXCameraDeviceGetControlValue(camera, key, &value), LXStatusOk);
    return value;
}

TEST(PipeWireCameraOffers, FormatsAreTheNodesOwnAndOneIsChosenExactly) {
    auto producer = graph().startCamera({"--name", "test.cam", "--mode", "yuy2:640x480@30,15", "--mode",
                                         "nv12:1280x720@10-30", "--mode", "mjpeg:1280x720@60,30"});
    ASSERT_TRUE(producer) << graph().error();
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);

    struct Expected {
        int32_t width, height;
        const char* pixelFormat;
        std::vector<std::pair<double, double>> ranges;
    };
    // Where a size comes in several pixel formats, the preferred one comes first.
    const Expected expected[] = {
        {640, 480, "YUY2", {{30, 30}, {15, 15}}},
        {1280, 720, "NV12", {{10, 30}}},
        {1280, 720, "MJPG", {{60, 60}, {30, 30}}},
    };
    const std::vector<LXCameraFormat> formats = formatsOf(camera);
    ASSERT_EQ(formats.size(), std::size(expected));
    int32_t mjpeg = -1;
    for (size_t i = 0; i < formats.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(formats[i].width, expected[i].width);
        EXPECT_EQ(formats[i].height, expected[i].height);
        EXPECT_STREQ(formats[i].pixelFormat, expected[i].pixelFormat);
        ASSERT_EQ(formats[i].frameRateRangeCount, static_cast<int32_t>(expected[i].ranges.size()));
        for (size_t r = 0; r < expected[i].ranges.size(); ++r) {
            EXPECT_DOUBLE_EQ(formats[i].minFrameRate[r], expected[i].ranges[r].first);
            EXPECT_DOUBLE_EQ(formats[i].maxFrameRate[r], expected[i].ranges[r].second);
        }
        if (std::string(formats[i].pixelFormat) == "MJPG") mjpeg = static_cast<int32_t>(i);
    }

    // The same size in two pixel formats: the host picks MJPEG at 30 where NV12 would also do.
    ASSERT_EQ(LXCameraDeviceSelectFormat(camera, mjpeg, 30), LXStatusOk);
    EXPECT_EQ(LXCameraDeviceActiveFormatIndex(camera), mjpeg);
    EXPECT_EQ(LXCameraDeviceFrameRate(camera), 30);
    EXPECT_EQ(LXCameraDeviceSelectFormat(camera, 1, 45), LXStatusRefused);  // NV12 runs 10 to 30
    EXPECT_EQ(LXCameraDeviceActiveFormatIndex(camera), mjpeg);

    struct Seen {
        std::atomic<int> frames{0}, width{0};
    } seen;
    LXMediaDeviceStartRunning(
        camera,
        [](void* context, void* image) {
            auto* s = static_cast<Seen*>(context);
            s->width.store(LXCameraImageWidth(image));
            s->frames.fetch_add(1);
        },
        &seen);
    EXPECT_TRUE(waitFor([&] { return seen.frames.load() >= 3; }));
    LXMediaDeviceStopRunning(camera);
    EXPECT_EQ(seen.width.load(), 1280);
    EXPECT_EQ(LXCameraDeviceActiveFormatIndex(camera), mjpeg);

    // The nearest-size setter keeps its meaning: of two formats of that size, the preferred one.
    LXCameraDeviceSetPreviewResolution(camera, 640, 480);
    LXCameraDeviceSetPreviewResolution(camera, 1280, 720);
    EXPECT_EQ(LXCameraDeviceActiveFormatIndex(camera), 1);
    graph().stop(producer);
}

TEST(PipeWireCameraOffers, EveryControlOfTheNodeIsListedSetAndReadBack) {
    auto producer = graph().startCamera({"--name", "test.cam", "--mode", "nv12:640x480@30"});
    ASSERT_TRUE(producer) << graph().error();
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);

    const auto controls = controlsOf(camera);
    struct Expected {
        const char* name;
        uint32_t key;
        LXCameraControlType type;
        int64_t minimum, maximum, step, defaultValue;
    };
    const Expected expected[] = {
        {"Brightness", 0x00980900, LXCameraControlTypeInteger, -64, 64, 2, 0},  // a standard property
        {"Power Line Frequency", 0x00980918, LXCameraControlTypeMenu, 0, 2, 1, 1},
        {"Auto Exposure", 0x009a0901, LXCameraControlTypeMenu, 1, 3, 1, 3},
        {"Focus, Automatic Continuous", 0x009a090c, LXCameraControlTypeBoolean, 0, 1, 1, 1},
        {"Zoom, Absolute", 0x009a090d, LXCameraControlTypeInteger, 100, 500, 1, 100},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        auto it = controls.find(e.name);
        ASSERT_NE(it, controls.end());
        EXPECT_EQ(it->second.key, e.key);
        EXPECT_EQ(it->second.type, e.type);
        EXPECT_EQ(it->second.minimum, e.minimum);
        EXPECT_EQ(it->second.maximum, e.maximum);
        EXPECT_EQ(it->second.step, e.step);
        EXPECT_EQ(it->second.defaultValue, e.defaultValue);
        // The test camera reports its values in its Props.
        EXPECT_EQ(it->second.flags & LXCameraControlFlagNotReported, 0);
    }
    LXCameraControlMenuItem items[4] = {};
    int32_t count = 0;
    ASSERT_EQ(LXCameraDeviceGetControlMenu(camera, 0x00980918, items, 4, &count), LXStatusOk);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(items[2].label, "60 Hz");

    // Set while streaming, read back from the node (a fresh discovery sees the same).
    std::atomic<int> frames{0};
    LXMediaDeviceStartRunning(
        camera, [](void* context, void*) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }, &frames);
    ASSERT_TRUE(waitFor([&] { return frames.load() >= 2; }));
    EXPECT_EQ(LXCameraDeviceSetControlValue(camera, 0x00980900, 11), LXStatusOk);  // rounded to the step
    EXPECT_EQ(LXCameraDeviceSetControlValue(camera, 0x00980918, 2), LXStatusOk);
    EXPECT_EQ(LXCameraDeviceSetControlValue(camera, 0x00980918, 9), LXStatusRefused);
    EXPECT_EQ(LXCameraDeviceSetControlValue(camera, 0x009a090d, 250), LXStatusOk);
    const int atSet = frames.load();
    EXPECT_TRUE(waitFor([&] { return frames.load() >= atSet + 2; }));
    LXMediaDeviceStopRunning(camera);

    Cameras again;
    void* same = again.find("test.cam");
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(valueOf(same, 0x00980900), 12);
    EXPECT_EQ(valueOf(same, 0x00980918), 2);
    // The zoom control and the zoom factor are one setting.
    EXPECT_EQ(valueOf(same, 0x009a090d), 250);
    EXPECT_FLOAT_EQ(LXCameraDeviceZoomRatio(same), 2.5f);
    LXCameraDeviceSetZoomRatio(same, 3.0f);
    EXPECT_EQ(valueOf(camera, 0x009a090d), 300);
    graph().stop(producer);
}

}  // namespace
