// The lumvex command-line host without --virtual, on a private PipeWire graph with a test camera:
// the machine's devices are what it lists and streams. The graph's environment points this process
// (and so the tool it starts) at the private daemon.
#include <fcntl.h>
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

// Runs the tool with its output in files and waits for it (killing it, by its pid, after a minute).
Result runLumvex(const std::vector<std::string>& args) {
    char pattern[] = "/tmp/lumvex-pw-cli-XXXXXX";
    Result result;
    if (mkdtemp(pattern) == nullptr) return result;
    const std::string dir = pattern, outPath = dir + "/out", errPath = dir + "/err";
    std::vector<char*> argv{const_cast<char*>(LUMVEX_CLI)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, LUMVEX_CLI, &actions, nullptr, argv.data(), environ);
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

// lumvex watch prints a camera plugged in and taken away while it runs, each once.
TEST(PipeWireCli, WatchPrintsEachChangeAsItHappens) {
    char pattern[] = "/tmp/lumvex-pw-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, outPath = dir + "/out";
    std::vector<char*> argv{const_cast<char*>(LUMVEX_CLI), const_cast<char*>("watch"), const_cast<char*>("--count"),
                            const_cast<char*>("2"), nullptr};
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
    EXPECT_TRUE(graph().unplug(camera));
    EXPECT_TRUE(waitForText("cameras: 0 cameras")) << output();
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
    fs::remove_all(dir);
}

}  // namespace
