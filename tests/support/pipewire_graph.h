// A private PipeWire graph for one test binary: its own daemon (and WirePlumber when asked) in a temporary
// runtime directory, with the project's test producers as its devices: lumvex-test-camera, lumvex-test-
// microphone and lumvex-test-player (tests/pipewire/), and a null sink when asked. A bare client and
// consumer to check them with are in tests/pipewire/raw_pipewire_client.h. Everything it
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
//   - With WirePlumber (0.4.13), a consumer connected with PW_STREAM_FLAG_AUTOCONNECT and target.object
//     set to the producer's node.name or its object.serial is linked by WirePlumber (first frame in tens
//     of ms; tests/test_pipewire_testbed_wireplumber.cpp). A number in target.object is taken as a
//     serial: a node id there names whichever node has that serial (another camera, since ids are reused
//     and serials are not), or none, and WirePlumber then destroys the stream ("target not found").
//   - The consumer's port must list SPA_PARAM_Meta (type SPA_META_Header) itself, or the link negotiates
//     no header metadata and buffers arrive without it, whatever the producer offers.
//   - Memory: a producer that allocates its own buffers (PW_STREAM_FLAG_ALLOC_BUFFERS, memfd per buffer;
//     lumvex-test-camera --memory memfd) reaches the consumer as SPA_DATA_MemFd; buffers the daemon
//     allocates for the link (--memory memptr) reach it as SPA_DATA_MemPtr.
//   - Audio: a pw_stream with an audio format sits behind an adapter whose ports exist only once someone
//     sets its port configuration; a session manager does that. Without one, the stream itself asks for
//     it with the property adapter.auto-port-config = "{ mode = dsp monitor = false position = preserve }"
//     (the test microphone and player do): one 32-bit float mono DSP port per channel (capture_FL,
//     capture_FR, capture_MONO on a source; output_* on a playback stream; playback_* and monitor_* on the
//     null sink), which a consumer links port by port, matching audio.channel.
//   - Audio at small quanta is not reliable here: without real-time priority on a loaded machine the
//     graph loses or repeats a whole quantum now and then (about one in 2 s at 1024 frames under a
//     parallel ctest; every few seconds at 256; one try with libpipewire-module-rt in the daemon and the
//     clients did not help). Tests that check continuity allow for it
//     (tests/test_pipewire_testbed_wireplumber.cpp).
//   - Properties: the registry's global of a node carries only a few keys (node.name, node.description,
//     node.nick, media.class, object.serial, ...); others, such as api.libcamera.location, are only in the
//     node's info (bind the node, read pw_node_info.props).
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
    // WirePlumber the daemon itself holds a `default` metadata object. With nullSink, the graph has an
    // Audio/Sink named kNullSinkName (48 kHz stereo, DSP ports playback_FL/FR and monitor_FL/FR) for the
    // test player. False (see error()) on failure.
    bool start(bool wirePlumber = false, bool nullSink = false);
    static const char* const kNullSinkName;

    // Points this process's PipeWire clients at this graph: sets XDG_RUNTIME_DIR to the graph's runtime
    // directory and unsets PIPEWIRE_REMOTE and PIPEWIRE_RUNTIME_DIR. Call it before the process makes its
    // first PipeWire connection (libpipewire reads the environment when it connects; a connection made
    // earlier stays on whatever daemon it found). Not thread-safe (setenv): call it before starting threads.
    void useInThisProcess() const;

    // Starts lumvex-test-camera with args (see tests/pipewire/test_camera.cpp) in the graph's environment
    // and waits (at most 5 s) for its ready line. An empty Producer (see error()) on failure.
    Producer startCamera(const std::vector<std::string>& args);
    // Starts lumvex-test-microphone with args (see tests/pipewire/test_microphone.cpp), as startCamera.
    Producer startMicrophone(const std::vector<std::string>& args);
    // Starts lumvex-test-player with args (see tests/pipewire/test_player.cpp); its ready line comes once
    // it is linked to its target sink.
    Producer startPlayer(const std::vector<std::string>& args);
    // Starts a producer that no one here wrote (e.g. {"gst-launch-1.0", ..., "pipewiresink", ...}) in the
    // graph's environment, its output to this process's stderr, and waits (at most 5 s) until the graph
    // has a node of that node.name with an output port. An empty Producer (see error()) on failure. Stop
    // it with unplug() (or stop(), which expects exit status 0 after SIGTERM).
    Producer startForeignProducer(const std::vector<std::string>& args, const std::string& nodeName);
    // Starts `pipewire -c FILE` as a client of this graph, FILE holding modules (e.g.
    // libpipewire-module-loopback, -echo-cancel) or objects (context.objects) given by body, after the
    // client's own protocol and adapter modules; waits (at most 5 s) until a node named nodeName has
    // output ports (with portsToo false: until the node exists; without a session manager an adapter's
    // node has no ports until someone sets its port configuration). Stopped with stop() or unplug()
    // like a producer (nodeId and serial are 0).
    Producer startModule(const std::string& body, const std::string& nodeName, bool portsToo = true);
    // SIGTERM and wait: the producer removes its node and exits 0. False if it did not exit cleanly.
    bool stop(Producer& producer);
    // SIGKILL and wait: the node goes away as when a camera is unplugged.
    bool unplug(Producer& producer);
    // True when the producer has ended on its own (a crash, say); it is then reaped, *how says how it
    // ended, and the producer is empty. False while it runs.
    bool endedOnItsOwn(Producer& producer, std::string* how = nullptr);

    // Stops (SIGTERM) every producer still running, e.g. between the tests of one binary, so that each test
    // sees only its own cameras. False (see error()) if one of them had ended badly on its own or did not
    // end cleanly now: an error, a crash or a sanitizer report in a producer fails the test this way.
    bool stopProducers();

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
    Producer startProducer(const std::string& path, const std::vector<std::string>& args);
    std::vector<std::string> childEnvironment() const;
    pid_t spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd) const;
    bool startProcesses();
    bool waitUntilAnswering();
    bool fail(const std::string& why);
    std::string logTail(const std::string& file) const;
    int terminate(pid_t& pid, std::chrono::milliseconds grace);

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
    // Registers the environment with gtest (call once, at namespace scope, in the suite's file). The
    // graph runs WirePlumber, as desktops do, unless the suite is about what happens without a
    // session manager (nothing links or configures nodes, nothing changes the defaults).
    static PipeWireGraphEnvironment* install(bool wirePlumber = true, bool nullSink = false);
    // The binary's graph (started before the first test).
    static PipeWireGraph& graph();

    PipeWireGraphEnvironment(bool wirePlumber, bool nullSink) : wirePlumber_(wirePlumber), nullSink_(nullSink) {}
    void SetUp() override;
    void TearDown() override;

private:
    bool wirePlumber_, nullSink_;
    std::unique_ptr<PipeWireGraph> graph_;
    static PipeWireGraphEnvironment* instance_;
};

}  // namespace lumvex::testing
