// The virtual handset's shared audio session: its ports, the current route and what it was told.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumvex_virtual.h"
#include "platform/audio_platform.h"
#include "platform/virtual/virtual_failures.h"

namespace lumvex::platform::virtualhandset {

class VirtualAudioPort final : public AudioSessionPortDescription {
public:
    explicit VirtualAudioPort(const LXVirtualMicrophoneDescription& description);
    std::string UID() const override { return uid_; }
    std::string portName() const override { return name_; }
    AudioPortType portType() const override { return portType_; }

    // The hardware of the port: what the engine's input node reports when it is the preferred input.
    double sampleRate() const { return sampleRate_; }
    uint32_t channelCount() const { return channelCount_; }
    uint32_t blockFrames() const { return blockFrames_; }

private:
    std::string uid_;
    std::string name_;
    AudioPortType portType_;
    double sampleRate_;
    uint32_t channelCount_;
    uint32_t blockFrames_;
};
using VirtualAudioPortRef = std::shared_ptr<VirtualAudioPort>;

class VirtualAudioSession final : public AudioSession {
public:
    explicit VirtualAudioSession(std::shared_ptr<VirtualFailures> failures) : failures_(std::move(failures)) {}

    bool setCategory(AudioSessionCategory category, uint32_t options, Error* error) override;
    std::vector<AudioPortRef> availableInputs() const override;
    AudioRouteRef currentRoute() const override;
    bool setPreferredInput(const AudioPortRef& port, Error* error) override;

    // ---- the virtual handset's own view ----
    bool addPort(const LXVirtualMicrophoneDescription& description);
    bool removePort(const std::string& uid);
    bool setInRoute(const std::string& uid, bool inRoute);
    void clear();
    // The preferred input, or the first port in the route, or the first port: where the engine's
    // input node captures from.
    VirtualAudioPortRef inputPort() const;
    // The UID of the route's input when nothing is preferred (the first port in the route, else the
    // first port); empty without ports. What the device-change notices call the default microphone.
    std::string routeDefaultUID() const;
    VirtualAudioPortRef findPort(const std::string& uid) const;
    LXVirtualAudioSessionState state() const;

private:
    std::shared_ptr<VirtualFailures> failures_;
    mutable std::mutex mutex_;
    std::vector<VirtualAudioPortRef> ports_;
    std::vector<std::string> route_;
    VirtualAudioPortRef preferred_;
    bool categorySet_ = false;
    AudioSessionCategory category_ = AudioSessionCategory::Ambient;
    uint32_t options_ = 0;
};

}  // namespace lumvex::platform::virtualhandset
