// How a camera's frames arrive, in the order the camera adapters prefer them when one size comes in
// several: NV12 is passed on as it is, the others are converted to NV12 (frame_converter.h). After
// NV12, the YUV formats by the bytes a frame takes to read (4:2:2 packed, then 4:2:0 planar), MJPEG
// (a decode), the RGB and BGR families by the work their conversion takes (four bytes a pixel with
// libyuv's direct NV12 paths first), and GRAY8 last (no colour).
#pragma once

#include <optional>

#include "platform/raw_frame_conversions.h"

namespace lumvex::platform {

enum class StreamPixelFormat {
    NV12 = 0,
    YUY2,
    UYVY,
    YVYU,
    NV21,
    I420,
    MJPEG,
    BGRx,
    BGRA,
    RGBx,
    RGBA,
    xRGB,
    ARGB,
    xBGR,
    ABGR,
    RGB,
    BGR,
    GRAY8,
};

inline const char* pixelFormatName(StreamPixelFormat format) {
    switch (format) {
        case StreamPixelFormat::NV12: return "NV12";
        case StreamPixelFormat::YUY2: return "YUY2";
        case StreamPixelFormat::UYVY: return "UYVY";
        case StreamPixelFormat::YVYU: return "YVYU";
        case StreamPixelFormat::NV21: return "NV21";
        case StreamPixelFormat::I420: return "I420";
        case StreamPixelFormat::MJPEG: return "MJPEG";
        case StreamPixelFormat::BGRx: return "BGRx";
        case StreamPixelFormat::BGRA: return "BGRA";
        case StreamPixelFormat::RGBx: return "RGBx";
        case StreamPixelFormat::RGBA: return "RGBA";
        case StreamPixelFormat::xRGB: return "xRGB";
        case StreamPixelFormat::ARGB: return "ARGB";
        case StreamPixelFormat::xBGR: return "xBGR";
        case StreamPixelFormat::ABGR: return "ABGR";
        case StreamPixelFormat::RGB: return "RGB";
        case StreamPixelFormat::BGR: return "BGR";
        case StreamPixelFormat::GRAY8: return "GRAY8";
    }
    return "?";
}

// The uncompressed layout of a format the raw conversions read (alpha is ignored); nothing for
// NV12, YUY2, I420 and MJPEG.
inline std::optional<RawFrameLayout> rawLayoutOf(StreamPixelFormat format) {
    switch (format) {
        case StreamPixelFormat::UYVY: return RawFrameLayout::UYVY;
        case StreamPixelFormat::YVYU: return RawFrameLayout::YVYU;
        case StreamPixelFormat::NV21: return RawFrameLayout::NV21;
        case StreamPixelFormat::BGRx:
        case StreamPixelFormat::BGRA: return RawFrameLayout::BGRx;
        case StreamPixelFormat::RGBx:
        case StreamPixelFormat::RGBA: return RawFrameLayout::RGBx;
        case StreamPixelFormat::xRGB:
        case StreamPixelFormat::ARGB: return RawFrameLayout::xRGB;
        case StreamPixelFormat::xBGR:
        case StreamPixelFormat::ABGR: return RawFrameLayout::xBGR;
        case StreamPixelFormat::RGB: return RawFrameLayout::RGB;
        case StreamPixelFormat::BGR: return RawFrameLayout::BGR;
        case StreamPixelFormat::GRAY8: return RawFrameLayout::GRAY8;
        default: return std::nullopt;
    }
}

// The camera's own pixel format as four characters, the V4L2 names ("NV12", "YUYV"... "MJPG").
inline uint32_t fourccOf(StreamPixelFormat format) {
    auto code = [](const char (&c)[5]) {
        return static_cast<uint32_t>(c[0]) << 24 | static_cast<uint32_t>(c[1]) << 16 |
               static_cast<uint32_t>(c[2]) << 8 | static_cast<uint32_t>(c[3]);
    };
    switch (format) {
        case StreamPixelFormat::NV12: return code("NV12");
        case StreamPixelFormat::YUY2: return code("YUY2");
        case StreamPixelFormat::I420: return code("I420");
        case StreamPixelFormat::MJPEG: return code("MJPG");
        case StreamPixelFormat::BGRA: return code("AR24");
        case StreamPixelFormat::RGBA: return code("AB24");
        case StreamPixelFormat::ARGB: return code("BA24");
        case StreamPixelFormat::ABGR: return code("RA24");
        default: return describe(*rawLayoutOf(format)).fourcc;
    }
}

}  // namespace lumvex::platform
