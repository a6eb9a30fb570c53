// The machine's own platform, chosen once per process at its first use:
//   1. LUMVEX_PLATFORM, where set: "pipewire", "direct" or "virtual" (the virtual handset, as
//      LXVirtualHandsetActivate makes it); any other value is logged and ignored;
//   2. else PipeWire, when libpipewire loads and a daemon answers, or when inside a Flatpak sandbox
//      (the camera portal hands over the cameras' connection);
//   3. else direct: V4L2 cameras (src/platform/v4l2) and ALSA microphones (src/platform/alsa).
// One line says which and why: "Lumvex: Platform <name>: <reason>".
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/alsa/alsa_platform.h"
#include "platform/empty_audio_platform.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_library.h"
#include "platform/pipewire/pipewire_platform.h"
#include "platform/platform.h"
#include "platform/v4l2/v4l2_platform.h"
#include "platform/virtual/virtual_handset.h"

namespace lumvex::platform {
namespace {

// Says once, at the first listing of cameras or of microphones, why the platform has none.
class UnavailableReport {
public:
    explicit UnavailableReport(std::string why) : why_(std::move(why)) {}
    void operator()() {
        if (!reported_.exchange(true)) {
            logFormat("Lumvex: The machine's cameras and microphones are not available: %s", why_.c_str());
        }
    }

private:
    const std::string why_;
    std::atomic<bool> reported_{false};
};

// Cameras where the platform has none to offer: discovery finds nothing and says why, once.
// Without devices there is no user to ask, so access reads restricted and requests are refused.
class EmptyCapturePlatform final : public CapturePlatform {
public:
    explicit EmptyCapturePlatform(std::shared_ptr<UnavailableReport> report) : report_(std::move(report)) {}

    int32_t authorizationStatusForMediaType(MediaType) override { return 1; }
    void requestAccessForMediaType(MediaType, std::function<void(bool)> completion) override {
        std::thread([completion = std::move(completion)] { completion(false); }).detach();
    }
    std::vector<CaptureDeviceRef> discoverDevices(const std::vector<CaptureDeviceType>&, MediaType,
                                                  int32_t) override {
        (*report_)();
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
    std::shared_ptr<UnavailableReport> report_;
    BasicNotificationCenter center_;
};

// A capture platform and an audio platform side by side.
class CombinedPlatform final : public Platform {
public:
    CombinedPlatform(std::unique_ptr<CapturePlatform> capture, std::unique_ptr<AudioPlatform> audio)
        : capture_(std::move(capture)), audio_(std::move(audio)) {}
    CapturePlatform& capture() override { return *capture_; }
    AudioPlatform& audio() override { return *audio_; }

private:
    std::unique_ptr<CapturePlatform> capture_;
    std::unique_ptr<AudioPlatform> audio_;
};

std::shared_ptr<Platform> makeDirectPlatform() {
    std::string why;
    std::unique_ptr<AudioPlatform> audio = alsa::makeAlsaAudioPlatform(&why);
    if (!audio) {
        logFormat("Lumvex: ALSA microphones are not available: %s", why.c_str());
        audio = std::make_unique<EmptyAudioPlatform>();
    }
    return std::make_shared<CombinedPlatform>(std::make_unique<v4l2::V4L2Platform>(), std::move(audio));
}

std::shared_ptr<Platform> makePipeWirePlatform(const pipewire::PipeWireLibrary* library, const std::string& why) {
    if (library != nullptr) return std::make_shared<pipewire::PipeWirePlatform>(*library);
    // Listing cameras or microphones, whichever comes first, says once why there are none.
    auto report = std::make_shared<UnavailableReport>(why);
    return std::make_shared<CombinedPlatform>(std::make_unique<EmptyCapturePlatform>(report),
                                              std::make_unique<EmptyAudioPlatform>([report] { (*report)(); }));
}

// True when a PipeWire daemon accepts a connection; else false with the reason.
bool pipeWireAnswers(const pipewire::PipeWireLibrary& library, std::string* why) {
    return pipewire::PipeWireConnection::open(library, why) != nullptr;
}

}  // namespace

std::shared_ptr<Platform> makeMachinePlatform() {
    const char* variable = std::getenv("LUMVEX_PLATFORM");
    const std::string asked = variable != nullptr ? variable : "";
    if (asked == "virtual") {
        logLine("Lumvex: Platform virtual: LUMVEX_PLATFORM=virtual");
        return virtualhandset::VirtualHandset::activate();
    }
    if (asked == "direct") {
        logLine("Lumvex: Platform direct: LUMVEX_PLATFORM=direct");
        return makeDirectPlatform();
    }
    std::string why;
    const pipewire::PipeWireLibrary* library = pipewire::PipeWireLibrary::get(&why);
    if (asked == "pipewire") {
        logLine("Lumvex: Platform pipewire: LUMVEX_PLATFORM=pipewire");
        return makePipeWirePlatform(library, why);
    }
    if (!asked.empty()) {
        logFormat("Lumvex Error: LUMVEX_PLATFORM=%s is none of pipewire, direct, virtual: it is ignored",
                  asked.c_str());
    }
    if (library != nullptr && pipeWireAnswers(*library, &why)) {
        logLine("Lumvex: Platform pipewire: a PipeWire daemon answers");
        return makePipeWirePlatform(library, why);
    }
    // A sandbox reaches cameras through the camera portal's PipeWire connection, whether or not it
    // exposes PipeWire's own socket; its devices are not for opening directly.
    if (library != nullptr && pipewire::inFlatpakSandbox()) {
        logLine("Lumvex: Platform pipewire: inside a Flatpak sandbox, cameras come through the camera portal");
        return makePipeWirePlatform(library, why);
    }
    logFormat("Lumvex: Platform direct: %s", why.c_str());
    return makeDirectPlatform();
}

}  // namespace lumvex::platform
