// Microphones on ALSA: the shared audio session over alsa-lib's name hints
// (alsa_audio_session.h), engines that capture the route's PCM (alsa_audio_engine.h), and the
// shared converter.
//
// Access to microphones: authorized when a listed capture PCM opens (or is busy in another
// process, which needs access too), denied when opening answers EACCES or EPERM ("Lumvex Error: ALSA
// PCM <name> cannot be opened: permission denied (the user is not in the audio group)", once per
// PCM), restricted when there is no capture PCM at all.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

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
    std::mutex mutex_;
    std::set<std::string> reportedDenied_;  // PCMs whose refusal was logged
};

}  // namespace lumvex::platform::alsa
