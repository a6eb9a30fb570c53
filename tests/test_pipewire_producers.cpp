// Producers a camera must survive: the library on the machine's own platform against a private
// PipeWire graph whose cameras are the project's test producer told to misbehave (damaged, flagged,
// short or vanishing frames and memory, odd geometry, format changes, failures while starting), and
// producers that no one here wrote. Whatever a producer sends, the host gets good frames or none,
// the drops are counted, and one log line says what is wrong.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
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
namespace pattern = lumvex::testing::pattern;
using namespace std::chrono_literals;

auto* const graphEnvironment = PipeWireGraphEnvironment::install(false);

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

// What a preview handler saw of one frame, read while it was lent.
struct Seen {
    int32_t width = 0, height = 0;
    bool numbered = false;
    uint32_t number = 0;
    bool lumaOk = false, chromaOk = false;
    std::string why;
    // Every plane's rows hold their pixels, and the last row ends inside the plane.
    bool geometryOk = false;
    std::string geometry;
    std::vector<uint8_t> luma, chroma;  // copied rows (width bytes, then 2 x chroma width), for small frames
};

std::string describeGeometry(void* image) {
    std::string text;
    for (int p = 0; p < LXCameraImagePlaneCount(image); ++p) {
        text += "plane " + std::to_string(p) + ": " + std::to_string(LXCameraImagePlaneWidth(image, p)) + "x" +
                std::to_string(LXCameraImagePlaneHeight(image, p)) + " pixel stride " +
                std::to_string(LXCameraImagePlanePixelStride(image, p)) + " row stride " +
                std::to_string(LXCameraImagePlaneRowStride(image, p)) + " size " +
                std::to_string(LXCameraImagePlaneDataSize(image, p)) + "; ";
    }
    return text;
}

bool geometryHolds(void* image) {
    if (LXCameraImagePlaneCount(image) != 2) return false;
    for (int p = 0; p < 2; ++p) {
        const int64_t w = LXCameraImagePlaneWidth(image, p), h = LXCameraImagePlaneHeight(image, p);
        const int64_t pixel = LXCameraImagePlanePixelStride(image, p), row = LXCameraImagePlaneRowStride(image, p);
        const int64_t size = LXCameraImagePlaneDataSize(image, p);
        if (w <= 0 || h <= 0 || pixel <= 0 || LXCameraImagePlaneData(image, p) == nullptr) return false;
        if (row < w * pixel || (h - 1) * row + w * pixel > size) return false;
    }
    const int32_t width = LXCameraImageWidth(image), height = LXCameraImageHeight(image);
    return LXCameraImagePlaneWidth(image, 0) == width && LXCameraImagePlaneHeight(image, 0) == height &&
           LXCameraImagePlaneWidth(image, 1) == (width + 1) / 2 && LXCameraImagePlaneHeight(image, 1) == (height + 1) / 2 &&
           LXCameraImagePlanePixelStride(image, 0) == 1 && LXCameraImagePlanePixelStride(image, 1) == 2;
}

class FrameLog {
public:
    FrameLog(int lumaTolerance = 0, int chromaTolerance = 0, bool neutralChroma = false)
        : lumaTolerance_(lumaTolerance), chromaTolerance_(chromaTolerance), neutralChroma_(neutralChroma) {}

    static void handler(void* context, void* image) { static_cast<FrameLog*>(context)->receive(image); }

    void receive(void* image) {
        Seen s;
        s.width = LXCameraImageWidth(image);
        s.height = LXCameraImageHeight(image);
        s.geometryOk = geometryHolds(image);
        s.geometry = describeGeometry(image);
        const uint8_t* luma = LXCameraImagePlaneData(image, 0);
        const uint8_t* chroma = LXCameraImagePlaneData(image, 1);
        const int lumaStride = LXCameraImagePlaneRowStride(image, 0), chromaStride = LXCameraImagePlaneRowStride(image, 1);
        if (s.geometryOk && s.width >= 64 && s.height >= 16 && s.width % 2 == 0 && s.height % 2 == 0) {
            s.numbered = pattern::readFrameNumberChecked(luma, lumaStride, 1, s.width, s.height, &s.number);
            s.lumaOk = pattern::lumaMatches(luma, lumaStride, s.width, s.height, lumaTolerance_, &s.why);
            s.chromaOk = neutralChroma_ ? neutral(chroma, chromaStride, s.width / 2, s.height / 2, &s.why)
                                        : pattern::nv12ChromaMatches(chroma, chromaStride, s.width, s.height,
                                                                     chromaTolerance_, &s.why);
        } else if (s.geometryOk && s.width * s.height <= 1024 * 1024) {
            // Rows as the geometry says: what a host reading it would read.
            const int cw = LXCameraImagePlaneWidth(image, 1), ch = LXCameraImagePlaneHeight(image, 1);
            for (int y = 0; y < s.height; ++y) s.luma.insert(s.luma.end(), luma + y * lumaStride, luma + y * lumaStride + s.width);
            for (int y = 0; y < ch; ++y) s.chroma.insert(s.chroma.end(), chroma + y * chromaStride, chroma + y * chromaStride + 2 * cw);
        }
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(s));
        changed_.notify_all();
    }
    bool waitForFrames(size_t n, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
    }
    std::vector<Seen> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    bool neutral(const uint8_t* uv, int stride, int cw, int ch, std::string* why) const {
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < 2 * cw; ++x)
                if (std::abs(uv[y * stride + x] - 128) > chromaTolerance_) {
                    *why = "chroma " + std::to_string(uv[y * stride + x]) + " at byte " + std::to_string(x) + " of row " +
                           std::to_string(y) + ", expected 128";
                    return false;
                }
        return true;
    }

    const int lumaTolerance_, chromaTolerance_;
    const bool neutralChroma_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> frames_;
};

std::string joined(const LogCapture& log) {
    std::string all;
    for (const std::string& line : log.lines()) all += line + "\n";
    return all;
}

// The library's lines that say frames were dropped.
int dropLines(const LogCapture& log) { return log.countContaining("Lumvex Error: CameraDevice test.cam dropped"); }

// ---- MJPEG of every chroma subsampling ---------------------------------------------------------

struct SubsamplingCase {
    const char* subsampling;
    int chromaTolerance;
    bool neutralChroma;
};

class PipeWireProducerJpeg : public ::testing::TestWithParam<SubsamplingCase> {};

TEST_P(PipeWireProducerJpeg, EveryChromaSubsamplingIsDecoded) {
    const SubsamplingCase c = GetParam();
    auto producer = graph().startCamera(
        {"--name", "test.cam", "--mode", "mjpeg:320x240@60", "--jpeg-subsampling", c.subsampling});
    ASSERT_TRUE(producer) << graph().error();
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    LogCapture log;
    FrameLog frames(6, c.chromaTolerance, c.neutralChroma);
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames);
    ASSERT_TRUE(LXMediaDeviceIsRunning(camera)) << joined(log);
    EXPECT_TRUE(frames.waitForFrames(8)) << joined(log);
    LXMediaDeviceStopRunning(camera);
    for (const Seen& f : frames.frames()) {
        EXPECT_EQ(f.width, 320);
        EXPECT_EQ(f.height, 240);
        EXPECT_TRUE(f.numbered);
        EXPECT_TRUE(f.lumaOk) << f.why;
        EXPECT_TRUE(f.chromaOk) << f.why;
    }
    EXPECT_EQ(dropLines(log), 0) << joined(log);
    graph().stop(producer);
}

INSTANTIATE_TEST_SUITE_P(Subsamplings, PipeWireProducerJpeg,
                         ::testing::Values(SubsamplingCase{"444", 6, false}, SubsamplingCase{"422", 6, false},
                                           SubsamplingCase{"420", 6, false}, SubsamplingCase{"440", 6, false},
                                           SubsamplingCase{"411", 6, false}, SubsamplingCase{"gray", 0, true}),
                         [](const ::testing::TestParamInfo<SubsamplingCase>& param) {
                             return std::string("s") + param.param.subsampling;
                         });

}  // namespace
