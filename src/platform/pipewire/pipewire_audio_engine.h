// An audio engine on PipeWire: a pw_stream that captures the route's input node in the node's own
// format (its rate, channel count and positions, 32-bit float interleaved) with PipeWire's resampling
// and remixing off, so that the device's converter does the one conversion. A session manager links
// it (the stream names its target); without one the engine links it port by port itself, after
// setting the port configuration of a node that has no ports yet.
//
// Threads: PipeWire's real-time thread copies each block into a ring of slots made at start and
// gives the buffer straight back; an audio thread of the engine's own takes the blocks in order and
// calls the sink receiver. A block that finds the ring full (the receiver is too slow) is told to
// the sink node as dropped, and the stall is logged once. Nothing is allocated per block.
//
// Host times are CLOCK_MONOTONIC nanoseconds: the graph cycle's time for the first block, then the
// frame count at the node's rate from there, so that times and counts agree; they start afresh
// from the cycle's time when the two part by more than a few milliseconds (an overrun), never
// before the end of the block before. Blocks that waited together are stamped back from their cycle.
//
// When the node goes from the graph or the daemon dies, the audio thread delivers what it holds,
// ends the stream and calls the input-lost handler once, then lets go of its streams and rings.
//
// Voice processing: the machine's playback (the default sink's monitor) is captured alongside, as
// mono at the microphone's rate, and speexdsp's echo canceller (echo_canceller.h) removes it from
// the microphone on the audio thread, at the microphone's own rate, in steps of 10 ms. The cleaned
// voice is mono, given to every channel of the input's format, one step (10 ms) later than it was
// heard. Enabling it fails when the graph has no sink. Without it, blocks go straight through. The
// reference is connected before the microphone, so that no block waits for its set-up.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_platform.h"
#include "platform/pipewire/pipewire_audio_session.h"

namespace lumvex::platform::pipewire {

// The largest block the graph makes (PipeWire's default quantum limit).
constexpr uint32_t kMaximumBlockFrames = 8192;
// Blocks the ring holds for a receiver that falls behind.
constexpr uint32_t kRingSlots = 16;

class PipeWireAudioInputNode final : public AudioInputNode {
public:
    // format has a rate and channel count of 0 when there is no input; hasReference says whether
    // there is playback to cancel.
    PipeWireAudioInputNode(AudioFormat format, bool hasReference) : format_(format), hasReference_(hasReference) {}
    bool setVoiceProcessingEnabled(bool enabled, Error* error) override;
    bool isVoiceProcessingEnabled() const override { return voiceProcessing_.load(); }
    // The engine turns it off when the reference cannot be captured.
    void voiceProcessingFailed() { voiceProcessing_ = false; }
    // Interleaved 32-bit float at the node's rate and channel count.
    AudioFormat outputFormatForBus(uint32_t) const override { return format_; }
    void removeTapOnBus(uint32_t) override {}
    uint32_t maximumFramesToRender() const override { return kMaximumBlockFrames; }

private:
    AudioFormat format_;
    const bool hasReference_;
    std::atomic<bool> voiceProcessing_{false};
};

// Voice processing of the output is the capture of its reference: it follows the input node's.
class PipeWireAudioOutputNode final : public AudioIONode {
public:
    explicit PipeWireAudioOutputNode(bool hasReference) : hasReference_(hasReference) {}
    bool setVoiceProcessingEnabled(bool enabled, Error* error) override;
    bool isVoiceProcessingEnabled() const override { return voiceProcessing_.load(); }

private:
    const bool hasReference_;
    std::atomic<bool> voiceProcessing_{false};
};

class PipeWireSinkNode final : public AudioSinkNode {
public:
    explicit PipeWireSinkNode(AudioSinkReceiver receiver) : receiver_(std::move(receiver)) {}
    int32_t receive(const AudioTimeStamp* timestamp, uint32_t frames, const AudioBufferList* list) const {
        return receiver_ ? receiver_(timestamp, frames, list) : 0;
    }

private:
    const AudioSinkReceiver receiver_;
};

// The most channels a node's format may have (SPA's own limit).
constexpr uint32_t kMaximumNodeChannels = 64;

// A node's audio format as it runs (or will run) in the graph: its rate, channel count and channel
// positions (SPA channel ids).
struct NodeAudioFormat {
    uint32_t rate = 0, channels = 0;
    std::array<uint32_t, kMaximumNodeChannels> positions{};
    bool positioned = false;  // the node gave its positions; else MONO, FL FR, or AUX0.. are assumed
};

// A node's format: from its Format when it has one, else from its first raw audio EnumFormat (values
// inside a Choice give its default), else from audio.channels; the rate, where none of these give it,
// from audio.rate, else the graph's rate (a node that follows the graph, as loopback, echo-cancel
// and filter-chain sources do). Channels 0 when it cannot be read.
NodeAudioFormat nodeFormatOf(PipeWireConnection& connection, const GraphNode& node);

class PipeWireAudioEngine final : public AudioEngine {
public:
    // target is the route's input when the engine is made; none gives an input node without format.
    explicit PipeWireAudioEngine(std::optional<AudioInputTarget> target);
    ~PipeWireAudioEngine() override;

    AudioInputNodeRef inputNode() override { return input_; }
    AudioOutputNodeRef outputNode() override { return output_; }
    void attachNode(const AudioNodeRef& node) override;
    void connect(const AudioNodeRef& source, const AudioNodeRef& destination, const AudioFormat* format) override;
    bool startAndReturnError(Error* error) override;
    void stop() override;
    bool isRunning() const override;
    void disconnectNodeOutput(const AudioNodeRef& node) override;
    void setInputLostHandler(std::function<void()> handler) override;

    // State shared with PipeWire's callbacks and the audio thread.
    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<PipeWireAudioInputNode> input_;
    std::shared_ptr<PipeWireAudioOutputNode> output_;
};

}  // namespace lumvex::platform::pipewire
