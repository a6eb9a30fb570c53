// LXAudioSpectrumOutputForward for any transform size up to 1024, stride and sample count, over
// samples exactly as many as the stride and count reach (the address sanitizer catches a read past
// them) and a spectrum of exactly count / 2 values. Bounded samples are checked against a
// double-precision transform; raw bit patterns (NaN and infinities included) only must not make it
// read or write outside its buffers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dft_reference.h"
#include "fuzz_input.h"
#include "lumvex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumvex_fuzz::Input in(data, size);
    const int32_t count = 2 + in.u16() % 1023;
    const int32_t stride = static_cast<int32_t>(in.byte() % 9) - 4;
    const int32_t sampleCount = static_cast<int32_t>(in.u16() % 1200) - 8;  // a few at or below 0
    const bool raw = in.flag();

    void* output = nullptr;
    LXAudioSpectrumOutputCreate(count, &output);
    if (output == nullptr) std::abort();  // every count from 2 to 2^24 makes an output

    const int32_t used = std::min(std::max(sampleCount, 0), count);
    const size_t reach = used > 0 ? static_cast<size_t>(used - 1) * static_cast<size_t>(std::abs(stride)) + 1 : 1;
    std::vector<float> samples(reach);
    for (float& v : samples) v = raw ? in.f32() : static_cast<float>(static_cast<int16_t>(in.u16())) / 32768.0f;
    const size_t bins = static_cast<size_t>(count / 2);
    std::unique_ptr<float[]> spectrum(new float[bins]);
    LXAudioSpectrumOutputForward(output, samples.data(), stride, sampleCount, spectrum.get());
    LXAudioSpectrumOutputRelease(output);

    if (raw) return 0;
    std::vector<float> got(spectrum.get(), spectrum.get() + bins);
    if (sampleCount <= 0) {
        for (float v : got) {
            if (v != 0) std::abort();
        }
        return 0;
    }
    const std::vector<double> want =
        lumvex_test::ReferencePower(lumvex_test::GatherSamples(samples, stride, sampleCount, count));
    const double error = lumvex_test::RelativeError(got, want);
    if (!(error <= lumvex_test::kRelativeToTotalPower)) {
        std::fprintf(stderr, "fuzz_audio_spectrum_output: count %d stride %d samples %d: error %g of the total power\n",
                     count, stride, sampleCount, error);
        std::abort();
    }
    return 0;
}
