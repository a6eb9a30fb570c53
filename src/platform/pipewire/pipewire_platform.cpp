/*
 * Answers the platform's questions about cameras and access from PipeWire, and makes the sessions,
 * inputs, outputs and queues that use it. Outside a sandbox one connection serves cameras and
 * microphones; inside one, cameras come over a second connection that the camera portal opens once
 * access is granted. Both are opened on demand and replaced when found dead. mutex_ guards the
 * connections and the camera lists, and connection() and cameraConnection() expect their caller to
 * hold it. Losses arrive on PipeWire's loop thread and are passed to a queue of the platform's own
 * before anyone is told.
 */
#include "platform/pipewire/pipewire_platform.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/log.h"
#include "platform/pipewire/pipewire_capture_outputs.h"
#include "platform/pipewire/pipewire_capture_session.h"

namespace lumvex::platform::pipewire {
namespace {

constexpr const char* kVideoSource = "Video/Source";

// The constructor's test, which logs when the variable decides. Only the exact value "flatpak"
// counts; any other value falls through to the file check, so the variable can turn sandbox mode
// on but not off.
bool runsInSandbox() {
    if (const char* sandbox = std::getenv("LUMVEX_SANDBOX"); sandbox != nullptr && std::strcmp(sandbox, "flatpak") == 0) {
        logLine("Lumvex: LUMVEX_SANDBOX=flatpak: running as inside a Flatpak sandbox");
        return true;
    }
    return access("/.flatpak-info", F_OK) == 0;
}

}  // namespace

// The same test without the log line, for callers that may ask repeatedly.
bool inFlatpakSandbox() {
    const char* sandbox = std::getenv("LUMVEX_SANDBOX");
    return (sandbox != nullptr && std::strcmp(sandbox, "flatpak") == 0) || access("/.flatpak-info", F_OK) == 0;
}

namespace {

}  // namespace

// The audio side gets a way to ask for the connection, not the connection itself, so it gets a new
// one after the daemon was lost. The lambda takes mutex_ because connection() does not.
PipeWirePlatform::PipeWirePlatform(const PipeWireLibrary& pw)
    : pw_(pw),
      sandboxed_(runsInSandbox()),
      notices_(std::make_unique<SerialDispatchQueue>("Lumvex PipeWire notices")),
      audio_([this]() -> std::shared_ptr<PipeWireConnection> {
          std::lock_guard lock(mutex_);
          return connection();
      }) {
    // Stays null outside a sandbox, so each use of portal_ comes after a test of sandboxed_.
    if (sandboxed_) portal_ = std::make_shared<CameraPortal>();
}

PipeWirePlatform::~PipeWirePlatform() = default;

// devices_ is keyed by node serial, which means something only within one daemon's graph: an entry
// kept across connections could be matched to a different camera.
void PipeWirePlatform::forgetCameras() {
    // The old connection's devices were told of its end; they keep it until they go.
    devices_.clear();
    listed_.clear();
}

// Returns the live connection or tries to open a new one at each call, so a daemon that starts
// late is picked up. The failure is logged once, and again only after a connection has worked in
// between.
std::shared_ptr<PipeWireConnection> PipeWirePlatform::connection() {
    if (connection_ && connection_->alive()) return connection_;
    connection_.reset();
    // In a sandbox the listed cameras belong to the other connection and outlive the loss of this
    // one.
    if (!sandboxed_) forgetCameras();
    std::string why;
    PipeWireConnection::Options options;
    options.tellCameras = !sandboxed_;  // inside a sandbox cameras are the portal connection's
    connection_ = PipeWireConnection::open(pw_, &why, options);
    if (!connection_) {
        if (!reportedUnavailable_) {
            if (sandboxed_) {
                logFormat("Lumvex: Microphones in a Flatpak sandbox need PipeWire's socket, which this sandbox does "
                          "not expose (%s): the app's manifest needs finish-args --filesystem=xdg-run/pipewire-0",
                          why.c_str());
            } else {
                logFormat("Lumvex: The machine's cameras and microphones are not available: %s", why.c_str());
            }
        }
        reportedUnavailable_ = true;
        return nullptr;
    }
    reportedUnavailable_ = false;
    return connection_;
}

// In a sandbox a live connection is returned without asking the portal again; status 3,
// authorized, is needed only to open a new one.
std::shared_ptr<PipeWireConnection> PipeWirePlatform::cameraConnection() {
    if (!sandboxed_) return connection();
    if (cameraConnection_ && cameraConnection_->alive()) return cameraConnection_;
    if (cameraConnection_) forgetCameras();
    cameraConnection_.reset();
    if (portal_->status() != 3) return nullptr;
    std::string why;
    const int fd = portal_->openPipeWireRemote(&why);
    if (fd < 0) {
        if (!reportedPortalConnection_) {
            logFormat("Lumvex Error: The camera portal did not open a PipeWire connection: %s", why.c_str());
        }
        reportedPortalConnection_ = true;
        return nullptr;
    }
    PipeWireConnection::Options options;
    options.fd = fd;
    // Microphones are announced by the connection from connection(), so this one stays silent
    // about them.
    options.tellMicrophones = false;
    cameraConnection_ = PipeWireConnection::open(pw_, &why, options);
    if (!cameraConnection_) {
        if (!reportedPortalConnection_) {
            logFormat("Lumvex Error: The camera portal's PipeWire connection does not work: %s", why.c_str());
        }
        reportedPortalConnection_ = true;
        return nullptr;
    }
    reportedPortalConnection_ = false;
    return cameraConnection_;
}

// Called for the effect of opening the connections, since news of devices comes through them.
// Without camera access in a sandbox only the first is opened.
void PipeWirePlatform::watchDeviceChanges() {
    std::lock_guard lock(mutex_);
    connection();
    if (sandboxed_ && portal_->status() == 3) cameraConnection();
}

int32_t PipeWirePlatform::authorizationStatusForMediaType(MediaType type) {
    if (sandboxed_ && type == MediaType::Video) return portal_->status();
    std::lock_guard lock(mutex_);
    // Outside the portal there is no permission to ask for: a working connection counts as
    // authorized (3), none as 1. The question itself may open the connection.
    return connection() ? 3 : 1;
}

void PipeWirePlatform::requestAccessForMediaType(MediaType type, std::function<void(bool)> completion) {
    if (sandboxed_ && type == MediaType::Video) {
        portal_->request(std::move(completion));
        return;
    }
    const bool granted = authorizationStatusForMediaType(type) == 3;
    // The answer is settled before the thread starts, and the completion runs on that thread, not
    // inside the caller's own call.
    std::thread([completion = std::move(completion), granted] { completion(granted); }).detach();
}

// Rebuilds the camera list from the daemon's nodes, reusing the object of a camera already known
// so that callers keep seeing the same device. The requested device types are not looked at, and
// position 0 means any position.
std::vector<CaptureDeviceRef> PipeWirePlatform::discoverDevices(const std::vector<CaptureDeviceType>&,
                                                                MediaType type, int32_t position) {
    if (type != MediaType::Video) return {};
    std::lock_guard lock(mutex_);
    std::shared_ptr<PipeWireConnection> c = cameraConnection();
    if (!c) {
        // Outside a sandbox connection() has already logged the reason.
        if (sandboxed_ && !reportedSandbox_) {
            logLine("Lumvex: Cameras in a Flatpak sandbox go through the camera portal: no camera until camera "
                    "access is authorized");
        }
        reportedSandbox_ = true;
        return {};
    }
    reportedSandbox_ = false;
    // Cameras that the daemon has now, not only those whose news has arrived.
    c->refresh();
    // Filled beside devices_ and then put in its place, so cameras whose nodes are gone drop out
    // without a separate removal pass.
    std::map<uint64_t, std::shared_ptr<PipeWireCaptureDevice>> current;
    listed_.clear();
    for (const GraphNode& node : c->nodes(kVideoSource)) {
        if (node.property(PW_KEY_NODE_NAME).empty()) continue;
        std::shared_ptr<PipeWireCaptureDevice> device;
        // A camera lost while its node stayed (its stream failed) comes back as a new camera.
        if (auto it = devices_.find(node.serial); it != devices_.end() && !it->second->isDisconnected()) {
            device = it->second;
        } else {
            device = std::make_shared<PipeWireCaptureDevice>(c, node);
            std::weak_ptr<PipeWireCaptureDevice> weak = device;
            // Both handlers hold the camera weakly, so a watch does not keep it alive. The watch
            // is set before the node is looked up again, so a node that vanishes in between is
            // noticed by one or the other.
            c->watchNode(node.serial, [this, weak] { postDisconnection(weak); });
            device->setLostHandler([this, weak] { postDisconnection(weak); });
            // Gone while its formats were read: it was never there.
            if (!c->nodeBySerial(node.serial)) continue;
        }
        if (device->isDisconnected()) continue;
        current[node.serial] = device;
        listed_.push_back(device);
    }
    devices_ = std::move(current);
    std::vector<CaptureDeviceRef> found;
    for (const auto& device : listed_) {
        if (position == 0 || device->position() == position) found.push_back(device);
    }
    return found;
}

void PipeWirePlatform::postDisconnection(const std::weak_ptr<PipeWireCaptureDevice>& device) {
    // On the loop's thread: the notice goes out on the platform's own.
    notices_->async([this, device] {
        std::shared_ptr<PipeWireCaptureDevice> d = device.lock();
        // A vanished node and a failed stream can both report the same loss; the notice goes out
        // only when markDisconnected returns true.
        if (!d || !d->markDisconnected()) return;
        // A delivery already past its stream's gate ends before the notice: no frame or photo
        // handler of the camera runs after it.
        d->drainDeliveries();
        notifications_.post(CaptureNotice::DeviceWasDisconnected, d.get());
    });
}

// Chooses among the cameras of the last discovery, so it returns null before the first one. With A
// and B listed, a default named B gives B; a default that is unset or not listed gives A, the
// first still connected.
CaptureDeviceRef PipeWirePlatform::defaultDeviceWithMediaType(MediaType type) {
    if (type != MediaType::Video) return nullptr;
    std::lock_guard lock(mutex_);
    const std::shared_ptr<PipeWireConnection>& c = currentCameraConnection();
    if (!c || !c->alive()) return nullptr;
    const std::string name = c->defaultName("default.video.source");
    std::shared_ptr<PipeWireCaptureDevice> first;
    for (const auto& device : listed_) {
        if (device->isDisconnected()) continue;
        if (!first) first = device;
        if (!name.empty() && device->uniqueID() == name) return device;
    }
    return first;
}

CaptureInputRef PipeWirePlatform::deviceInputWithDevice(const CaptureDeviceRef& device, Error* error) {
    // A null device or one of another platform ends up null here and gets the same error as a
    // disconnected camera.
    auto camera = std::dynamic_pointer_cast<PipeWireCaptureDevice>(device);
    if (camera && !camera->isDisconnected()) return std::make_shared<PipeWireCaptureInput>(camera);
    if (error != nullptr) error->description = "The camera is no longer connected";
    return nullptr;
}

CaptureSessionRef PipeWirePlatform::makeCaptureSession() { return std::make_shared<PipeWireCaptureSession>(); }
VideoDataOutputRef PipeWirePlatform::makeVideoDataOutput() { return std::make_shared<PipeWireVideoDataOutput>(); }
PhotoOutputRef PipeWirePlatform::makePhotoOutput() { return std::make_shared<PipeWirePhotoOutput>(); }
DispatchQueueRef PipeWirePlatform::makeSerialQueue(const std::string& label) {
    return std::make_shared<SerialDispatchQueue>(label);
}

}  // namespace lumvex::platform::pipewire
