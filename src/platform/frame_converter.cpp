/*
 * Converts camera frames of several pixel formats into NV12 planes that the caller provides.
 * configure fixes the format and size and prepares the buffers; convert then checks each frame
 * against them and picks the path: libyuv for YUY2 and I420, turbojpeg for MJPEG, and the raw
 * converter for other formats with a raw layout. A refused frame gives false and a phrase saying
 * why. The JPEG handle and the scratch pages are kept between frames, so one converter must not
 * convert on two threads at once.
 */
#include "platform/frame_converter.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <spa/param/video/color.h>
#include <turbojpeg.h>

#include <cstring>

namespace lumvex::platform {
namespace {

void say(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
}

std::string tooShort(size_t size, size_t needed, const char* format, size_t w, size_t h) {
    return "its data is shorter than a frame (" + std::to_string(size) + " bytes; a " + std::to_string(w) + "x" +
           std::to_string(h) + " " + format + " frame takes " + std::to_string(needed) + ")";
}

}  // namespace

FrameConverter::~FrameConverter() {
    if (jpeg_ != nullptr) tjDestroy(jpeg_);
}

// The range comes from the layout's description where a raw layout exists, except for UYVY, YVYU
// and NV21. Those, and formats without a layout, follow colorRange, where anything but the
// explicit 0-255 value, an unknown range included, counts as video range. MJPEG ignores colorRange
// and is full range.
uint32_t FrameConverter::pictureFormat(StreamPixelFormat format, uint32_t colorRange) {
    if (format == StreamPixelFormat::MJPEG) return kPixelFormat420f;
    if (auto layout = rawLayoutOf(format);
        layout && *layout != RawFrameLayout::UYVY && *layout != RawFrameLayout::YVYU && *layout != RawFrameLayout::NV21) {
        return describe(*layout).videoRange ? kPixelFormat420v : kPixelFormat420f;
    }
    return colorRange == SPA_VIDEO_COLOR_RANGE_0_255 ? kPixelFormat420f : kPixelFormat420v;
}

// Must run before convert, and again whenever the format or size changes. The decoder is made
// once, and a failed attempt is repeated at the next MJPEG call.
void FrameConverter::configure(StreamPixelFormat format, size_t width, size_t height) {
    format_ = format;
    width_ = width;
    height_ = height;
    if (format == StreamPixelFormat::MJPEG) {
        if (jpeg_ == nullptr) jpeg_ = tjInitDecompress();
        // Cb and Cr at up to full size (4:4:4), and both at 4:2:0.
        const size_t size = 2 * width * height, scaled = 2 * ((width + 1) / 2) * ((height + 1) / 2);
        // Pages are replaced only when too small, so going back to a smaller size allocates
        // nothing. At 1920x1080 chroma_ needs 4147200 bytes and scaled_ 1036800.
        if (!chroma_ || chroma_->size() < size) chroma_ = std::make_unique<OwnedPages>(size);
        if (!scaled_ || scaled_->size() < scaled) scaled_ = std::make_unique<OwnedPages>(scaled);
    }
    if (auto layout = rawLayoutOf(format)) raw_.configure(*layout, width, height);
}

bool FrameConverter::convert(const uint8_t* source, size_t size, int32_t stride, const NV12Planes& d,
                                     std::string* why) {
    const size_t w = width_, h = height_, ch = (h + 1) / 2;
    // The size checks and plane offsets below use the configured size, so a destination of another
    // size is refused. A zero height would also make h - 1 wrap around.
    if (d.width != w || d.height != h || w == 0 || h == 0) {
        say(why, "the converter was not set up for its size");
        return false;
    }
    const int dy = static_cast<int>(d.bytesPerRow[0]), duv = static_cast<int>(d.bytesPerRow[1]);
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    switch (format_) {
        case StreamPixelFormat::YUY2: {
            // A stride shorter than a packed row, zero and negative included, is read as packed
            // rows.
            const size_t s = stride >= static_cast<int32_t>(2 * w) ? static_cast<size_t>(stride) : 2 * w;
            // The last row may lack its padding: 640x480 at a stride of 1312 needs 1312 * 479 +
            // 1280 = 629728 bytes.
            if (size < s * (h - 1) + 2 * w) {
                say(why, tooShort(size, s * (h - 1) + 2 * w, "YUY2", w, h));
                return false;
            }
            return libyuv::YUY2ToNV12(source, static_cast<int>(s), d.base[0], dy, d.base[1], duv, iw, ih) == 0;
        }
        case StreamPixelFormat::I420: {
            const size_t s = stride >= static_cast<int32_t>(w) ? static_cast<size_t>(stride) : w;
            // Only the luma stride is given, so the chroma stride is half of it, rounded up. A
            // packed 5x3 frame has s = 5, cs = 3 and ch = 2: U starts at byte 15, V at 21, and the
            // frame takes 27 bytes.
            const size_t cs = (s + 1) / 2;
            if (size < s * h + 2 * cs * ch) {
                say(why, tooShort(size, s * h + 2 * cs * ch, "I420", w, h));
                return false;
            }
            return libyuv::I420ToNV12(source, static_cast<int>(s), source + s * h, static_cast<int>(cs),
                                      source + s * h + cs * ch, static_cast<int>(cs), d.base[0], dy, d.base[1], duv,
                                      iw, ih) == 0;
        }
        case StreamPixelFormat::MJPEG: return decodeJpeg(source, size, d, why);
        // NV12 input is not converted here: it leaves the switch and is refused below.
        case StreamPixelFormat::NV12: break;
        default:
            if (auto layout = rawLayoutOf(format_)) {
                // A producer that states no stride packs its rows.
                const size_t least = minimumRowStride(*layout, w);
                const int32_t s = stride > 0 ? stride : static_cast<int32_t>(least);
                if (raw_.convert(source, size, s, NV12Destination{d.base[0], dy, d.base[1], duv})) return true;
                say(why, "its data is shorter than a frame, or its stride shorter than a row (" + std::to_string(size) +
                             " bytes at a stride of " + std::to_string(s) + ")");
                return false;
            }
            break;
    }
    say(why, "its pixel format is not converted");
    return false;
}

bool FrameConverter::decodeJpeg(const uint8_t* source, size_t size, const NV12Planes& d, std::string* why) {
    if (jpeg_ == nullptr) {
        say(why, "the JPEG decoder could not be made");
        return false;
    }
    if (size == 0) {
        say(why, "it is empty");
        return false;
    }
    int jw = 0, jh = 0, subsampling = -1, colorspace = -1;
    // libjpeg-turbo takes the buffer as non-const but does not write it.
    auto* jpeg = const_cast<unsigned char*>(source);
    if (tjDecompressHeader3(jpeg_, jpeg, size, &jw, &jh, &subsampling, &colorspace) != 0) {
        say(why, std::string("it is not a JPEG that can be read (") + tjGetErrorStr2(jpeg_) + ")");
        return false;
    }
    // The destination and scratch pages are sized for the configured frame, and the decoder writes
    // as much as the JPEG's own header says, so the two must agree exactly before decoding.
    if (static_cast<size_t>(jw) != width_ || static_cast<size_t>(jh) != height_) {
        say(why, "its JPEG is " + std::to_string(jw) + "x" + std::to_string(jh) + ", not the stream's " +
                     std::to_string(width_) + "x" + std::to_string(height_));
        return false;
    }
    const bool grey = subsampling == TJSAMP_GRAY;
    // turbojpeg gives -1 for a subsampling it does not know, which the test below refuses. Grey
    // has no chroma planes, so it takes zeros and skips that test.
    const int cw = grey ? 0 : tjPlaneWidth(1, jw, subsampling), chh = grey ? 0 : tjPlaneHeight(1, jh, subsampling);
    if (!chroma_ || !scaled_) {
        say(why, "the converter was not set up for JPEG");
        return false;
    }
    if (!grey && (cw <= 0 || chh <= 0 || 2 * static_cast<size_t>(cw) * chh > chroma_->size())) {
        say(why, "its JPEG chroma subsampling (" + std::to_string(subsampling) + ") is not one this library reads");
        return false;
    }
    // U and V lie one after the other without padding, so cw is also their stride.
    uint8_t* u = chroma_->data();
    uint8_t* v = u + static_cast<size_t>(cw) * chh;
    unsigned char* planes[3] = {d.base[0], u, v};
    int strides[3] = {static_cast<int>(d.bytesPerRow[0]), cw, cw};
    // The luma rows are written up to the JPEG's block rows (an odd height gets one more row), which
    // lands in the chroma plane that follows and is then overwritten.
    if (tjDecompressToYUVPlanes(jpeg_, jpeg, size, planes, jw, strides, jh, 0) != 0) {
        // Also a warning (a truncated JPEG, say): the picture would be partly grey.
        say(why, std::string("its JPEG cannot be decoded (") + tjGetErrorStr2(jpeg_) + ")");
        return false;
    }

    const int duv = static_cast<int>(d.bytesPerRow[1]);
    const int outW = (jw + 1) / 2, outH = (jh + 1) / 2;
    if (grey) {
        // 128 is the neutral chroma value, so the picture has no colour.
        for (int y = 0; y < outH; ++y) std::memset(d.base[1] + static_cast<size_t>(y) * duv, 128, 2 * outW);
    } else if (cw == outW && chh == outH) {  // 4:2:0
        libyuv::MergeUVPlane(u, cw, v, cw, d.base[1], duv, outW, outH);
    } else if (cw == outW && chh >= 2 * outH - 1) {  // 4:2:2: every other chroma row, the frame's 4:2:0 rows
        // Doubling the source stride skips every second row: a height of 5 gives outH = 3 and
        // reads chroma rows 0, 2 and 4.
        libyuv::MergeUVPlane(u, 2 * cw, v, 2 * cw, d.base[1], duv, outW, outH);
    } else {  // 4:4:4, 4:4:0, 4:1:1 and the like
        // Each plane is resized to outW x outH, and the pair fills just what configure reserved.
        // At 640x480, 4:4:4 chroma shrinks from 640x480 to 320x240, while 4:1:1 goes from 160x480
        // to 320x240, wider but lower.
        uint8_t* su = scaled_->data();
        uint8_t* sv = su + static_cast<size_t>(outW) * outH;
        libyuv::ScalePlane(u, cw, cw, chh, su, outW, outW, outH, libyuv::kFilterBox);
        libyuv::ScalePlane(v, cw, cw, chh, sv, outW, outW, outH, libyuv::kFilterBox);
        libyuv::MergeUVPlane(su, outW, sv, outW, d.base[1], duv, outW, outH);
    }
    return true;
}

}  // namespace lumvex::platform
