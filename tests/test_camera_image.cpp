// The camera image through its accessors: "420f", "420v" and "BGRA" frames of the virtual handset,
// the picture they hold, their metadata and time, and null, wrong-kind and out-of-range answers.
#include <time.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera_image.h"
#include "camera_fixture.h"

namespace {

using namespace lumvex::testing;

// Folds seconds and nanoseconds into one count, so 2 s and 5 ns give 2000000005. The timestamp
// test brackets an image's time between two of these readings, which only works while both come
// from the same clock.
uint64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Runs check on one preview image, inside the handler (the image is borrowed for the call).
class CameraImage : public CameraFixture {
protected:
    // Starts the camera, lets the first delivered image run check, waits for that and stops the
    // camera. Expectations about an image therefore belong inside check, and results wanted later
    // must be copied out through captures. An ASSERT in check leaves only that lambda: done is
    // still set and the rest of the test goes on.
    void withFrame(const char* id, const std::function<void(void*)>& check) {
        // Lives on this function's stack and reaches the handler as a bare pointer, so the device
        // must be stopped before the function returns. The flag is atomic because the handler sets
        // it while the waiting code polls it.
        struct Context {
            std::function<void(void*)> check;
            std::atomic<bool> done{false};
        } context{check};
        // The lambda captures nothing, which lets it convert to a plain function pointer;
        // everything it needs travels through c.
        auto handler = [](void* c, void* image) {
            auto* self = static_cast<Context*>(c);
            // Frames keep arriving until the stop, so later ones are dropped here and check sees a
            // single image.
            if (self->done.load()) return;
            self->check(image);
            // Set after check has returned, not before. Otherwise the wait could end and the
            // test's captured locals could go away while check was still using them.
            self->done.store(true);
        };
        void* device = camera(id);
        LXMediaDeviceStartRunning(device, handler, &context);
        // A timeout is recorded without returning, so the stop below still runs and the handler is
        // not left with a pointer to a dead context.
        EXPECT_TRUE(waitFor([&] { return context.done.load(); }));
        LXMediaDeviceStopRunning(device);
    }
};

TEST_F(CameraImage, A420fFrameAnswersEveryAccessor) {
    // Read before the camera starts, to serve as the lower bound for the frame's timestamp.
    const uint64_t started = monotonicNow();
    withFrame(kBack, [&](void* image) {
        EXPECT_EQ(LXCameraImageFormat(image), LXImageFormatYCbCr420);
        EXPECT_EQ(LXCameraImageWidth(image), 1920);
        EXPECT_EQ(LXCameraImageHeight(image), 1080);
        EXPECT_EQ(LXCameraImagePlaneCount(image), 2);
        EXPECT_EQ(LXCameraImageData(image), nullptr);
        EXPECT_TRUE(LXCameraImageVerticallyMirrored(image));
        EXPECT_EQ(LXCameraImagePlaneWidth(image, 0), 1920);
        EXPECT_EQ(LXCameraImagePlaneHeight(image, 0), 1080);
        EXPECT_EQ(LXCameraImagePlaneWidth(image, 1), 960);
        EXPECT_EQ(LXCameraImagePlaneHeight(image, 1), 540);
        EXPECT_EQ(LXCameraImagePlanePixelStride(image, 0), 1);
        // Cb and Cr alternate byte by byte, so a chroma sample pair takes 2 bytes. The 960 pairs
        // of a row fill 1920 bytes, which is why the stride check below uses the same minimum for
        // both planes.
        EXPECT_EQ(LXCameraImagePlanePixelStride(image, 1), 2);
        int32_t total = 0;
        for (int plane = 0; plane < 2; ++plane) {
            const int32_t stride = LXCameraImagePlaneRowStride(image, plane);
            EXPECT_EQ(stride % 64, 0);
            EXPECT_GE(stride, 1920);
            // Sizes count whole rows with their padding. At a stride of 1920 that would be 2073600
            // bytes of luma and 1036800 of chroma, 3110400 in total.
            EXPECT_EQ(LXCameraImagePlaneDataSize(image, plane), stride * LXCameraImagePlaneHeight(image, plane));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(LXCameraImagePlaneData(image, plane)) % 64, 0u);
            total += LXCameraImagePlaneDataSize(image, plane);
        }
        EXPECT_EQ(LXCameraImageDataSize(image), total);
        // Luma and chroma are separate allocations: chroma does not follow luma's last row.
        EXPECT_NE(LXCameraImagePlaneData(image, 1), LXCameraImagePlaneData(image, 0) + LXCameraImagePlaneDataSize(image, 0));
        const uint64_t t = LXCameraImageTimestamp(image);
        // The 100 ms of slack is added to t instead of being taken from started, because an
        // unsigned subtraction would wrap if the clock read less than that.
        EXPECT_GE(t + 100000000ull, started);  // due times may precede the start by a frame
        EXPECT_LE(t, monotonicNow());
    });
}

TEST_F(CameraImage, ThePictureShowsBarsMarkerAndFrameIndex) {
    withFrame(kBack, [](void* image) {
        const uint8_t* luma = LXCameraImagePlaneData(image, 0);
        const uint8_t* chroma = LXCameraImagePlaneData(image, 1);
        const int32_t stride = LXCameraImagePlaneRowStride(image, 0);
        const int32_t cstride = LXCameraImagePlaneRowStride(image, 1);
        // Taken from the same image as the pixels, since the moving bar's place depends on the
        // index of this very frame.
        const uint32_t index = frameIndexOf(image);
        // The orientation marker: black, top-left corner only (1080 / 8 = 134 pixels a side).
        EXPECT_EQ(luma[100 * stride + 100], 0);
        EXPECT_EQ(luma[1000 * stride + 100], 255);        // bottom-left: the white bar
        EXPECT_NE(luma[100 * stride + 1900], 0);          // top-right: the blue bar
        // Blue bar, full range BT.601: Y 29, Cb 255, Cr 107.
        EXPECT_NEAR(luma[600 * stride + 1900], 29, 1);
        // Chroma is halved both ways, so row 300 and pair 950 cover luma row 600 and column 1900,
        // the pixel tested above. Cb is the first byte of the pair and Cr the second.
        EXPECT_NEAR(chroma[300 * cstride + 950 * 2], 255, 1);
        EXPECT_NEAR(chroma[300 * cstride + 950 * 2 + 1], 107, 1);
        // The moving bar: grey, at x = 8 * index (mod width), 60 pixels wide.
        const size_t barX = static_cast<size_t>(8ull * index % 1920) & ~size_t{1};
        EXPECT_EQ(luma[540 * stride + barX + 1], 128);
        // Index rows: rows 0 and 1 agree.
        EXPECT_EQ(luma[4], luma[stride + 4]);
    });
}

TEST_F(CameraImage, TheMirrorFlagAsTheConversionsMirrorGivesTheUprightPicture) {
    // Memory holds the marker in its first row; back cameras deliver bottom-up, so the upright
    // picture has it at the bottom, front cameras top-down, so it stays at the top.
    for (const char* id : {kBack, kFront}) {
        SCOPED_TRACE(id);
        withFrame(id, [id](void* image) {
            uint8_t* planes[2] = {LXCameraImagePlaneData(image, 0), LXCameraImagePlaneData(image, 1)};
            const int32_t strides[2] = {LXCameraImagePlaneRowStride(image, 0), LXCameraImagePlaneRowStride(image, 1)};
            const int32_t w = LXCameraImageWidth(image), h = LXCameraImageHeight(image);
            std::vector<uint8_t> rgba(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
            int32_t ow = 0, oh = 0;
            LXPixelBufferOutputConvert(planes, 0, LXCameraImageFormat(image), w, h, strides, 0, LXImageOrientationNone,
                                       LXCameraImageVerticallyMirrored(image), nullptr, rgba.data(), &ow, &oh);
            // The pixel lookups below index the output as w by h without row padding, so a
            // different size has to end the check first.
            ASSERT_EQ(ow, w);
            ASSERT_EQ(oh, h);
            const bool back = std::string(id) == kBack;
            // Red alone is enough because column 20 lies in the marker or the white bar. Further
            // right it would not be: the blue bar also has red 0.
            auto red = [&](int x, int y) { return rgba[(static_cast<size_t>(y) * static_cast<size_t>(w) + x) * 4]; };
            // Both rows lie 20 pixels from an edge. With 1080 rows the back camera's marker is
            // looked for at row 1060 and its absence at row 20; the front camera swaps the two
            // ends.
            const int markerRow = back ? h - 20 : 20, otherRow = back ? 20 : h - 20;
            EXPECT_EQ(red(20, markerRow), 0);     // the black marker
            EXPECT_NE(red(20, otherRow), 0);      // the white bar (or the moving grey one)
        });
    }
}

TEST_F(CameraImage, VideoRangeAndBGRABuffers) {
    // The four bytes of the code are the ASCII characters of "420v". It is set before the camera
    // starts so that the first frame already has the format.
    ASSERT_TRUE(LXVirtualCameraSetPixelFormat(kBack, 0x34323076));
    withFrame(kBack, [](void* image) {
        EXPECT_EQ(LXCameraImageFormat(image), LXImageFormatYCbCr420VideoRange);
        EXPECT_EQ(LXCameraImagePlaneCount(image), 2);
        EXPECT_EQ(LXCameraImagePlaneWidth(image, 1), 960);
        EXPECT_NE(LXCameraImagePlaneData(image, 1), nullptr);
        // Video range: the white bar's luma is 235, the marker's 16.
        const int32_t stride = LXCameraImagePlaneRowStride(image, 0);
        EXPECT_EQ(LXCameraImagePlaneData(image, 0)[1000 * stride + 100], 235);
        EXPECT_EQ(LXCameraImagePlaneData(image, 0)[100 * stride + 100], 16);
        // The image's own format code converts it to the true picture: white 255, black 0.
        uint8_t* planes[2] = {LXCameraImagePlaneData(image, 0), LXCameraImagePlaneData(image, 1)};
        const int32_t strides[2] = {stride, LXCameraImagePlaneRowStride(image, 1)};
        std::vector<uint8_t> rgba(1920 * 1080 * 4);
        int32_t w = 0, h = 0;
        // Mirroring is off here, so output rows stay in memory order and the white and black
        // pixels are found at the same coordinates as in the luma plane.
        LXPixelBufferOutputConvert(planes, 0, LXCameraImageFormat(image), 1920, 1080, strides, 0,
                                   LXImageOrientationNone, false, nullptr, rgba.data(), &w, &h);
        ASSERT_EQ(w, 1920);
        const uint8_t* white = &rgba[(1000 * 1920 + 100) * 4];
        const uint8_t* black = &rgba[(100 * 1920 + 100) * 4];
        EXPECT_EQ(white[0], 255);
        EXPECT_EQ(white[1], 255);
        EXPECT_EQ(white[2], 255);
        EXPECT_EQ(black[0], 0);
        EXPECT_EQ(black[1], 0);
        EXPECT_EQ(black[2], 0);
    });

    ASSERT_TRUE(LXVirtualCameraSetPixelFormat(kFront, 0x42475241));
    withFrame(kFront, [](void* image) {
        EXPECT_EQ(LXCameraImageFormat(image), LXImageFormatBGRA8888);
        // An interleaved buffer reports no planes and is read through LXCameraImageData, the
        // reverse of the "420f" case, where that pointer is null and the planes hold the picture.
        EXPECT_EQ(LXCameraImagePlaneCount(image), 0);
        EXPECT_FALSE(LXCameraImageVerticallyMirrored(image));
        const uint8_t* data = LXCameraImageData(image);
        ASSERT_NE(data, nullptr);
        const int32_t stride = LXCameraImageRowStride(image);
        EXPECT_EQ(stride % 64, 0);
        EXPECT_GE(stride, 1280 * 4);
        EXPECT_EQ(LXCameraImageDataSize(image), stride * 720);
        // Every plane query answers 0 on a buffer that is not planar.
        EXPECT_EQ(LXCameraImagePlaneData(image, 0), nullptr);
        EXPECT_EQ(LXCameraImagePlaneRowStride(image, 0), 0);
        EXPECT_EQ(LXCameraImagePlaneWidth(image, 0), 0);
        EXPECT_EQ(LXCameraImagePlaneDataSize(image, 0), 0);
        // The blue bar at the right: B 255, G 0, R 0.
        const uint8_t* pixel = data + 400 * stride + 1270 * 4;
        EXPECT_EQ(pixel[0], 255);
        EXPECT_EQ(pixel[1], 0);
        EXPECT_EQ(pixel[2], 0);
        EXPECT_EQ(pixel[3], 255);
    });
    // An unknown format code is refused with false.
    EXPECT_FALSE(LXVirtualCameraSetPixelFormat(kBack, 0x12345678));
}

TEST_F(CameraImage, PreviewIntrinsicsFollowTheFormatWhereTheDeviceDeliversThem) {
    withFrame(kBack, [](void* image) {
        float m[9] = {};
        float small[8] = {};
        ASSERT_TRUE(LXCameraImageMetadata(image, LXImageMetadataKeyIntrinsicMatrix, m, 9));
        // Focal length in pixels is half the width over the tangent of half the field of view: 960
        // / tan(31.5 degrees), about 1566.6. The same value is expected for x and y.
        const double f = 960.0 / std::tan(63.0 / 2 * M_PI / 180);
        EXPECT_NEAR(m[0], f, 0.01);
        EXPECT_NEAR(m[4], f, 0.01);
        EXPECT_FLOAT_EQ(m[1], 0);
        EXPECT_FLOAT_EQ(m[2], 960);  // row 0, column 2: cx
        EXPECT_FLOAT_EQ(m[5], 540);  // cy
        EXPECT_FLOAT_EQ(m[6], 0);
        EXPECT_FLOAT_EQ(m[8], 1);
        // Eight floats cannot hold the matrix, so the call fails and leaves the buffer untouched
        // instead of writing a part.
        EXPECT_FALSE(LXCameraImageMetadata(image, LXImageMetadataKeyIntrinsicMatrix, small, 8));
        EXPECT_FLOAT_EQ(small[0], 0);
    });
    withFrame(kFront, [](void* image) {
        float m[9] = {};
        EXPECT_FALSE(LXCameraImageMetadata(image, LXImageMetadataKeyIntrinsicMatrix, m, 9));
    });
}

TEST_F(CameraImage, OddSizesRoundTheChromaPlaneUpAndPadEveryRow) {
    // Both sides are odd, so halving must round up: 643 gives 322 and 481 gives 241. Luma rows of
    // 643 bytes and chroma rows of 322 * 2 = 644 both pad to 704, the next multiple of 64.
    const LXVirtualCameraFormat format = lumvex::testing::simpleFormat(643, 481);
    LXVirtualCameraDescription odd =
        lumvex::testing::simpleCamera("virtual.camera.odd", "Odd Camera", LXVirtualCameraPositionFront, &format);
    ASSERT_TRUE(LXVirtualCameraAdd(&odd));
    withFrame("virtual.camera.odd", [](void* image) {
        EXPECT_EQ(LXCameraImagePlaneWidth(image, 0), 643);
        EXPECT_EQ(LXCameraImagePlaneHeight(image, 0), 481);
        EXPECT_EQ(LXCameraImagePlaneWidth(image, 1), 322);
        EXPECT_EQ(LXCameraImagePlaneHeight(image, 1), 241);
        EXPECT_EQ(LXCameraImagePlaneRowStride(image, 0), 704);
        EXPECT_EQ(LXCameraImagePlaneRowStride(image, 1), 704);
        // The last pixel of the last row belongs to the blue bar.
        const uint8_t* luma = LXCameraImagePlaneData(image, 0);
        EXPECT_NEAR(luma[480 * 704 + 642], 29, 1);
    });
    // The same picture interleaved.
    ASSERT_TRUE(LXVirtualCameraSetPixelFormat("virtual.camera.odd", 0x42475241));
    withFrame("virtual.camera.odd", [](void* image) {
        EXPECT_EQ(LXCameraImageRowStride(image), 2624);  // 643 * 4 = 2572, padded to 64
        EXPECT_EQ(LXCameraImageData(image)[480 * 2624 + 642 * 4], 255);
    });
}

TEST_F(CameraImage, OutOfRangePlanesAnswerZeroAndPixelStrideAnswersFromTheIndex) {
    withFrame(kBack, [](void* image) {
        // Index 2 is the first one past the two planes; the extremes would expose index arithmetic
        // done before the range check.
        for (int32_t plane : {-1, 2, 5, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
            SCOPED_TRACE(plane);
            EXPECT_EQ(LXCameraImagePlaneData(image, plane), nullptr);
            EXPECT_EQ(LXCameraImagePlaneDataSize(image, plane), 0);
            EXPECT_EQ(LXCameraImagePlaneWidth(image, plane), 0);
            EXPECT_EQ(LXCameraImagePlaneHeight(image, plane), 0);
            EXPECT_EQ(LXCameraImagePlaneRowStride(image, plane), 0);
            // The pixel stride depends on the index alone: -1 answers 1 and 5 answers 2, though
            // neither plane exists.
            EXPECT_EQ(LXCameraImagePlanePixelStride(image, plane), plane <= 0 ? 1 : 2);
        }
    });
}

TEST_F(CameraImage, NullAndWrongKindHandlesGiveZeros) {
    // A live handle of another kind, so the accessors must tell kinds apart and not merely test
    // for null.
    void* notAnImage = camera(kBack);
    // The cast gives both list elements the type void*, without which the list's type could not be
    // deduced.
    for (void* handle : {static_cast<void*>(nullptr), notAnImage}) {
        EXPECT_EQ(LXCameraImageData(handle), nullptr);
        EXPECT_EQ(LXCameraImageDataSize(handle), 0);
        EXPECT_EQ(LXCameraImageFormat(handle), 0);
        EXPECT_EQ(LXCameraImageWidth(handle), 0);
        EXPECT_EQ(LXCameraImageHeight(handle), 0);
        EXPECT_EQ(LXCameraImageRowStride(handle), 0);
        EXPECT_EQ(LXCameraImageTimestamp(handle), 0u);
        EXPECT_FALSE(LXCameraImageVerticallyMirrored(handle));
        EXPECT_EQ(LXCameraImagePlaneCount(handle), 0);
        EXPECT_EQ(LXCameraImagePlaneData(handle, 0), nullptr);
        EXPECT_EQ(LXCameraImagePlaneDataSize(handle, 0), 0);
        EXPECT_EQ(LXCameraImagePlaneWidth(handle, 1), 0);
        EXPECT_EQ(LXCameraImagePlaneHeight(handle, 1), 0);
        EXPECT_EQ(LXCameraImagePlaneRowStride(handle, 1), 0);
        EXPECT_EQ(LXCameraImagePlanePixelStride(handle, -1), 1);
        EXPECT_EQ(LXCameraImagePlanePixelStride(handle, 5), 2);
        float m[9] = {};
        EXPECT_FALSE(LXCameraImageMetadata(handle, LXImageMetadataKeyIntrinsicMatrix, m, 9));
    }
    // The camera was not disturbed by being read as an image.
    EXPECT_NE(LXMediaDeviceGetFlags(notAnImage) & LXMediaDeviceFlagCamera, 0);
}

TEST(CameraImageTimestamp, SecondsBecomeNanosecondsTruncatedAndClamped) {
    using lumvex::LXCameraDeviceImage;
    // The upper clamp is reached at 1e11 s, which is 1e20 ns and beyond the 64-bit maximum of
    // about 1.8e19. Negative and NaN inputs give 0.
    const std::pair<double, uint64_t> cases[] = {
        {1.5, 1500000000ull},
        {0.0, 0},
        {-1.0, 0},
        {std::nan(""), 0},
        {1e-10, 0},                       // below a nanosecond truncates to 0
        {2.9999999999, 2999999999ull},    // truncated toward zero
        {1e11, std::numeric_limits<uint64_t>::max()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<uint64_t>::max()},
    };
    for (const auto& [seconds, nanoseconds] : cases) {
        EXPECT_EQ(LXCameraDeviceImage::nanosecondsFromSeconds(seconds), nanoseconds) << seconds;
    }
}

}  // namespace
