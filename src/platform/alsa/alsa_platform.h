// Microphones straight from alsa-lib, where no PipeWire daemon runs: the audio half of the direct
// platform (machine_platform.cpp), beside V4L2's cameras.
#pragma once

#include <memory>
#include <string>

#include "platform/audio_platform.h"

namespace lumvex::platform::alsa {

// The machine's ALSA capture devices as an audio platform. Null, with the reason in why, when ALSA
// cannot be used (libasound cannot be loaded); the direct platform then offers no microphone.
std::unique_ptr<AudioPlatform> makeAlsaAudioPlatform(std::string* why);

}  // namespace lumvex::platform::alsa
