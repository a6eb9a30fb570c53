/*
 * Answers as an audio platform that has no microphones. Listing the inputs runs the discovery
 * callback and gives an empty list, setting a category succeeds, and choosing an input fails with
 * an error text.
 */
#include "platform/empty_audio_platform.h"

#include "platform/audio_converter.h"

namespace lumvex::platform {
namespace {

class EmptyAudioSession final : public AudioSession {
public:
    explicit EmptyAudioSession(std::function<void()> onDiscovery) : onDiscovery_(std::move(onDiscovery)) {}
    bool setCategory(AudioSessionCategory, uint32_t, Error*) override { return true; }
    std::vector<AudioPortRef> availableInputs() const override {
        // Calling an empty std::function would throw, hence the test. It runs at each listing, so
        // a callback that should report once must remember that itself.
        if (onDiscovery_) onDiscovery_();
        return {};
    }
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

private:
    std::function<void()> onDiscovery_;
};

}  // namespace

EmptyAudioPlatform::EmptyAudioPlatform(std::function<void()> onDiscovery)
    : session_(std::make_unique<EmptyAudioSession>(std::move(onDiscovery))) {}
EmptyAudioPlatform::~EmptyAudioPlatform() = default;

}  // namespace lumvex::platform
