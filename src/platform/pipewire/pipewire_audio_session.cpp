#include "platform/pipewire/pipewire_audio_session.h"

#include <algorithm>
#include <charconv>

namespace lumvex::platform::pipewire {
namespace {

constexpr const char* kAudioSource = "Audio/Source";
// What loopback, echo-cancel and filter-chain modules make, and what desktop users choose.
constexpr const char* kVirtualAudioSource = "Audio/Source/Virtual";

class PipeWireAudioRoute final : public AudioSessionRouteDescription {
public:
    explicit PipeWireAudioRoute(std::vector<AudioPortRef> inputs) : inputs_(std::move(inputs)) {}
    std::vector<AudioPortRef> inputs() const override { return inputs_; }

private:
    std::vector<AudioPortRef> inputs_;
};

std::string propertyOf(const Properties& properties, const char* key) {
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

bool isMonitor(const GraphNode& node) {
    const std::string name = node.property(PW_KEY_NODE_NAME);
    // The suffix has 8 characters and the name must be longer, so "x.monitor" is compared from
    // index 1 and matches, while a bare ".monitor" does not.
    return node.property(PW_KEY_STREAM_MONITOR) == "true" || node.property(PW_KEY_DEVICE_CLASS) == "monitor" ||
           (name.size() > 8 && name.compare(name.size() - 8, 8, ".monitor") == 0);
}

// The bus and the form factor of a real input (ALSA, Bluetooth) are its device's; the node's own,
// where it has them, come first.
GraphNode withDevice(const std::shared_ptr<PipeWireConnection>& c, GraphNode node) {
    const std::string id = node.property(PW_KEY_DEVICE_ID);
    uint32_t deviceId = 0;
    const auto [end, failed] = std::from_chars(id.data(), id.data() + id.size(), deviceId);
    // The whole property must be a number: "42" passes, but "42a" stops the parse early and the
    // node comes back unchanged.
    if (id.empty() || failed != std::errc() || end != id.data() + id.size()) return node;
    for (auto& [key, value] : c->deviceProperties(deviceId)) {
        // emplace leaves a key that is already there untouched, which is what lets the node's own
        // value win.
        if (key == PW_KEY_DEVICE_BUS || key == PW_KEY_DEVICE_FORM_FACTOR) node.properties.emplace(key, value);
    }
    return node;
}

}  // namespace

// The order of the tests decides mixed cases: a headset on USB is USBAudio, since the bus is
// tested first, but a headset on PCI is HeadsetMic, since "pci" is tested last.
AudioPortType PipeWireAudioPort::typeOf(const Properties& properties) {
    const std::string bus = propertyOf(properties, PW_KEY_DEVICE_BUS);
    const std::string form = propertyOf(properties, PW_KEY_DEVICE_FORM_FACTOR);
    if (bus == "usb") return AudioPortType::USBAudio;
    if (bus == "bluetooth") return AudioPortType::BluetoothHFP;
    if (form == "headset" || form == "headphone") return AudioPortType::HeadsetMic;
    if (form == "line") return AudioPortType::LineIn;
    if (form == "internal" || bus == "pci") return AudioPortType::BuiltInMic;
    return AudioPortType::Other;
}

PipeWireAudioPort::PipeWireAudioPort(const GraphNode& node)
    : uid_(node.property(PW_KEY_NODE_NAME)), type_(typeOf(node.properties)) {
    name_ = node.property(PW_KEY_NODE_DESCRIPTION);
    if (name_.empty()) name_ = node.property(PW_KEY_NODE_NICK);
    if (name_.empty()) name_ = uid_;
}

// Accepts every category and stores nothing.
bool PipeWireAudioSession::setCategory(AudioSessionCategory, uint32_t, Error*) { return true; }

std::vector<GraphNode> PipeWireAudioSession::inputNodes(const std::shared_ptr<PipeWireConnection>& c) const {
    std::vector<GraphNode> inputs;
    for (const char* mediaClass : {kAudioSource, kVirtualAudioSource}) {
        for (const GraphNode& node : c->nodes(mediaClass)) {
            if (node.property(PW_KEY_NODE_NAME).empty() || isMonitor(node)) continue;
            inputs.push_back(node);
        }
    }
    std::sort(inputs.begin(), inputs.end(), [](const GraphNode& a, const GraphNode& b) { return a.serial < b.serial; });
    return inputs;
}

std::vector<AudioPortRef> PipeWireAudioSession::availableInputs() const {
    std::shared_ptr<PipeWireConnection> c = connection_();
    if (!c) return {};
    // Inputs that the daemon has now, not only those whose news has arrived.
    c->refresh();
    std::vector<AudioPortRef> ports;
    for (GraphNode& node : inputNodes(c)) {
        // A bound node tells the properties the registry leaves out (description, device bus).
        c->enumNodeParams(node.serial, SPA_PARAM_EnumFormat);
        // Must follow the enumeration, which binds the node; if the node has gone meanwhile, the
        // listed copy is used.
        if (auto bound = c->nodeBySerial(node.serial)) node = *bound;
        ports.push_back(std::make_shared<PipeWireAudioPort>(withDevice(c, node)));
    }
    return ports;
}

namespace {
// The input this thread last preferred on a session: a start sets its port and makes its engine on
// one thread, and another thread's start in between must not move that engine to its own port.
struct ThreadPreference {
    const void* session = nullptr;
    std::string uid;
};
thread_local ThreadPreference threadPreference;
}  // namespace

std::optional<GraphNode> PipeWireAudioSession::routeNode(const std::shared_ptr<PipeWireConnection>& c,
                                                         const std::vector<GraphNode>& inputs,
                                                         bool thisThreads) const {
    if (inputs.empty()) return std::nullopt;
    std::string preferred;
    if (thisThreads && threadPreference.session == this) preferred = threadPreference.uid;
    if (preferred.empty()) {
        std::lock_guard lock(mutex_);
        preferred = preferred_;
    }
    const std::string fallback = c->defaultName("default.audio.source");
    for (const std::string& name : {preferred, fallback}) {
        if (name.empty()) continue;
        for (const GraphNode& node : inputs) {
            if (node.property(PW_KEY_NODE_NAME) == name) return node;
        }
    }
    return inputs.front();
}

// With no connection or input, the result is a route with an empty list, not null.
AudioRouteRef PipeWireAudioSession::currentRoute() const {
    std::vector<AudioPortRef> inputs;
    if (std::shared_ptr<PipeWireConnection> c = connection_()) {
        if (auto node = routeNode(c, inputNodes(c))) {
            inputs.push_back(std::make_shared<PipeWireAudioPort>(withDevice(c, *node)));
        }
    }
    return std::make_shared<PipeWireAudioRoute>(std::move(inputs));
}

bool PipeWireAudioSession::setPreferredInput(const AudioPortRef& port, Error* error) {
    std::shared_ptr<PipeWireConnection> c = connection_();
    if (!port || !c) {
        if (error != nullptr) error->description = "There is no audio input";
        return false;
    }
    c->refresh();
    const std::string uid = port->UID();
    for (const GraphNode& node : inputNodes(c)) {
        if (node.property(PW_KEY_NODE_NAME) != uid) continue;
        threadPreference = {this, uid};
        std::lock_guard lock(mutex_);
        preferred_ = uid;
        return true;
    }
    if (error != nullptr) error->description = "The audio input " + uid + " is no longer connected";
    return false;
}

std::optional<AudioInputTarget> PipeWireAudioSession::routeInput() const {
    std::shared_ptr<PipeWireConnection> c = connection_();
    if (!c) return std::nullopt;
    auto node = routeNode(c, inputNodes(c), true);
    if (!node) return std::nullopt;
    std::optional<GraphNode> playback;
    const std::vector<GraphNode> sinks = c->nodes("Audio/Sink");
    const std::string defaultSink = c->defaultName("default.audio.sink");
    for (const GraphNode& sink : sinks) {
        if (!defaultSink.empty() && sink.property(PW_KEY_NODE_NAME) == defaultSink) playback = sink;
    }
    if (!playback && !sinks.empty()) playback = sinks.front();
    return AudioInputTarget{c, *node, node->property(PW_KEY_NODE_NAME), std::move(playback)};
}

}  // namespace lumvex::platform::pipewire
