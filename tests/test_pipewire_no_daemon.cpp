// The machine's platform where no PipeWire daemon answers: no camera, a clear line in the log, no
// wait, and access restricted.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "lumvex.h"
#include "test_support.h"

namespace {

using lumvex::testing::LogCapture;
using lumvex::testing::waitFor;

// libpipewire looks for its daemon in XDG_RUNTIME_DIR: an empty one has none. Set before the
// library's first connection, which comes with the first test.
class EmptyRuntimeDirectory : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/lumvex-no-daemon-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        path_ = pattern;
        setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
        unsetenv("PIPEWIRE_REMOTE");
        unsetenv("PIPEWIRE_RUNTIME_DIR");
        // Without a daemon the machine's platform would be the direct one: these tests are about
        // PipeWire's own answer.
        setenv("LUMVEX_PLATFORM", "pipewire", 1);
    }
    void TearDown() override { std::filesystem::remove_all(path_); }

private:
    std::string path_;
};

auto* const environment = ::testing::AddGlobalTestEnvironment(new EmptyRuntimeDirectory);

TEST(PipeWireWithoutDaemon, NoCameraOneLogLineAndNoWait) {
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        int count = -1;
        void* cameras[4];
        EXPECT_EQ(LXGetCameraDevices(cameras, 4, &count), LXStatusOk);
        EXPECT_EQ(count, 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(log.count("Lumvex: The machine's cameras and microphones are not available: no PipeWire daemon"), 1);

    EXPECT_EQ(LXCheckPermissions(LXPermissionTypeCamera), LXPermissionStatusRestricted);
    std::atomic<int> answer{-1};
    LXRequestPermissions(
        LXPermissionTypeCamera,
        [](void* context, LXPermissionStatus status) { static_cast<std::atomic<int>*>(context)->store(status); },
        &answer);
    ASSERT_TRUE(waitFor([&] { return answer.load() != -1; }));
    EXPECT_NE(answer.load(), LXPermissionStatusAuthorized);
}

}  // namespace
