// LXPixelBufferOutputConvert against libyuv's fastest road to the same picture, and against a
// pass with the same loads and stores but no colour arithmetic (the memory floor), for frames
// that sit in the cache ("warm") and frames taken from a rotating set larger than the last-level
// cache ("cold"). The floor reads and writes straight through the planes; the quarter turns are
// also measured against a turned floor, the library's own kernel built without its colour
// arithmetic, which reads and writes in the turned order. A flipped floor, which takes the source
// rows bottom up, shows what a flip's order costs the memory system by itself. Video-range frames
// ("420v") are measured beside full-range ones ("420f") and against libyuv, whose NV12 conversion
// is the same BT.601 video-range formula.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "bench_pixel_buffer_output.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libyuv.h"
#include "lumvex.h"
#include "outputs/pixel_buffer_output_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace bench {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Reads each luma row and its chroma row once and writes four bytes a pixel, straight; flipped
// takes the source rows bottom up, as a flip does, and still writes the output in order.
void MemoryFloor(const uint8_t* luma, int32_t lumaStride, const uint8_t* chroma, int32_t chromaStride,
                 int32_t width, int32_t height, bool flipped, uint8_t* destination) {
    const hn::ScalableTag<uint8_t> d;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
    for (int32_t r = 0; r < height; ++r) {
        const int32_t sr = flipped ? height - 1 - r : r;
        const uint8_t* y = luma + static_cast<ptrdiff_t>(sr) * lumaStride;
        const uint8_t* uv = chroma + static_cast<ptrdiff_t>(sr / 2) * chromaStride;
        uint8_t* out = destination + static_cast<ptrdiff_t>(r) * width * 4;
        for (int32_t x = 0; x + lanes <= width; x += lanes) {
            const auto a = hn::LoadU(d, y + x);
            const auto b = hn::LoadU(d, uv + x);
            hn::StoreU(a, d, out + 4 * x);
            hn::StoreU(b, d, out + 4 * x + lanes);
            hn::StoreU(hn::Or(a, b), d, out + 4 * x + 2 * lanes);
            hn::StoreU(hn::Xor(a, b), d, out + 4 * x + 3 * lanes);
        }
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace bench
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace bench {
HWY_EXPORT(MemoryFloor);

namespace {

struct Frame {
    std::vector<uint8_t> luma, chroma, destinationBytes;
    // The output, on a 64-byte line as frame buffers from media and graphics allocators are.
    uint8_t* destination() {
        return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(destinationBytes.data()) + 63) & ~uintptr_t{63});
    }
};

// Frames of one size: one for warm runs, or enough to overflow the last-level cache for cold ones.
struct FrameSet {
    int32_t width = 0, height = 0, lumaStride = 0, chromaStride = 0;
    std::vector<Frame> frames;
    std::vector<uint8_t> scratch;  // libyuv's turned I420 planes

    void make(int32_t w, int32_t h, bool cold) {
        width = w;
        height = h;
        lumaStride = (w + 63) & ~63;
        chromaStride = lumaStride;
        const size_t frameBytes = size_t(lumaStride) * h * 3 / 2 + size_t(w) * h * 4;
        const size_t count = cold ? (size_t(1) << 30) / frameBytes + 1 : 1;  // 1 GiB, more than any last-level cache
        frames.assign(count, Frame{});
        uint8_t seed = 1;
        for (Frame& f : frames) {
            f.luma.assign(size_t(lumaStride) * h, seed++);
            f.chroma.assign(size_t(chromaStride) * (h / 2), 128);
            f.destinationBytes.assign(size_t(w) * h * 4 + 64, 0);
        }
        scratch.assign(size_t(w) * h * 3 / 2 + 64, 0);
    }
};

FrameSet& frameSet(int32_t w, int32_t h, bool cold) {
    static FrameSet set;
    static bool setCold = false;
    if (set.width != w || set.height != h || setCold != cold) {
        set.frames.clear();
        set.make(w, h, cold);
        setCold = cold;
    }
    return set;
}

enum class Road { Lumvex, Libyuv, Floor, FlippedFloor, TurnedFloor };

// One call of a road on frame f of the set; videoRange converts the frame as "420v".
void once(FrameSet& set, Frame& f, Road road, int32_t orientation, bool mirror, bool videoRange = false) {
    const int32_t w = set.width, h = set.height;
    const int32_t strides[2] = {set.lumaStride, set.chromaStride};
    if (road == Road::Lumvex) {
        uint8_t* planes[2] = {f.luma.data(), f.chroma.data()};
        int32_t ow = 0, oh = 0;
        LXPixelBufferOutputConvert(planes, 0, videoRange ? LXImageFormatYCbCr420VideoRange : LXImageFormatYCbCr420, w,
                                   h, strides, 0, orientation, mirror, nullptr, f.destination(), &ow, &oh);
    } else if (road == Road::TurnedFloor) {
        const lumvex::PixelBufferWalk walk = lumvex::pixelBufferWalkFor(orientation, mirror);
        const int32_t ow = walk.rowsFollowColumns ? h : w;
        const size_t outputBytes = size_t(w) * h * 4;
        lumvex::convertPixelBufferCore({f.luma.data(), set.lumaStride, f.chroma.data(), set.chromaStride, w, h, walk,
                                        f.destination(), ptrdiff_t{ow} * 4,
                                        lumvex::streamsPixelBufferOutput(outputBytes)});
    } else if (road == Road::Floor || road == Road::FlippedFloor) {
        HWY_DYNAMIC_DISPATCH(MemoryFloor)(f.luma.data(), set.lumaStride, f.chroma.data(), set.chromaStride, w, h,
                                          road == Road::FlippedFloor, f.destination());
    } else if (orientation == LXImageOrientationNone) {
        libyuv::NV12ToABGR(f.luma.data(), set.lumaStride, f.chroma.data(), set.chromaStride, f.destination(),
                           w * 4, w, mirror ? -h : h);
    } else {
        // libyuv turns into I420 planes first, then converts those.
        const bool quarter = orientation == 1 || orientation == 2;
        const libyuv::RotationMode mode = orientation == 1   ? libyuv::kRotate270
                                          : orientation == 2 ? libyuv::kRotate90
                                                             : libyuv::kRotate180;
        const int32_t ow = quarter ? h : w, oh = quarter ? w : h;
        uint8_t* y = set.scratch.data();
        uint8_t* u = y + size_t(ow) * oh;
        uint8_t* v = u + size_t(ow / 2) * (oh / 2);
        libyuv::NV12ToI420Rotate(f.luma.data(), set.lumaStride, f.chroma.data(), set.chromaStride, y, ow, u, ow / 2,
                                 v, ow / 2, w, mirror ? -h : h, mode);
        libyuv::I420ToABGR(y, ow, u, ow / 2, v, ow / 2, f.destination(), ow * 4, ow, oh);
    }
    benchmark::ClobberMemory();
}

void run(benchmark::State& state, Road road, int32_t orientation, bool mirror, int32_t w, int32_t h, bool cold,
         bool videoRange) {
    FrameSet& set = frameSet(w, h, cold);
    size_t next = 0;
    for (auto _ : state) {
        Frame& f = set.frames[next];
        next = next + 1 == set.frames.size() ? 0 : next + 1;
        once(set, f, road, orientation, mirror, videoRange);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
}

struct Call {
    Road road;
    int32_t orientation;
    bool mirror;
    bool videoRange = false;
};

// Two roads called in turn on the same frames, each call timed on its own: slow drifts of a shared
// machine touch both alike, so the ratio of their medians is steadier than that of two separate
// benchmarks. Reported as counters: the median microseconds of each and their ratio.
void pair(benchmark::State& state, Call subject, Call reference, int32_t w, int32_t h, bool cold) {
    FrameSet& set = frameSet(w, h, cold);
    std::vector<double> subjectTimes, referenceTimes;
    size_t next = 0;
    const auto timed = [&](const Call& call, std::vector<double>& times) {
        Frame& f = set.frames[next];
        next = next + 1 == set.frames.size() ? 0 : next + 1;
        const auto start = std::chrono::steady_clock::now();
        once(set, f, call.road, call.orientation, call.mirror, call.videoRange);
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    };
    for (auto _ : state) {
        timed(subject, subjectTimes);
        timed(reference, referenceTimes);
    }
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double a = median(subjectTimes), b = median(referenceTimes);
    state.counters["subject_us"] = a;
    state.counters["reference_us"] = b;
    state.counters["ratio"] = a / b;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    struct Turn {
        const char* name;
        int32_t orientation;
        bool mirror;
    };
    const Turn turns[] = {{"none", 3, false}, {"mirror", 3, true}, {"ccw", 1, false},
                          {"cw", 2, false},   {"half", 4, false},  {"cw_mirror", 2, true}};
    const int32_t sizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};
    for (const bool cold : {false, true}) {
        for (const auto& s : sizes) {
            const std::string size = std::to_string(s[0]) + "x" + std::to_string(s[1]) + (cold ? "/cold" : "/warm");
            benchmark::RegisterBenchmark(("floor/" + size).c_str(), bench::run, bench::Road::Floor, 3, false, s[0],
                                         s[1], cold, false)
                ->Unit(benchmark::kMicrosecond);
            for (const Turn& t : turns) {
                benchmark::RegisterBenchmark(("lumvex/" + std::string(t.name) + "/" + size).c_str(), bench::run,
                                             bench::Road::Lumvex, t.orientation, t.mirror, s[0], s[1], cold, false)
                    ->Unit(benchmark::kMicrosecond);
                benchmark::RegisterBenchmark(("lumvex420v/" + std::string(t.name) + "/" + size).c_str(), bench::run,
                                             bench::Road::Lumvex, t.orientation, t.mirror, s[0], s[1], cold, true)
                    ->Unit(benchmark::kMicrosecond);
                benchmark::RegisterBenchmark(("libyuv/" + std::string(t.name) + "/" + size).c_str(), bench::run,
                                             bench::Road::Libyuv, t.orientation, t.mirror, s[0], s[1], cold, false)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    // The goals, as ratios: each turn against our own straight conversion, straight against libyuv,
    // and every turn of a cold frame against the memory floor (quarter turns also against the
    // turned floor); and the flipped floor against the straight one.
    const bench::Call none{bench::Road::Lumvex, 3, false};
    for (const bool cold : {false, true}) {
        for (const auto& s : sizes) {
            const std::string size = std::to_string(s[0]) + "x" + std::to_string(s[1]) + (cold ? "/cold" : "/warm");
            const auto add = [&](const std::string& name, bench::Call subject, bench::Call reference) {
                benchmark::RegisterBenchmark(("pair/" + name + "/" + size).c_str(), bench::pair, subject, reference,
                                             s[0], s[1], cold)
                    ->Unit(benchmark::kMicrosecond);
            };
            add("none_vs_libyuv", none, {bench::Road::Libyuv, 3, false});
            // Video range beside full range, turn by turn, and straight against libyuv's video-range road.
            add("420v_none_vs_libyuv", {bench::Road::Lumvex, 3, false, true}, {bench::Road::Libyuv, 3, false});
            for (const Turn& t : turns) {
                add("420v_" + std::string(t.name) + "_vs_420f", {bench::Road::Lumvex, t.orientation, t.mirror, true},
                    {bench::Road::Lumvex, t.orientation, t.mirror});
            }
            // What a flip's order costs the memory system alone: the source rows bottom up.
            add("flipped_floor_vs_floor", {bench::Road::FlippedFloor, 3, false}, {bench::Road::Floor, 3, false});
            for (const Turn& t : turns) {
                if (t.orientation == 3 && !t.mirror) continue;
                add(std::string(t.name) + "_vs_none", {bench::Road::Lumvex, t.orientation, t.mirror}, none);
            }
            for (const Turn& t : turns) {
                add(std::string(t.name) + "_vs_floor", {bench::Road::Lumvex, t.orientation, t.mirror},
                    {bench::Road::Floor, 3, false});
            }
            for (const Turn& t : turns) {
                if (!cold || (t.orientation != 1 && t.orientation != 2)) continue;
                add(std::string(t.name) + "_vs_turned_floor", {bench::Road::Lumvex, t.orientation, t.mirror},
                    {bench::Road::TurnedFloor, t.orientation, t.mirror});
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
#endif
