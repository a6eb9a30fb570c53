/*
 * Draws the synthetic camera picture in two stages. The constructor encodes one row of colour bars
 * for the layout: luma and chroma rows for planar formats, four-byte pixels otherwise. Painting
 * copies that row to each line, then overlays the moving bar, the marker and the frame-index
 * blocks in that order, so later ones win where they overlap. Painting changes no member; the
 * picture depends only on layout and frame index.
 */
#include "platform/virtual/virtual_test_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lumvex::platform::virtualhandset {
namespace {

constexpr uint8_t kBars[7][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255}, {255, 0, 0}, {0, 0, 255},
};
constexpr int kIndexBits = 32;
constexpr size_t kIndexBlock = 8;
constexpr size_t kIndexRows = 2;

// Rounding can land just past a byte: pure red in full range gives cr = 128 + 127.5 = 255.5, which
// rounds to 256 and is held at 255, where a bare cast would wrap to 0.
uint8_t clampByte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Block 0, the leftmost, carries bit 31 and block 31 carries bit 0, so index 5 lights blocks 29
// and 31. The cast keeps the low 32 bits of the index.
bool indexBit(uint64_t frameIndex, size_t block) {
    return ((static_cast<uint32_t>(frameIndex) >> (kIndexBits - 1 - block)) & 1u) != 0;
}

}  // namespace

VirtualTestPattern::VirtualTestPattern(const PixelBufferLayout& layout)
    : layout_(layout), videoRange_(layout.pixelFormat == kPixelFormat420v) {
    grey_ = encode(128, 128, 128);
    black_ = encode(0, 0, 0);
    white_ = encode(255, 255, 255);
    const size_t w = layout.width;
    // At width 640, x = 91 gives 637 / 640 = 0 and x = 92 gives 644 / 640 = 1. The clamp to 6
    // keeps an x at or past the width inside kBars.
    auto barAt = [w](size_t x) { return std::min<size_t>(6, x * 7 / std::max<size_t>(1, w)); };
    if (layout.planeCount == 0) {
        interleavedRow_.resize(w * 4);
        for (size_t x = 0; x < w; ++x) {
            const uint8_t* c = kBars[barAt(x)];
            uint8_t* p = &interleavedRow_[x * 4];
            if (layout.pixelFormat == kPixelFormatBGRA) {
                p[0] = c[2], p[1] = c[1], p[2] = c[0];
            } else {
                p[0] = c[0], p[1] = c[1], p[2] = c[2];
            }
            p[3] = 255;
        }
        return;
    }
    lumaRow_.resize(w);
    for (size_t x = 0; x < w; ++x) {
        const uint8_t* c = kBars[barAt(x)];
        lumaRow_[x] = encode(c[0], c[1], c[2]).y;
    }
    const size_t cw = layout.planeWidth[1];
    chromaRow_.resize(cw * 2);
    for (size_t x = 0; x < cw; ++x) {
        const uint8_t* c = kBars[barAt(x * 2)];
        Sample s = encode(c[0], c[1], c[2]);
        chromaRow_[x * 2] = s.cb;
        chromaRow_[x * 2 + 1] = s.cr;
    }
}

// BT.601 full range; the video-range variant squeezes luma into 16..235 and chroma into 16..240.
VirtualTestPattern::Sample VirtualTestPattern::encode(uint8_t r, uint8_t g, uint8_t b) const {
    double y = 0.299 * r + 0.587 * g + 0.114 * b;
    double cb = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
    double cr = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
    if (videoRange_) {
        // White lands on 16 + 219 = 235 and black on 16; chroma is scaled about 128, so greys stay
        // neutral.
        y = 16 + y * 219.0 / 255.0;
        cb = 128 + (cb - 128) * 224.0 / 255.0;
        cr = 128 + (cr - 128) * 224.0 / 255.0;
    }
    return {clampByte(y), clampByte(cb), clampByte(cr), r, g, b};
}

void VirtualTestPattern::paint(VirtualPixelBuffer& buffer, uint64_t frameIndex) const {
    if (layout_.planeCount == 0) {
        paintInterleaved(buffer, frameIndex);
    } else {
        paintPlanar(buffer, frameIndex);
    }
}

void VirtualTestPattern::paintPlanar(VirtualPixelBuffer& buffer, uint64_t frameIndex) const {
    const size_t w = layout_.width, h = layout_.height;
    const size_t cw = layout_.planeWidth[1], ch = layout_.planeHeight[1];
    uint8_t* luma = buffer.allocation(0);
    uint8_t* chroma = buffer.allocation(1);
    const size_t ls = layout_.bytesPerRow[0], cs = layout_.bytesPerRow[1];
    // The left edge is even, so one number serves as luma column and as byte offset into the
    // paired chroma row: at width 640, frame 10 starts at 80, which is chroma pair 40. An odd edge
    // would start on a cr byte.
    const size_t barLeft = movingBarLeft(w, frameIndex);
    // The bar is cut off at the right edge, not wrapped: at width 640 and left 632, 8 of its 20
    // columns remain.
    const size_t barWidth = std::min(movingBarWidth(w), w - std::min(w, barLeft));
    const size_t marker = std::min({markerSide(h), w, h});

    for (size_t y = 0; y < h; ++y) {
        uint8_t* row = luma + y * ls;
        std::memcpy(row, lumaRow_.data(), w);
        std::memset(row + barLeft, grey_.y, barWidth);
        if (y < marker) std::memset(row, black_.y, marker);
    }
    for (size_t y = 0; y < ch; ++y) {
        uint8_t* row = chroma + y * cs;
        std::memcpy(row, chromaRow_.data(), cw * 2);
        // Grey, black and white all carry neutral chroma.
        std::memset(row + barLeft, 128, std::min(barWidth, cw * 2 - std::min(cw * 2, barLeft)));
        if (y * 2 < marker) std::memset(row, 128, std::min(marker, cw * 2));
    }
    for (size_t y = 0; y < std::min(kIndexRows, h); ++y) {
        uint8_t* row = luma + y * ls;
        // Only whole blocks are drawn: a row 64 wide shows the eight highest bits, and all 32 need
        // 256 columns.
        for (size_t block = 0; block < kIndexBits && (block + 1) * kIndexBlock <= w; ++block) {
            std::memset(row + block * kIndexBlock, indexBit(frameIndex, block) ? white_.y : black_.y, kIndexBlock);
        }
    }
    const size_t indexWidth = std::min<size_t>(kIndexBits * kIndexBlock, w / kIndexBlock * kIndexBlock);
    // Both index rows share the first chroma row, so one fill makes them neutral.
    std::memset(chroma, 128, std::min(indexWidth, cw * 2));
}

void VirtualTestPattern::paintInterleaved(VirtualPixelBuffer& buffer, uint64_t frameIndex) const {
    const size_t w = layout_.width, h = layout_.height;
    const size_t stride = layout_.bytesPerRow[0];
    uint8_t* base = buffer.allocation(0);
    const size_t barLeft = movingBarLeft(w, frameIndex);
    const size_t barWidth = std::min(movingBarWidth(w), w - std::min(w, barLeft));
    const size_t marker = std::min({markerSide(h), w, h});
    // Equal colour channels make this fill independent of the byte order.
    auto fill = [](uint8_t* p, size_t count, uint8_t v) {
        for (size_t i = 0; i < count; ++i, p += 4) p[0] = p[1] = p[2] = v, p[3] = 255;
    };
    for (size_t y = 0; y < h; ++y) {
        uint8_t* row = base + y * stride;
        std::memcpy(row, interleavedRow_.data(), w * 4);
        fill(row + barLeft * 4, barWidth, 128);
        if (y < marker) fill(row, marker, 0);
        if (y < kIndexRows) {
            for (size_t block = 0; block < kIndexBits && (block + 1) * kIndexBlock <= w; ++block) {
                fill(row + block * kIndexBlock * 4, kIndexBlock, indexBit(frameIndex, block) ? 255 : 0);
            }
        }
    }
}

}  // namespace lumvex::platform::virtualhandset
