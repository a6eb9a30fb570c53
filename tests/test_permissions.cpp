// Permissions: the status read, and requests answered later on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lumvex.h"
#include "lumvex_virtual.h"
#include "test_support.h"

namespace {

using lumvex::testing::waitFor;

struct Answer {
    std::atomic<int> calls{0};
    std::atomic<int> status{-1};
    std::atomic<void*> context{nullptr};
    std::thread::id thread;
};

void recordAnswer(void* context, LXPermissionStatus status) {
    auto* answer = static_cast<Answer*>(context);
    answer->thread = std::this_thread::get_id();
    answer->status = status;
    answer->context = context;
    answer->calls.fetch_add(1);
}

class Permissions : public ::testing::Test {
protected:
    void SetUp() override {
        LXVirtualHandsetActivate();
        LXVirtualHandsetReset(LXVirtualContentDefault);
    }
};

TEST_F(Permissions, CheckReadsThePlatformStatusOfEachType) {
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusNotDetermined);
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeMicrophone), LXPermissionStatusNotDetermined);
    for (LXPermissionStatus status : {1, 2, 3, 0}) {
        ASSERT_TRUE(LXVirtualPermissionSetStatus(LXPermissionTypeCamera, status));
        EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), status);
        EXPECT_EQ(LXCheckPermissions(LXPermissionTypeMicrophone), LXPermissionStatusNotDetermined);
    }
}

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
        LXVirtualHandsetReset(LXVirtualContentDefault);
        ASSERT_TRUE(LXVirtualPermissionSetAnswer(c.type, c.answer, 50, true));
        Answer answer;
        LXRequestPermissions(c.type, recordAnswer, &answer);
        EXPECT_EQ(answer.calls.load(), 0) << "the request must return before the answer";
        ASSERT_TRUE(waitFor([&] { return answer.calls.load() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(answer.calls.load(), 1);
        EXPECT_EQ(answer.status.load(), c.expected);
        EXPECT_EQ(answer.context.load(), &answer);
        EXPECT_NE(answer.thread, std::this_thread::get_id());
        EXPECT_EQ(LXCheckPermissions(c.type), c.expected);
    }
}

TEST_F(Permissions, TheDefaultAnswerIsAGrantAfterAboutTenMilliseconds) {
    Answer answer;
    LXRequestPermissions(LXPermissionTypeCamera, recordAnswer, &answer);
    ASSERT_TRUE(waitFor([&] { return answer.calls.load() == 1; }));
    EXPECT_EQ(answer.status.load(), LXPermissionStatusAuthorized);
    EXPECT_EQ(LXVirtualPermissionRequestCount(LXPermissionTypeCamera), 1);
}

TEST_F(Permissions, AnAnswerOnTheRequestingThreadStillReachesTheHandlerOnce) {
    ASSERT_TRUE(LXVirtualPermissionSetAnswer(LXPermissionTypeMicrophone, LXVirtualAnswerDeny, 0, false));
    Answer answer;
    LXRequestPermissions(LXPermissionTypeMicrophone, recordAnswer, &answer);
    EXPECT_EQ(answer.calls.load(), 1);
    EXPECT_EQ(answer.status.load(), LXPermissionStatusDenied);
}

TEST_F(Permissions, SeveralOutstandingRequestsEachReachTheirOwnContext) {
    ASSERT_TRUE(LXVirtualPermissionSetAnswer(LXPermissionTypeCamera, LXVirtualAnswerGrant, 20, true));
    Answer answers[4];
    for (Answer& a : answers) LXRequestPermissions(LXPermissionTypeCamera, recordAnswer, &a);
    for (Answer& a : answers) {
        ASSERT_TRUE(waitFor([&] { return a.calls.load() == 1; }));
        EXPECT_EQ(a.context.load(), &a);
    }
}

TEST_F(Permissions, UnknownTypesReadRestrictedAndAreRefusedAtOnce) {
    for (LXPermissionType type : {0, 3, -1, 1000}) {
        EXPECT_EQ(LXCheckPermissions(type), LXPermissionStatusRestricted);
        Answer answer;
        LXRequestPermissions(type, recordAnswer, &answer);
        EXPECT_EQ(answer.calls.load(), 1);
        EXPECT_EQ(answer.status.load(), LXPermissionStatusDenied);
        LXRequestPermissions(type, nullptr, nullptr);
    }
    EXPECT_EQ(LXVirtualPermissionRequestCount(LXPermissionTypeCamera), 0);
    EXPECT_EQ(LXVirtualPermissionRequestCount(LXPermissionTypeMicrophone), 0);
}

TEST_F(Permissions, ANullHandlerDropsTheAnswer) {
    ASSERT_TRUE(LXVirtualPermissionSetAnswer(LXPermissionTypeCamera, LXVirtualAnswerGrant, 0, true));
    LXRequestPermissions(LXPermissionTypeCamera, nullptr, nullptr);
    ASSERT_TRUE(waitFor([] { return LXCheckPermissions(LXPermissionTypeCamera) == LXPermissionStatusAuthorized; }));
    EXPECT_EQ(LXVirtualPermissionRequestCount(LXPermissionTypeCamera), 1);
}

TEST_F(Permissions, ARequestThatIsNeverAnsweredCallsNothing) {
    ASSERT_TRUE(LXVirtualPermissionSetAnswer(LXPermissionTypeCamera, LXVirtualAnswerNever, 0, true));
    Answer answer;
    LXRequestPermissions(LXPermissionTypeCamera, recordAnswer, &answer);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(answer.calls.load(), 0);
    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusNotDetermined);
}

TEST_F(Permissions, VirtualControlsRejectOutOfRangeValues) {
    EXPECT_FALSE(LXVirtualPermissionSetStatus(LXPermissionTypeCamera, 4));
    EXPECT_FALSE(LXVirtualPermissionSetStatus(7, 1));
    EXPECT_FALSE(LXVirtualPermissionSetAnswer(LXPermissionTypeCamera, 9, 0, true));
    EXPECT_FALSE(LXVirtualPermissionSetAnswer(LXPermissionTypeCamera, LXVirtualAnswerGrant, -5, true));
}

}  // namespace
