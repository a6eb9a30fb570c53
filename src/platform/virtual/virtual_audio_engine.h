// The virtual audio engine: an audio thread that captures blocks from the session's input port at
// real-time pace and calls the sink node connected to the input node.
#pragma once

#include <memory>

#include "platform/audio_platform.h"

namespace lumvex::platform::virtualhandset {

class VirtualHandset;

class VirtualAudioEngine final : public AudioEngine {
public:
    explicit VirtualAudioEngine(std::shared_ptr<VirtualHandset> handset);
    // Stops the audio thread (joined, unless the engine goes away on that thread itself).
    ~VirtualAudioEngine() override;

    AudioInputNodeRef inputNode() override;
    AudioOutputNodeRef outputNode() override;
    void attachNode(const AudioNodeRef& node) override;
    void connect(const AudioNodeRef& source, const AudioNodeRef& destination, const AudioFormat* format) override;
    bool startAndReturnError(Error* error) override;
    void stop() override;
    bool isRunning() const override;
    void disconnectNodeOutput(const AudioNodeRef& node) override;

    // State shared with the audio thread, which keeps it alive while it runs.
    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace lumvex::platform::virtualhandset
