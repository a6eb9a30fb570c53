// The picture the test camera draws, shared by the producer (which draws it) and by tests (which read it
// back after the frame went through a consumer, a conversion or a lossy MJPEG decode).
//
// Layout of every frame, in video-range YCbCr (luma 16..235):
//   - the top band (bandHeight(height) rows) holds the frame number as 32 blocks, most significant bit
//     on the left, each block width / 32 pixels wide: black (luma 16) for 0, white (luma 235) for 1;
//     the band's chroma is neutral (128);
//   - the rest of the picture is a smooth diagonal luma gradient and two smooth chroma ramps (Cb grows
//     to the right, Cr grows downwards), which survive scaling-free conversions exactly and JPEG within
//     a few levels.
// Frame sizes must be even and at least 64 pixels wide and 16 high.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lumvex::testing::pattern {

constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;
constexpr int kBits = 32;
// Rows below the band that lumaMatches() leaves out: JPEG rings across the band's lower edge.
constexpr int kBandMargin = 16;

inline int bandHeight(int height) { return std::max(8, (height / 16) & ~1); }
inline int blockWidth(int width) { return width / kBits; }

// The smooth part of the picture at luma position (x, y).
inline uint8_t expectedLuma(int x, int y, int width, int height) {
    return static_cast<uint8_t>(kBlack + (219 * (x + y)) / (width + height - 1));
}
// Chroma at chroma-sample position (cx, cy) of a chromaWidth x chromaHeight plane.
inline uint8_t expectedCb(int cx, int /*cy*/, int chromaWidth, int /*chromaHeight*/) {
    return static_cast<uint8_t>(64 + (128 * cx) / chromaWidth);
}
inline uint8_t expectedCr(int /*cx*/, int cy, int /*chromaWidth*/, int chromaHeight) {
    return static_cast<uint8_t>(64 + (128 * cy) / chromaHeight);
}

inline bool bitOf(uint32_t frame, int block) { return (frame >> (kBits - 1 - block)) & 1u; }

// Luma of the picture. bandOnly redraws only the frame number (the rest is already there).
// pixelStride is 1 for a luma plane, 2 for the luma of packed YUY2.
inline void drawLuma(uint8_t* luma, int stride, int pixelStride, int width, int height, uint32_t frame,
                     bool bandOnly = false) {
    const int band = bandHeight(height);
    const int block = blockWidth(width);
    for (int y = 0; y < band; y++) {
        uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; x++) {
            const int b = x / block;
            row[x * pixelStride] = (b < kBits && bitOf(frame, b)) ? kWhite : kBlack;
        }
    }
    if (bandOnly) return;
    for (int y = band; y < height; y++) {
        uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; x++) row[x * pixelStride] = expectedLuma(x, y, width, height);
    }
}

// One chroma plane (or the interleaved plane of NV12 with pixelStride 2). Chroma rows covering the
// band are neutral; subsampleY is 2 for 4:2:0, 1 for 4:2:2.
inline void drawChroma(uint8_t* plane, int stride, int pixelStride, int chromaWidth, int chromaHeight,
                       int subsampleY, int lumaHeight, bool cb) {
    const int bandRows = (bandHeight(lumaHeight) + subsampleY - 1) / subsampleY;
    for (int cy = 0; cy < chromaHeight; cy++) {
        uint8_t* row = plane + static_cast<ptrdiff_t>(cy) * stride;
        for (int cx = 0; cx < chromaWidth; cx++) {
            row[cx * pixelStride] = cy < bandRows ? 128
                                    : cb          ? expectedCb(cx, cy, chromaWidth, chromaHeight)
                                                  : expectedCr(cx, cy, chromaWidth, chromaHeight);
        }
    }
}

inline void drawNV12(uint8_t* y, int yStride, uint8_t* uv, int uvStride, int width, int height, uint32_t frame,
                     bool bandOnly = false) {
    drawLuma(y, yStride, 1, width, height, frame, bandOnly);
    if (bandOnly) return;
    drawChroma(uv, uvStride, 2, width / 2, height / 2, 2, height, true);
    drawChroma(uv + 1, uvStride, 2, width / 2, height / 2, 2, height, false);
}

inline void drawI420(uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride, int width,
                     int height, uint32_t frame, bool bandOnly = false) {
    drawLuma(y, yStride, 1, width, height, frame, bandOnly);
    if (bandOnly) return;
    drawChroma(u, uStride, 1, width / 2, height / 2, 2, height, true);
    drawChroma(v, vStride, 1, width / 2, height / 2, 2, height, false);
}

// Planar 4:2:2 (what the producer hands to the JPEG encoder).
inline void drawI422(uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride, int width,
                     int height, uint32_t frame, bool bandOnly = false) {
    drawLuma(y, yStride, 1, width, height, frame, bandOnly);
    if (bandOnly) return;
    drawChroma(u, uStride, 1, width / 2, height, 1, height, true);
    drawChroma(v, vStride, 1, width / 2, height, 1, height, false);
}

// Packed Y0 Cb Y1 Cr.
inline void drawYUY2(uint8_t* p, int stride, int width, int height, uint32_t frame, bool bandOnly = false) {
    drawLuma(p, stride, 2, width, height, frame, bandOnly);
    if (bandOnly) return;
    drawChroma(p + 1, stride, 4, width / 2, height, 1, height, true);
    drawChroma(p + 3, stride, 4, width / 2, height, 1, height, false);
}

// Mean luma of block `block` over the middle of the band and the middle half of the block.
inline int blockMean(const uint8_t* luma, int stride, int pixelStride, int width, int height, int block) {
    const int band = bandHeight(height);
    const int bw = blockWidth(width);
    const int x0 = block * bw + bw / 4, x1 = std::max(x0 + 1, block * bw + (3 * bw) / 4);
    const int y0 = band / 4, y1 = std::max(y0 + 1, (3 * band) / 4);
    long sum = 0, n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++, n++) sum += luma[static_cast<ptrdiff_t>(y) * stride + x * pixelStride];
    return static_cast<int>(sum / n);
}

// Reads the frame number; false when a block is neither clearly black nor clearly white (not a frame of
// this pattern, or a damaged one).
inline bool readFrameNumberChecked(const uint8_t* luma, int stride, int pixelStride, int width, int height,
                                   uint32_t* number) {
    uint32_t n = 0;
    for (int b = 0; b < kBits; b++) {
        const int mean = blockMean(luma, stride, pixelStride, width, height, b);
        if (mean > 80 && mean < 170) return false;
        n = (n << 1) | (mean >= 170 ? 1u : 0u);
    }
    *number = n;
    return true;
}

// The frame number drawn into a luma plane (NV12, I420, decoded MJPEG, ...).
inline uint32_t readFrameNumber(const uint8_t* luma, int stride, int width, int height) {
    uint32_t n = 0;
    for (int b = 0; b < kBits; b++) n = (n << 1) | (blockMean(luma, stride, 1, width, height, b) >= 126 ? 1u : 0u);
    return n;
}

// Whether the smooth part of a luma plane (below the band and its margin) is the expected gradient within
// tolerance levels. On a mismatch, *why (if given) says where.
inline bool lumaMatches(const uint8_t* luma, int stride, int pixelStride, int width, int height, int tolerance,
                        std::string* why = nullptr) {
    for (int y = bandHeight(height) + kBandMargin; y < height; y++) {
        const uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; x++) {
            const int got = row[x * pixelStride], want = expectedLuma(x, y, width, height);
            if (std::abs(got - want) > tolerance) {
                if (why)
                    *why = "luma at (" + std::to_string(x) + "," + std::to_string(y) + ") is " + std::to_string(got) +
                           ", expected " + std::to_string(want);
                return false;
            }
        }
    }
    return true;
}
inline bool lumaMatches(const uint8_t* luma, int stride, int width, int height, int tolerance,
                        std::string* why = nullptr) {
    return lumaMatches(luma, stride, 1, width, height, tolerance, why);
}

// Whether an NV12 interleaved chroma plane (width/2 x height/2 pairs) matches the ramps below the band.
inline bool nv12ChromaMatches(const uint8_t* uv, int stride, int width, int height, int tolerance,
                              std::string* why = nullptr) {
    const int cw = width / 2, ch = height / 2;
    for (int cy = (bandHeight(height) + kBandMargin) / 2; cy < ch; cy++) {
        const uint8_t* row = uv + static_cast<ptrdiff_t>(cy) * stride;
        for (int cx = 0; cx < cw; cx++) {
            const int cb = row[2 * cx], cr = row[2 * cx + 1];
            const int wantCb = expectedCb(cx, cy, cw, ch), wantCr = expectedCr(cx, cy, cw, ch);
            if (std::abs(cb - wantCb) > tolerance || std::abs(cr - wantCr) > tolerance) {
                if (why)
                    *why = "chroma at (" + std::to_string(cx) + "," + std::to_string(cy) + ") is " +
                           std::to_string(cb) + "/" + std::to_string(cr) + ", expected " + std::to_string(wantCb) +
                           "/" + std::to_string(wantCr);
                return false;
            }
        }
    }
    return true;
}

// The picture's colour at (x, y) below the band, as BT.601 gives it from the drawn samples read in full
// range or in video range (luma 16..235 stretched to 0..255; chroma 16..240 in both), rounded and
// clamped: what LXPixelBufferOutputConvert makes of an upright frame.
inline void expectedRgb(int x, int y, int width, int height, bool videoRange, int rgb[3]) {
    const int cw = width / 2, ch = height / 2;
    const double luma = expectedLuma(x, y, width, height);
    const double l = videoRange ? (luma - 16.0) * 255.0 / 219.0 : luma;
    const double cb = expectedCb(x / 2, y / 2, cw, ch) - 128.0, cr = expectedCr(x / 2, y / 2, cw, ch) - 128.0;
    const double k = 255.0 / 224.0;
    const double values[3] = {l + k * 1.402 * cr, l - k * (0.344136 * cb + 0.714136 * cr), l + k * 1.772 * cb};
    for (int i = 0; i < 3; i++) rgb[i] = std::clamp(static_cast<int>(values[i] + 0.5 + 256.0) - 256, 0, 255);
}

// Whether packed RGBA rows (width x height, A = 255) hold the picture upright, in the colours of the
// range given: every fourth pixel of every fourth row below the band and its margin, within tolerance.
// On a mismatch, *why (if given) says where.
inline bool rgbaMatches(const uint8_t* rgba, int width, int height, bool videoRange, int tolerance,
                        std::string* why = nullptr) {
    for (int y = bandHeight(height) + kBandMargin; y < height; y += 4) {
        for (int x = 0; x < width; x += 4) {
            const uint8_t* p = rgba + (static_cast<size_t>(y) * width + x) * 4;
            int want[3];
            expectedRgb(x, y, width, height, videoRange, want);
            for (int i = 0; i < 3; i++) {
                if (std::abs(p[i] - want[i]) > tolerance || p[3] != 255) {
                    if (why)
                        *why = "RGBA at (" + std::to_string(x) + "," + std::to_string(y) + ") is " +
                               std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) +
                               ", expected " + std::to_string(want[0]) + " " + std::to_string(want[1]) + " " +
                               std::to_string(want[2]);
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace lumvex::testing::pattern
