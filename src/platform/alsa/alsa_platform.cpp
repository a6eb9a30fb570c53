/*
 * Joins the loader to the platform class: nothing is built unless every alsa-lib function was
 * found, and the loader's reason is passed on.
 */
#include "platform/alsa/alsa_platform.h"

#include "platform/alsa/alsa_audio_platform.h"
#include "platform/alsa/alsa_library.h"

namespace lumvex::platform::alsa {

std::unique_ptr<AudioPlatform> makeAlsaAudioPlatform(std::string* why) {
    const AlsaLibrary* library = AlsaLibrary::get(why);
    if (library == nullptr) return nullptr;
    return std::make_unique<AlsaAudioPlatform>(*library);
}

}  // namespace lumvex::platform::alsa
