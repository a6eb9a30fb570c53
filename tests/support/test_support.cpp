/*
 * Collects the library's log lines in a vector that tests can search, and polls conditions against
 * a deadline. The constructor passes the object itself as the handler's context, which receive
 * casts back. Arriving lines and queries share one mutex.
 */
#include "test_support.h"

#include <thread>

#include "lumvex.h"

namespace lumvex::testing {

LogCapture::LogCapture() { LXSetLogHandler(&LogCapture::receive, this); }
// Cleared because the context points at this object; an earlier handler is not restored.
LogCapture::~LogCapture() { LXSetLogHandler(nullptr, nullptr); }

void LogCapture::receive(void* context, const char* line) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

int LogCapture::count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l == line ? 1 : 0;
    return n;
}

int LogCapture::countContaining(const std::string& text) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Checks once more, so a condition met during the last sleep counts.
    return condition();
}

}  // namespace lumvex::testing
