// A private PipeWire graph for one test binary: its own daemon (and WirePlumber when asked) in a temporary
// runtime directory, with the project's test producers (lumvex-test-camera) as its devices. Everything it
// starts it stops by pid; it never signals a process it did not start, and it never talks to the
// machine's own daemon.
//
// Typical use, one graph per test binary:
//
//     static auto* const graphEnvironment = lumvex::testing::PipeWireGraphEnvironment::install(false);
//     TEST(Cameras, Listed) {
//         auto& graph = lumvex::testing::PipeWireGraphEnvironment::graph();
//         auto camera = graph.startCamera({"--name", "test.cam", "--mode", "nv12:640x480@30"});
//         ASSERT_TRUE(camera) << graph.error();
//         ...
//         graph.stop(camera);
//     }
//
// Every process the graph starts is killed by the kernel if the thread that started it ends (through
// setpriv --pdeathsig), so a crashed test binary leaves nothing running; start graphs and producers from
// a thread that lives as long as they should (the test's main thread).
//
// The environment starts the graph before the first test and calls useInThisProcess(), so that a PipeWire
// client in the test process (the library under test, or a raw pw_stream) connects to it.
//
// Linking a consumer to a producer in this graph (found by trying it here, PipeWire 0.3.65):
//   - Without a session manager nothing links a stream: neither PW_STREAM_FLAG_AUTOCONNECT nor a
//     target.object / target id makes a link, the consumer just sits unlinked in "paused". The consumer
//     connects its pw_stream with no AUTOCONNECT (PW_ID_ANY, flags MAP_BUFFERS | DONT_RECONNECT), waits
//     for the stream to reach "paused" (its node id is then pw_stream_get_node_id() and its input port
//     exists), then creates the link itself:
//         pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, props, 0)
//     with props link.output.node = <producer node id>, link.input.node = <consumer node id> (ports may be
//     left out: the factory picks the nodes' free ports) and object.linger = false, so the link goes with
//     the consumer's connection. The proxy's bound event gives the link's id; a link whose formats do not
//     intersect reports an error on its proxy ("no more input formats") while the stream stays "paused".
//   - The producer is the driver of the link (it is a PW_STREAM_FLAG_DRIVER stream on a timer), so the
//     consumer needs no node.want-driver.
//   - With WirePlumber (0.4.13), a stream whose target.object is another client's pw_stream is not
//     linked either (WirePlumber only takes device nodes as targets), so the consumer links itself there
//     too; what WirePlumber adds is the default metadata (default.video.source) and its policy.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumvex::testing {

class PipeWireGraph {
public:
    // A test producer the graph started: its process and its node.
    struct Producer {
        pid_t pid = -1;
        uint32_t nodeId = 0;
        uint64_t serial = 0;
        explicit operator bool() const { return pid > 0; }
    };

    PipeWireGraph();
    // Stops every process the graph started (by pid) and removes its directory.
    ~PipeWireGraph();
    PipeWireGraph(const PipeWireGraph&) = delete;
    PipeWireGraph& operator=(const PipeWireGraph&) = delete;

    // Makes the runtime directory (mode 700) with its config and state folders, writes the daemon's
    // configuration and starts `pipewire -c`, then WirePlumber with its own configuration (monitors and
    // portal off, follow-the-default off) when wirePlumber is true. Waits (at most a few seconds) until
    // the daemon answers and, with WirePlumber, until WirePlumber's `default` metadata exists. Without
    // WirePlumber the daemon itself holds a `default` metadata object. False (see error()) on failure.
    bool start(bool wirePlumber = false);

    // Points this process's PipeWire clients at this graph: sets XDG_RUNTIME_DIR to the graph's runtime
    // directory and unsets PIPEWIRE_REMOTE and PIPEWIRE_RUNTIME_DIR. Call it before the process makes its
    // first PipeWire connection (libpipewire reads the environment when it connects; a connection made
    // earlier stays on whatever daemon it found). Not thread-safe (setenv): call it before starting threads.
    void useInThisProcess() const;

    // Starts lumvex-test-camera with args (see tests/pipewire/test_camera.cpp) in the graph's environment
    // and waits (at most 5 s) for its ready line. An empty Producer (see error()) on failure.
    Producer startCamera(const std::vector<std::string>& args);
    // SIGTERM and wait: the producer removes its node and exits 0. False if it did not exit cleanly.
    bool stop(Producer& producer);
    // SIGKILL and wait: the node goes away as when a camera is unplugged.
    bool unplug(Producer& producer);

    // Sets key on the `default` metadata (subject 0), as a session manager does, e.g.
    // setMetadata("default.video.source", R"({"name":"test.cam"})"). Uses pw-metadata under timeout.
    bool setMetadata(const std::string& key, const std::string& value, const std::string& type = "Spa:String:JSON");
    // Removes key from the `default` metadata.
    bool clearMetadata(const std::string& key);

    // SIGKILL the daemon (and WirePlumber), as a crash. Producers lose their connection and exit.
    void killDaemon();
    // Starts the daemon (and WirePlumber if the graph had it) again, same directory and configuration,
    // and waits until it answers.
    bool restartDaemon();
    // Stops producers, WirePlumber and the daemon (SIGTERM, then SIGKILL after a grace period).
    void stop();

    // Runs a PipeWire command-line tool (e.g. {"pw-cli", "info", "0"}) in the graph's environment under
    // `timeout`; returns its exit status (124 on timeout) and, if output is given, its stdout.
    int runTool(const std::vector<std::string>& args, std::string* output = nullptr,
                std::chrono::seconds timeout = std::chrono::seconds(2)) const;

    bool running() const { return daemonPid_ > 0; }
    bool hasWirePlumber() const { return wirePlumber_; }
    const std::string& runtimeDir() const { return runtimeDir_; }
    // Why the last failing call failed.
    const std::string& error() const { return error_; }

private:
    std::vector<std::string> childEnvironment() const;
    pid_t spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd) const;
    bool startProcesses();
    bool waitUntilAnswering();
    bool fail(const std::string& why);
    std::string logTail(const std::string& file) const;
    void terminate(pid_t& pid, std::chrono::milliseconds grace);

    std::string runtimeDir_;
    std::string configFile_;
    bool wirePlumber_ = false;
    pid_t daemonPid_ = -1;
    pid_t wirePlumberPid_ = -1;
    std::vector<pid_t> producers_;
    std::string error_;
};

// A gtest environment owning one graph for the whole test binary.
class PipeWireGraphEnvironment : public ::testing::Environment {
public:
    // Registers the environment with gtest (call once, at namespace scope, in the suite's file).
    static PipeWireGraphEnvironment* install(bool wirePlumber);
    // The binary's graph (started before the first test).
    static PipeWireGraph& graph();

    explicit PipeWireGraphEnvironment(bool wirePlumber) : wirePlumber_(wirePlumber) {}
    void SetUp() override;
    void TearDown() override;

private:
    bool wirePlumber_;
    std::unique_ptr<PipeWireGraph> graph_;
    static PipeWireGraphEnvironment* instance_;
};

}  // namespace lumvex::testing
