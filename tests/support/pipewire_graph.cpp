/*
 * Runs a private PipeWire daemon, optionally with WirePlumber, inside a temporary runtime
 * directory, and feeds it test producers as child processes. Configuration goes to disk first,
 * then the daemon starts, and the session manager follows once the daemon answers. Readiness is
 * found by polling with the command-line tools or by reading a producer's ready line. Child pids
 * are the shared state: producers are tracked in one list, and a pid has to leave its field or the
 * list once the process is reaped. Failures leave a text in error_, and a gtest environment owns
 * one graph for the whole test run.
 */
#include "pipewire_graph.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace lumvex::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The daemon's modules: what clients, the link factory and a session manager need, no hardware.
constexpr const char* kDaemonConfigHead = R"(# Written by the Lumvex test bed: a private, headless graph.
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    support.dbus = false
    default.clock.min-quantum = 16
    # The graph follows its driver's rate (a test microphone at 44.1 kHz runs the graph at 44.1 kHz).
    default.clock.allowed-rates = [ 16000 22050 32000 44100 48000 88200 96000 ]
}
context.spa-libs = {
    support.* = support/libspa-support
    audio.convert.* = audioconvert/libspa-audioconvert
    video.convert.* = videoconvert/libspa-videoconvert
    # SPA's own video test source, a camera-like node inside the daemon (RGB and UYVY).
    videotestsrc = videotestsrc/libspa-videotestsrc
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    # Schedules linked nodes when no hardware driver is in the graph.
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Dummy-Driver
            node.group      = pipewire.dummy
            priority.driver = 20000
        }
    }
)";
// Without a session manager, the daemon holds the `default` metadata a session manager would make.
constexpr const char* kDefaultMetadata = R"(    { factory = metadata
        args = { metadata.name = default }
    }
)";
// A sink for the test player: the graph's playback, driving itself like a sound card.
constexpr const char* kNullSink = R"(    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "lumvex.test.null-sink"
            node.description = "Lumvex Test Null Sink"
            media.class      = Audio/Sink
            audio.rate       = 48000
            audio.position   = [ FL FR ]
            monitor.channel-volumes = false
            adapter.auto-port-config = { mode = dsp monitor = true position = preserve }
        }
    }
)";
// Closes the context.objects array that the head leaves open, so optional objects have to be
// appended between the two.
constexpr const char* kDaemonConfigTail = "]\n";

// WirePlumber without D-Bus and hardware: no monitors, no portal, and no moving streams to a new default.
constexpr const char* kWirePlumberMain = R"(alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
)";
constexpr const char* kWirePlumberBluetooth = "bluez_monitor.enabled = false\n";
constexpr const char* kWirePlumberPolicy = "default_policy.policy[\"follow\"] = false\n";

// The error code from creating the parent directories is ignored on purpose: if they are missing,
// the stream fails to open and the result is false.
bool writeFile(const std::filesystem::path& path, const std::string& content) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path);
    out << content;
    return static_cast<bool>(out);
}

// Asks waitpid without blocking, where 0 means the child still runs. If it has exited, this call
// reaps it, so the exit status is gone afterwards and the caller must forget the pid.
bool alive(pid_t pid) {
    if (pid <= 0) return false;
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

PipeWireGraph::PipeWireGraph() = default;

// The processes write their logs into the runtime directory, so they are ended before it is
// removed.
PipeWireGraph::~PipeWireGraph() {
    stop();
    if (!runtimeDir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(runtimeDir_, ec);
    }
}

// Returns false so that a bool method can record its reason and leave in one statement. Only the
// latest reason is kept.
bool PipeWireGraph::fail(const std::string& why) {
    error_ = why;
    return false;
}

// Gives at most the last 15 lines, each on an indented line of its own: with 20 lines, i starts at
// 5. A missing file reads like an empty one.
std::string PipeWireGraph::logTail(const std::string& file) const {
    std::ifstream in(runtimeDir_ + "/" + file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string tail;
    for (size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); i++) tail += "\n  " + lines[i];
    return tail.empty() ? " (its log is empty)" : tail;
}

// Removes whatever could lead a child to the user's own session, then points the runtime, config
// and state directories into the private one. The old entries must go first, or a name would
// appear twice in the environment.
std::vector<std::string> PipeWireGraph::childEnvironment() const {
    static const char* const dropped[] = {"XDG_RUNTIME_DIR=",       "XDG_CONFIG_HOME=", "XDG_STATE_HOME=",
                                          "DBUS_SESSION_BUS_ADDRESS=", "PIPEWIRE_REMOTE=", "PULSE_SERVER=",
                                          "PIPEWIRE_RUNTIME_DIR=",  "DISPLAY=",         "WAYLAND_DISPLAY="};
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        bool drop = false;
        // Each dropped entry includes its equals sign, so only that exact variable matches and a
        // longer name with the same beginning is kept.
        for (const char* d : dropped) drop = drop || std::strncmp(*e, d, std::strlen(d)) == 0;
        if (!drop) env.emplace_back(*e);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir_);
    env.push_back("XDG_CONFIG_HOME=" + runtimeDir_ + "/config");
    env.push_back("XDG_STATE_HOME=" + runtimeDir_ + "/state");
    return env;
}

// Starts a child without waiting for it and returns its pid, or -1. A descriptor of -1 leaves that
// stream inherited from the test process. The caller has to reap the child.
pid_t PipeWireGraph::spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd) const {
    std::vector<std::string> env = childEnvironment();
    std::vector<char*> argv, envp;
    // setpriv (util-linux) makes the kernel kill the child when the thread that started it ends, so a
    // test binary that crashes leaves no daemon or producer behind. The child keeps setpriv's pid.
    static const bool haveSetpriv = access("/usr/bin/setpriv", X_OK) == 0;
    std::vector<std::string> wrapped;
    if (haveSetpriv) wrapped = {"/usr/bin/setpriv", "--pdeathsig", "KILL"};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    // argv and envp hold pointers into wrapped and env, so neither vector may change from here
    // until posix_spawnp has returned.
    for (const auto& a : wrapped) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates on 1 and 2 lose the close-on-exec flag, while the descriptors the callers
    // opened keep it. The child therefore holds only the standard streams and no stray pipe end.
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    pid_t pid = -1;
    // With setpriv in front, a program that is not installed still yields a pid here. The child
    // then exits at once, and the callers' readiness loops notice that.
    const int res = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return res == 0 ? pid : -1;
}

// Runs a tool to its end and collects its standard output; its error output is discarded. Returns
// the exit status, 128 plus the signal number if a signal ended it (137 for SIGKILL), or -1 if it
// could not be started.
int PipeWireGraph::runTool(const std::vector<std::string>& args, std::string* output,
                           std::chrono::seconds timeout) const {
    // The time limit is left to the timeout program, because the read loop below blocks until the
    // pipe's writing end is closed.
    std::vector<std::string> full = {"timeout", "-s", "KILL", std::to_string(timeout.count())};
    full.insert(full.end(), args.begin(), args.end());
    int out[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = spawn(full, out[1], devnull);
    // The parent's copy of the writing end must be closed, or read would not report end of file
    // after the tool exits. If the spawn failed, this makes the loop end at once.
    close(out[1]);
    if (devnull >= 0) close(devnull);
    std::string text;
    char chunk[4096];
    // Output is drained before waiting for the exit. Waiting first could hang on a tool that has
    // filled the pipe.
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = text;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool PipeWireGraph::start(bool wirePlumber, bool nullSink) {
    if (running()) return fail("the graph is already running");
    wirePlumber_ = wirePlumber;
    // The directory is made once per object, so a graph that is stopped and started again keeps
    // its directory and logs. mkdtemp writes the final name into tmpl itself.
    if (runtimeDir_.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "lumvex-pipewire-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return fail(std::string("cannot make a runtime directory: ") + std::strerror(errno));
        runtimeDir_ = tmpl;
    }
    chmod(runtimeDir_.c_str(), 0700);
    const std::filesystem::path dir(runtimeDir_);
    std::error_code ec;
    std::filesystem::create_directories(dir / "config", ec);
    std::filesystem::create_directories(dir / "state", ec);
    configFile_ = (dir / "pipewire.conf").string();
    // The default metadata is added only without WirePlumber, which makes its own; startProcesses
    // waits for that one.
    std::string config = kDaemonConfigHead;
    if (!wirePlumber) config += kDefaultMetadata;
    if (nullSink) config += kNullSink;
    config += kDaemonConfigTail;
    bool written = writeFile(configFile_, config);
    if (wirePlumber) {
        written = written && writeFile(dir / "config/wireplumber/main.lua.d/60-lumvex-test.lua", kWirePlumberMain) &&
                  writeFile(dir / "config/wireplumber/bluetooth.lua.d/60-lumvex-test.lua", kWirePlumberBluetooth) &&
                  writeFile(dir / "config/wireplumber/policy.lua.d/60-lumvex-test.lua", kWirePlumberPolicy);
    }
    if (!written) return fail("cannot write the graph's configuration in " + runtimeDir_);
    return startProcesses();
}

// Uses the configuration start() has written and the remembered wirePlumber_ choice, which lets
// restartDaemon come straight here. WirePlumber is a client of the daemon, so the daemon has to
// answer first.
bool PipeWireGraph::startProcesses() {
    // Append mode keeps the log of an earlier daemon when this one is a restart.
    const int log = open((runtimeDir_ + "/pipewire.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    daemonPid_ = spawn({"pipewire", "-c", configFile_}, log, log);
    if (log >= 0) close(log);
    if (daemonPid_ < 0) return fail("cannot start pipewire (is the pipewire package installed?)");
    if (!waitUntilAnswering()) return false;
    if (!wirePlumber_) return true;

    const int wpLog = open((runtimeDir_ + "/wireplumber.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    wirePlumberPid_ = spawn({"wireplumber"}, wpLog, wpLog);
    if (wpLog >= 0) close(wpLog);
    if (wirePlumberPid_ < 0) return fail("cannot start wireplumber (is the wireplumber package installed?)");
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (!alive(wirePlumberPid_)) {
            // alive() has already reaped the process, so the pid is cleared to keep a later stop
            // from signalling a number the system may have given to another process.
            wirePlumberPid_ = -1;
            return fail("wireplumber exited at start; its log:" + logTail("wireplumber.log"));
        }
        std::string out;
        // WirePlumber running is not enough: tests that set defaults need the metadata object, so
        // the output must name it as well.
        if (runTool({"pw-metadata", "-n", "default"}, &out, 1s) == 0 && out.find("Found \"default\"") != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return fail("wireplumber did not make its default metadata within 5 s; its log:" + logTail("wireplumber.log"));
}

// A running process may not accept clients yet, so a real client request is the test. The deadline
// is checked between attempts, and each attempt may take up to 1 s, so the wait can pass 5 s
// slightly.
bool PipeWireGraph::waitUntilAnswering() {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (!alive(daemonPid_)) {
            daemonPid_ = -1;
            return fail("pipewire exited at start; its log:" + logTail("pipewire.log"));
        }
        if (runTool({"pw-cli", "info", "0"}, nullptr, 1s) == 0) return true;
        std::this_thread::sleep_for(5ms);
    }
    return fail("pipewire did not answer `pw-cli info 0` within 5 s; its log:" + logTail("pipewire.log"));
}

// Points PipeWire clients inside the test process at the private daemon. The two unset variables
// could otherwise direct them to another one. It has to run before such a client connects.
void PipeWireGraph::useInThisProcess() const {
    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
}

PipeWireGraph::Producer PipeWireGraph::startCamera(const std::vector<std::string>& args) {
    return startProducer(LUMVEX_TEST_CAMERA_PATH, args);
}

PipeWireGraph::Producer PipeWireGraph::startMicrophone(const std::vector<std::string>& args) {
    return startProducer(LUMVEX_TEST_MICROPHONE_PATH, args);
}

PipeWireGraph::Producer PipeWireGraph::startPlayer(const std::vector<std::string>& args) {
    return startProducer(LUMVEX_TEST_PLAYER_PATH, args);
}

// Runs a second pipewire process as a client of the daemon, with body appended to a common head.
// On success only pid is filled in, since this path does not look up the node's id or serial. On
// failure the returned producer is a default one and error_ has the reason.
PipeWireGraph::Producer PipeWireGraph::startModule(const std::string& body, const std::string& nodeName,
                                                   bool portsToo) {
    Producer producer;
    if (!running()) {
        fail("the graph is not running");
        return producer;
    }
    const std::string config = runtimeDir_ + "/module-" + std::to_string(producers_.size()) + "-" + nodeName + ".conf";
    const std::string head = R"(context.properties = { log.level = 2 }
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
)";
    if (!writeFile(config, head + body)) {
        fail("cannot write " + config);
        return producer;
    }
    const int log = open((config + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = spawn({"pipewire", "-c", config}, log, log);
    if (log >= 0) close(log);
    if (pid < 0) {
        fail("cannot start pipewire -c " + config);
        return producer;
    }
    // Registered before the wait, so that every later way out leaves the process either tracked or
    // removed by unplug.
    producers_.push_back(pid);
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        std::string listed;
        // pw-link lists ports as node:port, hence the colon after the name. Without portsToo, the
        // node's own listing is enough.
        const bool found =
            portsToo ? runTool({"pw-link", "-o"}, &listed, 1s) == 0 && listed.find(nodeName + ":") != std::string::npos
                     : runTool({"pw-cli", "ls", "Node"}, &listed, 1s) == 0 &&
                           listed.find("node.name = \"" + nodeName + "\"") != std::string::npos;
        if (found) {
            producer.pid = pid;
            return producer;
        }
        if (!alive(pid)) break;
        std::this_thread::sleep_for(10ms);
    }
    // unplug resets the handle it is given, so it gets a temporary one and the caller's producer
    // stays empty.
    Producer failed{pid, 0, 0};
    unplug(failed);
    // logTail puts the runtime directory in front, so it is passed the bare file name.
    fail("the module's node " + nodeName + (portsToo ? " got no output ports" : " did not appear") + " within 5 s; its log:" +
         logTail(std::filesystem::path(config + ".log").filename().string()));
    return producer;
}

// Starts a test program and waits for its first line on standard output, such as "ready node=42
// serial=107", which gives nodeId 42 and serial 107. Error output goes to the test's own. The pipe
// is closed after that line, so a producer must not count on writing to standard output later.
PipeWireGraph::Producer PipeWireGraph::startProducer(const std::string& path, const std::vector<std::string>& args) {
    Producer producer;
    if (!running()) {
        fail("the graph is not running");
        return producer;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fail("pipe failed");
        return producer;
    }
    std::vector<std::string> full = {path};
    full.insert(full.end(), args.begin(), args.end());
    const pid_t pid = spawn(full, out[1], -1);
    // With the parent's writing end closed, a producer that exits early shows up as end of file
    // instead of using up the 5 s.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        fail("cannot start " + path);
        return producer;
    }
    producers_.push_back(pid);
    std::string line;
    bool exited = false;
    const auto deadline = Clock::now() + 5s;
    // A pipe may deliver the line in pieces, so chunks are joined until a newline arrives. The
    // remaining time is worked out anew each round, which keeps interrupted polls within the same
    // deadline.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char chunk[256];
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) {  // the producer exited
            exited = true;
            break;
        }
        line.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    unsigned node = 0;
    unsigned long long serial = 0;
    if (std::sscanf(line.c_str(), "ready node=%u serial=%llu", &node, &serial) != 2) {
        Producer failed{pid, 0, 0};
        unplug(failed);
        fail(std::filesystem::path(path).filename().string() + (exited ? " exited" : " was not ready within 5 s") +
             " without its ready line (got '" + line + "'; its error output is in the test log)");
        return producer;
    }
    producer.pid = pid;
    producer.nodeId = node;
    producer.serial = serial;
    return producer;
}

// Asks with SIGTERM, polls for the grace period, then forces with SIGKILL. Returns the raw wait
// status and sets the caller's pid to -1, so a second call does nothing and returns 0.
int PipeWireGraph::terminate(pid_t& pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return 0;
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + grace;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    pid = -1;
    return status;
}

namespace {
// A producer ended well: exit 0 (after SIGTERM) or 3 (its daemon went away). Anything else (an error, a
// sanitizer report, a crash, no exit within the grace period) is a fault the test should see.
bool producerEndedWell(int status) {
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3);
}
// Turns a raw wait status into words. On Linux, 768 becomes "exit status 3" and 9 becomes "signal
// Killed".
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}
}  // namespace

namespace {
// pw-cli's listing ("id N, type ..." then the object's properties, one a line), as id and properties.
std::vector<std::pair<unsigned, std::map<std::string, std::string>>> parseListing(const std::string& listing) {
    std::vector<std::pair<unsigned, std::map<std::string, std::string>>> objects;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        unsigned id = 0;
        // An id line opens a new object; the property lines after it belong to that object until
        // the next id line.
        if (std::sscanf(line.c_str(), " id %u,", &id) == 1) {
            objects.push_back({id, {}});
            continue;
        }
        const auto eq = line.find(" = ");
        // Skips indentation and the asterisk before a key. A line like * node.name = "cam" gives
        // the key node.name, and the quotes are cut from the value to leave cam.
        const auto start = line.find_first_not_of(" \t*");
        // Skips lines before the first object, lines without " = " and lines with no key; for a
        // blank line both searches return npos.
        if (objects.empty() || eq == std::string::npos || start >= eq) continue;
        std::string value = line.substr(eq + 3);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        objects.back().second[line.substr(start, eq - start)] = value;
    }
    return objects;
}
}  // namespace

// For programs that print no ready line. It polls the daemon's listings until a node with the
// given name has an output port, then takes the id and serial from them.
PipeWireGraph::Producer PipeWireGraph::startForeignProducer(const std::vector<std::string>& args,
                                                           const std::string& nodeName) {
    Producer producer;
    if (!running()) {
        fail("the graph is not running");
        return producer;
    }
    // Both streams go to the test's error output, so the program's messages end up in the test
    // log.
    const pid_t pid = spawn(args, 2, 2);
    if (pid < 0) {
        fail("cannot start " + args.front());
        return producer;
    }
    producers_.push_back(pid);
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        int status = 0;
        // Calls waitpid directly rather than alive(), because the status is needed for the
        // message. The child is reaped here, so its pid leaves the list.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::erase(producers_, pid);
            fail(args.front() + " exited (" + describe(status) + ") before its node appeared");
            return producer;
        }
        std::string nodes, ports;
        if (runTool({"pw-cli", "ls", "Node"}, &nodes) == 0 && runTool({"pw-cli", "ls", "Port"}, &ports) == 0) {
            for (auto& [id, props] : parseListing(nodes)) {
                if (props["node.name"] != nodeName) continue;
                for (auto& [portId, port] : parseListing(ports)) {
                    // Ports are matched to the node by id, and input ports do not count. A key
                    // that is absent reads as an empty string and so fails the comparison.
                    if (port["node.id"] != std::to_string(id) || port["port.direction"] != "out") continue;
                    producer.pid = pid;
                    producer.nodeId = id;
                    producer.serial = std::strtoull(props["object.serial"].c_str(), nullptr, 10);
                    return producer;
                }
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    Producer failed{pid, 0, 0};
    unplug(failed);
    fail(args.front() + " made no node " + nodeName + " with an output port within 5 s");
    return producer;
}

// Ends one producer and is stricter than stopProducers: only exit status 0 passes, so status 3 is
// reported as a failure here. The handle is reset in either case.
bool PipeWireGraph::stop(Producer& producer) {
    if (producer.pid <= 0) return fail("no such producer");
    const pid_t pid = producer.pid;
    kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + 5s;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // r stays 0 after the forced kill, which is how the timeout is told apart from a bad exit
    // below.
    if (r == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::erase(producers_, pid);
    producer = Producer{};
    if (r == 0) return fail("the producer did not exit within 5 s of SIGTERM");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("the producer did not exit cleanly after SIGTERM: " + describe(status));
    return true;
}

// Kills without warning, so the producer cannot take leave of the daemon, much like a device being
// pulled out. Taking the pid off the list keeps stopProducers from reporting this intended kill.
bool PipeWireGraph::unplug(Producer& producer) {
    if (producer.pid <= 0) return fail("no such producer");
    kill(producer.pid, SIGKILL);
    int status = 0;
    while (waitpid(producer.pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::erase(producers_, producer.pid);
    producer = Producer{};
    return true;
}

// Checks without blocking. False means it is still running or there is nothing to check; true
// reaps the process and resets the handle, so the answer can be had only once.
bool PipeWireGraph::endedOnItsOwn(Producer& producer, std::string* how) {
    if (producer.pid <= 0) return false;
    int status = 0;
    if (waitpid(producer.pid, &status, WNOHANG) != producer.pid) return false;
    std::erase(producers_, producer.pid);
    producer = Producer{};
    if (how != nullptr) *how = describe(status);
    return true;
}

// Writes to subject 0 of the default metadata. The tool's output becomes part of the error text.
bool PipeWireGraph::setMetadata(const std::string& key, const std::string& value, const std::string& type) {
    std::string out;
    const int status = runTool({"pw-metadata", "-n", "default", "0", key, value, type}, &out);
    return status == 0 ? true : fail("pw-metadata failed (" + std::to_string(status) + "): " + out);
}

bool PipeWireGraph::clearMetadata(const std::string& key) {
    std::string out;
    const int status = runTool({"pw-metadata", "-n", "default", "-d", "0", key}, &out);
    return status == 0 ? true : fail("pw-metadata -d failed (" + std::to_string(status) + "): " + out);
}

// Simulates a crash of the session manager and the daemon. Producers are left alone, so they see
// their daemon vanish. The loop goes through pointers so that both pid fields are cleared.
void PipeWireGraph::killDaemon() {
    for (pid_t* pid : {&wirePlumberPid_, &daemonPid_}) {
        if (*pid <= 0) continue;
        kill(*pid, SIGKILL);
        int status = 0;
        waitpid(*pid, &status, 0);
        *pid = -1;
    }
}

bool PipeWireGraph::restartDaemon() {
    killDaemon();
    // The old daemon's socket and lock files stay behind after a crash; the new one replaces them.
    return startProcesses();
}

// Has to match the node.name written in kNullSink, which is a separate literal.
const char* const PipeWireGraph::kNullSinkName = "lumvex.test.null-sink";

// Ends the tracked producers one after another, each with its own 2 s, so three that hang take
// about 6 s. One that had to be killed is reported as ended by a signal.
bool PipeWireGraph::stopProducers() {
    std::string bad;
    for (pid_t pid : std::vector<pid_t>(producers_)) {
        // terminate sets its argument to -1, so it gets a copy and the message can still name the
        // pid.
        pid_t p = pid;
        const int status = terminate(p, 2000ms);
        if (!producerEndedWell(status)) bad += " pid " + std::to_string(pid) + " (" + describe(status) + ")";
    }
    producers_.clear();
    return bad.empty() ? true : fail("producers ended badly (see their error output in the test log):" + bad);
}

// Producers go first, while their daemon still exists, then the session manager, then the daemon.
// Calling this twice does no harm, since cleared pids are skipped.
void PipeWireGraph::stop() {
    stopProducers();  // the environment's owner checks producers itself; here everything just ends
    terminate(wirePlumberPid_, 2000ms);
    terminate(daemonPid_, 2000ms);
}

PipeWireGraphEnvironment* PipeWireGraphEnvironment::instance_ = nullptr;

PipeWireGraphEnvironment* PipeWireGraphEnvironment::install(bool wirePlumber, bool nullSink) {
    auto* environment = new PipeWireGraphEnvironment(wirePlumber, nullSink);
    // Kept so that the static graph() can find the environment; gtest, not this pointer, owns it.
    instance_ = environment;
    ::testing::AddGlobalTestEnvironment(environment);  // gtest owns it
    return environment;
}

// Before SetUp or after TearDown, callers get a graph that was never started instead of a null
// reference.
PipeWireGraph& PipeWireGraphEnvironment::graph() {
    if (!instance_ || !instance_->graph_) {
        static PipeWireGraph none;
        return none;
    }
    return *instance_->graph_;
}

void PipeWireGraphEnvironment::SetUp() {
    graph_ = std::make_unique<PipeWireGraph>();
    if (!graph_->start(wirePlumber_, nullSink_)) {
        // GTEST_FAIL returns from SetUp, so the process environment changes only when the graph is
        // up.
        GTEST_FAIL() << "cannot start the private PipeWire graph: " << graph_->error();
    }
    graph_->useInThisProcess();
}

// Destroying the graph ends its processes and removes the runtime directory.
void PipeWireGraphEnvironment::TearDown() { graph_.reset(); }

}  // namespace lumvex::testing
