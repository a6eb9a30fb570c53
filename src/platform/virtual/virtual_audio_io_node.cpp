/*
 * Keeps the voice processing setting of an engine's input or output node and describes the
 * session's input port. The port is looked up on each call, so the answers follow a change of
 * input.
 */
#include "platform/virtual/virtual_audio_io_node.h"

#include "platform/virtual/virtual_handset.h"

namespace lumvex::platform::virtualhandset {

bool VirtualAudioIONode::setVoiceProcessingEnabled(bool enabled, Error* error) {
    // Failures are keyed by the port the engine captures from, for both nodes.
    auto port = handset_->audioSession().inputPort();
    const LXVirtualFailure failure =
        role_ == Role::Input ? LXVirtualFailureInputVoiceProcessing : LXVirtualFailureOutputVoiceProcessing;
    // A failure leaves the earlier setting in place. Without a port no failure can apply, and the
    // setting is stored.
    if (port && handset_->failures()->fail(port->UID(), failure, error)) return false;
    voiceProcessing_.store(enabled);
    return true;
}

AudioFormat VirtualAudioIONode::outputFormatForBus(uint32_t) const {
    auto port = handset_->audioSession().inputPort();
    if (!port || handset_->failures()->fail(port->UID(), LXVirtualFailureInputBus, nullptr)) {
        // Zero rate and zero channels tell the caller that there is no usable input, since this
        // method has no error to return.
        return AudioFormat::float32(0, 0, false);
    }
    return AudioFormat::float32(port->sampleRate(), port->channelCount(), false);
}

uint32_t VirtualAudioIONode::maximumFramesToRender() const {
    auto port = handset_->audioSession().inputPort();
    return port ? port->blockFrames() : 4096;
}

}  // namespace lumvex::platform::virtualhandset
