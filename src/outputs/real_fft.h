// Packed real FFT power spectrum: the transform of a block of float samples, computed as a complex
// FFT of half the length on the (even, odd) sample pairs followed by the real-input unpacking,
// vectorised with Highway and dispatched at run time to the best instruction set of the machine.
#pragma once

#include <cstdint>
#include <vector>

namespace lumvex {

// One pass of the Stockham autosort complex FFT: radix-point butterflies over sub-length n = radix
// * m, with s independent interleaved transforms.
struct RealFftStage {
    int32_t radix = 0;
    int32_t s = 0;
    int32_t m = 0;
    // Small strides (s below the vector width) store their outputs interleaved by units of s floats
    // and read per-lane twiddles; larger strides broadcast one twiddle per butterfly.
    bool interleaved = false;
    // Offset of this stage's twiddles in the tables.
    std::size_t twiddleOffset = 0;
};

class RealFft {
public:
    // Builds the tables and working buffers for count samples (count >= 2). Throws std::bad_alloc
    // when memory runs out; the power spectrum itself never allocates.
    explicit RealFft(int32_t count);

    // Writes count / 2 powers into spectrum from the first min(sampleCount, count) samples taken
    // with the given stride (BLAS increment rule), zero padded. sampleCount must be above 0.
    void powerSpectrum(const float* samples, int32_t stride, int32_t sampleCount, float* spectrum);

    int32_t count() const { return count_; }

    // Read by the vector kernels.
    int32_t count_ = 0;
    int32_t halfCount_ = 0;   // H: outputs, packed pairs
    int32_t complexSize_ = 0; // M = L / 2: points of the complex FFT
    int32_t lanes_ = 1;       // vector width the plan was built for
    std::vector<RealFftStage> stages_;
    std::vector<float> twiddleRe_, twiddleIm_;
    std::vector<float> unpackU_, unpackV_; // -sin and cos of 2 pi k / L, k < M
    // Ping-pong working vectors (split complex); one spare element holds Z[M] = Z[0].
    std::vector<float> aRe_, aIm_, bRe_, bIm_;
};

} // namespace lumvex
