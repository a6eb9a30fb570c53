// Shared by the camera adapters (PipeWire, V4L2), so that a frame converts the same whichever way it came.
// Turns a frame that the camera did not send as NV12 into NV12: YUY2 and I420 with libyuv, MJPEG
// decoded by libjpeg-turbo straight into the luma plane, its chroma then interleaved by libyuv:
// 4:2:0 as it is, 4:2:2 keeping every other row, any other subsampling libjpeg-turbo decodes
// (4:4:4, 4:4:0, 4:1:1, ...) scaled to 4:2:0 first, greyscale with neutral chroma. Buffers are made
// when the format is set, never per frame. The other uncompressed formats (UYVY, YVYU, NV21, the
// RGB and BGR families, GRAY8) go through raw_frame_conversions.h. One thread at a time. No
// conversion of YUV changes the samples' range: YUY2 and I420 in video range give video-range NV12
// ("420v"), a JPEG (full range, as JFIF defines it) gives full-range NV12 ("420f"); RGB comes out in
// video range, GRAY8 in full range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/nv12_pixel_buffer.h"
#include "platform/raw_frame_conversions.h"
#include "platform/stream_pixel_format.h"

namespace lumvex::platform {

class FrameConverter {
public:
    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    void configure(StreamPixelFormat format, size_t width, size_t height);
    // The pixel format code of the NV12 frames of a camera format, whose Format param states the
    // colour range (an spa_video_color_range; 0 when it states none): a JPEG is full range ("420f");
    // raw YUV is what the format states, and video range ("420v") when it states nothing, as
    // cameras send; RGB converts to video range and GRAY8 to full range, whatever is stated.
    static uint32_t pictureFormat(StreamPixelFormat format, uint32_t colorRange);
    // False when the frame cannot be read as the configured format (too short, a broken JPEG, a
    // JPEG of another size), with the reason in *why when given; the destination may then hold
    // part of a picture.
    bool convert(const uint8_t* source, size_t size, int32_t stride, const NV12Planes& destination,
                 std::string* why = nullptr);

private:
    bool decodeJpeg(const uint8_t* source, size_t size, const NV12Planes& destination, std::string* why);

    StreamPixelFormat format_ = StreamPixelFormat::NV12;
    size_t width_ = 0, height_ = 0;
    void* jpeg_ = nullptr;  // tjhandle
    // A JPEG's Cb and Cr planes at their own subsampling, and the same scaled to 4:2:0 where they are
    // neither 4:2:0 nor 4:2:2: pages of their own, touched only where a frame needs them.
    std::unique_ptr<OwnedPages> chroma_, scaled_;
    RawFrameConversion raw_;
};

namespace pipewire {
using PipeWireFrameConverter = FrameConverter;  // the name the PipeWire adapter's files know it by
}  // namespace pipewire

}  // namespace lumvex::platform
