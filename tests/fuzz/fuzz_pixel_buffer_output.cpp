// LXPixelBufferOutputConvert on pictures of any small size, padding, orientation and mirror, with
// planes exactly as large as their rows need (the last row ends the allocation) and a destination
// exactly as large as the output, so the address sanitizer catches any access outside them. Every
// output pixel must be within 1 of the exactly rounded BT.601 result of its source pixel, in full
// range ("420f") or video range ("420v"). Calls that must be refused (short strides, another
// format) write nothing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "lumvex.h"

namespace {

void exactRgb(int y, int cb, int cr, int rgb[3], bool videoRange) {
    const double luma = videoRange ? (y - 16) / 219.0 : y / 255.0;
    const double b = 0.5 * (cb - 128) / (240.0 - 128.0);
    const double r = 0.5 * (cr - 128) / (240.0 - 128.0);
    const double values[3] = {luma + 1.402 * r, luma - 0.344136 * b - 0.714136 * r, luma + 1.772 * b};
    for (int i = 0; i < 3; ++i) rgb[i] = static_cast<int>(std::clamp(std::lround(values[i] * 255.0), 0L, 255L));
}

// Source row and column of output pixel (r, c): the flip comes first, then the turn.
void sourceOf(int32_t orientation, bool mirror, int32_t w, int32_t h, int32_t r, int32_t c, int32_t& sy,
              int32_t& sx) {
    switch (orientation) {
        case LXImageOrientationRotateCounterClockwise: sy = c; sx = w - 1 - r; break;
        case LXImageOrientationRotateClockwise: sy = h - 1 - c; sx = r; break;
        case LXImageOrientationRotate180: sy = h - 1 - r; sx = w - 1 - c; break;
        default: sy = r; sx = c; break;
    }
    if (mirror) sy = h - 1 - sy;
}

[[noreturn]] void fail(const char* what, int32_t r, int32_t c) {
    std::fprintf(stderr, "fuzz_pixel_buffer_output: %s at row %d column %d\n", what, r, c);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The refusal's log line is no finding: it is dropped.
    static const bool quiet = (LXSetLogHandler([](void*, const char*) {}, nullptr), true);
    (void)quiet;
    lumvex_fuzz::Input in(data, size);
    const int32_t w = 1 + in.u16() % 300;
    const int32_t h = 1 + in.byte() % 64;
    const int32_t lumaStride = w + in.byte() % 80;
    const int32_t chromaRows = h / 2, chromaColumns = w / 2;
    const int32_t chromaStride = 2 * chromaColumns + in.byte() % 80;
    const int32_t orientation = in.byte() % 6;  // 0 and 5 are not orientations: no turn
    const bool mirror = in.flag();
    // Mostly valid calls; sometimes one the function must refuse without touching anything.
    enum Refusal { None, ShortLumaStride, ShortChromaStride, OtherFormat };
    const uint8_t pick = in.byte();
    const Refusal refusal = pick < 200 ? None : static_cast<Refusal>(1 + pick % 3);
    const bool videoRange = (pick & 1) != 0;

    // Exactly as large as the rows need, each a separate allocation.
    const size_t lumaSize = static_cast<size_t>(lumaStride) * (h - 1) + w;
    const bool hasChroma = chromaRows > 0 && chromaColumns > 0;
    const size_t chromaSize = hasChroma ? static_cast<size_t>(chromaStride) * (chromaRows - 1) + 2 * chromaColumns : 0;
    std::unique_ptr<uint8_t[]> luma(new uint8_t[lumaSize]);
    std::unique_ptr<uint8_t[]> chroma(hasChroma ? new uint8_t[chromaSize] : nullptr);
    for (size_t i = 0; i < lumaSize; ++i) luma[i] = in.byte();
    for (size_t i = 0; i < chromaSize; ++i) chroma[i] = in.byte();

    const bool turned = orientation == LXImageOrientationRotateCounterClockwise ||
                        orientation == LXImageOrientationRotateClockwise;
    const int32_t outW = turned ? h : w, outH = turned ? w : h;
    const size_t outputSize = static_cast<size_t>(w) * h * 4;
    std::unique_ptr<uint8_t[]> rgba(new uint8_t[outputSize]);
    uint8_t* planes[2] = {luma.get(), chroma.get()};
    int32_t strides[2] = {lumaStride, chromaStride};
    int32_t format = videoRange ? LXImageFormatYCbCr420VideoRange : LXImageFormatYCbCr420;
    if (refusal == ShortLumaStride) strides[0] = w - 1;
    if (refusal == ShortChromaStride) strides[1] = 2 * chromaColumns - 1;
    const int32_t otherFormats[] = {LXImageFormatUnknown, LXImageFormatRGBA8888, LXImageFormatBGRA8888, -1, 1000};
    if (refusal == OtherFormat) format = otherFormats[in.byte() % 5];
    int32_t gotW = -1, gotH = -1;
    if (refusal != None) std::fill(rgba.get(), rgba.get() + outputSize, uint8_t{0xA5});
    LXPixelBufferOutputConvert(planes, 0, format, w, h, strides, 0, orientation, mirror, nullptr, rgba.get(), &gotW,
                               &gotH);
    // A chroma stride is only looked at when there is chroma; a refused call writes no pixel, and
    // one of another format not even the output size.
    const bool refused = refusal == ShortLumaStride || refusal == OtherFormat || (refusal == ShortChromaStride && hasChroma);
    if (refused) {
        const int32_t sizeAfter = refusal == OtherFormat ? -1 : 0;
        if (gotW != sizeAfter || gotH != sizeAfter) fail("refused call reported a size", gotH, gotW);
        for (size_t i = 0; i < outputSize; ++i) {
            if (rgba[i] != 0xA5) fail("refused call wrote", 0, static_cast<int32_t>(i));
        }
        return 0;
    }
    if (gotW != outW || gotH != outH) fail("output size", gotH, gotW);

    for (int32_t r = 0; r < outH; ++r) {
        for (int32_t c = 0; c < outW; ++c) {
            int32_t sy = 0, sx = 0;
            sourceOf(orientation, mirror, w, h, r, c, sy, sx);
            int cb = 128, cr = 128;
            if (hasChroma) {
                const uint8_t* pair = &chroma[static_cast<size_t>(std::min(sy / 2, chromaRows - 1)) * chromaStride +
                                              2 * static_cast<size_t>(std::min(sx / 2, chromaColumns - 1))];
                cb = pair[0];
                cr = pair[1];
            }
            int want[3];
            exactRgb(luma[static_cast<size_t>(sy) * lumaStride + sx], cb, cr, want, videoRange);
            const uint8_t* got = &rgba[(static_cast<size_t>(r) * outW + c) * 4];
            for (int i = 0; i < 3; ++i) {
                if (std::abs(got[i] - want[i]) > 1) fail("colour more than 1 from exact", r, c);
            }
            if (got[3] != 255) fail("alpha", r, c);
        }
    }
    return 0;
}
