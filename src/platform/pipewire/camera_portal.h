// The desktop's camera portal (org.freedesktop.portal.Camera on the session bus), through which a
// sandboxed app reaches cameras: IsCameraPresent, AccessCamera answered by the Request's Response
// signal, and OpenPipeWireRemote, which hands over a descriptor of a PipeWire connection limited
// to cameras.
//
// Status: authorized or denied once the portal has answered a request in this process; before
// that not determined, or restricted when the portal says there is no camera, or when the portal
// cannot be reached: no session bus, a session bus that does not answer, no camera portal on it
// (each said once in the log, and then kept for the process).
//
// A request runs on a thread of its own ("Lumvex Portal") with a bus connection of its own, so a
// dialog left open blocks nothing else; it waits for the Response signal up to the request timeout
// (kDefaultRequestTimeoutMilliseconds, or LUMVEX_PORTAL_TIMEOUT in milliseconds), then closes the
// request, logs, and answers not granted, leaving the status as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct DBusConnection;

namespace lumvex::platform::pipewire {

struct SessionBusLibrary;

// Made as a shared object: a request's thread keeps it alive until the request is over.
class CameraPortal : public std::enable_shared_from_this<CameraPortal> {
public:
    static constexpr int kDefaultRequestTimeoutMilliseconds = 60000;
    static constexpr int kBusTimeoutMilliseconds = 2000;

    CameraPortal();
    ~CameraPortal();
    CameraPortal(const CameraPortal&) = delete;
    CameraPortal& operator=(const CameraPortal&) = delete;

    // 0 not determined, 1 restricted, 2 denied, 3 authorized. Any thread; a round trip to the portal
    // while not answered.
    int32_t status();
    // Asks the portal; completion(granted) runs once, later, on the request's thread.
    void request(std::function<void(bool)> completion);
    // A descriptor of a new PipeWire connection (the caller's to close), or -1 with why.
    int openPipeWireRemote(std::string* why);

private:
    enum class Reach { Unknown, Reachable, Unreachable };
    // A new private connection to the session bus, registered on it; null with why.
    DBusConnection* connect(std::string* why);
    // The connection for status reads and OpenPipeWireRemote, under mutex_; null when unreachable.
    DBusConnection* checks();
    void unreachable(const std::string& why);
    void runRequest(const std::function<void(bool)>& completion);

    const SessionBusLibrary* bus_ = nullptr;
    std::string busWhy_;
    std::mutex mutex_;
    DBusConnection* checks_ = nullptr;
    Reach reach_ = Reach::Unknown;
    bool reportedAbsent_ = false;
    std::atomic<int32_t> answer_{0};  // 2 or 3 once the portal has answered
    std::atomic<uint32_t> nextToken_{1};
};

}  // namespace lumvex::platform::pipewire
