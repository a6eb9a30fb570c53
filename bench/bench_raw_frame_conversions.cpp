// The uncompressed camera formats' conversions to NV12 at 1920x1080, each against libyuv's own call
// for that format, on the same frame into the same destination, called in turn: the library's
// conversion (RawFrameConversion::convert, compiled in) and libyuv's function that reads that
// format (to NV12 where libyuv has one, else to its planar I420, and for GRAY8 its I400ToNV21). The
// figure is the ratio of the medians of 200 calls each.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/raw_frame_conversions.h"

namespace {

using lumvex::platform::describe;
using lumvex::platform::minimumFrameSize;
using lumvex::platform::minimumRowStride;
using lumvex::platform::NV12Destination;
using lumvex::platform::RawFrameConversion;
using lumvex::platform::RawFrameLayout;

constexpr int kWidth = 1920, kHeight = 1080;

// Nanoseconds on the monotonic clock, which setting the wall clock does not move; only the
// difference of two readings means anything.
uint64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Takes its own copy, so sorting leaves the caller's samples in call order. An even count gives
// the upper of the two middle values: index 100 for 200 samples. v must not be empty.
double median(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[v.size() / 2]);
}

// Times one layout: fills a synthetic frame, picks the libyuv call that reads the same bytes, then
// alternates the two conversions so that drift in clock speed or load falls on both.
void BM_Pair(benchmark::State& state, RawFrameLayout layout) {
    const int stride = static_cast<int>(minimumRowStride(layout, kWidth));
    const size_t size = minimumFrameSize(layout, static_cast<size_t>(stride), kWidth, kHeight);
    std::vector<uint8_t> source(size);
    // Repeatable, varied bytes: bits 24 to 31 of the product, since * binds tighter than >>. For i
    // = 1 that is 158, for i = 2 it is 60.
    for (size_t i = 0; i < size; ++i) source[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    std::vector<uint8_t> luma(static_cast<size_t>(kWidth) * kHeight), chroma(luma.size() / 2);
    // Quarter-size planes, written only by the references that produce I420.
    std::vector<uint8_t> u(luma.size() / 4), v(luma.size() / 4);
    const NV12Destination d{luma.data(), kWidth, chroma.data(), kWidth};
    RawFrameConversion conversion;
    conversion.configure(layout, kWidth, kHeight);
    const uint8_t* s = source.data();
    const int cw = kWidth / 2;
    // The lambdas capture this function's locals by reference, so reference must not outlive the
    // call.
    std::function<void()> reference;
    switch (layout) {
        case RawFrameLayout::UYVY:
            reference = [&] { libyuv::UYVYToNV12(s, stride, d.luma, kWidth, d.chroma, kWidth, kWidth, kHeight); };
            break;
        case RawFrameLayout::YVYU:
            // YVYU is YUY2 with U and V exchanged, so the v buffer is passed where libyuv writes
            // U, and u where it writes V.
            reference = [&] { libyuv::YUY2ToI420(s, stride, d.luma, kWidth, v.data(), cw, u.data(), cw, kWidth, kHeight); };
            break;
        case RawFrameLayout::NV21:
            reference = [&] {
                // The interleaved chroma plane follows the luma directly, stride * kHeight bytes
                // in.
                libyuv::NV21ToNV12(s, stride, s + static_cast<size_t>(stride) * kHeight, stride, d.luma, kWidth, d.chroma,
                                   kWidth, kWidth, kHeight);
            };
            break;
        case RawFrameLayout::RGB:
            reference = [&] { libyuv::RAWToI420(s, stride, d.luma, kWidth, u.data(), cw, v.data(), cw, kWidth, kHeight); };
            break;
        case RawFrameLayout::BGR:
            reference = [&] { libyuv::RGB24ToI420(s, stride, d.luma, kWidth, u.data(), cw, v.data(), cw, kWidth, kHeight); };
            break;
        case RawFrameLayout::RGBx:
            // libyuv names 32-bit formats from the high byte of a little-endian word, so its ABGR
            // is R, G, B, A in memory.
            reference = [&] { libyuv::ABGRToNV12(s, stride, d.luma, kWidth, d.chroma, kWidth, kWidth, kHeight); };
            break;
        case RawFrameLayout::BGRx:
            reference = [&] { libyuv::ARGBToNV12(s, stride, d.luma, kWidth, d.chroma, kWidth, kWidth, kHeight); };
            break;
        case RawFrameLayout::xRGB:
            reference = [&] { libyuv::BGRAToI420(s, stride, d.luma, kWidth, u.data(), cw, v.data(), cw, kWidth, kHeight); };
            break;
        case RawFrameLayout::xBGR:
            reference = [&] { libyuv::RGBAToI420(s, stride, d.luma, kWidth, u.data(), cw, v.data(), cw, kWidth, kHeight); };
            break;
        case RawFrameLayout::GRAY8:
            // Grey has neutral chroma, 128 in both components, so NV21 and NV12 output are
            // identical here.
            reference = [&] { libyuv::I400ToNV21(s, stride, d.luma, kWidth, d.chroma, kWidth, kWidth, kHeight); };
            break;
    }
    std::vector<uint64_t> ours, theirs;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            uint64_t t0 = now();
            benchmark::DoNotOptimize(conversion.convert(s, size, stride, d));
            uint64_t t1 = now();
            reference();
            // t1 closes the first interval and opens the second; the samples are stored after t2,
            // which keeps vector growth out of both.
            uint64_t t2 = now();
            ours.push_back(t1 - t0);
            theirs.push_back(t2 - t1);
            benchmark::ClobberMemory();
        }
        // Manual time is in seconds for the whole pass: a 1 ms median reports 0.2 s. The per-call
        // figure is library_ms.
        state.SetIterationTime(static_cast<double>(median(ours)) * 200 / 1e9);
    }
    state.counters["library_ms"] = median(ours) / 1e6;
    state.counters["libyuv_ms"] = median(theirs) / 1e6;
    // Below 1 the library is faster: 0.5 ms against 1 ms gives 0.5.
    state.counters["ratio"] = median(ours) / median(theirs);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // A layout added here needs a case in BM_Pair's switch, or calling the empty std::function
    // throws.
    for (RawFrameLayout layout :
         {RawFrameLayout::UYVY, RawFrameLayout::YVYU, RawFrameLayout::NV21, RawFrameLayout::RGB, RawFrameLayout::BGR,
          RawFrameLayout::RGBx, RawFrameLayout::BGRx, RawFrameLayout::xRGB, RawFrameLayout::xBGR, RawFrameLayout::GRAY8}) {
        // One iteration suffices, as BM_Pair makes its 200 calls of each conversion inside it.
        benchmark::RegisterBenchmark((std::string("pair/") + describe(layout).name + "_to_nv12_1080p_vs_libyuv").c_str(),
                                     BM_Pair, layout)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
