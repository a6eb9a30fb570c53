// Vector kernels of the pixel buffer output, compiled once per instruction set and chosen at run
// time. A quarter turn is done tile by tile: a block of source rows is transposed into a small
// tile that stays in the first-level cache and converted from there, so the picture is read once
// and written once, with no full-size intermediate planes.
#include <algorithm>
#include <cstdint>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "outputs/pixel_buffer_output_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/cache_control.h"
#include "hwy/highway.h"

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
template <bool kReverse>
void ConvertRowScalar(const uint8_t* luma, const uint8_t* chroma, int32_t n, uint8_t* destination) {
    for (int32_t i = 0; i < n; ++i) {
        const int32_t s = kReverse ? n - 1 - i : i;
        const uint8_t* pair = chroma + 2 * (s / 2);
        colour::convertPixel(luma[s], pair[0], pair[1], destination + 4 * i);
    }
}

#if HWY_TARGET == HWY_SCALAR
template <bool kReverse>
void ConvertRow(const uint8_t* luma, const uint8_t* chroma, int32_t n, uint8_t* destination) {
    ConvertRowScalar<kReverse>(luma, chroma, n, destination);
}
#else
// n is at least one vector of d8.
template <bool kReverse, class D8>
void ConvertRowWith(D8 d8, const uint8_t* luma, const uint8_t* chroma, int32_t n, uint8_t* destination) {
    const hn::RepartitionToWide<decltype(d8)> d16;
    const hn::RebindToSigned<decltype(d16)> di16;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(d8));

    const auto byteMask = hn::Set(d16, uint16_t{0x1FE0});
    const auto signFlip = hn::Set(d16, uint16_t{0x8000});
    const auto highByte = hn::Set(d16, uint16_t{0xFF00});
    const auto rounding = hn::Set(di16, colour::kRounding);
    const auto kRed = hn::Set(di16, colour::kRedFromCr);
    const auto kGreenB = hn::Set(di16, colour::kGreenFromCb);
    const auto kGreenR = hn::Set(di16, colour::kGreenFromCr);
    const auto kBlue = hn::Set(di16, colour::kBlueFromCb);
    const auto zero = hn::Zero(di16);
    const auto max = hn::Set(di16, int16_t{255});
    const auto alpha = hn::Set(d8, uint8_t{255});

    const auto channel = [&](auto evenLuma, auto oddLuma, auto term) LUMVEX_ALWAYS_INLINE {
        const auto even = hn::Min(hn::Max(hn::ShiftRight<colour::kFractionBits>(hn::Add(evenLuma, term)), zero), max);
        const auto odd = hn::Min(hn::Max(hn::ShiftRight<colour::kFractionBits>(hn::Add(oddLuma, term)), zero), max);
        return hn::BitCast(d8, hn::Or(hn::BitCast(d16, even), hn::ShiftLeft<8>(hn::BitCast(d16, odd))));
    };

    const auto block = [&](int32_t o) LUMVEX_ALWAYS_INLINE {
        // Each 16-bit lane holds two neighbouring pixels that share one Cb, Cr pair.
        auto y = hn::BitCast(d16, hn::LoadU(d8, luma + (kReverse ? n - o - lanes : o)));
        auto uv = hn::BitCast(d16, hn::LoadU(d8, chroma + (kReverse ? n - o - lanes : o)));
        if constexpr (kReverse) {
            y = hn::Reverse(d16, y);
            uv = hn::Reverse(d16, uv);
        }
        const auto lowLuma = hn::BitCast(di16, hn::And(hn::ShiftLeft<colour::kFractionBits>(y), byteMask));
        const auto highLuma = hn::BitCast(di16, hn::And(hn::ShiftRight<8 - colour::kFractionBits>(y), byteMask));
        const auto evenLuma = kReverse ? highLuma : lowLuma;
        const auto oddLuma = kReverse ? lowLuma : highLuma;
        const auto cb = hn::BitCast(di16, hn::Xor(hn::ShiftLeft<8>(uv), signFlip));
        const auto cr = hn::BitCast(di16, hn::Xor(hn::And(uv, highByte), signFlip));
        const auto red = hn::Add(rounding, hn::MulHigh(cr, kRed));
        const auto green = hn::Sub(hn::Sub(rounding, hn::MulHigh(cb, kGreenB)), hn::MulHigh(cr, kGreenR));
        const auto blue = hn::Add(rounding, hn::MulHigh(cb, kBlue));
        hn::StoreInterleaved4(channel(evenLuma, oddLuma, red), channel(evenLuma, oddLuma, green),
                              channel(evenLuma, oddLuma, blue), alpha, d8, destination + 4 * o);
    };

    int32_t o = 0;
    for (; o + lanes <= n; o += lanes) block(o);
    // The last, partial block overlaps the one before; both write the same values.
    if (o < n) block(n - lanes);
}

template <bool kReverse>
void ConvertRow(const uint8_t* luma, const uint8_t* chroma, int32_t n, uint8_t* destination) {
    const hn::ScalableTag<uint8_t> full;
    const hn::Full128<uint8_t> narrow;  // short rows, such as the last tile of a turn
    if (n >= static_cast<int32_t>(hn::Lanes(full))) {
        ConvertRowWith<kReverse>(full, luma, chroma, n, destination);
    } else if (n >= 16) {
        ConvertRowWith<kReverse>(narrow, luma, chroma, n, destination);
    } else {
        ConvertRowScalar<kReverse>(luma, chroma, n, destination);
    }
}
#endif

// A quarter turn converts four source rows of one vector of pixels at a time, the same arithmetic
// as an unturned row, and transposes the RGBA pixels in registers straight into the output: no
// tile in memory, chroma needs no transpose of its own, and each 2x2 block's colour terms are
// computed once. Blocks run down one band of source columns, so the band's output rows are
// written front to back.

#if HWY_TARGET != HWY_SCALAR
// Stores each 128-bit block of v (four pixels) at its own address: block b at p + b * step.
template <class D>
HWY_INLINE void StoreBlocks(D d, hn::Vec<D> v, uint8_t* p, ptrdiff_t step) {
    if constexpr (hn::MaxLanes(d) * sizeof(hn::TFromD<D>) <= 16) {
        hn::StoreU(v, d, reinterpret_cast<uint32_t*>(p));
    } else {
        const hn::Half<D> dh;
        StoreBlocks(dh, hn::LowerHalf(dh, v), p, step);
        StoreBlocks(dh, hn::UpperHalf(dh, v), p + step * static_cast<ptrdiff_t>(hn::Lanes(dh) / 4), step);
    }
}

// a0..a3 hold pixels of four source rows, in output column order. Within each 128-bit block a
// 4x4 transpose gives four pixels of one source column, stored at row0 + m * rowStep (m = 0..3)
// for block 0 and blockStep further for each next block.
template <class D>
HWY_INLINE void TransposeFour(D d, hn::Vec<D> a0, hn::Vec<D> a1, hn::Vec<D> a2, hn::Vec<D> a3, uint8_t* row0,
                              ptrdiff_t rowStep, ptrdiff_t blockStep) {
    const hn::Repartition<uint64_t, D> d64;
    const auto t0 = hn::BitCast(d64, hn::InterleaveLower(d, a0, a1));
    const auto t1 = hn::BitCast(d64, hn::InterleaveLower(d, a2, a3));
    const auto t2 = hn::BitCast(d64, hn::InterleaveUpper(d, a0, a1));
    const auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d, a2, a3));
    StoreBlocks(d, hn::BitCast(d, hn::InterleaveLower(d64, t0, t1)), row0, blockStep);
    StoreBlocks(d, hn::BitCast(d, hn::InterleaveUpper(d64, t0, t1)), row0 + rowStep, blockStep);
    StoreBlocks(d, hn::BitCast(d, hn::InterleaveLower(d64, t2, t3)), row0 + 2 * rowStep, blockStep);
    StoreBlocks(d, hn::BitCast(d, hn::InterleaveUpper(d64, t2, t3)), row0 + 3 * rowStep, blockStep);
}

// Source rows y..y+3 (y even), columns x..x+Lanes(d8)-1, turned into the output. firstRow is the
// output row of source column x, rowStep the step to the row of column x+1; outputColumn is the
// output column of source row y+3 when the columns run backwards, else of row y.
template <class D8>
HWY_INLINE void TurnBlock(D8 d8, const PixelBufferCore& c, int32_t x, int32_t y, uint8_t* firstRow,
                          ptrdiff_t rowStep, int32_t outputColumn, bool columnsReversed) {
    const hn::RepartitionToWide<D8> d16;
    const hn::RebindToSigned<decltype(d16)> di16;
    const hn::Repartition<uint32_t, D8> d32;

    const auto byteMask = hn::Set(d16, uint16_t{0x1FE0});
    const auto signFlip = hn::Set(d16, uint16_t{0x8000});
    const auto highByte = hn::Set(d16, uint16_t{0xFF00});
    const auto rounding = hn::Set(di16, colour::kRounding);
    const auto zero = hn::Zero(di16);
    const auto max = hn::Set(di16, int16_t{255});
    const auto alpha = hn::Set(d8, uint8_t{255});

    const auto channel = [&](auto evenLuma, auto oddLuma, auto term) LUMVEX_ALWAYS_INLINE {
        const auto even = hn::Min(hn::Max(hn::ShiftRight<colour::kFractionBits>(hn::Add(evenLuma, term)), zero), max);
        const auto odd = hn::Min(hn::Max(hn::ShiftRight<colour::kFractionBits>(hn::Add(oddLuma, term)), zero), max);
        return hn::BitCast(d8, hn::Or(hn::BitCast(d16, even), hn::ShiftLeft<8>(hn::BitCast(d16, odd))));
    };

    // pixels[r][j], block b: source row y+r, columns x + 16b + 4j .. +3, as RGBA.
    hn::Vec<decltype(d32)> pixels[4][4];
    for (int32_t p = 0; p < 2; ++p) {
        const auto uv = hn::BitCast(d16, hn::LoadU(d8, c.chroma + (y / 2 + p) * c.chromaStride + x));
        const auto cb = hn::BitCast(di16, hn::Xor(hn::ShiftLeft<8>(uv), signFlip));
        const auto cr = hn::BitCast(di16, hn::Xor(hn::And(uv, highByte), signFlip));
        const auto red = hn::Add(rounding, hn::MulHigh(cr, hn::Set(di16, colour::kRedFromCr)));
        const auto green = hn::Sub(hn::Sub(rounding, hn::MulHigh(cb, hn::Set(di16, colour::kGreenFromCb))),
                                   hn::MulHigh(cr, hn::Set(di16, colour::kGreenFromCr)));
        const auto blue = hn::Add(rounding, hn::MulHigh(cb, hn::Set(di16, colour::kBlueFromCb)));
        for (int32_t h = 0; h < 2; ++h) {
            const int32_t r = 2 * p + h;
            const auto luma = hn::BitCast(d16, hn::LoadU(d8, c.luma + (y + r) * c.lumaStride + x));
            const auto evenLuma = hn::BitCast(di16, hn::And(hn::ShiftLeft<colour::kFractionBits>(luma), byteMask));
            const auto oddLuma =
                hn::BitCast(di16, hn::And(hn::ShiftRight<8 - colour::kFractionBits>(luma), byteMask));
            const auto rr = channel(evenLuma, oddLuma, red);
            const auto gg = channel(evenLuma, oddLuma, green);
            const auto bb = channel(evenLuma, oddLuma, blue);
            const auto rgLow = hn::BitCast(d16, hn::InterleaveLower(d8, rr, gg));
            const auto rgHigh = hn::BitCast(d16, hn::InterleaveUpper(d8, rr, gg));
            const auto baLow = hn::BitCast(d16, hn::InterleaveLower(d8, bb, alpha));
            const auto baHigh = hn::BitCast(d16, hn::InterleaveUpper(d8, bb, alpha));
            pixels[r][0] = hn::BitCast(d32, hn::InterleaveLower(d16, rgLow, baLow));
            pixels[r][1] = hn::BitCast(d32, hn::InterleaveUpper(d16, rgLow, baLow));
            pixels[r][2] = hn::BitCast(d32, hn::InterleaveLower(d16, rgHigh, baHigh));
            pixels[r][3] = hn::BitCast(d32, hn::InterleaveUpper(d16, rgHigh, baHigh));
        }
    }
    uint8_t* first = firstRow + 4 * static_cast<ptrdiff_t>(outputColumn);
    for (int32_t j = 0; j < 4; ++j) {
        uint8_t* row0 = first + 4 * j * rowStep;
        if (columnsReversed) {
            TransposeFour(d32, pixels[3][j], pixels[2][j], pixels[1][j], pixels[0][j], row0, rowStep, 16 * rowStep);
        } else {
            TransposeFour(d32, pixels[0][j], pixels[1][j], pixels[2][j], pixels[3][j], row0, rowStep, 16 * rowStep);
        }
    }
}

// The picture in bands of Lanes(d8) source columns (the last one overlapping the one before;
// both write the same pixels). Needs width >= Lanes(d8) and height >= 4.
template <class D8>
void ConvertTurnedWith(D8 d8, const PixelBufferCore& c) {
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(d8));
    const bool rowsReversed = c.walk.rowsReversed;
    const bool columnsReversed = c.walk.columnsReversed;
    const ptrdiff_t rowStep = rowsReversed ? -c.destinationStride : c.destinationStride;
    for (int32_t x0 = 0; x0 < c.width; x0 += lanes) {
        const int32_t x = std::min(x0, c.width - lanes);
        uint8_t* firstRow = c.destination + (rowsReversed ? c.width - 1 - x : x) * c.destinationStride;
        for (int32_t y0 = 0; y0 < c.height; y0 += 4) {
            const int32_t y = std::min(y0, c.height - 4);
            const int32_t outputColumn = columnsReversed ? c.height - 1 - (y + 3) : y;
            TurnBlock(d8, c, x, y, firstRow, rowStep, outputColumn, columnsReversed);
        }
    }
}
#endif

// Pixel by pixel, for pictures too small for the vectors.
void ConvertTurnedScalar(const PixelBufferCore& c) {
    for (int32_t sy = 0; sy < c.height; ++sy) {
        const int32_t column = c.walk.columnsReversed ? c.height - 1 - sy : sy;
        for (int32_t sx = 0; sx < c.width; ++sx) {
            const int32_t row = c.walk.rowsReversed ? c.width - 1 - sx : sx;
            const uint8_t* pair = c.chroma + (sy / 2) * c.chromaStride + 2 * (sx / 2);
            colour::convertPixel(c.luma[sy * c.lumaStride + sx], pair[0], pair[1],
                                 c.destination + row * c.destinationStride + 4 * column);
        }
    }
}

void ConvertTurned(const PixelBufferCore& c) {
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint8_t> full;
    const hn::Full128<uint8_t> narrow;
    if (c.height >= 4 && c.width >= static_cast<int32_t>(hn::Lanes(full))) {
        ConvertTurnedWith(full, c);
        return;
    }
    if (c.height >= 4 && c.width >= 16) {
        ConvertTurnedWith(narrow, c);
        return;
    }
#endif
    ConvertTurnedScalar(c);
}

}  // namespace

void ConvertCore(const PixelBufferCore& c) {
    if (c.walk.rowsFollowColumns) {
        ConvertTurned(c);
        return;
    }
    // Source rows are taken in the direction in which each row is read (forwards, or backwards
    // for reversed columns), so the reads form one stream the hardware prefetcher follows;
    // the output rows go bottom up when that is the other way round.
    for (int32_t n = 0; n < c.height; ++n) {
        const int32_t sy = c.walk.columnsReversed ? c.height - 1 - n : n;
        const int32_t i = c.walk.rowsReversed ? c.height - 1 - sy : sy;
        const uint8_t* luma = c.luma + sy * c.lumaStride;
        const uint8_t* chroma = c.chroma + (sy / 2) * c.chromaStride;
        uint8_t* destination = c.destination + i * c.destinationStride;
        if (c.walk.columnsReversed) {
            ConvertRow<true>(luma, chroma, c.width, destination);
        } else {
            ConvertRow<false>(luma, chroma, c.width, destination);
        }
    }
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

}  // namespace lumvex
#endif
