// AudioSpectrumOutput: a host-owned power-spectrum transform of fixed size.
#pragma once

#include <cstdint>

#include "outputs/real_fft.h"

namespace lumvex {

class AudioSpectrumOutput {
public:
    // Largest count accepted by Create: 2^24 samples (over six minutes at 44.1 kHz) keeps the
    // tables and buffers of one object under about 300 MB.
    static constexpr int32_t kMaxCount = int32_t{1} << 24;

    // A new object for count samples, or null when the count is out of range or memory runs out.
    static AudioSpectrumOutput* create(int32_t count) noexcept;
    // The object behind a handle, or null when the handle is null or not an AudioSpectrumOutput.
    static AudioSpectrumOutput* fromHandle(void* handle) noexcept;
    static void destroy(AudioSpectrumOutput* output) noexcept;

    void forward(const float* samples, int32_t stride, int32_t sampleCount, float* spectrum) noexcept;

private:
    explicit AudioSpectrumOutput(int32_t count);
    ~AudioSpectrumOutput();

    // First field, so a handle of another kind is recognised before anything else is read.
    uint64_t magic_;
    RealFft fft_;
};

} // namespace lumvex
