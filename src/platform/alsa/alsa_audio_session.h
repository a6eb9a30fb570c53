// The shared audio session on ALSA: the capture PCMs that alsa-lib's name hints list are the inputs.
//
// Inputs, in this order:
//   - `default`, first, when the hints list it (alsa-lib's own configuration gives it a hint);
//   - each capture device of each card, once, as its `hw:CARD=<id>,DEV=<n>` hint (the card's id,
//     not its index, so the UID survives reboots and replugging while the card's id stays); the
//     other per-card hints (sysdefault, front, dsnoop, plughw, surround, ...) name the same device
//     and are left out;
//   - every other PCM of the ALSA configuration whose hint is shown (a sound server's plugin such
//     as `pipewire` or `pulse`, a user's own from ~/.asoundrc), except `null` and the conversion
//     wrappers of `default` (lavrate, samplerate, speexrate, upmix, vdownmix).
// A hint that says it is output only is never an input. The UID is the PCM's name, the name the
// first line of its hint's description (else the PCM's name). Types: a card whose driver is
// USB-Audio is USB audio, any other card a built-in microphone, a `bluealsa` PCM Bluetooth HFP,
// anything else other.
//
// The current route's one input is the preferred input when one was set and it is still listed,
// else `default`, else the first input. Setting a preferred input fails when the PCM is no longer
// listed. The category and its options mean nothing here: they are accepted and change nothing.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/alsa/alsa_library.h"
#include "platform/audio_platform.h"

namespace lumvex::platform::alsa {

class AlsaAudioPort final : public AudioSessionPortDescription {
public:
    AlsaAudioPort(std::string uid, std::string name, AudioPortType type)
        : uid_(std::move(uid)), name_(std::move(name)), type_(type) {}
    // The PCM's name, which is also what is opened.
    std::string UID() const override { return uid_; }
    std::string portName() const override { return name_; }
    AudioPortType portType() const override { return type_; }

private:
    std::string uid_;
    std::string name_;
    AudioPortType type_;
};

class AlsaAudioSession final : public AudioSession {
public:
    explicit AlsaAudioSession(const AlsaLibrary& alsa) : alsa_(alsa) {}

    bool setCategory(AudioSessionCategory category, uint32_t options, Error* error) override;
    std::vector<AudioPortRef> availableInputs() const override;
    AudioRouteRef currentRoute() const override;
    bool setPreferredInput(const AudioPortRef& port, Error* error) override;

    // The PCM name of the route's input now; empty when there is no input.
    std::string routeInput() const;

    // Whether a hint's PCM name is an input by the rules above (output-only hints aside).
    static bool isListedName(const std::string& name);

private:
    std::string routeOf(const std::vector<AudioPortRef>& inputs) const;

    const AlsaLibrary& alsa_;
    mutable std::mutex mutex_;
    std::string preferred_;  // the preferred input's UID; empty when none was set
};

}  // namespace lumvex::platform::alsa
