// The virtual handset's reset, as a host's own test suite uses it between tests: the devices of
// the old content go away as unplugged ones do. A session that runs across the reset keeps running
// until the host stops it; a handle discovered before the reset answers its accessors, and a start
// of it fails as the start of an unplugged device fails; the devices of the new content start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lumvex.h"
#include "lumvex_virtual.h"
#include "test_support.h"

namespace {

using lumvex::testing::LogCapture;
using lumvex::testing::waitFor;
using namespace std::chrono_literals;

struct Deliveries {
    std::atomic<int> calls{0};
    std::atomic<int> disconnections{0};
    static void sample(void* context, void*) { static_cast<Deliveries*>(context)->calls.fetch_add(1); }
    static void disconnected(void* context, void*) {
        static_cast<Deliveries*>(context)->disconnections.fetch_add(1);
    }
};

// Cameras and microphones go through the same story; the table says how each is found and what an
// unplugged one logs when it is started.
struct Kind {
    const char* name;
    const char* uniqueID;
    LXStatus (*list)(void** devices, int32_t capacity, int32_t* count);
    const char* failedStartLine;  // the line an unplugged device's start logs
    int disconnectionsAtReset;    // disconnection handler calls a running session gets at the reset
};

LXStatus listCameras(void** devices, int32_t capacity, int32_t* count) {
    return LXGetCameraDevices(devices, capacity, count);
}
LXStatus listMicrophones(void** devices, int32_t capacity, int32_t* count) {
    return LXGetAudioDevices(devices, capacity, count);
}

const Kind kKinds[] = {
    {"camera", "virtual.camera.back", listCameras,
     "Lumvex Error: CameraDevice virtual.camera.back failed to create device input with error: The capture device "
     "is not connected",
     1},
    {"microphone", "virtual.mic.builtin", listMicrophones,
     "Lumvex Error: AudioDevice virtual.mic.builtin failed to set input port with error: The port is not an "
     "available input",
     0},
};

std::string idOf(void* device) {
    char id[LXMediaDeviceStringSize] = {};
    EXPECT_EQ(LXMediaDeviceGetUniqueID(device, id), LXStatusOk);
    return id;
}

class HandsetReset : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        LXVirtualHandsetActivate();
        LXVirtualHandsetReset(LXVirtualContentDefault);
    }
    void TearDown() override {
        for (void* device : devices_) {
            LXMediaDeviceStopRunning(device);
            LXReleaseMediaDevice(device);
        }
        LXVirtualHandsetReset(LXVirtualContentDefault);
    }

    // The device of this kind with the given id, as discovery finds it now; the test releases it.
    void* find(const char* uniqueID) {
        void* devices[8] = {};
        int32_t count = 0;
        EXPECT_EQ(GetParam().list(devices, 8, &count), LXStatusOk);
        void* found = nullptr;
        for (int32_t i = 0; i < count; ++i) {
            if (found == nullptr && idOf(devices[i]) == uniqueID) {
                found = devices[i];
            } else {
                LXReleaseMediaDevice(devices[i]);
            }
        }
        if (found != nullptr) devices_.push_back(found);
        return found;
    }

    std::vector<void*> devices_;
};

TEST_P(HandsetReset, ASessionRunningAcrossTheResetGoesOnUntilStopped) {
    const Kind& k = GetParam();
    void* device = find(k.uniqueID);
    ASSERT_NE(device, nullptr);
    Deliveries seen;
    ASSERT_EQ(LXMediaDeviceSetDisconnectHandler(device, &Deliveries::disconnected, &seen), LXStatusOk);
    LXMediaDeviceStartRunning(device, &Deliveries::sample, &seen);
    ASSERT_TRUE(waitFor([&] { return seen.calls.load() >= 2; }));

    LXVirtualHandsetReset(LXVirtualContentDefault);
    const int atReset = seen.calls.load();
    EXPECT_TRUE(waitFor([&] { return seen.calls.load() >= atReset + 3; }));
    EXPECT_TRUE(LXMediaDeviceIsRunning(device));
    EXPECT_EQ(seen.disconnections.load(), k.disconnectionsAtReset);

    EXPECT_EQ(LXMediaDeviceStopRunning(device), LXStatusOk);
    EXPECT_FALSE(LXMediaDeviceIsRunning(device));
    const int atStop = seen.calls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen.calls.load(), atStop);
}

TEST_P(HandsetReset, AHandleFoundBeforeTheResetAnswersAsAnUnpluggedDevice) {
    const Kind& k = GetParam();
    for (LXVirtualContent content : {LXVirtualContentDefault, LXVirtualContentEmpty}) {
        SCOPED_TRACE(content == LXVirtualContentDefault ? "default content" : "empty content");
        LXVirtualHandsetReset(LXVirtualContentDefault);
        void* old = find(k.uniqueID);
        ASSERT_NE(old, nullptr);
        char name[LXMediaDeviceStringSize] = {};
        ASSERT_EQ(LXMediaDeviceGetName(old, name), LXStatusOk);
        const std::string nameBefore = name;

        LXVirtualHandsetReset(content);
        LogCapture log;
        Deliveries seen;
        EXPECT_EQ(LXMediaDeviceStartRunning(old, &Deliveries::sample, &seen), LXStatusOk);
        EXPECT_FALSE(LXMediaDeviceIsRunning(old));
        EXPECT_EQ(log.count(k.failedStartLine), 1) << "logged:\n" << [&] {
            std::string all;
            for (const auto& line : log.lines()) all += line + "\n";
            return all;
        }();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(seen.calls.load(), 0);

        // Its accessors still answer, with what the device was.
        EXPECT_EQ(idOf(old), k.uniqueID);
        ASSERT_EQ(LXMediaDeviceGetName(old, name), LXStatusOk);
        EXPECT_EQ(name, nameBefore);
        EXPECT_EQ(LXMediaDeviceStopRunning(old), LXStatusOk);

        // The device of the same id in the new content is another device, and it starts.
        if (content == LXVirtualContentDefault) {
            void* fresh = find(k.uniqueID);
            ASSERT_NE(fresh, nullptr);
            EXPECT_NE(fresh, old);
            LXMediaDeviceStartRunning(fresh, &Deliveries::sample, &seen);
            EXPECT_TRUE(LXMediaDeviceIsRunning(fresh));
            EXPECT_TRUE(waitFor([&] { return seen.calls.load() >= 2; }));
            LXMediaDeviceStopRunning(fresh);
        } else {
            EXPECT_EQ(find(k.uniqueID), nullptr);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, HandsetReset, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& param) { return std::string(param.param.name); });

}  // namespace
