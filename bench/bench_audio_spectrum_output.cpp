// LXAudioSpectrumOutputForward against FFTW (r2c, FFTW_MEASURE) and KissFFT (kiss_fftr), each with
// the same strided copy into a zero-padded block and the same power step, at 256, 1024 and 4096
// points, stride 1 (mono) and 2 (first channel of stereo). The allocs_per_call counter counts
// every malloc-family call made during the timed loop (goal: 0 for Lumvex).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <fftw3.h>
#include <kissfft/kiss_fftr.h>

#include "lumvex.h"

// ---- counting malloc interposer (the library's allocations resolve to these too) ---------------
namespace {
// Relaxed ordering is enough because the benchmarks use just the difference between two readings
// and publish no other data through the counter.
std::atomic<long> gAllocations{0};
}
extern "C" {
// The wrappers forward to glibc's own entry points, since calling malloc from inside malloc would
// recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, n);
}
void* memalign(size_t alignment, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, n);
}
// This call reports failure through its return value, so a null block is turned into the error
// number here.
int posix_memalign(void** out, size_t alignment, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(alignment, n);
    return *out != nullptr ? 0 : 12 /* ENOMEM */;
}
// Releases are not counted, so a malloc and free pair adds 1 and not 2.
void free(void* p) { __libc_free(p); }
}

namespace {

struct Input {
    std::vector<float> samples;
    int32_t count, stride;
    // The fixed seed gives the three transforms identical samples for the same count and stride.
    // With count 1024 and stride 2 the vector holds 2048 floats.
    Input(const benchmark::State& state)
        : count(static_cast<int32_t>(state.range(0))), stride(static_cast<int32_t>(state.range(1))) {
        std::mt19937 random(42);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        samples.resize(static_cast<size_t>(count) * static_cast<size_t>(stride));
        for (float& v : samples) v = uniform(random);
    }
    // Writes exactly count floats, which fills the whole transform, so no padding remains to be
    // written. With count 256 and stride 2 the last read is index 510 of 512.
    void copyTo(float* block) const {
        for (int32_t i = 0; i < count; ++i) block[i] = samples[static_cast<size_t>(i) * static_cast<size_t>(stride)];
    }
};

// Call it after the timed loop, when the iteration count is final. For example, 50 allocations
// over 1000 iterations read 0.05.
void Finish(benchmark::State& state, long allocations) {
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_Lumvex(benchmark::State& state) {
    const Input in(state);
    void* output = nullptr;
    LXAudioSpectrumOutputCreate(in.count, &output);
    std::vector<float> spectrum(static_cast<size_t>(in.count / 2));
    // Read after the setup above, so creating the object and the vector stays out of the figure.
    const long before = gAllocations.load();
    for (auto _ : state) {
        LXAudioSpectrumOutputForward(output, in.samples.data(), in.stride, in.count, spectrum.data());
        benchmark::DoNotOptimize(spectrum.data());
        // Together with the line above, this makes the compiler treat the spectrum as read, so the
        // writes cannot be dropped.
        benchmark::ClobberMemory();
    }
    Finish(state, gAllocations.load() - before);
    LXAudioSpectrumOutputRelease(output);
}

void BM_Fftw(benchmark::State& state) {
    const Input in(state);
    const int n = in.count;
    float* block = fftwf_alloc_real(static_cast<size_t>(n));
    fftwf_complex* freq = fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1));
    // FFTW_MEASURE overwrites both arrays while it times candidate plans, so planning comes before
    // any input is copied in. The plan stays bound to these two addresses.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, block, freq, FFTW_MEASURE);
    std::vector<float> spectrum(static_cast<size_t>(n / 2));
    const long before = gAllocations.load();
    for (auto _ : state) {
        in.copyTo(block);
        fftwf_execute(plan);
        // The transform yields n / 2 + 1 bins but the spectrum holds n / 2 values, so the two
        // purely real end bins share entry 0. With real parts 3 and 1 the entry is 6 * 6 + 2 * 2 =
        // 40. The factor 4 below is the same doubling, squared.
        const float dc = 2.0f * freq[0][0], nyquist = 2.0f * freq[n / 2][0];
        spectrum[0] = dc * dc + nyquist * nyquist;
        for (int k = 1; k < n / 2; ++k) spectrum[static_cast<size_t>(k)] = 4.0f * (freq[k][0] * freq[k][0] + freq[k][1] * freq[k][1]);
        benchmark::DoNotOptimize(spectrum.data());
        benchmark::ClobberMemory();
    }
    Finish(state, gAllocations.load() - before);
    fftwf_destroy_plan(plan);
    fftwf_free(freq);
    fftwf_free(block);
}

void BM_KissFft(benchmark::State& state) {
    const Input in(state);
    const int n = in.count;
    // The 0 selects the forward transform, and the null arguments make KissFFT allocate the state
    // itself, which is why it is freed at the end.
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    std::vector<float> block(static_cast<size_t>(n));
    std::vector<kiss_fft_cpx> freq(static_cast<size_t>(n / 2 + 1));
    std::vector<float> spectrum(static_cast<size_t>(n / 2));
    const long before = gAllocations.load();
    for (auto _ : state) {
        in.copyTo(block.data());
        kiss_fftr(cfg, block.data(), freq.data());
        const float dc = 2.0f * freq[0].r, nyquist = 2.0f * freq[static_cast<size_t>(n / 2)].r;
        spectrum[0] = dc * dc + nyquist * nyquist;
        for (size_t k = 1; k < static_cast<size_t>(n / 2); ++k) spectrum[k] = 4.0f * (freq[k].r * freq[k].r + freq[k].i * freq[k].i);
        benchmark::DoNotOptimize(spectrum.data());
        benchmark::ClobberMemory();
    }
    Finish(state, gAllocations.load() - before);
    kiss_fftr_free(cfg);
}

// Shows that the counter sees allocations: one malloc per call must read 1.
void BM_CounterCheck(benchmark::State& state) {
    const long before = gAllocations.load();
    for (auto _ : state) {
        void* p = std::malloc(64);
        // Without this the compiler may remove the unused malloc and free pair, and the check
        // would read 0.
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    Finish(state, gAllocations.load() - before);
}
BENCHMARK(BM_CounterCheck);

void Sizes(benchmark::internal::Benchmark* b) {
    // Gives six pairs. The order count, stride must match range(0) and range(1) as Input reads
    // them.
    for (int64_t stride : {1, 2})
        for (int64_t count : {256, 1024, 4096}) b->Args({count, stride});
    b->ArgNames({"count", "stride"});
}

BENCHMARK(BM_Lumvex)->Apply(Sizes);
BENCHMARK(BM_Fftw)->Apply(Sizes);
BENCHMARK(BM_KissFft)->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
