// How a camera's frames arrive, in the order the camera adapters prefer them when one size comes in
// several: NV12 is passed on as it is, the others are converted to NV12 (frame_converter.h).
#pragma once

namespace lumvex::platform {

enum class StreamPixelFormat { NV12 = 0, YUY2 = 1, I420 = 2, MJPEG = 3 };

inline const char* pixelFormatName(StreamPixelFormat format) {
    switch (format) {
        case StreamPixelFormat::NV12: return "NV12";
        case StreamPixelFormat::YUY2: return "YUY2";
        case StreamPixelFormat::I420: return "I420";
        case StreamPixelFormat::MJPEG: return "MJPEG";
    }
    return "?";
}

}  // namespace lumvex::platform
