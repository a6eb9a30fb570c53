// The shared audio session on PipeWire: Audio/Source and Audio/Source/Virtual nodes are the inputs.
//
// A port's UID is its node's `node.name` (stable across runs and replugging), its name the node's
// `node.description` (else its nick, else its name), its type read from the node's properties and
// those of its device where the node carries them:
//
//   device.bus usb                              USB audio
//   device.bus bluetooth                        Bluetooth HFP
//   device.form-factor headset or headphone     headset microphone
//   device.form-factor line                     line in
//   device.form-factor internal, device.bus pci built-in microphone
//   anything else                               other
//
// Monitors of sinks are not inputs. The current route's one input is the preferred input when one
// was set and its node is still there, else the session manager's `default.audio.source`, else the
// first input. Setting a preferred input steers this process's streams only (the machine's default
// does not change) and fails when its node is gone; an engine follows the input that its own thread
// preferred last, so two threads that start two microphones at once each capture their own. The category and its options mean nothing
// here: they are accepted and change nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_platform.h"
#include "platform/pipewire/pipewire_connection.h"

namespace lumvex::platform::pipewire {

class PipeWireAudioPort final : public AudioSessionPortDescription {
public:
    explicit PipeWireAudioPort(const GraphNode& node);
    std::string UID() const override { return uid_; }
    std::string portName() const override { return name_; }
    AudioPortType portType() const override { return type_; }

    // The port type that the node's properties give (the table above).
    static AudioPortType typeOf(const Properties& properties);

private:
    std::string uid_;
    std::string name_;
    AudioPortType type_;
};

// What an engine captures from: the route's input and its node now.
struct AudioInputTarget {
    std::shared_ptr<PipeWireConnection> connection;
    GraphNode node;
    std::string uid;
    // The machine's playback, whose monitor is the echo reference: the session manager's
    // `default.audio.sink`, else the first Audio/Sink; none when there is no sink.
    std::optional<GraphNode> playback;
};

class PipeWireAudioSession final : public AudioSession {
public:
    // connection gives the live connection (made if needed), or null when no daemon answers.
    explicit PipeWireAudioSession(std::function<std::shared_ptr<PipeWireConnection>()> connection)
        : connection_(std::move(connection)) {}

    bool setCategory(AudioSessionCategory category, uint32_t options, Error* error) override;
    std::vector<AudioPortRef> availableInputs() const override;
    AudioRouteRef currentRoute() const override;
    bool setPreferredInput(const AudioPortRef& port, Error* error) override;

    // The route's input as the engine made now captures it: the input this thread last preferred
    // while it is there, else the route's; nothing when there is no input.
    std::optional<AudioInputTarget> routeInput() const;

private:
    // The input nodes the daemon has now, in the order they appeared.
    std::vector<GraphNode> inputNodes(const std::shared_ptr<PipeWireConnection>& c) const;
    // thisThreads: the input this thread last preferred comes first (the engine a start makes follows
    // the port that start set, whatever other threads set meanwhile).
    std::optional<GraphNode> routeNode(const std::shared_ptr<PipeWireConnection>& c,
                                       const std::vector<GraphNode>& inputs, bool thisThreads = false) const;

    std::function<std::shared_ptr<PipeWireConnection>()> connection_;
    mutable std::mutex mutex_;
    std::string preferred_;  // the preferred input's UID; empty when none was set
};

}  // namespace lumvex::platform::pipewire
