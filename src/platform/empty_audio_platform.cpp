/*
 * Answers audio session requests as a machine with no microphone would: a category is accepted,
 * lists come back empty and choosing an input fails with a reason.
 */
#include "platform/empty_audio_platform.h"

#include "platform/audio_converter.h"

namespace lumvex::platform {
namespace {

class EmptyAudioSession final : public AudioSession {
public:
    bool setCategory(AudioSessionCategory, uint32_t, Error*) override { return true; }
    std::vector<AudioPortRef> availableInputs() const override { return {}; }
    // The route is an object with no inputs, not null, so a caller can read its inputs without a
    // null check.
    AudioRouteRef currentRoute() const override {
        class EmptyRoute final : public AudioSessionRouteDescription {
        public:
            std::vector<AudioPortRef> inputs() const override { return {}; }
        };
        return std::make_shared<EmptyRoute>();
    }
    bool setPreferredInput(const AudioPortRef&, Error* error) override {
        if (error != nullptr) error->description = "No audio input is available";
        return false;
    }
};

}  // namespace

EmptyAudioPlatform::EmptyAudioPlatform() : session_(std::make_unique<EmptyAudioSession>()) {}
EmptyAudioPlatform::~EmptyAudioPlatform() = default;

}  // namespace lumvex::platform
