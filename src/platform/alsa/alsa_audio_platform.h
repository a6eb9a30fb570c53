// Microphones on ALSA: the shared audio session over alsa-lib's name hints
// (alsa_audio_session.h), engines that capture the route's PCM (alsa_audio_engine.h), and the
// shared converter.
//
// Access to microphones: authorized when a listed capture PCM opens (or is busy in another
// process, which needs access too), denied when opening answers EACCES or EPERM (logged once: the
// user is not in the `audio` group), restricted when there is no capture PCM at all.
#pragma once

#include <atomic>
#include <optional>

#include "platform/alsa/alsa_audio_session.h"
#include "platform/audio_platform.h"

namespace lumvex::platform::alsa {

class AlsaAudioPlatform final : public AudioPlatform {
public:
    explicit AlsaAudioPlatform(const AlsaLibrary& alsa) : alsa_(alsa), session_(alsa) {}

    AudioSession& sharedInstance() override { return session_; }
    // An engine on the route's input as it is now.
    AudioEngineRef makeAudioEngine() override;
    AudioSinkNodeRef makeSinkNode(AudioSinkReceiver receiver) override;
    std::shared_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override;
    std::optional<int32_t> recordPermission() override;

private:
    const AlsaLibrary& alsa_;
    AlsaAudioSession session_;
    std::atomic<bool> reportedDenied_{false};
};

}  // namespace lumvex::platform::alsa
