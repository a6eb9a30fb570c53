// Microphones on ALSA: the shared audio session over alsa-lib's name hints
// (alsa_audio_session.h), engines that capture the route's PCM (alsa_audio_engine.h), and the
// shared converter.
//
// Access to microphones: authorized when a listed capture PCM opens (or is busy in another
// process, which needs access too), denied when opening answers EACCES or EPERM ("Lumvex Error: ALSA
// PCM <name> cannot be opened: permission denied (the user is not in the audio group)", once per
// PCM), restricted when there is no capture PCM at all.
//
// Device changes: a thread of the platform's watches /dev/snd (inotify) and posts a microphone
// change whenever a capture PCM's node comes or goes (a card plugged in or taken away); it sleeps
// while nothing changes.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/alsa/alsa_audio_session.h"
#include "platform/audio_platform.h"
#include "platform/directory_watch.h"

namespace lumvex::platform::alsa {

class AlsaAudioPlatform final : public AudioPlatform {
public:
    explicit AlsaAudioPlatform(const AlsaLibrary& alsa);
    AlsaAudioPlatform(const AlsaAudioPlatform&) = delete;
    AlsaAudioPlatform& operator=(const AlsaAudioPlatform&) = delete;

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
    DirectoryWatch watch_;  // last: it ends first
};

}  // namespace lumvex::platform::alsa
