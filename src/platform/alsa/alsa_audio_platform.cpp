/*
 * Joins the ALSA session, engine and converter into one platform: the session picks the input, and
 * engines are made for whichever PCM it names at that moment. A later route change does not move
 * an engine that already exists.
 */
#include "platform/alsa/alsa_audio_platform.h"

#include <cerrno>

#include "platform/alsa/alsa_audio_engine.h"
#include "platform/audio_converter.h"
#include "platform/device_changes.h"
#include "platform/log.h"

namespace lumvex::platform::alsa {

AlsaAudioPlatform::AlsaAudioPlatform(const AlsaLibrary& alsa)
    : alsa_(alsa),
      session_(alsa),
      watch_("/dev/snd", [](const std::string& name, bool) {
          // Capture PCM nodes are pcmC<card>D<device>c.
          if (name.size() > 4 && name.compare(0, 4, "pcmC") == 0 && name.back() == 'c') {
              postDeviceChange(DeviceChange::Microphones);
          }
      }) {}

AudioEngineRef AlsaAudioPlatform::makeAudioEngine() {
    return std::make_shared<AlsaAudioEngine>(alsa_, session_.routeInput());
}

AudioSinkNodeRef AlsaAudioPlatform::makeSinkNode(AudioSinkReceiver receiver) {
    return std::make_shared<AlsaSinkNode>(std::move(receiver));
}

std::shared_ptr<AudioConverter> AlsaAudioPlatform::makeConverter(const AudioFormat& from, const AudioFormat& to) {
    return makeSampleRateConverter(from, to);
}

// Answers 3 at the first input that opens or is busy, 2 if none did but at least one was refused,
// and otherwise 1. A refused PCM followed by a busy one therefore gives 3.
std::optional<int32_t> AlsaAudioPlatform::recordPermission() {
    bool denied = false;
    for (const AudioPortRef& port : session_.availableInputs()) {
        const std::string name = port->UID();
        snd_pcm_t* pcm = nullptr;
        // Opened non-blocking so that a PCM in use answers EBUSY instead of making the caller
        // wait.
        const int code = alsa_.pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        if (code == 0) alsa_.pcm_close(pcm);
        if (code == 0 || code == -EBUSY) return 3;
        if (code != -EACCES && code != -EPERM) continue;
        denied = true;
        std::lock_guard lock(mutex_);
        if (reportedDenied_.insert(name).second) {
            logFormat("Lumvex Error: ALSA PCM %s cannot be opened: permission denied (the user is not in the audio group)",
                      name.c_str());
        }
    }
    return denied ? 2 : 1;
}

}  // namespace lumvex::platform::alsa
