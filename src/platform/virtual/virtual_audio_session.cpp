/*
 * Keeps the virtual handset's input ports, which of them are in the route, the preferred one and
 * the category. ports_ holds the port objects in the order they were added; route_ holds UIDs
 * alone, so readers walk ports_ and look each UID up in route_, and port order decides, not route
 * order. mutex_ guards this state, and what is handed out is a copy or a shared pointer.
 */
#include "platform/virtual/virtual_audio_session.h"

#include <algorithm>
#include <cstdio>

namespace lumvex::platform::virtualhandset {
namespace {

AudioPortType portTypeOf(LXVirtualPortType type) {
    switch (type) {
        case LXVirtualPortBuiltInMic: return AudioPortType::BuiltInMic;
        case LXVirtualPortHeadsetMic: return AudioPortType::HeadsetMic;
        case LXVirtualPortLineIn: return AudioPortType::LineIn;
        case LXVirtualPortBluetoothHFP: return AudioPortType::BluetoothHFP;
        case LXVirtualPortUSBAudio: return AudioPortType::USBAudio;
        case LXVirtualPortCarAudio: return AudioPortType::CarAudio;
        case LXVirtualPortAirPlay: return AudioPortType::AirPlay;
        default: return AudioPortType::Other;
    }
}

// A snapshot: it has its own list, so later route changes do not show in it.
class VirtualRoute final : public AudioSessionRouteDescription {
public:
    explicit VirtualRoute(std::vector<AudioPortRef> inputs) : inputs_(std::move(inputs)) {}
    std::vector<AudioPortRef> inputs() const override { return inputs_; }

private:
    std::vector<AudioPortRef> inputs_;
};

}  // namespace

// Null strings become empty, and a rate or channel count of 0 or less becomes 0, but a block falls
// back to 1024 frames. The test comes before the cast, which would turn a channel count of -1 into
// 4294967295.
VirtualAudioPort::VirtualAudioPort(const LXVirtualMicrophoneDescription& d)
    : uid_(d.uid != nullptr ? d.uid : ""),
      name_(d.name != nullptr ? d.name : ""),
      portType_(portTypeOf(d.portType)),
      sampleRate_(d.sampleRate > 0 ? d.sampleRate : 0),
      channelCount_(d.channelCount > 0 ? static_cast<uint32_t>(d.channelCount) : 0),
      blockFrames_(d.blockFrames > 0 ? static_cast<uint32_t>(d.blockFrames) : 1024) {}

bool VirtualAudioSession::setCategory(AudioSessionCategory category, uint32_t options, Error*) {
    std::lock_guard lock(mutex_);
    // Tells a chosen Ambient from the Ambient that clear puts back.
    categorySet_ = true;
    category_ = category;
    options_ = options;
    return true;
}

std::vector<AudioPortRef> VirtualAudioSession::availableInputs() const {
    std::lock_guard lock(mutex_);
    return {ports_.begin(), ports_.end()};
}

AudioRouteRef VirtualAudioSession::currentRoute() const {
    std::lock_guard lock(mutex_);
    std::vector<AudioPortRef> inputs;
    for (const auto& port : ports_) {
        if (std::find(route_.begin(), route_.end(), port->UID()) != route_.end()) inputs.push_back(port);
    }
    return std::make_shared<VirtualRoute>(std::move(inputs));
}

bool VirtualAudioSession::setPreferredInput(const AudioPortRef& port, Error* error) {
    std::string uid = port ? port->UID() : std::string();
    // An injected failure wins over the check of the port and is looked up before mutex_ is taken.
    // A null port asks with an empty UID and, if not failed here, matches no port below.
    if (failures_->fail(uid, LXVirtualFailurePreferredInput, error)) return false;
    std::lock_guard lock(mutex_);
    // The port itself, not one of the same UID: a port that was unplugged, or that a reset of the
    // handset replaced, is no longer an available input, as an unplugged camera gives no input.
    auto it = std::find_if(ports_.begin(), ports_.end(),
                           [&](const auto& p) { return static_cast<const AudioSessionPortDescription*>(p.get()) == port.get(); });
    if (it == ports_.end()) {
        if (error != nullptr) error->description = "The port is not an available input";
        return false;
    }
    preferred_ = *it;
    // The preferred input becomes the route's input.
    route_.assign(1, uid);
    return true;
}

bool VirtualAudioSession::addPort(const LXVirtualMicrophoneDescription& description) {
    if (description.uid == nullptr) return false;
    std::lock_guard lock(mutex_);
    std::string uid = description.uid;
    // UIDs have to stay unique: route_ and findPort know a port by nothing else.
    for (const auto& port : ports_) {
        if (port->UID() == uid) return false;
    }
    ports_.push_back(std::make_shared<VirtualAudioPort>(description));
    if (description.inCurrentRoute) route_.push_back(uid);
    return true;
}

bool VirtualAudioSession::removePort(const std::string& uid) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(ports_.begin(), ports_.end(), [&](const auto& p) { return p->UID() == uid; });
    if (it == ports_.end()) return false;
    // Comes before the erase, after which the iterator is no longer valid.
    if (preferred_ == *it) preferred_.reset();
    ports_.erase(it);
    // Without this a later port of the same UID would be in the route unasked.
    route_.erase(std::remove(route_.begin(), route_.end(), uid), route_.end());
    return true;
}

bool VirtualAudioSession::setInRoute(const std::string& uid, bool inRoute) {
    std::lock_guard lock(mutex_);
    bool known = std::any_of(ports_.begin(), ports_.end(), [&](const auto& p) { return p->UID() == uid; });
    if (!known) return false;
    // Erased first in both cases, so a UID put in twice is held once. preferred_ is left alone, so
    // inputPort goes on giving a preferred port that left the route.
    route_.erase(std::remove(route_.begin(), route_.end(), uid), route_.end());
    if (inRoute) route_.push_back(uid);
    return true;
}

void VirtualAudioSession::clear() {
    std::lock_guard lock(mutex_);
    ports_.clear();
    route_.clear();
    preferred_.reset();
    categorySet_ = false;
    category_ = AudioSessionCategory::Ambient;
    options_ = 0;
}

// The choice falls on the preferred port, else the first port that is in the route, else the first
// port added, else null.
VirtualAudioPortRef VirtualAudioSession::inputPort() const {
    std::lock_guard lock(mutex_);
    if (preferred_) return preferred_;
    for (const auto& port : ports_) {
        if (std::find(route_.begin(), route_.end(), port->UID()) != route_.end()) return port;
    }
    return ports_.empty() ? nullptr : ports_.front();
}

// Chooses like inputPort but without preferred_. With ports A and B, B preferred and then taken
// out of the route, this gives A while inputPort gives B.
std::string VirtualAudioSession::routeDefaultUID() const {
    std::lock_guard lock(mutex_);
    for (const auto& port : ports_) {
        if (std::find(route_.begin(), route_.end(), port->UID()) != route_.end()) return port->UID();
    }
    return ports_.empty() ? std::string() : ports_.front()->UID();
}

VirtualAudioPortRef VirtualAudioSession::findPort(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    for (const auto& port : ports_) {
        if (port->UID() == uid) return port;
    }
    return nullptr;
}

LXVirtualAudioSessionState VirtualAudioSession::state() const {
    std::lock_guard lock(mutex_);
    LXVirtualAudioSessionState s{};
    s.categorySet = categorySet_;
    s.playAndRecord = category_ == AudioSessionCategory::PlayAndRecord;
    s.categoryOptions = options_;
    // Cuts a UID too long for the field and still ends it with a zero byte.
    std::snprintf(s.preferredInput, sizeof s.preferredInput, "%s",
                  preferred_ ? preferred_->UID().c_str() : "");
    return s;
}

}  // namespace lumvex::platform::virtualhandset
