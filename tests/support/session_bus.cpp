/*
 * Runs the helper processes of a test and talks to them over pipes. spawnChild starts a program
 * and hands back its pipe ends; stopChild ends and reaps it. SessionBus uses them for a
 * dbus-daemon whose printed address TestPortal puts into its script's environment, so the bus must
 * be started first. A reader thread splits the portal's output into lines and shares them, under a
 * mutex, with the thread that waits for them.
 */
#include "session_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

extern char** environ;

namespace lumvex::testing {

// setpriv replaces itself with the program, so the pid is the program's own. When setpriv is used,
// a missing program still yields a pid: setpriv fails to execute it and exits, and the caller sees
// only the end of the output.
pid_t spawnChild(const std::vector<std::string>& args, const std::vector<std::string>& environment, int* stdinFd,
                 int* stdoutFd) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        bool replaced = false;
        for (const auto& add : environment) {
            // The comparison includes the '=', so "PATH=/x" replaces PATH but not PATHEXT. Every
            // addition needs an '=': without one the length wraps to 0 and matches every inherited
            // variable.
            const auto eq = add.find('=');
            replaced = replaced || std::strncmp(*e, add.c_str(), eq + 1) == 0;
        }
        if (!replaced) env.emplace_back(*e);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<std::string> wrapped;
    if (access("/usr/bin/setpriv", X_OK) == 0) wrapped = {"/usr/bin/setpriv", "--pdeathsig", "KILL"};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    // Both hold pointers into wrapped and env, which must not change before the spawn.
    std::vector<char*> argv, envp;
    for (const auto& a : wrapped) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec leaves the child only the copies made on 0 and 1. Otherwise it would hold the
    // write end of its own stdin and never see it end.
    if (stdinFd != nullptr && pipe2(in, O_CLOEXEC) != 0) return -1;
    if (stdoutFd != nullptr && pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (stdoutFd != nullptr) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int res = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (stdinFd != nullptr) {
        close(in[0]);
        *stdinFd = in[1];
    }
    if (stdoutFd != nullptr) {
        // With a write end still open here, reading the output would never reach its end.
        close(out[1]);
        *stdoutFd = out[0];
    }
    return res == 0 ? pid : -1;
}

void stopChild(pid_t& pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // An error such as ECHILD means there is no child left to wait for.
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    // A second stop then does nothing, rather than signal a pid that may have been reused.
    pid = -1;
}

bool SessionBus::start(const std::string& folder) {
    const std::string config = folder + "/session.conf";
    // The temporary stream closes with this statement, so the file is written out before the
    // daemon reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << folder << "/bus</listen>\n"
                          << "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int out = -1;
    pid_ = spawnChild({"dbus-daemon", "--nofork", "--config-file=" + config, "--print-address=1"}, {}, nullptr, &out);
    if (pid_ <= 0) {
        error_ = "dbus-daemon could not be started";
        return false;
    }
    std::string text;
    char c;
    while (text.find('\n') == std::string::npos && read(out, &c, 1) == 1) text.push_back(c);
    close(out);
    if (text.empty() || text.back() != '\n') {
        error_ = "dbus-daemon printed no address";
        stop();
        return false;
    }
    text.pop_back();
    address_ = text;
    return true;
}

bool TestPortal::start(const SessionBus& bus, const std::string& pipewireSocket, const std::vector<std::string>& args) {
    // A portal that died must not take the test with it when it is sent a command.
    signal(SIGPIPE, SIG_IGN);
    // Debian's own Python, which python3-dbus and python3-gi are for.
    std::vector<std::string> command = {"/usr/bin/python3", LUMVEX_TEST_PORTAL, "--pipewire", pipewireSocket};
    command.insert(command.end(), args.begin(), args.end());
    pid_ = spawnChild(command, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}, &in_, &out_);
    if (pid_ <= 0) {
        error_ = "the test portal could not be started";
        return false;
    }
    reader_ = std::thread([this] { read(); });
    if (!waitForLine("ready", nullptr, std::chrono::milliseconds(10000))) {
        error_ = "the test portal did not get ready";
        return false;
    }
    return true;
}

void TestPortal::read() {
    std::string line;
    char chunk[256];
    // A line may span chunks: "rea" then "dy\nresp" stores "ready" and keeps "resp" for the next
    // read. An unfinished last line is dropped.
    for (ssize_t n; (n = ::read(out_, chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                line.push_back(chunk[i]);
                continue;
            }
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            taken_.push_back(false);
            line.clear();
            changed_.notify_all();
        }
    }
}

void TestPortal::send(const std::string& command) {
    const std::string line = command + "\n";
    if (in_ >= 0 && write(in_, line.data(), line.size()) < 0) error_ = "the test portal took no command";
}

bool TestPortal::waitForLine(const std::string& prefix, std::string* line, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate runs before the first wait, so lines that came earlier count. With "ready",
    // "response 0" and "closed" stored, asking for "closed" takes the third and leaves "response
    // 0" for a later call.
    bool found = changed_.wait_for(lock, timeout, [&] {
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (!taken_[i] && lines_[i].rfind(prefix, 0) == 0) {
                taken_[i] = true;
                if (line != nullptr) *line = lines_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::string> TestPortal::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void TestPortal::stop() {
    if (in_ >= 0) close(in_);  // the portal ends at the end of its input
    in_ = -1;
    stopChild(pid_);
    // The reader ends once the child's exit closes the pipe, so the join follows stopChild. out_
    // stays open until then because the reader still uses it.
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
    out_ = -1;
}

}  // namespace lumvex::testing
