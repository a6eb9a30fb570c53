// The virtual handset: a platform of simulated cameras and microphones, an authorization store and
// injectable failures, driven by the control interface of lumvex_virtual.h.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumvex_virtual.h"
#include "platform/notification_center.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_audio_session.h"
#include "platform/virtual/virtual_capture_device.h"
#include "platform/virtual/virtual_failures.h"

namespace lumvex::platform::virtualhandset {

// One object plays all three platform roles, so the control methods work on the same object that
// the capture and audio calls reach. shared_from_this needs the handset to be owned by a
// shared_ptr already; on one held any other way it throws std::bad_weak_ptr.
class VirtualHandset final : public Platform, public CapturePlatform, public AudioPlatform,
                             public std::enable_shared_from_this<VirtualHandset> {
public:
    VirtualHandset();

    // The activated handset, or null before LXVirtualHandsetActivate.
    static std::shared_ptr<VirtualHandset> active();
    static std::shared_ptr<VirtualHandset> activate();

    // The reference is to the handset itself and keeps nothing alive, so the caller must hold the
    // handset for as long as it uses it. The same goes for audio().
    CapturePlatform& capture() override { return *this; }
    AudioPlatform& audio() override { return *this; }

    // ---- capture platform ----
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

    // ---- audio platform ----
    AudioSession& sharedInstance() override { return *audioSession_; }
    AudioEngineRef makeAudioEngine() override;
    AudioSinkNodeRef makeSinkNode(AudioSinkReceiver receiver) override;
    std::shared_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override;

    // ---- control ----
    void reset(LXVirtualContent content);
    bool addCamera(const LXVirtualCameraDescription& description);
    bool removeCamera(const std::string& uniqueID);
    bool setDefaultCamera(const char* uniqueID);
    // The caller shares ownership, so a camera found here stays alive after the handset has let go
    // of it.
    std::shared_ptr<VirtualCaptureDevice> findCamera(const std::string& uniqueID) const;
    bool postNotice(const std::string& uniqueID, CaptureNotice notice);

    VirtualAudioSession& audioSession() { return *audioSession_; }
    const std::shared_ptr<VirtualFailures>& failures() const { return failures_; }

    // Running engines register how the platform stops them, by the port they capture from.
    uint64_t addRunningEngine(const std::string& portUID, std::function<void()> stop);
    void removeRunningEngine(uint64_t token);
    bool stopEnginesOfPort(const std::string& portUID);

    bool setPermissionStatus(LXPermissionType type, LXPermissionStatus status);
    bool setPermissionAnswer(LXPermissionType type, LXVirtualAnswer answer, int32_t delayMilliseconds,
                             bool onAnotherThread);
    int32_t permissionRequestCount(LXPermissionType type) const;

private:
    // The access state of one media type. An entry starts out with a grant as its answer, a delay
    // of 10 ms and delivery on another thread.
    struct Permission {
        int32_t status = 0;
        LXVirtualAnswer answer = LXVirtualAnswerGrant;
        int32_t delayMilliseconds = 10;
        bool onAnotherThread = true;
        int32_t requests = 0;
    };
    // Index into permissions_: Audio gives 0 and every other media type gives 1, so a further
    // MediaType value would silently share the entry of Video.
    static int permissionIndex(MediaType type) { return type == MediaType::Audio ? 0 : 1; }
    // Has to agree with the overload above and stay within 0 and 1, or control calls and access
    // requests would reach different entries.
    static int permissionIndex(LXPermissionType type);
    void loadDefaultContent();

    // Declared before audioSession_, so it is constructed first and destroyed later; keep that
    // order if the audio session is to be given it.
    std::shared_ptr<VirtualFailures> failures_ = std::make_shared<VirtualFailures>();
    BasicNotificationCenter notifications_;
    std::shared_ptr<VirtualAudioSession> audioSession_;

    // Mutable so that const methods can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<VirtualCaptureDevice>> cameras_;
    // A second owner beside cameras_: erasing a camera from the list alone would leave it alive
    // here, still the default.
    std::shared_ptr<VirtualCaptureDevice> defaultCamera_;
    std::array<Permission, 2> permissions_{};
    struct RunningEngine {
        uint64_t token;
        std::string portUID;
        std::function<void()> stop;
    };
    // Each entry keeps whatever its stop function captured alive until the entry is erased.
    std::vector<RunningEngine> engines_;
    uint64_t nextEngine_ = 1;
};

}  // namespace lumvex::platform::virtualhandset
