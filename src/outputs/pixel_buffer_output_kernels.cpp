// Vector kernels of the pixel buffer output, compiled once per instruction set and chosen at run
// time. A quarter turn converts and transposes blocks of the picture in registers, so the picture
// is read once and written once, with no intermediate planes.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include <unistd.h>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "outputs/pixel_buffer_output_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/cache_control.h"
#include "hwy/highway.h"

#include "lumvex.h"
#include "outputs/pixel_buffer_output_kernels.h"

// Lambdas of the kernels are inlined: called out of line, their vector arguments and captured
// constants go through memory.
#ifndef LUMVEX_ALWAYS_INLINE
#define LUMVEX_ALWAYS_INLINE __attribute__((always_inline))
#endif

HWY_BEFORE_NAMESPACE();
namespace lumvex {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
namespace colour = pixel_buffer_colour;

// Converts n pixels (n even) of one luma row and its chroma row into n RGBA pixels; kReverse
// writes them right to left.
template <bool kReverse, bool kVideoRange>
void ConvertRowScalar(const uint8_t* luma, const uint8_t* chroma, int32_t n, uint8_t* destination) {
    for (int32_t i = 0; i < n; ++i) {
        const int32_t s = kReverse ? n - 1 - i : i;
        const uint8_t* pair = chroma + 2 * (s / 2);
        colour::convertPixel(luma[s], pair[0], pair[1], destination + 4 * i, kVideoRange);
    }
}

// Rows ahead at which a streamed straight pass fetches the line that two rows share.
constexpr int32_t kStreamAheadRows = 2;
// Source rows fetched at a time, in address order, where the rows are taken against it.
constexpr int32_t kSourceChunkRows = 16;

// What a straight row fetches ahead, each may be null: when streamed, an output row whose first
// line (shared with the row before it) is fetched for writing; otherwise a source row read later
// (luma, and chroma when it starts a pair), fetched along the row as it is converted.
struct RowAhead {
    uint8_t* output = nullptr;
    const uint8_t* luma = nullptr;
    const uint8_t* chroma = nullptr;
};

#if HWY_TARGET == HWY_SCALAR
#undef LUMVEX_LINE_VECTORS
#define LUMVEX_LINE_VECTORS 0
template <bool kReverse, bool kVideoRange>
void ConvertRow(const uint8_t* luma, const uint8_t* chroma, int32_t n, uint8_t* destination,
                const RowAhead& /*ahead*/, bool /*stream*/) {
    ConvertRowScalar<kReverse, kVideoRange>(luma, chroma, n, destination);
}
#else
// The vector colour arithmetic, shared by the straight rows and the turned blocks so that both give
// the same values bit for bit (and the same as convertPixel). Each 16-bit lane of luma holds two
// neighbouring pixels; each 16-bit lane of chroma holds the Cb, Cr pair they share.
// On x86, a saturating pack clamps the channels and a byte shuffle orders them, inside each 128-bit
// block.
// Video range (kVideoRange) stretches whole luma by one high multiply per vector; the rest is the same.
constexpr bool kPacksInBlocks = HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3;
template <class D8, bool kVideoRange>
struct ColourMath {
    using D16 = hn::RepartitionToWide<D8>;
    using DI16 = hn::RebindToSigned<D16>;
    using V16 = hn::Vec<D16>;
    using VI16 = hn::Vec<DI16>;
    using V8 = hn::Vec<D8>;

    // The chroma terms of red, green and blue, with the rounding added.
    struct Terms {
        VI16 red, green, blue;
    };

    D8 d8;
    D16 d16;
    DI16 di16;
    V16 signFlip = hn::Set(d16, uint16_t{0x8000});
    V16 highByte = hn::Set(d16, uint16_t{0xFF00});
    V16 lowByte = hn::Set(d16, uint16_t{0x00FF});
    VI16 rounding = hn::Set(di16, kVideoRange ? colour::kVideoRounding : colour::kRounding);
    V16 videoLumaScale = hn::Set(d16, colour::kVideoLumaScale);
    VI16 kRed = hn::Set(di16, colour::kRedFromCr);
    VI16 kGreenB = hn::Set(di16, colour::kGreenFromCb);
    VI16 kGreenR = hn::Set(di16, colour::kGreenFromCr);
    VI16 kBlue = hn::Set(di16, colour::kBlueFromCb);
    VI16 zero = hn::Zero(di16);
    VI16 max = hn::Set(di16, int16_t{255});
    V8 alpha = hn::Set(d8, uint8_t{255});

    HWY_INLINE Terms TermsOf(V16 uv) const {
        const auto cb = hn::BitCast(di16, hn::Xor(hn::ShiftLeft<8>(uv), signFlip));
        const auto cr = hn::BitCast(di16, hn::Xor(hn::And(uv, highByte), signFlip));
        return {hn::Add(rounding, hn::MulHigh(cr, kRed)),
                hn::Sub(hn::Sub(rounding, hn::MulHigh(cb, kGreenB)), hn::MulHigh(cr, kGreenR)),
                hn::Add(rounding, hn::MulHigh(cb, kBlue))};
    }
    // Whole channel values of even and odd pixels, clamped to 0..255 and packed as alternating bytes.
    HWY_INLINE V8 Alternating(VI16 even, VI16 odd) const {
        even = hn::Min(hn::Max(even, zero), max);
        odd = hn::Min(hn::Max(odd, zero), max);
        return hn::BitCast(d8, hn::Or(hn::BitCast(d16, even), hn::ShiftLeft<8>(hn::BitCast(d16, odd))));
    }
    // Whole chroma terms are added to whole luma: (32 y + t) >> 5 is y + (t >> 5) for every integer
    // t (the shift rounds down), so each term leaves fixed point once per Cb, Cr pair instead of
    // once per pixel and channel, with the same result as convertPixel.
    HWY_INLINE Terms WholeTerms(V16 uv) const {
        const Terms t = TermsOf(uv);
        return {hn::ShiftRight<colour::kFractionBits>(t.red), hn::ShiftRight<colour::kFractionBits>(t.green),
                hn::ShiftRight<colour::kFractionBits>(t.blue)};
    }
    // Whole luma of the even and odd pixels; video range stretched, the high half of each sample
    // times 256 and the scale.
    HWY_INLINE VI16 EvenPixels(V16 y) const {
        if constexpr (kVideoRange) return hn::BitCast(di16, hn::MulHigh(hn::ShiftLeft<8>(y), videoLumaScale));
        return hn::BitCast(di16, hn::And(y, lowByte));
    }
    HWY_INLINE VI16 OddPixels(V16 y) const {
        if constexpr (kVideoRange) return hn::BitCast(di16, hn::MulHigh(hn::And(y, highByte), videoLumaScale));
        return hn::BitCast(di16, hn::ShiftRight<8>(y));
    }
    // One channel from whole luma and whole terms, clamped to 0..255, with the even pixels of each
    // 128-bit block in its first half and the odd ones in its second half: on x86 one saturating
    // pack both clamps and places them, and the turned blocks store each source column on its own
    // anyway, so the order costs nothing there.
    HWY_INLINE V8 ChannelHalves(VI16 even, VI16 odd, VI16 term) const {
        constexpr size_t kLanes = hn::MaxLanes(D8());
        even = hn::Add(even, term);
        odd = hn::Add(odd, term);
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
#if HWY_TARGET <= HWY_AVX3
        if constexpr (kLanes == 64) return V8{_mm512_packus_epi16(even.raw, odd.raw)};
#endif
#if HWY_TARGET <= HWY_AVX2
        if constexpr (kLanes == 32) return V8{_mm256_packus_epi16(even.raw, odd.raw)};
#endif
        if constexpr (kLanes == 16) return V8{_mm_packus_epi16(even.raw, odd.raw)};
#endif
        (void)kLanes;
        // Elsewhere: clamp and interleave as ChannelInOrder does, then reorder inside each block.
        alignas(16) static constexpr uint8_t kHalves[16] = {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15};
        return hn::TableLookupBytes(Alternating(even, odd), hn::LoadDup128(d8, kHalves));
    }
    // The same channel with the pixels in order, for the straight rows; kBackwards reverses them
    // inside each 128-bit block (x86 only). On x86 the saturating pack and one byte shuffle take
    // less of the vector unit than clamping and interleaving the two halves (measured: a picture in
    // the cache converted in four fifths of the time).
    template <bool kBackwards>
    HWY_INLINE V8 ChannelInOrder(VI16 even, VI16 odd, VI16 term) const {
        if constexpr (kPacksInBlocks) {
            alignas(16) static constexpr uint8_t kForwards[16] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};
            alignas(16) static constexpr uint8_t kReversed[16] = {15, 7, 14, 6, 13, 5, 12, 4, 11, 3, 10, 2, 9, 1, 8, 0};
            return hn::TableLookupBytes(ChannelHalves(even, odd, term),
                                        hn::LoadDup128(d8, kBackwards ? kReversed : kForwards));
        } else {
            static_assert(!kBackwards, "pixels are reversed in the shuffle on x86 only");
            return Alternating(hn::Add(even, term), hn::Add(odd, term));
        }
    }
};

// Packs channel vectors r, g, b, a into RGBA pixels inside each 128-bit block: block k of
// quarter[q] holds pixels 16k + 4q .. 16k + 4q + 3.
template <class D8, class V>
HWY_INLINE void PackRgba(D8 d8, V r, V g, V b, V a, V (&quarter)[4]) {
    const hn::RepartitionToWide<D8> d16;
    const auto rgLow = hn::ZipLower(d16, r, g);
    const auto baLow = hn::ZipLower(d16, b, a);
    const auto rgHigh = hn::ZipUpper(d16, r, g);
    const auto baHigh = hn::ZipUpper(d16, b, a);
    quarter[0] = hn::BitCast(d8, hn::InterleaveLower(d16, rgLow, baLow));
    quarter[1] = hn::BitCast(d8, hn::InterleaveUpper(d16, rgLow, baLow));
    quarter[2] = hn::BitCast(d8, hn::InterleaveLower(d16, rgHigh, baHigh));
    quarter[3] = hn::BitCast(d8, hn::InterleaveUpper(d16, rgHigh, baHigh));
}

// Stores r, g, b, a as RGBA pixels, like StoreInterleaved4, for rows read backwards. Reversing the
// inputs of such a row adds to the shuffle unit's work, which is what bounds the conversion; on
// x86, the pixels are interleaved inside each 128-bit block and every block is then stored straight
// from its register, which takes the eight block moves of a wide interleave off the shuffle unit.
// Rows read forwards keep whole-vector stores, which are faster there. (AVX2 reverses inside the
// blocks instead and stores with StoreRgbaSwapped.)
template <class D8, class V>
HWY_INLINE void StoreRgbaReversed(D8 d8, V r, V g, V b, V a, uint8_t* destination) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    if constexpr (hn::MaxLanes(d8) == 64) {
        V quarter[4];
        PackRgba(d8, r, g, b, a, quarter);
        for (int q = 0; q < 4; ++q) {
            uint8_t* p = destination + 16 * q;
            const auto v = quarter[q].raw;
            // The compiler does not fold an extract and a store into one instruction.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_castsi512_si128(v));
            __asm__("vextracti32x4 $1, %1, %0" : "=m"(*reinterpret_cast<__m128i_u*>(p + 64)) : "v"(v));
            __asm__("vextracti32x4 $2, %1, %0" : "=m"(*reinterpret_cast<__m128i_u*>(p + 128)) : "v"(v));
            __asm__("vextracti32x4 $3, %1, %0" : "=m"(*reinterpret_cast<__m128i_u*>(p + 192)) : "v"(v));
        }
        return;
    }
#endif
    hn::StoreInterleaved4(r, g, b, a, d8, destination);
}

#if HWY_TARGET == HWY_AVX2
// On AVX2 a row read backwards reverses its pixels inside each 128-bit block only, in the byte
// shuffle that puts them in order anyway, where a reversal across the vector takes a lane permute
// and three shifts. The two blocks then stay in place, and the store swaps them back.
constexpr bool kBlocksSwapped = true;
// Stores r, g, b, a as RGBA pixels when the vectors' two blocks are swapped: block 1 holds the
// first 16 pixels. kWholeLines joins each 32 bytes of memory in registers and stores whole vectors;
// otherwise each block is stored straight from its register (see StoreRgbaReversed).
template <bool kWholeLines, class D8, class V>
HWY_INLINE void StoreRgbaSwapped(D8 d8, V r, V g, V b, V a, uint8_t* destination) {
    V quarter[4];
    PackRgba(d8, r, g, b, a, quarter);
    if constexpr (kWholeLines) {
        __m256i* p = reinterpret_cast<__m256i*>(destination);
        _mm256_storeu_si256(p, _mm256_permute2x128_si256(quarter[0].raw, quarter[1].raw, 0x31));
        _mm256_storeu_si256(p + 1, _mm256_permute2x128_si256(quarter[2].raw, quarter[3].raw, 0x31));
        _mm256_storeu_si256(p + 2, _mm256_permute2x128_si256(quarter[0].raw, quarter[1].raw, 0x20));
        _mm256_storeu_si256(p + 3, _mm256_permute2x128_si256(quarter[2].raw, quarter[3].raw, 0x20));
    } else {
        #pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            uint8_t* p = destination + 16 * q;
            const auto v = quarter[q].raw;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 64), _mm256_castsi256_si128(v));
            __asm__("vextracti128 $1, %1, %0" : "=m"(*reinterpret_cast<__m128i_u*>(p)) : "x"(v));
        }
    }
}
#else
constexpr bool kBlocksSwapped = false;
#endif

// Vectors of one 64-byte line, on AVX-512: the streaming stores take whole, aligned lines, and
// reversed rows on AMD are stored in them.
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
#undef LUMVEX_LINE_VECTORS
#define LUMVEX_LINE_VECTORS 1
// r, g, b, a as 64 RGBA pixels in four vectors of 16, in memory order: block k of quarter[q] holds
// pixels 16k + 4q .. 16k + 4q + 3, so vector k gathers block k of each quarter.
template <class D8, class V>
HWY_INLINE void RgbaLines(D8 d8, V r, V g, V b, V a, __m512i (&lines)[4]) {
    V quarter[4];
    PackRgba(d8, r, g, b, a, quarter);
    const __m512i low01 = _mm512_shuffle_i64x2(quarter[0].raw, quarter[1].raw, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i low23 = _mm512_shuffle_i64x2(quarter[2].raw, quarter[3].raw, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i high01 = _mm512_shuffle_i64x2(quarter[0].raw, quarter[1].raw, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512i high23 = _mm512_shuffle_i64x2(quarter[2].raw, quarter[3].raw, _MM_SHUFFLE(3, 2, 3, 2));
    lines[0] = _mm512_shuffle_i64x2(low01, low23, _MM_SHUFFLE(2, 0, 2, 0));
    lines[1] = _mm512_shuffle_i64x2(low01, low23, _MM_SHUFFLE(3, 1, 3, 1));
    lines[2] = _mm512_shuffle_i64x2(high01, high23, _MM_SHUFFLE(2, 0, 2, 0));
    lines[3] = _mm512_shuffle_i64x2(high01, high23, _MM_SHUFFLE(3, 1, 3, 1));
}
// The first n pixels of a 16-pixel vector.
HWY_INLINE __mmask16 FirstPixels(int32_t n) {
    return n <= 0 ? __mmask16{0} : static_cast<__mmask16>(n >= 16 ? 0xFFFF : (1u << n) - 1);
}
// Lane indices that take 16 pixels from a pair of vectors, starting at pixel `from` of the first.
HWY_INLINE __m512i PixelsFrom(int32_t from) {
    return _mm512_add_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                            _mm512_set1_epi32(from));
}
#else
#undef LUMVEX_LINE_VECTORS
#define LUMVEX_LINE_VECTORS 0
#endif

// n is at least one vector of d8. With stream, the vectors whose output falls on whole lines are
// streamed to memory.
// kWholeLines stores reversed rows as whole vectors of pixels in memory order (see WholeLinesFaster).
template <bool kReverse, bool kWholeLines, bool kVideoRange, class D8>
void ConvertRowWith(D8 d8, const uint8_t* luma, const uint8_t* chroma, int32_t n, uint8_t* destination,
                    const RowAhead& ahead, bool stream) {
    const ColourMath<D8, kVideoRange> m{d8};
    const typename ColourMath<D8, kVideoRange>::D16 d16;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(d8));
    constexpr bool kSwapped = kBlocksSwapped && hn::MaxLanes(D8()) == 32;

    // Converts the vector of pixels o .. o + lanes - 1 and hands their channels to store.
    const auto block = [&](int32_t o, auto&& store) LUMVEX_ALWAYS_INLINE {
        // Each 16-bit lane holds two neighbouring pixels that share one Cb, Cr pair.
        auto y = hn::BitCast(d16, hn::LoadU(d8, luma + (kReverse ? n - o - lanes : o)));
        auto uv = hn::BitCast(d16, hn::LoadU(d8, chroma + (kReverse ? n - o - lanes : o)));
        // A row read backwards is reversed in the shuffle that orders each block's pixels where
        // the vector is one block, or its blocks are swapped back by the store; otherwise its
        // 16-bit lanes are reversed first, and each lane's high byte is then the first pixel.
        constexpr bool kShuffledBack = kReverse && kPacksInBlocks && (hn::MaxLanes(D8()) == 16 || kSwapped);
        constexpr bool kLanesReversed = kReverse && !kShuffledBack;
        if constexpr (kLanesReversed) {
            y = hn::Reverse(d16, y);
            uv = hn::Reverse(d16, uv);
        }
        const auto evenLuma = kLanesReversed ? m.OddPixels(y) : m.EvenPixels(y);
        const auto oddLuma = kLanesReversed ? m.EvenPixels(y) : m.OddPixels(y);
        const auto terms = m.WholeTerms(uv);
        store(o, m.template ChannelInOrder<kShuffledBack>(evenLuma, oddLuma, terms.red),
              m.template ChannelInOrder<kShuffledBack>(evenLuma, oddLuma, terms.green),
              m.template ChannelInOrder<kShuffledBack>(evenLuma, oddLuma, terms.blue));
    };
    const auto stored = [&](int32_t o, auto r, auto g, auto b) LUMVEX_ALWAYS_INLINE {
#if LUMVEX_LINE_VECTORS
        if constexpr (kWholeLines && hn::MaxLanes(D8()) == 64) {
            __m512i lines[4];
            RgbaLines(d8, r, g, b, m.alpha, lines);
            for (int32_t k = 0; k < 4; ++k) _mm512_storeu_si512(destination + 4 * o + 64 * k, lines[k]);
            return;
        }
#endif
        if constexpr (kReverse && kSwapped) {
#if HWY_TARGET == HWY_AVX2
            StoreRgbaSwapped<kWholeLines>(d8, r, g, b, m.alpha, destination + 4 * o);
#endif
        } else if constexpr (kReverse) {
            StoreRgbaReversed(d8, r, g, b, m.alpha, destination + 4 * o);
        } else {
            hn::StoreInterleaved4(r, g, b, m.alpha, d8, destination + 4 * o);
        }
    };

    int32_t o = 0;
#if LUMVEX_LINE_VECTORS
    // Streamed vectors start where the output meets a line; that pixel must start a Cb, Cr pair.
    // The pixels before the first whole line and after the last are stored through the cache, and
    // only they: a line both stored and streamed waits for the one before the other.
    if constexpr (hn::MaxLanes(D8()) == 64) {
        const uint32_t misalignment = reinterpret_cast<uintptr_t>(destination) & 63;
        if (stream && misalignment % 8 == 0) {
            const int32_t head = static_cast<int32_t>((64 - misalignment) & 63) / 4;
            int32_t end = head;
            while (end + lanes <= n) end += lanes;
            const auto streamed = [&](int32_t at, auto r, auto g, auto b) LUMVEX_ALWAYS_INLINE {
                __m512i lines[4];
                RgbaLines(d8, r, g, b, m.alpha, lines);
                __m512i* line = reinterpret_cast<__m512i*>(destination + 4 * at);
                for (int32_t k = 0; k < 4; ++k) _mm512_stream_si512(line + k, lines[k]);
            };
            // The pixels before the first whole line, into the end of the line they share with
            // the row before.
            const auto before = [&](int32_t /*at*/, auto r, auto g, auto b) LUMVEX_ALWAYS_INLINE {
                __m512i lines[4];
                RgbaLines(d8, r, g, b, m.alpha, lines);
                const auto mask = static_cast<__mmask16>(~FirstPixels(16 - head));
                _mm512_mask_storeu_epi32(destination + 4 * head - 64, mask,
                                         _mm512_maskz_expand_epi32(mask, lines[0]));
            };
            // The pixels after the last whole line, line by line, from the last vector of the row.
            const auto after = [&](int32_t at, auto r, auto g, auto b) LUMVEX_ALWAYS_INLINE {
                __m512i lines[4];
                RgbaLines(d8, r, g, b, m.alpha, lines);
                const int32_t skip = end - at;  // pixels of the vector already streamed
                const __m512i shifted = PixelsFrom(skip % 16);
                for (int32_t k = skip / 16; 16 * k < lanes; ++k) {
                    const int32_t first = at + 16 * k + skip % 16;  // on a line
                    const __m512i pixels =
                        _mm512_permutex2var_epi32(lines[k], shifted, lines[std::min(k + 1, 3)]);
                    _mm512_mask_storeu_epi32(destination + 4 * first, FirstPixels(n - first), pixels);
                }
            };
            if (ahead.output != nullptr) __builtin_prefetch(ahead.output, 1, 3);
            if (head > 0) block(0, before);
            for (o = head; o < end; o += lanes) block(o, streamed);
            if (end < n) block(n - lanes, after);
            return;
        }
    }
#endif
    (void)stream;
    if (ahead.luma != nullptr) {
        // A later source row is fetched a line (64 pixels of luma, and of chroma) at a time, before
        // the vectors of that line; testing for it at every vector instead made a flip in the
        // cache 3 to 5% slower.
        constexpr int32_t kLinePixels = 64;
        const int32_t step = std::max(lanes, kLinePixels);
        const auto fetch = [&](int32_t s) {
            hwy::Prefetch(ahead.luma + s);
            if (ahead.chroma != nullptr) hwy::Prefetch(ahead.chroma + s);
        };
        for (; o + step <= n; o += step) {
            fetch(kReverse ? n - o - lanes : o);
            #pragma GCC unroll 4
            for (int32_t k = 0; k < step; k += lanes) block(o + k, stored);
        }
        if (o < n) fetch(kReverse ? 0 : o);  // the rest of the row, less than a line
    }
    for (; o + lanes <= n; o += lanes) block(o, stored);
    // The last, partial block overlaps the one before; both write the same values.
    if (o < n) block(n - lanes, stored);
}

// Reversed rows on AVX-512 and AVX2: AMD's cores store a 128-bit block from a wide register more
// slowly than they move blocks within registers, so there the row's pixels are put in memory order
// and stored as whole vectors (measured: a half turn about a tenth faster on AVX-512; on AVX2,
// with the reversal inside blocks, a third faster). Other processors store the blocks straight
// from the register (see StoreRgbaReversed).
inline bool WholeLinesFaster() {
#if LUMVEX_LINE_VECTORS || HWY_TARGET == HWY_AVX2
    static const bool amd = __builtin_cpu_is("amd");
    return amd;
#else
    return false;
#endif
}

template <bool kReverse, bool kVideoRange>
void ConvertRow(const uint8_t* luma, const uint8_t* chroma, int32_t n, uint8_t* destination,
                const RowAhead& ahead, bool stream) {
    const hn::ScalableTag<uint8_t> full;
    const hn::Full128<uint8_t> narrow;  // short rows, such as the last tile of a turn
    if (n >= static_cast<int32_t>(hn::Lanes(full))) {
        if (kReverse && WholeLinesFaster()) {
            ConvertRowWith<kReverse, true, kVideoRange>(full, luma, chroma, n, destination, ahead, stream);
        } else {
            ConvertRowWith<kReverse, false, kVideoRange>(full, luma, chroma, n, destination, ahead, stream);
        }
    } else if (n >= 16) {
        ConvertRowWith<kReverse, false, kVideoRange>(narrow, luma, chroma, n, destination, ahead, false);
    } else {
        ConvertRowScalar<kReverse, kVideoRange>(luma, chroma, n, destination);
    }
}
#endif

// A quarter turn works on blocks of 16 source rows by 16 source columns. Each 128-bit part of a
// vector holds 16 pixels of one source row, so an 8-bit vector covers Lanes / 16 rows and the
// colour values are those of an unturned row. The rows are spread over the vectors so that one
// 4x4 transpose of 32-bit pixels inside each 128-bit part leaves a whole vector of one source
// column in row order: vector i (i = 0..3) holds rows i, 4 + i, 8 + i, ... of its group. Vectors 0
// and 1 then share their chroma rows, as do 2 and 3, so each 2x2 block's colour terms are computed
// once. Each output row receives 16 pixels, a whole 64-byte cache line, per block; blocks run down
// one band of 16 source columns, so the band's 16 output rows are written in runs of whole lines,
// front to back (or, where the output's columns are reversed, back to front).

#if HWY_TARGET != HWY_SCALAR
constexpr int32_t kBlockSide = 16;

// Loads one 128-bit part of d from each of p, p + step, p + 2 * step, ... (part 0 from p).
template <class D>
HWY_INLINE hn::Vec<D> LoadBlocks(D d, const uint8_t* p, ptrdiff_t step) {
    if constexpr (hn::MaxLanes(d) <= 16) {
        return hn::LoadU(d, p);
    } else {
        const hn::Half<D> dh;
        const ptrdiff_t half = static_cast<ptrdiff_t>(hn::Lanes(dh) / 16);
        return hn::Combine(d, LoadBlocks(dh, p + half * step, step), LoadBlocks(dh, p, step));
    }
}

// The 16 x 16 block of source columns x.., rows y.. (x, y even), into the output. firstRow is the
// output row of source column x, rowStep the step to that of column x + 1. With reversed columns
// the output runs from the block's last source row to its first.
template <bool kVideoRange, class D8, class Writer>
HWY_INLINE void TurnBlock(D8 d8, const PixelBufferCore& c, int32_t x, int32_t y, uint8_t* firstRow,
                          ptrdiff_t rowStep, bool columnsReversed, Writer& writer) {
    const ColourMath<D8, kVideoRange> m{d8};
    const typename ColourMath<D8, kVideoRange>::D16 d16;
    const hn::Repartition<uint32_t, D8> d32;
    const hn::Repartition<uint64_t, D8> d64;
    const int32_t parts = static_cast<int32_t>(hn::Lanes(d8)) / 16;  // source rows per vector and step
    const int32_t groupRows = 4 * parts;

    // Reversed columns take the rows in the opposite order, so the transpose yields them last first.
    const ptrdiff_t lumaStep = (columnsReversed ? -4 : 4) * c.lumaStride;
    const ptrdiff_t chromaStep = (columnsReversed ? -2 : 2) * c.chromaStride;
    const int32_t lastPart = columnsReversed ? parts - 1 : 0;
    for (int32_t group = 0; group < kBlockSide / groupRows; ++group) {
        const int32_t top = y + group * groupRows;  // first source row of the group
        // pixels[i][q], part k: source row top + 4k + i (reversed: see above), columns x + 4q .. + 3.
        hn::Vec<decltype(d32)> pixels[4][4];
        #pragma GCC unroll 4
        for (int32_t pair = 0; pair < 2; ++pair) {
            const int32_t chromaRow = top / 2 + 2 * lastPart + (columnsReversed ? 1 - pair : pair);
            const auto uv = hn::BitCast(d16, LoadBlocks(d8, c.chroma + chromaRow * c.chromaStride + x, chromaStep));
            const auto terms = m.WholeTerms(uv);
            #pragma GCC unroll 4
            for (int32_t h = 0; h < 2; ++h) {
                const int32_t i = 2 * pair + h;
                const int32_t row = top + 4 * lastPart + (columnsReversed ? 3 - i : i);
                const auto luma = hn::BitCast(d16, LoadBlocks(d8, c.luma + row * c.lumaStride + x, lumaStep));
                const auto evenLuma = m.EvenPixels(luma);
                const auto oddLuma = m.OddPixels(luma);
                hn::Vec<D8> quarter[4];
#if LUMVEX_PIXEL_MOVES_ONLY
                // Built so for the benchmark's memory floor of the turns: the same loads, moves and
                // stores, without the colour arithmetic.
                (void)terms, (void)evenLuma, (void)oddLuma;
                const auto lumaBytes = hn::BitCast(d8, luma), chromaBytes = hn::BitCast(d8, uv);
                PackRgba(d8, lumaBytes, chromaBytes, hn::Xor(lumaBytes, chromaBytes), m.alpha, quarter);
#else
                PackRgba(d8, m.ChannelHalves(evenLuma, oddLuma, terms.red),
                         m.ChannelHalves(evenLuma, oddLuma, terms.green),
                         m.ChannelHalves(evenLuma, oddLuma, terms.blue), m.alpha, quarter);
#endif
                for (int32_t q = 0; q < 4; ++q) pixels[i][q] = hn::BitCast(d32, quarter[q]);
            }
        }
        // Output pixels of this group: source rows top .. top + groupRows - 1, or the reverse.
        const int32_t outputColumn = columnsReversed ? c.height - top - groupRows : top;
        uint8_t* first = firstRow + 4 * static_cast<ptrdiff_t>(outputColumn);
        #pragma GCC unroll 4
        for (int32_t q = 0; q < 4; ++q) {
            const auto t0 = hn::BitCast(d64, hn::InterleaveLower(d32, pixels[0][q], pixels[1][q]));
            const auto t1 = hn::BitCast(d64, hn::InterleaveLower(d32, pixels[2][q], pixels[3][q]));
            const auto t2 = hn::BitCast(d64, hn::InterleaveUpper(d32, pixels[0][q], pixels[1][q]));
            const auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d32, pixels[2][q], pixels[3][q]));
            // The channels put even columns first, so quarters 0 to 3 hold source columns 0, 2, 4, 6 /
            // 8, 10, 12, 14 / 1, 3, 5, 7 / 9, 11, 13, 15 of the block.
            const int32_t column = (q & 1) * 8 + (q >> 1);
            uint8_t* row = first + column * rowStep;
            writer.put(d32, column, row, hn::BitCast(d32, hn::InterleaveLower(d64, t0, t1)));
            writer.put(d32, column + 2, row + 2 * rowStep, hn::BitCast(d32, hn::InterleaveUpper(d64, t0, t1)));
            writer.put(d32, column + 4, row + 4 * rowStep, hn::BitCast(d32, hn::InterleaveLower(d64, t2, t3)));
            writer.put(d32, column + 6, row + 6 * rowStep, hn::BitCast(d32, hn::InterleaveUpper(d64, t2, t3)));
        }
    }
}

// The picture in stripes of source rows; each stripe in bands of 16 source columns, each band in
// blocks of 16 rows (the last band and block overlapping the ones before; both write the same
// pixels). A stripe keeps the source pages and lines in use few enough for the TLB and the
// first-level cache, while every output row is still written in runs of whole cache lines.
// Needs width and height >= 16. Stripes are as tall as a 1080-row picture: shorter runs per output
// row cost more in restarted hardware streams than they save in the TLB.
constexpr int32_t kStripeRows = 1088;
// Blocks ahead at which output lines are fetched for writing: the output rows of a band are too
// many streams for the hardware prefetcher alone, and it does not foresee the start of a band.
// (Measured, with the source fetched as below: four blocks ahead took 2 to 6% longer than two with
// the output in the cache, and up to a tenth longer without.)
constexpr int32_t kOutputAhead = 2;
// Lines ahead, along each source row, at which the source is fetched.
constexpr int32_t kSourceLinesAhead = 2;

// How a turned block's output rows are written: straight into the cache.
struct StoreRows {
    // The source is read down each band whatever the walk: the hardware prefetcher of some
    // processors follows rows taken upwards badly (measured: a clockwise turn of a cold 1080p
    // frame 1.6 times as long as going down), while the output's rows, each written backwards in
    // whole lines, cost nothing more.
    static constexpr bool kOutputForwards = false;
    HWY_INLINE void block(uint8_t* /*firstRow*/, ptrdiff_t /*rowStep*/, int32_t /*outputColumn*/) {}
    template <class D32>
    HWY_INLINE void put(D32 d32, int32_t /*row*/, uint8_t* p, hn::Vec<D32> v) {
        hn::StoreU(v, d32, reinterpret_cast<uint32_t*>(p));
    }
    HWY_INLINE void end() {}
};

#if LUMVEX_LINE_VECTORS
// Or straight to memory: each of the block's 16 output rows gets 64 bytes, which span two lines
// where the row is not aligned. Each row keeps the previous block's vector, so a block completes
// the line its predecessor began and streams it whole. Only the pixels that no streamed line
// holds go through the cache (a line both stored and streamed waits for the one before the
// other): those of the first block of a run down a band that lie on the line it begins, and
// those of the last block that lie on the line it ends.
struct StreamRows {
    static constexpr bool kOutputForwards = true;  // runs continue forwards only
    __m512i previous[kBlockSide];
    __m512i join[kBlockSide];       // a line's lanes: previous's last `shift` pixels, then the vector's first
    int32_t shift[kBlockSide];      // pixels of the row's line before the row's vector
    __mmask16 leading[kBlockSide];  // those first lanes of a line
    uint8_t* last[kBlockSide] = {};
    int32_t nextColumn = -1;
    bool streaming = false;

    // Before each block: it continues the run when its output starts where the previous ended.
    HWY_INLINE void block(uint8_t* firstRow, ptrdiff_t rowStep, int32_t outputColumn) {
        streaming = outputColumn == nextColumn;
        if (!streaming) end();
        nextColumn = outputColumn + kBlockSide;
        if (streaming) return;
        for (int32_t r = 0; r < kBlockSide; ++r) {
            const uintptr_t p = reinterpret_cast<uintptr_t>(firstRow + r * rowStep + 4 * ptrdiff_t{outputColumn});
            shift[r] = static_cast<int32_t>(p & 63) / 4;
            join[r] = PixelsFrom(kBlockSide - shift[r]);
            leading[r] = FirstPixels(shift[r]);
        }
    }
    template <class D32>
    HWY_INLINE void put(D32 /*d32*/, int32_t row, uint8_t* p, hn::Vec<D32> v) {
        if (streaming) {
            const __m512i line = _mm512_permutex2var_epi32(previous[row], join[row], v.raw);
            _mm512_stream_si512(reinterpret_cast<__m512i*>(lineOf(p)), line);
        } else {
            // Into the end of the line that p falls on.
            const auto mask = static_cast<__mmask16>(~leading[row]);
            _mm512_mask_storeu_epi32(lineOf(p), mask, _mm512_maskz_expand_epi32(mask, v.raw));
        }
        previous[row] = v.raw;
        last[row] = p;
    }
    // Stores the pixels of each row's last vector that its last streamed line left out, into the
    // start of the next line.
    HWY_INLINE void end() {
        for (int32_t r = 0; r < kBlockSide; ++r) {
            if (last[r] != nullptr && leading[r] != 0) {
                const auto rest = static_cast<__mmask16>(~FirstPixels(kBlockSide - shift[r]));
                _mm512_mask_storeu_epi32(lineOf(last[r]) + 64, leading[r],
                                         _mm512_maskz_compress_epi32(rest, previous[r]));
            }
            last[r] = nullptr;
        }
        nextColumn = -1;
    }
    static HWY_INLINE uint8_t* lineOf(uint8_t* p) {
        return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63});
    }
};
#endif

#if HWY_TARGET == HWY_AVX2
// Or straight to memory, on AVX2, where every output row starts on a 64-byte line and the output
// is as wide as a whole number of blocks: then each block writes exactly one whole line of each of
// its 16 output rows, in two 32-byte halves that come from its two groups of source rows. The
// first half of each row waits until the second is ready and the two are streamed one after the
// other, so that each line leaves the core whole (measured: halves streamed as they come, with 16
// lines open, made a 4K turn take 1.6 times as long as storing it through the cache).
struct StreamLines {
    static constexpr bool kOutputForwards = false;  // every line is complete within its block
    __m256i firstHalf[kBlockSide];
    uint8_t* firstAt[kBlockSide] = {};

    static bool Fits(const PixelBufferCore& c) {
        return reinterpret_cast<uintptr_t>(c.destination) % 64 == 0 && c.destinationStride % 64 == 0 &&
               c.height % kBlockSide == 0;
    }
    HWY_INLINE void block(uint8_t* /*firstRow*/, ptrdiff_t /*rowStep*/, int32_t /*outputColumn*/) {}
    template <class D32>
    HWY_INLINE void put(D32 /*d32*/, int32_t row, uint8_t* p, hn::Vec<D32> v) {
        if (firstAt[row] == nullptr) {
            firstHalf[row] = v.raw;
            firstAt[row] = p;
            return;
        }
        const bool firstLow = firstAt[row] < p;
        __m256i* line = reinterpret_cast<__m256i*>(firstLow ? firstAt[row] : p);
        _mm256_stream_si256(line, firstLow ? firstHalf[row] : v.raw);
        _mm256_stream_si256(line + 1, firstLow ? v.raw : firstHalf[row]);
        firstAt[row] = nullptr;
    }
    HWY_INLINE void end() {}
};
#endif

// Not inlined: the streaming writer's 64-byte-aligned state would otherwise realign the stack
// frame that the stored path shares, which costs it about a tenth of its speed.
template <bool kVideoRange, class D8, class Writer>
HWY_NOINLINE void ConvertTurnedWith(D8 d8, const PixelBufferCore& c, Writer& writer) {
    const bool rowsReversed = c.walk.rowsReversed;
    const bool columnsReversed = c.walk.columnsReversed;
    const ptrdiff_t rowStep = rowsReversed ? -c.destinationStride : c.destinationStride;
    const int32_t blocks = (c.height + kBlockSide - 1) / kBlockSide;
    const int32_t stripeBlocks = kStripeRows / kBlockSide;
    // The first source row of the b-th block down a band, and the output row of source column x.
    const auto sourceRow = [&](int32_t b) {
        // With reversed columns and output written forwards, the band goes up.
        const int32_t n = columnsReversed && Writer::kOutputForwards ? blocks - 1 - b : b;
        return std::min(n * kBlockSide, c.height - kBlockSide);
    };
    const auto outputRow = [&](int32_t x) {
        return c.destination + (rowsReversed ? c.width - 1 - x : x) * c.destinationStride;
    };
    for (int32_t stripe = 0; stripe < blocks; stripe += stripeBlocks) {
        const int32_t stripeEnd = std::min(stripe + stripeBlocks, blocks);
        for (int32_t x0 = 0; x0 < c.width; x0 += kBlockSide) {
            const int32_t x = std::min(x0, c.width - kBlockSide);
            uint8_t* firstRow = outputRow(x);
            // Source rows are read down the band, a stride the hardware does not follow. Each line
            // of a source row serves four bands, and each of the four fetches a quarter of the rows
            // of the line kSourceLinesAhead further along, spread over its blocks, so that memory
            // is read at an even pace. (Measured: with the whole of the next lines fetched by one
            // band, or by the hardware as a band reads the ends of the lines, that band waited on
            // memory while the other three read none, and a cold 1080p turn took 1.1 times as long.)
            const int32_t sourceAhead = (x & ~63) + 64 * kSourceLinesAhead;
            const int32_t quarter = (x / kBlockSide) % 4;
            const bool prefetch = sourceAhead < c.width;
            const auto fetchSource = [](const uint8_t* p) { __builtin_prefetch(p, 0, 2); };
            for (int32_t b = stripe; b < stripeEnd; ++b) {
                const int32_t y = sourceRow(b);
                if (prefetch) {
                    for (int32_t r = 4 * quarter; r < 4 * quarter + 4; ++r) {
                        fetchSource(c.luma + (y + r) * c.lumaStride + sourceAhead);
                    }
                    for (int32_t r = 2 * quarter; r < 2 * quarter + 2; ++r) {
                        fetchSource(c.chroma + (y / 2 + r) * c.chromaStride + sourceAhead);
                    }
                }
                // The output lines of the block kOutputAhead blocks later are fetched for writing,
                // at the end of a band those of the next band's first blocks. They are the lines
                // of a block of the picture, so they lie inside the output.
                int32_t aheadBlock = b + kOutputAhead;
                uint8_t* aheadRow = firstRow;
                if (aheadBlock >= stripeEnd) {
                    aheadBlock -= stripeEnd - stripe;
                    aheadRow = x0 + kBlockSide < c.width ? outputRow(std::min(x0 + kBlockSide, c.width - kBlockSide))
                                                         : nullptr;
                }
                if (aheadRow != nullptr && aheadBlock < stripeEnd && !c.stream) {
                    const int32_t aheadY = sourceRow(aheadBlock);
                    uint8_t* aheadLines =
                        aheadRow + 4 * static_cast<ptrdiff_t>(columnsReversed ? c.height - aheadY - kBlockSide : aheadY);
                    for (int32_t r = 0; r < kBlockSide; ++r) __builtin_prefetch(aheadLines + r * rowStep, 1, 3);
                }
                writer.block(firstRow, rowStep, columnsReversed ? c.height - y - kBlockSide : y);
                TurnBlock<kVideoRange>(d8, c, x, y, firstRow, rowStep, columnsReversed, writer);
            }
            writer.end();
        }
    }
}
#endif

// Pixel by pixel, for pictures too small for the vectors.
template <bool kVideoRange>
void ConvertTurnedScalar(const PixelBufferCore& c) {
    for (int32_t sy = 0; sy < c.height; ++sy) {
        const int32_t column = c.walk.columnsReversed ? c.height - 1 - sy : sy;
        for (int32_t sx = 0; sx < c.width; ++sx) {
            const int32_t row = c.walk.rowsReversed ? c.width - 1 - sx : sx;
            const uint8_t* pair = c.chroma + (sy / 2) * c.chromaStride + 2 * (sx / 2);
            colour::convertPixel(c.luma[sy * c.lumaStride + sx], pair[0], pair[1],
                                 c.destination + row * c.destinationStride + 4 * column, kVideoRange);
        }
    }
}

template <bool kVideoRange>
void ConvertTurned(const PixelBufferCore& c) {
#if HWY_TARGET != HWY_SCALAR
    if (c.height >= kBlockSide && c.width >= kBlockSide) {
        const hn::ScalableTag<uint8_t> d8;
#if LUMVEX_LINE_VECTORS
        // Rows can be joined in whole pixels only.
        if (c.stream && hn::Lanes(d8) == 64 && reinterpret_cast<uintptr_t>(c.destination) % 4 == 0) {
            StreamRows writer;
            ConvertTurnedWith<kVideoRange>(d8, c, writer);
            return;
        }
#endif
#if HWY_TARGET == HWY_AVX2
        if (c.stream && StreamLines::Fits(c)) {
            StreamLines writer;
            ConvertTurnedWith<kVideoRange>(d8, c, writer);
            return;
        }
#endif
        StoreRows writer;
        ConvertTurnedWith<kVideoRange>(d8, c, writer);
        return;
    }
#endif
    ConvertTurnedScalar<kVideoRange>(c);
}

template <bool kVideoRange>
void ConvertStraight(const PixelBufferCore& c) {
    // A flip takes the rows in the direction opposite to the one each row runs in, so either the
    // reads or the writes step back a row for every row they go forward, which the hardware
    // prefetcher follows badly. The output, the larger stream, is written in order, and the source
    // is fetched ahead in chunks of rows, each chunk in address order. Streamed output does not
    // mind the order: then the source is read as one stream instead.
    const bool flip = c.walk.rowsReversed != c.walk.columnsReversed;
    const bool outputInOrder = flip && !(c.stream && LUMVEX_LINE_VECTORS);
    for (int32_t n = 0; n < c.height; ++n) {
        int32_t sy = c.walk.columnsReversed ? c.height - 1 - n : n;
        int32_t i = c.walk.rowsReversed ? c.height - 1 - sy : sy;
        RowAhead ahead;
        if (outputInOrder) {
            i = n;
            sy = c.walk.rowsReversed ? c.height - 1 - n : n;
            const int32_t chunk = n / kSourceChunkRows;
            const int32_t offset = n % kSourceChunkRows;
            const int32_t later = c.walk.rowsReversed ? c.height - (chunk + 2) * kSourceChunkRows + offset
                                                      : (chunk + 1) * kSourceChunkRows + offset;
            if (later >= 0 && later < c.height) {
                ahead.luma = c.luma + later * c.lumaStride;
                if (later % 2 == 0) ahead.chroma = c.chroma + (later / 2) * c.chromaStride;
            }
        }
        if (c.stream && LUMVEX_LINE_VECTORS) {
            // Streamed rows store through the cache only the line each shares with the next;
            // that of the row two steps on is fetched for writing.
            const int32_t later = flip ? i - kStreamAheadRows : i + kStreamAheadRows;
            ahead.output = later >= 0 && later < c.height ? c.destination + later * c.destinationStride : nullptr;
        }
        const uint8_t* luma = c.luma + sy * c.lumaStride;
        const uint8_t* chroma = c.chroma + (sy / 2) * c.chromaStride;
        uint8_t* destination = c.destination + i * c.destinationStride;
        if (c.walk.columnsReversed) {
            ConvertRow<true, kVideoRange>(luma, chroma, c.width, destination, ahead, c.stream);
        } else {
            ConvertRow<false, kVideoRange>(luma, chroma, c.width, destination, ahead, c.stream);
        }
    }
}

}  // namespace

void ConvertCore(const PixelBufferCore& c) {
    if (c.walk.rowsFollowColumns) {
        c.videoRange ? ConvertTurned<true>(c) : ConvertTurned<false>(c);
    } else {
        c.videoRange ? ConvertStraight<true>(c) : ConvertStraight<false>(c);
    }
    if (c.stream) hwy::FlushStream();  // streamed lines are visible to other threads on return
}

}  // namespace HWY_NAMESPACE
}  // namespace lumvex
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lumvex {

HWY_EXPORT(ConvertCore);

void convertPixelBufferCore(const PixelBufferCore& core) {
    HWY_DYNAMIC_DISPATCH(ConvertCore)(core);
}

PixelBufferWalk pixelBufferWalkFor(int32_t orientation, bool mirror) {
    switch (orientation) {
        case LXImageOrientationRotateCounterClockwise: return {true, true, mirror};
        case LXImageOrientationRotateClockwise: return {true, false, !mirror};
        case LXImageOrientationRotate180: return {false, !mirror, true};
        default: return {false, mirror, false};  // no turn, also for unknown orientations
    }
}

namespace {

// Where neither the kernel nor the C library tells the cache size.
constexpr size_t kUnknownCacheBytes = size_t{32} << 20;

// The size of the processor's last-level cache, as the kernel reports it (the C library's
// figure can be that of a whole host when the process runs in a virtual machine).
size_t lastLevelCacheBytes() {
    size_t largest = 0;
    for (int index = 0; index < 8; ++index) {
        const std::string directory = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
        std::ifstream typeFile(directory + "type");
        std::ifstream sizeFile(directory + "size");
        std::string type;
        size_t size = 0;
        char unit = 0;
        if (!(typeFile >> type) || !(sizeFile >> size)) break;
        if (type == "Instruction") continue;
        if (sizeFile >> unit) size <<= unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
        largest = std::max(largest, size);
    }
    if (largest == 0) {
        const long size = sysconf(_SC_LEVEL3_CACHE_SIZE);
        largest = size > 0 ? static_cast<size_t>(size) : kUnknownCacheBytes;
    }
    return largest;
}

}  // namespace

// Outputs larger than half the last-level cache are streamed to memory rather than written
// through the cache: they would not stay there beside their source, and streaming spares reading
// every line in before it is written.
bool streamsPixelBufferOutput(size_t outputBytes) {
    static const size_t threshold = lastLevelCacheBytes() / 2;
    return outputBytes > threshold;
}

}  // namespace lumvex
#endif
