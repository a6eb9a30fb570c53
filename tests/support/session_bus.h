// A private session bus and the project's test camera portal (tests/portal/test_portal.py), for
// tests of the camera portal. Both are started by the test in a folder of its own and stopped by
// pid; the machine's own session bus is never touched.
//
//     SessionBus bus;
//     ASSERT_TRUE(bus.start(folder)) << bus.error();      // dbus-daemon --session with a temp config
//     TestPortal portal;
//     ASSERT_TRUE(portal.start(bus, pipewireSocket, {"--answer", "grant"})) << portal.error();
//     portal.send("answer deny");                          // see test_portal.py for the commands
//     std::string line;
//     portal.waitForLine("response ", &line);
//
// Children are started from the calling thread with setpriv --pdeathsig KILL, as the PipeWire graph's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumvex::testing {

// Starts a child with the given environment additions; stdin and stdout are pipes when asked for.
pid_t spawnChild(const std::vector<std::string>& args, const std::vector<std::string>& environment, int* stdinFd,
                 int* stdoutFd);
// SIGTERM, then SIGKILL after grace; waits for the child. Does nothing for pid <= 0.
void stopChild(pid_t& pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

class SessionBus {
public:
    SessionBus() = default;
    ~SessionBus() { stop(); }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Writes a session configuration listening on folder/bus and starts dbus-daemon on it; waits for
    // its address. False (see error()) on failure.
    bool start(const std::string& folder);
    void stop() { stopChild(pid_); }
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string address_, error_;
};

class TestPortal {
public:
    TestPortal() = default;
    ~TestPortal() { stop(); }
    TestPortal(const TestPortal&) = delete;
    TestPortal& operator=(const TestPortal&) = delete;

    // Starts the test portal on the bus, handing out connections to the PipeWire socket; waits for
    // its "ready" line.
    bool start(const SessionBus& bus, const std::string& pipewireSocket, const std::vector<std::string>& args = {});
    // Sends one command line.
    void send(const std::string& command);
    // Waits for the next unread line that begins with prefix (earlier unread lines of other kinds
    // are kept); false after the timeout.
    bool waitForLine(const std::string& prefix, std::string* line = nullptr,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Every line the portal wrote so far.
    std::vector<std::string> lines() const;
    void stop();
    const std::string& error() const { return error_; }

private:
    void read();

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
    std::string error_;
};

}  // namespace lumvex::testing
