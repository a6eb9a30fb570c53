#include "platform/pipewire/pipewire_platform.h"

#include <unistd.h>

#include <thread>

#include "platform/log.h"
#include "platform/pipewire/pipewire_capture_outputs.h"
#include "platform/pipewire/pipewire_capture_session.h"

namespace lumvex::platform::pipewire {
namespace {

constexpr const char* kVideoSource = "Video/Source";

}  // namespace

PipeWirePlatform::PipeWirePlatform(const PipeWireLibrary& pw)
    : pw_(pw),
      sandboxed_(access("/.flatpak-info", F_OK) == 0),
      notices_(std::make_unique<SerialDispatchQueue>("Lumvex PipeWire notices")),
      audio_([this]() -> std::shared_ptr<PipeWireConnection> {
          if (sandboxed_) return nullptr;
          std::lock_guard lock(mutex_);
          return connection();
      }) {}

PipeWirePlatform::~PipeWirePlatform() = default;

std::shared_ptr<PipeWireConnection> PipeWirePlatform::connection() {
    if (connection_ && connection_->alive()) return connection_;
    // The old connection's devices were told of its end; they keep it until they go.
    connection_.reset();
    devices_.clear();
    listed_.clear();
    std::string why;
    connection_ = PipeWireConnection::open(pw_, &why);
    if (!connection_) {
        if (!reportedUnavailable_) {
            logFormat("Lumvex: The machine's cameras and microphones are not available: %s", why.c_str());
        }
        reportedUnavailable_ = true;
        return nullptr;
    }
    reportedUnavailable_ = false;
    return connection_;
}

int32_t PipeWirePlatform::authorizationStatusForMediaType(MediaType) {
    if (sandboxed_) return 1;
    std::lock_guard lock(mutex_);
    return connection() ? 3 : 1;
}

void PipeWirePlatform::requestAccessForMediaType(MediaType type, std::function<void(bool)> completion) {
    const bool granted = authorizationStatusForMediaType(type) == 3;
    std::thread([completion = std::move(completion), granted] { completion(granted); }).detach();
}

std::vector<CaptureDeviceRef> PipeWirePlatform::discoverDevices(const std::vector<CaptureDeviceType>&,
                                                                MediaType type, int32_t position) {
    if (type != MediaType::Video) return {};
    std::lock_guard lock(mutex_);
    if (sandboxed_) {
        if (!reportedSandbox_) {
            logLine("Lumvex: Cameras in a Flatpak sandbox go through the camera portal, which is not used: "
                    "camera access is restricted");
        }
        reportedSandbox_ = true;
        return {};
    }
    std::shared_ptr<PipeWireConnection> c = connection();
    if (!c) return {};
    // Cameras that the daemon has now, not only those whose news has arrived.
    c->refresh();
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
        if (!d || !d->markDisconnected()) return;
        // A delivery already past its stream's gate ends before the notice: no frame or photo
        // handler of the camera runs after it.
        d->drainDeliveries();
        notifications_.post(CaptureNotice::DeviceWasDisconnected, d.get());
    });
}

CaptureDeviceRef PipeWirePlatform::defaultDeviceWithMediaType(MediaType type) {
    if (type != MediaType::Video) return nullptr;
    std::lock_guard lock(mutex_);
    if (!connection_ || !connection_->alive()) return nullptr;
    const std::string name = connection_->defaultName("default.video.source");
    std::shared_ptr<PipeWireCaptureDevice> first;
    for (const auto& device : listed_) {
        if (device->isDisconnected()) continue;
        if (!first) first = device;
        if (!name.empty() && device->uniqueID() == name) return device;
    }
    return first;
}

CaptureInputRef PipeWirePlatform::deviceInputWithDevice(const CaptureDeviceRef& device, Error* error) {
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
