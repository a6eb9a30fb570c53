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

// Starts a producer in a private PipeWire graph, finds its camera by node name, streams it and
// checks what arrived. FrameLog's handler examines each frame while it is lent and stores the
// findings as a Seen, which the test reads once enough frames are in. The log capture is made
// after discovery and before the start, so it holds the lines of the session. Totals are compared
// after the stop, when no more frames are added. Parameter structs carry the producer's arguments
// and the text expected in the log, so a new kind of misbehaviour is mostly a new table row.
auto* const graphEnvironment = PipeWireGraphEnvironment::install(false);

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

// What a preview handler saw of one frame, read while it was lent.
struct Seen {
    int32_t width = 0, height = 0;
    bool numbered = false;
    // Has a meaning just when numbered is true; otherwise the number could not be read from the
    // picture.
    uint32_t number = 0;
    bool lumaOk = false, chromaOk = false;
    // Shared by the luma and chroma checks, so it may hold the text of either.
    std::string why;
    // Every plane's rows hold their pixels, and the last row ends inside the plane.
    bool geometryOk = false;
    // Kept as text for failure messages, because the image itself can no longer be asked after the
    // handler returns.
    std::string geometry;
    // Packed without row padding. A 321x241 frame gives 321 x 241 = 77361 luma bytes and 2 x 161 x
    // 121 = 38962 chroma bytes.
    std::vector<uint8_t> luma, chroma;  // copied rows (width bytes, then 2 x chroma width), for small frames
};

// Walks as many planes as the image claims to have, so a wrong plane count shows in the text as
// well.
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

// Decides whether the planes can be read at all; receive reads no pixels when this is false. It
// uses nothing but the numbers the image reports and null checks, and touches no pixel itself.
bool geometryHolds(void* image) {
    if (LXCameraImagePlaneCount(image) != 2) return false;
    for (int p = 0; p < 2; ++p) {
        // 64-bit, so that the products below cannot overflow when a broken image reports huge
        // values.
        const int64_t w = LXCameraImagePlaneWidth(image, p), h = LXCameraImagePlaneHeight(image, p);
        const int64_t pixel = LXCameraImagePlanePixelStride(image, p), row = LXCameraImagePlaneRowStride(image, p);
        const int64_t size = LXCameraImagePlaneDataSize(image, p);
        if (w <= 0 || h <= 0 || pixel <= 0 || LXCameraImagePlaneData(image, p) == nullptr) return false;
        // The last row needs its pixels but not its padding. Luma of 321x241 at a stride of 324
        // needs 240 x 324 + 321 = 78081 bytes, not 241 x 324 = 78084.
        if (row < w * pixel || (h - 1) * row + w * pixel > size) return false;
    }
    const int32_t width = LXCameraImageWidth(image), height = LXCameraImageHeight(image);
    // Chroma is half the size rounded up, so 321 gives 161 and 1 gives 1. Its pixel stride is 2
    // because Cb and Cr alternate.
    return LXCameraImagePlaneWidth(image, 0) == width && LXCameraImagePlaneHeight(image, 0) == height &&
           LXCameraImagePlaneWidth(image, 1) == (width + 1) / 2 && LXCameraImagePlaneHeight(image, 1) == (height + 1) / 2 &&
           LXCameraImagePlanePixelStride(image, 0) == 1 && LXCameraImagePlanePixelStride(image, 1) == 2;
}

class FrameLog {
public:
    // The zero defaults demand exact pixels, which fits raw formats. Tests that may get JPEG
    // frames pass a tolerance, as its compression is lossy.
    FrameLog(int lumaTolerance = 0, int chromaTolerance = 0, bool neutralChroma = false)
        : lumaTolerance_(lumaTolerance), chromaTolerance_(chromaTolerance), neutralChroma_(neutralChroma) {}
    // From now on frames of any size are copied row by row, as the geometry says, and not read
    // as the pattern.
    void copyRows() { copyRows_ = true; }

    static void handler(void* context, void* image) { static_cast<FrameLog*>(context)->receive(image); }

    // Everything needed is read or copied before returning, since the image is lent for the call.
    // The lock is taken just to append the result, so a waiting test is not held up while pixels
    // are compared.
    void receive(void* image) {
        Seen s;
        s.width = LXCameraImageWidth(image);
        s.height = LXCameraImageHeight(image);
        s.geometryOk = geometryHolds(image);
        s.geometry = describeGeometry(image);
        const uint8_t* luma = LXCameraImagePlaneData(image, 0);
        const uint8_t* chroma = LXCameraImagePlaneData(image, 1);
        const int lumaStride = LXCameraImagePlaneRowStride(image, 0), chromaStride = LXCameraImagePlaneRowStride(image, 1);
        // The pattern is read from even sizes of at least 64x16. A 62x10 or 321x241 frame goes to
        // the copying branch instead, and there numbered, lumaOk and chromaOk stay false.
        if (!copyRows_ && s.geometryOk && s.width >= 64 && s.height >= 16 && s.width % 2 == 0 && s.height % 2 == 0) {
            s.numbered = pattern::readFrameNumberChecked(luma, lumaStride, 1, s.width, s.height, &s.number);
            s.lumaOk = pattern::lumaMatches(luma, lumaStride, s.width, s.height, lumaTolerance_, &s.why);
            s.chromaOk = neutralChroma_ ? neutral(chroma, chromaStride, s.width / 2, s.height / 2, &s.why)
                                        : pattern::nv12ChromaMatches(chroma, chromaStride, s.width, s.height,
                                                                     chromaTolerance_, &s.why);
        } else if (s.geometryOk && s.width * s.height <= 1024 * 1024) {
            // Rows as the geometry says: what a host reading it would read.
            const int cw = LXCameraImagePlaneWidth(image, 1), ch = LXCameraImagePlaneHeight(image, 1);
            // Steps by the row stride but keeps the pixels alone, so in the copy row y starts at y
            // x width. In the chroma copy below it starts at y x 2 x cw.
            for (int y = 0; y < s.height; ++y) s.luma.insert(s.luma.end(), luma + y * lumaStride, luma + y * lumaStride + s.width);
            for (int y = 0; y < ch; ++y) s.chroma.insert(s.chroma.end(), chroma + y * chromaStride, chroma + y * chromaStride + 2 * cw);
        }
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(s));
        changed_.notify_all();
    }
    // Counts frames that failed their checks too, so a camera sending bad pixels fails on the
    // pixels and not on a timeout.
    bool waitForFrames(size_t n, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
    }
    // A copy, so tests can go through it without the lock while a running camera adds more.
    std::vector<Seen> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    // Grey has both Cb and Cr at 128, so each of the 2 x cw bytes in a row is held to the same
    // value. Stops at the first byte that is off and describes it.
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

    // Fixed at construction, so the handler can read them without the lock.
    const int lumaTolerance_, chromaTolerance_;
    const bool neutralChroma_;
    // Not guarded by the mutex: set it before the camera starts.
    bool copyRows_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> frames_;
};

LXStreamStatistics statisticsOf(void* camera) {
    // Zeroed first, so if the call fails the caller compares zeros and not leftover memory.
    LXStreamStatistics s{};
    EXPECT_TRUE(LXMediaDeviceGetStreamStatistics(camera, &s));
    return s;
}

std::string joined(const LogCapture& log) {
    // Puts the captured lines into failure messages, where they usually tell more than the failed
    // condition.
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
    // A grey JPEG has no chroma planes, so its frames are checked against 128 and not against the
    // pattern's colours.
    bool neutralChroma;
};

void PrintTo(const SubsamplingCase& c, std::ostream* out) { *out << c.subsampling; }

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
    // Luma may be off by up to 6 after JPEG coding. Chroma uses the case's tolerance, which is 0
    // for grey because nothing was coded there.
    FrameLog frames(6, c.chromaTolerance, c.neutralChroma);
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames);
    ASSERT_TRUE(LXMediaDeviceIsRunning(camera)) << joined(log);
    EXPECT_TRUE(frames.waitForFrames(8)) << joined(log);
    LXMediaDeviceStopRunning(camera);
    // Checks each frame received and not just the last, so one badly decoded frame is enough to
    // fail.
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
                             // The prefix keeps the names readable as words: "444" becomes "s444".
                             return std::string("s") + param.param.subsampling;
                         });

// ---- damaged and flagged frames ----------------------------------------------------------------

struct FaultCase {
    const char* name;
    std::vector<std::string> args;  // the producer's mode and fault
    const char* reason;             // in the one log line
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class PipeWireProducerFaults : public ::testing::TestWithParam<FaultCase> {};

// Every even frame is damaged: the host gets the odd ones only, each whole, and the drops are counted
// and said once.
TEST_P(PipeWireProducerFaults, DamagedFramesAreDroppedCountedAndLoggedOnce) {
    const FaultCase& c = GetParam();
    // The shared arguments come first and the case adds its mode and fault to them.
    std::vector<std::string> args = {"--name", "test.cam", "--fault-every", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto producer = graph().startCamera(args);
    ASSERT_TRUE(producer) << graph().error();
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    LogCapture log;
    // One tolerance for all the cases, since some of them send MJPEG.
    FrameLog frames(6, 6);
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames);
    ASSERT_TRUE(LXMediaDeviceIsRunning(camera)) << joined(log);
    EXPECT_TRUE(frames.waitForFrames(8)) << joined(log);
    LXMediaDeviceStopRunning(camera);
    // Taken after the stop, like the list of frames below, so that the two totals can be compared
    // exactly.
    const LXStreamStatistics statistics = statisticsOf(camera);
    const std::vector<Seen> seen = frames.frames();
    for (const Seen& f : seen) {
        EXPECT_TRUE(f.numbered);
        // Damage falls on even numbers, so an even number here is a damaged frame that got
        // through.
        EXPECT_EQ(f.number % 2, 1u) << "frame " << f.number << " was damaged";
        EXPECT_TRUE(f.lumaOk) << f.why;
        EXPECT_TRUE(f.chromaOk) << f.why;
    }
    EXPECT_EQ(statistics.delivered, seen.size());
    // Between two odd frames lies one damaged frame. Frames 1, 3, ... 15 are 8 delivered with 7
    // drops between them; a drop before the first or after the last may or may not have been
    // counted, hence "at least".
    EXPECT_GE(statistics.dropped, seen.size() - 1);
    // One line for the whole session although many frames were dropped, so a bad camera does not
    // flood the log.
    EXPECT_EQ(dropLines(log), 1) << joined(log);
    EXPECT_EQ(log.countContaining(c.reason), 1) << joined(log);
    graph().stop(producer);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PipeWireProducerFaults,
    ::testing::Values(
        FaultCase{"nv12_chunk_flagged", {"--mode", "nv12:320x240@60", "--fault", "corrupted-chunk"}, "marked it corrupted"},
        FaultCase{"nv12_header_flagged", {"--mode", "nv12:320x240@60", "--fault", "corrupted-header"}, "marked it corrupted"},
        FaultCase{"mjpeg_chunk_flagged", {"--mode", "mjpeg:320x240@60", "--fault", "corrupted-chunk"}, "marked it corrupted"},
        FaultCase{"nv12_short", {"--mode", "nv12:320x240@60", "--fault", "short-chunk"}, "shorter than a frame"},
        FaultCase{"yuy2_short", {"--mode", "yuy2:320x240@60", "--fault", "short-chunk"}, "shorter than a frame"},
        FaultCase{"i420_short", {"--mode", "i420:320x240@60", "--fault", "short-chunk"}, "shorter than a frame"},
        FaultCase{"mjpeg_truncated", {"--mode", "mjpeg:320x240@60", "--fault", "short-chunk"}, "cannot be decoded"},
        FaultCase{"mjpeg_garbage", {"--mode", "mjpeg:320x240@60", "--fault", "garbage"}, "not a JPEG"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// ---- memory that is short, or shrinks -----------------------------------------------------------

struct MemoryCase {
    const char* name;
    std::vector<std::string> args;
    bool delivers;        // frames reach the host (all of them, or those before the memory went)
    const char* reason;   // in the one log line; null: none
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

class PipeWireProducerMemory : public ::testing::TestWithParam<MemoryCase> {};

// Memory that is not there is never read: the host process survives (no SIGBUS), gets whole frames
// or none, and one line says why.
TEST_P(PipeWireProducerMemory, MemoryThatIsShortOrShrinksIsNeverRead) {
    const MemoryCase& c = GetParam();
    std::vector<std::string> args = {"--name", "test.cam"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto producer = graph().startCamera(args);
    ASSERT_TRUE(producer) << graph().error();
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    LogCapture log;
    FrameLog frames(6, 6);
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames);
    ASSERT_TRUE(LXMediaDeviceIsRunning(camera)) << joined(log);
    if (c.delivers) {
        // In the cases where memory shrinks, these whole frames come from before the fault.
        EXPECT_TRUE(frames.waitForFrames(4)) << joined(log);
    }
    if (c.reason != nullptr) {
        // Polled, because memory that shrinks mid-stream gives its reason some time after the
        // first good frames.
        EXPECT_TRUE(waitFor([&] { return log.countContaining(c.reason) > 0; })) << joined(log);
    }
    // Frames keep coming for a while after the fault.
    std::this_thread::sleep_for(200ms);
    // Bad memory costs frames but does not end the session.
    EXPECT_TRUE(LXMediaDeviceIsRunning(camera));
    LXMediaDeviceStopRunning(camera);
    const LXStreamStatistics statistics = statisticsOf(camera);
    const std::vector<Seen> seen = frames.frames();
    for (const Seen& f : seen) {
        EXPECT_TRUE(f.numbered);
        EXPECT_TRUE(f.lumaOk) << f.why;
        EXPECT_TRUE(f.chromaOk) << f.why;
    }
    if (!c.delivers) {
        // A 320x240 frame takes 115200 bytes as NV12 and 153600 as YUY2, far more than the 8192
        // given in the short cases, so not one can be whole.
        EXPECT_EQ(seen.size(), 0u);
    }
    EXPECT_EQ(statistics.delivered, seen.size());
    if (c.reason != nullptr) {
        // The drops have to appear in the statistics as well as in the log, where a single line
        // stands for all of them.
        EXPECT_GT(statistics.dropped, 0u);
        EXPECT_EQ(dropLines(log), 1) << joined(log);
        EXPECT_EQ(log.countContaining(c.reason), 1) << joined(log);
    } else {
        // Memory that merely could shrink, or is short but holds the whole JPEG, is no reason for
        // a complaint.
        EXPECT_EQ(dropLines(log), 0) << joined(log);
    }
    graph().stop(producer);
}

INSTANTIATE_TEST_SUITE_P(
    Memory, PipeWireProducerMemory,
    ::testing::Values(
        MemoryCase{"nv12_short_memfd", {"--mode", "nv12:320x240@60", "--memfd-short", "8192"}, false, "beyond its buffer's memory"},
        MemoryCase{"yuy2_short_memfd", {"--mode", "yuy2:320x240@60", "--memfd-short", "8192"}, false, "beyond its buffer's memory"},
        // A JPEG is far smaller than its buffer: what it uses is there.
        MemoryCase{"mjpeg_short_memfd_that_fits", {"--mode", "mjpeg:320x240@60", "--memfd-short", "8192"}, true, nullptr},
        MemoryCase{"nv12_unsealed", {"--mode", "nv12:320x240@60", "--memfd-unsealed"}, true, nullptr},
        MemoryCase{"nv12_shrinks", {"--mode", "nv12:320x240@60", "--memfd-unsealed", "--memfd-shrink-after", "12"}, true, "shrank under it"},
        MemoryCase{"yuy2_shrinks", {"--mode", "yuy2:320x240@60", "--memfd-unsealed", "--memfd-shrink-after", "12"}, true, "shrank under it"},
        MemoryCase{"mjpeg_shrinks", {"--mode", "mjpeg:320x240@60", "--memfd-unsealed", "--memfd-shrink-after", "12"}, true, "shrank under it"}),
    [](const ::testing::TestParamInfo<MemoryCase>& param) { return std::string(param.param.name); });

// ---- geometry that holds for every size --------------------------------------------------------

struct GeometryCase {
    const char* name;
    std::vector<std::string> args;
    // Repeats the size in the mode argument, and the two must be changed together.
    int width, height;
};

void PrintTo(const GeometryCase& c, std::ostream* out) { *out << c.name; }

class PipeWireProducerGeometry : public ::testing::TestWithParam<GeometryCase> {};

// Each plane's rows hold width x pixel stride bytes within its row stride, whatever the size and
// the producer's stride, and hold the producer's pixels (an odd width's missing last Cr aside).
TEST_P(PipeWireProducerGeometry, NV12OfAnySizeHasATrueGeometry) {
    const GeometryCase& c = GetParam();
    std::vector<std::string> args = {"--name", "test.cam", "--any-size"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto producer = graph().startCamera(args);
    ASSERT_TRUE(producer) << graph().error();
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    LogCapture log;
    FrameLog frames;
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames);
    ASSERT_TRUE(LXMediaDeviceIsRunning(camera)) << joined(log);
    EXPECT_TRUE(frames.waitForFrames(3)) << joined(log);
    LXMediaDeviceStopRunning(camera);
    // Chroma size rounded up, worked out here by itself so that the image's own figures are tested
    // against it.
    const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
    for (const Seen& f : frames.frames()) {
        ASSERT_EQ(f.width, c.width);
        ASSERT_EQ(f.height, c.height);
        ASSERT_TRUE(f.geometryOk) << f.geometry;
        // Relies on receive having copied the rows. An even size of 64x16 or more would be checked
        // as a pattern instead, leave luma empty and fail here.
        ASSERT_EQ(f.luma.size(), static_cast<size_t>(c.width) * c.height);
        ASSERT_EQ(f.chroma.size(), static_cast<size_t>(2 * cw) * ch);
        // Compares each pixel exactly. A wrong stride would shift the rows after the first and
        // show at once.
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                ASSERT_EQ(f.luma[y * c.width + x], pattern::expectedLuma(x, y, c.width, c.height)) << x << "," << y;
        for (int cy = 0; cy < ch; ++cy) {
            for (int cx = 0; cx < cw; ++cx) {
                // Cb sits at the even bytes of a packed chroma row, and its Cr is the byte after
                // it.
                ASSERT_EQ(f.chroma[cy * 2 * cw + 2 * cx], pattern::expectedCb(cx, cy, cw, ch)) << cx << "," << cy;
                // An odd width at a stride of the width leaves the producer no room for the last Cr.
                if (2 * cx + 1 < c.width || c.width % 2 == 0 || c.args.size() == 2) {
                    // At width 321 with tight rows the last Cr would be byte 2 x 160 + 1 = 321 of
                    // a row whose bytes end at 320, so it is left out. Two arguments mean the mode
                    // alone, without tight rows, and then the last Cr is checked too. Giving such
                    // a case another argument would silently end that check.
                    ASSERT_EQ(f.chroma[cy * 2 * cw + 2 * cx + 1], pattern::expectedCr(cx, cy, cw, ch)) << cx << "," << cy;
                }
            }
        }
    }
    EXPECT_EQ(dropLines(log), 0) << joined(log);
    graph().stop(producer);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PipeWireProducerGeometry,
    ::testing::Values(GeometryCase{"odd_tight", {"--mode", "nv12:321x241@60", "--tight-rows"}, 321, 241},
                      GeometryCase{"one_pixel", {"--mode", "nv12:1x1@60", "--tight-rows"}, 1, 1},
                      GeometryCase{"three_pixels", {"--mode", "nv12:3x3@60", "--tight-rows"}, 3, 3},
                      GeometryCase{"odd_aligned", {"--mode", "nv12:321x240@60"}, 321, 240},
                      GeometryCase{"even_tight", {"--mode", "nv12:62x10@60", "--tight-rows"}, 62, 10}),
    [](const ::testing::TestParamInfo<GeometryCase>& param) { return std::string(param.param.name); });

// ---- a producer no one here wrote ----------------------------------------------------------------

struct GStreamerCase {
    const char* name;
    int width, height;
};

void PrintTo(const GStreamerCase& c, std::ostream* out) { *out << c.name; }

class PipeWireProducerGStreamer : public ::testing::TestWithParam<GStreamerCase> {};

// GStreamer's pipewiresink gives no stride (chunk stride 0) and lays NV12 out its own way (rows
// rounded up to 4 bytes, chroma after an even number of rows): a solid colour arrives solid, in a
// true geometry, at widths that are odd or not a multiple of 4.
TEST_P(PipeWireProducerGStreamer, NV12FromPipeWireSinkArrivesWhole) {
    const GStreamerCase& c = GetParam();
    // By this layout 321x241 has luma rows of 324 bytes and chroma after 242 rows, at byte 324 x
    // 242 = 78408. 322x240 also has rows of 324, with chroma at 324 x 240 = 77760.
    const std::string caps = "video/x-raw,format=NV12,width=" + std::to_string(c.width) +
                             ",height=" + std::to_string(c.height) + ",framerate=30/1";
    auto producer = graph().startForeignProducer(
        {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=solid-color", "foreground-color=0xffff0000",
         "!", caps, "!", "pipewiresink", "mode=provide", "stream-properties=props,media.class=Video/Source,node.name=gst.cam"},
        "gst.cam");
    ASSERT_TRUE(producer) << graph().error();
    Cameras cameras;
    void* camera = cameras.find("gst.cam");
    ASSERT_NE(camera, nullptr);
    LogCapture log;
    FrameLog frames;
    // Needed for 322x240, which is even and large enough to be read as the test pattern, while a
    // solid colour does not hold that pattern. Set before the start because the handler reads it
    // without a lock.
    frames.copyRows();
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames);
    EXPECT_TRUE(frames.waitForFrames(3)) << joined(log);
    LXMediaDeviceStopRunning(camera);
    for (const Seen& f : frames.frames()) {
        ASSERT_EQ(f.width, c.width);
        ASSERT_TRUE(f.geometryOk) << f.geometry;
        ASSERT_FALSE(f.luma.empty());
        // Row padding or chroma taken for luma would break the single value.
        for (uint8_t y : f.luma) ASSERT_EQ(y, f.luma[0]);
        // Even bytes are compared with the first Cb and odd bytes with the first Cr, so a chroma
        // plane that starts one byte off in some row is noticed.
        for (size_t i = 0; i < f.chroma.size(); ++i) ASSERT_EQ(f.chroma[i], f.chroma[i % 2]) << "chroma byte " << i;
        EXPECT_NE(f.chroma[0], f.chroma[1]);  // red: Cb and Cr far apart
        // A chroma plane that really pointed into luma would repeat the luma value here.
        EXPECT_NE(f.luma[0], f.chroma[1]);
    }
    EXPECT_EQ(dropLines(log), 0) << joined(log);
    graph().unplug(producer);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PipeWireProducerGStreamer,
                         ::testing::Values(GStreamerCase{"odd", 321, 241}, GStreamerCase{"not_four", 322, 240}),
                         [](const ::testing::TestParamInfo<GStreamerCase>& param) { return std::string(param.param.name); });

// A change to a format the library cannot read leaves the link without a format: the session ends
// as an unplug does (one notice, one line), and the daemon outlives it.
TEST(PipeWireProducerSwitchAway, AChangeToAFormatTheLibraryCannotReadEndsTheSession) {
    auto producer = graph().startCamera(
        {"--name", "test.cam", "--mode", "nv12:320x240@60", "--switch-to", "ayuv:320x240@60", "--switch-after", "10"});
    ASSERT_TRUE(producer) << graph().error();
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    std::atomic<int> disconnects{0};
    // Set before the start, so the notice cannot come before there is a handler for it.
    LXMediaDeviceSetDisconnectHandler(
        camera, [](void* context, void*) { ++*static_cast<std::atomic<int>*>(context); }, &disconnects);
    LogCapture log;
    FrameLog frames;
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames);
    ASSERT_TRUE(LXMediaDeviceIsRunning(camera)) << joined(log);
    EXPECT_TRUE(waitFor([&] { return disconnects.load() > 0; })) << joined(log);
    EXPECT_FALSE(LXMediaDeviceIsRunning(camera));
    // The count at the moment the session has ended. 200 ms is about 12 frames at 60 per second,
    // so a stream still running would raise it.
    const size_t seen = frames.frames().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(frames.frames().size(), seen);
    EXPECT_EQ(disconnects.load(), 1);
    EXPECT_EQ(log.countContaining("Lumvex Error: CameraDevice test.cam stopped streaming"), 1) << joined(log);
    // The host may still stop a camera whose session has already ended by itself.
    LXMediaDeviceStopRunning(camera);
    // These frames came before the change, so they have the first format's size and exact pixels.
    for (const Seen& f : frames.frames()) {
        EXPECT_EQ(f.width, 320);
        EXPECT_TRUE(f.lumaOk) << f.why;
    }
    std::this_thread::sleep_for(500ms);
    // Object 0 is PipeWire's core, so the tool succeeds when the daemon still answers. The pause
    // gives the daemon time to deal with the broken link first.
    EXPECT_EQ(graph().runTool({"pw-cli", "info", "0"}), 0);
    graph().unplug(producer);
}

// ---- starts that fail ----------------------------------------------------------------------

struct StartCase {
    const char* name;
    std::vector<std::string> args;
    // Part of the line and not the whole, so the numbers around it are free to change.
    const char* reason;  // in the start's error line
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class PipeWireProducerStart : public ::testing::TestWithParam<StartCase> {};

// A start that fails says why once, does not say it started, and leaves the camera not running; the
// camera can be stopped and released as any other.
TEST_P(PipeWireProducerStart, AFailedStartSaysWhyAndNeverThatItStarted) {
    const StartCase& c = GetParam();
    std::vector<std::string> args = {"--name", "test.cam", "--any-size"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto producer = graph().startCamera(args);
    ASSERT_TRUE(producer) << graph().error();
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    LogCapture log;
    FrameLog frames;
    // The call itself returns LXStatusOk even though the start fails. A host learns of the failure
    // from LXMediaDeviceIsRunning, and the user from the log.
    EXPECT_EQ(LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames), LXStatusOk);
    EXPECT_FALSE(LXMediaDeviceIsRunning(camera));
    EXPECT_EQ(log.countContaining("Lumvex Error: CameraDevice test.cam failed to start streaming"), 1) << joined(log);
    // The reason appears once, so the failure is not explained a second time by another line.
    EXPECT_EQ(log.countContaining(c.reason), 1) << joined(log);
    EXPECT_EQ(log.countContaining("started preview"), 0) << joined(log);
    LXMediaDeviceStopRunning(camera);
    // Read after the stop, so a frame that slipped in at any point of the failed start would be
    // counted.
    EXPECT_EQ(frames.frames().size(), 0u);
    graph().stop(producer);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, PipeWireProducerStart,
    ::testing::Values(StartCase{"nv12_0x0", {"--mode", "nv12:0x0@30"}, "offers no format"},
                      StartCase{"nv12_16400", {"--mode", "nv12:16400x16400@30"}, "larger than"},
                      // The producer leaves as the link sets its format: the start ends when its node goes, not after
                      // the wait for frames.
                      StartCase{"gone_while_negotiating", {"--mode", "nv12:320x240@30", "--exit-on-format"}, "went away"}),
    [](const ::testing::TestParamInfo<StartCase>& param) { return std::string(param.param.name); });

// ---- a format the library did not ask for ------------------------------------------------------

struct SwitchCase {
    const char* name;
    const char* from;
    const char* to;
    // Must match the sizes in from and to. The two widths have to differ, because the test tells
    // the formats apart by width alone.
    int fromWidth, fromHeight, toWidth, toHeight;
};

void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.name; }

class PipeWireProducerSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(PipeWireProducerSwitch, AProducerThatChangesItsFormatMidStreamIsFollowed) {
    const SwitchCase& c = GetParam();
    auto producer = graph().startCamera({"--name", "test.cam", "--mode", c.from, "--switch-to", c.to, "--switch-after", "10"});
    ASSERT_TRUE(producer) << graph().error();
    Cameras cameras;
    void* camera = cameras.find("test.cam");
    ASSERT_NE(camera, nullptr);
    LogCapture log;
    FrameLog frames(6, 6);
    LXMediaDeviceStartRunning(camera, FrameLog::handler, &frames);
    ASSERT_TRUE(LXMediaDeviceIsRunning(camera)) << joined(log);
    // Five frames of the new width show a stream that goes on after the change, not one stray
    // frame.
    EXPECT_TRUE(waitFor([&] {
        const auto seen = frames.frames();
        return std::count_if(seen.begin(), seen.end(), [&](const Seen& f) { return f.width == c.toWidth; }) >= 5;
    })) << joined(log);
    EXPECT_TRUE(LXMediaDeviceIsRunning(camera));
    LXMediaDeviceStopRunning(camera);
    const std::vector<Seen> seen = frames.frames();
    // Stops the test here when no frame came, as front() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    // Proves that the change happened while streaming and not before the first frame.
    EXPECT_EQ(seen.front().width, c.fromWidth);
    bool switched = false;
    for (const Seen& f : seen) {
        // Once a frame of the new width is seen, switched stays true. An old-size frame after that
        // fails, so the two formats cannot be mixed.
        switched = switched || f.width == c.toWidth;
        EXPECT_EQ(f.width, switched ? c.toWidth : c.fromWidth);
        EXPECT_EQ(f.height, switched ? c.toHeight : c.fromHeight);
        EXPECT_TRUE(f.numbered);
        EXPECT_TRUE(f.lumaOk) << f.why;
        EXPECT_TRUE(f.chromaOk) << f.why;
    }
    // The new size is announced once, however many frames follow in it.
    EXPECT_EQ(log.countContaining("Lumvex: CameraDevice test.cam streams " + std::to_string(c.toWidth) + "x" +
                                  std::to_string(c.toHeight)),
              1)
        << joined(log);
    // Following the change is normal work: no error line is allowed, and that includes the line
    // about dropped frames.
    EXPECT_EQ(log.countContaining("Lumvex Error"), 0) << joined(log);
    // The daemon outlives the session.
    std::this_thread::sleep_for(500ms);
    // Asks the core for its info, which fails if the daemon went down while the format was
    // negotiated anew or the session closed.
    EXPECT_EQ(graph().runTool({"pw-cli", "info", "0"}), 0);
    graph().stop(producer);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, PipeWireProducerSwitch,
    ::testing::Values(SwitchCase{"nv12_smaller", "nv12:640x480@60", "nv12:320x240@60", 640, 480, 320, 240},
                      SwitchCase{"yuy2_to_mjpeg", "yuy2:320x240@60", "mjpeg:640x480@60", 320, 240, 640, 480}),
    [](const ::testing::TestParamInfo<SwitchCase>& param) { return std::string(param.param.name); });

}  // namespace
