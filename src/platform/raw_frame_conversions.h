// The uncompressed camera pixel formats beyond NV12, YUY2 and I420 that cameras offer (capture
// devices' UYVY and YVYU, NV21, the RGB and BGR families of libcamera pipelines and industrial
// cameras, the GRAY8 of infrared cameras), each turned into NV12 with libyuv. Shared by the camera
// adapters. Frames of the RGB families come out in video range (BT.601, luma 16 to 235, libyuv's
// own matrix); GRAY8 keeps its full range (its samples become the luma as they are, chroma 128).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/nv12_pixel_buffer.h"

namespace lumvex::platform {

// In the order the adapters prefer them after NV12, YUY2, I420 and MJPEG: 4:2:2 and 4:2:0 YUV
// first (the fewest bytes to read), then packed RGB by bytes per pixel, GRAY8 last (no colour).
enum class RawFrameLayout {
    UYVY,   // U0 Y0 V0 Y1
    YVYU,   // Y0 V0 Y1 U0
    NV21,   // luma rows, then interleaved V, U rows
    RGB,    // R G B
    BGR,    // B G R
    RGBx,   // R G B x (also RGBA: alpha is ignored)
    BGRx,   // B G R x (also BGRA)
    xRGB,   // x R G B (also ARGB)
    xBGR,   // x B G R (also ABGR)
    GRAY8,  // luma only
};

struct RawFrameDescription {
    const char* name;       // as PipeWire names it
    uint32_t fourcc;        // as the camera's own pixel format is reported ("UYVY", "RGB3", ...)
    uint32_t bytesPerPixel; // of the first plane (NV21: 1)
    bool videoRange;        // the NV12 it gives
};
const RawFrameDescription& describe(RawFrameLayout layout);

// Where the converted frame goes.
struct NV12Destination {
    uint8_t* luma;
    int32_t lumaStride;
    uint8_t* chroma;
    int32_t chromaStride;
};

// The smallest first-plane row stride and frame size a frame of that layout and size needs.
size_t minimumRowStride(RawFrameLayout layout, size_t width);
size_t minimumFrameSize(RawFrameLayout layout, size_t stride, size_t width, size_t height);

class RawFrameConversion {
public:
    // Makes what a frame of that size needs (nothing is made per frame).
    void configure(RawFrameLayout layout, size_t width, size_t height);
    // False when the frame is too short for its stride and size.
    bool convert(const uint8_t* source, size_t size, int32_t stride, const NV12Destination& destination);

private:
    RawFrameLayout layout_ = RawFrameLayout::UYVY;
    size_t width_ = 0, height_ = 0;
    // U and V planes, for the layouts libyuv turns into I420 only: pages of their own, given back
    // to the system when they go, as every frame-sized buffer is.
    std::unique_ptr<OwnedPages> planes_;
};

}  // namespace lumvex::platform
