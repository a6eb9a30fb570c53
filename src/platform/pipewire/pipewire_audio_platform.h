// Microphones on PipeWire: the shared audio session over the adapter's connection, engines that
// capture the route's input node, and the shared converter.
#pragma once

#include <functional>
#include <memory>

#include "platform/audio_platform.h"
#include "platform/pipewire/pipewire_audio_session.h"

namespace lumvex::platform::pipewire {

class PipeWireAudioPlatform final : public AudioPlatform {
public:
    // connection gives the live connection (made if needed), or null when no daemon answers.
    explicit PipeWireAudioPlatform(std::function<std::shared_ptr<PipeWireConnection>()> connection)
        : session_(std::move(connection)) {}

    AudioSession& sharedInstance() override { return session_; }
    // An engine on the route's input as it is now.
    AudioEngineRef makeAudioEngine() override;
    AudioSinkNodeRef makeSinkNode(AudioSinkReceiver receiver) override;
    std::shared_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override;

private:
    PipeWireAudioSession session_;
};

}  // namespace lumvex::platform::pipewire
