// The lumvex command-line host without --virtual, on a private PipeWire graph with a test camera:
// the machine's devices are what it lists and streams. The graph's environment points this process
// (and so the tool it starts) at the private daemon.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipewire_graph.h"
#include "test_camera_pattern.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

auto* const graphEnvironment = lumvex::testing::PipeWireGraphEnvironment::install(false);

lumvex::testing::PipeWireGraph& graph() { return lumvex::testing::PipeWireGraphEnvironment::graph(); }

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string describe(const Result& r) {
    return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Runs a program with its output in files and waits for it (killing it, by its pid, after a minute).
Result runProgram(const char* program, const std::vector<std::string>& args) {
    char pattern[] = "/tmp/lumvex-pw-cli-XXXXXX";
    Result result;
    if (mkdtemp(pattern) == nullptr) return result;
    const std::string dir = pattern, outPath = dir + "/out", errPath = dir + "/err";
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        auto read = [](const std::string& path) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        };
        result.out = read(outPath);
        result.err = read(errPath);
    }
    fs::remove_all(dir);
    return result;
}

Result runLumvex(const std::vector<std::string>& args) { return runProgram(LUMVEX_CLI, args); }

// The id 'lumvex devices' lists on the camera line that carries name; empty when there is none.
std::string idOf(const std::string& devices, const std::string& name) {
    std::istringstream lines(devices);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, id;
        words >> kind >> id;
        if (kind == "camera" && line.find(name) != std::string::npos) return id;
    }
    return {};
}

TEST(PipeWireCli, ListsAndStreamsTheMachinesCameraWithoutVirtual) {
    auto camera = graph().startCamera({"--name", "lumvex.test.cli", "--description", "CLI Camera", "--mode",
                                       "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();

    const Result devices = runLumvex({"devices"});
    ASSERT_EQ(devices.status, 0) << describe(devices);
    EXPECT_NE(devices.out.find("the machine's devices"), std::string::npos) << describe(devices);
    EXPECT_EQ(devices.out.find("virtual."), std::string::npos) << describe(devices);
    const std::string id = idOf(devices.out, "CLI Camera");
    ASSERT_FALSE(id.empty()) << describe(devices);

    const Result stream = runLumvex({"stream", "--camera", id, "--frames", "3"});
    EXPECT_EQ(stream.status, 0) << describe(stream);
    EXPECT_NE(stream.out.find("320x240"), std::string::npos) << describe(stream);
    EXPECT_NE(stream.out.find("received 3 frames"), std::string::npos) << describe(stream);

    // With --virtual the same process sees the virtual handset, and not the graph's camera.
    const Result virtualDevices = runLumvex({"devices", "--virtual"});
    EXPECT_EQ(virtualDevices.status, 0) << describe(virtualDevices);
    EXPECT_NE(virtualDevices.out.find("virtual.camera.back"), std::string::npos) << describe(virtualDevices);
    EXPECT_EQ(virtualDevices.out.find("CLI Camera"), std::string::npos) << describe(virtualDevices);

    // A rate the camera does not offer is refused with the ones it does.
    const Result refused = runLumvex({"stream", "--camera", id, "--frames", "1", "--fps", "15"});
    EXPECT_EQ(refused.status, 2) << describe(refused);
    EXPECT_NE(refused.err.find("--fps 15 is out of range"), std::string::npos) << describe(refused);
    EXPECT_NE(refused.err.find("30 fps only"), std::string::npos) << describe(refused);
    EXPECT_TRUE(graph().stop(camera)) << graph().error();
}

// A PNG file read back as packed RGBA rows.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

bool readPNG(const std::string& path, Picture* picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGBA;
    picture->width = image.width;
    picture->height = image.height;
    picture->rgba.resize(PNG_IMAGE_SIZE(image));
    const bool read = png_image_finish_read(&image, nullptr, picture->rgba.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return read;
}

struct UprightCase {
    const char* name;
    std::vector<std::string> camera;  // the test camera's mode and options
    bool videoRange;                  // of the frames' samples as the camera's format states it
    int tolerance;
};

const UprightCase kUpright[] = {
    {"nv12", {"--mode", "nv12:320x240@30"}, true, 2},
    {"yuy2_flipped180", {"--mode", "yuy2:320x240@30", "--transform", "flipped180"}, true, 4},
    {"mjpeg", {"--mode", "mjpeg:320x240@30"}, false, 24},
};

class PipeWireCliPicture : public ::testing::TestWithParam<UprightCase> {};

// A back camera's snapshot and photo come out upright in their true colours (the tool passes each
// image's own mirror flag and format), and the Python package's example writes the same picture.
TEST_P(PipeWireCliPicture, SnapshotPhotoAndPythonAreUpright) {
    const UprightCase& c = GetParam();
    std::vector<std::string> args = {"--name", "lumvex.test.upright", "--description", "Upright Camera", "--location",
                                     "back"};
    args.insert(args.end(), c.camera.begin(), c.camera.end());
    auto camera = graph().startCamera(args);
    ASSERT_TRUE(camera) << graph().error();
    const Result devices = runLumvex({"devices"});
    const std::string id = idOf(devices.out, "Upright Camera");
    ASSERT_FALSE(id.empty()) << describe(devices);

    char pattern[] = "/tmp/lumvex-pw-upright-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    struct Writer {
        const char* name;
        std::string program;
        std::vector<std::string> args;
    };
    std::vector<Writer> writers = {
        {"snapshot", LUMVEX_CLI, {"snapshot", "--camera", id, "--out", dir / "snapshot.png"}},
        {"photo", LUMVEX_CLI, {"photo", "--camera", id, "--out", dir / "photo.png"}},
    };
    // The Python package loads the source tree's default build: only that build's run checks it.
    const fs::path defaultBuild = fs::path(LUMVEX_SOURCE_DIR) / "build" / "default";
    std::error_code error;
    if (fs::exists("/usr/bin/python3") && fs::equivalent(LUMVEX_BUILD_DIR, defaultBuild, error)) {
        writers.push_back({"python", "/usr/bin/python3",
                           {std::string(LUMVEX_SOURCE_DIR) + "/python/examples/frames.py", "--real", "--camera", id,
                            "--frames", "2", "--out", dir / "python.png"}});
    }
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        const Result r = runProgram(w.program.c_str(), w.args);
        ASSERT_EQ(r.status, 0) << describe(r);
        Picture picture;
        ASSERT_TRUE(readPNG(w.args.back(), &picture)) << describe(r);
        ASSERT_EQ(picture.width, 320u);
        ASSERT_EQ(picture.height, 240u);
        std::string why;
        EXPECT_TRUE(lumvex::testing::pattern::rgbaMatches(picture.rgba.data(), 320, 240, c.videoRange, c.tolerance, &why))
            << why;
    }
    fs::remove_all(dir);
    EXPECT_TRUE(graph().stop(camera)) << graph().error();
}

INSTANTIATE_TEST_SUITE_P(Producers, PipeWireCliPicture, ::testing::ValuesIn(kUpright),
                         [](const ::testing::TestParamInfo<UprightCase>& c) { return std::string(c.param.name); });

}  // namespace
