/*
 * Finds V4L2 nodes and opens those that can stream video capture. nodePaths() yields candidate
 * paths, from an environment variable if it is set and otherwise from /dev, and openCaptureNode()
 * sorts each path it is given into capture, denied, missing, unsuitable or failed. xioctl() is the
 * shared way to the driver, here and in the frame stream.
 */
#include "platform/v4l2/v4l2_node.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lumvex::platform::v4l2 {
namespace {

// The driver's fields have a fixed size, so the length is bounded in case no terminator is found
// within it.
std::string text(const uint8_t* bytes, size_t size) {
    const auto* c = reinterpret_cast<const char*>(bytes);
    return std::string(c, strnlen(c, size));
}

}  // namespace

// A call interrupted by a signal is repeated; other failures return -1 with errno intact for the
// caller to read.
int xioctl(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = ioctl(fd, request, argument);
    } while (result == -1 && errno == EINTR);
    return result;
}

// Only Capture hands over an open descriptor, which the caller must then close; in the other cases
// fd is -1.
NodeOpen openCaptureNode(const std::string& path, int* fd, NodeIdentity* identity, std::string* why) {
    *fd = -1;
    const int node = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (node < 0) {
        const int error = errno;
        *why = std::strerror(error);
        if (error == EACCES || error == EPERM) return NodeOpen::Denied;
        if (error == ENOENT || error == ENODEV || error == ENXIO) return NodeOpen::Missing;
        return NodeOpen::Failed;
    }
    v4l2_capability caps{};
    if (xioctl(node, VIDIOC_QUERYCAP, &caps) != 0) {
        *why = std::strerror(errno);
        close(node);
        return NodeOpen::NotCapture;
    }
    identity->path = path;
    identity->card = text(caps.card, sizeof(caps.card));
    identity->busInfo = text(caps.bus_info, sizeof(caps.bus_info));
    identity->driver = text(caps.driver, sizeof(caps.driver));
    // Older drivers fill only the capabilities of the whole device.
    identity->deviceCaps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
    if ((identity->deviceCaps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (identity->deviceCaps & V4L2_CAP_STREAMING) == 0) {
        *why = "not a video capture node";
        close(node);
        return NodeOpen::NotCapture;
    }
    *fd = node;
    return NodeOpen::Capture;
}

bool nodesFromEnvironment() {
    const char* list = std::getenv("LUMVEX_V4L2_DEVICES");
    return list != nullptr && *list != '\0';
}

std::vector<std::string> nodePaths() {
    std::vector<std::string> paths;
    if (nodesFromEnvironment()) {
        const std::string list = std::getenv("LUMVEX_V4L2_DEVICES");
        size_t start = 0;
        while (start <= list.size()) {
            // Without a further colon, find gives npos and min turns it into the end of the list.
            // Empty entries are skipped: "a::b" gives a and b, in that order.
            const size_t end = std::min(list.find(':', start), list.size());
            if (end > start) paths.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        return paths;
    }
    std::vector<std::pair<long, std::string>> numbered;
    if (DIR* dev = opendir("/dev")) {
        while (dirent* entry = readdir(dev)) {
            const char* name = entry->d_name;
            if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0') continue;
            char* end = nullptr;
            const long number = std::strtol(name + 5, &end, 10);
            // The whole rest of the name must be a number, so "video0" passes and "video0x" does
            // not.
            if (*end != '\0' || number < 0) continue;
            numbered.emplace_back(number, std::string("/dev/") + name);
        }
        closedir(dev);
    }
    // Sorting by number puts video2 before video10, which sorting by name would not.
    std::sort(numbered.begin(), numbered.end());
    for (auto& [number, path] : numbered) paths.push_back(std::move(path));
    return paths;
}

}  // namespace lumvex::platform::v4l2
