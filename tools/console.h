// What the commands write, in one place: lines on standard output and standard error, a progress
// line that shows only when standard error is a terminal, and a live block (the spectrum's chart)
// redrawn in place only when standard output is a terminal. Cursor and erase codes go to
// terminals only; a pipe or a file gets plain lines.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace lumvex::tools {

class Console {
public:
    static Console& instance();

    bool stdoutIsTerminal() const { return stdoutTerminal_; }
    bool stderrIsTerminal() const { return stderrTerminal_; }

    // Writes text (whole lines) to stream; text bound for the terminal of an open progress line
    // first ends that line with a line break.
    void write(std::FILE* stream, const std::string& text);
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));  // standard output
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));  // standard error

    // Shows text as the progress line (no line break), replacing the previous one; on a terminal
    // standard error only, else nothing.
    void progress(const std::string& text);
    // Ends an open progress line with a line break.
    void endProgress();

    // Draws a block of lines on standard output; on a terminal a block drawn again right after the
    // previous one replaces it. lines is the number of lines in text.
    void live(const std::string& text, int lines);

    // From now on the library's log lines pass through write(stderr), so that they never run into
    // a progress line. Its failure lines ("Lumvex Error: ...") always show; its progress lines
    // ("Lumvex: ...") only once showLibraryProgress(true) (--verbose). While muted none shows.
    void routeLibraryLog();
    void muteLibraryLog(bool muted);
    void showLibraryProgress(bool shown);

private:
    Console();
    void endProgressLocked();
    static void logLine(void* context, const char* line);

    std::mutex mutex_;
    bool stdoutTerminal_;
    bool stderrTerminal_;
    bool progressOpen_ = false;
    int liveLines_ = 0;  // lines of the live block right above the cursor, 0 when something else followed
    bool muted_ = false;
    bool progressShown_ = false;
};

}  // namespace lumvex::tools
