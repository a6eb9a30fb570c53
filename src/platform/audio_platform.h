// The audio platform contract: the shared audio session, its ports and route, and the audio
// engine with its nodes. Each line says what an adapter must answer. Device logic calls only these.
// The PCM buffer and the converter are plain computation, shared by every adapter
// (audio_pcm_buffer.h, audio_converter.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_format.h"
#include "platform/media_types.h"

namespace lumvex::platform {

class AudioConverter;
class AudioPCMBuffer;

// Port types, compared by identity as the platform's constants are.
enum class AudioPortType {
    BuiltInMic,
    HeadsetMic,
    LineIn,
    BluetoothHFP,
    USBAudio,
    CarAudio,
    AirPlay,
    Other,
};

class AudioSessionPortDescription {
public:
    virtual ~AudioSessionPortDescription() = default;
    virtual std::string UID() const = 0;
    virtual std::string portName() const = 0;
    virtual AudioPortType portType() const = 0;
};
using AudioPortRef = std::shared_ptr<AudioSessionPortDescription>;

class AudioSessionRouteDescription {
public:
    virtual ~AudioSessionRouteDescription() = default;
    virtual std::vector<AudioPortRef> inputs() const = 0;
};
using AudioRouteRef = std::shared_ptr<AudioSessionRouteDescription>;

enum class AudioSessionCategory { Ambient, PlayAndRecord, Record };

// Category options, the platform's bits.
constexpr uint32_t kAudioSessionOptionMixWithOthers = 0x1;
constexpr uint32_t kAudioSessionOptionAllowBluetooth = 0x4;
constexpr uint32_t kAudioSessionOptionDefaultToSpeaker = 0x8;
constexpr uint32_t kAudioSessionOptionAllowBluetoothA2DP = 0x20;
constexpr uint32_t kAudioSessionOptionAllowAirPlay = 0x40;

// The process-wide shared audio session.
class AudioSession {
public:
    virtual ~AudioSession() = default;
    virtual bool setCategory(AudioSessionCategory category, uint32_t options, Error* error) = 0;
    // In the platform's order.
    virtual std::vector<AudioPortRef> availableInputs() const = 0;
    virtual AudioRouteRef currentRoute() const = 0;
    // False with the error filled on failure.
    virtual bool setPreferredInput(const AudioPortRef& port, Error* error) = 0;
};

// The platform's audio time stamp; only the host time is used.
struct AudioTimeStamp {
    uint64_t hostTime = 0;
    double sampleTime = 0;
};

// One buffer of an AudioBufferList.
struct AudioBuffer {
    uint32_t numberChannels = 0;
    uint32_t dataByteSize = 0;
    void* data = nullptr;
};

struct AudioBufferList {
    std::vector<AudioBuffer> buffers;
};

class AudioNode {
public:
    virtual ~AudioNode() = default;
};
using AudioNodeRef = std::shared_ptr<AudioNode>;

// The input and output nodes can switch voice processing (echo cancellation).
class AudioIONode : public AudioNode {
public:
    // False with the error filled on failure; the state is then unchanged.
    virtual bool setVoiceProcessingEnabled(bool enabled, Error* error) = 0;
    virtual bool isVoiceProcessingEnabled() const = 0;
};

class AudioInputNode : public AudioIONode {
public:
    // The hardware format of the bus; a sample rate or channel count of 0 means no input.
    virtual AudioFormat outputFormatForBus(uint32_t bus) const = 0;
    virtual void removeTapOnBus(uint32_t bus) = 0;
    // The largest frame count of one block that the sink receivers are called with (the audio
    // unit's maximumFramesToRender), so that buffers can be made once at start.
    virtual uint32_t maximumFramesToRender() const { return 4096; }
};
using AudioInputNodeRef = std::shared_ptr<AudioInputNode>;
using AudioOutputNodeRef = std::shared_ptr<AudioIONode>;

// Called once per captured block on the platform's audio thread; returns a status, 0.
using AudioSinkReceiver =
    std::function<int32_t(const AudioTimeStamp* timestamp, uint32_t frameCount, const AudioBufferList* input)>;

// Told of a captured block of frameCount frames that never reached the receiver.
using AudioSinkDropReceiver = std::function<void(uint32_t frameCount)>;

// A widening of the platform's sink node, whose receiver sees only the blocks it gets: the device
// logic counts blocks for the host's stream statistics and cannot see one that never reached it.
class AudioSinkNode : public AudioNode {
public:
    // Set by the device logic before the engine starts and not changed afterwards.
    void setDropReceiver(AudioSinkDropReceiver receiver) { dropReceiver_ = std::move(receiver); }
    // An adapter calls this from its real-time thread for each captured block that it could not
    // hand over to the receiver (its hand-over was full, or the stream overran). It is cheap,
    // never blocks and allocates nothing. The virtual handset never drops a block.
    void sinkDidDropBlock(uint32_t frameCount) const {
        if (dropReceiver_) dropReceiver_(frameCount);
    }

private:
    AudioSinkDropReceiver dropReceiver_;
};
using AudioSinkNodeRef = std::shared_ptr<AudioSinkNode>;

// An audio engine, made anew for each start.
class AudioEngine {
public:
    virtual ~AudioEngine() = default;
    virtual AudioInputNodeRef inputNode() = 0;
    virtual AudioOutputNodeRef outputNode() = 0;
    virtual void attachNode(const AudioNodeRef& node) = 0;
    // Connects source to destination; a null format carries the source's own output format.
    virtual void connect(const AudioNodeRef& source, const AudioNodeRef& destination,
                         const AudioFormat* format) = 0;
    // False with the error filled on failure. Once running, the sink receivers are called.
    virtual bool startAndReturnError(Error* error) = 0;
    // Returns once no sink receiver of this engine runs any more and none will start.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual void disconnectNodeOutput(const AudioNodeRef& node) = 0;
    // A widening of the platform's engine, which leaves a lost input to the route: an adapter whose
    // input can go away (a microphone unplugged, the audio service ended) calls handler once, on a
    // thread of its own, after the last sink receiver call of this engine; the engine is then no
    // longer running. Never called once stop() has begun. Set before the engine starts. The virtual
    // handset never calls it.
    virtual void setInputLostHandler(std::function<void()> handler) { (void)handler; }
};
using AudioEngineRef = std::shared_ptr<AudioEngine>;

class AudioPlatform {
public:
    virtual ~AudioPlatform() = default;
    virtual AudioSession& sharedInstance() = 0;
    virtual AudioEngineRef makeAudioEngine() = 0;
    virtual AudioSinkNodeRef makeSinkNode(AudioSinkReceiver receiver) = 0;
    // A converter from one format to another, or null when it cannot convert between them.
    virtual std::shared_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) = 0;
    // A widening for platforms whose cameras and microphones come from different places (V4L2 and
    // ALSA): the access to microphones as this audio platform sees it (an LXPermissionStatus value:
    // 1 restricted, 2 denied, 3 authorized), asked instead of the capture platform; none leaves
    // microphone access to the capture platform, as on PipeWire and the virtual handset.
    virtual std::optional<int32_t> recordPermission() { return std::nullopt; }
};

}  // namespace lumvex::platform
