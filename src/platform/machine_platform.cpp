// The machine's own platform: PipeWire's cameras when libpipewire can be loaded (it is loaded at
// run time, so that liblumvex works on a machine without it), else a platform with no device at
// all, whose first discovery says why in the log. Without devices there is no user to ask, so
// access reads restricted and requests are refused.
#include <atomic>
#include <thread>

#include "platform/log.h"
#include "platform/empty_audio_platform.h"
#include "platform/notification_center.h"
#include "platform/pipewire/pipewire_library.h"
#include "platform/pipewire/pipewire_platform.h"
#include "platform/platform.h"

namespace lumvex::platform {
namespace {

class MachinePlatform final : public Platform, CapturePlatform, EmptyAudioPlatform {
public:
    // Listing cameras or microphones, whichever comes first, says once why there are none.
    explicit MachinePlatform(std::string why) : EmptyAudioPlatform([this] { reportUnavailable(); }), why_(std::move(why)) {}
    CapturePlatform& capture() override { return *this; }
    AudioPlatform& audio() override { return *this; }

    int32_t authorizationStatusForMediaType(MediaType) override { return 1; }
    void requestAccessForMediaType(MediaType, std::function<void(bool)> completion) override {
        std::thread([completion = std::move(completion)] { completion(false); }).detach();
    }
    std::vector<CaptureDeviceRef> discoverDevices(const std::vector<CaptureDeviceType>&, MediaType,
                                                  int32_t) override {
        reportUnavailable();
        return {};
    }
    CaptureDeviceRef defaultDeviceWithMediaType(MediaType) override { return nullptr; }
    CaptureInputRef deviceInputWithDevice(const CaptureDeviceRef&, Error* error) override {
        if (error != nullptr) error->description = "No capture device is available";
        return nullptr;
    }
    CaptureSessionRef makeCaptureSession() override { return nullptr; }
    VideoDataOutputRef makeVideoDataOutput() override { return nullptr; }
    PhotoOutputRef makePhotoOutput() override { return nullptr; }
    DispatchQueueRef makeSerialQueue(const std::string&) override { return nullptr; }
    NotificationCenter& defaultNotificationCenter() override { return center_; }

private:
    void reportUnavailable() {
        if (!reported_.exchange(true)) {
            logFormat("Lumvex: The machine's cameras and microphones are not available: %s", why_.c_str());
        }
    }

    const std::string why_;
    std::atomic<bool> reported_{false};
    BasicNotificationCenter center_;
};

}  // namespace

std::shared_ptr<Platform> makeMachinePlatform() {
    std::string why;
    if (const pipewire::PipeWireLibrary* library = pipewire::PipeWireLibrary::get(&why)) {
        return std::make_shared<pipewire::PipeWirePlatform>(*library);
    }
    return std::make_shared<MachinePlatform>(why);
}

}  // namespace lumvex::platform
