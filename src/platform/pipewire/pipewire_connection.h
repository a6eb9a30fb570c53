// One connection to a PipeWire daemon, shared by everything the adapter makes on it: the thread
// loop that owns the context and core, the registry's view of the graph (nodes, ports, the
// `default` metadata) and round trips to it. Objects are tracked by `object.serial`, since the
// daemon reuses global ids.
//
// Every PipeWire call happens on the loop's thread or under the loop's lock (Lock). Observers of
// removals and of the daemon's death are called on the loop's thread with the lock held: they
// must only note what happened and hand any real work to another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipewire/pipewire_library.h"

namespace lumvex::platform::pipewire {

using Properties = std::map<std::string, std::string>;

struct GraphNode {
    uint32_t id = 0;
    uint64_t serial = 0;
    Properties properties;
    std::string property(const std::string& key) const {
        auto it = properties.find(key);
        return it == properties.end() ? std::string() : it->second;
    }
};

// A parameter as the daemon sent it: a copy of the SPA pod's bytes.
using ParamBytes = std::vector<uint8_t>;

class PipeWireConnection {
public:
    // What a connection is made with, and which device changes it tells (platform/device_changes.h).
    struct Options {
        // A connected socket to the daemon (the camera portal's), taken over and closed by the
        // connection; -1: libpipewire's own lookup of the daemon.
        int fd = -1;
        bool tellCameras = true;      // Video/Source nodes coming and going, default.video.source
        bool tellMicrophones = true;  // Audio/Source nodes (not monitors), default.audio.source
    };
    // Connects to the daemon that libpipewire's own lookup finds (or through options.fd); null when
    // there is none (why says so). Returns once the registry's first view of the graph has arrived;
    // from then on, changes of the graph's cameras and microphones and of their defaults are posted
    // (on the loop's thread), and the daemon's going away posts each kind that had a node.
    static std::shared_ptr<PipeWireConnection> open(const PipeWireLibrary& pw, std::string* why);
    static std::shared_ptr<PipeWireConnection> open(const PipeWireLibrary& pw, std::string* why, Options options);
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // The loop's lock, recursive; held by every caller of PipeWire on a thread other than the loop's.
    class Lock {
    public:
        explicit Lock(const PipeWireConnection& c) : c_(c) { c_.pw_.thread_loop_lock(c_.loop_); }
        ~Lock() { c_.pw_.thread_loop_unlock(c_.loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        const PipeWireConnection& c_;
    };

    const PipeWireLibrary& pw() const { return pw_; }
    pw_core* core() const { return core_; }
    pw_thread_loop* threadLoop() const { return loop_; }
    bool inLoopThread() const { return pw_.thread_loop_in_thread(loop_); }
    // False once the daemon has gone (or the connection failed); a new connection is then needed.
    bool alive() const { return alive_.load(); }

    // Brings the graph view up to date with the daemon: what the daemon had when the call was made is
    // in the view when it returns. Any thread but the loop's.
    void refresh();
    // Nodes of the media class, in the order they appeared (by serial). Their properties are the
    // registry's, joined by the node's own once it was bound (enumNodeParams binds it).
    std::vector<GraphNode> nodes(const std::string& mediaClass) const;
    std::optional<GraphNode> nodeBySerial(uint64_t serial) const;
    // The `name` of a JSON value of the `default` metadata (for example default.video.source); empty
    // when unset.
    std::string defaultName(const std::string& key) const;
    // The graph's rate: the `settings` metadata's clock.force-rate, else its clock.rate, else the
    // daemon's default.clock.rate; 0 when none is known.
    uint32_t graphRate() const;
    // The output (or input) ports of a node as the registry has them, in the node's port order.
    std::vector<GraphNode> ports(uint32_t nodeId, bool output) const;
    // Whether a session manager (WirePlumber, pipewire-media-session) is a client of the daemon: it
    // configures the ports of nodes and links streams that ask for it.
    bool hasSessionManager() const;

    // The parameters of the given id of a node (or of the node's output ports, outputPorts), as the
    // daemon reports them now. Empty on timeout or when the node has gone. Any thread but the loop's.
    std::vector<ParamBytes> enumNodeParams(uint64_t serial, uint32_t paramId, bool outputPorts = false);
    // All the properties of a device object (a node's device.id), bound on first use; empty when there
    // is no such device. Any thread but the loop's.
    Properties deviceProperties(uint32_t deviceId);
    // Sets a node parameter and waits until the daemon has passed it on (with wait false: does not
    // wait). False when the node has gone.
    bool setNodeParam(uint64_t serial, uint32_t paramId, const ParamBytes& param, bool wait = true);

    // Asks the daemon to suspend a node once no link uses it (it then lets go of its ports' formats
    // and buffers), waiting at most waitMilliseconds for its links to go; does not wait for the
    // suspend itself. False, with nothing sent, when the node has gone or a link still uses it. Any
    // thread but the loop's.
    bool suspendIdleNode(uint64_t serial, int waitMilliseconds);
    // Waits, holding the Lock, until the daemon has handled everything sent before, or the timeout.
    bool roundTrip(int timeoutMilliseconds);
    // Waits, holding the Lock, until done() is true, the daemon has gone, or the timeout has passed.
    bool waitFor(const std::function<bool()>& done, int timeoutMilliseconds);
    // Wakes waitFor; under the Lock or on the loop's thread.
    void signal() const { pw_.thread_loop_signal(loop_, false); }

    using Token = uint64_t;
    // Calls removed (on the loop thread, under the lock) when the node goes from the graph, or the
    // daemon goes. Called at most once.
    Token watchNode(uint64_t serial, std::function<void()> removed);
    void unwatch(Token token);

private:
    explicit PipeWireConnection(const PipeWireLibrary& pw);
    struct Global;
    struct Impl;

    void onGlobal(uint32_t id, const char* type, const spa_dict* props);
    void onGlobalRemove(uint32_t id);
    void onDone(uint32_t id, int seq);
    void onError(uint32_t id, int seq, int res, const char* message);
    void onMetadataProperty(const char* key, const char* value);
    void died();
    // The change a node of these properties makes when it comes or goes, if it is told; 0 for none.
    int32_t changeOf(const Properties& properties) const;
    void tell(int32_t change) const;

    const PipeWireLibrary& pw_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> alive_{true};
    Options options_;
    std::atomic<bool> ready_{false};  // the first view has arrived: later globals are changes
    mutable std::mutex mutex_;  // the graph view, read from any thread
    std::map<uint32_t, std::shared_ptr<Global>> globals_;
    std::map<std::string, std::string> defaults_;
    int syncSeq_ = 0;
    int doneSeq_ = -1;
    struct Watch {
        uint64_t serial;
        std::function<void()> removed;
    };
    std::map<Token, Watch> watches_;
    Token nextToken_ = 1;
};

}  // namespace lumvex::platform::pipewire
