/*
 * Turns alsa-lib's name hints into a list of inputs and chooses one of them as the route. The list
 * is built afresh on every query, so it follows devices that come and go; the only state kept is
 * the preferred UID, guarded by the mutex. currentRoute and routeInput both pass a fresh list
 * through routeOf and so follow the same rule.
 */
#include "platform/alsa/alsa_audio_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lumvex::platform::alsa {
namespace {

constexpr const char* kDefault = "default";

class AlsaAudioRoute final : public AudioSessionRouteDescription {
public:
    explicit AlsaAudioRoute(std::vector<AudioPortRef> inputs) : inputs_(std::move(inputs)) {}
    std::vector<AudioPortRef> inputs() const override { return inputs_; }

private:
    std::vector<AudioPortRef> inputs_;
};

// alsa-lib allocates the returned text and leaves it to the caller to free. A missing hint becomes
// an empty string.
std::string takeHint(const AlsaLibrary& alsa, const void* hint, const char* id) {
    char* value = alsa.device_name_get_hint(hint, id);
    if (value == nullptr) return {};
    std::string text(value);
    std::free(value);
    return text;
}

// The card id of a "hw:CARD=<id>,DEV=<n>" name; empty for any other.
std::string cardOf(const std::string& name) {
    const std::string prefix = "hw:CARD=";
    if (name.rfind(prefix, 0) != 0) return {};
    // For "hw:CARD=PCH,DEV=0" the prefix is 8 characters long and the comma is at 11, which leaves
    // "PCH". Without a comma the rest of the name is the id.
    const size_t end = name.find(',', prefix.size());
    return name.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}

// The card's driver is read through its control device. If that cannot be opened or queried, a
// card still counts as a built-in microphone.
AudioPortType typeOf(const AlsaLibrary& alsa, const std::string& name) {
    if (name.rfind("bluealsa", 0) == 0) return AudioPortType::BluetoothHFP;
    const std::string card = cardOf(name);
    if (card.empty()) return AudioPortType::Other;
    AudioPortType type = AudioPortType::BuiltInMic;
    snd_ctl_t* ctl = nullptr;
    if (alsa.ctl_open(&ctl, ("hw:CARD=" + card).c_str(), SND_CTL_NONBLOCK) < 0) return type;
    snd_ctl_card_info_t* info = nullptr;
    if (alsa.ctl_card_info_malloc(&info) == 0) {
        if (alsa.ctl_card_info(ctl, info) == 0) {
            const char* driver = alsa.ctl_card_info_get_driver(info);
            if (driver != nullptr && std::strcmp(driver, "USB-Audio") == 0) type = AudioPortType::USBAudio;
        }
        alsa.ctl_card_info_free(info);
    }
    alsa.ctl_close(ctl);
    return type;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// "hw:CARD=PCH,DEV=0" and "pipewire" pass; "front:CARD=PCH,DEV=0" names a card but lacks the hw:
// prefix, so cardOf gives nothing and it is left out.
bool AlsaAudioSession::isListedName(const std::string& name) {
    static const char* const wrappers[] = {"null", "lavrate", "samplerate", "speexrate", "upmix", "vdownmix"};
    if (name.empty()) return false;
    for (const char* wrapper : wrappers) {
        if (name == wrapper) return false;
    }
    // One hint per card device: its hw: form.
    if (name.find("CARD=") != std::string::npos) return !cardOf(name).empty();
    return true;
}

bool AlsaAudioSession::setCategory(AudioSessionCategory, uint32_t, Error*) { return true; }

std::vector<AudioPortRef> AlsaAudioSession::availableInputs() const {
    std::vector<AudioPortRef> ports;
    void** hints = nullptr;
    // The index -1 asks for the hints of all cards. If the call fails, the list stays empty, which
    // callers treat as having no input.
    if (alsa_.device_name_hint(-1, "pcm", &hints) == 0 && hints != nullptr) {
        for (void** hint = hints; *hint != nullptr; ++hint) {
            const std::string name = takeHint(alsa_, *hint, "NAME");
            // A PCM that works in both directions has no IOID hint; the empty text differs from
            // "Output", so it is kept.
            if (!isListedName(name) || takeHint(alsa_, *hint, "IOID") == "Output") continue;
            const bool exists = std::any_of(ports.begin(), ports.end(),
                                            [&](const AudioPortRef& p) { return p->UID() == name; });
            if (exists) continue;
            std::string description = firstLine(takeHint(alsa_, *hint, "DESC"));
            if (description.empty()) description = name;
            // typeOf may open the card's control device, so it is left until the name has passed
            // the filters and the duplicate check.
            auto port = std::make_shared<AlsaAudioPort>(name, description, typeOf(alsa_, name));
            if (name == kDefault) {
                ports.insert(ports.begin(), std::move(port));
            } else {
                ports.push_back(std::move(port));
            }
        }
        // Frees the whole hint array at once; the names and descriptions were copied out before.
        alsa_.device_name_free_hint(hints);
    }
    return ports;
}

// Tries the preferred name, then the default, then the first port. A preferred input that is
// unplugged is passed over but not forgotten, so it becomes the route again when it is listed
// again.
std::string AlsaAudioSession::routeOf(const std::vector<AudioPortRef>& inputs) const {
    if (inputs.empty()) return {};
    std::string preferred;
    {
        // The lock covers only the copy, so the ports are searched without holding it.
        std::lock_guard lock(mutex_);
        preferred = preferred_;
    }
    for (const std::string& name : {preferred, std::string(kDefault)}) {
        if (name.empty()) continue;
        for (const AudioPortRef& port : inputs) {
            if (port->UID() == name) return name;
        }
    }
    return inputs.front()->UID();
}

AudioRouteRef AlsaAudioSession::currentRoute() const {
    const std::vector<AudioPortRef> inputs = availableInputs();
    const std::string route = routeOf(inputs);
    std::vector<AudioPortRef> routed;
    // UIDs in the list are unique, so this finds one port, or none when there are no inputs.
    for (const AudioPortRef& port : inputs) {
        if (port->UID() == route) routed.push_back(port);
    }
    return std::make_shared<AlsaAudioRoute>(std::move(routed));
}

bool AlsaAudioSession::setPreferredInput(const AudioPortRef& port, Error* error) {
    if (!port) {
        if (error != nullptr) error->description = "There is no audio input";
        return false;
    }
    const std::string uid = port->UID();
    // Checked against a fresh list, since the caller's port may stem from an older one. On failure
    // the earlier preference stays in force.
    for (const AudioPortRef& input : availableInputs()) {
        if (input->UID() != uid) continue;
        std::lock_guard lock(mutex_);
        preferred_ = uid;
        return true;
    }
    if (error != nullptr) error->description = "The audio input " + uid + " is no longer connected";
    return false;
}

std::string AlsaAudioSession::routeInput() const { return routeOf(availableInputs()); }

}  // namespace lumvex::platform::alsa
