#include "console.h"

#include <cstring>

#include <unistd.h>

#include <cstdarg>
#include <vector>

#include "lumvex.h"

namespace lumvex::tools {
namespace {

std::string formatted(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    return std::string(text.data(), static_cast<size_t>(length));
}

}  // namespace

Console& Console::instance() {
    // Never destroyed: the library may log from its own threads until the process ends.
    static Console* console = new Console;
    return *console;
}

Console::Console() : stdoutTerminal_(isatty(STDOUT_FILENO) == 1), stderrTerminal_(isatty(STDERR_FILENO) == 1) {}

void Console::endProgressLocked() {
    if (!progressOpen_) return;
    std::fputc('\n', stderr);
    progressOpen_ = false;
}

void Console::write(std::FILE* stream, const std::string& text) {
    std::lock_guard lock(mutex_);
    // Only text bound for the progress line's terminal breaks it off.
    if (stream == stderr || stdoutTerminal_) endProgressLocked();
    liveLines_ = 0;
    std::fputs(text.c_str(), stream);
    // Standard output may be a buffered pipe; flushing keeps both streams in order on a terminal.
    std::fflush(stream);
}

void Console::print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = formatted(format, arguments);
    va_end(arguments);
    write(stdout, text);
}

void Console::error(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = formatted(format, arguments);
    va_end(arguments);
    write(stderr, text);
}

void Console::progress(const std::string& text) {
    if (!stderrTerminal_) return;
    std::lock_guard lock(mutex_);
    // Back to the start of the line, the new text, then erase what is left of the old one.
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    std::fflush(stderr);
    progressOpen_ = true;
}

void Console::endProgress() {
    std::lock_guard lock(mutex_);
    endProgressLocked();
}

void Console::live(const std::string& text, int lines) {
    std::lock_guard lock(mutex_);
    if (stdoutTerminal_) endProgressLocked();
    if (stdoutTerminal_ && liveLines_ > 0) std::printf("\x1b[%dA", liveLines_);
    if (stdoutTerminal_) {
        // Each line erases what is left of the line it replaces.
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::printf("%.*s\x1b[K\n", static_cast<int>(end - start), text.c_str() + start);
            start = end + 1;
        }
        liveLines_ = lines;
    } else {
        std::fputs(text.c_str(), stdout);
        liveLines_ = 0;
    }
    std::fflush(stdout);
}

void Console::logLine(void* context, const char* line) {
    auto* console = static_cast<Console*>(context);
    {
        std::lock_guard lock(console->mutex_);
        if (console->muted_) return;
        if (!console->progressShown_ && std::strncmp(line, "Lumvex Error", 12) != 0) return;
    }
    console->write(stderr, std::string(line) + "\n");
}

void Console::routeLibraryLog() { LXSetLogHandler(logLine, this); }

void Console::showLibraryProgress(bool shown) {
    std::lock_guard lock(mutex_);
    progressShown_ = shown;
}

void Console::muteLibraryLog(bool muted) {
    std::lock_guard lock(mutex_);
    muted_ = muted;
}

}  // namespace lumvex::tools
