// An audio engine on ALSA: the route's capture PCM (alsa_pcm_capture.h), opened when the engine is
// made so that its input node tells the hardware's format, read by a capture thread of the
// engine's own ("lumvex-audio"), which calls the sink receiver with each period as it is read: the
// host's handler runs on that thread, and the PCM's own buffer (about 200 ms) is all the slack a
// slow handler has.
//
// Host times are CLOCK_MONOTONIC nanoseconds of a block's first frame: the status's time stamp
// less the frames captured since that block began for the first block, then the frame count at
// the PCM's rate from there, starting afresh from the time stamp when the two part by more than
// 20 ms (after an overrun, say).
//
// Overruns (the handler or the thread too slow, the buffer full) are recovered at once: the
// frames lost (the buffer, and the time until the recovery) count as dropped blocks of a period
// each, and the stall is logged once ("... dropped audio blocks that the audio handler was too
// slow to take"). A suspended device is resumed the same way. A plugin that never overruns but
// drops what does not fit (PipeWire's ALSA plugin) is caught by its buffer found full: the frames
// that the next block's time stamp shows missing count as dropped the same way.
//
// The input is gone when the PCM says so (ENODEV, a disconnected state, an error that is not an
// overrun), when three recoveries in a row bring no frame (a sound server that died leaves its
// plugin overrunning at once), or when a running PCM brings nothing for two seconds (a sound
// server's source that went away while the server stays): the capture thread logs why, ends the
// stream and calls the input-lost handler once.
//
// Voice processing: alsa-lib offers no capture of what a card plays (no monitor), so there is no
// echo reference and enabling it fails, as it does on a PipeWire graph without a sink.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/alsa/alsa_pcm_capture.h"
#include "platform/audio_platform.h"

namespace lumvex::platform::alsa {

class AlsaAudioInputNode final : public AudioInputNode {
public:
    AlsaAudioInputNode(AudioFormat format, uint32_t period) : format_(format), period_(period) {}
    bool setVoiceProcessingEnabled(bool enabled, Error* error) override;
    bool isVoiceProcessingEnabled() const override { return false; }
    // Interleaved 32-bit float at the PCM's rate and channel count; 0 Hz when it did not open.
    AudioFormat outputFormatForBus(uint32_t) const override { return format_; }
    void removeTapOnBus(uint32_t) override {}
    uint32_t maximumFramesToRender() const override { return period_ > 0 ? period_ : 1; }

private:
    const AudioFormat format_;
    const uint32_t period_;
};

class AlsaAudioOutputNode final : public AudioIONode {
public:
    bool setVoiceProcessingEnabled(bool enabled, Error* error) override;
    bool isVoiceProcessingEnabled() const override { return false; }
};

class AlsaSinkNode final : public AudioSinkNode {
public:
    explicit AlsaSinkNode(AudioSinkReceiver receiver) : receiver_(std::move(receiver)) {}
    int32_t receive(const AudioTimeStamp* timestamp, uint32_t frames, const AudioBufferList* list) const {
        return receiver_ ? receiver_(timestamp, frames, list) : 0;
    }

private:
    const AudioSinkReceiver receiver_;
};

class AlsaAudioEngine final : public AudioEngine {
public:
    // Opens the PCM named pcmName (empty: there is no input); uid names the device in log lines.
    AlsaAudioEngine(const AlsaLibrary& alsa, const std::string& pcmName);
    ~AlsaAudioEngine() override;

    AudioInputNodeRef inputNode() override { return input_; }
    AudioOutputNodeRef outputNode() override { return output_; }
    void attachNode(const AudioNodeRef& node) override;
    void connect(const AudioNodeRef& source, const AudioNodeRef& destination, const AudioFormat* format) override;
    bool startAndReturnError(Error* error) override;
    void stop() override;
    bool isRunning() const override;
    void disconnectNodeOutput(const AudioNodeRef& node) override;
    void setInputLostHandler(std::function<void()> handler) override;

    // State shared with the capture thread.
    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<AlsaAudioInputNode> input_;
    std::shared_ptr<AlsaAudioOutputNode> output_;
};

}  // namespace lumvex::platform::alsa
