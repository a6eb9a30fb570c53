// The virtual audio engine: not built yet, so no engine can be made.
#include "platform/virtual/virtual_factories.h"

namespace lumvex::platform::virtualhandset {

AudioEngineRef makeVirtualAudioEngine(const std::shared_ptr<VirtualHandset>&) { return nullptr; }
AudioSinkNodeRef makeVirtualSinkNode(AudioSinkReceiver) { return nullptr; }
AudioConverterRef makeVirtualConverter(const std::shared_ptr<VirtualHandset>&, const AudioFormat&,
                                       const AudioFormat&) {
    return nullptr;
}

}  // namespace lumvex::platform::virtualhandset
