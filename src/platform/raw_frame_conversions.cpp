#include "platform/raw_frame_conversions.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <limits>

namespace lumvex::platform {
namespace {

constexpr uint32_t fourcc(const char (&c)[5]) {
    return static_cast<uint32_t>(c[0]) << 24 | static_cast<uint32_t>(c[1]) << 16 | static_cast<uint32_t>(c[2]) << 8 |
           static_cast<uint32_t>(c[3]);
}

// FourCCs as V4L2 names these formats, so that hosts see one name whatever the platform.
const RawFrameDescription kDescriptions[] = {
    {"UYVY", fourcc("UYVY"), 2, true}, {"YVYU", fourcc("YVYU"), 2, true}, {"NV21", fourcc("NV21"), 1, true},
    {"RGB", fourcc("RGB3"), 3, true},  {"BGR", fourcc("BGR3"), 3, true},  {"RGBx", fourcc("XB24"), 4, true},
    {"BGRx", fourcc("XR24"), 4, true}, {"xRGB", fourcc("BX24"), 4, true}, {"xBGR", fourcc("RX24"), 4, true},
    {"GRAY8", fourcc("GREY"), 1, false},
};

int asInt(size_t value) { return value > static_cast<size_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(value); }

}  // namespace

const RawFrameDescription& describe(RawFrameLayout layout) { return kDescriptions[static_cast<size_t>(layout)]; }

size_t minimumRowStride(RawFrameLayout layout, size_t width) {
    // 4:2:2 rows hold whole pairs.
    if (layout == RawFrameLayout::UYVY || layout == RawFrameLayout::YVYU) return (width + 1) / 2 * 4;
    return width * describe(layout).bytesPerPixel;
}

size_t minimumFrameSize(RawFrameLayout layout, size_t stride, size_t width, size_t height) {
    if (height == 0) return 0;
    const size_t row = minimumRowStride(layout, width);
    // The last row need not carry its padding.
    size_t size = stride * (height - 1) + row;
    if (layout == RawFrameLayout::NV21) {
        const size_t chromaRows = (height + 1) / 2;
        size = stride * height + stride * (chromaRows - 1) + (width + 1) / 2 * 2;
    }
    return size;
}

void RawFrameConversion::configure(RawFrameLayout layout, size_t width, size_t height) {
    layout_ = layout;
    width_ = width;
    height_ = height;
    const size_t chroma = ((width + 1) / 2) * ((height + 1) / 2);
    switch (layout) {
        case RawFrameLayout::RGB:
        case RawFrameLayout::BGR:
        case RawFrameLayout::xRGB:
        case RawFrameLayout::xBGR: planes_ = std::make_unique<OwnedPages>(2 * chroma); break;
        default: planes_.reset(); break;
    }
}

bool RawFrameConversion::convert(const uint8_t* source, size_t size, int32_t stride, const NV12Destination& d) {
    const int w = asInt(width_), h = asInt(height_);
    if (source == nullptr || w <= 0 || h <= 0 || stride <= 0) return false;
    if (static_cast<size_t>(stride) < minimumRowStride(layout_, width_)) return false;
    if (size < minimumFrameSize(layout_, static_cast<size_t>(stride), width_, height_)) return false;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* u = planes_ ? planes_->data() : nullptr;
    uint8_t* v = planes_ ? u + static_cast<size_t>(cw) * static_cast<size_t>(ch) : nullptr;
    // Through I420 where libyuv has no NV12 path of its own; the chroma planes are a quarter each.
    auto mergeChroma = [&] { libyuv::MergeUVPlane(u, cw, v, cw, d.chroma, d.chromaStride, cw, ch); };
    int result = 0;
    switch (layout_) {
        case RawFrameLayout::UYVY:
            result = libyuv::UYVYToNV12(source, stride, d.luma, d.lumaStride, d.chroma, d.chromaStride, w, h);
            break;
        case RawFrameLayout::YVYU:
            // YUY2 with its chroma the other way round: read as YUY2 it gives V, U pairs, swapped
            // in place (faster than through I420).
            result = libyuv::YUY2ToNV12(source, stride, d.luma, d.lumaStride, d.chroma, d.chromaStride, w, h);
            if (result == 0) libyuv::SwapUVPlane(d.chroma, d.chromaStride, d.chroma, d.chromaStride, cw, ch);
            break;
        case RawFrameLayout::NV21:
            result = libyuv::NV21ToNV12(source, stride, source + static_cast<size_t>(stride) * height_, stride, d.luma,
                                        d.lumaStride, d.chroma, d.chromaStride, w, h);
            break;
        case RawFrameLayout::RGB:  // libyuv's "RAW" is R, G, B in memory
            result = libyuv::RAWToI420(source, stride, d.luma, d.lumaStride, u, cw, v, cw, w, h);
            if (result == 0) mergeChroma();
            break;
        case RawFrameLayout::BGR:  // libyuv's "RGB24" is B, G, R in memory
            result = libyuv::RGB24ToI420(source, stride, d.luma, d.lumaStride, u, cw, v, cw, w, h);
            if (result == 0) mergeChroma();
            break;
        case RawFrameLayout::RGBx:  // libyuv's "ABGR" is R, G, B, A in memory
            result = libyuv::ABGRToNV12(source, stride, d.luma, d.lumaStride, d.chroma, d.chromaStride, w, h);
            break;
        case RawFrameLayout::BGRx:  // libyuv's "ARGB" is B, G, R, A in memory
            result = libyuv::ARGBToNV12(source, stride, d.luma, d.lumaStride, d.chroma, d.chromaStride, w, h);
            break;
        case RawFrameLayout::xRGB:  // libyuv's "BGRA" is A, R, G, B in memory
            result = libyuv::BGRAToI420(source, stride, d.luma, d.lumaStride, u, cw, v, cw, w, h);
            if (result == 0) mergeChroma();
            break;
        case RawFrameLayout::xBGR:  // libyuv's "RGBA" is A, B, G, R in memory
            result = libyuv::RGBAToI420(source, stride, d.luma, d.lumaStride, u, cw, v, cw, w, h);
            if (result == 0) mergeChroma();
            break;
        case RawFrameLayout::GRAY8:
            libyuv::CopyPlane(source, stride, d.luma, d.lumaStride, w, h);
            libyuv::SetPlane(d.chroma, d.chromaStride, cw * 2, ch, 128);
            break;
    }
    return result == 0;
}

}  // namespace lumvex::platform
