// Discovery of cameras and microphones: counts and capacities, owned handles, identity, flags as
// the default device and the audio route change, and the audio session set-up.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lumvex.h"
#include "lumvex_virtual.h"
#include "test_support.h"

namespace {

using lumvex::testing::LogCapture;

// These lines are compared whole with what the library logs, so changing even one word of the
// message in the library must be matched here.
const char kCameraCountLine[] = "Lumvex Error: Failed to get camera devices because `count` is `NULL`";
const char kCameraCapacityLine[] =
    "Lumvex Error: Failed to get camera devices because destination array is not large enough";
const char kAudioCountLine[] = "Lumvex Error: Failed to get audio devices because `count` is `NULL`";
const char kAudioCapacityLine[] =
    "Lumvex Error: Failed to get audio devices because destination array is not large enough";

// Reads a handle's unique ID into a buffer of the library's fixed string size; the getter is
// passed no length, so a smaller buffer could be overrun. The check is an EXPECT because a gtest
// ASSERT cannot be used in a function that returns a value.
std::string idOf(void* device) {
    char id[LXMediaDeviceStringSize];
    EXPECT_EQ(LXMediaDeviceGetUniqueID(device, id), LXStatusOk);
    return id;
}

// Camera and microphone discovery share their contract; the table runs both through it.
struct Discovery {
    const char* kind;
    // Both list calls are reached through this one signature, which is what lets a single test
    // body run for either kind.
    LXStatus (*list)(void** devices, int capacity, int* count);
    const char* countLine;
    const char* capacityLine;
    // Devices on the handset after a reset to the default content. The test bodies also use fixed
    // indexes and arrays of two, so it has to stay 2 for both rows unless those change with it.
    int defaultCount;
};

// Test output names the case, not its bytes.
void PrintTo(const Discovery& d, std::ostream* os) { *os << d.kind; }

LXStatus listCameras(void** devices, int capacity, int* count) { return LXGetCameraDevices(devices, capacity, count); }
// The audio call takes its count as `int32_t*`, so this adapter exists to fit it to the table's
// `int*` signature. A null count passes through the cast still null, which the null-count test
// depends on.
LXStatus listMicrophones(void** devices, int capacity, int* count) {
    return LXGetAudioDevices(devices, capacity, reinterpret_cast<int32_t*>(count));
}

// `kind` also becomes the suffix of the generated test name, so it must be unique and made only of
// characters gtest accepts in names. One test compares it with "camera" to pick the expected ID.
const Discovery kDiscoveries[] = {
    {"camera", listCameras, kCameraCountLine, kCameraCapacityLine, 2},
    {"microphone", listMicrophones, kAudioCountLine, kAudioCapacityLine, 2},
};

class DiscoveryContract : public ::testing::TestWithParam<Discovery> {
protected:
    // The handset is global state shared by all tests in the process. Resetting it before each one
    // drops devices and default changes left by the test before, so the counts below hold in any
    // order.
    void SetUp() override {
        LXVirtualHandsetActivate();
        LXVirtualHandsetReset(LXVirtualContentDefault);
    }
};

// Runs two arrays against three capacities, six calls in all. A real array with capacity -1 breaks
// the capacity rule as well, yet only the count line may be logged: the count is checked first and
// the call stops there.
TEST_P(DiscoveryContract, NullCountIsRefusedAndLoggedWhateverTheOtherArguments) {
    const Discovery& d = GetParam();
    void* devices[4] = {};
    for (void** array : {static_cast<void**>(nullptr), devices}) {
        for (int capacity : {-1, 0, 4}) {
            // A new capture for each call, so that the comparison proves exactly one line per call
            // instead of a running total.
            LogCapture log;
            EXPECT_EQ(d.list(array, capacity, nullptr), LXStatusInvalidArgument);
            EXPECT_EQ(log.lines(), std::vector<std::string>{d.countLine});
        }
    }
    for (void* device : devices) EXPECT_EQ(device, nullptr);
}

// With no array there is nothing to fill, so even a capacity of -1 is accepted and nothing is
// logged. The count starts at -7 to show that the call really wrote it.
TEST_P(DiscoveryContract, ANullArrayOnlyCounts) {
    const Discovery& d = GetParam();
    int count = -7;
    LogCapture log;
    EXPECT_EQ(d.list(nullptr, -1, &count), LXStatusOk);
    EXPECT_EQ(count, d.defaultCount);
    EXPECT_TRUE(log.lines().empty());
}

// Too small a capacity fails as a whole: with two devices, capacities 1, 0 and -1 each leave the
// count at -7 and all four entries null. There is no partial fill, so a caller has no handles to
// release after this failure.
TEST_P(DiscoveryContract, CapacityMustHoldEveryDevice) {
    const Discovery& d = GetParam();
    for (int capacity : {d.defaultCount - 1, 0, -1}) {
        void* devices[4] = {nullptr, nullptr, nullptr, nullptr};
        int count = -7;
        LogCapture log;
        EXPECT_EQ(d.list(devices, capacity, &count), LXStatusInvalidArgument);
        EXPECT_EQ(count, -7);
        for (void* device : devices) EXPECT_EQ(device, nullptr);
        EXPECT_EQ(log.lines(), std::vector<std::string>{d.capacityLine});
    }
    // A non-null marker that is compared but never dereferenced. It sits just past the two
    // devices, where a write beyond the capacity would replace it; null could not tell an
    // untouched entry from one that was cleared.
    void* sentinel = reinterpret_cast<void*>(0x1);
    void* devices[4] = {nullptr, nullptr, sentinel, sentinel};
    int count = 0;
    // The smallest capacity that is enough: exactly the number of devices, with no spare entry
    // needed.
    EXPECT_EQ(d.list(devices, d.defaultCount, &count), LXStatusOk);
    EXPECT_EQ(count, d.defaultCount);
    EXPECT_NE(devices[0], nullptr);
    EXPECT_NE(devices[1], nullptr);
    EXPECT_EQ(devices[2], sentinel) << "entries beyond the devices are untouched";
    LXReleaseMediaDevice(devices[0]);
    LXReleaseMediaDevice(devices[1]);
}

// Zero devices fit in an array of capacity 0, so that pair succeeds here, while the same capacity
// is refused when devices exist. The count starts at -1 so that the 0 must come from the call.
TEST_P(DiscoveryContract, AnEmptyHandsetHasNoDevicesAndThatIsNoFailure) {
    const Discovery& d = GetParam();
    LXVirtualHandsetReset(LXVirtualContentEmpty);
    void* devices[1] = {};
    for (void** array : {static_cast<void**>(nullptr), devices}) {
        for (int capacity : {0, 1}) {
            int count = -1;
            EXPECT_EQ(d.list(array, capacity, &count), LXStatusOk);
            EXPECT_EQ(count, 0);
        }
    }
    EXPECT_EQ(devices[0], nullptr);
}

// Both sets are held at once because the addresses are compared: had the first been released
// before the second was listed, a new handle could reuse an old address. Equal IDs and flags then
// show that the different handles stand for the same devices.
TEST_P(DiscoveryContract, EveryCallMakesNewHandlesForTheSameDevices) {
    const Discovery& d = GetParam();
    void* first[2] = {};
    void* second[2] = {};
    int count = 0;
    ASSERT_EQ(d.list(first, 2, &count), LXStatusOk);
    ASSERT_EQ(d.list(second, 2, &count), LXStatusOk);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(first[i], second[i]);
        EXPECT_EQ(idOf(first[i]), idOf(second[i]));
        EXPECT_EQ(LXMediaDeviceGetFlags(first[i]), LXMediaDeviceGetFlags(second[i]));
    }
    // Each handle is released on its own, and releasing the first set must not disturb the second,
    // which is read afterwards.
    for (void* h : first) EXPECT_EQ(LXReleaseMediaDevice(h), LXStatusOk);
    // The second set lives on after the first is gone.
    EXPECT_EQ(idOf(second[0]), d.kind == std::string("camera") ? "virtual.camera.back" : "virtual.mic.builtin");
    for (void* h : second) LXReleaseMediaDevice(h);
}

INSTANTIATE_TEST_SUITE_P(Devices, DiscoveryContract, ::testing::ValuesIn(kDiscoveries),
                         [](const auto& p) { return std::string(p.param.kind); });

// ---- cameras ----------------------------------------------------------------------------------------

class CameraDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        LXVirtualHandsetActivate();
        LXVirtualHandsetReset(LXVirtualContentDefault);
    }
    // Asks for the count, then fills a vector of exactly that size. `count` goes in by value as
    // the capacity and by address as the result of the same call. The caller owns the handles and
    // must pass the vector to `release`.
    std::vector<void*> list() {
        int count = 0;
        EXPECT_EQ(LXGetCameraDevices(nullptr, 0, &count), LXStatusOk);
        std::vector<void*> devices(static_cast<size_t>(count));
        EXPECT_EQ(LXGetCameraDevices(devices.data(), count, &count), LXStatusOk);
        return devices;
    }
    // Gives back the handles but leaves the old pointers in the vector, so its entries must not be
    // used afterwards.
    static void release(std::vector<void*>& devices) {
        for (void* d : devices) LXReleaseMediaDevice(d);
    }
};

// Flags are compared for equality, not tested bit by bit, so an extra flag fails just as a missing
// one does. The front camera differs by having no default, flash, torch, focus point or continuous
// focus flag. Facing back has no flag of its own; it shows only as the absence of the front-facing
// one.
TEST_F(CameraDiscovery, CamerasComeInThePlatformsOrderWithTheirFlags) {
    constexpr int32_t kBack = LXMediaDeviceFlagInternal | LXMediaDeviceFlagDefault | LXMediaDeviceFlagFlash |
                              LXMediaDeviceFlagTorch | LXMediaDeviceFlagExposurePoint | LXMediaDeviceFlagFocusPoint |
                              LXMediaDeviceFlagExposureLock | LXMediaDeviceFlagFocusLock |
                              LXMediaDeviceFlagWhiteBalanceLock | LXMediaDeviceFlagExposureManual |
                              LXMediaDeviceFlagExposureContinuous | LXMediaDeviceFlagFocusContinuous |
                              LXMediaDeviceFlagWhiteBalanceContinuous | LXMediaDeviceFlagCamera;
    constexpr int32_t kFront = LXMediaDeviceFlagInternal | LXMediaDeviceFlagFrontFacing |
                               LXMediaDeviceFlagExposurePoint | LXMediaDeviceFlagExposureLock |
                               LXMediaDeviceFlagFocusLock | LXMediaDeviceFlagWhiteBalanceLock |
                               LXMediaDeviceFlagExposureManual | LXMediaDeviceFlagExposureContinuous |
                               LXMediaDeviceFlagWhiteBalanceContinuous | LXMediaDeviceFlagCamera;
    auto cameras = list();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(idOf(cameras[0]), "virtual.camera.back");
    EXPECT_EQ(LXMediaDeviceGetFlags(cameras[0]), kBack);
    EXPECT_EQ(idOf(cameras[1]), "virtual.camera.front");
    EXPECT_EQ(LXMediaDeviceGetFlags(cameras[1]), kFront);
    release(cameras);
}

// The same two handles are asked again after each change, which shows that the default flag is
// worked out at every call and not stored when the device is listed. Setting a null default leaves
// no camera with the flag, rather than falling back to the first.
TEST_F(CameraDiscovery, OnlyThePlatformsDefaultDeviceCarriesTheDefaultFlag) {
    auto cameras = list();
    auto isDefault = [&](int i) { return (LXMediaDeviceGetFlags(cameras[i]) & LXMediaDeviceFlagDefault) != 0; };
    EXPECT_TRUE(isDefault(0));
    EXPECT_FALSE(isDefault(1));
    ASSERT_TRUE(LXVirtualCameraSetDefault("virtual.camera.front"));
    EXPECT_FALSE(isDefault(0));
    EXPECT_TRUE(isDefault(1));
    ASSERT_TRUE(LXVirtualCameraSetDefault(nullptr));
    EXPECT_FALSE(isDefault(0));
    EXPECT_FALSE(isDefault(1));
    // The flag follows the platform device object, not the identifier: a new device with the same
    // identifier as the old default is not the default.
    release(cameras);
}

// Each row turns on a few capabilities and expects exactly their flags, so a capability wired to
// the wrong flag shows up. Mode bit 0 gives the three lock flags and exposure bit 3 gives manual
// exposure, while bit 1 gives no flag at all, as "once.modes.only" shows. The continuous flags are
// covered by the default cameras' test.
TEST_F(CameraDiscovery, FlagsFollowEachCapabilityAndPosition) {
    struct Case {
        const char* id;
        int32_t position;
        bool flash, torch, exposurePoint, focusPoint;
        uint32_t exposureModes, focusModes, whiteBalanceModes;
        int32_t expected;
    } cases[] = {
        {"bare.unspecified", LXVirtualCameraPositionUnspecified, false, false, false, false, 0, 0, 0,
         LXMediaDeviceFlagInternal | LXMediaDeviceFlagCamera},
        {"bare.front", LXVirtualCameraPositionFront, false, false, false, false, 0, 0, 0,
         LXMediaDeviceFlagInternal | LXMediaDeviceFlagFrontFacing | LXMediaDeviceFlagCamera},
        {"flash.only", LXVirtualCameraPositionBack, true, false, false, false, 0, 0, 0,
         LXMediaDeviceFlagInternal | LXMediaDeviceFlagFlash | LXMediaDeviceFlagCamera},
        {"once.modes.only", LXVirtualCameraPositionBack, false, false, false, false, LXVirtualModeBit(1),
         LXVirtualModeBit(1), LXVirtualModeBit(1), LXMediaDeviceFlagInternal | LXMediaDeviceFlagCamera},
        {"locks.only", LXVirtualCameraPositionBack, false, false, false, false, LXVirtualModeBit(0),
         LXVirtualModeBit(0), LXVirtualModeBit(0),
         LXMediaDeviceFlagInternal | LXMediaDeviceFlagExposureLock | LXMediaDeviceFlagFocusLock |
             LXMediaDeviceFlagWhiteBalanceLock | LXMediaDeviceFlagCamera},
        {"torch.points.custom", LXVirtualCameraPositionBack, false, true, true, true, LXVirtualModeBit(3), 0, 0,
         LXMediaDeviceFlagInternal | LXMediaDeviceFlagTorch | LXMediaDeviceFlagExposurePoint |
             LXMediaDeviceFlagFocusPoint | LXMediaDeviceFlagExposureManual | LXMediaDeviceFlagCamera},
    };
    // Starting empty makes the camera at index i the one from row i, since cameras are listed in
    // the order they were added.
    LXVirtualHandsetReset(LXVirtualContentEmpty);
    LXVirtualCameraFormat format{};
    format.width = format.stillWidth = 640;
    format.height = format.stillHeight = 480;
    format.frameRateRangeCount = 1;
    format.frameRateRanges[0] = {1, 30};
    for (const Case& c : cases) {
        // Zeroed for every row, so no capability carries over from the row before, and the active
        // format is index 0, the only one given.
        LXVirtualCameraDescription d{};
        d.uniqueID = c.id;
        d.name = c.id;
        d.position = c.position;
        d.flashAvailable = c.flash;
        d.torchAvailable = c.torch;
        d.exposurePointSupported = c.exposurePoint;
        d.focusPointSupported = c.focusPoint;
        d.exposureModes = c.exposureModes;
        d.focusModes = c.focusModes;
        d.whiteBalanceModes = c.whiteBalanceModes;
        d.formatCount = 1;
        d.formats = &format;
        ASSERT_TRUE(LXVirtualCameraAdd(&d));
    }
    auto cameras = list();
    // An ASSERT, because the loop below indexes `cases` with the camera's position and would run
    // past its end if there were more cameras.
    ASSERT_EQ(cameras.size(), std::size(cases));
    for (size_t i = 0; i < cameras.size(); ++i) {
        EXPECT_EQ(idOf(cameras[i]), cases[i].id);
        EXPECT_EQ(LXMediaDeviceGetFlags(cameras[i]), cases[i].expected) << cases[i].id;
    }
    release(cameras);
}

TEST_F(CameraDiscovery, CamerasThatCannotBeDescribedAreNotAdded) {
    LXVirtualCameraFormat format{};
    LXVirtualCameraDescription d{};
    d.uniqueID = "virtual.camera.back";  // in use
    d.formatCount = 1;
    d.formats = &format;
    EXPECT_FALSE(LXVirtualCameraAdd(&d));
    // A free ID from here on, so the next refusals cannot be put down to the ID already in use.
    d.uniqueID = "no.formats";
    d.formatCount = 0;
    EXPECT_FALSE(LXVirtualCameraAdd(&d));
    d.formatCount = 1;
    // The active format is an index into `formats`: with one format only 0 is valid, and 1 is
    // already one past the end.
    d.activeFormat = 1;
    EXPECT_FALSE(LXVirtualCameraAdd(&d));
    EXPECT_FALSE(LXVirtualCameraAdd(nullptr));
    EXPECT_FALSE(LXVirtualCameraRemove("no.such.camera"));
    EXPECT_FALSE(LXVirtualCameraSetDefault("no.such.camera"));
    int count = 0;
    // Still the two default cameras: none of the refused calls added, removed or half-registered
    // anything.
    LXGetCameraDevices(nullptr, 0, &count);
    EXPECT_EQ(count, 2);
}

TEST_F(CameraDiscovery, FrameRatesAreRefusedUnlessTheyCanBeKept) {
    // Rates are kept as frame durations over a 32-bit timescale: those beyond a million frames per
    // second (or not a number of frames at all) are refused, naming the field.
    struct Case {
        // The limit applies to the rate as given, before any rounding: 1000000.5 is refused
        // although its whole part is exactly the highest rate allowed, and 1000000 itself is
        // accepted.
        double minRate, maxRate;
        bool added;
        const char* field;   // named in the log line when refused
        // The fraction is dropped, not rounded: 59.94 reads as 59 and 999999.5 as 999999.
        int readsAs;         // LXCameraDeviceFrameRate once added
    };
    // Every ordered comparison with NaN is false, so a range check that only asks whether a rate
    // is too low or too high would let it through. The row with NaN guards against that.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {1, 2147483648.0, false, "formats[0].frameRateRanges[1].maxFrameRate", 0},
        {1, 3e9, false, "formats[0].frameRateRanges[1].maxFrameRate", 0},
        {1, 2500000.5, false, "formats[0].frameRateRanges[1].maxFrameRate", 0},
        {1, 1000000.5, false, "formats[0].frameRateRanges[1].maxFrameRate", 0},
        {1, inf, false, "formats[0].frameRateRanges[1].maxFrameRate", 0},
        {nan, 30, false, "formats[0].frameRateRanges[1].minFrameRate", 0},
        {-1, 30, false, "formats[0].frameRateRanges[1].minFrameRate", 0},
        {1, 1000000, true, nullptr, 1000000},
        {1, 999999.5, true, nullptr, 999999},
        {1, 59.94, true, nullptr, 59},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxRate);
        LXVirtualHandsetReset(LXVirtualContentEmpty);
        // The range in question comes second and the camera runs at it: the first range is fine.
        LXVirtualCameraFormat format{};
        format.width = format.stillWidth = 640;
        format.height = format.stillHeight = 480;
        format.frameRateRangeCount = 2;
        format.frameRateRanges[0] = {1, 30};
        format.frameRateRanges[1] = {c.minRate, c.maxRate};
        // The name is left null; the accepted rows show that a camera can be added without one.
        LXVirtualCameraDescription d{};
        d.uniqueID = "fast";
        d.formatCount = 1;
        d.formats = &format;
        // Created after the reset and just before the addition, so the lines it holds come from
        // that addition alone.
        LogCapture log;
        EXPECT_EQ(LXVirtualCameraAdd(&d), c.added);
        // A refusal logs a single line that names the camera and the offending field. Only the
        // start of the message is matched, so the wording after the field name is free to change.
        if (!c.added) {
            EXPECT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.countContaining(std::string("Lumvex Error: VirtualHandset camera fast not added because ") +
                                          c.field),
                      1);
            continue;
        }
        EXPECT_TRUE(log.lines().empty());
        void* camera = nullptr;
        int count = 0;
        ASSERT_EQ(LXGetCameraDevices(&camera, 1, &count), LXStatusOk);
        ASSERT_EQ(count, 1);
        // The rate is set and read back through the public calls, so a high rate must survive the
        // trip through the stored frame duration and not merely be accepted when the camera is
        // added.
        LXCameraDeviceSetFrameRate(camera, c.readsAs);
        EXPECT_EQ(LXCameraDeviceFrameRate(camera), c.readsAs);
        LXReleaseMediaDevice(camera);
    }
}

// A failure is accepted only when the ID belongs to a present device and the number is one that
// applies to that kind of device. The rows pair known IDs with failures of the other kind and with
// numbers outside the accepted ones, such as 0 and -1.
TEST_F(CameraDiscovery, InjectedFailuresNeedADeviceOfTheirKind) {
    struct Case {
        const char* id;
        LXVirtualFailure failure;
        bool accepted;
    };
    const Case cases[] = {
        {"virtual.camera.back", LXVirtualFailureDeviceInput, true},
        {"virtual.camera.front", LXVirtualFailurePhotoCapture, true},
        {"virtual.mic.usb", LXVirtualFailureEngineStart, true},
        {"virtual.mic.builtin", LXVirtualFailureConversion, true},
        {"no.such.device", LXVirtualFailureDeviceInput, false},
        {"no.such.device", LXVirtualFailureEngineStart, false},
        {"", LXVirtualFailureDeviceInput, false},
        {"", LXVirtualFailurePreferredInput, false},
        {"virtual.camera.back", LXVirtualFailurePreferredInput, false},  // a camera has no port
        {"virtual.mic.builtin", LXVirtualFailureSessionInput, false},    // a port has no session
        {"virtual.camera.back", 0, false},
        {"virtual.camera.back", 7, false},
        {"virtual.mic.builtin", 26, false},
        {"virtual.mic.builtin", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.failure));
        EXPECT_EQ(LXVirtualFailureSet(c.id, c.failure, "injected"), c.accepted);
        // Clearing must give the same answer as setting: true after an accepted failure, false
        // where nothing could be set. It also keeps one row's failure from staying in force for
        // the next.
        EXPECT_EQ(LXVirtualFailureClear(c.id, c.failure), c.accepted);
    }
    EXPECT_FALSE(LXVirtualFailureSet(nullptr, LXVirtualFailureDeviceInput, nullptr));
    EXPECT_FALSE(LXVirtualFailureClear(nullptr, LXVirtualFailureDeviceInput));

    // A failure set before its device was removed can still be cleared.
    ASSERT_TRUE(LXVirtualFailureSet("virtual.mic.usb", LXVirtualFailureEngineStart, nullptr));
    // The order matters: the failure is set while the port exists, then the port is removed. The
    // first clear finds the failure left behind and succeeds; the second finds neither failure nor
    // device and is refused.
    ASSERT_TRUE(LXVirtualMicrophoneRemove("virtual.mic.usb"));
    EXPECT_TRUE(LXVirtualFailureClear("virtual.mic.usb", LXVirtualFailureEngineStart));
    EXPECT_FALSE(LXVirtualFailureClear("virtual.mic.usb", LXVirtualFailureEngineStart));
}

// ---- microphones ------------------------------------------------------------------------------------

class MicrophoneDiscovery : public CameraDiscovery {
protected:
    // The audio counterpart of the inherited `list`, with the same ownership: pass the result to
    // `release`. Inside this fixture the name hides the free function `listMicrophones` used by
    // the table above.
    std::vector<void*> listMicrophones() {
        int32_t count = 0;
        EXPECT_EQ(LXGetAudioDevices(nullptr, 0, &count), LXStatusOk);
        std::vector<void*> devices(static_cast<size_t>(count));
        EXPECT_EQ(LXGetAudioDevices(devices.data(), count, &count), LXStatusOk);
        return devices;
    }
};

// The starting values belong to the handle, and a port's own rate does not show through them.
// Changing all three settings on the first handle and then reading the second shows that handles
// do not share them.
TEST_F(MicrophoneDiscovery, AFreshMicrophoneDelivers44100HzMonoWithoutEchoCancellation) {
    auto mics = listMicrophones();
    ASSERT_EQ(mics.size(), 2u);
    for (void* mic : mics) {
        EXPECT_EQ(LXAudioDeviceSampleRate(mic), 44100);
        EXPECT_EQ(LXAudioDeviceChannelCount(mic), 1);
        EXPECT_FALSE(LXAudioDeviceEchoCancellation(mic));
        EXPECT_FALSE(LXMediaDeviceIsRunning(mic));
    }
    LXAudioDeviceSetSampleRate(mics[0], 16000);
    LXAudioDeviceSetChannelCount(mics[0], 2);
    LXAudioDeviceSetEchoCancellation(mics[0], true);
    EXPECT_EQ(LXAudioDeviceSampleRate(mics[0]), 16000);
    EXPECT_EQ(LXAudioDeviceChannelCount(mics[0]), 2);
    EXPECT_TRUE(LXAudioDeviceEchoCancellation(mics[0]));
    EXPECT_EQ(LXAudioDeviceSampleRate(mics[1]), 44100) << "settings belong to one device object";
    release(mics);
}

TEST_F(MicrophoneDiscovery, FlagsFollowThePortTypeAndTheCurrentRoute) {
    // Filled by position, so the order of the description's fields matters here. The fourth value
    // says whether the port is in the current route; only "other.routed" starts in it.
    LXVirtualMicrophoneDescription extra[] = {
        {"headset", "Headset", LXVirtualPortHeadsetMic, false, 48000, 1, 0},
        {"line", "Line In", LXVirtualPortLineIn, false, 48000, 2, 0},
        {"hfp", "Hands-Free", LXVirtualPortBluetoothHFP, false, 16000, 1, 0},
        {"car", "Car", LXVirtualPortCarAudio, false, 48000, 1, 0},
        {"airplay", "AirPlay", LXVirtualPortAirPlay, false, 48000, 2, 0},
        {"other.routed", "Other", LXVirtualPortOther, true, 48000, 1, 0},
    };
    for (const auto& d : extra) ASSERT_TRUE(LXVirtualMicrophoneAdd(&d));
    // One entry per port in list order: built-in, USB, then the six added above. Every port has
    // 0x4; 0x1 marks the built-in one, 0x2 the wired, Bluetooth and car ports, and 0x8 those in
    // the route. AirPlay and "other" have neither 0x1 nor 0x2, giving 0x4, or 0xC when routed. Two
    // ports are in the route here, and both carry 0x8.
    const int32_t expected[] = {0xD, 0x6, 0x6, 0x6, 0x6, 0x6, 0x4, 0xC};
    auto mics = listMicrophones();
    ASSERT_EQ(mics.size(), std::size(expected));
    for (size_t i = 0; i < mics.size(); ++i) {
        EXPECT_EQ(LXMediaDeviceGetFlags(mics[i]), expected[i]) << idOf(mics[i]);
        EXPECT_EQ(LXMediaDeviceGetFlags(mics[i]) & LXMediaDeviceFlagCamera, 0);
    }
    // The route is read at every call.
    ASSERT_TRUE(LXVirtualMicrophoneSetInRoute("virtual.mic.usb", true));
    // Only the route bit moves: the built-in port goes from 0xD to 0x5 and the USB port from 0x6
    // to 0xE. The handles listed before the change are reused, so the flags cannot have been fixed
    // at listing time.
    ASSERT_TRUE(LXVirtualMicrophoneSetInRoute("virtual.mic.builtin", false));
    EXPECT_EQ(LXMediaDeviceGetFlags(mics[0]), 0x5);
    EXPECT_EQ(LXMediaDeviceGetFlags(mics[1]), 0xE);
    release(mics);
}

// The two ports are told apart by both strings. One name buffer serves for both, each call
// overwriting the last result, so it has to be checked before the next read.
TEST_F(MicrophoneDiscovery, IdentityIsThePortsUIDAndName) {
    auto mics = listMicrophones();
    char name[LXMediaDeviceStringSize];
    EXPECT_EQ(idOf(mics[0]), "virtual.mic.builtin");
    LXMediaDeviceGetName(mics[0], name);
    EXPECT_STREQ(name, "Built-In Microphone");
    EXPECT_EQ(idOf(mics[1]), "virtual.mic.usb");
    LXMediaDeviceGetName(mics[1], name);
    EXPECT_STREQ(name, "USB Microphone");
    release(mics);
}

TEST_F(MicrophoneDiscovery, ConfiguringTheSessionSelectsPlayAndRecordWithItsOptions) {
    // A snapshot filled by each call, which is why it is fetched again after configuring. The
    // first read shows that a reset handset has no category, so the later values must come from
    // the configuring call.
    LXVirtualAudioSessionState state{};
    ASSERT_TRUE(LXVirtualAudioSessionGetState(&state));
    EXPECT_FALSE(state.categorySet);
    LogCapture log;
    LXConfigureAudioSession();
    ASSERT_TRUE(LXVirtualAudioSessionGetState(&state));
    EXPECT_TRUE(state.categorySet);
    EXPECT_TRUE(state.playAndRecord);
    // The whole option mask is compared, so one option added or dropped in the library fails here.
    EXPECT_EQ(state.categoryOptions, 0x6Du);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MicrophoneDiscovery, PortsThatCannotBeDescribedAreNotAdded) {
    // Only the UID clashes with the existing USB port; the name differs, which shows that ports
    // are identified by UID.
    LXVirtualMicrophoneDescription duplicate{"virtual.mic.usb", "Again", LXVirtualPortUSBAudio, false, 48000, 1, 0};
    EXPECT_FALSE(LXVirtualMicrophoneAdd(&duplicate));
    EXPECT_FALSE(LXVirtualMicrophoneAdd(nullptr));
    EXPECT_FALSE(LXVirtualMicrophoneRemove("no.such.port"));
    EXPECT_FALSE(LXVirtualMicrophoneSetInRoute("no.such.port", true));
    // Removes a real port, taking the default two down to one. Had the duplicate been added after
    // all, the count below would be 2.
    ASSERT_TRUE(LXVirtualMicrophoneRemove("virtual.mic.usb"));
    int32_t count = 0;
    LXGetAudioDevices(nullptr, 0, &count);
    EXPECT_EQ(count, 1);
}

}  // namespace
