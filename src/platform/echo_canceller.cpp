/*
 * Cleans a microphone signal of played-back sound through one of two libraries behind the same
 * interface. makeEchoCanceller first turns the wished rate into one the chosen library takes, then
 * has that kind's make set up the library state; if the state cannot be made the result is null. A
 * caller must therefore ask sampleRate for the rate in force and feed process steps of exactly a
 * hundredth of it. The state adapts from step to step, so steps belong in order, one stream to an
 * object.
 */
#include "platform/echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace lumvex::platform {
namespace {

class WebRtcEchoCanceller final : public EchoCanceller {
public:
    static std::unique_ptr<EchoCanceller> make(uint32_t rate, int delayMilliseconds) {
        webrtc::Config config;
        // A filter long enough for a room and a loopback path, and no reliance on reported delays.
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
        if (!apm) return nullptr;
        // The four streams are capture in, capture out, playback in and playback out, all mono at
        // one rate, so what comes back has the shape of what went in.
        webrtc::ProcessingConfig processing = {{webrtc::StreamConfig(static_cast<int>(rate), 1, false),
                                                webrtc::StreamConfig(static_cast<int>(rate), 1, false),
                                                webrtc::StreamConfig(static_cast<int>(rate), 1, false),
                                                webrtc::StreamConfig(static_cast<int>(rate), 1, false)}};
        if (apm->Initialize(processing) != webrtc::AudioProcessing::kNoError) return nullptr;
        if (apm->echo_cancellation()->Enable(true) != 0 ||
            apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) != 0 ||
            apm->high_pass_filter()->Enable(true) != 0) {
            return nullptr;
        }
        return std::unique_ptr<EchoCanceller>(new WebRtcEchoCanceller(std::move(apm), rate, delayMilliseconds));
    }

    uint32_t sampleRate() const override { return rate_; }

    void process(const float* capture, const float* reference, float* out) override {
        const webrtc::StreamConfig config(static_cast<int>(rate_), 1, false);
        const float* reverse[1] = {reference};
        float* reverseOut[1] = {scratch_.data()};
        // The playback goes in before the microphone's step, so the canceller already knows the
        // sound whose echo it is to find. The module also writes out a processed playback, which
        // lands in scratch_ and is not used.
        apm_->ProcessReverseStream(reverse, config, config, reverseOut);
        // Without a known delay the canceller estimates it itself; a nominal one is still required.
        apm_->set_stream_delay_ms(delayMilliseconds_);
        const float* in[1] = {capture};
        float* result[1] = {out};
        apm_->ProcessStream(in, config, config, result);
    }

private:
    WebRtcEchoCanceller(std::unique_ptr<webrtc::AudioProcessing> apm, uint32_t rate, int delayMilliseconds)
        : apm_(std::move(apm)), rate_(rate), delayMilliseconds_(delayMilliseconds), scratch_(rate / 100) {}
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    const uint32_t rate_;
    const int delayMilliseconds_;
    std::vector<float> scratch_;
};

class SpeexEchoCanceller final : public EchoCanceller {
public:
    static std::unique_ptr<EchoCanceller> make(uint32_t rate) {
        const int frames = static_cast<int>(rate / 100);
        // Both sizes are in frames: at 48000 the step is 480 and the filter 9600, which is 200 ms.
        SpeexEchoState* echo = speex_echo_state_init(frames, static_cast<int>(rate / 5));
        if (echo == nullptr) return nullptr;
        int r = static_cast<int>(rate);
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
        SpeexPreprocessState* pre = speex_preprocess_state_init(frames, r);
        if (pre == nullptr) {
            // No object owns the echo state yet, so it must be released by hand here.
            speex_echo_state_destroy(echo);
            return nullptr;
        }
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
        // The suppressor takes the residual echo only: its noise suppression is held at 0 dB, since
        // it would take steady near-end sound (a hum, a held note) for noise.
        int on = 1, noNoiseSuppression = 0;
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noNoiseSuppression);
        return std::unique_ptr<EchoCanceller>(new SpeexEchoCanceller(echo, pre, rate));
    }
    ~SpeexEchoCanceller() override {
        // The preprocessor was given a pointer to the echo state, so it goes first.
        speex_preprocess_state_destroy(pre_);
        speex_echo_state_destroy(echo_);
    }

    uint32_t sampleRate() const override { return rate_; }

    void process(const float* capture, const float* reference, float* out) override {
        const size_t n = rate_ / 100;
        auto toShort = [](float v) {
            // The clamp comes before the scaling because a louder sample, such as 1.2, would give
            // 39320, past the 16-bit limit of 32767.
            return static_cast<spx_int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        };
        // Both inputs are copied before out is written, which is what lets out be the capture
        // buffer.
        for (size_t i = 0; i < n; ++i) {
            near_[i] = toShort(capture[i]);
            far_[i] = toShort(reference[i]);
        }
        speex_echo_cancellation(echo_, near_.data(), far_.data(), cleaned_.data());
        speex_preprocess_run(pre_, cleaned_.data());
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(cleaned_[i]) / 32768.0f;
    }

private:
    SpeexEchoCanceller(SpeexEchoState* echo, SpeexPreprocessState* pre, uint32_t rate)
        : echo_(echo), pre_(pre), rate_(rate), near_(rate / 100), far_(rate / 100), cleaned_(rate / 100) {}
    SpeexEchoState* echo_;
    SpeexPreprocessState* pre_;
    const uint32_t rate_;
    std::vector<spx_int16_t> near_, far_, cleaned_;
};

}  // namespace

uint32_t echoCancellerRateFor(EchoCancellerKind kind, double rate) {
    if (kind == EchoCancellerKind::Speex) {
        // Steps of 10 ms need a whole number of frames.
        const auto r = static_cast<uint32_t>(std::lround(rate / 100.0) * 100);
        return std::clamp<uint32_t>(r, 8000, 192000);
    }
    static const uint32_t rates[] = {8000, 16000, 32000, 48000};
    uint32_t best = rates[0];
    for (uint32_t r : rates) {
        // The strict comparison keeps the lower rate on a tie: 44100 goes to 48000, but 24000,
        // equally far from 16000 and 32000, stays at 16000.
        if (std::abs(static_cast<double>(r) - rate) < std::abs(static_cast<double>(best) - rate)) best = r;
    }
    return best;
}

std::unique_ptr<EchoCanceller> makeEchoCanceller(EchoCancellerKind kind, double rate, int delayMilliseconds) {
    const uint32_t r = echoCancellerRateFor(kind, rate);
    return kind == EchoCancellerKind::WebRTC ? WebRtcEchoCanceller::make(r, delayMilliseconds)
                                             : SpeexEchoCanceller::make(r);
}

}  // namespace lumvex::platform
