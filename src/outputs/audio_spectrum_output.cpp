// AudioSpectrumOutput and its exported functions.
#include "outputs/audio_spectrum_output.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lumvex.h"

namespace lumvex {

namespace {
// "LXSPECTR": marks a live object; cleared on destruction.
constexpr uint64_t kMagic = 0x5254434550535846ull;
} // namespace

AudioSpectrumOutput::AudioSpectrumOutput(int32_t count) : magic_(kMagic), fft_(count) {}

AudioSpectrumOutput::~AudioSpectrumOutput() { magic_ = 0; }

// The constructor allocates, so running out of memory becomes null here instead of an exception
// crossing the C interface. Any other exception would end the program, because the method is
// noexcept.
AudioSpectrumOutput* AudioSpectrumOutput::create(int32_t count) noexcept {
    if (count < 2 || count > kMaxCount) return nullptr;
    try {
        return new AudioSpectrumOutput(count);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

AudioSpectrumOutput* AudioSpectrumOutput::fromHandle(void* handle) noexcept {
    if (handle == nullptr) return nullptr;
    uint64_t tag;
    // The tag sits at offset 0 because magic_ is the first field and the class has no virtual
    // functions. At least eight bytes must be readable at the handle.
    std::memcpy(&tag, handle, sizeof tag); // the handle may point at anything: read bytes only
    return tag == kMagic ? static_cast<AudioSpectrumOutput*>(handle) : nullptr;
}

void AudioSpectrumOutput::destroy(AudioSpectrumOutput* output) noexcept { delete output; }

void AudioSpectrumOutput::forward(const float* samples, int32_t stride, int32_t sampleCount,
                                  float* spectrum) noexcept {
    // No samples give a silent spectrum: count / 2 zeros, so 512 floats for a count of 1024. The
    // caller's array needs that much room.
    if (sampleCount <= 0) {
        std::fill(spectrum, spectrum + fft_.count() / 2, 0.0f);
        return;
    }
    fft_.powerSpectrum(samples, stride, sampleCount, spectrum);
}

} // namespace lumvex

using lumvex::AudioSpectrumOutput;

extern "C" {

// On failure the host finds null in output, the only sign that the count was refused or memory ran
// out.
LUMVEX_API void LXAudioSpectrumOutputCreate(int32_t count, void** output) {
    if (output == nullptr) return;
    *output = AudioSpectrumOutput::create(count);
}

LUMVEX_API void LXAudioSpectrumOutputForward(void* output, const float* samples, int32_t stride,
                                             int32_t sampleCount, float* spectrum) {
    AudioSpectrumOutput* self = AudioSpectrumOutput::fromHandle(output);
    if (self == nullptr || samples == nullptr || spectrum == nullptr) return;
    self->forward(samples, stride, sampleCount, spectrum);
}

// A null or unrecognised handle becomes null in fromHandle, and deleting null does nothing.
LUMVEX_API void LXAudioSpectrumOutputRelease(void* output) {
    AudioSpectrumOutput::destroy(AudioSpectrumOutput::fromHandle(output));
}

} // extern "C"
