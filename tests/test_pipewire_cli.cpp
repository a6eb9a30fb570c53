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
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumvex.h"
#include "pipewire_graph.h"
#include "test_camera_pattern.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

auto* const graphEnvironment = lumvex::testing::PipeWireGraphEnvironment::install();  // with WirePlumber, as desktops run

lumvex::testing::PipeWireGraph& graph() { return lumvex::testing::PipeWireGraphEnvironment::graph(); }

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string describe(const Result& r) {
    return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// A run of the tool with its output in files, started and not yet waited for.
struct Running {
    pid_t pid = -1;
    std::string dir, outPath, errPath;
};

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Running startProgram(const char* program, const std::vector<std::string>& args) {
    char pattern[] = "/tmp/lumvex-pw-cli-XXXXXX";
    Running running;
    if (mkdtemp(pattern) == nullptr) return running;
    running.dir = pattern;
    running.outPath = running.dir + "/out";
    running.errPath = running.dir + "/err";
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, running.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, running.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&running.pid, program, &actions, nullptr, argv.data(), environ) != 0) running.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return running;
}

// Waits for the run to end (killing it, by its pid, after a minute) and collects its output.
Result finish(Running& running) {
    Result result;
    if (running.pid > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (waitpid(running.pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(running.pid, SIGKILL);
                waitpid(running.pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = readText(running.outPath);
        result.err = readText(running.errPath);
    }
    if (!running.dir.empty()) fs::remove_all(running.dir);
    running = {};
    return result;
}

Running startLumvex(const std::vector<std::string>& args) { return startProgram(LUMVEX_CLI, args); }

// Runs a program with its output in files and waits for it.
Result runProgram(const char* program, const std::vector<std::string>& args) {
    Running running = startProgram(program, args);
    return finish(running);
}

// Runs the tool with its output in files and waits for it.
Result runLumvex(const std::vector<std::string>& args) {
    Running running = startLumvex(args);
    return finish(running);
}

// Waits (at most 30 s) until the running tool's standard output holds text.
bool waitForOutput(const Running& running, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (readText(running.outPath).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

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

// Short streams of several cameras, one after the other, each from a fresh process (a new
// connection, a new first stream): every one gets its frames, and no camera is left without a free
// buffer for the next process.
TEST(PipeWireCli, ShortStreamsOfSeveralCamerasFromFreshProcessesEachGetFrames) {
    struct Camera {
        const char* name;
        const char* mode;
    };
    const Camera list[] = {{"cli.mjpeg", "mjpeg:640x480@30"}, {"cli.nv12", "nv12:640x480@30"},
                           {"cli.yuy2", "yuy2:320x240@30"}};
    std::vector<lumvex::testing::PipeWireGraph::Producer> producers;
    for (const Camera& c : list) {
        producers.push_back(graph().startCamera({"--name", c.name, "--description", c.name, "--mode", c.mode}));
        ASSERT_TRUE(producers.back()) << graph().error();
    }
    const Result devices = runLumvex({"devices"});
    ASSERT_EQ(devices.status, 0) << describe(devices);
    for (int round = 0; round < 3; ++round) {
        for (const Camera& c : list) {
            const std::string id = idOf(devices.out, c.name);
            ASSERT_FALSE(id.empty()) << describe(devices);
            const Result stream = runLumvex({"stream", "--camera", id, "--frames", "3"});
            EXPECT_EQ(stream.status, 0) << c.name << " round " << round << ": " << describe(stream);
            EXPECT_NE(stream.out.find("received 3 frames"), std::string::npos)
                << c.name << " round " << round << ": " << describe(stream);
        }
    }
    for (auto& p : producers) EXPECT_TRUE(graph().stop(p)) << graph().error();
}

// lumvex watch prints a camera plugged in and taken away while it runs, each once, and the
// session manager's choice of it as the default camera, as on a desktop; Ctrl-C ends it.
TEST(PipeWireCli, WatchPrintsEachChangeAsItHappens) {
    char pattern[] = "/tmp/lumvex-pw-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, outPath = dir + "/out";
    std::vector<char*> argv{const_cast<char*>(LUMVEX_CLI), const_cast<char*>("watch"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, LUMVEX_CLI, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    auto output = [&] {
        std::ifstream in(outPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    auto waitForText = [&](const std::string& text) {
        for (int i = 0; i < 1000 && output().find(text) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return output().find(text) != std::string::npos;
    };
    EXPECT_TRUE(waitForText("watching: 0 cameras")) << output();
    auto camera = graph().startCamera({"--name", "lumvex.test.watch", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    EXPECT_TRUE(waitForText("cameras: 1 camera (lumvex.test.watch")) << output();
    EXPECT_TRUE(waitForText("default-camera: 1 camera (lumvex.test.watch")) << output();
    EXPECT_TRUE(graph().unplug(camera));
    EXPECT_TRUE(waitForText("cameras: 0 cameras")) << output();
    auto count = [&](const std::string& text) {
        const std::string all = output();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("cameras: 1 camera"), 1) << output();
    kill(pid, SIGINT);
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << output();  // ended by Ctrl-C
    fs::remove_all(dir);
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

// What a camera does not report is printed as "not reported", never as a measurement of 0, and
// modes, torch and flash only as the camera's flags offer them: the test camera with its V4L2-style
// controls (exposure continuous or manual, focus and white balance continuous or locked, zoom) and
// without any.
TEST(PipeWireCli, ControlsSayNotReportedForWhatTheCameraDoesNotReport) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::string> present;
    };
    const Case cases[] = {
        {"with_controls", {}, {"field of view       not reported", "ISO                 not reported",
                               "exposure bias       not reported", "exposure mode       0 (continuous; offers continuous, manual)",
                               "focus mode          0 (continuous)", "zoom                1 to 5", "torch               none",
                               "flash               none"}},
        {"without_controls", {"--no-controls"}, {"field of view       not reported", "ISO                 not reported",
                                                 "exposure mode       not reported", "focus mode          not reported",
                                                 "white balance       not reported", "zoom                1 (no zoom)",
                                                 "exposure duration   not reported"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--name", std::string("lumvex.test.controls.") + c.name, "--description",
                                         std::string("Controls ") + c.name, "--mode", "yuy2:640x480@30"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto camera = graph().startCamera(args);
        ASSERT_TRUE(camera) << graph().error();
        const Result r = runLumvex({"controls", "--camera", std::string("lumvex.test.controls.") + c.name});
        EXPECT_EQ(r.status, 0) << describe(r);
        for (const std::string& line : c.present) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << describe(r);
        for (const char* zero : {"0 to 0", "0 x 0 degrees", " 0 fps"}) {
            EXPECT_EQ(r.out.find(zero), std::string::npos) << zero << "\n" << describe(r);
        }
        EXPECT_TRUE(graph().stop(camera)) << graph().error();
    }
}

// A camera that sends no frame: after a second the tool says so and from which camera, and after
// --timeout it gives up with exit 1 (the test camera streams with --no-frames). A camera that stops
// sending mid-stream (held still with SIGSTOP: it is this test's own process) is given up on too.
TEST(PipeWireCli, StreamSaysWhenNoFrameComesAndGivesUpAfterTheTimeout) {
    auto camera = graph().startCamera({"--name", "lumvex.test.silent", "--description", "Silent Camera", "--mode",
                                       "nv12:320x240@30", "--no-frames"});
    ASSERT_TRUE(camera) << graph().error();
    const Result r = runLumvex({"stream", "--camera", "lumvex.test.silent", "--frames", "3", "--timeout", "2"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("no frame from camera 'lumvex.test.silent' yet; waiting up to 2 s"), std::string::npos)
        << describe(r);
    EXPECT_NE(r.err.find("no frame from camera 'lumvex.test.silent' in 2 s; giving up"), std::string::npos)
        << describe(r);
    EXPECT_TRUE(graph().stop(camera)) << graph().error();

    auto stalling = graph().startCamera({"--name", "lumvex.test.stalling", "--description", "Stalling Camera",
                                         "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(stalling) << graph().error();
    Running running = startLumvex({"stream", "--camera", "lumvex.test.stalling", "--frames", "100000", "--timeout", "1"});
    const bool streaming = waitForOutput(running, "frame     5 ");
    kill(stalling.pid, SIGSTOP);
    const Result stalled = finish(running);
    kill(stalling.pid, SIGCONT);
    ASSERT_TRUE(streaming) << describe(stalled);
    EXPECT_EQ(stalled.status, 1) << describe(stalled);
    EXPECT_NE(stalled.err.find("no frame from camera 'lumvex.test.stalling' for 1 s after "), std::string::npos)
        << describe(stalled);
    EXPECT_EQ(stalled.err.find("yet"), std::string::npos) << describe(stalled);
    EXPECT_TRUE(graph().stop(stalling)) << graph().error();
}

// A camera unplugged mid-stream is reported as disconnected, with the frames it gave.
TEST(PipeWireCli, StreamReportsACameraUnpluggedMidStreamAsDisconnected) {
    auto camera = graph().startCamera({"--name", "lumvex.test.unplugged", "--description", "Unplugged Camera",
                                       "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    Running running = startLumvex({"stream", "--camera", "lumvex.test.unplugged", "--frames", "100000"});
    ASSERT_GT(running.pid, 0);
    const bool streaming = waitForOutput(running, "frame     5 ");
    EXPECT_TRUE(graph().unplug(camera)) << graph().error();
    const Result r = finish(running);
    ASSERT_TRUE(streaming) << describe(r);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("camera 'lumvex.test.unplugged' was disconnected after "), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find(" of 100000 frames"), std::string::npos) << describe(r);
}


// ---- SPA's own video test source: a camera inside the daemon, shared ---------------------------

// Makes SPA's video test source (a node inside the daemon, as V4L2 and libcamera cameras are) a
// camera of the graph: 320x240, UYVY or RGB, 25 fps by default, SMPTE colour bars.
bool addSpaVideoTestSource(const std::string& name) {
    const std::string args = "{ factory.name = videotestsrc node.name = " + name +
                             " node.description = \"SPA video test source\" media.class = Video/Source"
                             " object.linger = true }";
    return graph().runTool({"pw-cli", "create-node", "spa-node-factory", args}, nullptr, std::chrono::seconds(5)) == 0;
}

void* discoverCamera(const std::string& id) {
    void* devices[16] = {};
    int32_t count = 0;
    if (LXGetCameraDevices(devices, 16, &count) != LXStatusOk) return nullptr;
    void* found = nullptr;
    for (int32_t i = 0; i < count; ++i) {
        char unique[LXMediaDeviceStringSize] = {};
        LXMediaDeviceGetUniqueID(devices[i], unique);
        if (found == nullptr && id == unique) {
            found = devices[i];
        } else {
            LXReleaseMediaDevice(devices[i]);
        }
    }
    return found;
}

// Frames a handler saw: their count and times, and the first one as an upright RGBA picture.
struct SeenFrames {
    std::mutex mutex;
    std::vector<uint64_t> times;
    std::vector<uint8_t> rgba;
    int32_t width = 0, height = 0, format = 0;

    static void handler(void* context, void* image) {
        auto* self = static_cast<SeenFrames*>(context);
        std::lock_guard lock(self->mutex);
        self->times.push_back(LXCameraImageTimestamp(image));
        if (!self->rgba.empty()) return;
        const int32_t w = LXCameraImageWidth(image), h = LXCameraImageHeight(image);
        uint8_t* planes[2] = {LXCameraImagePlaneData(image, 0), LXCameraImagePlaneData(image, 1)};
        int32_t strides[2] = {LXCameraImagePlaneRowStride(image, 0), LXCameraImagePlaneRowStride(image, 1)};
        self->format = LXCameraImageFormat(image);
        self->rgba.assign(static_cast<size_t>(w) * h * 4, 0);
        LXPixelBufferOutputConvert(planes, 0, self->format, w, h, strides, 0, LXImageOrientationNone,
                                   LXCameraImageVerticallyMirrored(image), nullptr, self->rgba.data(), &self->width,
                                   &self->height);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return times.size();
    }
    // Frames a second over the frames seen so far.
    double rate() {
        std::lock_guard lock(mutex);
        if (times.size() < 2) return 0;
        return static_cast<double>(times.size() - 1) * 1e9 / static_cast<double>(times.back() - times.front());
    }
};

bool waitForCount(SeenFrames& seen, size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen.count() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(PipeWireSpaCamera, SpasVideoTestSourceStreamsAsACameraInEachOfItsFormats) {
    ASSERT_TRUE(addSpaVideoTestSource("spa.videotest")) << graph().error();
    void* camera = nullptr;
    for (int i = 0; i < 100 && camera == nullptr; ++i) {
        camera = discoverCamera("spa.videotest");
        if (camera == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(camera, nullptr);
    int32_t count = 0;
    LXCameraFormat formats[8] = {};
    ASSERT_EQ(LXCameraDeviceGetFormats(camera, formats, 8, &count), LXStatusOk);
    std::vector<std::string> offered;
    for (int32_t i = 0; i < count && i < 8; ++i) offered.push_back(formats[i].pixelFormat);
    // UYVY before RGB by the order of preference; 25 fps (the node's default) ahead of its open range.
    ASSERT_EQ(offered, (std::vector<std::string>{"UYVY", "RGB3"}));
    EXPECT_EQ(LXCameraDeviceFrameRate(camera), 25);

    for (int32_t index = 0; index < count; ++index) {
        SCOPED_TRACE(offered[static_cast<size_t>(index)]);
        ASSERT_EQ(LXCameraDeviceSelectFormat(camera, index, 25), LXStatusOk);
        SeenFrames seen;
        LXMediaDeviceStartRunning(camera, SeenFrames::handler, &seen);
        ASSERT_TRUE(LXMediaDeviceIsRunning(camera));
        ASSERT_TRUE(waitForCount(seen, 13));
        LXMediaDeviceStopRunning(camera);
        EXPECT_NEAR(seen.rate(), 25.0, 2.0);
        // Both come out in video range: UYVY as the camera sends it, RGB as the library converts it.
        EXPECT_EQ(seen.format, LXImageFormatYCbCr420VideoRange);
        ASSERT_EQ(seen.width, 320);
        // SMPTE bars across the top: grey, yellow, cyan, green, magenta, red, blue.
        const char* const bars[] = {"RGB", "RG", "GB", "G", "RB", "R", "B"};
        for (int bar = 0; bar < 7; ++bar) {
            const int x = 320 * (2 * bar + 1) / 14, y = 40;
            const uint8_t* p = &seen.rgba[(static_cast<size_t>(y) * 320 + static_cast<size_t>(x)) * 4];
            const std::string lit = std::string(bars[bar]);
            for (int c = 0; c < 3; ++c) {
                const bool on = lit.find("RGB"[c]) != std::string::npos;
                if (on) {
                    EXPECT_GT(p[c], 150) << "bar " << bar << " channel " << c;
                } else {
                    EXPECT_LT(p[c], 60) << "bar " << bar << " channel " << c;
                }
            }
        }
    }
    LXReleaseMediaDevice(camera);
}

TEST(PipeWireSpaCamera, ACameraStreamsToAnotherProgramToTwoHandlesAndOnAfterEachStops) {
    ASSERT_TRUE(addSpaVideoTestSource("spa.shared")) << graph().error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Another program streams the camera first, for about 4 s.
    Running other = startLumvex({"stream", "--camera", "spa.shared", "--frames", "100"});
    ASSERT_TRUE(waitForOutput(other, "frame    10")) << readText(other.errPath);

    void* first = discoverCamera("spa.shared");
    void* second = discoverCamera("spa.shared");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    SeenFrames a, b;
    LXMediaDeviceStartRunning(first, SeenFrames::handler, &a);
    LXMediaDeviceStartRunning(second, SeenFrames::handler, &b);
    ASSERT_TRUE(LXMediaDeviceIsRunning(first));
    ASSERT_TRUE(LXMediaDeviceIsRunning(second));
    ASSERT_TRUE(waitForCount(a, 26));
    ASSERT_TRUE(waitForCount(b, 26));
    // Each consumer gets the camera's full rate.
    EXPECT_NEAR(a.rate(), 25.0, 2.0);
    EXPECT_NEAR(b.rate(), 25.0, 2.0);

    // Stopping one disturbs neither the other handle nor the other program.
    LXMediaDeviceStopRunning(first);
    const size_t atStop = b.count();
    ASSERT_TRUE(waitForCount(b, atStop + 12));
    EXPECT_NEAR(b.rate(), 25.0, 2.0);
    LXMediaDeviceStopRunning(second);

    const Result r = finish(other);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("received 100 frames"), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("dropped 0"), std::string::npos) << describe(r);
    LXReleaseMediaDevice(first);
    LXReleaseMediaDevice(second);
}

}  // namespace
