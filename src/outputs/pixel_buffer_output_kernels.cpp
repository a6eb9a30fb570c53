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

HWY_BEFORE_NAMESPACE();
namespace lumvex {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
namespace colour = pixel_buffer_colour;

// Output tile of a quarter turn: rows (source columns) by columns (source rows).
constexpr int32_t kTileRows = 64;
constexpr int32_t kTileColumns = 64;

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

    const auto channel = [&](auto evenLuma, auto oddLuma, auto term) {
        const auto even = hn::Min(hn::Max(hn::ShiftRight<colour::kFractionBits>(hn::Add(evenLuma, term)), zero), max);
        const auto odd = hn::Min(hn::Max(hn::ShiftRight<colour::kFractionBits>(hn::Add(oddLuma, term)), zero), max);
        return hn::BitCast(d8, hn::Or(hn::BitCast(d16, even), hn::ShiftLeft<8>(hn::BitCast(d16, odd))));
    };

    const auto block = [&](int32_t o) {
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

#if HWY_TARGET != HWY_SCALAR
// Transposes 16 rows of 16 bytes: four perfect shuffles of the rows.
HWY_INLINE void Transpose16x16(hn::Vec128<uint8_t> (&v)[16]) {
    const hn::Full128<uint8_t> d;
    for (int round = 0; round < 4; ++round) {
        hn::Vec128<uint8_t> t[16];
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = hn::InterleaveLower(v[i], v[i + 8]);
            t[2 * i + 1] = hn::InterleaveUpper(d, v[i], v[i + 8]);
        }
        for (int i = 0; i < 16; ++i) v[i] = t[i];
    }
}

// Transposes 8 rows of 8 two-byte samples: three perfect shuffles.
HWY_INLINE void Transpose8x8(hn::Vec128<uint16_t> (&v)[8]) {
    const hn::Full128<uint16_t> d;
    for (int round = 0; round < 3; ++round) {
        hn::Vec128<uint16_t> t[8];
        for (int i = 0; i < 4; ++i) {
            t[2 * i] = hn::InterleaveLower(v[i], v[i + 4]);
            t[2 * i + 1] = hn::InterleaveUpper(d, v[i], v[i + 4]);
        }
        for (int i = 0; i < 8; ++i) v[i] = t[i];
    }
}
#endif

// Output tile for a quarter turn: output row i follows source column sx(i), output column j
// source row sy(j). Fills a tile of luma bytes and one of chroma pairs, then converts its rows.
void ConvertTurnedTile(const PixelBufferCore& c, int32_t r0, int32_t c0, int32_t rows, int32_t columns,
                       uint8_t* tileLuma, uint8_t* tileChroma) {
    const bool rowsReversed = c.walk.rowsReversed;
    const bool columnsReversed = c.walk.columnsReversed;
    const auto sourceColumn = [&](int32_t i) { return rowsReversed ? c.width - 1 - (r0 + i) : r0 + i; };
    const auto sourceRow = [&](int32_t j) { return columnsReversed ? c.height - 1 - (c0 + j) : c0 + j; };
    const auto chromaColumn = [&](int32_t m) { return rowsReversed ? c.width / 2 - 1 - (r0 / 2 + m) : r0 / 2 + m; };
    const auto chromaRow = [&](int32_t q) { return columnsReversed ? c.height / 2 - 1 - (c0 / 2 + q) : c0 / 2 + q; };

    // Source rows of the next tile down the same strip of columns are fetched while this one is
    // worked on: a turn walks the source across rows, where the hardware prefetcher does not help.
    {
        const int32_t sxFirst = rowsReversed ? sourceColumn(rows - 1) : sourceColumn(0);
        const int32_t nextColumns = std::min(kTileColumns, c.height - (c0 + kTileColumns));
        for (int32_t j = 0; j < nextColumns; ++j) {
            const uint8_t* row = c.luma + sourceRow(kTileColumns + j) * c.lumaStride + sxFirst;
            for (int32_t x = 0; x < rows; x += 64) hwy::Prefetch(row + x);
            hwy::Prefetch(row + rows - 1);
        }
        for (int32_t q = 0; q < nextColumns / 2; ++q) {
            const uint8_t* row = c.chroma + chromaRow(kTileColumns / 2 + q) * c.chromaStride + sxFirst;
            for (int32_t x = 0; x < rows; x += 64) hwy::Prefetch(row + x);
            hwy::Prefetch(row + rows - 1);
        }
    }

    // Tile rows are kTileColumns bytes of luma; tile chroma rows kTileColumns bytes of pairs.
    int32_t vectorRows = 0;
    int32_t vectorColumns = 0;
#if HWY_TARGET != HWY_SCALAR
    vectorRows = rows & ~15;
    vectorColumns = columns & ~15;
    const hn::Full128<uint8_t> d8;
    const hn::Full128<uint16_t> d16;
    for (int32_t jb = 0; jb < vectorColumns; jb += 16) {
        for (int32_t ib = 0; ib < vectorRows; ib += 16) {
            const int32_t sx = rowsReversed ? sourceColumn(ib + 15) : sourceColumn(ib);
            hn::Vec128<uint8_t> v[16];
            for (int k = 0; k < 16; ++k) v[k] = hn::LoadU(d8, c.luma + sourceRow(jb + k) * c.lumaStride + sx);
            Transpose16x16(v);
            for (int k = 0; k < 16; ++k) {
                const int32_t i = rowsReversed ? ib + 15 - k : ib + k;
                hn::Store(v[k], d8, tileLuma + i * kTileColumns + jb);
            }
        }
    }
    for (int32_t qb = 0; qb < vectorColumns / 2; qb += 8) {
        for (int32_t mb = 0; mb < vectorRows / 2; mb += 8) {
            const int32_t sx = rowsReversed ? chromaColumn(mb + 7) : chromaColumn(mb);
            hn::Vec128<uint16_t> v[8];
            for (int k = 0; k < 8; ++k) {
                v[k] = hn::BitCast(d16, hn::LoadU(d8, c.chroma + chromaRow(qb + k) * c.chromaStride + 2 * sx));
            }
            Transpose8x8(v);
            for (int k = 0; k < 8; ++k) {
                const int32_t m = rowsReversed ? mb + 7 - k : mb + k;
                hn::Store(hn::BitCast(d8, v[k]), d8, tileChroma + m * kTileColumns + 2 * qb);
            }
        }
    }
#endif
    // The ragged edge of the tile, byte by byte.
    for (int32_t i = 0; i < rows; ++i) {
        const int32_t sx = sourceColumn(i);
        for (int32_t j = (i < vectorRows ? vectorColumns : 0); j < columns; ++j) {
            tileLuma[i * kTileColumns + j] = c.luma[sourceRow(j) * c.lumaStride + sx];
        }
    }
    for (int32_t m = 0; m < rows / 2; ++m) {
        const int32_t sx = chromaColumn(m);
        for (int32_t q = (m < vectorRows / 2 ? vectorColumns / 2 : 0); q < columns / 2; ++q) {
            const uint8_t* pair = c.chroma + chromaRow(q) * c.chromaStride + 2 * sx;
            tileChroma[m * kTileColumns + 2 * q] = pair[0];
            tileChroma[m * kTileColumns + 2 * q + 1] = pair[1];
        }
    }

    for (int32_t i = 0; i < rows; ++i) {
        ConvertRow<false>(tileLuma + i * kTileColumns, tileChroma + (i / 2) * kTileColumns, columns,
                          c.destination + (r0 + i) * c.destinationStride + 4 * c0);
    }
}

}  // namespace

void ConvertCore(const PixelBufferCore& c) {
    if (c.walk.rowsFollowColumns) {
        HWY_ALIGN uint8_t tileLuma[kTileRows * kTileColumns];
        HWY_ALIGN uint8_t tileChroma[kTileRows / 2 * kTileColumns];
        // Output rows run along source columns: width output rows of height pixels.
        for (int32_t r0 = 0; r0 < c.width; r0 += kTileRows) {
            for (int32_t c0 = 0; c0 < c.height; c0 += kTileColumns) {
                ConvertTurnedTile(c, r0, c0, std::min(kTileRows, c.width - r0),
                                  std::min(kTileColumns, c.height - c0), tileLuma, tileChroma);
            }
        }
        return;
    }
    for (int32_t i = 0; i < c.height; ++i) {
        const int32_t sy = c.walk.rowsReversed ? c.height - 1 - i : i;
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
