#include "platform/alsa/alsa_audio_platform.h"

#include <cerrno>

#include "platform/alsa/alsa_audio_engine.h"
#include "platform/audio_converter.h"
#include "platform/log.h"

namespace lumvex::platform::alsa {

AudioEngineRef AlsaAudioPlatform::makeAudioEngine() {
    return std::make_shared<AlsaAudioEngine>(alsa_, session_.routeInput());
}

AudioSinkNodeRef AlsaAudioPlatform::makeSinkNode(AudioSinkReceiver receiver) {
    return std::make_shared<AlsaSinkNode>(std::move(receiver));
}

std::shared_ptr<AudioConverter> AlsaAudioPlatform::makeConverter(const AudioFormat& from, const AudioFormat& to) {
    return makeSampleRateConverter(from, to);
}

std::optional<int32_t> AlsaAudioPlatform::recordPermission() {
    bool denied = false;
    for (const AudioPortRef& port : session_.availableInputs()) {
        snd_pcm_t* pcm = nullptr;
        const int code = alsa_.pcm_open(&pcm, port->UID().c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        if (code == 0) alsa_.pcm_close(pcm);
        if (code == 0 || code == -EBUSY) return 3;
        if (code == -EACCES || code == -EPERM) denied = true;
    }
    if (!denied) return 1;
    if (!reportedDenied_.exchange(true)) {
        logLine("Lumvex Error: Microphones cannot be opened: the user is not in the `audio` group");
    }
    return 2;
}

}  // namespace lumvex::platform::alsa
