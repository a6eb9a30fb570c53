#include "platform/alsa/alsa_platform.h"

#include "platform/empty_audio_platform.h"

namespace lumvex::platform::alsa {

// No ALSA capture yet: the direct platform has no microphone.
std::unique_ptr<AudioPlatform> makeAlsaAudioPlatform(std::string*) { return std::make_unique<EmptyAudioPlatform>(); }

}  // namespace lumvex::platform::alsa
