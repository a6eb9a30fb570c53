/*
 * Builds the engine, sink node and converter; the engine gets the route input as resolved at the
 * moment of the call, so a later route change does not reach an engine already made.
 */
#include "platform/pipewire/pipewire_audio_platform.h"

#include "platform/audio_converter.h"
#include "platform/pipewire/pipewire_audio_engine.h"

namespace lumvex::platform::pipewire {

AudioEngineRef PipeWireAudioPlatform::makeAudioEngine() {
    return std::make_shared<PipeWireAudioEngine>(session_.routeInput());
}

AudioSinkNodeRef PipeWireAudioPlatform::makeSinkNode(AudioSinkReceiver receiver) {
    return std::make_shared<PipeWireSinkNode>(std::move(receiver));
}

std::shared_ptr<AudioConverter> PipeWireAudioPlatform::makeConverter(const AudioFormat& from, const AudioFormat& to) {
    return makeSampleRateConverter(from, to);
}

}  // namespace lumvex::platform::pipewire
