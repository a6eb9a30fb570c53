/*
 * Finds the cameras by opening the nodes one after another, keeps the latest discovery's list and
 * tells listeners of cameras that went. Discovery, the default lookup and the /dev watch share
 * listed_ under mutex_. A loss seen by a stream, the watch or a discovery ends in
 * postDisconnection, whose queue lets one notice per camera through. The default comes from the
 * list alone, so it is null until a discovery has found a camera.
 */
#include "platform/v4l2/v4l2_platform.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/device_changes.h"
#include "platform/directory_watch.h"
#include "platform/log.h"
#include "platform/v4l2/v4l2_capture_device.h"
#include "platform/v4l2/v4l2_capture_outputs.h"
#include "platform/v4l2/v4l2_capture_session.h"
#include "platform/v4l2/v4l2_node.h"

namespace lumvex::platform::v4l2 {

V4L2Platform::V4L2Platform() : notices_(std::make_unique<SerialDispatchQueue>("Lumvex V4L2 notices")) {
    if (nodesFromEnvironment()) return;
    watch_ = std::make_unique<DirectoryWatch>("/dev", [this](const std::string& name, bool removed) {
        if (name.compare(0, 5, "video") != 0) return;
        // A node came or went: the host hears of it and rediscovers (a node that turns out to be no
        // camera, such as a metadata node, gives a list that did not change).
        postDeviceChange(DeviceChange::Cameras);
        if (!removed) return;
        const std::string path = "/dev/" + name;
        std::lock_guard lock(mutex_);
        for (const auto& device : listed_) {
            // The notice is just queued here, as mutex_ is held; posting it in place could
            // deadlock with a handler that calls discoverDevices.
            if (device->path() == path) postDisconnection(device);
        }
    });
}

// The watch ends first: no call of it runs once the platform's members go.
V4L2Platform::~V4L2Platform() { watch_.reset(); }

// Callers hold mutex_, which guards the set. The insertion reports true for a path's first entry
// alone, so a node is logged once in the platform's life.
void V4L2Platform::reportDenied(const std::string& path) {
    if (reportedDenied_.insert(path).second) {
        logFormat("Lumvex Error: V4L2 node %s cannot be opened: permission denied (the user is not in the video group)",
                  path.c_str());
    }
}

// Returns 3 as soon as one capture node opens, even after a denied one: video0 denied and video1
// open give 3. With none open, one denial gives 2, otherwise the answer is 1.
int32_t V4L2Platform::authorizationStatusForMediaType(MediaType type) {
    if (type != MediaType::Video) return 1;
    bool denied = false;
    for (const std::string& path : nodePaths()) {
        int fd = -1;
        NodeIdentity identity;
        std::string why;
        const NodeOpen result = openCaptureNode(path, &fd, &identity, &why);
        if (result == NodeOpen::Capture) {
            close(fd);
            return 3;
        }
        if (result == NodeOpen::Denied) {
            denied = true;
            std::lock_guard lock(mutex_);
            reportDenied(path);
        }
    }
    return denied ? 2 : 1;
}

void V4L2Platform::requestAccessForMediaType(MediaType type, std::function<void(bool)> completion) {
    // Worked out before the thread starts, which then holds copies and not this; being detached,
    // it may outlive the platform.
    const bool granted = authorizationStatusForMediaType(type) == 3;
    std::thread([completion = std::move(completion), granted] { completion(granted); }).detach();
}

std::vector<CaptureDeviceRef> V4L2Platform::discoverDevices(const std::vector<CaptureDeviceType>&, MediaType type,
                                                            int32_t position) {
    if (type != MediaType::Video) return {};
    // Held over the whole scan, so two discoveries cannot each make an object for the same camera.
    std::lock_guard lock(mutex_);
    const std::vector<std::string> paths = nodePaths();
    if (nodesFromEnvironment() && !reportedEnvironment_) {
        reportedEnvironment_ = true;
        logFormat("Lumvex: V4L2 nodes from LUMVEX_V4L2_DEVICES: %s", std::getenv("LUMVEX_V4L2_DEVICES"));
    }
    std::vector<std::shared_ptr<V4L2CaptureDevice>> found;
    std::map<std::string, int> seen;  // identity -> how many nodes had it
    for (const std::string& path : paths) {
        int fd = -1;
        NodeIdentity identity;
        std::string why;
        const NodeOpen result = openCaptureNode(path, &fd, &identity, &why);
        if (result == NodeOpen::Denied) reportDenied(path);
        if (result != NodeOpen::Capture) continue;
        std::string id = "v4l2:" + identity.busInfo + ":" + identity.card;
        // Nodes alike in bus and card are told apart by scan order: the first keeps the plain id,
        // the second gets #2 and the third #3.
        if (const int n = ++seen[id]; n > 1) id += "#" + std::to_string(n);
        std::shared_ptr<V4L2CaptureDevice> device;
        for (const auto& old : listed_) {
            // An object marked disconnected is not taken up again; the same camera plugged back in
            // gets a new one.
            if (old->path() == path && old->uniqueID() == id && !old->isDisconnected()) device = old;
        }
        if (!device) {
            device = std::make_shared<V4L2CaptureDevice>(identity, id, fd);
            // The handler belongs to the device, so a shared pointer in it would keep the device
            // alive for ever.
            std::weak_ptr<V4L2CaptureDevice> weak = device;
            device->setLostHandler([this, weak] { postDisconnection(weak); });
        }
        close(fd);
        found.push_back(device);
    }
    // A listed camera whose node went (or now holds another camera) is gone.
    for (const auto& old : listed_) {
        if (std::find(found.begin(), found.end(), old) == found.end()) postDisconnection(old);
    }
    listed_ = std::move(found);
    if (listed_.empty() && !reportedNone_) {
        logFormat("Lumvex: No V4L2 camera: %s", paths.empty() ? "no video node" : "no video capture node opens");
    }
    // Cleared when a camera is found, so losing the last one later is logged again.
    reportedNone_ = listed_.empty();
    std::vector<CaptureDeviceRef> devices;
    for (const auto& device : listed_) {
        if (position == 0 || device->position() == position) devices.push_back(device);
    }
    return devices;
}

void V4L2Platform::postDisconnection(const std::weak_ptr<V4L2CaptureDevice>& device) {
    // Draining waits, so it runs on the queue and not on the caller, which may hold mutex_.
    notices_->async([this, device] {
        std::shared_ptr<V4L2CaptureDevice> d = device.lock();
        // The weak pointer is empty when nobody kept the camera, and markDisconnected is false for
        // one already reported; neither posts.
        if (!d || !d->markDisconnected()) return;
        // A delivery already under way ends before the notice: no frame or photo handler of the
        // camera runs after it.
        d->drainDeliveries();
        notifications_.post(CaptureNotice::DeviceWasDisconnected, d.get());
    });
}

CaptureDeviceRef V4L2Platform::defaultDeviceWithMediaType(MediaType type) {
    if (type != MediaType::Video) return nullptr;
    std::lock_guard lock(mutex_);
    for (const auto& device : listed_) {
        // A camera can be gone and still listed until the next discovery.
        if (!device->isDisconnected()) return device;
    }
    return nullptr;
}

CaptureInputRef V4L2Platform::deviceInputWithDevice(const CaptureDeviceRef& device, Error* error) {
    auto camera = std::dynamic_pointer_cast<V4L2CaptureDevice>(device);
    // A null device or one of another platform fails the cast and gets the same error as an
    // unplugged one.
    if (camera && !camera->isDisconnected()) return std::make_shared<V4L2CaptureInput>(camera);
    if (error != nullptr) error->description = "The camera is no longer connected";
    return nullptr;
}

CaptureSessionRef V4L2Platform::makeCaptureSession() { return std::make_shared<V4L2CaptureSession>(); }
VideoDataOutputRef V4L2Platform::makeVideoDataOutput() { return std::make_shared<V4L2VideoDataOutput>(); }
PhotoOutputRef V4L2Platform::makePhotoOutput() { return std::make_shared<V4L2PhotoOutput>(); }
DispatchQueueRef V4L2Platform::makeSerialQueue(const std::string& label) {
    return std::make_shared<SerialDispatchQueue>(label);
}

}  // namespace lumvex::platform::v4l2
