// A camera format as a V4L2 node offers it: one size in one pixel format (VIDIOC_ENUM_FMT,
// VIDIOC_ENUM_FRAMESIZES), with the frame rates the node gives for it (VIDIOC_ENUM_FRAMEINTERVALS).
//
// Rules, the PipeWire adapter's where the node does not tell:
//   - pixel formats read: NV12, YUYV, YU12 (I420), MJPEG and JPEG; others are left out;
//   - sizes in the node's order; where one size comes in several pixel formats, NV12 first, then
//     YUYV, I420, MJPEG;
//   - a stepwise or continuous size range stands for its largest size (and the node's current
//     size, where it lies inside the range);
//   - frame rates: each discrete interval; a stepwise or continuous range counts as its fastest
//     rate (with its slowest as the range's lowest); a node that lists no interval for a size (PipeWire's V4L2 emulation lists none) runs it
//     at the rate of its current streaming parameters (VIDIOC_G_PARM), else at 30 frames a second;
//   - the still image size is the preview size: a photo is the next full frame of the stream;
//   - the field of view is 0 (unknown) and ISO 0 to 0: a node reports neither;
//   - exposure duration and zoom limits come from the camera's controls, where it has them, else 0.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/camera_platform.h"
#include "platform/stream_pixel_format.h"

namespace lumvex::platform::v4l2 {

class V4L2FrameRateRange final : public FrameRateRange {
public:
    // Rates up to num/denom frames per second, from minRate (0: that one rate only).
    V4L2FrameRateRange(uint32_t num, uint32_t denom, double minRate = 0) : num_(num), denom_(denom), minRate_(minRate) {}
    double maxFrameRate() const override { return static_cast<double>(num_) / denom_; }
    double minFrameRate() const override { return minRate_ > 0 ? minRate_ : maxFrameRate(); }
    MediaTime minFrameDuration() const override { return MediaTime::make(denom_, static_cast<int32_t>(num_)); }

private:
    uint32_t num_, denom_;
    double minRate_;
};

// Limits that a format takes from the camera's controls.
struct ControlLimits {
    MediaTime minExposureDuration = MediaTime::make(0, 1000000000);
    MediaTime maxExposureDuration = MediaTime::make(0, 1000000000);
    double maxZoomFactor = 1;
};

class V4L2DeviceFormat final : public CaptureDeviceFormat {
public:
    V4L2DeviceFormat(StreamPixelFormat pixelFormat, uint32_t fourcc, Dimensions size,
                     std::vector<FrameRateRangeRef> rates, ControlLimits limits)
        : pixelFormat_(pixelFormat), fourcc_(fourcc), size_(size), rates_(std::move(rates)), limits_(limits) {}

    Dimensions videoDimensions() const override { return size_; }
    Dimensions highResolutionStillImageDimensions() const override { return size_; }
    std::vector<FrameRateRangeRef> videoSupportedFrameRateRanges() const override { return rates_; }
    float videoFieldOfView() const override { return 0; }
    float minISO() const override { return 0; }
    float maxISO() const override { return 0; }
    MediaTime minExposureDuration() const override { return limits_.minExposureDuration; }
    MediaTime maxExposureDuration() const override { return limits_.maxExposureDuration; }
    double videoMaxZoomFactor() const override { return limits_.maxZoomFactor; }
    uint32_t sourcePixelFormat() const override;

    StreamPixelFormat pixelFormat() const { return pixelFormat_; }
    // The V4L2 pixel format (V4L2_PIX_FMT_*) to ask the node for.
    uint32_t fourcc() const { return fourcc_; }

    // The formats of the open node fd, by the rules above.
    static std::vector<CaptureDeviceFormatRef> enumerate(int fd, ControlLimits limits);

private:
    StreamPixelFormat pixelFormat_;
    uint32_t fourcc_;
    Dimensions size_;
    std::vector<FrameRateRangeRef> rates_;
    ControlLimits limits_;
};

}  // namespace lumvex::platform::v4l2
