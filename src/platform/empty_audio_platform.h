// An audio platform without inputs: what the machine's platform answers for microphones where it
// has none to offer.
#pragma once

#include <functional>

#include "platform/audio_platform.h"

namespace lumvex::platform {

class EmptyAudioPlatform : public AudioPlatform {
public:
    // onDiscovery runs at every listing of the inputs (the platform says there, once, why there are
    // none); it may be empty.
    explicit EmptyAudioPlatform(std::function<void()> onDiscovery = {});
    ~EmptyAudioPlatform() override;
    AudioSession& sharedInstance() override { return *session_; }
    AudioEngineRef makeAudioEngine() override { return nullptr; }
    AudioSinkNodeRef makeSinkNode(AudioSinkReceiver) override { return nullptr; }
    std::shared_ptr<AudioConverter> makeConverter(const AudioFormat&, const AudioFormat&) override { return nullptr; }

private:
    std::unique_ptr<AudioSession> session_;
};

}  // namespace lumvex::platform
