/*
 * Asks the desktop's camera portal over D-Bus whether a camera is present, requests access to it,
 * and fetches the descriptor of its PipeWire remote. The presence check and the remote share one
 * lazily made private connection under mutex_, while an access request runs on a detached thread
 * with a connection of its own, so a dialog left open holds up neither. The user's decision lands
 * in answer_, which the status check then returns without going to the bus. Once the portal has
 * been found unreachable, reach_ stops further attempts on the shared connection.
 */
#include "platform/pipewire/camera_portal.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/device_changes.h"
#include "platform/log.h"
#include "platform/pipewire/session_bus_library.h"

namespace lumvex::platform::pipewire {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kCameraInterface = "org.freedesktop.portal.Camera";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// The session bus's address: the environment's, else the usual socket in the runtime directory.
std::string sessionBusAddress() {
    // A variable that is set but empty counts as unset, here and for the runtime directory.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
        return address;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        const std::string path = std::string(runtime) + "/bus";
        if (access(path.c_str(), F_OK) == 0) return "unix:path=" + path;
    }
    return {};
}

// Only a whole decimal number from 1 to 3600000 is taken: "5000" waits five seconds, while "5s",
// "0" and an overflowing number fall back to the default.
int requestTimeoutMilliseconds() {
    if (const char* text = std::getenv("LUMVEX_PORTAL_TIMEOUT"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != nullptr && *end == '\0' && value > 0 && value <= 3600000) return static_cast<int>(value);
    }
    return CameraPortal::kDefaultRequestTimeoutMilliseconds;
}

// A D-Bus error that libdbus fills and frees.
class BusError {
public:
    // libdbus requires an error to be initialised before a call may fill it; freeing one that was
    // never filled does nothing.
    explicit BusError(const SessionBusLibrary& bus) : bus_(bus) { bus_.error_init(&error_); }
    ~BusError() { bus_.error_free(&error_); }
    DBusError* get() { return &error_; }
    bool set() { return bus_.error_is_set(&error_) != 0; }
    bool is(const char* name) const { return error_.name != nullptr && std::strcmp(error_.name, name) == 0; }
    std::string message() const { return error_.message != nullptr ? error_.message : "unknown error"; }

private:
    const SessionBusLibrary& bus_;
    DBusError error_;
};

// Owns a message.
class Message {
public:
    // Null is accepted, so the result of a call that may fail can be wrapped directly and tested
    // through get().
    Message(const SessionBusLibrary& bus, DBusMessage* m) : bus_(bus), m_(m) {}
    ~Message() {
        if (m_ != nullptr) bus_.message_unref(m_);
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    DBusMessage* get() const { return m_; }

private:
    const SessionBusLibrary& bus_;
    DBusMessage* m_;
};

// Appends an a{sv} holding the given string entries.
void appendStringOptions(const SessionBusLibrary& bus, DBusMessage* message,
                         const std::vector<std::pair<const char*, std::string>>& entries) {
    // Containers nest as array, dict entry, variant, and each is closed before the one around it.
    // With no entries the message still carries an empty a{sv}, which is how openPipeWireRemote
    // passes its options.
    DBusMessageIter args, dict;
    bus.message_iter_init_append(message, &args);
    bus.message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    for (const auto& [key, value] : entries) {
        DBusMessageIter entry, variant;
        bus.message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        // For a string, libdbus takes the address of a char pointer, hence the locals k and v.
        const char* k = key;
        bus.message_iter_append_basic(&entry, DBUS_TYPE_STRING, &k);
        bus.message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
        const char* v = value.c_str();
        bus.message_iter_append_basic(&variant, DBUS_TYPE_STRING, &v);
        bus.message_iter_close_container(&entry, &variant);
        bus.message_iter_close_container(&dict, &entry);
    }
    bus.message_iter_close_container(&args, &dict);
}

// The request object's path that the portal makes for this sender and token.
std::string requestPath(const std::string& uniqueName, const std::string& token) {
    // Drops the leading colon and turns dots into underscores: sender ":1.42" with token
    // "lumvex7_3" gives a path ending in "/request/1_42/lumvex7_3".
    std::string sender = uniqueName.substr(uniqueName.empty() || uniqueName[0] != ':' ? 0 : 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// The portal's answer, as the Response filter sees it.
struct Pending {
    const SessionBusLibrary* bus = nullptr;
    // The predicted request path, followed by the one the portal returned if that differs; a
    // Response on either counts.
    std::vector<std::string> paths;
    bool answered = false;
    // Zero means granted. Starting at 2 makes a Response without a readable code count as a
    // refusal.
    uint32_t response = 2;
};

// Runs only while runRequest dispatches its connection, on that same thread, so Pending needs no
// lock. After the first matching Response, later messages pass through untouched.
DBusHandlerResult onMessage(DBusConnection*, DBusMessage* message, void* data) {
    auto* p = static_cast<Pending*>(data);
    if (p->answered || !p->bus->message_is_signal(message, kRequestInterface, "Response")) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const char* path = p->bus->message_get_path(message);
    bool ours = false;
    for (const auto& candidate : p->paths) ours |= path != nullptr && candidate == path;
    if (!ours) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessageIter args;
    if (p->bus->message_iter_init(message, &args) && p->bus->message_iter_get_arg_type(&args) == DBUS_TYPE_UINT32) {
        dbus_uint32_t code = 2;
        p->bus->message_iter_get_basic(&args, &code);
        p->response = code;
    }
    p->answered = true;
    return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace

// The library lookup writes its failure reason into busWhy_ during initialisation, so busWhy_ has
// to be declared ahead of bus_. When bus_ is null, connect hands that reason on.
CameraPortal::CameraPortal() : bus_(SessionBusLibrary::get(&busWhy_)) {}

CameraPortal::~CameraPortal() {
    if (checks_ != nullptr) {
        // A private connection must be closed before its last reference goes. checks_ is only set
        // through a loaded library, so bus_ is not null here.
        bus_->connection_close(checks_);
        bus_->connection_unref(checks_);
    }
}

namespace {

// Opens and registers a connection, blocking as long as libdbus does; connect therefore runs it on
// a separate thread. Returns null with the reason in *why, having released whatever it opened.
DBusConnection* connectNow(const SessionBusLibrary* bus_, std::string* why) {
    const std::string address = sessionBusAddress();
    if (address.empty()) {
        *why = "no session bus";
        return nullptr;
    }
    BusError error(*bus_);
    // Private, so closing it later cannot cut off other users of libdbus in the host process.
    DBusConnection* connection = bus_->connection_open_private(address.c_str(), error.get());
    if (connection == nullptr) {
        *why = "no session bus";
        return nullptr;
    }
    // Losing the bus must not make libdbus exit the host process.
    bus_->connection_set_exit_on_disconnect(connection, false);
    // Hello by hand, so that a bus that does not answer costs the bus timeout, not libdbus's 25 s.
    Message hello(*bus_, bus_->message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "Hello"));
    DBusMessage* reply = hello.get() == nullptr ? nullptr
                                                : bus_->connection_send_with_reply_and_block(
                                                      connection, hello.get(), CameraPortal::kBusTimeoutMilliseconds, error.get());
    Message answer(*bus_, reply);
    const char* name = nullptr;
    DBusMessageIter args;
    if (reply != nullptr && bus_->message_iter_init(reply, &args) &&
        bus_->message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) {
        bus_->message_iter_get_basic(&args, &name);
    }
    if (name == nullptr) {
        *why = error.is(DBUS_ERROR_NO_REPLY) || error.is(DBUS_ERROR_TIMEOUT) || !error.set()
                   ? "the session bus does not answer"
                   : "no session bus";
        bus_->connection_close(connection);
        bus_->connection_unref(connection);
        return nullptr;
    }
    // Hello sent by hand does not record the name in the connection, and runRequest reads it back
    // to predict the request path. The name points into the reply, so it is handed over while
    // answer still owns that message.
    bus_->bus_set_unique_name(connection, name);
    return connection;
}

}  // namespace

DBusConnection* CameraPortal::connect(std::string* why) {
    if (bus_ == nullptr) {
        *why = busWhy_;
        return nullptr;
    }
    // libdbus waits for the bus's authentication with no timeout: the connection is made on a
    // thread of its own and given up on when the bus does not answer in time (that thread then ends
    // when the bus answers or goes, and closes what it made).
    struct Attempt {
        // Held by both the caller and the detached thread, since either may finish first; the
        // mutex guards every other field.
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false, abandoned = false;
        DBusConnection* connection = nullptr;
        std::string why;
    };
    auto attempt = std::make_shared<Attempt>();
    // Captures the library pointer rather than this, so a thread still waiting on the bus does not
    // depend on the portal object.
    std::thread([attempt, bus = bus_] {
        std::string reason;
        DBusConnection* connection = connectNow(bus, &reason);
        // Taken only after the slow part. Under it exactly one side ends up with the connection:
        // the caller if it still waits, otherwise this thread, which closes it.
        std::lock_guard lock(attempt->mutex);
        if (attempt->abandoned && connection != nullptr) {
            bus->connection_close(connection);
            bus->connection_unref(connection);
            connection = nullptr;
        }
        attempt->connection = connection;
        attempt->why = reason;
        attempt->finished = true;
        attempt->done.notify_all();
    }).detach();
    std::unique_lock lock(attempt->mutex);
    // The extra 500 ms let a Hello that times out report its own reason before this wait gives up.
    if (!attempt->done.wait_for(lock, std::chrono::milliseconds(kBusTimeoutMilliseconds + 500),
                                [&] { return attempt->finished; })) {
        // wait_for returns with the lock held again, so the thread cannot publish a connection
        // between the failed wait and this mark.
        attempt->abandoned = true;
        *why = "the session bus does not answer";
        return nullptr;
    }
    if (attempt->connection == nullptr) *why = attempt->why;
    return attempt->connection;
}

// Final for this object: checks() refuses from then on, so the first reason is the only one
// logged. Called with mutex_ held.
void CameraPortal::unreachable(const std::string& why) {
    if (reach_ == Reach::Unreachable) return;
    reach_ = Reach::Unreachable;
    logFormat("Lumvex: The camera portal is not available (%s): camera access is restricted", why.c_str());
}

// Gives the shared connection, made at first use and kept for later calls. The caller holds mutex_
// for as long as it uses the result.
DBusConnection* CameraPortal::checks() {
    if (reach_ == Reach::Unreachable) return nullptr;
    if (checks_ == nullptr) {
        std::string why;
        checks_ = connect(&why);
        if (checks_ == nullptr) {
            unreachable(why);
            return nullptr;
        }
    }
    return checks_;
}

// Returns 0 when a camera is present but no answer is known yet, 1 when access is restricted (no
// portal or no camera), 2 when it was refused and 3 when it was granted.
int32_t CameraPortal::status() {
    // Read before the lock, so a known answer never waits behind a bus call; zero means there is
    // none yet.
    if (const int32_t answer = answer_.load()) return answer;
    std::lock_guard lock(mutex_);
    DBusConnection* connection = checks();
    if (connection == nullptr) return 1;
    Message get(*bus_, bus_->message_new_method_call(kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get"));
    if (get.get() == nullptr) return 1;
    DBusMessageIter args;
    bus_->message_iter_init_append(get.get(), &args);
    const char* interface = kCameraInterface;
    const char* property = "IsCameraPresent";
    // Properties.Get takes the interface name first, then the property name, and replies with the
    // value wrapped in a variant.
    bus_->message_iter_append_basic(&args, DBUS_TYPE_STRING, &interface);
    bus_->message_iter_append_basic(&args, DBUS_TYPE_STRING, &property);
    BusError error(*bus_);
    Message reply(*bus_, bus_->connection_send_with_reply_and_block(connection, get.get(), kBusTimeoutMilliseconds,
                                                                      error.get()));
    if (reply.get() == nullptr) {
        // Keep the connection only while the portal is worth asking.
        if (error.is(DBUS_ERROR_NO_REPLY) || error.is(DBUS_ERROR_TIMEOUT)) {
            unreachable("the camera portal does not answer");
        } else if (error.is(DBUS_ERROR_DISCONNECTED)) {
            unreachable("no session bus");
        } else {
            unreachable("no camera portal on the session bus");
        }
        return 1;
    }
    reach_ = Reach::Reachable;
    DBusMessageIter variant;
    // libdbus writes a 32-bit dbus_bool_t here, so a plain bool would be too small. A reply of
    // another shape leaves it false, which reads as no camera.
    dbus_bool_t present = false;
    if (bus_->message_iter_init(reply.get(), &args) && bus_->message_iter_get_arg_type(&args) == DBUS_TYPE_VARIANT) {
        bus_->message_iter_recurse(&args, &variant);
        if (bus_->message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) bus_->message_iter_get_basic(&variant, &present);
    }
    if (!present) {
        // Logged once per absence: the flag is cleared when a camera appears, so a later
        // disappearance is reported again. The portal stays reachable and the next call asks anew.
        if (!reportedAbsent_) logLine("Lumvex: The camera portal reports no camera: camera access is restricted");
        reportedAbsent_ = true;
        return 1;
    }
    reportedAbsent_ = false;
    return 0;
}

void CameraPortal::request(std::function<void(bool)> completion) {
    // shared_from_this keeps the portal alive until the request ends, so the object must be owned
    // by a shared_ptr. The completion runs on this new thread, not on the caller's.
    std::thread([self = shared_from_this(), completion = std::move(completion)] {
        // Linux allows 15 characters for a thread name; this one has 13.
        pthread_setname_np(pthread_self(), "Lumvex Portal");
        self->runRequest(completion);
    }).detach();
}

// Calls completion once on each path, with true only for a granted request. An earlier answer does
// not short-circuit it: with status 2 or 3 the portal is asked again.
void CameraPortal::runRequest(const std::function<void(bool)>& completion) {
    // A portal that cannot be reached, or that has no camera, is not asked.
    if (status() == 1) {
        completion(false);
        return;
    }
    std::string why;
    DBusConnection* connection = connect(&why);
    if (connection == nullptr) {
        logFormat("Lumvex Error: The camera portal could not be asked for camera access: %s", why.c_str());
        completion(false);
        return;
    }
    // Process id and counter keep the paths of simultaneous requests apart: process 1234 at
    // counter 5 gives "lumvex1234_5". Only letters, digits and underscores appear, as a D-Bus path
    // element demands.
    const std::string token = "lumvex" + std::to_string(getpid()) + "_" + std::to_string(nextToken_++);
    // Lives on this stack frame while the filter holds its address, so the filter has to be
    // removed before returning.
    Pending pending;
    pending.bus = bus_;
    auto call = [&](DBusMessage* message, BusError& error, int timeout) {
        return bus_->connection_send_with_reply_and_block(connection, message, timeout, error.get());
    };
    auto addMatch = [&](const std::string& path) {
        const std::string rule = "type='signal',interface='" + std::string(kRequestInterface) +
                                 "',member='Response',path='" + path + "'";
        Message m(*bus_, bus_->message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "AddMatch"));
        if (m.get() == nullptr) return false;
        DBusMessageIter args;
        bus_->message_iter_init_append(m.get(), &args);
        const char* r = rule.c_str();
        bus_->message_iter_append_basic(&args, DBUS_TYPE_STRING, &r);
        BusError error(*bus_);
        // Waits for the bus's reply, so the rule is in force before the next call goes out.
        Message reply(*bus_, call(m.get(), error, kBusTimeoutMilliseconds));
        return reply.get() != nullptr;
    };
    bool granted = false;
    bool becameVisible = false;
    bool answered = false;
    const int timeout = requestTimeoutMilliseconds();
    bus_->connection_add_filter(connection, onMessage, &pending, nullptr);
    // The signal may come before AccessCamera's reply: its path is matched before asking.
    const char* uniqueName = bus_->bus_get_unique_name(connection);
    pending.paths.push_back(requestPath(uniqueName != nullptr ? uniqueName : "", token));
    if (!addMatch(pending.paths.back())) {
        why = "the session bus does not answer";
    } else {
        Message access(*bus_, bus_->message_new_method_call(kPortalName, kPortalPath, kCameraInterface, "AccessCamera"));
        BusError error(*bus_);
        DBusMessage* reply = nullptr;
        if (access.get() != nullptr) {
            // The token makes the portal build the request path that was predicted and matched
            // above.
            appendStringOptions(*bus_, access.get(), {{"handle_token", token}});
            reply = call(access.get(), error, kBusTimeoutMilliseconds);
        }
        // Owns the reply, which path below points into.
        Message handle(*bus_, reply);
        DBusMessageIter args;
        const char* path = nullptr;
        if (reply != nullptr && bus_->message_iter_init(reply, &args) &&
            bus_->message_iter_get_arg_type(&args) == DBUS_TYPE_OBJECT_PATH) {
            bus_->message_iter_get_basic(&args, &path);
        }
        if (path == nullptr) {
            why = "AccessCamera failed: " + (error.set() ? error.message() : std::string("no request handle"));
        } else {
            // An older portal may make a path of its own.
            if (pending.paths.front() != path) {
                // Appended last, so paths.back() is the path that Close addresses if the wait runs
                // out.
                pending.paths.emplace_back(path);
                addMatch(path);
            }
            // One fixed deadline for the whole wait: with a timeout of 60000 ms, an unrelated
            // message after 15000 ms leaves at most 45000 ms for the next round instead of
            // starting over.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
            while (!pending.answered) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) break;
                // Handles at most one message per call. A Response that arrived during the
                // blocking AccessCamera call was queued, not dispatched, and reaches the filter
                // here.
                if (!bus_->connection_read_write_dispatch(connection, static_cast<int>(left))) break;  // bus gone
            }
            answered = pending.answered;
            if (answered) {
                granted = pending.response == 0;
                // Compared before answer_ is overwritten, so a repeated grant does not announce
                // the cameras again.
                becameVisible = granted && answer_ != 3;
                // Stored only for a real Response. After a timeout answer_ keeps its value, and a
                // status still undecided goes on asking the portal.
                answer_ = granted ? 3 : 2;
            } else {
                // Dismisses the dialog, if one is still up.
                Message close(*bus_, bus_->message_new_method_call(kPortalName, pending.paths.back().c_str(),
                                                                   kRequestInterface, "Close"));
                if (close.get() != nullptr) {
                    bus_->message_set_no_reply(close.get(), true);
                    bus_->connection_send(connection, close.get(), nullptr);
                    // The connection is closed just below, and a message still in its outgoing
                    // queue would be lost.
                    bus_->connection_flush(connection);
                }
                // An empty reason selects the timeout line below.
                why.clear();
            }
        }
    }
    // Must name the same function and data pair as when it was added, and comes before pending
    // goes out of scope.
    bus_->connection_remove_filter(connection, onMessage, &pending);
    bus_->connection_close(connection);
    bus_->connection_unref(connection);
    if (!answered) {
        if (why.empty()) {
            logFormat("Lumvex Error: The camera portal did not answer the camera request within %d ms", timeout);
        } else {
            logFormat("Lumvex Error: The camera portal could not be asked for camera access: %s", why.c_str());
        }
    }
    // Called after the connection is gone and without mutex_ held, so the host may call back into
    // the portal from it.
    completion(granted);
    // The cameras that discovery could not find until now are there for the host: it hears of them
    // as of cameras plugged in.
    if (becameVisible) postDeviceChange(DeviceChange::Cameras);
}

// Returns a descriptor that the caller must close, or -1 with the reason in *why. Holds mutex_
// throughout, so it and the presence check take turns on the shared connection.
int CameraPortal::openPipeWireRemote(std::string* why) {
    std::lock_guard lock(mutex_);
    DBusConnection* connection = checks();
    if (connection == nullptr) {
        *why = "the camera portal is not available";
        return -1;
    }
    Message open(*bus_, bus_->message_new_method_call(kPortalName, kPortalPath, kCameraInterface, "OpenPipeWireRemote"));
    if (open.get() == nullptr) {
        *why = "out of memory";
        return -1;
    }
    appendStringOptions(*bus_, open.get(), {});
    BusError error(*bus_);
    Message reply(*bus_, bus_->connection_send_with_reply_and_block(connection, open.get(), kBusTimeoutMilliseconds,
                                                                      error.get()));
    DBusMessageIter args;
    int fd = -1;
    if (reply.get() != nullptr && bus_->message_iter_init(reply.get(), &args) &&
        bus_->message_iter_get_arg_type(&args) == DBUS_TYPE_UNIX_FD) {
        bus_->message_iter_get_basic(&args, &fd);  // a descriptor of our own
    }
    // Still -1 when the call failed or the reply held something other than a descriptor; only the
    // first case has a D-Bus error to quote.
    if (fd < 0) *why = error.set() ? error.message() : "the portal gave no descriptor";
    return fd;
}

}  // namespace lumvex::platform::pipewire
