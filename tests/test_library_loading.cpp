// When libpipewire cannot be loaded: the reason the log gives, and that a host listing only
// microphones (or only cameras) gets it once. A corrupt libpipewire is put before the system's in a
// host process's library path (LD_LIBRARY_PATH, in a temporary folder of the test's), so nothing of
// the machine is touched.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipewire/pipewire_library.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using lumvex::platform::pipewire::PipeWireLibrary;

TEST(LibraryLoading, TheReasonNamesWhatTheLoaderSaid) {
    const std::string notFound = std::strerror(ENOENT);
    const struct {
        const char* name;
        std::string loaderError;
        std::string reason;
    } cases[] = {
        {"not installed", "libpipewire-0.3.so.0: cannot open shared object file: " + notFound,
         "libpipewire not installed"},
        {"no message", "", "libpipewire not installed"},
        {"corrupt", "/opt/lib/libpipewire-0.3.so.0: invalid ELF header",
         "libpipewire could not be loaded: /opt/lib/libpipewire-0.3.so.0: invalid ELF header"},
        {"short", "/opt/lib/libpipewire-0.3.so.0: file too short",
         "libpipewire could not be loaded: /opt/lib/libpipewire-0.3.so.0: file too short"},
        {"missing dependency", "libspa-support.so.9: cannot open shared object file: " + notFound,
         "libpipewire could not be loaded: libspa-support.so.9: cannot open shared object file: " + notFound},
        {"wrong class", "/usr/lib32/libpipewire-0.3.so.0: wrong ELF class: ELFCLASS32",
         "libpipewire could not be loaded: /usr/lib32/libpipewire-0.3.so.0: wrong ELF class: ELFCLASS32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PipeWireLibrary::reasonOfLoadFailure(c.loaderError.c_str()), c.reason);
    }
    EXPECT_EQ(PipeWireLibrary::reasonOfLoadFailure(nullptr), "libpipewire not installed");
}

struct ListerRun {
    int status = -1;
    std::string out;
};

// Runs the lister with LD_LIBRARY_PATH and XDG_RUNTIME_DIR set to directory (no daemon there either),
// and LUMVEX_PLATFORM as given (unset when empty), and waits for it, killing it by its pid after
// half a minute.
ListerRun runLister(const std::string& kind, const std::string& directory, const std::string& platform = "") {
    ListerRun run;
    const std::string outPath = directory + "/out";
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LD_LIBRARY_PATH=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 ||
            entry.rfind("PIPEWIRE_REMOTE=", 0) == 0 || entry.rfind("LUMVEX_PLATFORM=", 0) == 0) {
            continue;
        }
        environment.push_back(entry);
    }
    environment.push_back("LD_LIBRARY_PATH=" + directory);
    environment.push_back("XDG_RUNTIME_DIR=" + directory);
    if (!platform.empty()) environment.push_back("LUMVEX_PLATFORM=" + platform);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(LUMVEX_TEST_LISTER), const_cast<char*>(kind.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, LUMVEX_TEST_LISTER, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(outPath);
    std::stringstream text;
    text << in.rdbuf();
    run.out = text.str();
    return run;
}

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A corrupt file where the loader finds libpipewire first. Asked for PipeWire: no device, and one
// log line with the loader's reason, for a host that lists only microphones as for one that lists
// only cameras. Left to choose, the process takes the direct platform and its line gives the reason.
TEST(LibraryLoading, ACorruptLibpipewireIsReportedWithTheLoadersReason) {
    char pattern[] = "/tmp/lumvex-corrupt-pipewire-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string directory = pattern;
    {
        std::ofstream corrupt(directory + "/libpipewire-0.3.so.0");
        corrupt << "not a shared library\n";
    }
    const std::string line = "log: Lumvex: The machine's cameras and microphones are not available: "
                             "libpipewire could not be loaded: " +
                             directory + "/libpipewire-0.3.so.0: ";
    for (const char* kind : {"microphones", "cameras"}) {
        SCOPED_TRACE(kind);
        const ListerRun run = runLister(kind, directory, "pipewire");
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("count: 0"), std::string::npos) << run.out;
        EXPECT_EQ(occurrences(run.out, line), 1) << run.out;
        EXPECT_EQ(occurrences(run.out, "not installed"), 0) << run.out;

        const ListerRun chosen = runLister(kind, directory);
        EXPECT_EQ(chosen.status, 0) << chosen.out;
        EXPECT_EQ(occurrences(chosen.out, "log: Lumvex: Platform direct: libpipewire could not be loaded: " + directory +
                                              "/libpipewire-0.3.so.0: "),
                  1)
            << chosen.out;
        EXPECT_EQ(occurrences(chosen.out, "not installed"), 0) << chosen.out;
    }
    fs::remove_all(directory);
}

}  // namespace
