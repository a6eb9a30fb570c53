// A sink node of a virtual audio engine: holds the receiver that the audio thread calls per block.
#pragma once

#include "platform/audio_platform.h"

namespace lumvex::platform::virtualhandset {

class VirtualSinkNode final : public AudioSinkNode {
public:
    explicit VirtualSinkNode(AudioSinkReceiver receiver) : receiver_(std::move(receiver)) {}
    int32_t receive(const AudioTimeStamp* timestamp, uint32_t frames, const AudioBufferList* list) const {
        return receiver_ ? receiver_(timestamp, frames, list) : 0;
    }

private:
    const AudioSinkReceiver receiver_;
};

}  // namespace lumvex::platform::virtualhandset
