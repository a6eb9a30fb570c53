// The machine's platform on PipeWire: Video/Source nodes are the cameras, Audio/Source nodes the
// microphones (pipewire_audio_session.h).
//
// The connection is made at the first call that needs it and made again, at the next discovery,
// after the daemon went away. Access reads authorized while a daemon accepts this client,
// restricted when there is none; requests answer at once with that.
//
// Inside a Flatpak sandbox (/.flatpak-info, or LUMVEX_SANDBOX=flatpak) cameras go through the
// camera portal (camera_portal.h): its answer is the camera's access, and once access is
// authorized the cameras' connection is the one OpenPipeWireRemote hands over, separate from the
// microphones', which use PipeWire's own socket where the sandbox exposes it.
//
// A camera whose node goes from the graph, or whose daemon goes, posts its disconnection notice
// once, on a thread of the platform's; its session ends. A microphone's engine ends the same way
// and tells the device once, on its audio thread (pipewire_audio_engine.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/notification_center.h"
#include "platform/pipewire/camera_portal.h"
#include "platform/pipewire/pipewire_audio_platform.h"
#include "platform/pipewire/pipewire_capture_device.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/platform.h"
#include "platform/serial_dispatch_queue.h"

namespace lumvex::platform::pipewire {

// Inside a Flatpak sandbox (/.flatpak-info), or told so by LUMVEX_SANDBOX=flatpak.
bool inFlatpakSandbox();

class PipeWirePlatform final : public Platform, public CapturePlatform {
public:
    explicit PipeWirePlatform(const PipeWireLibrary& pw);
    ~PipeWirePlatform() override;

    CapturePlatform& capture() override { return *this; }
    AudioPlatform& audio() override { return audio_; }

    int32_t authorizationStatusForMediaType(MediaType type) override;
    void requestAccessForMediaType(MediaType type, std::function<void(bool)> completion) override;
    std::vector<CaptureDeviceRef> discoverDevices(const std::vector<CaptureDeviceType>& types, MediaType type,
                                                  int32_t position) override;
    CaptureDeviceRef defaultDeviceWithMediaType(MediaType type) override;
    CaptureInputRef deviceInputWithDevice(const CaptureDeviceRef& device, Error* error) override;
    CaptureSessionRef makeCaptureSession() override;
    VideoDataOutputRef makeVideoDataOutput() override;
    PhotoOutputRef makePhotoOutput() override;
    DispatchQueueRef makeSerialQueue(const std::string& label) override;
    NotificationCenter& defaultNotificationCenter() override { return notifications_; }
    void watchDeviceChanges() override;

private:
    // The live connection, made now if there is none; null (logged once) when no daemon answers.
    // Outside a sandbox it is the cameras' too.
    std::shared_ptr<PipeWireConnection> connection();
    // The cameras' live connection: connection() outside a sandbox; inside, the portal's, made once
    // access is authorized; null otherwise.
    std::shared_ptr<PipeWireConnection> cameraConnection();
    // The cameras' connection as it is, without connecting.
    const std::shared_ptr<PipeWireConnection>& currentCameraConnection() const {
        return sandboxed_ ? cameraConnection_ : connection_;
    }
    void forgetCameras();
    void postDisconnection(const std::weak_ptr<PipeWireCaptureDevice>& device);

    const PipeWireLibrary& pw_;
    const bool sandboxed_;
    BasicNotificationCenter notifications_;
    std::unique_ptr<SerialDispatchQueue> notices_;

    std::mutex mutex_;
    std::shared_ptr<PipeWireConnection> connection_;
    std::shared_ptr<CameraPortal> portal_;               // inside a sandbox only
    std::shared_ptr<PipeWireConnection> cameraConnection_;  // the portal's, inside a sandbox
    bool reportedPortalConnection_ = false;
    std::map<uint64_t, std::shared_ptr<PipeWireCaptureDevice>> devices_;  // by serial, on connection_
    std::vector<std::shared_ptr<PipeWireCaptureDevice>> listed_;         // the latest discovery's order
    bool reportedUnavailable_ = false;
    bool reportedSandbox_ = false;
    PipeWireAudioPlatform audio_;
};

}  // namespace lumvex::platform::pipewire
