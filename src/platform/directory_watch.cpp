/*
 * Turns inotify events for one directory into handler calls on a private thread. The constructor
 * starts that thread only when both descriptors and the watch were obtained. The thread sleeps in
 * poll on the events and on an eventfd, which the destructor writes to end it before closing
 * either descriptor.
 */
#include "platform/directory_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace lumvex::platform {

DirectoryWatch::DirectoryWatch(const std::string& directory, Handler handler) : handler_(std::move(handler)) {
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || wake_ < 0 || inotify_add_watch(inotify_, directory.c_str(), IN_DELETE | IN_CREATE) < 0) return;
    thread_ = std::thread([this] { run(); });
}

DirectoryWatch::~DirectoryWatch() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof(one));
        thread_.join();
    }
    if (inotify_ >= 0) close(inotify_);
    if (wake_ >= 0) close(wake_);
}

void DirectoryWatch::run() {
    alignas(inotify_event) char events[4096];
    for (;;) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // Checked before the events, so a stop drops entries not yet reported.
        if (fds[0].revents != 0) return;
        if ((fds[1].revents & POLLIN) == 0) continue;
        const ssize_t length = read(inotify_, events, sizeof(events));
        // Records vary in length: a 16-byte header with len 16 moves at by 32.
        for (ssize_t at = 0; length > 0 && at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Events about the directory itself carry no name.
            if (event->len == 0) continue;
            handler_(std::string(event->name), (event->mask & IN_DELETE) != 0);
        }
    }
}

}  // namespace lumvex::platform
