// Echo cancellation: removes what the machine plays (the reference) from what a microphone hears.
// Plain computation over a well-kept library, shared by every adapter that has a playback
// reference. Mono, 32-bit float in [-1, 1], in steps of 10 ms at the canceller's own rate.
#pragma once

#include <cstdint>
#include <memory>

namespace lumvex::platform {

class EchoCanceller {
public:
    virtual ~EchoCanceller() = default;
    // The rate it works at and the frames of one step (10 ms).
    virtual uint32_t sampleRate() const = 0;
    uint32_t frameSize() const { return sampleRate() / 100; }
    // One step: reference is what was played while capture was heard; out may be capture.
    // Allocates nothing.
    virtual void process(const float* capture, const float* reference, float* out) = 0;
};

// Measured on a known echo path (tests/test_echo_cancellation.cpp: a voice-like far end 60 ms late
// at -6 dB, a near-end tone, two seconds to converge), speexdsp removes 31 to 36 dB of echo and keeps
// the near end within 0.1 dB; the WebRTC module removes 7 dB when it must find the delay itself and
// 26 dB when told it, but takes 5 to 12 dB off the near end while the far end plays. Microphones
// use speexdsp.
enum class EchoCancellerKind {
    // The WebRTC audio processing module's echo canceller (extended filter, delay-agnostic, high
    // suppression), at 8, 16, 32 or 48 kHz.
    WebRTC,
    // speexdsp's echo canceller (a 200 ms filter) with its residual echo suppressor (noise
    // suppression held at 0 dB), at any rate in steps of 100 Hz.
    Speex,
};

// The rate the canceller works at for a microphone at rate: the rate itself where the canceller
// takes it, else the nearest one it takes.
uint32_t echoCancellerRateFor(EchoCancellerKind kind, double rate);
// A canceller at echoCancellerRateFor(kind, rate); null if the library refuses it. The WebRTC
// module is told delayMilliseconds between reference and echo (0: it finds the delay itself).
std::unique_ptr<EchoCanceller> makeEchoCanceller(EchoCancellerKind kind, double rate, int delayMilliseconds = 0);

}  // namespace lumvex::platform
