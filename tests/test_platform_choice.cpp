// Which platform a process runs on: LUMVEX_PLATFORM, else PipeWire when a daemon answers, else
// direct (V4L2 and ALSA), with one log line naming it and why. The platform is chosen once per
// process, so every case runs the command-line host (a host of the C interface) in a process of its
// own (with --verbose, which shows the library's progress lines), in a runtime directory where no
// PipeWire daemon answers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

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
}

}  // namespace
