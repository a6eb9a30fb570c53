// Watches one directory for entries created and removed (inotify), on a thread of its own that
// sleeps while nothing changes, and calls back with each entry's name and whether it was removed.
// The direct platform's adapters use it for device nodes coming and going (/dev, /dev/snd).
// A directory that cannot be watched (none in a container without those devices) gives no thread
// and no call. The destructor returns once the thread has ended: no call runs after it.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace lumvex::platform {

class DirectoryWatch {
public:
    using Handler = std::function<void(const std::string& name, bool removed)>;
    DirectoryWatch(const std::string& directory, Handler handler);
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

private:
    void run();

    Handler handler_;
    int inotify_ = -1, wake_ = -1;
    std::thread thread_;
};

}  // namespace lumvex::platform
