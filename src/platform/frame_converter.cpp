#include "platform/frame_converter.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <spa/param/video/color.h>
#include <turbojpeg.h>

#include <cstring>

namespace lumvex::platform {

FrameConverter::~FrameConverter() {
    if (jpeg_ != nullptr) tjDestroy(jpeg_);
}

uint32_t FrameConverter::pictureFormat(StreamPixelFormat format, uint32_t colorRange) {
    if (format == StreamPixelFormat::MJPEG) return kPixelFormat420f;
    if (auto layout = rawLayoutOf(format);
        layout && *layout != RawFrameLayout::UYVY && *layout != RawFrameLayout::YVYU && *layout != RawFrameLayout::NV21) {
        return describe(*layout).videoRange ? kPixelFormat420v : kPixelFormat420f;
    }
    return colorRange == SPA_VIDEO_COLOR_RANGE_0_255 ? kPixelFormat420f : kPixelFormat420v;
}

void FrameConverter::configure(StreamPixelFormat format, size_t width, size_t height) {
    format_ = format;
    width_ = width;
    height_ = height;
    if (format == StreamPixelFormat::MJPEG) {
        if (jpeg_ == nullptr) jpeg_ = tjInitDecompress();
        // Cb and Cr at up to full size (4:4:4).
        const size_t size = 2 * width * height;
        if (!chroma_ || chroma_->size() < size) chroma_ = std::make_unique<OwnedPages>(size);
    }
    if (auto layout = rawLayoutOf(format)) raw_.configure(*layout, width, height);
}

bool FrameConverter::convert(const uint8_t* source, size_t size, int32_t stride, const NV12Planes& d) {
    const size_t w = width_, h = height_, ch = (h + 1) / 2;
    if (d.width != w || d.height != h || w == 0 || h == 0) return false;
    const int dy = static_cast<int>(d.bytesPerRow[0]), duv = static_cast<int>(d.bytesPerRow[1]);
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    switch (format_) {
        case StreamPixelFormat::YUY2: {
            const size_t s = stride >= static_cast<int32_t>(2 * w) ? static_cast<size_t>(stride) : 2 * w;
            return size >= s * h &&
                   libyuv::YUY2ToNV12(source, static_cast<int>(s), d.base[0], dy, d.base[1], duv, iw, ih) == 0;
        }
        case StreamPixelFormat::I420: {
            const size_t s = stride >= static_cast<int32_t>(w) ? static_cast<size_t>(stride) : w;
            const size_t cs = (s + 1) / 2;
            return size >= s * h + 2 * cs * ch &&
                   libyuv::I420ToNV12(source, static_cast<int>(s), source + s * h, static_cast<int>(cs),
                                      source + s * h + cs * ch, static_cast<int>(cs), d.base[0], dy, d.base[1], duv,
                                      iw, ih) == 0;
        }
        case StreamPixelFormat::MJPEG: return decodeJpeg(source, size, d);
        case StreamPixelFormat::NV12: break;
        default:
            if (auto layout = rawLayoutOf(format_)) {
                // A producer that states no stride packs its rows.
                const size_t least = minimumRowStride(*layout, w);
                const int32_t s = stride > 0 ? stride : static_cast<int32_t>(least);
                return raw_.convert(source, size, s, NV12Destination{d.base[0], dy, d.base[1], duv});
            }
            break;
    }
    return false;
}

bool FrameConverter::decodeJpeg(const uint8_t* source, size_t size, const NV12Planes& d) {
    if (jpeg_ == nullptr || size == 0) return false;
    int jw = 0, jh = 0, subsampling = -1, colorspace = -1;
    // libjpeg-turbo takes the buffer as non-const but does not write it.
    auto* jpeg = const_cast<unsigned char*>(source);
    if (tjDecompressHeader3(jpeg_, jpeg, size, &jw, &jh, &subsampling, &colorspace) != 0) return false;
    if (static_cast<size_t>(jw) != width_ || static_cast<size_t>(jh) != height_) return false;
    const int duv = static_cast<int>(d.bytesPerRow[1]);
    if (subsampling != TJSAMP_420 && subsampling != TJSAMP_422 && subsampling != TJSAMP_GRAY) {
        // 4:4:4, 4:4:0, 4:1:1: libyuv's own decode path.
        return libyuv::MJPGToNV12(source, size, d.base[0], static_cast<int>(d.bytesPerRow[0]), d.base[1], duv, jw, jh,
                                  jw, jh) == 0;
    }
    const int cw = tjPlaneWidth(1, jw, subsampling), chh = tjPlaneHeight(1, jh, subsampling);
    if (!chroma_ || (subsampling != TJSAMP_GRAY && (cw <= 0 || chh <= 0 || 2 * static_cast<size_t>(cw) * chh > chroma_->size()))) {
        return false;
    }
    uint8_t* u = chroma_->data();
    uint8_t* v = u + static_cast<size_t>(cw > 0 ? cw : 0) * (chh > 0 ? chh : 0);
    unsigned char* planes[3] = {d.base[0], u, v};
    int strides[3] = {static_cast<int>(d.bytesPerRow[0]), cw, cw};
    if (tjDecompressToYUVPlanes(jpeg_, jpeg, size, planes, jw, strides, jh, 0) != 0) return false;

    const int outW = (jw + 1) / 2, outH = (jh + 1) / 2;
    switch (subsampling) {
        case TJSAMP_420:
            libyuv::MergeUVPlane(u, cw, v, cw, d.base[1], duv, outW, outH);
            return true;
        case TJSAMP_422:
            // Every other chroma row: the frame's 4:2:0 rows.
            libyuv::MergeUVPlane(u, 2 * cw, v, 2 * cw, d.base[1], duv, outW, outH);
            return true;
        default:  // grey
            for (int y = 0; y < outH; ++y) std::memset(d.base[1] + static_cast<size_t>(y) * duv, 128, 2 * outW);
            return true;
    }
}

}  // namespace lumvex::platform
