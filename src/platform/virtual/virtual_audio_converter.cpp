// The virtual handset's converter: the shared sample-rate converter, with the injectable conversion
// failure of the port that the engine captures from.
#include <string>

#include "platform/virtual/virtual_factories.h"
#include "platform/virtual/virtual_handset.h"

namespace lumvex::platform::virtualhandset {
namespace {

// Passes formats and conversions through to inner_ unless a conversion failure is set for
// portUID_. The UID is fixed at construction, so a converter stays tied to the port it was made
// for when the session's input changes.
class VirtualAudioConverter final : public AudioConverter {
public:
    VirtualAudioConverter(AudioConverterRef inner, std::shared_ptr<VirtualFailures> failures, std::string portUID)
        : inner_(std::move(inner)), failures_(std::move(failures)), portUID_(std::move(portUID)) {}

    const AudioFormat& inputFormat() const override { return inner_->inputFormat(); }
    const AudioFormat& outputFormat() const override { return inner_->outputFormat(); }
    AudioConverterOutputStatus convertToBuffer(AudioPCMBuffer& output, Error* error,
                                               const AudioConverterInputBlock& input) override {
        // Asked on each conversion, so a failure set later reaches a converter already in use. The
        // input block is not called in that case, and the zero length keeps old samples in output
        // from being taken for new ones.
        if (failures_->fail(portUID_, LXVirtualFailureConversion, error)) {
            output.setFrameLength(0);
            return AudioConverterOutputStatus::Error;
        }
        return inner_->convertToBuffer(output, error, input);
    }

private:
    AudioConverterRef inner_;
    std::shared_ptr<VirtualFailures> failures_;
    const std::string portUID_;
};

}  // namespace

AudioConverterRef makeVirtualConverter(const std::shared_ptr<VirtualHandset>& handset, const AudioFormat& from,
                                       const AudioFormat& to) {
    AudioConverterRef inner = makeSampleRateConverter(from, to);
    // No wrapper is made without an inner converter, so the methods above can use inner_ without a
    // null test.
    if (!inner) return nullptr;
    auto port = handset->audioSession().inputPort();
    return std::make_shared<VirtualAudioConverter>(std::move(inner), handset->failures(),
                                                   port ? port->UID() : std::string());
}

}  // namespace lumvex::platform::virtualhandset
