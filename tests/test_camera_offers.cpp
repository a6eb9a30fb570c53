// What a camera offers, through the additions to the interface: its formats listed and chosen
// exactly, and every control it reports listed, read and set by one rule, on the virtual handset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera_fixture.h"
#include "lumvex.h"
#include "lumvex_virtual.h"
#include "test_support.h"

namespace {

constexpr const char* kBack = "virtual.camera.back";
using Camera = lumvex::testing::CameraHandle;
using lumvex::testing::LogCapture;
using lumvex::testing::stateOf;

// Tests look controls up by these keys in the map that controlsOf builds, so each must equal a key
// the virtual back camera reports. 0x12345678, used further down, is the key that no control has.
constexpr uint32_t kBrightness = 0x00980900;
constexpr uint32_t kPowerLine = 0x00980918;
constexpr uint32_t kWhiteBalanceAuto = 0x0098090c;
constexpr uint32_t kAutoExposure = 0x009a0901;
constexpr uint32_t kExposureTime = 0x009a0902;
constexpr uint32_t kZoom = 0x009a090d;
constexpr uint32_t kPrivacy = 0x009a0910;
constexpr uint32_t kIso = 0x009a0917;

// Asks twice: a null array with capacity 0 only yields the count, then a vector of that size is
// filled. EXPECT does not leave the function, so if the first call fails the count stays 0 and the
// caller gets an empty vector.
std::vector<LXCameraFormat> formatsOf(void* camera) {
    int32_t count = 0;
    EXPECT_EQ(LXCameraDeviceGetFormats(camera, nullptr, 0, &count), LXStatusOk);
    std::vector<LXCameraFormat> formats(static_cast<size_t>(count));
    EXPECT_EQ(LXCameraDeviceGetFormats(camera, formats.data(), count, &count), LXStatusOk);
    return formats;
}

// Uses the same two calls as formatsOf, then indexes the list by key. The map is a snapshot: flags
// that change later show only after another call.
std::map<uint32_t, LXCameraControl> controlsOf(void* camera) {
    int32_t count = 0;
    EXPECT_EQ(LXCameraDeviceGetControls(camera, nullptr, 0, &count), LXStatusOk);
    std::vector<LXCameraControl> list(static_cast<size_t>(count));
    EXPECT_EQ(LXCameraDeviceGetControls(camera, list.data(), count, &count), LXStatusOk);
    std::map<uint32_t, LXCameraControl> byKey;
    // The map holds one entry per key, so if the list held a key twice the later entry would win.
    for (const LXCameraControl& c : list) byKey[c.key] = c;
    return byKey;
}

int64_t valueOf(void* camera, uint32_t key) {
    // The start value equals no value the tests expect, so a read that fails without writing
    // cannot pass for a correct one.
    int64_t value = -12345;
    EXPECT_EQ(LXCameraDeviceGetControlValue(camera, key, &value), LXStatusOk);
    return value;
}

// Each test gets the handset reset to its default content and its own open handle on the back
// camera. Tests change the handset's state, such as its controls, so the reset on both sides keeps
// them independent of order.
class CameraOffers : public ::testing::Test {
protected:
    void SetUp() override {
        LXVirtualHandsetActivate();
        LXVirtualHandsetReset(LXVirtualContentDefault);
        camera_ = std::make_unique<Camera>(kBack);
        // A fatal failure here makes the test framework skip the test body, so no test runs with a
        // null camera.
        ASSERT_NE(camera_->get(), nullptr);
    }
    void TearDown() override {
        // The handle is destroyed before the handset is reset, so the reset does not happen under
        // an open camera.
        camera_.reset();
        LXVirtualHandsetReset(LXVirtualContentDefault);
    }
    void* back() const { return camera_->get(); }
    std::unique_ptr<Camera> camera_;
};

TEST_F(CameraOffers, FormatsAreListedAsThePlatformHasThem) {
    const std::vector<LXCameraFormat> formats = formatsOf(back());
    ASSERT_EQ(formats.size(), 6u);
    for (int32_t i = 0; i < static_cast<int32_t>(formats.size()); ++i) {
        SCOPED_TRACE(i);
        LXVirtualCameraFormat expected{};
        // The expected values come from the virtual platform itself, by the same index, so this
        // checks both the content and the order of the list.
        ASSERT_TRUE(LXVirtualCameraGetFormat(kBack, i, &expected));
        const LXCameraFormat& f = formats[static_cast<size_t>(i)];
        EXPECT_EQ(f.width, expected.width);
        EXPECT_EQ(f.height, expected.height);
        EXPECT_EQ(f.stillWidth, expected.stillWidth);
        EXPECT_EQ(f.stillHeight, expected.stillHeight);
        EXPECT_STREQ(f.pixelFormat, "420f");
        // Fatal on a mismatch, because the loop below uses this one count to index the rate arrays
        // of both structures.
        ASSERT_EQ(f.frameRateRangeCount, expected.frameRateRangeCount);
        for (int32_t r = 0; r < f.frameRateRangeCount; ++r) {
            EXPECT_DOUBLE_EQ(f.minFrameRate[r], expected.frameRateRanges[r].minFrameRate);
            EXPECT_DOUBLE_EQ(f.maxFrameRate[r], expected.frameRateRanges[r].maxFrameRate);
        }
    }
    EXPECT_EQ(LXCameraDeviceActiveFormatIndex(back()), stateOf(kBack).activeFormat);

    // A short array gets what fits; the count still says how many there are.
    LXCameraFormat two[2] = {};
    int32_t count = 0;
    ASSERT_EQ(LXCameraDeviceGetFormats(back(), two, 2, &count), LXStatusOk);
    EXPECT_EQ(count, 6);
    // Index 1 is the last slot of the short array, so this shows that the array was filled to its
    // end.
    EXPECT_EQ(two[1].width, formats[1].width);
}

TEST_F(CameraOffers, AFormatIsChosenExactlyByIndexAndRate) {
    // One selection and its outcome. For a refused case expectedRate is not read; the test checks
    // instead that format 0 is still active.
    struct Case {
        const char* what;
        int32_t index;
        double rate;
        LXStatus status;
        int expectedRate;  // LXCameraDeviceFrameRate after, when chosen
    };
    // Format 2 has two ranges: rate 0 picks 30, the top of the first, while 45 and 60 are reached
    // only through the second. With six formats the valid indexes are 0 to 5, so 6 is the first
    // one past the list.
    const Case cases[] = {
        {"top of its second range", 2, 60, LXStatusOk, 60},
        {"inside its second range", 2, 45, LXStatusOk, 45},
        {"inside its first range", 2, 25, LXStatusOk, 25},
        {"0 takes the first range's top", 2, 0, LXStatusOk, 30},
        {"a still size beside a video size", 1, 30, LXStatusOk, 30},
        {"a rate above every range", 3, 31, LXStatusRefused, 0},
        {"a rate that is not a number", 3, std::nan(""), LXStatusRefused, 0},
        {"an index past the list", 6, 30, LXStatusRefused, 0},
        {"a negative index", -1, 30, LXStatusRefused, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from format 0. No refused case asks for index 0, so finding 0 active
        // afterwards means that the refusal changed nothing. The log capture begins after this
        // call, which keeps its output out of the counts.
        ASSERT_EQ(LXCameraDeviceSelectFormat(back(), 0, 0), LXStatusOk);
        LogCapture log;
        EXPECT_EQ(LXCameraDeviceSelectFormat(back(), c.index, c.rate), c.status);
        if (c.status == LXStatusOk) {
            EXPECT_EQ(LXCameraDeviceActiveFormatIndex(back()), c.index);
            EXPECT_EQ(LXCameraDeviceFrameRate(back()), c.expectedRate);
            EXPECT_EQ(log.countContaining("selected format " + std::to_string(c.index)), 1);
        } else {
            EXPECT_EQ(LXCameraDeviceActiveFormatIndex(back()), 0);
            EXPECT_EQ(log.countContaining("Lumvex Error: CameraDevice virtual.camera.back failed to select format"), 1);
        }
    }
}

TEST_F(CameraOffers, NoFormatIsChosenWhileRunning) {
    LXMediaDeviceStartRunning(back(), [](void*, void*) {}, nullptr);
    ASSERT_TRUE(LXMediaDeviceIsRunning(back()));
    const int32_t before = LXCameraDeviceActiveFormatIndex(back());
    LogCapture log;
    // The index asked for must differ from the active one, or an unchanged index would prove
    // nothing: when 2 is active it asks for 3, otherwise for 2.
    EXPECT_EQ(LXCameraDeviceSelectFormat(back(), before == 2 ? 3 : 2, 0), LXStatusRefused);
    EXPECT_EQ(LXCameraDeviceActiveFormatIndex(back()), before);
    EXPECT_EQ(log.countContaining("because it is running"), 1);
    LXMediaDeviceStopRunning(back());
}

TEST_F(CameraOffers, EveryControlIsListedWithItsKindAndMenu) {
    const auto controls = controlsOf(back());
    // What the listing must say of one control on a freshly reset handset. The flags are compared
    // whole, so an unexpected extra flag fails too.
    struct Expected {
        uint32_t key;
        const char* name;
        LXCameraControlType type;
        int32_t menuItems;
        LXCameraControlFlags flags;
    };
    const Expected expected[] = {
        {kBrightness, "Brightness", LXCameraControlTypeInteger, 0, 0},
        {kPowerLine, "Power Line Frequency", LXCameraControlTypeMenu, 3, 0},
        {kWhiteBalanceAuto, "White Balance, Automatic", LXCameraControlTypeBoolean, 0, 0},
        {kAutoExposure, "Auto Exposure", LXCameraControlTypeMenu, 2, 0},
        {kExposureTime, "Exposure Time, Absolute", LXCameraControlTypeInteger, 0, LXCameraControlFlagInactive},
        {kZoom, "Zoom, Absolute", LXCameraControlTypeInteger, 0, 0},
        {kPrivacy, "Privacy", LXCameraControlTypeBoolean, 0,
         LXCameraControlFlagReadOnly | LXCameraControlFlagVolatile},
        {kIso, "ISO Sensitivity", LXCameraControlTypeIntegerMenu, 4, 0},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        auto it = controls.find(e.key);
        // Fatal, because the lines below dereference the iterator.
        ASSERT_NE(it, controls.end());
        EXPECT_STREQ(it->second.name, e.name);
        EXPECT_EQ(it->second.type, e.type);
        EXPECT_EQ(it->second.menuItemCount, e.menuItems);
        EXPECT_EQ(it->second.flags, e.flags);
    }
    // Zoom counts in hundredths, so 1600 is a ratio of 16.
    EXPECT_EQ(controls.at(kZoom).maximum, 1600);

    LXCameraControlMenuItem items[4] = {};
    int32_t count = 0;
    ASSERT_EQ(LXCameraDeviceGetControlMenu(back(), kPowerLine, items, 4, &count), LXStatusOk);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(items[1].index, 1);
    EXPECT_STREQ(items[1].label, "50 Hz");
    // The array is reused and the sensitivity menu has four items, so index 3 is its last and the
    // array is just large enough.
    ASSERT_EQ(LXCameraDeviceGetControlMenu(back(), kIso, items, 4, &count), LXStatusOk);
    EXPECT_STREQ(items[3].label, "800");
    // A control without a menu is not an error: the call succeeds with a count of 0. Only an
    // unknown key, as in the last check, is refused.
    ASSERT_EQ(LXCameraDeviceGetControlMenu(back(), kBrightness, items, 4, &count), LXStatusOk);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(LXCameraDeviceGetControlMenu(back(), 0x12345678, items, 4, &count), LXStatusRefused);
}

TEST_F(CameraOffers, ASetIsClampedRefusedOrTakenByOneRule) {
    // One set request, the status it must return and a piece of the log line it must leave.
    // readBack counts only when the status is Ok; a refused case is compared with the value read
    // before the call.
    struct Case {
        const char* what;
        uint32_t key;
        int64_t value;
        LXStatus status;
        int64_t readBack;  // when taken
        const char* line;
    };
    // The cases run in order on one camera with no reset between them, so values carry over. Power
    // line frequency is set to 2 first, and the refused 7 must then leave that 2 in place.
    // Integers out of range are clamped, but a value outside a menu is refused.
    const Case cases[] = {
        {"an integer in range", kBrightness, 12, LXStatusOk, 12, "set control \"Brightness\" to 12"},
        {"an integer above its range is clamped", kBrightness, 1000, LXStatusOk, 64,
         "set control \"Brightness\" to 64, asked 1000"},
        {"an integer below its range is clamped", kBrightness, INT64_MIN, LXStatusOk, -64, "to -64, asked"},
        {"a menu item", kPowerLine, 2, LXStatusOk, 2, "set control \"Power Line Frequency\" to 2"},
        {"not a menu item", kPowerLine, 7, LXStatusRefused, 0, "because it is not one of the menu's items"},
        {"a boolean takes nonzero as 1", kWhiteBalanceAuto, 5, LXStatusOk, 1, "to 1"},
        {"read-only", kPrivacy, 1, LXStatusRefused, 0, "failed to set control \"Privacy\" to 1 because it is read-only"},
        {"inactive", kExposureTime, 100, LXStatusRefused, 0, "because it is inactive"},
        {"no such control", 0x12345678, 1, LXStatusRefused, 0, "failed to set control 0x12345678"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // An unknown key has no value to read, and valueOf would report a failure for it, so it
        // gets 0 and is left out of the comparison below. For accepted cases this value is unused.
        const int64_t before = c.status == LXStatusOk ? 0 : (c.key == 0x12345678 ? 0 : valueOf(back(), c.key));
        EXPECT_EQ(LXCameraDeviceSetControlValue(back(), c.key, c.value), c.status);
        // Exactly one matching line is required, so a set that logs nothing or logs twice fails.
        EXPECT_EQ(log.countContaining(c.line), 1) << log.lines().size() << " lines";
        if (c.status == LXStatusOk) {
            EXPECT_EQ(valueOf(back(), c.key), c.readBack);
        } else if (c.key != 0x12345678) {
            EXPECT_EQ(valueOf(back(), c.key), before);
        }
    }
}

TEST_F(CameraOffers, AControlAndTheSettingItSharesReadBackThroughBoth) {
    // White balance: the mode setter shows in the control, the control in the mode.
    LXCameraDeviceSetWhiteBalanceMode(back(), LXWhiteBalanceModeLocked);
    // Locked reads as 0, and setting the control to 1 gives the continuous mode, so the two are
    // views of one state.
    EXPECT_EQ(valueOf(back(), kWhiteBalanceAuto), 0);
    ASSERT_EQ(LXCameraDeviceSetControlValue(back(), kWhiteBalanceAuto, 1), LXStatusOk);
    EXPECT_EQ(LXCameraDeviceWhiteBalanceMode(back()), LXWhiteBalanceModeContinuous);

    // Zoom, in hundredths.
    ASSERT_EQ(LXCameraDeviceSetControlValue(back(), kZoom, 250), LXStatusOk);
    EXPECT_FLOAT_EQ(LXCameraDeviceZoomRatio(back()), 2.5f);
    LXCameraDeviceSetZoomRatio(back(), 4.0f);
    // The other direction: a ratio of 4.0 times 100 reads as 400.
    EXPECT_EQ(valueOf(back(), kZoom), 400);

    // The exposure time is inactive while exposure is automatic, and becomes active once it is
    // turned to manual, by the control or by the custom exposure setter.
    EXPECT_NE(controlsOf(back()).at(kExposureTime).flags & LXCameraControlFlagInactive, 0);
    // Menu values are not positions: this menu has two items, yet the values used are 1 for manual
    // and 3 for automatic. The switch to manual must come before the exposure time is set, since
    // an inactive control refuses a set.
    ASSERT_EQ(LXCameraDeviceSetControlValue(back(), kAutoExposure, 1), LXStatusOk);
    EXPECT_EQ(LXCameraDeviceExposureMode(back()), LXExposureModeManual);
    // The controls are listed again because an earlier listing would still hold the old flags.
    EXPECT_EQ(controlsOf(back()).at(kExposureTime).flags & LXCameraControlFlagInactive, 0);
    ASSERT_EQ(LXCameraDeviceSetControlValue(back(), kExposureTime, 100), LXStatusOk);  // 10 ms
    // One unit is a tenth of a millisecond: 100 units make 0.010 s, and the 0.02 s set next reads
    // back as 200.
    EXPECT_NEAR(stateOf(kBack).exposureDuration, 0.010, 1e-9);
    LXCameraDeviceSetExposureDuration(back(), 0.02f, 200);
    EXPECT_EQ(valueOf(back(), kExposureTime), 200);
    ASSERT_EQ(LXCameraDeviceSetControlValue(back(), kAutoExposure, 3), LXStatusOk);
    EXPECT_EQ(LXCameraDeviceExposureMode(back()), LXExposureModeContinuous);
    // Going back to automatic makes the exposure time inactive again, so the flag follows the mode
    // both ways.
    EXPECT_NE(controlsOf(back()).at(kExposureTime).flags & LXCameraControlFlagInactive, 0);
}

TEST_F(CameraOffers, ACamerasOwnControlsFollowTheSameRules) {
    // Long enough that the name built from it does not fit the name field of a listed control,
    // which the length check below relies on.
    const std::string longName(300, 'x');
    const char* gainLabels[] = {"Low", "High"};
    const LXVirtualCameraControl own[] = {
        {0x00980913, "Gain", LXCameraControlTypeInteger, 0, 100, 5, 10, 0, 0, nullptr},
        {0x009a0908, (std::string("Pan ") + "\xc3\xa9" + longName).c_str(), LXCameraControlTypeInteger, -10, 10, 1, 0,
         0, 0, nullptr},
        {0x0098091f, "Gain Mode", LXCameraControlTypeMenu, 4, 5, 1, 4, 0, 2, gainLabels},
    };
    // The second name's storage must outlive the call: keep it.
    const std::string panName = std::string("Pan ") + "\xc3\xa9" + longName;
    LXVirtualCameraControl controls[3] = {own[0], own[1], own[2]};
    controls[1].name = panName.c_str();
    ASSERT_TRUE(LXVirtualCameraSetControls(kBack, controls, 3));

    auto listed = controlsOf(back());
    ASSERT_EQ(listed.count(0x00980913), 1u);
    // A name longer than the destination is cut to fit, zero-terminated.
    EXPECT_EQ(std::strlen(listed.at(0x009a0908).name), size_t{LXMediaDeviceStringSize - 1});
    EXPECT_EQ(valueOf(back(), 0x00980913), 10);
    // Rounded to the nearest step from the minimum.
    ASSERT_EQ(LXCameraDeviceSetControlValue(back(), 0x00980913, 13), LXStatusOk);
    // With a minimum of 0 and a step of 5, 13 lies 2.6 steps up and rounds to 3 steps, which is
    // 15. Below, 12 lies 2.4 steps up and rounds to 2 steps, which is 10.
    EXPECT_EQ(valueOf(back(), 0x00980913), 15);
    ASSERT_EQ(LXCameraDeviceSetControlValue(back(), 0x00980913, 12), LXStatusOk);
    EXPECT_EQ(valueOf(back(), 0x00980913), 10);
    LXCameraControlMenuItem items[2] = {};
    int32_t count = 0;
    ASSERT_EQ(LXCameraDeviceGetControlMenu(back(), 0x0098091f, items, 2, &count), LXStatusOk);
    // Labels are matched from the menu's minimum: it runs from 4 to 5, so the first label belongs
    // to 4 and the second to 5.
    EXPECT_EQ(items[1].index, 5);
    EXPECT_STREQ(items[1].label, "High");
    // 3 is just below the menu's minimum of 4 and is refused, not moved up to 4 as an integer
    // control would be.
    EXPECT_EQ(LXCameraDeviceSetControlValue(back(), 0x0098091f, 3), LXStatusRefused);

    // A key of the virtual controls, or one given twice, is refused and changes nothing.
    LXVirtualCameraControl clash = own[0];
    // Only the key differs from a control that was accepted above, so the key alone causes the
    // refusal.
    clash.key = kBrightness;
    EXPECT_FALSE(LXVirtualCameraSetControls(kBack, &clash, 1));
    LXVirtualCameraControl twice[2] = {own[0], own[0]};
    EXPECT_FALSE(LXVirtualCameraSetControls(kBack, twice, 2));
    // Gain is still listed after both refusals, so a refused call keeps the earlier set of
    // controls.
    EXPECT_EQ(controlsOf(back()).count(0x00980913), 1u);
    // Null with a count of 0 is accepted and takes the camera's own controls away again.
    ASSERT_TRUE(LXVirtualCameraSetControls(kBack, nullptr, 0));
    EXPECT_EQ(controlsOf(back()).count(0x00980913), 0u);
}

TEST_F(CameraOffers, BadHandlesAndArgumentsTakeTheNullPath) {
    LXCameraFormat format{};
    LXCameraControl control{};
    LXCameraControlMenuItem item{};
    // count and value start at 77 so that any write by a rejected call shows in the checks after
    // the loop.
    int32_t count = 77;
    int64_t value = 77;
    void* notACamera = nullptr;
    {
        // A microphone is a handle of the wrong kind.
        void* mics[4] = {};
        int32_t n = 0;
        ASSERT_EQ(LXGetAudioDevices(mics, 4, &n), LXStatusOk);
        ASSERT_GT(n, 0);
        // The first microphone stays open through the loop, so it is a live handle of the wrong
        // kind and not a released one. It is released at the end of the test.
        notACamera = mics[0];
        for (int32_t i = 1; i < n; ++i) LXReleaseMediaDevice(mics[i]);
    }
    for (void* handle : {static_cast<void*>(nullptr), notACamera}) {
        EXPECT_EQ(LXCameraDeviceGetFormats(handle, &format, 1, &count), LXStatusInvalidArgument);
        // This call returns an index and not a status, so it reports a bad handle as -1.
        EXPECT_EQ(LXCameraDeviceActiveFormatIndex(handle), -1);
        EXPECT_EQ(LXCameraDeviceSelectFormat(handle, 0, 0), LXStatusInvalidArgument);
        EXPECT_EQ(LXCameraDeviceGetControls(handle, &control, 1, &count), LXStatusInvalidArgument);
        EXPECT_EQ(LXCameraDeviceGetControlMenu(handle, kPowerLine, &item, 1, &count), LXStatusInvalidArgument);
        EXPECT_EQ(LXCameraDeviceGetControlValue(handle, kBrightness, &value), LXStatusInvalidArgument);
        EXPECT_EQ(LXCameraDeviceSetControlValue(handle, kBrightness, 1), LXStatusInvalidArgument);
    }
    EXPECT_EQ(count, 77);
    EXPECT_EQ(value, 77);
    // From here the handle is good and the arguments are bad. A null array is accepted only with
    // capacity 0, the count query that formatsOf makes; with capacity 1 it is invalid, as are a
    // negative capacity and a null count.
    EXPECT_EQ(LXCameraDeviceGetFormats(back(), nullptr, 1, &count), LXStatusInvalidArgument);
    EXPECT_EQ(LXCameraDeviceGetFormats(back(), &format, -1, &count), LXStatusInvalidArgument);
    EXPECT_EQ(LXCameraDeviceGetFormats(back(), &format, 1, nullptr), LXStatusInvalidArgument);
    EXPECT_EQ(LXCameraDeviceGetControls(back(), nullptr, 3, &count), LXStatusInvalidArgument);
    EXPECT_EQ(LXCameraDeviceGetControlValue(back(), kBrightness, nullptr), LXStatusInvalidArgument);
    // A well-formed call with an unknown key is refused, which is a different status from the one
    // for an invalid argument.
    EXPECT_EQ(LXCameraDeviceGetControlValue(back(), 0x12345678, &value), LXStatusRefused);
    LXReleaseMediaDevice(notACamera);
}

}  // namespace
