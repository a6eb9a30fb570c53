// Format selection through the camera controls: the nearest-match searches for preview resolution,
// photo resolution and frame rate, the properties read back, the log lines, and what streaming
// shows of the chosen format.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lumvex.h"
#include "lumvex_virtual.h"
#include "camera_fixture.h"
#include "test_support.h"

namespace {

using lumvex::testing::LogCapture;
using lumvex::testing::waitFor;

constexpr const char* kBack = "virtual.camera.back";
constexpr const char* kFront = "virtual.camera.front";
// No camera has this id until a case calls addHandmade, so that call comes before a Camera or
// stateOf for it.
constexpr const char* kHandmade = "test.camera.handmade";

using Camera = lumvex::testing::CameraHandle;
using lumvex::testing::stateOf;

// Writes the virtual camera's state directly, going round the control under test. The whole state
// is read, one field changed and all of it written back, so the other settings keep their values.
// A failed ASSERT here returns from this helper only; the calling test goes on.
void setActiveFormat(const char* id, int32_t index) {
    LXVirtualCameraState state = stateOf(id);
    state.activeFormat = index;
    ASSERT_TRUE(LXVirtualCameraSetState(id, &state));
}

// Despite its name it sets the minimum and the maximum duration to the same value, which is a
// fixed rate of timescale / value: 1001 and 30000 give about 29.97 frames a second.
void setMinFrameDuration(const char* id, int64_t value, int32_t timescale) {
    LXVirtualCameraState state = stateOf(id);
    state.activeMinFrameDurationValue = state.activeMaxFrameDurationValue = value;
    state.activeMinFrameDurationTimescale = state.activeMaxFrameDurationTimescale = timescale;
    ASSERT_TRUE(LXVirtualCameraSetState(id, &state));
}

// Builds one entry for addHandmade. The video size, the still size and the rates are what the
// searches look at, so each case gives those. An empty maxRates makes a format without a
// frame-rate range.
LXVirtualCameraFormat format(int32_t width, int32_t height, int32_t stillWidth, int32_t stillHeight,
                             std::vector<double> maxRates, float fieldOfView = 60) {
    LXVirtualCameraFormat f{};
    f.width = width;
    f.height = height;
    f.stillWidth = stillWidth;
    f.stillHeight = stillHeight;
    f.frameRateRangeCount = static_cast<int32_t>(maxRates.size());
    // Each range runs from 1 up to the given rate. The ranges of a format keep the order of
    // maxRates, which matters where two are equally near.
    for (size_t i = 0; i < maxRates.size(); ++i) f.frameRateRanges[i] = {1, maxRates[i]};
    f.fieldOfView = fieldOfView;
    // The same for every handmade format; no case here checks ISO, exposure or zoom.
    f.minISO = 32;
    f.maxISO = 3072;
    f.minExposureDuration = 1.0 / 75000;
    f.maxExposureDuration = 1;
    f.maxZoomFactor = 16;
    return f;
}

// Adds a camera whose format indices are the positions in the given list, with the one at `active`
// in use. The description is local and the callers pass a temporary list, so both are gone once
// the calling statement ends.
void addHandmade(const std::vector<LXVirtualCameraFormat>& formats, int32_t active) {
    LXVirtualCameraDescription d{};
    d.uniqueID = kHandmade;
    d.name = "Handmade Camera";
    d.position = LXVirtualCameraPositionBack;
    d.exposureModes = d.focusModes = d.whiteBalanceModes = LXVirtualModeBit(0) | LXVirtualModeBit(2);
    d.minExposureBias = -2;
    d.maxExposureBias = 2;
    d.formatCount = static_cast<int32_t>(formats.size());
    d.formats = formats.data();
    d.activeFormat = active;
    ASSERT_TRUE(LXVirtualCameraAdd(&d));
}

// Takes the size of the format that was chosen, not the size asked for: a request for 1300x700 is
// expected to log 1280x720.
std::string previewLine(const char* id, int w, int h) {
    return "Lumvex: CameraDevice " + std::string(id) + " updated format for preview resolution " +
           std::to_string(w) + "x" + std::to_string(h);
}
std::string photoLine(const char* id, int w, int h) {
    return "Lumvex: CameraDevice " + std::string(id) + " updated format for photo resolution " +
           std::to_string(w) + "x" + std::to_string(h);
}
// The rate is text because the line carries six decimals, such as 29.970000, while
// LXCameraDeviceFrameRate returns a whole number, 29.
std::string frameRateLine(const char* id, const char* rate) {
    return "Lumvex: CameraDevice " + std::string(id) + " framerate set to " + rate;
}

class CameraFormats : public ::testing::Test {
protected:
    // Cases change the back camera, reuse the id kHandmade and in places count on format 3 being
    // active without setting it, so each begins from the default content. TearDown repeats the
    // reset, and GoogleTest runs it even when a case ended early on a failed ASSERT.
    void SetUp() override {
        LXVirtualHandsetActivate();
        LXVirtualHandsetReset(LXVirtualContentDefault);
    }
    void TearDown() override { LXVirtualHandsetReset(LXVirtualContentDefault); }
    // Every change is bracketed by the configuration lock: none may leave the device locked.
    static void expectUnlocked(const char* id) { EXPECT_FALSE(stateOf(id).configurationLocked); }
};

// ---- the preview search over the back camera's formats --------------------------------------------

struct SearchCase {
    const char* name;
    // An index into the back camera's list. As the cases use it: 0 and 1 have 640x480 video with
    // stills of 640x480 and 4032x3024; 2 is 1280x720 with rates up to 30 and 60; 3 and 4 are
    // 1920x1080, with 1920x1080 stills at 30 and 4032x2268 stills at 60; 5 is 3840x2160.
    int32_t startActive;
    int width, height;      // the request
    int32_t expectedActive;
    // Expected both in the log line and from the getter that reads the resolution back.
    int loggedWidth, loggedHeight;
};

// Test output names the case, not its bytes.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

// Names a parameterised test after its case.
struct CaseName {
    // A template so that SearchCase and RateCase can share it; a case type needs only a member
    // `name`. GoogleTest wants these names unique within a suite and made of letters and digits,
    // so no spaces or dashes in them.
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
        return param.param.name;
    }
};

// CameraFormats already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PreviewSearch : public CameraFormats, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(PreviewSearch, ChoosesTheNearestFormatByVideoDimensions) {
    const SearchCase& c = GetParam();
    Camera camera(kBack);
    ASSERT_NE(camera.get(), nullptr);
    setActiveFormat(kBack, c.startActive);
    // Capturing starts after the setup, so the single line expected below is the setter's own.
    LogCapture log;
    LXCameraDeviceSetPreviewResolution(camera.get(), c.width, c.height);
    EXPECT_EQ(stateOf(kBack).activeFormat, c.expectedActive);
    EXPECT_EQ(log.count(previewLine(kBack, c.loggedWidth, c.loggedHeight)), 1);
    // One line is expected even when the active format stays, as in
    // ExactRequestKeepsTheActiveFormat: the setter reports the outcome, not a change.
    EXPECT_EQ(log.lines().size(), 1u);
    int w = 0, h = 0;
    LXCameraDevicePreviewResolution(camera.get(), &w, &h);
    EXPECT_EQ(w, c.loggedWidth);
    EXPECT_EQ(h, c.loggedHeight);
    expectUnlocked(kBack);
}

// The distance is the difference in width plus the difference in height. For 1000x600, format 2
// (1280x720) is 280 + 120 = 400 away and format 0 (640x480) is 360 + 120 = 480, so format 2 wins.
// A format must be strictly nearer to displace the active one.
INSTANTIATE_TEST_SUITE_P(
    BackCamera, PreviewSearch,
    ::testing::Values(
        // Formats 0 and 1 are both 640x480: the earlier wins.
        SearchCase{"TieGoesToTheEarlierFormat", 3, 640, 480, 0, 640, 480},
        // The active format meets the request: it stays, though format 3 comes earlier with the same size.
        SearchCase{"ActiveFormatKeptOverAnEarlierEqual", 4, 1920, 1080, 4, 1920, 1080},
        SearchCase{"ExactRequestKeepsTheActiveFormat", 3, 1920, 1080, 3, 1920, 1080},
        SearchCase{"ZeroPicksTheSmallest", 3, 0, 0, 0, 640, 480},
        SearchCase{"ZeroKeepsAnActiveSmallest", 1, 0, 0, 1, 640, 480},
        SearchCase{"BetweenSizesPicksTheNearer", 3, 1000, 600, 2, 1280, 720},
        SearchCase{"AboveEverySizePicksTheLargest", 3, 4000, 2000, 5, 3840, 2160},
        // The chosen format, not the request, is reported.
        SearchCase{"ReportsTheChosenSize", 3, 1300, 700, 2, 1280, 720}),
    CaseName());

// ---- the photo search: only formats of the active video pixel count --------------------------------

class PhotoSearch : public CameraFormats, public ::testing::WithParamInterface<SearchCase> {};

// Same steps as the preview test, but the distance is taken to the still size, and formats whose
// video has another number of pixels than the active one do not compete. The starting format
// therefore decides which results are possible.
TEST_P(PhotoSearch, ChoosesTheNearestStillSizeAtTheActivePixelCount) {
    const SearchCase& c = GetParam();
    Camera camera(kBack);
    ASSERT_NE(camera.get(), nullptr);
    setActiveFormat(kBack, c.startActive);
    LogCapture log;
    LXCameraDeviceSetPhotoResolution(camera.get(), c.width, c.height);
    EXPECT_EQ(stateOf(kBack).activeFormat, c.expectedActive);
    EXPECT_EQ(log.count(photoLine(kBack, c.loggedWidth, c.loggedHeight)), 1);
    EXPECT_EQ(log.lines().size(), 1u);
    int w = 0, h = 0;
    LXCameraDevicePhotoResolution(camera.get(), &w, &h);
    EXPECT_EQ(w, c.loggedWidth);
    EXPECT_EQ(h, c.loggedHeight);
    expectUnlocked(kBack);
}

// Asking for 4032x3024 from format 3: its own 1920x1080 stills are 2112 + 1944 = 4056 away and
// those of format 4 (4032x2268) are 0 + 756, so format 4 wins. Format 1 would be at distance 0,
// but its video has 307200 pixels against 2073600.
INSTANTIATE_TEST_SUITE_P(
    BackCamera, PhotoSearch,
    ::testing::Values(
        SearchCase{"SamePixelCountLargerStill", 3, 4032, 2268, 4, 4032, 2268},
        // Format 1 has exactly 4032x3024 stills but 640x480 video: never chosen from 1920x1080.
        SearchCase{"OtherPixelCountSkippedEvenWhenExact", 3, 4032, 3024, 4, 4032, 2268},
        SearchCase{"FromVgaReachesTheVgaFormatWithLargeStills", 0, 4032, 3024, 1, 4032, 3024},
        SearchCase{"FromVgaBackToSmallStills", 1, 640, 480, 0, 640, 480},
        SearchCase{"ExactRequestKeepsTheActiveFormat", 3, 1920, 1080, 3, 1920, 1080},
        SearchCase{"StrictlyNearerLeavesTheActiveFormat", 4, 1920, 1080, 3, 1920, 1080},
        // 1280x720 is the only format of its pixel count: it stays whatever the request.
        SearchCase{"AloneAtItsPixelCount", 2, 4032, 3024, 2, 1280, 720}),
    CaseName());

// ---- the frame-rate search --------------------------------------------------------------------------

struct RateCase {
    const char* name;
    int32_t startActive;
    int rate;
    int32_t expectedActive;
    // Also the expected timescale of both durations, whose value is 1. That holds because the
    // ranges met here have whole rates; FractionalRangeIsLoggedWithItsRate covers the other kind.
    int readRate;
    const char* loggedRate;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class FrameRateSearch : public CameraFormats, public ::testing::WithParamInterface<RateCase> {};

TEST_P(FrameRateSearch, ChoosesTheNearestRangeAtTheActivePixelCount) {
    const RateCase& c = GetParam();
    Camera camera(kBack);
    ASSERT_NE(camera.get(), nullptr);
    setActiveFormat(kBack, c.startActive);
    // A duration that no range gives: the setter must replace both durations.
    setMinFrameDuration(kBack, 1001, 30000);
    LogCapture log;
    LXCameraDeviceSetFrameRate(camera.get(), c.rate);
    // One snapshot, so the format and the four duration numbers checked below belong to the same
    // moment.
    LXVirtualCameraState state = stateOf(kBack);
    EXPECT_EQ(state.activeFormat, c.expectedActive);
    // Minimum and maximum duration are both the range's minimum duration: a fixed rate.
    EXPECT_EQ(state.activeMinFrameDurationValue, 1);
    EXPECT_EQ(state.activeMinFrameDurationTimescale, c.readRate);
    EXPECT_EQ(state.activeMaxFrameDurationValue, 1);
    EXPECT_EQ(state.activeMaxFrameDurationTimescale, c.readRate);
    EXPECT_EQ(LXCameraDeviceFrameRate(camera.get()), c.readRate);
    EXPECT_EQ(log.count(frameRateLine(kBack, c.loggedRate)), 1);
    EXPECT_EQ(log.lines().size(), 1u);
    expectUnlocked(kBack);
}

// The distance is that from the requested rate to a range's maximum. From format 2, 45 is 15 away
// from both 30 and 60, and the first range stays; 24 is 6 away from 30 and 36 from 60.
INSTANTIATE_TEST_SUITE_P(
    BackCamera, FrameRateSearch,
    ::testing::Values(
        // Only the maximum rate of each range counts: 24 is nearer 30 than 60.
        RateCase{"TwentyFourPicksThirty", 3, 24, 3, 30, "30.000000"},
        RateCase{"SixtyMovesToTheSixtyFormatOfTheSamePixelCount", 3, 60, 4, 60, "60.000000"},
        RateCase{"SixtyWithinTheActiveFormat", 2, 60, 2, 60, "60.000000"},
        // 45 is as far from the active format's first range (30) as from 60: the first range stays.
        RateCase{"EqualDistanceKeepsTheActiveFirstRange", 2, 45, 2, 30, "30.000000"},
        RateCase{"EqualDistanceKeepsTheActiveFormat", 3, 45, 3, 30, "30.000000"},
        RateCase{"ThirtyLeavesTheSixtyOnlyFormat", 4, 30, 3, 30, "30.000000"},
        // No 640x480 format offers 60: the pixel count is never changed for a rate.
        RateCase{"PixelCountKept", 0, 60, 0, 30, "30.000000"},
        RateCase{"RequestAboveEveryRange", 3, 240, 4, 60, "60.000000"}),
    CaseName());

// ---- handmade lists --------------------------------------------------------------------------------

// Distances are compared after rounding to single precision: 16777220 and 16777219 round alike, so
// the earlier format wins although the later one is nearer in double precision.
TEST_F(CameraFormats, DistancesTieAfterRoundingToSinglePrecision) {
    // The active 640x480 format is 16777216 + 640 + 480 = 16778336 away from the request, too far
    // to be kept, so the choice is between the two tiny formats.
    addHandmade({format(640, 480, 640, 480, {30}), format(3, 1, 3, 1, {30}), format(2, 1, 2, 1, {30})}, 0);
    Camera camera(kHandmade);
    ASSERT_NE(camera.get(), nullptr);
    // The negative width has to reach the search as it is. 3x1 is 16777219 + 1 = 16777220 away,
    // 2x1 is 16777218 + 1 = 16777219. Above 2^24 single precision holds only even numbers, and
    // 16777219, halfway between two, rounds to 16777220. A search in double or integer arithmetic
    // would pick format 2.
    LXCameraDeviceSetPreviewResolution(camera.get(), -16777216, 0);
    EXPECT_EQ(stateOf(kHandmade).activeFormat, 1);
}

TEST_F(CameraFormats, PhotoSearchSkipsAnExactStillOfAnotherPixelCount) {
    // Format 1 has the same pixel count (1280x720 = 921600 = 960x960) with another shape; format 2
    // has the requested still size exactly but another pixel count.
    addHandmade({format(1280, 720, 1280, 720, {30}), format(960, 960, 2000, 2000, {30}),
                 format(640, 480, 4000, 3000, {30})},
                0);
    Camera camera(kHandmade);
    ASSERT_NE(camera.get(), nullptr);
    LogCapture log;
    // Format 0 is 2720 + 2280 = 5000 away and format 1 is 2000 + 1000 = 3000, so format 1 wins.
    // Format 2, at distance 0, has 307200 video pixels and is left out.
    LXCameraDeviceSetPhotoResolution(camera.get(), 4000, 3000);
    EXPECT_EQ(stateOf(kHandmade).activeFormat, 1);
    EXPECT_EQ(log.count(photoLine(kHandmade, 2000, 2000)), 1);
}

TEST_F(CameraFormats, FrameRateSearchConsidersEveryRangeOfEveryFormatInOrder) {
    // Two formats of the active pixel count offer 60: the earlier wins; 50 in the active format is
    // beaten by an exact 60 elsewhere.
    addHandmade({format(1280, 720, 1280, 720, {30, 50}), format(640, 480, 640, 480, {60}),
                 format(1280, 720, 1280, 720, {25, 60}), format(1280, 720, 4000, 2250, {60})},
                0);
    Camera camera(kHandmade);
    ASSERT_NE(camera.get(), nullptr);
    LogCapture log;
    // The best range of format 0 is 50, a distance of 10. Format 1 offers 60 at another pixel
    // count. Format 2 reaches 60 only with its second range, so a search that looked at first
    // ranges alone would go on to format 3.
    LXCameraDeviceSetFrameRate(camera.get(), 60);
    EXPECT_EQ(stateOf(kHandmade).activeFormat, 2);
    EXPECT_EQ(LXCameraDeviceFrameRate(camera.get()), 60);
    EXPECT_EQ(log.count(frameRateLine(kHandmade, "60.000000")), 1);
}

TEST_F(CameraFormats, FractionalRangeIsLoggedWithItsRate) {
    addHandmade({format(1280, 720, 1280, 720, {30}), format(1280, 720, 1280, 720, {29.97})}, 0);
    Camera camera(kHandmade);
    ASSERT_NE(camera.get(), nullptr);
    LogCapture log;
    // 29.97 is 0.97 away from 29 and 30 is 1 away, so the fractional range wins; rounding the
    // rates before comparing them would make a tie and keep format 0.
    LXCameraDeviceSetFrameRate(camera.get(), 29);
    LXVirtualCameraState state = stateOf(kHandmade);
    EXPECT_EQ(state.activeFormat, 1);
    // The duration keeps the fraction: 29970 / 1000 = 29.97. Read back as an integer it becomes
    // 29, while the log line shows the full rate.
    EXPECT_EQ(state.activeMinFrameDurationValue, 1000);
    EXPECT_EQ(state.activeMinFrameDurationTimescale, 29970);
    EXPECT_EQ(LXCameraDeviceFrameRate(camera.get()), 29);
    EXPECT_EQ(log.count(frameRateLine(kHandmade, "29.970000")), 1);
}

TEST_F(CameraFormats, ActiveFormatWithoutFrameRateRangeLeavesTheDeviceUnchanged) {
    addHandmade({format(1280, 720, 1280, 720, {}), format(1280, 720, 1280, 720, {30})}, 0);
    Camera camera(kHandmade);
    ASSERT_NE(camera.get(), nullptr);
    LXVirtualCameraState before = stateOf(kHandmade);
    LogCapture log;
    // Format 1 has the same pixel count and offers exactly 30, yet it is not taken: without a
    // range in the active format there is nothing to start the search from.
    LXCameraDeviceSetFrameRate(camera.get(), 30);
    LXVirtualCameraState after = stateOf(kHandmade);
    EXPECT_EQ(after.activeFormat, 0);
    EXPECT_EQ(after.activeMinFrameDurationValue, before.activeMinFrameDurationValue);
    // An unchanged count means the setter gave up before taking the configuration lock, not that
    // it locked and then undid its work.
    EXPECT_EQ(after.configurationLockCount, before.configurationLockCount);
    EXPECT_EQ(log.countContaining("framerate set to"), 0);
    EXPECT_EQ(LXCameraDeviceFrameRate(camera.get()), 0);
}

// ---- reading the frame rate and the field of view -------------------------------------------------

TEST_F(CameraFormats, FrameRateIsTimescaleOverValueInIntegerDivision) {
    struct Case {
        int64_t value;
        int32_t timescale;
        int expected;
    };
    // 30000 / 1001 is 29.97 and reads 29; 1 / 2 reads 0. A value of 0 must be caught before the
    // division, and also reads 0.
    const Case cases[] = {{1, 30, 30}, {1001, 30000, 29}, {1, 60, 60}, {1000, 29970, 29}, {2, 1, 0}, {0, 1, 0}};
    Camera camera(kBack);
    ASSERT_NE(camera.get(), nullptr);
    for (const Case& c : cases) {
        setMinFrameDuration(kBack, c.value, c.timescale);
        EXPECT_EQ(LXCameraDeviceFrameRate(camera.get()), c.expected) << c.value << "/" << c.timescale;
    }
}

TEST_F(CameraFormats, VerticalFieldOfViewIsInProportionToTheResolution) {
    // A format without width has no proportion: its vertical angle reads 0.
    addHandmade({format(1920, 1080, 1920, 1080, {30}, 60), format(640, 480, 640, 480, {30}, 72),
                 format(0, 480, 0, 480, {30}, 65)},
                0);
    struct Case {
        const char* id;
        int32_t active;
        float horizontal, vertical;
    };
    // Vertical is horizontal * height / width: 60 * 1080 / 1920 = 33.75 and 72 * 480 / 640 = 54.
    // This is a plain proportion, not the angle a lens projection would give, which for the first
    // case is about 36.
    const Case cases[] = {{kHandmade, 0, 60, 33.75f}, {kHandmade, 1, 72, 54}, {kHandmade, 2, 65, 0},
                          {kBack, 3, 63, 35.4375f}, {kFront, 1, 70, 39.375f}};
    for (const Case& c : cases) {
        Camera camera(c.id);
        ASSERT_NE(camera.get(), nullptr);
        setActiveFormat(c.id, c.active);
        // Starts from -1 so that an output left unwritten fails, even in the case that expects 0.
        float h = -1, v = -1;
        LXCameraDeviceFieldOfView(camera.get(), &h, &v);
        EXPECT_FLOAT_EQ(h, c.horizontal) << c.id << " " << c.active;
        EXPECT_FLOAT_EQ(v, c.vertical) << c.id << " " << c.active;
    }
}

// ---- a refused configuration lock ------------------------------------------------------------------

TEST_F(CameraFormats, RefusedLockLeavesTheFormatAndIsNeverLeftHeld) {
    Camera camera(kBack);
    ASSERT_NE(camera.get(), nullptr);
    ASSERT_TRUE(LXVirtualFailureSet(kBack, LXVirtualFailureConfigurationLock, "busy"));
    // Each of the three requests would change something if the lock were granted: they lead from
    // format 3 to format 0, or to format 4 for the stills and for the rate. Finding format 3 and
    // 30 frames a second afterwards shows that all were dropped.
    LXCameraDeviceSetPreviewResolution(camera.get(), 640, 480);
    LXCameraDeviceSetPhotoResolution(camera.get(), 4032, 2268);
    LXCameraDeviceSetFrameRate(camera.get(), 60);
    LXVirtualCameraState state = stateOf(kBack);
    EXPECT_EQ(state.activeFormat, 3);
    EXPECT_EQ(state.activeMinFrameDurationTimescale, 30);
    EXPECT_FALSE(state.configurationLocked);
    LXVirtualFailureClear(kBack, LXVirtualFailureConfigurationLock);
}

// ---- handles --------------------------------------------------------------------------------------

TEST_F(CameraFormats, NullAndWrongKindHandlesChangeNothingAndReadZeros) {
    LXConfigureAudioSession();
    int32_t count = 0;
    void* microphone = nullptr;
    ASSERT_EQ(LXGetAudioDevices(nullptr, 0, &count), LXStatusOk);
    // The first call asks only for the count, the second fills an array of that size. With no
    // microphone present `microphone` stays null, and the loop below then tries the null handle
    // twice.
    std::vector<void*> microphones(static_cast<size_t>(count));
    if (count > 0) {
        LXGetAudioDevices(microphones.data(), count, &count);
        microphone = microphones[0];
    }
    LXVirtualCameraState before = stateOf(kBack);
    LogCapture log;
    for (void* handle : {static_cast<void*>(nullptr), microphone}) {
        LXCameraDeviceSetPreviewResolution(handle, 640, 480);
        LXCameraDeviceSetPhotoResolution(handle, 640, 480);
        LXCameraDeviceSetFrameRate(handle, 60);
        // Non-zero at the start, and set to 7 again before the next getter, so the zeros must have
        // been written by the call and were not there before.
        int w = 7, h = 7;
        LXCameraDevicePreviewResolution(handle, &w, &h);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        w = h = 7;
        LXCameraDevicePhotoResolution(handle, &w, &h);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        float fh = 7, fv = 7;
        LXCameraDeviceFieldOfView(handle, &fh, &fv);
        EXPECT_EQ(fh, 0);
        EXPECT_EQ(fv, 0);
        EXPECT_EQ(LXCameraDeviceFrameRate(handle), 0);
    }
    EXPECT_EQ(stateOf(kBack).activeFormat, before.activeFormat);
    // The count shows that the setters did not even lock the back camera, which the format alone
    // could not tell.
    EXPECT_EQ(stateOf(kBack).configurationLockCount, before.configurationLockCount);
    EXPECT_TRUE(log.lines().empty());
    for (void* m : microphones) LXReleaseMediaDevice(m);
}

// ---- running --------------------------------------------------------------------------------------

struct FrameLog {
    // Guards both vectors: receive appends to them while the test polls count(). Each frame adds
    // to both under one lock, so they stay equally long.
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> sizes;
    std::vector<uint64_t> timestamps;
    // The context is the FrameLog given to LXMediaDeviceStartRunning, which has to outlive the
    // run.
    static void receive(void* context, void* image) {
        auto* self = static_cast<FrameLog*>(context);
        std::lock_guard lock(self->mutex);
        self->sizes.emplace_back(LXCameraImageWidth(image), LXCameraImageHeight(image));
        self->timestamps.push_back(LXCameraImageTimestamp(image));
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return sizes.size();
    }
};

// Starts the camera; skips the test when this build cannot stream.
#define START_OR_SKIP(camera, frames)                                                     \
    do {                                                                                  \
        LXMediaDeviceStartRunning((camera), &FrameLog::receive, (frames));                \
        if (!LXMediaDeviceIsRunning(camera)) GTEST_SKIP() << "camera streaming unavailable"; \
    } while (0)

TEST_F(CameraFormats, ResolutionsIgnoredWhileRunningFrameRateChangesAndLogs) {
    Camera camera(kBack);
    ASSERT_NE(camera.get(), nullptr);
    FrameLog frames;
    // A macro and not a function, because GTEST_SKIP returns from the function it stands in and
    // must end the test itself.
    START_OR_SKIP(camera.get(), &frames);
    LogCapture log;
    LXCameraDeviceSetPreviewResolution(camera.get(), 640, 480);
    LXCameraDeviceSetPhotoResolution(camera.get(), 4032, 2268);
    EXPECT_EQ(stateOf(kBack).activeFormat, 3);
    EXPECT_EQ(log.countContaining("updated format"), 0);
    // Unlike the two resolutions, the rate is accepted while streaming, and it may switch the
    // format too: format 3 stops at 30, so 60 moves to format 4, which has the same video size.
    LXCameraDeviceSetFrameRate(camera.get(), 60);
    EXPECT_EQ(stateOf(kBack).activeFormat, 4);
    EXPECT_EQ(LXCameraDeviceFrameRate(camera.get()), 60);
    EXPECT_EQ(log.count(frameRateLine(kBack, "60.000000")), 1);
    // `frames` is declared after `camera` and so destroyed before it; the stop comes first, while
    // the handler's context still exists.
    LXMediaDeviceStopRunning(camera.get());
}

TEST_F(CameraFormats, FormatChosenWhileStoppedStreamsAtTheNextStart) {
    Camera camera(kBack);
    ASSERT_NE(camera.get(), nullptr);
    // The resolution comes before the rate because the rate search stays at the active pixel
    // count: 60 is then looked for among 1280x720 formats and found in format 2 itself.
    LXCameraDeviceSetPreviewResolution(camera.get(), 1280, 720);
    LXCameraDeviceSetFrameRate(camera.get(), 60);
    FrameLog frames;
    START_OR_SKIP(camera.get(), &frames);
    ASSERT_TRUE(waitFor([&] { return frames.count() >= 6; }));
    LXMediaDeviceStopRunning(camera.get());
    // Held for the rest of the test, which reads the vectors directly. Calling frames.count() from
    // here on would lock the same non-recursive mutex again.
    std::lock_guard lock(frames.mutex);
    for (auto [w, h] : frames.sizes) {
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(h, 720);
    }
    // Frames come at the chosen rate: the closest pair of frames is one 60th of a second apart, not
    // one 30th (a slow delivery may drop frames but never brings two closer).
    uint64_t closest = UINT64_MAX;
    // Begins at the second frame, as a gap needs two. Six frames give at least five gaps; with
    // fewer than two frames `closest` would stay at its maximum and fail the check.
    for (size_t i = 1; i < frames.timestamps.size(); ++i) {
        closest = std::min(closest, frames.timestamps[i] - frames.timestamps[i - 1]);
    }
    // Timestamps are in nanoseconds. The limit of 25 ms lies midway between a 60th of a second
    // (16.7 ms) and a 30th (33.3 ms).
    EXPECT_LT(closest, 25000000u);

    // The settings survive the stop and the next start.
    EXPECT_EQ(stateOf(kBack).activeFormat, 2);
    EXPECT_EQ(LXCameraDeviceFrameRate(camera.get()), 60);
}

TEST_F(CameraFormats, SettingsSurviveStopAndStart) {
    Camera camera(kBack);
    ASSERT_NE(camera.get(), nullptr);
    LXCameraDeviceSetPreviewResolution(camera.get(), 1920, 1080);
    // Each step must keep what the one before chose: the preview request leaves format 3 active,
    // the stills move to format 4 with the same video size, and format 4 offers 60 itself.
    LXCameraDeviceSetPhotoResolution(camera.get(), 4032, 2268);
    LXCameraDeviceSetFrameRate(camera.get(), 60);
    FrameLog frames;
    START_OR_SKIP(camera.get(), &frames);
    LXMediaDeviceStopRunning(camera.get());
    // Started without the macro, since the first start has already shown that streaming works. The
    // values below are read while this second run is on.
    LXMediaDeviceStartRunning(camera.get(), &FrameLog::receive, &frames);
    int w = 0, h = 0;
    LXCameraDevicePhotoResolution(camera.get(), &w, &h);
    EXPECT_EQ(w, 4032);
    EXPECT_EQ(h, 2268);
    EXPECT_EQ(LXCameraDeviceFrameRate(camera.get()), 60);
    LXMediaDeviceStopRunning(camera.get());
}

}  // namespace
