/*
 * Holds one connection to the PipeWire daemon and mirrors its registry in a map of globals that
 * other threads can query. Events arrive on the thread loop, where the handlers update the map,
 * the default device names and the clock settings, then post device changes and run node watches.
 * Calls that talk to the daemon take the loop lock, send a request and wait for a round trip. The
 * mutex guards the mirrored data alone, so plain lookups need no loop lock, and it is released
 * before notices or watch callbacks run. A lost daemon clears the alive flag once and for good.
 */
#include "platform/pipewire/pipewire_connection.h"

#include "platform/device_changes.h"

#include <pipewire/device.h>
#include <pipewire/extensions/metadata.h>
#include <spa/utils/result.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumvex::platform::pipewire {
namespace {

// Bounds each of the two round trips in open separately, so a daemon that answers the first late
// and the second not at all can hold the caller for nearly 4 seconds.
constexpr int kConnectTimeoutMilliseconds = 2000;
// Running out of this time is no error for parameter and property reads: they return what has
// arrived so far.
constexpr int kRoundTripMilliseconds = 2000;

// 0 stands for "no serial", whether the dictionary is null, the key is absent or the text does not
// start with a number.
uint64_t parseSerial(const spa_dict* props) {
    const char* s = props != nullptr ? spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL) : nullptr;
    return s != nullptr ? std::strtoull(s, nullptr, 10) : 0;
}

// The "name" string of a small JSON object such as {"name":"v4l2_input.pci-0000_00_14.0"}.
std::string jsonName(const char* json) {
    // A text search rather than a JSON parser: a null value, a missing key or a value without
    // quotes ends in an empty name.
    if (json == nullptr) return {};
    const char* key = std::strstr(json, "\"name\"");
    if (key == nullptr) return {};
    // The key with its two quotes is 6 characters long, so the search for the colon starts just
    // behind it. For {"name":"cam0"} the colon found is the one before "cam0", and the next quote
    // opens the value.
    const char* colon = std::strchr(key + 6, ':');
    if (colon == nullptr) return {};
    const char* open = std::strchr(colon, '"');
    if (open == nullptr) return {};
    std::string name;
    for (const char* p = open + 1; *p != '\0' && *p != '"'; ++p) {
        // Drops the backslash and keeps the character behind it, so an escaped quote becomes part
        // of the name instead of ending it: a\"b gives a"b.
        if (*p == '\\' && p[1] != '\0') ++p;
        name.push_back(*p);
    }
    return name;
}

}  // namespace

// One registry object. It is shared, because a call waiting for a round trip gives up the loop
// lock meanwhile: onGlobalRemove may then take the object out of the map, and the call's own
// reference keeps it valid.
struct PipeWireConnection::Global {
    // Listener callbacks receive just the Global as their data and reach the connection's mutex
    // through this.
    PipeWireConnection* owner = nullptr;
    uint32_t id = 0;
    // The daemon hands out ids again once an object has gone, but not serials, so lookups that
    // must keep meaning the same node go by serial.
    uint64_t serial = 0;
    std::string type;
    Properties properties;
    // Null until a call first needs the object bound, and null again once the object has gone.
    // Callers must check it after each wait.
    pw_proxy* proxy = nullptr;
    spa_hook objectListener{};
    // The parameters each enumNodeParams call under way is collecting, by the sequence number of its
    // request: calls from several threads interleave while each waits for its round trip.
    std::map<int, std::vector<ParamBytes>> collecting;
};

// Keeps the daemon handles and their hooks. A hook is linked into its proxy's listener list by
// address, so it must stay in place until that proxy is destroyed.
struct PipeWireConnection::Impl {
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    spa_hook coreListener{};
    // The metadata object named "default"; its values end up in defaults_.
    pw_proxy* metadata = nullptr;
    spa_hook metadataListener{};
    // The daemon's `settings` metadata (clock.rate, clock.force-rate, ...) and its core's properties
    // (default.clock.rate, ...), guarded by the connection's mutex.
    pw_proxy* settings = nullptr;
    spa_hook settingsListener{};
    // Raw text as the daemon sent it; graphRate turns it into numbers when asked.
    std::map<std::string, std::string> settingValues;
    Properties coreProperties;
};

// Connects nothing. The loop, context and core are filled in by open, and the destructor copes
// with those that are still null.
PipeWireConnection::PipeWireConnection(const PipeWireLibrary& pw) : pw_(pw), impl_(std::make_unique<Impl>()) {}

std::shared_ptr<PipeWireConnection> PipeWireConnection::open(const PipeWireLibrary& pw, std::string* why) {
    return open(pw, why, Options{});
}

// Builds the connection step by step; on failure it sets *why and returns null, and the destructor
// of the half-built object releases whatever exists by then. A descriptor in the options is used
// up in either case, so the caller must not close it.
std::shared_ptr<PipeWireConnection> PipeWireConnection::open(const PipeWireLibrary& pw, std::string* why,
                                                             Options options) {
    std::shared_ptr<PipeWireConnection> c(new PipeWireConnection(pw));
    c->options_ = options;
    c->loop_ = pw.thread_loop_new("lumvex-pipewire", nullptr);
    if (c->loop_ == nullptr) {
        *why = "PipeWire thread loop could not be made";
        // The core has not taken the descriptor yet, so it has to be closed here or it would leak.
        if (options.fd >= 0) close(options.fd);
        return nullptr;
    }
    // Made before the loop thread starts, so no lock is needed up to this point.
    c->context_ = pw.context_new(pw.thread_loop_get_loop(c->loop_), nullptr, 0);
    if (c->context_ == nullptr || pw.thread_loop_start(c->loop_) < 0) {
        *why = "PipeWire context could not be made";
        if (options.fd >= 0) close(options.fd);
        return nullptr;
    }
    // Declared after c, so an early return releases the loop lock before c's destructor runs. That
    // destructor joins the loop thread, which could not finish while the lock was held here.
    Lock lock(*c);
    // A descriptor is the core's from here on, whether or not the connection works.
    c->core_ = options.fd >= 0 ? pw.context_connect_fd(c->context_, options.fd, nullptr, 0)
                               : pw.context_connect(c->context_, nullptr, 0);
    if (c->core_ == nullptr) {
        *why = "no PipeWire daemon";
        c->alive_ = false;
        return nullptr;
    }
    // Static because PipeWire keeps a pointer to the table rather than a copy; it has to outlive
    // every listener. The same goes for the other event tables below.
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = [](void* data, uint32_t id, int seq) { static_cast<PipeWireConnection*>(data)->onDone(id, seq); };
        e.info = [](void* data, const pw_core_info* info) {
            auto* self = static_cast<PipeWireConnection*>(data);
            if (info == nullptr || info->props == nullptr) return;
            // This runs on the loop thread while graphRate may be reading the same map on another
            // one.
            std::lock_guard guard(self->mutex_);
            const spa_dict_item* item;
            spa_dict_for_each(item, info->props) {
                if (item->key != nullptr && item->value != nullptr) self->impl_->coreProperties[item->key] = item->value;
            }
        };
        e.error = [](void* data, uint32_t id, int seq, int res, const char* message) {
            static_cast<PipeWireConnection*>(data)->onError(id, seq, res, message);
        };
        return e;
    }();
    // Still under the loop lock, so the loop cannot dispatch an event before its listener is in
    // place.
    pw_core_add_listener(c->core_, &c->impl_->coreListener, &coreEvents, c.get());
    c->impl_->registry = pw_core_get_registry(c->core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
            static_cast<PipeWireConnection*>(data)->onGlobal(id, type, props);
        };
        e.global_remove = [](void* data, uint32_t id) { static_cast<PipeWireConnection*>(data)->onGlobalRemove(id); };
        return e;
    }();
    pw_registry_add_listener(c->impl_->registry, &c->impl_->registryListener, &registryEvents, c.get());
    // The first round trip brings the globals; the second, what the default metadata holds.
    if (!c->roundTrip(kConnectTimeoutMilliseconds) || !c->roundTrip(kConnectTimeoutMilliseconds)) {
        *why = c->alive() ? "the PipeWire daemon does not answer" : "no PipeWire daemon";
        c->alive_ = false;
        return nullptr;
    }
    // Set last: until here the handlers fill the maps without posting anything, so the devices
    // found on connecting are not announced as newly plugged in.
    c->ready_ = true;
    return c;
}

// The order matters: proxies go first, under the loop lock because the loop is still running, then
// the loop stops, then the core and context go, and the loop they ran on goes last.
PipeWireConnection::~PipeWireConnection() {
    if (loop_ == nullptr) return;
    {
        Lock lock(*this);
        for (auto& [id, global] : globals_) {
            if (global->proxy != nullptr) pw_.proxy_destroy(global->proxy);
            global->proxy = nullptr;
        }
        if (impl_->metadata != nullptr) pw_.proxy_destroy(impl_->metadata);
        if (impl_->settings != nullptr) pw_.proxy_destroy(impl_->settings);
        if (impl_->registry != nullptr) pw_.proxy_destroy(reinterpret_cast<pw_proxy*>(impl_->registry));
    }
    // Outside the lock's scope, since stopping joins the loop thread and that thread needs the
    // lock to finish.
    pw_.thread_loop_stop(loop_);
    if (core_ != nullptr) pw_.core_disconnect(core_);
    if (context_ != nullptr) pw_.context_destroy(context_);
    pw_.thread_loop_destroy(loop_);
}

// Runs on the loop thread for each object the daemon announces: copies it, binds it if it is one
// of the two metadata objects in use, stores it and then posts the change.
void PipeWireConnection::onGlobal(uint32_t id, const char* type, const spa_dict* props) {
    auto global = std::make_shared<Global>();
    global->owner = this;
    global->id = id;
    global->serial = parseSerial(props);
    global->type = type != nullptr ? type : "";
    if (props != nullptr) {
        const spa_dict_item* item;
        spa_dict_for_each(item, props) {
            // Copied as strings, because the dictionary is valid during the callback only.
            if (item->key != nullptr && item->value != nullptr) global->properties[item->key] = item->value;
        }
    }
    // Metadata objects share one type and differ by their name property. The null check keeps the
    // first one bound if a second of the same name appears.
    if (global->type == PW_TYPE_INTERFACE_Metadata && impl_->metadata == nullptr) {
        auto it = global->properties.find(PW_KEY_METADATA_NAME);
        if (it != global->properties.end() && it->second == "default") {
            impl_->metadata = static_cast<pw_proxy*>(
                pw_registry_bind(impl_->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            static const pw_metadata_events metadataEvents = [] {
                pw_metadata_events e{};
                e.version = PW_VERSION_METADATA_EVENTS;
                e.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) {
                    // Values that hold for the whole graph are set on the core as subject; those
                    // set on single nodes are ignored.
                    if (subject == PW_ID_CORE) static_cast<PipeWireConnection*>(data)->onMetadataProperty(key, value);
                    return 0;
                };
                return e;
            }();
            if (impl_->metadata != nullptr) {
                pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(impl_->metadata), &impl_->metadataListener,
                                         &metadataEvents, this);
            }
        }
    }
    if (global->type == PW_TYPE_INTERFACE_Metadata && impl_->settings == nullptr) {
        auto it = global->properties.find(PW_KEY_METADATA_NAME);
        if (it != global->properties.end() && it->second == "settings") {
            impl_->settings = static_cast<pw_proxy*>(
                pw_registry_bind(impl_->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            static const pw_metadata_events settingsEvents = [] {
                pw_metadata_events e{};
                e.version = PW_VERSION_METADATA_EVENTS;
                e.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) {
                    auto* self = static_cast<PipeWireConnection*>(data);
                    if (subject != PW_ID_CORE) return 0;
                    std::lock_guard guard(self->mutex_);
                    auto& values = self->impl_->settingValues;
                    // A null key clears all values of the subject, and a null value removes that
                    // one key.
                    if (key == nullptr) {
                        values.clear();
                    } else if (value == nullptr) {
                        values.erase(key);
                    } else {
                        values[key] = value;
                    }
                    return 0;
                };
                return e;
            }();
            if (impl_->settings != nullptr) {
                pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(impl_->settings), &impl_->settingsListener,
                                         &settingsEvents, this);
            }
        }
    }
    // Worked out before the record is moved into the map, which leaves the local pointer null.
    const int32_t change = global->type == PW_TYPE_INTERFACE_Node ? changeOf(global->properties) : 0;
    {
        std::lock_guard guard(mutex_);
        globals_[id] = std::move(global);
    }
    // Posted after the record is stored and the mutex released, so a listener that lists the nodes
    // in response can take the mutex and finds the new one.
    if (change != 0 && ready_) tell(change);
}

// Tells which device list a node belongs to, with 0 for none or for a kind the options leave out.
// Arrival, removal and the daemon's death all ask here, so they agree on what counts as a device.
int32_t PipeWireConnection::changeOf(const Properties& properties) const {
    auto get = [&](const char* key) {
        auto it = properties.find(key);
        return it == properties.end() ? std::string() : it->second;
    };
    const std::string mediaClass = get(PW_KEY_MEDIA_CLASS);
    if (mediaClass == "Video/Source") return options_.tellCameras ? int32_t(DeviceChange::Cameras) : 0;
    // A source that merely repeats what an output plays is not a microphone. It is recognised by
    // stream.monitor being "true" or by the device class "monitor".
    if ((mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual") && get(PW_KEY_STREAM_MONITOR) != "true" &&
        get(PW_KEY_DEVICE_CLASS) != "monitor") {
        return options_.tellMicrophones ? int32_t(DeviceChange::Microphones) : 0;
    }
    return 0;
}

void PipeWireConnection::tell(int32_t change) const { postDeviceChange(static_cast<DeviceChange>(change)); }

// Takes the object out of the map first, so that whoever is woken or called afterwards no longer
// finds it, then drops its proxy, wakes waiters, posts the change and runs the watches.
void PipeWireConnection::onGlobalRemove(uint32_t id) {
    std::vector<std::function<void()>> removed;
    std::shared_ptr<Global> global;
    {
        std::lock_guard guard(mutex_);
        auto it = globals_.find(id);
        if (it == globals_.end()) return;
        global = std::move(it->second);
        globals_.erase(it);
        for (auto w = watches_.begin(); w != watches_.end();) {
            // Callbacks are moved out and run once the mutex is free, so they may call watchNode
            // or unwatch themselves. Erasing the watch makes it fire once.
            if (w->second.serial == global->serial) {
                removed.push_back(std::move(w->second.removed));
                w = watches_.erase(w);
            } else {
                ++w;
            }
        }
    }
    if (global->proxy != nullptr) pw_.proxy_destroy(global->proxy);
    // Tells a call that still holds this object after its wait that the proxy can no longer be
    // used.
    global->proxy = nullptr;
    // Someone may be waiting for it to go (suspendIdleNode).
    signal();
    // After the daemon's death the loss has already been posted by died, so nothing more is told
    // then.
    if (global->type == PW_TYPE_INTERFACE_Node && ready_ && alive()) {
        if (const int32_t change = changeOf(global->properties)) tell(change);
    }
    // With the proxy back to null, onGlobal can bind a "default" object that appears later. Its
    // values are dropped with it, since nobody would update them.
    if (impl_->metadata != nullptr && global->type == PW_TYPE_INTERFACE_Metadata &&
        global->properties[PW_KEY_METADATA_NAME] == "default") {
        pw_.proxy_destroy(impl_->metadata);
        impl_->metadata = nullptr;
        std::lock_guard guard(mutex_);
        defaults_.clear();
    }
    if (impl_->settings != nullptr && global->type == PW_TYPE_INTERFACE_Metadata &&
        global->properties[PW_KEY_METADATA_NAME] == "settings") {
        pw_.proxy_destroy(impl_->settings);
        impl_->settings = nullptr;
        std::lock_guard guard(mutex_);
        impl_->settingValues.clear();
    }
    for (auto& callback : removed) callback();
    signal();
}

void PipeWireConnection::onDone(uint32_t id, int seq) {
    if (id != PW_ID_CORE) return;
    // Keeps just the latest number, which is enough because roundTrip waits for its own number or
    // a higher one.
    doneSeq_ = seq;
    signal();
}

void PipeWireConnection::onError(uint32_t id, int, int res, const char*) {
    // The core's own broken pipe is the daemon going away; errors of other objects reach their proxies.
    if (id == PW_ID_CORE && res == -EPIPE) died();
}

// Compares the names before and after the update, so that a notice goes out only when the default
// really differs. Setting the same name again posts nothing.
void PipeWireConnection::onMetadataProperty(const char* key, const char* value) {
    std::map<std::string, std::string> before, after;
    {
        std::lock_guard guard(mutex_);
        before = defaults_;
        if (key == nullptr) {
            defaults_.clear();
        } else if (value == nullptr) {
            defaults_.erase(key);
        } else {
            defaults_[key] = jsonName(value);
        }
        after = defaults_;
    }
    // During open the first values are stored without notice.
    if (!ready_) return;
    // A missing entry counts as an empty name, so going from absent to "cam0" is a change, while
    // going from absent to empty is not.
    auto changed = [&](const char* k) {
        auto b = before.find(k), a = after.find(k);
        return (b == before.end() ? std::string() : b->second) != (a == after.end() ? std::string() : a->second);
    };
    if (options_.tellCameras && changed("default.video.source")) tell(int32_t(DeviceChange::DefaultCamera));
    if (options_.tellMicrophones && changed("default.audio.source")) tell(int32_t(DeviceChange::DefaultMicrophone));
}

void PipeWireConnection::died() {
    // The exchange lets the first call through and stops later ones, so watches and notices are
    // not repeated when more errors follow.
    if (!alive_.exchange(false)) return;
    std::vector<std::function<void()>> removed;
    bool cameras = false, microphones = false;
    {
        std::lock_guard guard(mutex_);
        for (auto& [token, watch] : watches_) removed.push_back(std::move(watch.removed));
        watches_.clear();
        for (const auto& [id, global] : globals_) {
            if (global->type != PW_TYPE_INTERFACE_Node) continue;
            const int32_t change = changeOf(global->properties);
            // Collected as flags, so three cameras lost together give one notice rather than
            // three.
            cameras |= change == int32_t(DeviceChange::Cameras);
            microphones |= change == int32_t(DeviceChange::Microphones);
        }
    }
    for (auto& callback : removed) callback();
    // The daemon's devices are gone for this process until a discovery connects again.
    if (ready_ && cameras) tell(int32_t(DeviceChange::Cameras));
    if (ready_ && microphones) tell(int32_t(DeviceChange::Microphones));
    // Wakes calls in waitFor, which then see the connection dead and return at once instead of
    // running into their timeout.
    signal();
}

// The daemon sends pending registry events before it answers the sync, so after a successful round
// trip the map is up to date. A timeout is not reported; the map then stays as far as it got.
void PipeWireConnection::refresh() {
    Lock lock(*this);
    roundTrip(kRoundTripMilliseconds);
}

// Returns copies, which stay valid whatever happens to the nodes later. The media class must match
// in full.
std::vector<GraphNode> PipeWireConnection::nodes(const std::string& mediaClass) const {
    std::vector<GraphNode> found;
    std::lock_guard guard(mutex_);
    for (const auto& [id, global] : globals_) {
        if (global->type != PW_TYPE_INTERFACE_Node) continue;
        auto it = global->properties.find(PW_KEY_MEDIA_CLASS);
        if (it == global->properties.end() || it->second != mediaClass) continue;
        found.push_back({global->id, global->serial, global->properties});
    }
    // Serials grow as objects are made, so this puts the oldest node first, whatever ids were
    // reused.
    std::sort(found.begin(), found.end(), [](const GraphNode& a, const GraphNode& b) { return a.serial < b.serial; });
    return found;
}

std::optional<GraphNode> PipeWireConnection::nodeBySerial(uint64_t serial) const {
    std::lock_guard guard(mutex_);
    for (const auto& [id, global] : globals_) {
        if (global->serial == serial && global->type == PW_TYPE_INTERFACE_Node) {
            return GraphNode{global->id, global->serial, global->properties};
        }
    }
    return std::nullopt;
}

// Empty both when the key was never set and when its value held no name.
std::string PipeWireConnection::defaultName(const std::string& key) const {
    std::lock_guard guard(mutex_);
    auto it = defaults_.find(key);
    return it == defaults_.end() ? std::string() : it->second;
}

// Takes the first usable rate in order of precedence: the forced one, the configured one, then the
// core's default. With clock.force-rate "0", meaning not forced, and clock.rate "48000", the
// result is 48000; 0 means that no rate is known.
uint32_t PipeWireConnection::graphRate() const {
    const auto number = [](const std::string& text) -> uint32_t {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text.c_str(), &end, 10);
        // The whole text must be a number of at most 1000000: "48000" gives 48000, while "48000
        // Hz" stops at the space and gives 0, as does "2000000".
        return !text.empty() && end != nullptr && *end == '\0' && value <= 1'000'000 ? static_cast<uint32_t>(value) : 0;
    };
    std::lock_guard guard(mutex_);
    const auto& settings = impl_->settingValues;
    for (const char* key : {"clock.force-rate", "clock.rate"}) {
        auto it = settings.find(key);
        if (it != settings.end() && number(it->second) > 0) return number(it->second);
    }
    auto it = impl_->coreProperties.find("default.clock.rate");
    return it != impl_->coreProperties.end() ? number(it->second) : 0;
}

std::vector<GraphNode> PipeWireConnection::ports(uint32_t nodeId, bool output) const {
    // Registry properties are text, so the node id is compared as decimal text too.
    const std::string node = std::to_string(nodeId);
    std::vector<GraphNode> found;
    std::lock_guard guard(mutex_);
    for (const auto& [id, global] : globals_) {
        if (global->type != PW_TYPE_INTERFACE_Port) continue;
        auto n = global->properties.find(PW_KEY_NODE_ID);
        auto d = global->properties.find(PW_KEY_PORT_DIRECTION);
        if (n == global->properties.end() || n->second != node || d == global->properties.end() ||
            d->second != (output ? "out" : "in")) {
            continue;
        }
        found.push_back({global->id, global->serial, global->properties});
    }
    // In the order the node made them: its own port ids.
    auto portId = [](const GraphNode& port) { return std::strtoul(port.property(PW_KEY_PORT_ID).c_str(), nullptr, 10); };
    // Compared as numbers, because as text port "10" would come before port "9". Equal ids keep
    // the order of the map.
    std::stable_sort(found.begin(), found.end(),
                     [&](const GraphNode& a, const GraphNode& b) { return portId(a) < portId(b); });
    return found;
}

// Goes by the application name of the connected clients, so a session manager under another name
// is not recognised.
bool PipeWireConnection::hasSessionManager() const {
    std::lock_guard guard(mutex_);
    for (const auto& [id, global] : globals_) {
        if (global->type != PW_TYPE_INTERFACE_Client) continue;
        auto it = global->properties.find(PW_KEY_APP_NAME);
        if (it == global->properties.end()) continue;
        if (it->second == "WirePlumber" || it->second == "pipewire-media-session") return true;
    }
    return false;
}

// The caller must hold the loop lock. Waiting releases it so that the loop thread can handle
// events, and each signal has the condition tested again; it must therefore read state afresh and
// not rely on what was true before.
bool PipeWireConnection::waitFor(const std::function<bool()>& done, int timeoutMilliseconds) {
    timespec deadline{};
    // One fixed deadline for all passes, so frequent signals cannot stretch the wait. The product
    // is in nanoseconds and needs 64 bits: 3000 ms is 3000000000, more than an int holds.
    pw_.thread_loop_get_time(loop_, &deadline, int64_t{timeoutMilliseconds} * 1000000);
    while (!done()) {
        // Tested after the condition, so a result that arrived just before the daemon died still
        // counts.
        if (!alive()) return false;
        const int res = pw_.thread_loop_timed_wait_full(loop_, &deadline);
        // Accepts the timeout code with either sign, and tests the condition once more in case it
        // came true right at the deadline.
        if (res == -ETIMEDOUT || res == ETIMEDOUT) return done();
    }
    return true;
}

// The daemon handles requests in order, so its answer to this sync shows that it has dealt with
// everything sent earlier. Needs the loop lock, as waitFor does.
bool PipeWireConnection::roundTrip(int timeoutMilliseconds) {
    if (!alive()) return false;
    const int seq = pw_core_sync(core_, PW_ID_CORE, ++syncSeq_);
    // At least, not equal: another thread's later sync may be answered before this one wakes, and
    // that answer covers this one too.
    return waitFor([&] { return doneSeq_ >= seq; }, timeoutMilliseconds);
}

// Collects one kind of parameter from a node, or from each of its output ports, as separate pod
// copies. An unknown serial or a dead connection gives an empty list, and so does a node without
// such parameters.
std::vector<ParamBytes> PipeWireConnection::enumNodeParams(uint64_t serial, uint32_t paramId, bool outputPorts) {
    Lock lock(*this);
    if (!alive()) return {};
    std::vector<std::shared_ptr<Global>> targets;
    {
        std::lock_guard guard(mutex_);
        std::shared_ptr<Global> node;
        for (const auto& [id, global] : globals_) {
            if (global->serial == serial && global->type == PW_TYPE_INTERFACE_Node) node = global;
        }
        if (!node) return {};
        if (!outputPorts) {
            targets.push_back(node);
        } else {
            const std::string nodeId = std::to_string(node->id);
            for (const auto& [id, global] : globals_) {
                if (global->type != PW_TYPE_INTERFACE_Port) continue;
                auto n = global->properties.find(PW_KEY_NODE_ID);
                auto d = global->properties.find(PW_KEY_PORT_DIRECTION);
                if (n != global->properties.end() && n->second == nodeId && d != global->properties.end() &&
                    d->second == "out") {
                    targets.push_back(global);
                }
            }
        }
    }
    static const pw_node_events nodeEvents = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.param = [](void* data, int seq, uint32_t, uint32_t, uint32_t, const spa_pod* param) {
            auto* global = static_cast<Global*>(data);
            // A number with no slot belongs to a call that has already collected its results, so
            // the late reply is dropped.
            auto it = global->collecting.find(seq);
            if (it == global->collecting.end() || param == nullptr) return;
            const auto* bytes = reinterpret_cast<const uint8_t*>(param);
            // The pod is valid during the callback only. The size covers header and body: a body
            // of 16 bytes with its 8-byte header is copied as 24.
            it->second.emplace_back(bytes, bytes + SPA_POD_SIZE(param));
        };
        // A bound node tells all its properties; the registry only some of them.
        e.info = [](void* data, const pw_node_info* info) {
            auto* global = static_cast<Global*>(data);
            if (info == nullptr || info->props == nullptr) return;
            std::lock_guard guard(global->owner->mutex_);
            const spa_dict_item* item;
            spa_dict_for_each(item, info->props) {
                if (item->key != nullptr && item->value != nullptr) global->properties[item->key] = item->value;
            }
        };
        return e;
    }();
    static const pw_port_events portEvents = [] {
        pw_port_events e{};
        e.version = PW_VERSION_PORT_EVENTS;
        e.param = nodeEvents.param;  // the same shape for ports
        return e;
    }();
    // -1 marks a target that could not be bound; no slot is made for it, so the collecting loop
    // below passes over it.
    std::vector<int> seqs(targets.size(), -1);
    for (size_t t = 0; t < targets.size(); ++t) {
        auto& target = targets[t];
        const bool isNode = target->type == PW_TYPE_INTERFACE_Node;
        // The proxy is kept for later calls, so an object is bound and given its listener once.
        if (target->proxy == nullptr) {
            target->proxy = static_cast<pw_proxy*>(pw_registry_bind(
                impl_->registry, target->id, isNode ? PW_TYPE_INTERFACE_Node : PW_TYPE_INTERFACE_Port,
                isNode ? PW_VERSION_NODE : PW_VERSION_PORT, 0));
            if (target->proxy == nullptr) continue;
            if (isNode) {
                pw_node_add_listener(reinterpret_cast<pw_node*>(target->proxy), &target->objectListener, &nodeEvents,
                                     target.get());
            } else {
                pw_port_add_listener(reinterpret_cast<pw_port*>(target->proxy), &target->objectListener, &portEvents,
                                     target.get());
            }
        }
        // Replies carry the sequence number the call returns.
        if (isNode) {
            seqs[t] = pw_node_enum_params(reinterpret_cast<pw_node*>(target->proxy), 0, paramId, 0, UINT32_MAX, nullptr);
        } else {
            seqs[t] = pw_port_enum_params(reinterpret_cast<pw_port*>(target->proxy), 0, paramId, 0, UINT32_MAX, nullptr);
        }
        // Makes the empty slot before the wait. The loop lock is held until then, so no reply can
        // arrive ahead of it.
        target->collecting[seqs[t]];
    }
    // Bound proxies answer after the daemon has bound them: one round trip covers both.
    roundTrip(kRoundTripMilliseconds);
    std::vector<ParamBytes> params;
    for (size_t t = 0; t < targets.size(); ++t) {
        auto it = targets[t]->collecting.find(seqs[t]);
        if (it == targets[t]->collecting.end()) continue;
        for (auto& p : it->second) params.push_back(std::move(p));
        // Removes the slot even after a timeout, so later replies to this request find nowhere to
        // go and do not pile up.
        targets[t]->collecting.erase(it);
    }
    return params;
}

// The first call binds the device and waits for its full properties; later calls return the
// record, which the listener keeps current. An id that is not a device gives an empty result.
Properties PipeWireConnection::deviceProperties(uint32_t deviceId) {
    Lock lock(*this);
    if (!alive()) return {};
    std::shared_ptr<Global> device;
    {
        std::lock_guard guard(mutex_);
        auto it = globals_.find(deviceId);
        if (it == globals_.end() || it->second->type != PW_TYPE_INTERFACE_Device) return {};
        device = it->second;
    }
    if (device->proxy == nullptr) {
        // A bound device tells all its properties (its bus, its form factor); the registry only some.
        static const pw_device_events deviceEvents = [] {
            pw_device_events e{};
            e.version = PW_VERSION_DEVICE_EVENTS;
            e.info = [](void* data, const pw_device_info* info) {
                auto* global = static_cast<Global*>(data);
                if (info == nullptr || info->props == nullptr) return;
                std::lock_guard guard(global->owner->mutex_);
                const spa_dict_item* item;
                spa_dict_for_each(item, info->props) {
                    if (item->key != nullptr && item->value != nullptr) global->properties[item->key] = item->value;
                }
            };
            return e;
        }();
        device->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(impl_->registry, device->id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, 0));
        if (device->proxy == nullptr) return {};
        pw_device_add_listener(reinterpret_cast<pw_device*>(device->proxy), &device->objectListener, &deviceEvents,
                               device.get());
        // The result is not checked: if no answer comes in time, the properties known from the
        // registry are returned.
        roundTrip(kRoundTripMilliseconds);
    }
    std::lock_guard guard(mutex_);
    return device->properties;
}

// With wait set, true means that the daemon answered the sync sent behind the request, not that
// the node took the value. Without it, true means just that the request was sent.
bool PipeWireConnection::setNodeParam(uint64_t serial, uint32_t paramId, const ParamBytes& param, bool wait) {
    Lock lock(*this);
    if (!alive()) return false;
    std::shared_ptr<Global> node;
    {
        std::lock_guard guard(mutex_);
        for (const auto& [id, global] : globals_) {
            if (global->serial == serial && global->type == PW_TYPE_INTERFACE_Node) node = global;
        }
    }
    if (!node) return false;
    if (node->proxy == nullptr) {
        // Bound through a parameter read first, so that the node's events reach a listener.
        enumNodeParams(serial, SPA_PARAM_PropInfo);
        // Still null when the bind failed or the node went away during the read.
        if (node->proxy == nullptr) return false;
    }
    // The bytes must hold one complete pod, header first, as they are passed on without a check.
    pw_node_set_param(reinterpret_cast<pw_node*>(node->proxy), paramId, 0,
                      reinterpret_cast<const spa_pod*>(param.data()));
    return !wait || roundTrip(kRoundTripMilliseconds);
}

// Waits until no link touches the node, then asks it to suspend. Gives false if links remain after
// the wait, if the node has gone, or if it cannot be bound.
bool PipeWireConnection::suspendIdleNode(uint64_t serial, int waitMilliseconds) {
    Lock lock(*this);
    if (!alive()) return false;
    std::shared_ptr<Global> node;
    auto linked = [&] {
        std::lock_guard guard(mutex_);
        // Looked up afresh on each pass, because the map may have changed while the wait gave up
        // the loop lock.
        node.reset();
        for (const auto& [id, global] : globals_) {
            if (global->serial == serial && global->type == PW_TYPE_INTERFACE_Node) node = global;
        }
        // A vanished node counts as not linked, which ends the wait at once; the check for null
        // behind the wait then turns that into a failure.
        if (!node) return false;
        const std::string nodeId = std::to_string(node->id);
        for (const auto& [id, global] : globals_) {
            if (global->type != PW_TYPE_INTERFACE_Link) continue;
            // A link names the node at either end, so both are compared.
            for (const char* key : {PW_KEY_LINK_OUTPUT_NODE, PW_KEY_LINK_INPUT_NODE}) {
                auto it = global->properties.find(key);
                if (it != global->properties.end() && it->second == nodeId) return true;
            }
        }
        return false;
    };
    if (!waitFor([&] { return !linked(); }, waitMilliseconds) || !node) return false;
    if (node->proxy == nullptr) {
        enumNodeParams(serial, SPA_PARAM_PropInfo);
        if (node->proxy == nullptr) return false;
    }
    // SPA_NODE_COMMAND_INIT spelt out: its compound literal is C, not standard C++.
    const spa_command suspend = {{sizeof(spa_command_body), SPA_TYPE_Object},
                                 {{SPA_TYPE_COMMAND_Node, SPA_NODE_COMMAND_Suspend}}};
    // No round trip after it: the daemon answers a sync sent behind a client node's suspend only late.
    return pw_node_send_command(reinterpret_cast<pw_node*>(node->proxy), &suspend) >= 0;
}

// The callback runs at most once, on the loop thread and without the mutex, when the node is
// removed or the daemon is lost. It must not block, as no other event is handled meanwhile.
PipeWireConnection::Token PipeWireConnection::watchNode(uint64_t serial, std::function<void()> removed) {
    std::lock_guard guard(mutex_);
    Token token = nextToken_++;
    watches_.emplace(token, Watch{serial, std::move(removed)});
    return token;
}

// Harmless for a token whose watch has already fired, since its entry is gone by then.
void PipeWireConnection::unwatch(Token token) {
    std::lock_guard guard(mutex_);
    watches_.erase(token);
}

}  // namespace lumvex::platform::pipewire
