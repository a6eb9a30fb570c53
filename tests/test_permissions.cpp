// Permissions: the status read, and requests answered later on another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>
#include <thread>

#include "lumvex.h"
#include "lumvex_virtual.h"
#include "test_support.h"

namespace {

using lumvex::testing::waitFor;

// What one request's handler received. A test passes the address of its own Answer as the context
// and polls calls; the starting status of -1 shows that no handler has run yet.
struct Answer {
    std::atomic<int> calls{0};
    std::atomic<int> status{-1};
    std::atomic<void*> context{nullptr};
    // A plain field, unlike the others, so read it only after calls has been seen to change.
    std::thread::id thread;
};

// Runs on whichever thread delivers the answer. The counter goes up last, so a test that sees
// calls equal to 1 also sees the thread, status and context written before it.
void recordAnswer(void* context, LXPermissionStatus status) {
    auto* answer = static_cast<Answer*>(context);
    answer->thread = std::this_thread::get_id();
    answer->status = status;
    answer->context = context;
    answer->calls.fetch_add(1);
}

class Permissions : public ::testing::Test {
protected:
    // Each test starts from a reset handset, so statuses and scripted answers set by one test do
    // not carry over into the next.
    void SetUp() override {
        LXVirtualHandsetActivate();
        LXVirtualHandsetReset(LXVirtualContentDefault);
    }
};

TEST_F(Permissions, CheckReadsThePlatformStatusOfEachType) {
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusNotDetermined);
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeMicrophone), LXPermissionStatusNotDetermined);
    // The camera is stepped through all four values while the microphone is read again each time,
    // which shows that the two statuses are stored separately.
    for (LXPermissionStatus status : {1, 2, 3, 0}) {
        ASSERT_TRUE(LXVirtualPermissionSetStatus(LXPermissionTypeCamera, status));
        EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), status);
        EXPECT_EQ(LXCheckPermissions(LXPermissionTypeMicrophone), LXPermissionStatusNotDetermined);
    }
}

// Reading the status must not count as a request, so the counter stays at 0.
TEST_F(Permissions, CheckNeverAsks) {
    LXCheckPermissions(LXPermissionTypeCamera);
    EXPECT_EQ(LXVirtualPermissionRequestCount(LXPermissionTypeCamera), 0);
}

TEST_F(Permissions, RequestAnswersOnceLaterOnAnotherThread) {
    struct Case {
        LXPermissionType type;
        LXVirtualAnswer answer;
        LXPermissionStatus expected;
    } cases[] = {
        {LXPermissionTypeMicrophone, LXVirtualAnswerGrant, LXPermissionStatusAuthorized},
        {LXPermissionTypeCamera, LXVirtualAnswerGrant, LXPermissionStatusAuthorized},
        {LXPermissionTypeCamera, LXVirtualAnswerDeny, LXPermissionStatusDenied},
    };
    for (const Case& c : cases) {
        // Two of the cases use the camera. Without this reset the denial case would start with the
        // status left by the grant before it.
        LXVirtualHandsetReset(LXVirtualContentDefault);
        // The delay of 50 leaves time to see calls still at 0 after the request returns, and true
        // has the answer come from another thread.
        ASSERT_TRUE(LXVirtualPermissionSetAnswer(c.type, c.answer, 50, true));
        Answer answer;
        LXRequestPermissions(c.type, recordAnswer, &answer);
        EXPECT_EQ(answer.calls.load(), 0) << "the request must return before the answer";
        ASSERT_TRUE(waitFor([&] { return answer.calls.load() == 1; }));
        // The wait ends at the first call. This pause gives a wrongly repeated call time to show
        // up before the count is checked again.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(answer.calls.load(), 1);
        EXPECT_EQ(answer.status.load(), c.expected);
        EXPECT_EQ(answer.context.load(), &answer);
        EXPECT_NE(answer.thread, std::this_thread::get_id());
        EXPECT_EQ(LXCheckPermissions(c.type), c.expected);
    }
}

// No answer is scripted here, so the request gets whatever the reset in SetUp leaves as the
// default.
TEST_F(Permissions, TheDefaultAnswerIsAGrantAfterAboutTenMilliseconds) {
    Answer answer;
    LXRequestPermissions(LXPermissionTypeCamera, recordAnswer, &answer);
    ASSERT_TRUE(waitFor([&] { return answer.calls.load() == 1; }));
    EXPECT_EQ(answer.status.load(), LXPermissionStatusAuthorized);
    EXPECT_EQ(LXVirtualPermissionRequestCount(LXPermissionTypeCamera), 1);
}

TEST_F(Permissions, AnAnswerOnTheRequestingThreadStillReachesTheHandlerOnce) {
    // With false as the last argument the handler runs inside the request call, so the checks
    // below need no wait.
    ASSERT_TRUE(LXVirtualPermissionSetAnswer(LXPermissionTypeMicrophone, LXVirtualAnswerDeny, 0, false));
    Answer answer;
    LXRequestPermissions(LXPermissionTypeMicrophone, recordAnswer, &answer);
    EXPECT_EQ(answer.calls.load(), 1);
    EXPECT_EQ(answer.status.load(), LXPermissionStatusDenied);
}

TEST_F(Permissions, SeveralOutstandingRequestsEachReachTheirOwnContext) {
    ASSERT_TRUE(LXVirtualPermissionSetAnswer(LXPermissionTypeCamera, LXVirtualAnswerGrant, 20, true));
    Answer answers[4];
    // All four requests are made before any wait. If an answer went to the wrong context, some
    // counter would stay at 0 and its wait would fail.
    for (Answer& a : answers) LXRequestPermissions(LXPermissionTypeCamera, recordAnswer, &a);
    for (Answer& a : answers) {
        ASSERT_TRUE(waitFor([&] { return a.calls.load() == 1; }));
        EXPECT_EQ(a.context.load(), &a);
    }
}

// For an unknown type the two calls differ: the status reads as restricted, but the handler is
// told denied. It is called before the request returns, hence no wait.
TEST_F(Permissions, UnknownTypesReadRestrictedAndAreRefusedAtOnce) {
    for (LXPermissionType type : {0, 3, -1, 1000}) {
        EXPECT_EQ(LXCheckPermissions(type), LXPermissionStatusRestricted);
        Answer answer;
        LXRequestPermissions(type, recordAnswer, &answer);
        EXPECT_EQ(answer.calls.load(), 1);
        EXPECT_EQ(answer.status.load(), LXPermissionStatusDenied);
        // A refusal with no handler to tell must simply return.
        LXRequestPermissions(type, nullptr, nullptr);
    }
    // Refused requests are not counted against either real type.
    EXPECT_EQ(LXVirtualPermissionRequestCount(LXPermissionTypeCamera), 0);
    EXPECT_EQ(LXVirtualPermissionRequestCount(LXPermissionTypeMicrophone), 0);
}

TEST_F(Permissions, ANullHandlerDropsTheAnswer) {
    ASSERT_TRUE(LXVirtualPermissionSetAnswer(LXPermissionTypeCamera, LXVirtualAnswerGrant, 0, true));
    LXRequestPermissions(LXPermissionTypeCamera, nullptr, nullptr);
    // With no handler to record the answer, the changed status is the only sign that it arrived,
    // so the test polls that.
    ASSERT_TRUE(waitFor([] { return LXCheckPermissions(LXPermissionTypeCamera) == LXPermissionStatusAuthorized; }));
    EXPECT_EQ(LXVirtualPermissionRequestCount(LXPermissionTypeCamera), 1);
}

TEST_F(Permissions, ARequestThatIsNeverAnsweredCallsNothing) {
    ASSERT_TRUE(LXVirtualPermissionSetAnswer(LXPermissionTypeCamera, LXVirtualAnswerNever, 0, true));
    Answer answer;
    LXRequestPermissions(LXPermissionTypeCamera, recordAnswer, &answer);
    // The scripted delay is 0, so 30 milliseconds is ample time for a stray answer to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(answer.calls.load(), 0);
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusNotDetermined);
}

TEST_F(Permissions, VirtualControlsRejectOutOfRangeValues) {
    // The status 4 is one past the 0 to 3 accepted earlier. The other calls try an unknown type,
    // an unknown answer and a negative delay.
    EXPECT_FALSE(LXVirtualPermissionSetStatus(LXPermissionTypeCamera, 4));
    EXPECT_FALSE(LXVirtualPermissionSetStatus(7, 1));
    EXPECT_FALSE(LXVirtualPermissionSetAnswer(LXPermissionTypeCamera, 9, 0, true));
    EXPECT_FALSE(LXVirtualPermissionSetAnswer(LXPermissionTypeCamera, LXVirtualAnswerGrant, -5, true));
}

// ---- what a device does without access -------------------------------------------------------------

void* firstDevice(LXStatus (*list)(void**, int32_t, int32_t*), const char* uid) {
    void* devices[8] = {};
    int32_t count = 0;
    EXPECT_EQ(list(devices, 8, &count), LXStatusOk);
    void* found = nullptr;
    for (int32_t i = 0; i < count; ++i) {
        char id[LXMediaDeviceStringSize];
        LXMediaDeviceGetUniqueID(devices[i], id);
        // The null check keeps the first match. A second device with the same ID would go to the
        // else branch and be released instead of replacing the handle already held.
        if (found == nullptr && std::string(id) == uid) {
            found = devices[i];
        } else {
            LXReleaseMediaDevice(devices[i]);
        }
    }
    return found;
}

// For tests that look only at the running state and not at what the device delivers.
void ignoreObject(void*, void*) {}

// A refused start still returns LXStatusOk. The failure shows only in the logged line and in the
// device not running, while an undetermined status lets the camera start just as an authorized one
// does.
TEST_F(Permissions, WithoutCameraAccessAStartFailsAsThePlatformFailsIt) {
    struct Case {
        LXPermissionStatus status;
        const char* line;  // empty: the camera starts
    };
    const Case cases[] = {
        {LXPermissionStatusDenied,
         "Lumvex Error: CameraDevice virtual.camera.back failed to create device input with error: Access to the "
         "camera was denied by the user"},
        {LXPermissionStatusRestricted,
         "Lumvex Error: CameraDevice virtual.camera.back failed to create device input with error: Access to the "
         "camera is restricted on this device"},
        {LXPermissionStatusNotDetermined, ""},
        {LXPermissionStatusAuthorized, ""},
    };
    void* camera = firstDevice(LXGetCameraDevices, "virtual.camera.back");
    ASSERT_NE(camera, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(LXVirtualPermissionSetStatus(LXPermissionTypeCamera, c.status));
        // Made anew for each case and before the start, so the capture holds this start's line and
        // none from an earlier case.
        lumvex::testing::LogCapture log;
        EXPECT_EQ(LXMediaDeviceStartRunning(camera, ignoreObject, nullptr), LXStatusOk);
        // An empty expected line means the camera should run, so a case such as denied, which has
        // text, expects false here.
        EXPECT_EQ(LXMediaDeviceIsRunning(camera), *c.line == 0);
        if (*c.line != 0) {
            // Compares the whole list, so an extra log line fails as surely as a missing one.
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        }
        LXMediaDeviceStopRunning(camera);
    }
    // Microphone access is another matter.
    ASSERT_TRUE(LXVirtualPermissionSetStatus(LXPermissionTypeMicrophone, LXPermissionStatusDenied));
    // Sets camera access explicitly, so this check does not depend on which case the loop ended
    // with.
    ASSERT_TRUE(LXVirtualPermissionSetStatus(LXPermissionTypeCamera, LXPermissionStatusAuthorized));
    LXMediaDeviceStartRunning(camera, ignoreObject, nullptr);
    EXPECT_TRUE(LXMediaDeviceIsRunning(camera));
    LXMediaDeviceStopRunning(camera);
    LXReleaseMediaDevice(camera);
}

// Counts the blocks a microphone delivers and keeps the largest absolute sample seen in any of
// them.
struct Loudness {
    std::atomic<int> blocks{0};
    std::atomic<float> peak{0};
    // The peak is loaded, raised and stored in separate steps, which relies on blocks for one
    // context arriving one at a time. With a peak of 0.3, samples 0.2 and -0.5 raise it to 0.5.
    // The block count goes up last, so a reader that sees it also sees that block's peak.
    static void receive(void* context, void* buffer) {
        auto* self = static_cast<Loudness*>(context);
        const float* data = LXAudioBufferData(buffer);
        float peak = self->peak.load();
        for (int32_t i = 0; i < LXAudioBufferSampleCount(buffer); ++i) peak = std::max(peak, std::fabs(data[i]));
        self->peak.store(peak);
        self->blocks.fetch_add(1);
    }
};

TEST_F(Permissions, WithoutMicrophoneAccessAMicrophoneDeliversSilence) {
    struct Case {
        LXPermissionStatus status;
        bool silent;
    };
    const Case cases[] = {{LXPermissionStatusDenied, true},
                          {LXPermissionStatusRestricted, true},
                          {LXPermissionStatusNotDetermined, false},
                          {LXPermissionStatusAuthorized, false}};
    void* mic = firstDevice(LXGetAudioDevices, "virtual.mic.builtin");
    ASSERT_NE(mic, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(LXVirtualPermissionSetStatus(LXPermissionTypeMicrophone, c.status));
        // The peak never falls, so each case needs its own: 0.5 left from an audible case would
        // fail a silent one.
        Loudness loudness;
        LXMediaDeviceStartRunning(mic, &Loudness::receive, &loudness);
        // The stream runs either way; only its content differs.
        EXPECT_TRUE(LXMediaDeviceIsRunning(mic));
        // A peak of 0 would also result if nothing arrived. Waiting for four blocks makes sure
        // that silence was really delivered.
        EXPECT_TRUE(waitFor([&] { return loudness.blocks.load() >= 4; }));
        // The device was given the address of loudness, so it is stopped before that object goes
        // out of scope.
        LXMediaDeviceStopRunning(mic);
        if (c.silent) {
            EXPECT_EQ(loudness.peak.load(), 0.0f);
        } else {
            // Accepts peaks from 0.45 to 0.55.
            EXPECT_NEAR(loudness.peak.load(), 0.5f, 0.05f);
        }
    }
    LXReleaseMediaDevice(mic);
}

}  // namespace
