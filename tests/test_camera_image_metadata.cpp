// Camera image metadata through LXCameraImageMetadata: every key on preview and photo images, with
// and without intrinsics and Exif values, the count limits, and Exif values that follow the exposure.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "camera_fixture.h"

namespace {

using namespace lumvex::testing;

constexpr float kSentinel = -12345.0f;

void ignoreImage(void*, void*) {}

// The values a camera image answers, copied while the image may be read.
struct Answers {
    bool has[8] = {};
    float value[8][12];
    Answers() {
        for (auto& row : value) std::fill(std::begin(row), std::end(row), kSentinel);
    }
    static Answers of(void* image) {
        Answers a;
        for (int key = 1; key <= 7; ++key) {
            a.has[key] = LXCameraImageMetadata(image, key, a.value[key], key == 1 ? 9 : 1);
        }
        return a;
    }
};

class CameraImageMetadata : public CameraFixture {
protected:
    // Runs check on the first preview image (borrowed for the handler call) that passes accept.
    void withPreview(const char* id, const std::function<void(void*)>& check,
                     const std::function<bool(void*)>& accept = nullptr) {
        struct Context {
            std::function<void(void*)> check;
            std::function<bool(void*)> accept;
            std::atomic<bool> done{false};
        } context{check, accept};
        auto handler = [](void* c, void* image) {
            auto* self = static_cast<Context*>(c);
            if (self->done.load() || (self->accept && !self->accept(image))) return;
            self->check(image);
            self->done.store(true);
        };
        void* device = camera(id);
        LXMediaDeviceStartRunning(device, handler, &context);
        EXPECT_TRUE(waitFor([&] { return context.done.load(); }));
        LXMediaDeviceStopRunning(device);
    }
    // One photo of a started camera; the caller releases it.
    void* takePhoto(void* device) {
        PhotoInbox inbox;
        LXMediaDeviceStartRunning(device, ignoreImage, nullptr);
        LXCameraDeviceCapturePhoto(device, PhotoInbox::handler, &inbox);
        EXPECT_TRUE(inbox.waitForPhotos(1));
        LXMediaDeviceStopRunning(device);
        return inbox.take(0);
    }
    void withPhoto(const char* id, const std::function<void(void*)>& check) {
        void* photo = takePhoto(camera(id));
        ASSERT_NE(photo, nullptr);
        check(photo);
        LXReleaseMediaDevice(photo);
    }

    // The pinhole matrix the virtual camera reports for a picture of that width and height, by rows.
    static std::array<float, 9> pinhole(const char* id, int32_t width, int32_t height) {
        LXVirtualCameraState state{};
        LXVirtualCameraFormat format{};
        EXPECT_TRUE(LXVirtualCameraGetState(id, &state));
        EXPECT_TRUE(LXVirtualCameraGetFormat(id, state.activeFormat, &format));
        const double fov = format.fieldOfView * M_PI / 180.0;
        const float f = static_cast<float>((width / 2.0) / std::tan(fov / 2));
        return {f, 0, width / 2.0f, 0, f, height / 2.0f, 0, 0, 1};
    }

    static double brightness(double duration, double iso) {
        return 2 * std::log2(1.8) - std::log2(duration) - std::log2(iso / 3.125);
    }
};

void expectMatrix(const float* got, const std::array<float, 9>& want) {
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[i], want[static_cast<size_t>(i)], 1e-3f) << "element " << i;
}

// Both kinds of image, on a camera with intrinsic delivery (back) and one without (front).
TEST_F(CameraImageMetadata, EveryKeyOnPreviewAndPhotoImages) {
    struct Case {
        const char* id;
        bool photo;
        bool intrinsics;
    };
    for (Case c : {Case{kBack, false, true}, Case{kBack, true, true}, Case{kFront, false, false},
                   Case{kFront, true, false}}) {
        SCOPED_TRACE(std::string(c.id) + (c.photo ? " photo" : " preview"));
        Answers a;
        int32_t width = 0, height = 0;
        auto read = [&](void* image) {
            a = Answers::of(image);
            width = LXCameraImageWidth(image);
            height = LXCameraImageHeight(image);
        };
        if (c.photo) withPhoto(c.id, read); else withPreview(c.id, read);

        EXPECT_EQ(a.has[1], c.intrinsics);
        if (c.intrinsics) {
            expectMatrix(a.value[1], pinhole(c.id, width, height));
        } else {
            EXPECT_EQ(a.value[1][0], kSentinel);
        }
        // The initial exposure: 1/60 s at ISO 100, bias 0; the fixed lens.
        for (int key = 2; key <= 7; ++key) EXPECT_TRUE(a.has[key]) << "key " << key;
        EXPECT_FLOAT_EQ(a.value[LXImageMetadataKeyExposureBias][0], 0.0f);
        EXPECT_FLOAT_EQ(a.value[LXImageMetadataKeyExposureDuration][0], 1.0f / 60);
        EXPECT_FLOAT_EQ(a.value[LXImageMetadataKeyFocalLength][0], 4.25f);
        EXPECT_FLOAT_EQ(a.value[LXImageMetadataKeyFNumber][0], 1.8f);
        EXPECT_NEAR(a.value[LXImageMetadataKeyBrightness][0], brightness(1.0 / 60, 100), 1e-4);
        EXPECT_FLOAT_EQ(a.value[LXImageMetadataKeyISO][0], 100.0f);
        for (int key = 2; key <= 7; ++key) EXPECT_EQ(a.value[key][1], kSentinel) << "one float only, key " << key;
    }
}

// The photo's matrix is that of the still size, not the preview size.
TEST_F(CameraImageMetadata, PhotoIntrinsicsFollowTheStillSize) {
    void* back = camera(kBack);
    LXCameraDeviceSetPhotoResolution(back, 4032, 3024);
    int32_t width = 0, height = 0;
    LXCameraDevicePhotoResolution(back, &width, &height);
    void* photo = takePhoto(back);
    ASSERT_NE(photo, nullptr);
    ASSERT_EQ(LXCameraImageWidth(photo), width);
    float m[9];
    ASSERT_TRUE(LXCameraImageMetadata(photo, LXImageMetadataKeyIntrinsicMatrix, m, 9));
    expectMatrix(m, pinhole(kBack, width, height));
    // Row 0, column 1 (element 1) is the platform's first element of its second column: 0 skew;
    // row 0, column 2 is cx, which the platform keeps in its third column.
    EXPECT_EQ(m[1], 0.0f);
    EXPECT_FLOAT_EQ(m[2], width / 2.0f);
    LXReleaseMediaDevice(photo);
}

TEST_F(CameraImageMetadata, CountLimitsRefuseWithoutWriting) {
    void* photo = takePhoto(camera(kBack));
    ASSERT_NE(photo, nullptr);
    auto check = [](void* image) {
        float d[12];
        std::fill(std::begin(d), std::end(d), kSentinel);
        EXPECT_FALSE(LXCameraImageMetadata(image, LXImageMetadataKeyIntrinsicMatrix, d, 8));
        EXPECT_FALSE(LXCameraImageMetadata(image, LXImageMetadataKeyIntrinsicMatrix, d, -9));
        for (int key = 2; key <= 7; ++key) {
            EXPECT_FALSE(LXCameraImageMetadata(image, key, d, 0)) << key;
            EXPECT_FALSE(LXCameraImageMetadata(image, key, d, -1)) << key;
        }
        for (int key : {0, 8, -1, 100, std::numeric_limits<int32_t>::min()}) {
            EXPECT_FALSE(LXCameraImageMetadata(image, key, d, 12)) << key;
        }
        for (float v : d) EXPECT_EQ(v, kSentinel);
        // Nine floats are written and no more, however many fit.
        EXPECT_TRUE(LXCameraImageMetadata(image, LXImageMetadataKeyIntrinsicMatrix, d, 12));
        EXPECT_EQ(d[9], kSentinel);
        EXPECT_FALSE(LXCameraImageMetadata(image, LXImageMetadataKeyISO, nullptr, 1));
    };
    check(photo);
    withPreview(kBack, check);
    LXReleaseMediaDevice(photo);
}

TEST_F(CameraImageMetadata, BadHandlesAnswerFalse) {
    float d[9];
    std::fill(std::begin(d), std::end(d), kSentinel);
    void* back = camera(kBack);
    for (void* handle : {static_cast<void*>(nullptr), back}) {
        for (int key = 0; key <= 8; ++key) EXPECT_FALSE(LXCameraImageMetadata(handle, key, d, 9));
    }
    for (float v : d) EXPECT_EQ(v, kSentinel);
}

// The Exif content of the virtual camera stands in for hardware that reports less or more.
TEST_F(CameraImageMetadata, MissingAndMultipleExifValues) {
    struct Case {
        LXVirtualExif content;
        bool exif;  // keys 2 to 6
        bool iso;
    };
    for (Case c : {Case{LXVirtualExifNone, false, false}, Case{LXVirtualExifNoISO, true, false},
                   Case{LXVirtualExifEmptyISO, true, false}, Case{LXVirtualExifSeveralISO, true, true}}) {
        SCOPED_TRACE(c.content);
        ASSERT_TRUE(LXVirtualCameraSetExif(kBack, c.content));
        for (bool photo : {false, true}) {
            SCOPED_TRACE(photo ? "photo" : "preview");
            Answers a;
            auto read = [&](void* image) { a = Answers::of(image); };
            if (photo) withPhoto(kBack, read); else withPreview(kBack, read);
            EXPECT_TRUE(a.has[LXImageMetadataKeyIntrinsicMatrix]) << "the matrix does not depend on Exif";
            for (int key = 2; key <= 6; ++key) EXPECT_EQ(a.has[key], c.exif) << key;
            EXPECT_EQ(a.has[LXImageMetadataKeyISO], c.iso);
            // Of several ratings only the first is written.
            EXPECT_EQ(a.value[LXImageMetadataKeyISO][0], c.iso ? 100.0f : kSentinel);
        }
    }
    EXPECT_FALSE(LXVirtualCameraSetExif(kBack, 5));
    EXPECT_FALSE(LXVirtualCameraSetExif("no.such.camera", LXVirtualExifFull));
}

// Exposure set through the controls shows in the next photo and in the frames that follow.
TEST_F(CameraImageMetadata, ExifValuesFollowTheExposureInForce) {
    void* back = camera(kBack);
    LXCameraDeviceSetExposureDuration(back, 0.01f, 400);
    LXCameraDeviceSetExposureBias(back, 1.5f);
    auto expectExposure = [](const Answers& a) {
        EXPECT_NEAR(a.value[LXImageMetadataKeyExposureDuration][0], 0.01f, 1e-7f);
        EXPECT_FLOAT_EQ(a.value[LXImageMetadataKeyISO][0], 400.0f);
        EXPECT_FLOAT_EQ(a.value[LXImageMetadataKeyExposureBias][0], 1.5f);
        EXPECT_NEAR(a.value[LXImageMetadataKeyBrightness][0], brightness(0.01, 400), 1e-4);
    };
    void* photo = takePhoto(back);
    ASSERT_NE(photo, nullptr);
    expectExposure(Answers::of(photo));

    // A change while streaming reaches the frames after it; the photo taken before keeps its own.
    Answers later;
    withPreview(
        kBack,
        [&](void* image) { later = Answers::of(image); },
        [&](void* image) {
            float iso = 0;
            if (LXCameraImageMetadata(image, LXImageMetadataKeyISO, &iso, 1) && iso == 400) {
                LXCameraDeviceSetExposureDuration(back, 0.02f, 800);
                return false;
            }
            return iso == 800;
        });
    EXPECT_NEAR(later.value[LXImageMetadataKeyExposureDuration][0], 0.02f, 1e-7f);
    EXPECT_FLOAT_EQ(later.value[LXImageMetadataKeyISO][0], 800.0f);
    expectExposure(Answers::of(photo));
    LXReleaseMediaDevice(photo);
}

}  // namespace
