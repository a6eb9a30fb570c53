// A V4L2 device node: opening it, asking it what it is, and the ioctl call every V4L2 file uses.
// This and the /dev scan in v4l2_platform.cpp are the only code that touches the file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumvex::platform::v4l2 {

// ioctl, tried again when a signal interrupts it; -1 with errno set on failure.
int xioctl(int fd, unsigned long request, void* argument);

// What a node says about itself (VIDIOC_QUERYCAP).
struct NodeIdentity {
    std::string path, card, busInfo, driver;
    uint32_t deviceCaps = 0;
};

enum class NodeOpen {
    Capture,     // a video capture node, open
    NotCapture,  // opened, but not a capture node (metadata, output, radio...): closed again
    Denied,      // EACCES or EPERM: the user may not open it
    Missing,     // ENOENT, ENODEV, ENXIO: no such device (any more)
    Failed,      // anything else
};

// Opens path (read-write, non-blocking, close-on-exec) and reads its identity. On Capture, *fd is
// the open descriptor, owned by the caller; otherwise it is -1. why holds the error on failure.
NodeOpen openCaptureNode(const std::string& path, int* fd, NodeIdentity* identity, std::string* why);

// The nodes to look at: LUMVEX_V4L2_DEVICES (colon-separated paths, in its order) where set,
// else /dev/video* in the order of their numbers.
std::vector<std::string> nodePaths();
// True when LUMVEX_V4L2_DEVICES chooses the nodes.
bool nodesFromEnvironment();

}  // namespace lumvex::platform::v4l2
