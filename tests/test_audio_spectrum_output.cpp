// The audio spectrum output through the C interface: the packed real FFT power spectrum against a
// double-precision DFT, strided and short input, the null and wrong-kind paths, and allocation
// (none per Forward; a failed one in Create gives a null handle).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "lumvex.h"
#include "lumvex_virtual.h"
#include "dft_reference.h"

// ---- counting, failable global allocation (the library resolves operator new to these) ----------
namespace {
std::atomic<long> gAllocations{0};
std::atomic<long> gFailAt{-1}; // fail the allocation with this number (counted from 0), or none
} // namespace

// The replacements pair malloc with free throughout; the compiler cannot see that across them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    const long number = gAllocations.fetch_add(1);
    if (number == gFailAt.load()) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace lumvex_test;

constexpr float kSentinel = -12345.0f;

struct Handle {
    void* output = nullptr;
    explicit Handle(int32_t count) { LXAudioSpectrumOutputCreate(count, &output); }
    ~Handle() { LXAudioSpectrumOutputRelease(output); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Forward into a fresh array of H values followed by sentinels that must survive.
std::vector<float> Forward(void* output, const float* samples, int32_t stride, int32_t sampleCount,
                           int32_t count) {
    const size_t h = static_cast<size_t>(count / 2);
    std::vector<float> spectrum(h + 8, kSentinel);
    LXAudioSpectrumOutputForward(output, samples, stride, sampleCount, spectrum.data());
    for (size_t i = h; i < spectrum.size(); ++i) EXPECT_EQ(spectrum[i], kSentinel) << "wrote past H at " << i;
    spectrum.resize(h);
    return spectrum;
}

void ExpectMatches(const std::vector<float>& got, const std::vector<double>& want) {
    EXPECT_LE(RelativeError(got, want), kRelativeToTotalPower);
}

// ---- worked examples ----------------------------------------------------------------------------

struct Example {
    const char* name;
    std::vector<float> samples;
    std::vector<float> spectrum;
};

TEST(AudioSpectrumOutput, ImpulseAndConstantOfEight) {
    const Example examples[] = {
        {"impulse", {1, 0, 0, 0, 0, 0, 0, 0}, {8, 4, 4, 4}},
        {"constant", {1, 1, 1, 1, 1, 1, 1, 1}, {256, 0, 0, 0}},
    };
    Handle h(8);
    ASSERT_NE(h.output, nullptr);
    for (const Example& e : examples) {
        const std::vector<float> got = Forward(h.output, e.samples.data(), 1, 8, 8);
        for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], e.spectrum[k], 1e-4) << e.name << " bin " << k;
    }
}

// ---- random blocks against the double-precision DFT ---------------------------------------------

TEST(AudioSpectrumOutput, RandomBlocksMatchTheDirectTransform) {
    // Powers of two take the vector plans (and the one-lane plan below 64); the others also cover
    // the untransformed pairs past L / 2 and an odd count's unused last sample.
    for (int32_t count : {2, 4, 8, 16, 32, 64, 128, 256, 1024, 4096, 3, 12, 100, 1000, 4097}) {
        SCOPED_TRACE(count);
        Handle h(count);
        ASSERT_NE(h.output, nullptr);
        const std::vector<float> x = RandomSamples(static_cast<size_t>(count), static_cast<unsigned>(count));
        ExpectMatches(Forward(h.output, x.data(), 1, count, count), ReferencePower(GatherSamples(x, 1, count, count)));
    }
}

// ---- which samples are taken --------------------------------------------------------------------

struct Reading {
    const char* name;
    int32_t count;
    int32_t stride;
    int32_t sampleCount;
};

TEST(AudioSpectrumOutput, StrideAndNumberOfSamplesChooseTheSamples) {
    const Reading readings[] = {
        {"fewer samples than the count", 1024, 1, 700},
        {"an odd number of samples", 1024, 1, 333},
        {"more samples than the count", 256, 1, 1000},
        {"stride 2, short", 1024, 2, 501},
        {"stride 3", 512, 3, 512},
        {"stride 0 repeats the first", 256, 0, 256},
        {"stride -1 starts from the far end", 256, -1, 256},
        {"stride -2, more than the count", 256, -2, 300},
        {"stride -3, fewer than the count", 1024, -3, 999},
        {"one sample", 64, 1, 1},
    };
    for (const Reading& r : readings) {
        SCOPED_TRACE(r.name);
        Handle h(r.count);
        ASSERT_NE(h.output, nullptr);
        // Exactly as many values as the stride and number of samples reach, so that any read past
        // them is caught by the address sanitizer.
        const int64_t used = std::min(r.sampleCount, r.count);
        const size_t reach = static_cast<size_t>((used - 1) * std::abs(int64_t{r.stride}) + 1);
        const std::vector<float> x = RandomSamples(reach, 7);
        ExpectMatches(Forward(h.output, x.data(), r.stride, r.sampleCount, r.count),
                      ReferencePower(GatherSamples(x, r.stride, r.sampleCount, r.count)));
    }
}

TEST(AudioSpectrumOutput, StrideOfTheChannelCountGivesTheFirstChannel) {
    constexpr int32_t kFrames = 1024;
    const std::vector<float> left = RandomSamples(kFrames, 1), right = RandomSamples(kFrames, 2);
    std::vector<float> stereo;
    for (int32_t i = 0; i < kFrames; ++i) {
        stereo.push_back(left[static_cast<size_t>(i)]);
        stereo.push_back(right[static_cast<size_t>(i)]);
    }
    Handle h(kFrames);
    const std::vector<float> fromStereo = Forward(h.output, stereo.data(), 2, kFrames, kFrames);
    const std::vector<float> fromLeft = Forward(h.output, left.data(), 1, kFrames, kFrames);
    EXPECT_EQ(fromStereo, fromLeft);
}

TEST(AudioSpectrumOutput, NoSamplesGiveAllZeros) {
    const std::vector<float> x = RandomSamples(12, 3);
    for (int32_t sampleCount : {0, -1, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(sampleCount);
        Handle h(12);
        EXPECT_EQ(Forward(h.output, x.data(), 1, sampleCount, 12), std::vector<float>(6, 0.0f));
    }
}

TEST(AudioSpectrumOutput, CallsAreIndependent) {
    Handle h(1024);
    const std::vector<float> a = RandomSamples(1024, 4), b = RandomSamples(1024, 5);
    const std::vector<float> first = Forward(h.output, a.data(), 1, 1024, 1024);
    Forward(h.output, b.data(), 1, 1024, 1024);
    Forward(h.output, b.data(), 1, 100, 1024); // leaves zeros in place of b's later samples, not b
    EXPECT_EQ(Forward(h.output, a.data(), 1, 1024, 1024), first);
}

// ---- bad arguments ------------------------------------------------------------------------------

TEST(AudioSpectrumOutput, CountsOutOfRangeGiveANullHandle) {
    for (int32_t count : {1, 0, -2, std::numeric_limits<int32_t>::min(), (1 << 24) + 1,
                          std::numeric_limits<int32_t>::max()}) {
        void* output = &output; // must be overwritten with null
        LXAudioSpectrumOutputCreate(count, &output);
        EXPECT_EQ(output, nullptr) << count;
    }
    LXAudioSpectrumOutputCreate(8, nullptr); // nowhere to write: nothing is made
}

TEST(AudioSpectrumOutput, NullAndWrongKindHandlesDoNothing) {
    const std::vector<float> x = RandomSamples(8, 6);
    std::vector<float> spectrum(4, kSentinel);
    struct Other {
        uint64_t words[8];
    } other{{0x0123456789abcdefull, 8, 8, 8, 8, 8, 8, 8}};
    const Other before = other;

    LXAudioSpectrumOutputForward(nullptr, x.data(), 1, 8, spectrum.data());
    LXAudioSpectrumOutputForward(&other, x.data(), 1, 8, spectrum.data());
    EXPECT_EQ(spectrum, std::vector<float>(4, kSentinel));
    LXAudioSpectrumOutputRelease(nullptr);
    LXAudioSpectrumOutputRelease(&other); // not freed: the address sanitizer would see a bad free
    EXPECT_EQ(std::memcmp(&other, &before, sizeof other), 0);

    Handle h(8);
    LXAudioSpectrumOutputForward(h.output, nullptr, 1, 8, spectrum.data());
    LXAudioSpectrumOutputForward(h.output, nullptr, 1, 0, spectrum.data());
    EXPECT_EQ(spectrum, std::vector<float>(4, kSentinel));
    LXAudioSpectrumOutputForward(h.output, x.data(), 1, 8, nullptr);
}

TEST(AudioSpectrumOutput, ACameraHandleIsNotASpectrumOutput) {
    LXVirtualHandsetActivate();
    void* cameras[4] = {};
    int count = 0;
    ASSERT_EQ(LXGetCameraDevices(cameras, 4, &count), LXStatusOk);
    ASSERT_GT(count, 0);
    const std::vector<float> x = RandomSamples(8, 9);
    std::vector<float> spectrum(4, kSentinel);
    LXAudioSpectrumOutputForward(cameras[0], x.data(), 1, 8, spectrum.data());
    LXAudioSpectrumOutputRelease(cameras[0]); // neither frees nor releases the camera
    EXPECT_EQ(spectrum, std::vector<float>(4, kSentinel));
    char uniqueID[LXMediaDeviceStringSize] = {};
    EXPECT_EQ(LXMediaDeviceGetUniqueID(cameras[0], uniqueID), LXStatusOk);
    EXPECT_STREQ(uniqueID, "virtual.camera.back");
    for (int i = 0; i < count; ++i) LXReleaseMediaDevice(cameras[i]);
}

// ---- allocation ---------------------------------------------------------------------------------

TEST(AudioSpectrumOutput, ForwardAllocatesNothing) {
    for (int32_t count : {8, 256, 1000, 4096}) {
        Handle h(count);
        const std::vector<float> x = RandomSamples(static_cast<size_t>(2 * count), 8);
        std::vector<float> spectrum(static_cast<size_t>(count / 2));
        const long before = gAllocations.load();
        for (int32_t stride : {1, 2, -1, 0}) LXAudioSpectrumOutputForward(h.output, x.data(), stride, count, spectrum.data());
        EXPECT_EQ(gAllocations.load() - before, 0) << count;
    }
}

TEST(AudioSpectrumOutput, AFailedAllocationGivesANullHandle) {
    // Fail each of Create's allocations in turn; every partial object is given back (the leak
    // checker of the address sanitizer build sees any that is not).
    const long start = gAllocations.load();
    { Handle probe(1024); }
    const long made = gAllocations.load() - start;
    ASSERT_GT(made, 0);
    for (long i = 0; i < made; ++i) {
        gFailAt.store(gAllocations.load() + i);
        void* output = &output;
        LXAudioSpectrumOutputCreate(1024, &output);
        gFailAt.store(-1);
        EXPECT_EQ(output, nullptr) << "allocation " << i;
        LXAudioSpectrumOutputRelease(output);
    }
}

} // namespace
