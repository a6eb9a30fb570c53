// The machine's own platform until a real Linux adapter exists: no camera, no microphone, and no
// user to ask, so access reads restricted and requests are refused.
#include <thread>

#include "platform/audio_converter.h"
#include "platform/notification_center.h"
#include "platform/platform.h"

namespace lumvex::platform {
namespace {

class MachineAudioSession final : public AudioSession {
public:
    bool setCategory(AudioSessionCategory, uint32_t, Error*) override { return true; }
    std::vector<AudioPortRef> availableInputs() const override { return {}; }
    AudioRouteRef currentRoute() const override {
        class EmptyRoute final : public AudioSessionRouteDescription {
        public:
            std::vector<AudioPortRef> inputs() const override { return {}; }
        };
        return std::make_shared<EmptyRoute>();
    }
    bool setPreferredInput(const AudioPortRef&, Error* error) override {
        if (error != nullptr) error->description = "No audio input is available";
        return false;
    }
};

class MachinePlatform final : public Platform, CapturePlatform, AudioPlatform {
public:
    CapturePlatform& capture() override { return *this; }
    AudioPlatform& audio() override { return *this; }

    int32_t authorizationStatusForMediaType(MediaType) override { return 1; }
    void requestAccessForMediaType(MediaType, std::function<void(bool)> completion) override {
        std::thread([completion = std::move(completion)] { completion(false); }).detach();
    }
    std::vector<CaptureDeviceRef> discoverDevices(const std::vector<CaptureDeviceType>&, MediaType,
                                                  int32_t) override {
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

    AudioSession& sharedInstance() override { return session_; }
    AudioEngineRef makeAudioEngine() override { return nullptr; }
    AudioSinkNodeRef makeSinkNode(AudioSinkReceiver) override { return nullptr; }
    std::shared_ptr<AudioConverter> makeConverter(const AudioFormat&, const AudioFormat&) override {
        return nullptr;
    }

private:
    BasicNotificationCenter center_;
    MachineAudioSession session_;
};

}  // namespace

std::shared_ptr<Platform> makeMachinePlatform() { return std::make_shared<MachinePlatform>(); }

}  // namespace lumvex::platform
