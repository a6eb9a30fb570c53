// PixelBufferOutput: a 4:2:0 bi-planar camera picture ("420f" full range or "420v" video range)
// to packed RGBA, flipped and turned.
//
// The picture is coloured in its own coordinates (each luma sample takes the Cb, Cr pair of its
// 2x2 block) and then flipped and turned as a whole, so every output pixel keeps its own colour
// whatever the orientation. The even-sized part goes through the vector kernels in one pass; the
// last row and column of an odd-sized picture are done here, pixel by pixel.
#include <cstddef>
#include <cstdint>

#include "platform/log.h"
#include "lumvex.h"
#include "outputs/pixel_buffer_output_kernels.h"

namespace lumvex {
namespace {

struct Picture {
    const uint8_t* luma;
    ptrdiff_t lumaStride;
    const uint8_t* chroma;
    ptrdiff_t chromaStride;
    int32_t width;
    int32_t height;
    bool videoRange;
};

// A pixel on the odd last row or column: it takes the pair of the nearest full 2x2 block, or
// grey when the picture is one pixel wide or high and has no chroma at all.
void convertEdgePixel(const Picture& p, int32_t sy, int32_t sx, uint8_t* rgba) {
    const int32_t chromaRows = p.height / 2;
    const int32_t chromaColumns = p.width / 2;
    uint8_t cb = 128;
    uint8_t cr = 128;
    if (chromaRows > 0 && chromaColumns > 0) {
        const int32_t cy = sy / 2 < chromaRows ? sy / 2 : chromaRows - 1;
        const int32_t cx = sx / 2 < chromaColumns ? sx / 2 : chromaColumns - 1;
        const uint8_t* pair = p.chroma + cy * p.chromaStride + 2 * cx;
        cb = pair[0];
        cr = pair[1];
    }
    pixel_buffer_colour::convertPixel(p.luma[sy * p.lumaStride + sx], cb, cr, rgba, p.videoRange);
}

void convert(const Picture& p, PixelBufferWalk walk, uint8_t* destination, int32_t outputWidth,
             int32_t outputHeight) {
    const ptrdiff_t destinationStride = ptrdiff_t{outputWidth} * 4;
    const bool oddRows = (outputHeight & 1) != 0;
    const bool oddColumns = (outputWidth & 1) != 0;

    const int32_t evenWidth = p.width & ~1;
    const int32_t evenHeight = p.height & ~1;
    if (evenWidth > 0 && evenHeight > 0) {
        const int32_t rowOffset = walk.rowsReversed && oddRows ? 1 : 0;
        const int32_t columnOffset = walk.columnsReversed && oddColumns ? 1 : 0;
        convertPixelBufferCore({p.luma, p.lumaStride, p.chroma, p.chromaStride, evenWidth, evenHeight, walk,
                                destination + rowOffset * destinationStride + 4 * columnOffset,
                                destinationStride,
                                streamsPixelBufferOutput(static_cast<size_t>(destinationStride) * outputHeight),
                                p.videoRange});
    }

    // The output rows and columns whose source is the odd last row or column.
    const auto sourceOf = [&](int32_t r, int32_t c, int32_t& sy, int32_t& sx) {
        const int32_t along = walk.rowsReversed ? outputHeight - 1 - r : r;
        const int32_t across = walk.columnsReversed ? outputWidth - 1 - c : c;
        sy = walk.rowsFollowColumns ? across : along;
        sx = walk.rowsFollowColumns ? along : across;
    };
    const int32_t edgeRow = walk.rowsReversed ? 0 : outputHeight - 1;
    const int32_t edgeColumn = walk.columnsReversed ? 0 : outputWidth - 1;
    int32_t sy = 0;
    int32_t sx = 0;
    if (oddRows) {
        for (int32_t c = 0; c < outputWidth; ++c) {
            sourceOf(edgeRow, c, sy, sx);
            convertEdgePixel(p, sy, sx, destination + edgeRow * destinationStride + 4 * c);
        }
    }
    if (oddColumns) {
        for (int32_t r = 0; r < outputHeight; ++r) {
            sourceOf(r, edgeColumn, sy, sx);
            convertEdgePixel(p, sy, sx, destination + r * destinationStride + 4 * edgeColumn);
        }
    }
}

}  // namespace
}  // namespace lumvex

extern "C" LUMVEX_API void LXPixelBufferOutputConvert(uint8_t* const* planes, int32_t /*reserved1*/,
                                                      int32_t format, int32_t width, int32_t height,
                                                      const int32_t* strides, intptr_t /*reserved2*/,
                                                      int32_t orientation, bool mirror, uint8_t* /*scratch*/,
                                                      uint8_t* destination, int32_t* outputWidth,
                                                      int32_t* outputHeight) {
    // The scratch area is accepted for hosts that pass one and never written: the turn is done in
    // the same pass as the conversion, in registers.
    if (format != LXImageFormatYCbCr420 && format != LXImageFormatYCbCr420VideoRange) {
        lumvex::logLine("Lumvex Error: PixelBufferOutput::Convert failed because image is not YCbCr420");
        return;
    }
    const auto reportEmpty = [&] {
        if (outputWidth != nullptr) *outputWidth = 0;
        if (outputHeight != nullptr) *outputHeight = 0;
    };
    if (width <= 0 || height <= 0 || planes == nullptr || strides == nullptr || destination == nullptr ||
        planes[0] == nullptr || strides[0] < width) {
        reportEmpty();
        return;
    }
    const bool hasChroma = width >= 2 && height >= 2;
    if (hasChroma && (planes[1] == nullptr || strides[1] < 2 * (width / 2))) {
        reportEmpty();
        return;
    }

    const lumvex::PixelBufferWalk walk = lumvex::pixelBufferWalkFor(orientation, mirror);
    const int32_t turnedWidth = walk.rowsFollowColumns ? height : width;
    const int32_t turnedHeight = walk.rowsFollowColumns ? width : height;
    const lumvex::Picture picture{planes[0], strides[0], hasChroma ? planes[1] : nullptr,
                                  hasChroma ? strides[1] : 0, width, height,
                                  format == LXImageFormatYCbCr420VideoRange};
    lumvex::convert(picture, walk, destination, turnedWidth, turnedHeight);
    if (outputWidth != nullptr) *outputWidth = turnedWidth;
    if (outputHeight != nullptr) *outputHeight = turnedHeight;
}
