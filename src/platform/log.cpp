/*
 * Sends log lines to a handler set by the host or, without one, to standard error. One
 * process-wide sink behind a mutex holds the handler with its context; logFormat builds its text
 * and passes it to logLine.
 */
#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace lumvex {
namespace {

struct LogSink {
    std::mutex mutex;
    LXLogHandler handler = nullptr;
    void* context = nullptr;
};

LogSink& sink() {
    static LogSink instance;
    return instance;
}

}  // namespace

void logLine(const std::string& line) {
    LogSink& s = sink();
    LXLogHandler handler;
    void* context;
    {
        // The pair is copied under the lock and called after its release, so a handler may itself
        // log or set another handler without deadlock.
        std::lock_guard lock(s.mutex);
        handler = s.handler;
        context = s.context;
    }
    if (handler != nullptr) {
        handler(context, line.c_str());
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void logFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Measures the text first, on a copy, because a pass uses up the argument list.
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line;
    if (size > 0) {
        std::vector<char> buffer(static_cast<size_t>(size) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        line.assign(buffer.data(), static_cast<size_t>(size));
    }
    va_end(args);
    logLine(line);
}

void setLogHandler(LXLogHandler handler, void* context) {
    LogSink& s = sink();
    std::lock_guard lock(s.mutex);
    s.handler = handler;
    s.context = handler != nullptr ? context : nullptr;
}

}  // namespace lumvex
