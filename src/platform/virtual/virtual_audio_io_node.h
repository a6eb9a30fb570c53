// The input and output nodes of a virtual audio engine: the input reports the hardware format of
// the session's input port; both carry a voice-processing flag that injected failures can refuse.
#pragma once

#include <atomic>
#include <memory>

#include "platform/audio_platform.h"

namespace lumvex::platform::virtualhandset {

class VirtualHandset;

class VirtualAudioIONode final : public AudioInputNode {
public:
    enum class Role { Input, Output };
    VirtualAudioIONode(std::shared_ptr<VirtualHandset> handset, Role role)
        : handset_(std::move(handset)), role_(role) {}

    bool setVoiceProcessingEnabled(bool enabled, Error* error) override;
    bool isVoiceProcessingEnabled() const override { return voiceProcessing_.load(); }
    // Non-interleaved 32-bit float at the port's rate and channel count; 0 Hz and 0 channels with
    // no port or an injected input-bus failure. The output node reports the same.
    AudioFormat outputFormatForBus(uint32_t bus) const override;
    void removeTapOnBus(uint32_t) override {}
    uint32_t maximumFramesToRender() const override;

private:
    std::shared_ptr<VirtualHandset> handset_;
    Role role_;
    std::atomic<bool> voiceProcessing_{false};
};

}  // namespace lumvex::platform::virtualhandset
