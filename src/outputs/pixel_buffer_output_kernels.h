// The vectorised part of the pixel buffer output: converting (and turning) the even-sized part of
// a 4:2:0 bi-planar picture into RGBA, plus the fixed-point colour arithmetic it shares with the
// scalar code for odd edges.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumvex {

// How output rows and columns walk the source: each output axis follows one source axis, forwards
// or backwards. This covers the flip and every quarter turn.
struct PixelBufferWalk {
    bool rowsFollowColumns;  // output rows run along source columns (a quarter turn)
    bool rowsReversed;       // output row 0 comes from the last source row (or column)
    bool columnsReversed;    // output column 0 comes from the last source column (or row)
};

// The even-sized part of a picture and where its pixels go. width and height are even; the
// chroma plane has height / 2 rows of width / 2 Cb, Cr pairs.
struct PixelBufferCore {
    const uint8_t* luma;
    ptrdiff_t lumaStride;
    const uint8_t* chroma;
    ptrdiff_t chromaStride;
    int32_t width;
    int32_t height;
    PixelBufferWalk walk;
    uint8_t* destination;  // first pixel of the part's output rectangle
    ptrdiff_t destinationStride;
    // Whole 64-byte lines of the output go straight to memory (streaming stores, no read of the
    // lines first) where the vector unit can; for outputs too large to stay in the cache.
    bool stream = false;
    // Video-range samples ("420v": luma 16..235) instead of full range ("420f").
    bool videoRange = false;
};

// Converts and turns the part in one pass (no intermediate planes), on the best vector unit of
// the machine.
void convertPixelBufferCore(const PixelBufferCore& core);

// The walk of an orientation (an LXImageOrientation value; unknown ones are not turned) and mirror
// flag: the picture is flipped top to bottom first, then turned.
PixelBufferWalk pixelBufferWalkFor(int32_t orientation, bool mirror);

// Whether an output of this many bytes is streamed (see PixelBufferCore::stream): when it is too
// large to stay in the cache.
bool streamsPixelBufferOutput(size_t outputBytes);

// BT.601 full-range luma with chroma range 16..240, in fixed point: each chroma term is
// (c - 128) * 256 times a 13-bit coefficient, keeping the high 16 bits (five fraction bits).
// Video range ("420v") takes the same chroma terms (its chroma range is 16..240 too) and stretches
// luma 16..235 to 0..255 in whole units: the high 16 bits of Y * 256 times 255 / 219 with eight
// fraction bits (298), one multiply per pixel, so that "420v" costs nearly what "420f" does; luma
// 16's share is taken off in the rounding term. The whole luma and the whole term each lose half a
// unit on average to their rounding down, which the rounding term gives back: it is
// 32 (1 - 16 * 255 / 219) in fixed point. Every result stays within 1 of the exactly rounded one.
namespace pixel_buffer_colour {

constexpr int kFractionBits = 5;
constexpr double kChromaScale = 255.0 * 0.5 / (240.0 - 128.0);
constexpr int16_t coefficient(double matrixValue) {
    return static_cast<int16_t>(matrixValue * kChromaScale * 8192.0 + 0.5);
}
constexpr int16_t kRedFromCr = coefficient(1.402);
constexpr int16_t kGreenFromCb = coefficient(0.344136);
constexpr int16_t kGreenFromCr = coefficient(0.714136);
constexpr int16_t kBlueFromCb = coefficient(1.772);
constexpr int16_t kRounding = 1 << (kFractionBits - 1);
constexpr double kVideoLumaGain = 255.0 / 219.0;
constexpr uint16_t kVideoLumaScale = static_cast<uint16_t>(kVideoLumaGain * 256.0 + 0.5);
constexpr int16_t kVideoRounding =
    static_cast<int16_t>(-static_cast<int>((16.0 * kVideoLumaGain - 1.0) * (1 << kFractionBits) + 0.5));

// Whole luma: full range as it is, video range stretched.
constexpr int32_t wholeLuma(uint8_t y, bool videoRange) {
    return videoRange ? static_cast<int32_t>((uint32_t{y} << 8) * kVideoLumaScale >> 16) : int32_t{y};
}

constexpr int32_t mulHigh(int32_t chroma, int16_t k) {
    const int32_t centred = static_cast<int16_t>((chroma - 128) * 256);
    return (centred * k) >> 16;  // arithmetic shift, as the vector unit's high multiply
}
constexpr uint8_t clampByte(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One pixel, as R, G, B, A bytes in memory order; matches the vector code bit for bit.
inline void convertPixel(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* rgba, bool videoRange = false) {
    const int32_t luma = wholeLuma(y, videoRange) << kFractionBits;
    const int32_t rounding = videoRange ? kVideoRounding : kRounding;
    const int32_t red = rounding + mulHigh(cr, kRedFromCr);
    const int32_t green = rounding - mulHigh(cb, kGreenFromCb) - mulHigh(cr, kGreenFromCr);
    const int32_t blue = rounding + mulHigh(cb, kBlueFromCb);
    rgba[0] = clampByte((luma + red) >> kFractionBits);
    rgba[1] = clampByte((luma + green) >> kFractionBits);
    rgba[2] = clampByte((luma + blue) >> kFractionBits);
    rgba[3] = 255;
}

}  // namespace pixel_buffer_colour

}  // namespace lumvex
