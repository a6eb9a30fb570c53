// The camera controls: ranges, the mode code tables in both directions, points, torch, flash,
// stabilisation, and what a refused configuration lock, a value the device cannot take and a bad
// handle leave behind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumvex.h"
#include "lumvex_virtual.h"
#include "camera_fixture.h"
#include "test_support.h"

namespace {

constexpr const char* kBack = "virtual.camera.back";
// The front camera has no torch, no continuous focus and no focus point, so the tests use it for
// requests a camera does not support.
constexpr const char* kFront = "virtual.camera.front";

using Camera = lumvex::testing::CameraHandle;
using lumvex::testing::stateOf;

// Reads the whole state, lets change edit some fields and writes it back, so the other fields keep
// their values. A failed ASSERT leaves only this helper; the calling test goes on.
void setState(const char* id, const std::function<void(LXVirtualCameraState&)>& change) {
    LXVirtualCameraState state = stateOf(id);
    change(state);
    ASSERT_TRUE(LXVirtualCameraSetState(id, &state));
}

// Frame callback for tests that need a running session but not its pictures.
void ignoreFrame(void*, void*) {}

// Gives each test both cameras on a freshly reset handset. Tests can therefore rely on default
// values, such as points at 0.5, and need not undo their own changes.
class CameraControls : public ::testing::Test {
protected:
    void SetUp() override {
        LXVirtualHandsetActivate();
        // Cameras discovered before a reset stay on the old devices: discover after it.
        LXVirtualHandsetReset(LXVirtualContentDefault);
        backCamera_ = std::make_unique<Camera>(kBack);
        frontCamera_ = std::make_unique<Camera>(kFront);
        ASSERT_NE(backCamera_->get(), nullptr);
        ASSERT_NE(frontCamera_->get(), nullptr);
        back = backCamera_.get();
        front = frontCamera_.get();
    }
    // Runs after a failed or skipped test too. The camera handles are given back before the reset,
    // so none is left on the old devices.
    void TearDown() override {
        backCamera_.reset();
        frontCamera_.reset();
        LXVirtualHandsetReset(LXVirtualContentDefault);
    }

    // Each setter takes exactly one configuration lock and gives it back.
    static void expectOneLockReturned(const char* id, int32_t locksBefore) {
        LXVirtualCameraState state = stateOf(id);
        EXPECT_FALSE(state.configurationLocked);
        // The exact count catches a setter that skipped the lock as well as one that took it
        // twice: with 4 before the call, only 5 passes.
        EXPECT_EQ(state.configurationLockCount, locksBefore + 1);
    }

    // Held by pointer because the cameras can be opened only in SetUp, after the reset, and not
    // when the fixture is constructed. The raw pointers below borrow from these and must not be
    // used after TearDown.
    std::unique_ptr<Camera> backCamera_, frontCamera_;
    Camera* back = nullptr;
    Camera* front = nullptr;
};

// ---- ranges ------------------------------------------------------------------------------------------

TEST_F(CameraControls, RangesComeFromTheDeviceAndItsActiveFormat) {
    // None of the expected ends is -1, and each range differs at both ends from the one before it,
    // so an output that a call leaves unwritten fails instead of passing on a stale value.
    float min = -1, max = -1;
    LXCameraDeviceExposureBiasRange(back->get(), &min, &max);
    EXPECT_EQ(min, -8);
    EXPECT_EQ(max, 8);
    LXCameraDeviceExposureDurationRange(back->get(), &min, &max);
    // 1/75000 s, as the platform keeps it: whole nanoseconds.
    EXPECT_EQ(min, static_cast<float>(13333 / 1e9));
    EXPECT_FLOAT_EQ(max, 1);
    LXCameraDeviceISORange(back->get(), &min, &max);
    EXPECT_EQ(min, 32);
    EXPECT_EQ(max, 3072);
    LXCameraDeviceZoomRange(back->get(), &min, &max);
    EXPECT_EQ(min, 1);
    EXPECT_EQ(max, 16);
}

// The minimum does not follow a small maximum down, so the range can come back inverted. Here it
// is 1 to 0.5, with the device's own maximum passed on as it is.
TEST_F(CameraControls, ZoomRangeMinimumIsAlwaysOne) {
    LXVirtualCameraFormat f{};
    f.width = f.stillWidth = 640;
    f.height = f.stillHeight = 480;
    f.frameRateRangeCount = 1;
    f.frameRateRanges[0] = {1, 30};
    f.maxZoomFactor = 0.5f;  // a camera that claims less than no zoom
    LXVirtualCameraDescription d{};
    d.uniqueID = "test.camera.tele";
    d.name = "Tele";
    d.formatCount = 1;
    d.formats = &f;
    ASSERT_TRUE(LXVirtualCameraAdd(&d));
    Camera tele("test.camera.tele");
    float min = -1, max = -1;
    LXCameraDeviceZoomRange(tele.get(), &min, &max);
    EXPECT_EQ(min, 1);
    EXPECT_EQ(max, 0.5f);
}

// ---- mode codes: reading ---------------------------------------------------------------------------

struct ReadCase {
    // Usually written straight into the virtual device's state. The stabilisation test hands it to
    // the setter instead and expects expectedCode from the getter.
    int32_t platformMode;
    int expectedCode;
};

TEST_F(CameraControls, ExposureModeReadTable) {
    // Automatic once and continuous both read continuous; unknown platform values read 0.
    const ReadCase cases[] = {{0, LXExposureModeLocked}, {1, LXExposureModeContinuous}, {2, LXExposureModeContinuous},
                              {3, LXExposureModeManual}, {9, 0}, {-1, 0}};
    for (const ReadCase& c : cases) {
        // Goes around the library because its setter produces only the modes 0, 1 and 3; the rows
        // with 2, 9 and -1 could not be reached through it.
        setState(kBack, [&](LXVirtualCameraState& s) { s.exposureMode = c.platformMode; });
        EXPECT_EQ(LXCameraDeviceExposureMode(back->get()), c.expectedCode) << "platform " << c.platformMode;
    }
}

// One table serves both settings because they map alike. Platform mode 2, which the setters write
// for continuous, reads 0 just as an unknown value does, so a caller cannot tell the two apart.
TEST_F(CameraControls, FocusAndWhiteBalanceReadTables) {
    // Automatic once reads locked; unknown platform values read 0.
    const ReadCase cases[] = {{0, 1}, {1, 1}, {2, 0}, {5, 0}, {-3, 0}};
    for (const ReadCase& c : cases) {
        setState(kBack, [&](LXVirtualCameraState& s) { s.focusMode = s.whiteBalanceMode = c.platformMode; });
        EXPECT_EQ(LXCameraDeviceFocusMode(back->get()), c.expectedCode) << "platform " << c.platformMode;
        EXPECT_EQ(LXCameraDeviceWhiteBalanceMode(back->get()), c.expectedCode) << "platform " << c.platformMode;
    }
}

// Platform mode 2 reads as off too, so the getter has to look for the single value 1; a test for
// non-zero would fail the last row.
TEST_F(CameraControls, TorchReadsHundredOnlyWhenOn) {
    const ReadCase cases[] = {{0, LXTorchModeOff}, {1, LXTorchModeMaximum}, {2, LXTorchModeOff}};
    for (const ReadCase& c : cases) {
        setState(kBack, [&](LXVirtualCameraState& s) { s.torchMode = c.platformMode; });
        EXPECT_EQ(LXCameraDeviceTorchMode(back->get()), c.expectedCode) << "platform " << c.platformMode;
    }
}

// ---- mode codes: writing ---------------------------------------------------------------------------

struct WriteCase {
    int code;
    // Differs from expectedMode in each row that should change the device, so a setter that did
    // nothing would fail. Rows for ignored codes start and end on the same mode.
    int32_t startMode;
    int32_t expectedMode;
};

TEST_F(CameraControls, ExposureModeWriteTable) {
    // Code 0 selects automatic once, not continuous; unknown codes do the same.
    const WriteCase cases[] = {{LXExposureModeContinuous, 0, 1}, {LXExposureModeLocked, 2, 0},
                               {LXExposureModeManual, 2, 3},     {7, 0, 1},
                               {-1, 3, 1}};
    for (const WriteCase& c : cases) {
        setState(kBack, [&](LXVirtualCameraState& s) { s.exposureMode = c.startMode; });
        // Read after setState, so that only what the setter itself does to the count is measured.
        int32_t locks = stateOf(kBack).configurationLockCount;
        LXCameraDeviceSetExposureMode(back->get(), c.code);
        EXPECT_EQ(stateOf(kBack).exposureMode, c.expectedMode) << "code " << c.code;
        expectOneLockReturned(kBack, locks);
    }
    // Written as automatic once, read back as continuous.
    LXCameraDeviceSetExposureMode(back->get(), LXExposureModeContinuous);
    EXPECT_EQ(LXCameraDeviceExposureMode(back->get()), LXExposureModeContinuous);
}

// Focus mode and subject-area monitoring move together: continuous turns monitoring on, locked
// turns it off. SubjectAreaChangeUndoesAPointOnlyWhileMonitoring depends on this pairing.
TEST_F(CameraControls, FocusModeWriteTableDrivesSubjectAreaMonitoring) {
    struct Case {
        int code;
        int32_t startMode;
        // The two known codes start from the opposite of what they should leave. The two unknown
        // codes start once from true and once from false, which shows that neither value is
        // forced.
        bool startMonitoring;
        int32_t expectedMode;
        bool expectedMonitoring;
    };
    // Unknown codes change nothing, but still take and return the lock.
    const Case cases[] = {{LXFocusModeContinuous, 0, false, 2, true},
                          {LXFocusModeLocked, 2, true, 0, false},
                          {7, 1, true, 1, true},
                          {-1, 2, false, 2, false}};
    for (const Case& c : cases) {
        setState(kBack, [&](LXVirtualCameraState& s) {
            s.focusMode = c.startMode;
            s.subjectAreaChangeMonitoring = c.startMonitoring;
        });
        int32_t locks = stateOf(kBack).configurationLockCount;
        LXCameraDeviceSetFocusMode(back->get(), c.code);
        LXVirtualCameraState s = stateOf(kBack);
        EXPECT_EQ(s.focusMode, c.expectedMode) << "code " << c.code;
        EXPECT_EQ(s.subjectAreaChangeMonitoring, c.expectedMonitoring) << "code " << c.code;
        expectOneLockReturned(kBack, locks);
    }
}

// The two effects of the setter are independent. Returning early when the camera lacks the mode
// would leave monitoring off and fail this test.
TEST_F(CameraControls, ContinuousFocusOnACameraWithoutItStillMonitors) {
    // The front camera only locks focus: the mode stays, monitoring follows the request.
    LXCameraDeviceSetFocusMode(front->get(), LXFocusModeContinuous);
    LXVirtualCameraState s = stateOf(kFront);
    EXPECT_EQ(s.focusMode, 0);
    EXPECT_TRUE(s.subjectAreaChangeMonitoring);
    EXPECT_FALSE(s.configurationLocked);
}

// Unknown codes are treated differently from exposure: 7 keeps white balance mode 1 here, while
// the exposure setter turns the same code into automatic once.
TEST_F(CameraControls, WhiteBalanceWriteTable) {
    const WriteCase cases[] = {{LXWhiteBalanceModeContinuous, 0, 2}, {LXWhiteBalanceModeLocked, 2, 0},
                               {7, 1, 1}, {-1, 2, 2}};
    for (const WriteCase& c : cases) {
        setState(kBack, [&](LXVirtualCameraState& s) { s.whiteBalanceMode = c.startMode; });
        int32_t locks = stateOf(kBack).configurationLockCount;
        LXCameraDeviceSetWhiteBalanceMode(back->get(), c.code);
        EXPECT_EQ(stateOf(kBack).whiteBalanceMode, c.expectedMode) << "code " << c.code;
        expectOneLockReturned(kBack, locks);
    }
}

// The code looks like a percentage but does not work as a level: 50 on a lit torch turns it off
// and does not dim it to half.
TEST_F(CameraControls, TorchWriteTable) {
    // Only 100 turns the torch on; every other code turns it off.
    const WriteCase cases[] = {{LXTorchModeMaximum, 0, 1}, {50, 1, 0}, {LXTorchModeOff, 1, 0}, {-100, 1, 0},
                               {101, 1, 0}};
    for (const WriteCase& c : cases) {
        setState(kBack, [&](LXVirtualCameraState& s) { s.torchMode = c.startMode; });
        int32_t locks = stateOf(kBack).configurationLockCount;
        LXCameraDeviceSetTorchMode(back->get(), c.code);
        EXPECT_EQ(stateOf(kBack).torchMode, c.expectedMode) << "code " << c.code;
        expectOneLockReturned(kBack, locks);
    }
    // The last row, code 101, left the torch off, so it has to be turned on again before the
    // getter and the level can be checked.
    LXCameraDeviceSetTorchMode(back->get(), LXTorchModeMaximum);
    EXPECT_EQ(LXCameraDeviceTorchMode(back->get()), LXTorchModeMaximum);
    EXPECT_EQ(stateOf(kBack).torchLevel, 1.0f);
}

// The lock is taken and returned even though there is nothing to switch on. The focus point setter
// behaves differently on a camera without support and takes no lock.
TEST_F(CameraControls, TorchOnACameraWithoutOneStaysOff) {
    int32_t locks = stateOf(kFront).configurationLockCount;
    LXCameraDeviceSetTorchMode(front->get(), LXTorchModeMaximum);
    EXPECT_EQ(LXCameraDeviceTorchMode(front->get()), LXTorchModeOff);
    expectOneLockReturned(kFront, locks);
}

// ---- values -----------------------------------------------------------------------------------------

TEST_F(CameraControls, BiasZoomAndCustomExposureWithinRangeAreApplied) {
    // 1.5 and 2.5 are exact in binary, so plain equality holds even if the value passes through
    // another floating-point width on the way.
    LXCameraDeviceSetExposureBias(back->get(), 1.5f);
    EXPECT_EQ(LXCameraDeviceExposureBias(back->get()), 1.5f);
    LXCameraDeviceSetZoomRatio(back->get(), 2.5f);
    EXPECT_EQ(LXCameraDeviceZoomRatio(back->get()), 2.5f);

    // As a float, 0.01 is about 0.00999999978, or 9999999.78 ns. Rounded to 10000000 ns it becomes
    // 0.01 s on the device, so comparing with the widened float itself would fail.
    LXCameraDeviceSetExposureDuration(back->get(), 0.01f, 100);
    LXVirtualCameraState s = stateOf(kBack);
    // No exposure mode was asked for: setting a duration and an ISO selects manual, platform mode
    // 3, by itself.
    EXPECT_EQ(s.exposureMode, 3);
    // The duration travels over a nanosecond timescale.
    EXPECT_DOUBLE_EQ(s.exposureDuration, std::llround(static_cast<double>(0.01f) * 1e9) / 1e9);
    EXPECT_EQ(s.iso, 100);
    EXPECT_EQ(LXCameraDeviceExposureMode(back->get()), LXExposureModeManual);
    EXPECT_FALSE(s.configurationLocked);
}

TEST_F(CameraControls, ValuesTheDeviceCannotTakeLeaveTheSettingUnchanged) {
    struct Case {
        const char* name;
        std::function<void(void*)> set;
    };
    // NaN compares false with both ends of a range, so a check that only asks whether a value is
    // below the minimum or above the maximum would let it through.
    const float nan = std::nanf("");
    // The limits are those of the range test: bias -8 to 8, zoom 1 to 16, duration up to 1 s, ISO
    // 32 to 3072. Where a call takes two values, the other one is in range, so the refusal can
    // come only from the value the row names.
    const Case cases[] = {
        {"bias above range", [](void* c) { LXCameraDeviceSetExposureBias(c, 9); }},
        {"bias below range", [](void* c) { LXCameraDeviceSetExposureBias(c, -8.5f); }},
        {"bias NaN", [nan](void* c) { LXCameraDeviceSetExposureBias(c, nan); }},
        {"zoom below one", [](void* c) { LXCameraDeviceSetZoomRatio(c, 0.5f); }},
        {"zoom above maximum", [](void* c) { LXCameraDeviceSetZoomRatio(c, 20); }},
        {"zoom infinite", [](void* c) { LXCameraDeviceSetZoomRatio(c, INFINITY); }},
        {"duration too long", [](void* c) { LXCameraDeviceSetExposureDuration(c, 2, 100); }},
        {"duration negative", [](void* c) { LXCameraDeviceSetExposureDuration(c, -0.01f, 100); }},
        {"ISO too high", [](void* c) { LXCameraDeviceSetExposureDuration(c, 0.01f, 5000); }},
        {"ISO NaN", [nan](void* c) { LXCameraDeviceSetExposureDuration(c, 0.01f, nan); }},
    };
    for (const Case& c : cases) {
        // Taken afresh for each row, so that one setter that wrongly changes something does not
        // make the rows after it fail as well.
        LXVirtualCameraState before = stateOf(kBack);
        c.set(back->get());
        LXVirtualCameraState after = stateOf(kBack);
        EXPECT_EQ(after.exposureTargetBias, before.exposureTargetBias) << c.name;
        EXPECT_EQ(after.videoZoomFactor, before.videoZoomFactor) << c.name;
        // A refused duration or ISO must not leave the camera switched to manual with its old
        // values.
        EXPECT_EQ(after.exposureMode, before.exposureMode) << c.name;
        EXPECT_EQ(after.exposureDuration, before.exposureDuration) << c.name;
        EXPECT_EQ(after.iso, before.iso) << c.name;
        // Only the release is checked here, not the count, so a setter may refuse the value before
        // or after taking the lock.
        EXPECT_FALSE(after.configurationLocked) << c.name;
    }
}

// ---- points --------------------------------------------------------------------------------------------

TEST_F(CameraControls, PointSettersFlipYAndSelectAutomaticOnce) {
    // Both modes start on continuous, 2, so that the switch to automatic once, 1, can be seen
    // below.
    setState(kBack, [](LXVirtualCameraState& s) { s.exposureMode = s.focusMode = 2; });
    LXCameraDeviceSetExposurePoint(back->get(), 0.25f, 0.25f);
    LXCameraDeviceSetFocusPoint(back->get(), 0.1f, 0.9f);
    LXVirtualCameraState s = stateOf(kBack);
    EXPECT_EQ(s.exposurePointX, 0.25f);
    // The library's y runs the opposite way to the device's, so 0.25 arrives as 1 - 0.25 = 0.75,
    // while x passes through unchanged.
    EXPECT_EQ(s.exposurePointY, 0.75f);
    EXPECT_EQ(s.exposureMode, 1);
    EXPECT_EQ(s.focusPointX, 0.1f);
    EXPECT_FLOAT_EQ(s.focusPointY, 1.0f - 0.9f);
    EXPECT_EQ(s.focusMode, 1);
    EXPECT_FALSE(s.configurationLocked);
    // Automatic-once focus reads as locked, automatic-once exposure as continuous.
    EXPECT_EQ(LXCameraDeviceFocusMode(back->get()), LXFocusModeLocked);
    EXPECT_EQ(LXCameraDeviceExposureMode(back->get()), LXExposureModeContinuous);
}

// A point setter normally writes x, y and the mode. All three are compared, because selecting
// automatic once without moving the point would also be a change.
TEST_F(CameraControls, PointSetterWithoutSupportTakesNoLockAndChangesNothing) {
    // The front camera has no focus point of interest.
    LXVirtualCameraState before = stateOf(kFront);
    LXCameraDeviceSetFocusPoint(front->get(), 0.25f, 0.25f);
    LXVirtualCameraState after = stateOf(kFront);
    EXPECT_EQ(after.configurationLockCount, before.configurationLockCount);
    EXPECT_EQ(after.focusPointX, before.focusPointX);
    EXPECT_EQ(after.focusPointY, before.focusPointY);
    EXPECT_EQ(after.focusMode, before.focusMode);
}

TEST_F(CameraControls, PointOutsideThePictureIsNotTaken) {
    LXCameraDeviceSetExposurePoint(back->get(), 1.5f, 0.25f);
    LXCameraDeviceSetFocusPoint(back->get(), 0.5f, 2.0f);
    // A point is taken whole or not at all. The exposure point's y of 0.25 was valid and would
    // have arrived as 0.75, yet it stays at the centre because x was out of range. The focus
    // point's y of 2.0 would have flipped to -1.
    LXVirtualCameraState s = stateOf(kBack);
    EXPECT_EQ(s.exposurePointX, 0.5f);
    EXPECT_EQ(s.exposurePointY, 0.5f);
    EXPECT_EQ(s.focusPointX, 0.5f);
    EXPECT_EQ(s.focusPointY, 0.5f);
    EXPECT_FALSE(s.configurationLocked);
}

TEST_F(CameraControls, SubjectAreaChangeUndoesAPointOnlyWhileMonitoring) {
    // Locked focus: monitoring is off, a subject-area change is not reported, the point stays.
    LXCameraDeviceSetFocusMode(back->get(), LXFocusModeLocked);
    LXCameraDeviceSetFocusPoint(back->get(), 0.25f, 0.25f);
    LXCameraDeviceSetExposurePoint(back->get(), 0.25f, 0.25f);
    // A true result does not mean that the library reacted: it is expected here too, while
    // monitoring is off.
    ASSERT_TRUE(LXVirtualCameraPostSubjectAreaChange(kBack));
    LXVirtualCameraState s = stateOf(kBack);
    EXPECT_EQ(s.focusPointY, 0.75f);
    EXPECT_EQ(s.exposurePointY, 0.75f);
    // Automatic once comes from the point setter, which replaced the locked mode, 0, set before
    // it.
    EXPECT_EQ(s.focusMode, 1);

    // Continuous focus: monitoring is on, the change re-centres and returns to continuous.
    LXCameraDeviceSetFocusMode(back->get(), LXFocusModeContinuous);
    // The order matters: the mode call turns monitoring on, and the point call then selects
    // automatic once without turning it off again. That leaves a point for the change to undo.
    LXCameraDeviceSetFocusPoint(back->get(), 0.25f, 0.25f);
    LXCameraDeviceSetExposurePoint(back->get(), 0.25f, 0.25f);
    ASSERT_TRUE(LXVirtualCameraPostSubjectAreaChange(kBack));
    // Read straight after the post with no waiting, so the test requires the library's reaction to
    // be finished when the post returns.
    s = stateOf(kBack);
    EXPECT_EQ(s.focusPointX, 0.5f);
    EXPECT_EQ(s.focusPointY, 0.5f);
    EXPECT_EQ(s.exposurePointX, 0.5f);
    EXPECT_EQ(s.exposurePointY, 0.5f);
    EXPECT_EQ(s.focusMode, 2);
    // This is the device's real continuous mode. The exposure setter does not reach it, since its
    // continuous code writes 1.
    EXPECT_EQ(s.exposureMode, 2);
    EXPECT_FALSE(s.configurationLocked);
}

// ---- a refused configuration lock ---------------------------------------------------------------------

TEST_F(CameraControls, RefusedLockLeavesEverySettingUnchangedAndTheDeviceUnlocked) {
    struct Case {
        const char* name;
        std::function<void(void*)> set;
    };
    // One valid request for each setter that takes the configuration lock, so the refused lock is
    // the only reason for nothing to change. Flash is left out because it takes no lock.
    const Case cases[] = {
        {"exposure mode", [](void* c) { LXCameraDeviceSetExposureMode(c, LXExposureModeLocked); }},
        {"exposure bias", [](void* c) { LXCameraDeviceSetExposureBias(c, 2); }},
        {"exposure point", [](void* c) { LXCameraDeviceSetExposurePoint(c, 0.25f, 0.25f); }},
        {"exposure duration", [](void* c) { LXCameraDeviceSetExposureDuration(c, 0.01f, 100); }},
        {"focus mode", [](void* c) { LXCameraDeviceSetFocusMode(c, LXFocusModeLocked); }},
        {"focus point", [](void* c) { LXCameraDeviceSetFocusPoint(c, 0.25f, 0.25f); }},
        {"white balance", [](void* c) { LXCameraDeviceSetWhiteBalanceMode(c, LXWhiteBalanceModeLocked); }},
        {"torch", [](void* c) { LXCameraDeviceSetTorchMode(c, LXTorchModeMaximum); }},
        {"zoom", [](void* c) { LXCameraDeviceSetZoomRatio(c, 3); }},
    };
    // Locking focus would turn monitoring off, so it starts on; otherwise a setter that changed it
    // despite the refusal would go unnoticed.
    setState(kBack, [](LXVirtualCameraState& s) { s.subjectAreaChangeMonitoring = true; });
    // Stays in force for the whole table, until it is cleared after the loop.
    ASSERT_TRUE(LXVirtualFailureSet(kBack, LXVirtualFailureConfigurationLock, "in use"));
    for (const Case& c : cases) {
        LXVirtualCameraState before = stateOf(kBack);
        c.set(back->get());
        LXVirtualCameraState after = stateOf(kBack);
        EXPECT_EQ(after.exposureMode, before.exposureMode) << c.name;
        EXPECT_EQ(after.exposureTargetBias, before.exposureTargetBias) << c.name;
        EXPECT_EQ(after.exposurePointY, before.exposurePointY) << c.name;
        EXPECT_EQ(after.exposureDuration, before.exposureDuration) << c.name;
        EXPECT_EQ(after.focusMode, before.focusMode) << c.name;
        EXPECT_EQ(after.focusPointY, before.focusPointY) << c.name;
        EXPECT_EQ(after.subjectAreaChangeMonitoring, before.subjectAreaChangeMonitoring) << c.name;
        EXPECT_EQ(after.whiteBalanceMode, before.whiteBalanceMode) << c.name;
        EXPECT_EQ(after.torchMode, before.torchMode) << c.name;
        EXPECT_EQ(after.videoZoomFactor, before.videoZoomFactor) << c.name;
        // A refused attempt is not counted, so the count stays where it was and does not rise by
        // one as in expectOneLockReturned.
        EXPECT_EQ(after.configurationLockCount, before.configurationLockCount) << c.name;
        EXPECT_FALSE(after.configurationLocked) << c.name;
    }
    // Once the lock is granted again, the same request goes through.
    LXVirtualFailureClear(kBack, LXVirtualFailureConfigurationLock);
    LXCameraDeviceSetZoomRatio(back->get(), 3);
    EXPECT_EQ(LXCameraDeviceZoomRatio(back->get()), 3);
}

// ---- flash and stabilisation, kept off the device ----------------------------------------------------

TEST_F(CameraControls, FlashModeIsKeptOnTheCameraUnchecked) {
    EXPECT_EQ(LXCameraDeviceFlashMode(back->get()), LXFlashModeOff);
    int32_t locks = stateOf(kBack).configurationLockCount;
    LXCameraDeviceSetFlashMode(back->get(), LXFlashModeOn);
    EXPECT_EQ(LXCameraDeviceFlashMode(back->get()), LXFlashModeOn);
    // The mode is stored in the camera object and not on the device, so changing it needs no
    // configuration lock.
    EXPECT_EQ(stateOf(kBack).configurationLockCount, locks);
    // Another camera object of the same device has its own flash mode.
    Camera again(kBack);
    EXPECT_EQ(LXCameraDeviceFlashMode(again.get()), LXFlashModeOff);
    // An unknown code is stored and read back as it is, whereas the exposure setter maps one to a
    // known mode.
    LXCameraDeviceSetFlashMode(back->get(), 42);
    EXPECT_EQ(LXCameraDeviceFlashMode(back->get()), 42);
}

// The mode belongs to the preview connection of a running session. While stopped, a valid request
// such as 1 is dropped just like 99 or -1, and the getter reads off.
TEST_F(CameraControls, StabilisationWhileStoppedReadsZeroAndIgnoresWrites) {
    int32_t locks = stateOf(kBack).configurationLockCount;
    for (int mode : {1, 2, 99, -1}) {
        LXCameraDeviceSetVideoStabilizationMode(back->get(), mode);
        EXPECT_EQ(LXCameraDeviceVideoStabilizationMode(back->get()), LXVideoStabilizationModeOff) << mode;
    }
    EXPECT_EQ(stateOf(kBack).configurationLockCount, locks);
}

TEST_F(CameraControls, StabilisationAskedForWhileStoppedIsNotAppliedAtTheStart) {
    LXCameraDeviceSetVideoStabilizationMode(back->get(), LXVideoStabilizationModeCinematic);
    LXMediaDeviceStartRunning(back->get(), &ignoreFrame, nullptr);
    // Skips where no session can be started, since the rest would then check only a stopped
    // camera.
    if (!LXMediaDeviceIsRunning(back->get())) GTEST_SKIP() << "camera streaming unavailable";
    // The value asked for while stopped is not applied at the start.
    EXPECT_EQ(LXCameraDeviceVideoStabilizationMode(back->get()), LXVideoStabilizationModeOff);
    LXMediaDeviceStopRunning(back->get());
    EXPECT_EQ(LXCameraDeviceVideoStabilizationMode(back->get()), LXVideoStabilizationModeOff);
}

TEST_F(CameraControls, StabilisationWhileRunningGoesToThePreviewConnection) {
    LXMediaDeviceStartRunning(back->get(), &ignoreFrame, nullptr);
    if (!LXMediaDeviceIsRunning(back->get())) GTEST_SKIP() << "camera streaming unavailable";
    // The virtual connection applies the modes 0 to 2 as asked and falls back to off otherwise.
    const ReadCase cases[] = {{LXVideoStabilizationModeStandard, 1}, {LXVideoStabilizationModeCinematic, 2},
                              {LXVideoStabilizationModeCinematicExtended, 0}, {-1, 0}, {0, 0}};
    for (const ReadCase& c : cases) {
        LXCameraDeviceSetVideoStabilizationMode(back->get(), c.platformMode);
        EXPECT_EQ(LXCameraDeviceVideoStabilizationMode(back->get()), c.expectedCode) << "mode " << c.platformMode;
        LXVirtualCameraStatistics stats{};
        ASSERT_TRUE(LXVirtualCameraGetStatistics(kBack, &stats));
        // The statistics hold what was asked for and the getter what took effect. For the extended
        // mode and -1 the two differ: the request reaches the connection unfiltered, and the
        // connection falls back to off.
        EXPECT_EQ(stats.preferredVideoStabilizationMode, c.platformMode);
    }
    // A new session starts from the platform's default.
    LXCameraDeviceSetVideoStabilizationMode(back->get(), LXVideoStabilizationModeStandard);
    // Stopped with standard still selected, so that the next session would show it if the mode
    // were carried over.
    LXMediaDeviceStopRunning(back->get());
    LXMediaDeviceStartRunning(back->get(), &ignoreFrame, nullptr);
    EXPECT_EQ(LXCameraDeviceVideoStabilizationMode(back->get()), LXVideoStabilizationModeOff);
    LXMediaDeviceStopRunning(back->get());
}

TEST_F(CameraControls, StabilisationOfASessionThePlatformEndedReadsZeroAndIgnoresWrites) {
    LXMediaDeviceStartRunning(back->get(), &ignoreFrame, nullptr);
    if (!LXMediaDeviceIsRunning(back->get())) GTEST_SKIP() << "camera streaming unavailable";
    LXCameraDeviceSetVideoStabilizationMode(back->get(), LXVideoStabilizationModeStandard);
    ASSERT_EQ(LXCameraDeviceVideoStabilizationMode(back->get()), LXVideoStabilizationModeStandard);
    // The session ends from the platform's side without a stop from the library, so the getter
    // must not go on reporting the standard mode it returned just before.
    ASSERT_TRUE(LXVirtualCameraEndSession(kBack));
    EXPECT_EQ(LXCameraDeviceVideoStabilizationMode(back->get()), LXVideoStabilizationModeOff);
    LXCameraDeviceSetVideoStabilizationMode(back->get(), LXVideoStabilizationModeCinematic);
    EXPECT_EQ(LXCameraDeviceVideoStabilizationMode(back->get()), LXVideoStabilizationModeOff);
    // A cinematic request that still reached the connection would show here as 2.
    LXVirtualCameraStatistics stats{};
    ASSERT_TRUE(LXVirtualCameraGetStatistics(kBack, &stats));
    EXPECT_EQ(stats.preferredVideoStabilizationMode, 0);  // the ended session's connection was not asked
    LXMediaDeviceStopRunning(back->get());
}

// ---- survival across stop and start --------------------------------------------------------------------

TEST_F(CameraControls, DeviceSettingsAndFlashSurviveStopAndStart) {
    LXCameraDeviceSetExposureBias(back->get(), -1);
    LXCameraDeviceSetExposureDuration(back->get(), 0.02f, 400);
    LXCameraDeviceSetFocusMode(back->get(), LXFocusModeLocked);
    // Has to follow the focus mode call: locked writes 0, and the point then turns it into
    // automatic once, which is why 1 is expected after the restart.
    LXCameraDeviceSetFocusPoint(back->get(), 0.3f, 0.4f);
    LXCameraDeviceSetWhiteBalanceMode(back->get(), LXWhiteBalanceModeLocked);
    LXCameraDeviceSetTorchMode(back->get(), LXTorchModeMaximum);
    LXCameraDeviceSetZoomRatio(back->get(), 4);
    LXCameraDeviceSetFlashMode(back->get(), LXFlashModeAuto);
    // Taken before the first start, so the comparison covers two starts and the stop between them.
    LXVirtualCameraState before = stateOf(kBack);

    LXMediaDeviceStartRunning(back->get(), &ignoreFrame, nullptr);
    if (!LXMediaDeviceIsRunning(back->get())) GTEST_SKIP() << "camera streaming unavailable";
    LXMediaDeviceStopRunning(back->get());
    LXMediaDeviceStartRunning(back->get(), &ignoreFrame, nullptr);
    EXPECT_TRUE(LXMediaDeviceIsRunning(back->get()));

    LXVirtualCameraState after = stateOf(kBack);
    EXPECT_EQ(after.exposureMode, 3);
    EXPECT_EQ(after.exposureTargetBias, before.exposureTargetBias);
    EXPECT_EQ(after.exposureDuration, before.exposureDuration);
    EXPECT_EQ(after.iso, 400);
    EXPECT_EQ(after.focusMode, 1);
    EXPECT_EQ(after.focusPointY, before.focusPointY);
    EXPECT_EQ(after.whiteBalanceMode, 0);
    EXPECT_EQ(after.torchMode, 1);
    EXPECT_EQ(after.videoZoomFactor, 4);
    // Flash is not part of the device's state, so it is read through the same camera object, which
    // has to keep it across sessions.
    EXPECT_EQ(LXCameraDeviceFlashMode(back->get()), LXFlashModeAuto);
    LXMediaDeviceStopRunning(back->get());
}

// ---- handles -----------------------------------------------------------------------------------------------

TEST_F(CameraControls, NullAndWrongKindHandlesChangeNothingAndReadZeros) {
    LXConfigureAudioSession();
    int32_t count = 0;
    // Asks only for the number of devices, which sizes the array for the second call.
    ASSERT_EQ(LXGetAudioDevices(nullptr, 0, &count), LXStatusOk);
    std::vector<void*> microphones(static_cast<size_t>(count));
    if (count > 0) LXGetAudioDevices(microphones.data(), count, &count);
    std::vector<void*> handles{nullptr};
    // A microphone is a live handle of the wrong kind, which a null check alone would let through.
    // On a machine without microphones only the null handle is tried.
    if (count > 0) handles.push_back(microphones[0]);

    LXVirtualCameraState before = stateOf(kBack);
    for (void* h : handles) {
        // Both are set to 7 before each range call, so a call that leaves its outputs alone fails
        // and does not pass on the zeros of the call before it.
        float a = 7, b = 7;
        LXCameraDeviceExposureBiasRange(h, &a, &b);
        EXPECT_EQ(a + b, 0);
        a = b = 7;
        LXCameraDeviceExposureDurationRange(h, &a, &b);
        EXPECT_EQ(a + b, 0);
        a = b = 7;
        LXCameraDeviceISORange(h, &a, &b);
        EXPECT_EQ(a + b, 0);
        a = b = 7;
        LXCameraDeviceZoomRange(h, &a, &b);
        EXPECT_EQ(a + b, 0);
        // Zero is also the code for continuous exposure, so this result alone does not tell a
        // caller that the handle was bad.
        EXPECT_EQ(LXCameraDeviceExposureMode(h), 0);
        EXPECT_EQ(LXCameraDeviceExposureBias(h), 0);
        EXPECT_EQ(LXCameraDeviceFlashMode(h), 0);
        EXPECT_EQ(LXCameraDeviceFocusMode(h), 0);
        EXPECT_EQ(LXCameraDeviceTorchMode(h), 0);
        EXPECT_EQ(LXCameraDeviceVideoStabilizationMode(h), 0);
        EXPECT_EQ(LXCameraDeviceWhiteBalanceMode(h), 0);
        EXPECT_EQ(LXCameraDeviceZoomRatio(h), 0);
        LXCameraDeviceSetExposureMode(h, 1);
        LXCameraDeviceSetExposureBias(h, 1);
        LXCameraDeviceSetExposurePoint(h, 0.1f, 0.1f);
        LXCameraDeviceSetExposureDuration(h, 0.01f, 100);
        LXCameraDeviceSetFlashMode(h, 1);
        LXCameraDeviceSetFocusMode(h, 1);
        LXCameraDeviceSetFocusPoint(h, 0.1f, 0.1f);
        LXCameraDeviceSetTorchMode(h, 100);
        LXCameraDeviceSetVideoStabilizationMode(h, 1);
        LXCameraDeviceSetWhiteBalanceMode(h, 1);
        LXCameraDeviceSetZoomRatio(h, 2);
    }
    LXVirtualCameraState after = stateOf(kBack);
    // The setters above return nothing to check, so their effect is looked for on the back camera.
    // The lock count would also show one that took the lock and then wrote nothing.
    EXPECT_EQ(after.configurationLockCount, before.configurationLockCount);
    EXPECT_EQ(after.exposureMode, before.exposureMode);
    EXPECT_EQ(after.torchMode, before.torchMode);
    EXPECT_EQ(after.videoZoomFactor, before.videoZoomFactor);
    // Each microphone that was listed has to be released, not just the one used as a handle.
    for (void* m : microphones) LXReleaseMediaDevice(m);
}

// Most of these calls have no result to compare; the test is that they return without writing
// through a null pointer.
TEST_F(CameraControls, NullOutPointersAreSkipped) {
    LXCameraDeviceFieldOfView(back->get(), nullptr, nullptr);
    LXCameraDeviceExposureBiasRange(back->get(), nullptr, nullptr);
    LXCameraDeviceExposureDurationRange(back->get(), nullptr, nullptr);
    LXCameraDeviceISORange(back->get(), nullptr, nullptr);
    LXCameraDeviceZoomRange(back->get(), nullptr, nullptr);
    LXCameraDevicePreviewResolution(back->get(), nullptr, nullptr);
    LXCameraDevicePhotoResolution(back->get(), nullptr, nullptr);
    int width = 0;
    // Each output is optional on its own: with the height left out, the width must still be
    // written.
    LXCameraDevicePreviewResolution(back->get(), &width, nullptr);
    EXPECT_EQ(width, 1920);
}

}  // namespace
