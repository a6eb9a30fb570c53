// The host boundary: version exports, the common device functions on null and wrong-kind handles,
// identity strings, disconnect handlers and handle ownership.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "lumvex.h"
#include "lumvex_virtual.h"
#include "camera_fixture.h"
#include "test_support.h"

namespace {

// Checks the device functions of the C interface that cameras and microphones share, on a virtual
// handset with two of each. The fixture resets the handset, discovers the devices into two arrays
// and releases them after the test. The disconnect tests put a handler on a handle, post a notice
// by the camera's unique ID and read what the handler stored in its context. They read it straight
// after the post, because the post runs the handler before it returns. Tests that discover further
// handles release those themselves.
class HostBoundary : public ::testing::Test {
protected:
    // The reset has to come before the discovery, since the counts and the array positions used
    // below hold for the default content only. A failed assertion here skips the test body, but
    // TearDown still runs.
    void SetUp() override {
        LXVirtualHandsetActivate();
        LXVirtualHandsetReset(LXVirtualContentDefault);
        int count = 0;
        ASSERT_EQ(LXGetCameraDevices(cameras_, 2, &count), LXStatusOk);
        ASSERT_EQ(count, 2);
        int32_t mics = 0;
        ASSERT_EQ(LXGetAudioDevices(mics_, 2, &mics), LXStatusOk);
        ASSERT_EQ(mics, 2);
    }
    // Entries that a failed SetUp left null are harmless here: a release of null only returns
    // LXStatusInvalidArgument.
    void TearDown() override {
        for (void* d : cameras_) LXReleaseMediaDevice(d);
        for (void* d : mics_) LXReleaseMediaDevice(d);
    }
    // These accessors rely on the discovery order, back camera before front and built-in
    // microphone before USB. The identity string test would show a change of that order.
    void* back() { return cameras_[0]; }
    void* front() { return cameras_[1]; }
    void* builtinMic() { return mics_[0]; }

    void* cameras_[2] = {};
    void* mics_[2] = {};
};

// The two pointers are plain fields, so the handler writes them before it raises the atomic count.
// Whoever sees the count also sees the pointers.
struct DisconnectRecord {
    std::atomic<int> calls{0};
    void* device = nullptr;
    void* context = nullptr;
};

void recordDisconnect(void* context, void* device) {
    auto* record = static_cast<DisconnectRecord*>(context);
    record->device = device;
    record->context = context;
    record->calls.fetch_add(1);
}

// A valid handler for start calls on bad handles, so that the rejection can only come from the
// handle.
void ignoreSample(void*, void*) {}

TEST(Version, ExportsTheExactNumberAndBytes) {
    EXPECT_EQ(LumvexVersionNumber, 1.0);
    const char expected[] = "@(#)PROGRAM:Lumvex  PROJECT:Lumvex-1\n";
    // The size of the array includes its terminator, so the comparison also covers the zero that
    // the length check below stops at.
    EXPECT_EQ(std::memcmp(LumvexVersionString, expected, sizeof expected), 0);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(LumvexVersionString)), sizeof expected - 1);
}

// A block of memory that is no library object: its tag does not match, so every function must take
// its null path without touching it.
struct NotAnObject {
    unsigned char bytes[128] = {};
};

// The casts give both list entries the type void*, without which the loop's list has no common
// type to deduce. One pass uses null and one uses a readable block with the wrong tag.
TEST(CommonFunctions, NullAndForeignHandlesTakeTheNullPath) {
    NotAnObject foreign;
    for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(&foreign)}) {
        char destination[LXMediaDeviceStringSize];
        // The filler shows whether a rejected call wrote to the destination: its first byte must
        // still be x afterwards.
        std::memset(destination, 'x', sizeof destination);
        EXPECT_EQ(LXReleaseMediaDevice(handle), LXStatusInvalidArgument);
        EXPECT_EQ(LXMediaDeviceGetUniqueID(handle, destination), LXStatusInvalidArgument);
        EXPECT_EQ(LXMediaDeviceGetName(handle, destination), LXStatusInvalidArgument);
        EXPECT_EQ(destination[0], 'x');
        EXPECT_EQ(LXMediaDeviceGetFlags(handle), 0);
        EXPECT_FALSE(LXMediaDeviceIsRunning(handle));
        EXPECT_EQ(LXMediaDeviceStartRunning(handle, ignoreSample, nullptr), LXStatusInvalidArgument);
        EXPECT_EQ(LXMediaDeviceStopRunning(handle), LXStatusInvalidArgument);
        EXPECT_EQ(LXMediaDeviceSetDisconnectHandler(handle, recordDisconnect, nullptr), LXStatusInvalidArgument);
        // Sevens differ from the zeros that a valid device reports before its first start, so a
        // refused call that cleared the structure would be noticed.
        LXStreamStatistics statistics{7, 7, 7};
        EXPECT_FALSE(LXMediaDeviceGetStreamStatistics(handle, &statistics));
        EXPECT_EQ(statistics.delivered, 7u);
        EXPECT_EQ(statistics.dropped, 7u);
        EXPECT_EQ(statistics.lastDeliveryTime, 7u);
    }
    for (unsigned char b : foreign.bytes) EXPECT_EQ(b, 0);
}

// The handles are valid here, so the missing argument alone causes the rejection. A refused start
// must also leave the device stopped, for both kinds of device.
TEST_F(HostBoundary, NullDestinationOrHandlerIsRejected) {
    EXPECT_EQ(LXMediaDeviceGetUniqueID(back(), nullptr), LXStatusInvalidArgument);
    EXPECT_EQ(LXMediaDeviceGetName(back(), nullptr), LXStatusInvalidArgument);
    EXPECT_EQ(LXMediaDeviceStartRunning(back(), nullptr, nullptr), LXStatusInvalidArgument);
    EXPECT_FALSE(LXMediaDeviceIsRunning(back()));
    EXPECT_EQ(LXMediaDeviceStartRunning(builtinMic(), nullptr, nullptr), LXStatusInvalidArgument);
    EXPECT_FALSE(LXMediaDeviceIsRunning(builtinMic()));
}

TEST_F(HostBoundary, StreamStatisticsAreZerosBeforeTheFirstStartAndNeedADestination) {
    for (void* device : {back(), builtinMic()}) {
        // Starting from sevens proves that the call wrote the zeros, which a structure already at
        // zero could not show.
        LXStreamStatistics statistics{7, 7, 7};
        EXPECT_TRUE(LXMediaDeviceGetStreamStatistics(device, &statistics));
        EXPECT_EQ(statistics.delivered, 0u);
        EXPECT_EQ(statistics.dropped, 0u);
        EXPECT_EQ(statistics.lastDeliveryTime, 0u);
        EXPECT_FALSE(LXMediaDeviceGetStreamStatistics(device, nullptr));
    }
}

// Stopping is idempotent: it returns LXStatusOk with no stream to end, and a second stop does the
// same.
TEST_F(HostBoundary, StopOnANeverStartedDeviceSucceeds) {
    EXPECT_EQ(LXMediaDeviceStopRunning(back()), LXStatusOk);
    EXPECT_EQ(LXMediaDeviceStopRunning(back()), LXStatusOk);
    EXPECT_FALSE(LXMediaDeviceIsRunning(back()));
}

TEST_F(HostBoundary, IdentityStringsAreCopiedWithTheirTerminator) {
    struct Case {
        void* device;
        const char* id;
        const char* name;
    } cases[] = {
        {back(), "virtual.camera.back", "Back Camera"},
        {front(), "virtual.camera.front", "Front Camera"},
        {builtinMic(), "virtual.mic.builtin", "Built-In Microphone"},
        {mics_[1], "virtual.mic.usb", "USB Microphone"},
    };
    for (const Case& c : cases) {
        char id[LXMediaDeviceStringSize];
        char name[LXMediaDeviceStringSize];
        // The buffers begin without any zero byte, so the string comparisons can pass only if the
        // copies bring their own terminator.
        std::memset(id, 'x', sizeof id);
        std::memset(name, 'x', sizeof name);
        ASSERT_EQ(LXMediaDeviceGetUniqueID(c.device, id), LXStatusOk);
        ASSERT_EQ(LXMediaDeviceGetName(c.device, name), LXStatusOk);
        EXPECT_STREQ(id, c.id);
        EXPECT_STREQ(name, c.name);
    }
}

TEST_F(HostBoundary, LongNamesAreCutAtACharacterBoundaryWithinTheDocumentedSize) {
    // 2-byte characters placed so that the size limit falls inside one of them.
    std::string name = "N";
    while (name.size() < 400) name += "\xC3\xA9";  // é
    const LXVirtualCameraFormat format = lumvex::testing::simpleFormat(640, 480);
    std::string id(300, 'i');
    LXVirtualCameraDescription description =
        lumvex::testing::simpleCamera(id.c_str(), name.c_str(), LXVirtualCameraPositionUnspecified, &format);
    ASSERT_TRUE(LXVirtualCameraAdd(&description));

    void* devices[3] = {};
    int count = 0;
    ASSERT_EQ(LXGetCameraDevices(devices, 3, &count), LXStatusOk);
    ASSERT_EQ(count, 3);
    // The 16 extra bytes lie past the documented size, and a copy that runs over it would replace
    // their filler.
    std::vector<char> buffer(LXMediaDeviceStringSize + 16, '#');
    ASSERT_EQ(LXMediaDeviceGetName(devices[2], buffer.data()), LXStatusOk);
    size_t length = std::strlen(buffer.data());
    EXPECT_LT(length, static_cast<size_t>(LXMediaDeviceStringSize));
    // One byte of the size goes to the terminator and at most one more to a character that would
    // have been split, hence the size less 2.
    EXPECT_GE(length, static_cast<size_t>(LXMediaDeviceStringSize) - 2);
    EXPECT_EQ(std::string(buffer.data(), length), name.substr(0, length));
    EXPECT_EQ(length % 2, 1u) << "a character was split";  // "N" then whole 2-byte characters
    for (size_t i = LXMediaDeviceStringSize; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#');

    std::fill(buffer.begin(), buffer.end(), '#');
    ASSERT_EQ(LXMediaDeviceGetUniqueID(devices[2], buffer.data()), LXStatusOk);
    // In ASCII each byte is a whole character, so the cut falls exactly one byte before the size,
    // leaving room for the terminator.
    EXPECT_EQ(std::string(buffer.data()), id.substr(0, LXMediaDeviceStringSize - 1));
    for (size_t i = LXMediaDeviceStringSize; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#');
    for (void* d : devices) LXReleaseMediaDevice(d);

    // Text that is not UTF-8 (a long run of continuation bytes) still keeps all but a character's
    // worth of what fits, instead of nothing.
    const std::string broken = "B" + std::string(400, '\x80');
    LXVirtualCameraDescription brokenDescription =
        lumvex::testing::simpleCamera("broken", broken.c_str(), LXVirtualCameraPositionUnspecified, &format);
    ASSERT_TRUE(LXVirtualCameraAdd(&brokenDescription));
    void* all[4] = {};
    ASSERT_EQ(LXGetCameraDevices(all, 4, &count), LXStatusOk);
    ASSERT_EQ(count, 4);
    std::fill(buffer.begin(), buffer.end(), '#');
    ASSERT_EQ(LXMediaDeviceGetName(all[3], buffer.data()), LXStatusOk);
    // With a size of S, S - 1 bytes fit beside the terminator. The cut backs over at most three
    // continuation bytes, as many as the longest UTF-8 character has, which leaves S - 4.
    EXPECT_EQ(std::strlen(buffer.data()), static_cast<size_t>(LXMediaDeviceStringSize) - 4);
    EXPECT_EQ(std::string(buffer.data()), broken.substr(0, LXMediaDeviceStringSize - 4));
    for (void* d : all) LXReleaseMediaDevice(d);
}

TEST_F(HostBoundary, DisconnectHandlerReceivesTheDiscoveredHandleAndContext) {
    DisconnectRecord record;
    ASSERT_EQ(LXMediaDeviceSetDisconnectHandler(back(), recordDisconnect, &record), LXStatusOk);
    ASSERT_TRUE(LXVirtualCameraPostDisconnection("virtual.camera.back"));
    EXPECT_EQ(record.calls.load(), 1);
    EXPECT_EQ(record.device, back());
    EXPECT_EQ(record.context, &record);
    EXPECT_FALSE(LXMediaDeviceIsRunning(back()));

    // Cleared with a null handler: a later disconnection calls nothing.
    ASSERT_EQ(LXMediaDeviceSetDisconnectHandler(back(), nullptr, nullptr), LXStatusOk);
    // The post still succeeds with no handler set, so its result says nothing about whether a
    // handler ran.
    ASSERT_TRUE(LXVirtualCameraPostDisconnection("virtual.camera.back"));
    EXPECT_EQ(record.calls.load(), 1);
}

// A handle holds one handler together with its context. Setting another replaces the pair instead
// of adding to a list.
TEST_F(HostBoundary, ReplacingTheDisconnectHandlerReachesOnlyTheNewOne) {
    DisconnectRecord first, second;
    LXMediaDeviceSetDisconnectHandler(front(), recordDisconnect, &first);
    LXMediaDeviceSetDisconnectHandler(front(), recordDisconnect, &second);
    LXVirtualCameraPostDisconnection("virtual.camera.front");
    EXPECT_EQ(first.calls.load(), 0);
    EXPECT_EQ(second.calls.load(), 1);
    // A notice about the other camera reaches neither.
    LXVirtualCameraPostDisconnection("virtual.camera.back");
    EXPECT_EQ(second.calls.load(), 1);
}

// The back camera is discovered a second time, so two handles stand for it, each given its own
// record. Releasing one must silence that one and leave the other reachable.
TEST_F(HostBoundary, AReleasedCameraIsNoLongerReachedByNotices) {
    void* again[2] = {};
    int count = 0;
    ASSERT_EQ(LXGetCameraDevices(again, 2, &count), LXStatusOk);
    DisconnectRecord released, kept;
    LXMediaDeviceSetDisconnectHandler(again[0], recordDisconnect, &released);
    LXMediaDeviceSetDisconnectHandler(back(), recordDisconnect, &kept);
    EXPECT_EQ(LXReleaseMediaDevice(again[0]), LXStatusOk);
    LXReleaseMediaDevice(again[1]);
    LXVirtualCameraPostDisconnection("virtual.camera.back");
    // No record counts this notice. It is a second route by which a released camera could still be
    // reached.
    LXVirtualCameraPostSubjectAreaChange("virtual.camera.back");
    EXPECT_EQ(released.calls.load(), 0);
    EXPECT_EQ(kept.calls.load(), 1);
}

// The removal runs the handler before it returns. The handle outlives the camera's removal, as the
// comparison here and the release in TearDown still use it.
TEST_F(HostBoundary, RemovingACameraPostsItsDisconnection) {
    DisconnectRecord record;
    LXMediaDeviceSetDisconnectHandler(front(), recordDisconnect, &record);
    ASSERT_TRUE(LXVirtualCameraRemove("virtual.camera.front"));
    EXPECT_EQ(record.calls.load(), 1);
    EXPECT_EQ(record.device, front());
    int count = 0;
    // With no array and a capacity of 0 the call only reports how many cameras there are.
    EXPECT_EQ(LXGetCameraDevices(nullptr, 0, &count), LXStatusOk);
    EXPECT_EQ(count, 1);
}

void releaseInHandler(void*, void* device) { LXReleaseMediaDevice(device); }

TEST_F(HostBoundary, ADisconnectHandlerMayReleaseTheLastReferenceToItsCamera) {
    void* own[2] = {};
    int count = 0;
    ASSERT_EQ(LXGetCameraDevices(own, 2, &count), LXStatusOk);
    LXReleaseMediaDevice(own[1]);
    LXMediaDeviceSetDisconnectHandler(own[0], releaseInHandler, nullptr);
    // The handler drops the host's only reference; the call's own reference keeps the camera alive
    // until the handler returns, then it goes. Nothing may touch it afterwards.
    LXVirtualCameraPostDisconnection("virtual.camera.back");
    // The second notice finds the released camera gone. The fixture's own handle for the same
    // camera is still there but has no handler.
    LXVirtualCameraPostDisconnection("virtual.camera.back");
}

TEST_F(HostBoundary, WrongKindHandlesReachNoOtherKindsFunctions) {
    // Microphone settings on a camera, camera controls on a microphone.
    LXAudioDeviceSetSampleRate(back(), 16000);
    LXAudioDeviceSetChannelCount(back(), 2);
    // True is asked for so that the false read below shows the setting was ignored and not merely
    // left at its default.
    LXAudioDeviceSetEchoCancellation(back(), true);
    EXPECT_EQ(LXAudioDeviceSampleRate(back()), 0);
    EXPECT_EQ(LXAudioDeviceChannelCount(back()), 0);
    EXPECT_FALSE(LXAudioDeviceEchoCancellation(back()));
    LXCameraDeviceSetFlashMode(builtinMic(), 1);
    EXPECT_EQ(LXCameraDeviceFlashMode(builtinMic()), 0);
    // These accessors expect an image or an audio buffer, so a device handle is the wrong kind for
    // them as well.
    EXPECT_EQ(LXCameraImageWidth(back()), 0);
    EXPECT_EQ(LXAudioBufferSampleCount(back()), 0);
    EXPECT_EQ(LXAudioBufferData(builtinMic()), nullptr);
    // The devices themselves are unharmed.
    EXPECT_EQ(LXAudioDeviceSampleRate(builtinMic()), 44100);
    EXPECT_NE(LXMediaDeviceGetFlags(back()) & LXMediaDeviceFlagCamera, 0);
}

struct LineCollector {
    std::vector<std::string> lines;
};

// The line is copied into a string, so the collector does not depend on how long the caller keeps
// the text.
void collect(void* context, const char* line) { static_cast<LineCollector*>(context)->lines.emplace_back(line); }

TEST(LogHandler, ReceivesEveryLineUntilCleared) {
    LXVirtualHandsetActivate();
    LineCollector collector;
    LXSetLogHandler(collect, &collector);
    EXPECT_EQ(LXGetCameraDevices(nullptr, 0, nullptr), LXStatusInvalidArgument);
    // The handler has to be cleared before the collector goes out of scope, because its address is
    // the handler's context.
    LXSetLogHandler(nullptr, nullptr);
    EXPECT_EQ(LXGetCameraDevices(nullptr, 0, nullptr), LXStatusInvalidArgument);  // to standard error
    ASSERT_EQ(collector.lines.size(), 1u);
    EXPECT_EQ(collector.lines[0], "Lumvex Error: Failed to get camera devices because `count` is `NULL`");
}

}  // namespace
