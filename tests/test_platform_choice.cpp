// Which platform a process runs on: LUMVEX_PLATFORM, else PipeWire when a daemon answers, else
// direct (V4L2 and ALSA), with one log line naming it and why. The platform is chosen once per
// process, so every case runs the command-line host (a host of the C interface) in a process of its
// own (with --verbose, which shows the library's progress lines), in a runtime directory where no
// PipeWire daemon answers.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "lumvex.h"

namespace {

int countOf(const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

class PlatformChoice : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumvex-platform-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        runtime_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(runtime_); }

    // The host's output (both streams) with the environment given before the command.
    std::string devices(const std::string& environment) const {
        const std::string command = "env -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR -u LUMVEX_PLATFORM -u "
                                    "LUMVEX_V4L2_DEVICES XDG_RUNTIME_DIR=" + runtime_ + " " + environment +
                                    " timeout 20 " LUMVEX_CLI " --verbose devices 2>&1";
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
            pclose(pipe);
        }
        return output;
    }

    std::string runtime_;
};

TEST_F(PlatformChoice, TheVariableOrTheDaemonChoosesAndOneLineSaysWhy) {
    struct Case {
        const char* environment;
        const char* line;    // the one platform line
        const char* also;    // and something that shows the platform at work
    };
    const Case cases[] = {
        {"LUMVEX_PLATFORM=virtual", "Lumvex: Platform virtual: LUMVEX_PLATFORM=virtual", "virtual.camera.back"},
        {"LUMVEX_PLATFORM=direct LUMVEX_V4L2_DEVICES=/nonexistent/video0",
         "Lumvex: Platform direct: LUMVEX_PLATFORM=direct", "Lumvex: No V4L2 camera: no video capture node opens"},
        {"LUMVEX_PLATFORM=pipewire", "Lumvex: Platform pipewire: LUMVEX_PLATFORM=pipewire",
         "Lumvex: The machine's cameras and microphones are not available: no PipeWire daemon"},
        {"LUMVEX_V4L2_DEVICES=/nonexistent/video0", "Lumvex: Platform direct: no PipeWire daemon",
         "Lumvex: V4L2 nodes from LUMVEX_V4L2_DEVICES: /nonexistent/video0"},
        {"LUMVEX_PLATFORM=webcam LUMVEX_V4L2_DEVICES=/nonexistent/video0", "Lumvex: Platform direct: no PipeWire daemon",
         "Lumvex Error: LUMVEX_PLATFORM=webcam is none of pipewire, direct, virtual: it is ignored"},
    };
    for (const Case& c : cases) {
        const std::string output = devices(c.environment);
        EXPECT_EQ(countOf(output, "Lumvex: Platform "), 1) << c.environment << "\n" << output;
        EXPECT_EQ(countOf(output, c.line), 1) << c.environment << "\n" << output;
        EXPECT_EQ(countOf(output, c.also), 1) << c.environment << "\n" << output;
    }

    // libpipewire that does not load (a corrupt file first in the loader's path): direct, with the
    // loader's reason.
    {
        std::FILE* corrupt = std::fopen((runtime_ + "/libpipewire-0.3.so.0").c_str(), "w");
        ASSERT_NE(corrupt, nullptr);
        std::fputs("not a shared library\n", corrupt);
        std::fclose(corrupt);
        const std::string output = devices("LD_LIBRARY_PATH=" + runtime_ + " LUMVEX_V4L2_DEVICES=/nonexistent/video0");
        EXPECT_EQ(countOf(output, "Lumvex: Platform "), 1) << output;
        EXPECT_EQ(countOf(output, "Lumvex: Platform direct: libpipewire could not be loaded: " + runtime_ +
                                      "/libpipewire-0.3.so.0: "),
                  1)
            << output;
    }
}

// A node the user may not open (EACCES): camera access reads denied, and the log says why, once.
// The check runs in a child that gives up root (which may open anything) for an unprivileged user;
// this process itself never makes a platform.
TEST_F(PlatformChoice, ANodeTheUserMayNotOpenReadsDeniedAndSaysWhy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the check as another user";
    const std::string node = runtime_ + "/video0";
    const int made = open(node.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(made, 0);
    close(made);
    chmod(runtime_.c_str(), 0755);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        setenv("LUMVEX_PLATFORM", "direct", 1);
        setenv("LUMVEX_V4L2_DEVICES", node.c_str(), 1);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        static int fd;
        fd = out[1];
        LXSetLogHandler([](void*, const char* line) { (void)!write(fd, line, strlen(line)), (void)!write(fd, "\n", 1); },
                        nullptr);
        const std::string first = "status " + std::to_string(LXCheckPermissions(LXPermissionTypeCamera)) + "\n";
        (void)!write(fd, first.data(), first.size());
        int count = -1;
        LXGetCameraDevices(nullptr, 0, &count);
        const std::string second = "cameras " + std::to_string(count) + "\n";
        (void)!write(fd, second.data(), second.size());
        _exit(0);
    }
    close(out[1]);
    std::string output;
    char buffer[1024];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(countOf(output, "status 2\n"), 1) << output;
    EXPECT_EQ(countOf(output, "cameras 0\n"), 1) << output;
    EXPECT_EQ(countOf(output, "Lumvex Error: V4L2 node " + node +
                                  " cannot be opened: permission denied (the user is not in the video group)"),
              1)
        << output;
}

}  // namespace
