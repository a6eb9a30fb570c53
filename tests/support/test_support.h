// Helpers shared by the test suites: capturing log lines, waiting for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace lumvex::testing {

// Captures every log line the library writes while it lives (through LXSetLogHandler).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Number of captured lines equal to line.
    int count(const std::string& line) const;
    // Number of captured lines that contain text.
    int countContaining(const std::string& text) const;
    void clear();

private:
    static void receive(void* context, const char* line);
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Polls condition until it holds or timeout passes; returns its last value.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace lumvex::testing
