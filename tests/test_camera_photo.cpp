// Photo capture through the C interface: who receives a photo and when none does, what the request
// asks the platform for, what a photo image holds and how long, and photos racing stop and release.
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "camera_fixture.h"

namespace {

using namespace lumvex::testing;
using namespace std::chrono_literals;

uint64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void ignoreImage(void*, void*) {}

class CameraPhoto : public CameraFixture {
protected:
    // A started camera; the test stops it before its inbox goes.
    void* running(const char* id) {
        void* device = camera(id);
        LXMediaDeviceStartRunning(device, ignoreImage, nullptr);
        EXPECT_TRUE(LXMediaDeviceIsRunning(device));
        return device;
    }
};

const char kNotRunningLine[] =
    "Lumvex Error: CameraDevice virtual.camera.back failed to capture photo because it is not running";

TEST_F(CameraPhoto, ACameraThatNeverStartedTakesNoPhotoAndSaysWhy) {
    void* back = camera(kBack);
    ASSERT_TRUE(LXVirtualCameraSetPhotoDelay(kBack, 0));
    LogCapture log;
    PhotoInbox inbox;
    LXCameraDeviceCapturePhoto(back, PhotoInbox::handler, &inbox);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(inbox.count(), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{kNotRunningLine});
    // Stopped, the same.
    LXMediaDeviceStartRunning(back, ignoreImage, nullptr);
    LXMediaDeviceStopRunning(back);
    log.clear();
    LXCameraDeviceCapturePhoto(back, PhotoInbox::handler, &inbox);
    EXPECT_EQ(log.lines(), std::vector<std::string>{kNotRunningLine});
    EXPECT_EQ(statistics(kBack).photosCaptured, 0u);
    EXPECT_EQ(statistics(kBack).lastPhotoFlashMode, -1);
}

TEST_F(CameraPhoto, ARequestBeforeTheFirstPhotoArrivesTakesBothPhotosToItsHandler) {
    ASSERT_TRUE(LXVirtualCameraSetPhotoDelay(kBack, 150));
    PhotoInbox first, second;
    void* back = running(kBack);
    LXCameraDeviceCapturePhoto(back, PhotoInbox::handler, &first);
    LXCameraDeviceCapturePhoto(back, PhotoInbox::handler, &second);
    EXPECT_TRUE(second.waitForPhotos(2));
    LXMediaDeviceStopRunning(back);
    EXPECT_EQ(first.count(), 0u);
    EXPECT_EQ(second.count(), 2u);
    EXPECT_EQ(statistics(kBack).photosCaptured, 2u);
}

TEST_F(CameraPhoto, NullHandlerAndBadCameraHandlesAreIgnored) {
    ASSERT_TRUE(LXVirtualCameraSetPhotoDelay(kBack, 150));
    PhotoInbox inbox;
    void* back = running(kBack);
    LXCameraDeviceCapturePhoto(back, PhotoInbox::handler, &inbox);
    // Ignored: the stored handler stays, and no second photo is taken.
    LXCameraDeviceCapturePhoto(back, nullptr, nullptr);
    LXCameraDeviceCapturePhoto(nullptr, PhotoInbox::handler, &inbox);
    int32_t count = 0;
    ASSERT_EQ(LXGetAudioDevices(nullptr, 0, &count), LXStatusOk);
    std::vector<void*> microphones(static_cast<size_t>(count));
    if (count > 0) LXGetAudioDevices(microphones.data(), count, &count);
    for (void* microphone : microphones) LXCameraDeviceCapturePhoto(microphone, PhotoInbox::handler, &inbox);
    EXPECT_TRUE(inbox.waitForPhotos(1));
    // A photo image is no camera either.
    LXCameraDeviceCapturePhoto(inbox.photo(0), PhotoInbox::handler, &inbox);
    std::this_thread::sleep_for(300ms);
    LXMediaDeviceStopRunning(back);
    EXPECT_EQ(inbox.count(), 1u);
    EXPECT_EQ(statistics(kBack).photosCaptured, 1u);
    for (void* microphone : microphones) LXReleaseMediaDevice(microphone);
}

TEST_F(CameraPhoto, AStopBetweenRequestAndDeliveryReachesNoHandler) {
    ASSERT_TRUE(LXVirtualCameraSetPhotoDelay(kBack, 100));
    PhotoInbox inbox;
    void* back = running(kBack);
    LXCameraDeviceCapturePhoto(back, PhotoInbox::handler, &inbox);
    LXMediaDeviceStopRunning(back);
    EXPECT_EQ(statistics(kBack).photosCaptured, 1u);
    // A new session and a frame stream do not bring the old photo back.
    LXMediaDeviceStartRunning(back, ignoreImage, nullptr);
    std::this_thread::sleep_for(300ms);
    LXMediaDeviceStopRunning(back);
    EXPECT_EQ(inbox.count(), 0u);
}

TEST_F(CameraPhoto, APhotoOutlivesItsHandlerTheCameraAndItsSessionUntilReleased) {
    void* back = discoverCamera(kBack);
    ASSERT_NE(back, nullptr);
    LXCameraDeviceSetPhotoResolution(back, 4032, 3024);
    int32_t width = 0, height = 0;
    LXCameraDevicePhotoResolution(back, &width, &height);
    ASSERT_GT(width, 1920);
    LXMediaDeviceStartRunning(back, ignoreImage, nullptr);
    PhotoInbox inbox;
    const uint64_t requested = monotonicNow();
    LXCameraDeviceCapturePhoto(back, PhotoInbox::handler, &inbox);
    ASSERT_TRUE(inbox.waitForPhotos(1));
    LXMediaDeviceStopRunning(back);
    void* photo = inbox.take(0);
    std::this_thread::sleep_for(100ms);

    EXPECT_EQ(LXCameraImageFormat(photo), LXImageFormatYCbCr420);
    EXPECT_EQ(LXCameraImageWidth(photo), width);
    EXPECT_EQ(LXCameraImageHeight(photo), height);
    EXPECT_EQ(LXCameraImagePlaneCount(photo), 2);
    EXPECT_EQ(LXCameraImagePlaneWidth(photo, 1), width / 2);
    EXPECT_GE(LXCameraImagePlaneRowStride(photo, 0), width);
    // The first photo of the camera carries number 0 in the picture, and every row is readable.
    EXPECT_EQ(frameIndexOf(photo), 0u);
    const uint8_t* luma = LXCameraImagePlaneData(photo, 0);
    const uint8_t* chroma = LXCameraImagePlaneData(photo, 1);
    ASSERT_NE(luma, nullptr);
    ASSERT_NE(chroma, nullptr);
    // The grey bar of picture 0 stands at the left edge, down to the last row.
    EXPECT_EQ(luma[static_cast<size_t>(LXCameraImagePlaneRowStride(photo, 0)) * (height - 1)], 128);
    unsigned sum = 0;
    for (int32_t y = 0; y < height / 2; ++y) sum += chroma[static_cast<size_t>(LXCameraImagePlaneRowStride(photo, 1)) * y];
    EXPECT_GT(sum, 0u);
    // Captured between the request and its arrival, on the clock of preview frames.
    EXPECT_GE(LXCameraImageTimestamp(photo), requested);
    EXPECT_LE(LXCameraImageTimestamp(photo), monotonicNow());

    // The camera goes first; the photo stays readable.
    LXReleaseMediaDevice(back);
    EXPECT_EQ(frameIndexOf(photo), 0u);
    EXPECT_EQ(LXReleaseMediaDevice(photo), LXStatusOk);
}

TEST_F(CameraPhoto, TheFlashModeReachesTheSettingsUnchecked) {
    ASSERT_TRUE(LXVirtualCameraSetPhotoDelay(kFront, 0));
    PhotoInbox inbox;
    // The front camera has no flash: the mode is passed all the same.
    void* front = running(kFront);
    const int modes[] = {LXFlashModeOn, LXFlashModeAuto, LXFlashModeOff, 7};
    for (int mode : modes) {
        LXCameraDeviceSetFlashMode(front, mode);
        LXCameraDeviceCapturePhoto(front, PhotoInbox::handler, &inbox);
        EXPECT_EQ(statistics(kFront).lastPhotoFlashMode, mode);
    }
    EXPECT_TRUE(inbox.waitForPhotos(4));
    LXMediaDeviceStopRunning(front);
    EXPECT_EQ(statistics(kFront).photosCaptured, 4u);
}

TEST_F(CameraPhoto, PhotosAreMirroredExceptFromTheFrontCameraAndArriveOnThePlatformsThread) {
    struct Case {
        const char* id;
        bool mirrored;
    };
    for (Case c : {Case{kBack, true}, Case{kFront, false}}) {
        SCOPED_TRACE(c.id);
        PhotoInbox inbox;
        void* device = running(c.id);
        LXCameraDeviceCapturePhoto(device, PhotoInbox::handler, &inbox);
        ASSERT_TRUE(inbox.waitForPhotos(1));
        LXMediaDeviceStopRunning(device);
        EXPECT_EQ(LXCameraImageVerticallyMirrored(inbox.photo(0)), c.mirrored);
        EXPECT_EQ(inbox.threadName(0), "Lumvex photo");
    }
}

TEST_F(CameraPhoto, AFailedCaptureStillReachesTheHandler) {
    ASSERT_TRUE(LXVirtualFailureSet(kBack, LXVirtualFailurePhotoCapture, "The capture failed"));
    LogCapture log;
    PhotoInbox inbox;
    void* back = running(kBack);
    LXCameraDeviceCapturePhoto(back, PhotoInbox::handler, &inbox);
    ASSERT_TRUE(inbox.waitForPhotos(1));
    LXMediaDeviceStopRunning(back);
    EXPECT_EQ(LXCameraImageFormat(inbox.photo(0)), LXImageFormatYCbCr420);
    EXPECT_GT(LXCameraImageWidth(inbox.photo(0)), 0);
    EXPECT_EQ(log.countContaining("Lumvex Error"), 0);
}

TEST_F(CameraPhoto, ASessionThePlatformEndedTakesNoPhoto) {
    ASSERT_TRUE(LXVirtualCameraSetPhotoDelay(kBack, 0));
    PhotoInbox inbox;
    void* back = running(kBack);
    ASSERT_TRUE(LXVirtualCameraEndSession(kBack));
    LogCapture log;
    LXCameraDeviceCapturePhoto(back, PhotoInbox::handler, &inbox);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(inbox.count(), 0u);
    EXPECT_EQ(log.count(kNotRunningLine), 1);
    EXPECT_EQ(statistics(kBack).photosCaptured, 0u);
}

// A handler that asks for the next photo, or stops its camera, from inside its call.
struct Reentrant {
    void* camera = nullptr;
    int wanted = 0;
    bool stopInside = false;
    PhotoInbox inbox;
    static void handler(void* context, void* image) {
        auto* self = static_cast<Reentrant*>(context);
        self->inbox.receive(image);
        if (self->stopInside) {
            LXMediaDeviceStopRunning(self->camera);
        } else if (static_cast<int>(self->inbox.count()) < self->wanted) {
            LXCameraDeviceCapturePhoto(self->camera, handler, self);
        }
    }
};

TEST_F(CameraPhoto, AHandlerMayAskForAnotherPhotoOrStopItsCameraWithoutBlocking) {
    ASSERT_TRUE(LXVirtualCameraSetPhotoDelay(kBack, 5));
    {
        Reentrant chain;
        chain.camera = running(kBack);
        chain.wanted = 3;
        LXCameraDeviceCapturePhoto(chain.camera, Reentrant::handler, &chain);
        EXPECT_TRUE(chain.inbox.waitForPhotos(3));
        LXMediaDeviceStopRunning(chain.camera);
    }
    {
        Reentrant stopper;
        stopper.camera = running(kBack);
        stopper.stopInside = true;
        LXCameraDeviceCapturePhoto(stopper.camera, Reentrant::handler, &stopper);
        LXCameraDeviceCapturePhoto(stopper.camera, Reentrant::handler, &stopper);
        EXPECT_TRUE(waitFor([&] { return !LXMediaDeviceIsRunning(stopper.camera); }));
        std::this_thread::sleep_for(100ms);
        // The second photo arrives after the stop that the first one's handler made.
        EXPECT_EQ(stopper.inbox.count(), 1u);
    }
}

// Photos aimed at the moment the camera stops or goes: none reaches a handler afterwards, none
// touches a camera that is gone (the sanitizer builds watch this).
TEST_F(CameraPhoto, PhotosRacingStopAndReleaseReachNoHandlerAfterwards) {
    for (int round = 0; round < 24; ++round) {
        const int delay = round % 6;
        ASSERT_TRUE(LXVirtualCameraSetPhotoDelay(kBack, delay));
        PhotoInbox inbox;
        void* back = discoverCamera(kBack);
        ASSERT_NE(back, nullptr);
        LXMediaDeviceStartRunning(back, ignoreImage, nullptr);
        for (int i = 0; i < 3; ++i) LXCameraDeviceCapturePhoto(back, PhotoInbox::handler, &inbox);
        std::this_thread::sleep_for(std::chrono::microseconds(700 * (round % 8)));
        if (round % 2 == 0) {
            LXMediaDeviceStopRunning(back);
            const size_t atStop = inbox.count();
            std::this_thread::sleep_for(10ms);
            EXPECT_EQ(inbox.count(), atStop);
        }
        // Released while still running on odd rounds: the release ends the session and waits for a
        // photo being handled, so none arrives after it returns.
        LXReleaseMediaDevice(back);
        const size_t atRelease = inbox.count();
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(inbox.count(), atRelease);
    }
}

// The host drops its last camera reference from inside the photo handler: the camera goes on the
// photo thread, with its session and photo output.
TEST_F(CameraPhoto, TheLastCameraReferenceMayGoInsideThePhotoHandler) {
    ASSERT_TRUE(LXVirtualCameraSetPhotoDelay(kBack, 0));
    struct Releaser {
        void* camera = nullptr;
        std::atomic<int> photos{0};
        static void handler(void* context, void* image) {
            auto* self = static_cast<Releaser*>(context);
            LXReleaseMediaDevice(image);
            if (self->photos.fetch_add(1) == 0) LXReleaseMediaDevice(self->camera);
        }
    } releaser;
    releaser.camera = discoverCamera(kBack);
    ASSERT_NE(releaser.camera, nullptr);
    LXMediaDeviceStartRunning(releaser.camera, ignoreImage, nullptr);
    LXCameraDeviceCapturePhoto(releaser.camera, Releaser::handler, &releaser);
    LXCameraDeviceCapturePhoto(releaser.camera, Releaser::handler, &releaser);
    EXPECT_TRUE(waitFor([&] { return releaser.photos.load() >= 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(releaser.photos.load(), 1);
    // The handset still works for the next camera.
    PhotoInbox inbox;
    void* back = running(kBack);
    LXCameraDeviceCapturePhoto(back, PhotoInbox::handler, &inbox);
    EXPECT_TRUE(inbox.waitForPhotos(1));
    LXMediaDeviceStopRunning(back);
}

}  // namespace
