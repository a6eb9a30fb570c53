// The echo cancellers on a known echo path: the far end (what the machine plays) reaches the
// microphone 60 ms later at half its level, with a near-end tone on top once the canceller has had
// two seconds to converge. Both cancellers are measured; the one microphones use must remove the
// echo by 25 dB or more and leave the near-end tone within 1 dB of its level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

#include "platform/echo_canceller.h"

namespace {

using lumvex::platform::EchoCancellerKind;
using lumvex::platform::makeEchoCanceller;

struct Figures {
    double erle = 0;           // dB, echo alone, after convergence
    double nearEndChange = 0;  // dB, the tone's level through the canceller against its level in
};

// A speech-like far end: noise shaped by a slowly changing envelope, deterministic.
std::vector<float> farEnd(size_t frames, double rate) {
    std::vector<float> out(frames);
    uint32_t state = 12345;
    double low = 0;
    for (size_t i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        const double white = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
        low += 0.3 * (white - low);  // a gentle low-pass, as a voice's spectrum falls
        const double envelope = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 1.7 * static_cast<double>(i) / rate);
        out[i] = static_cast<float>(0.5 * envelope * low);
    }
    return out;
}

double power(const std::vector<float>& x, size_t from, size_t to) {
    double p = 0;
    for (size_t i = from; i < to; ++i) p += static_cast<double>(x[i]) * x[i];
    return p / static_cast<double>(to - from);
}

// The amplitude of the frequency's component in x[from, to).
double toneLevel(const std::vector<float>& x, size_t from, size_t to, double frequency, double rate) {
    double re = 0, im = 0;
    for (size_t i = from; i < to; ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        re += x[i] * std::cos(phase);
        im += x[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

Figures measure(EchoCancellerKind kind, double rate, int delayMilliseconds = 0) {
    auto canceller = makeEchoCanceller(kind, rate, delayMilliseconds);
    EXPECT_TRUE(canceller);
    if (!canceller) return {};
    const double r = canceller->sampleRate();
    const size_t step = canceller->frameSize();
    const size_t frames = static_cast<size_t>(8 * r) / step * step;
    const size_t delay = static_cast<size_t>(0.060 * r);
    const std::vector<float> far = farEnd(frames, r);
    const double toneFrequency = 1000, toneAmplitude = 0.1;
    std::vector<float> mic(frames), withTone(frames), out(frames), outTone(frames);
    for (size_t i = 0; i < frames; ++i) {
        mic[i] = i >= delay ? 0.5f * far[i - delay] : 0.0f;
        const double tone = i >= static_cast<size_t>(4 * r)
                                ? toneAmplitude * std::sin(2.0 * std::numbers::pi * toneFrequency * i / r)
                                : 0.0;
        withTone[i] = mic[i] + static_cast<float>(tone);
    }
    for (size_t i = 0; i < frames; i += step) canceller->process(&mic[i], &far[i], &out[i]);
    auto second = makeEchoCanceller(kind, rate, delayMilliseconds);
    for (size_t i = 0; i < frames; i += step) second->process(&withTone[i], &far[i], &outTone[i]);
    Figures f;
    const size_t from = static_cast<size_t>(2 * r), to = static_cast<size_t>(4 * r);
    f.erle = 10.0 * std::log10(power(mic, from, to) / std::max(power(out, from, to), 1e-20));
    const size_t tFrom = static_cast<size_t>(5 * r), tTo = static_cast<size_t>(8 * r) / step * step;
    f.nearEndChange = 20.0 * std::log10(toneLevel(outTone, tFrom, tTo, toneFrequency, r) / toneAmplitude);
    return f;
}

TEST(EchoCancellation, TheChosenCancellerRemovesTheEchoAndKeepsTheNearEnd) {
    for (double rate : {48000.0, 16000.0, 44100.0}) {
        const Figures webrtc = measure(EchoCancellerKind::WebRTC, rate);
        const Figures told = measure(EchoCancellerKind::WebRTC, rate, 60);
        const Figures speex = measure(EchoCancellerKind::Speex, rate);
        std::printf("%6.0f Hz: ERLE / near end: speexdsp %5.1f dB / %+5.2f dB; WebRTC %5.1f dB / %+5.2f dB, "
                    "told the delay %5.1f dB / %+5.2f dB\n",
                    rate, speex.erle, speex.nearEndChange, webrtc.erle, webrtc.nearEndChange, told.erle,
                    told.nearEndChange);
        EXPECT_GE(speex.erle, 25.0) << rate;
        EXPECT_NEAR(speex.nearEndChange, 0.0, 1.0) << rate;
        // The reason for the choice: the other one does worse on the same path.
        EXPECT_GT(speex.erle, webrtc.erle) << rate;
    }
}

TEST(EchoCancellation, RatesAreTheMicrophonesOwnWhereTheCancellerTakesThem) {
    using lumvex::platform::echoCancellerRateFor;
    EXPECT_EQ(echoCancellerRateFor(EchoCancellerKind::WebRTC, 48000), 48000u);
    EXPECT_EQ(echoCancellerRateFor(EchoCancellerKind::WebRTC, 44100), 48000u);
    EXPECT_EQ(echoCancellerRateFor(EchoCancellerKind::WebRTC, 22050), 16000u);
    EXPECT_EQ(echoCancellerRateFor(EchoCancellerKind::WebRTC, 8000), 8000u);
    EXPECT_EQ(echoCancellerRateFor(EchoCancellerKind::Speex, 44100), 44100u);
    EXPECT_EQ(echoCancellerRateFor(EchoCancellerKind::Speex, 48000), 48000u);
}

}  // namespace
