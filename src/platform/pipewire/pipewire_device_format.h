// A camera format as a PipeWire node offers it on its output port (EnumFormat): one size in one
// pixel format, with the frame rates the node gives for it.
//
// Rules for what a node does not tell:
//   - the still image size is the preview size: a photo is the next full frame of the stream;
//   - the field of view is 0 (unknown): a node reports no lens geometry, and none is made up;
//   - ISO: 0 to 0 (no node control maps to a sensitivity);
//   - exposure duration and zoom limits come from the camera's controls, where it has them, else 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/camera_platform.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/stream_pixel_format.h"

namespace lumvex::platform::pipewire {


// SPA's video format for a stream pixel format (SPA_VIDEO_FORMAT_UNKNOWN for MJPEG), and back.
uint32_t spaVideoFormatOf(StreamPixelFormat format);
bool streamPixelFormatOfSpa(uint32_t spaFormat, StreamPixelFormat* out);

class PipeWireFrameRateRange final : public FrameRateRange {
public:
    // A fixed rate num/denom frames per second (a choice of the node), or the top of a range.
    PipeWireFrameRateRange(uint32_t num, uint32_t denom) : num_(num), denom_(denom) {}
    // A range from minNum/minDenom up to num/denom.
    PipeWireFrameRateRange(uint32_t num, uint32_t denom, uint32_t minNum, uint32_t minDenom)
        : num_(num), denom_(denom), minNum_(minNum), minDenom_(minDenom) {}
    double maxFrameRate() const override { return static_cast<double>(num_) / denom_; }
    double minFrameRate() const override {
        return minDenom_ == 0 ? maxFrameRate() : static_cast<double>(minNum_) / minDenom_;
    }
    MediaTime minFrameDuration() const override;
    uint32_t num() const { return num_; }
    uint32_t denom() const { return denom_; }

private:
    uint32_t num_, denom_;
    uint32_t minNum_ = 0, minDenom_ = 0;
};

// Limits that a format takes from the camera's controls.
struct ControlLimits {
    MediaTime minExposureDuration = MediaTime::make(0, 1000000000);
    MediaTime maxExposureDuration = MediaTime::make(0, 1000000000);
    double maxZoomFactor = 1;
};

class PipeWireDeviceFormat final : public CaptureDeviceFormat {
public:
    PipeWireDeviceFormat(StreamPixelFormat pixelFormat, Dimensions size, std::vector<FrameRateRangeRef> rates,
                         ControlLimits limits)
        : pixelFormat_(pixelFormat), size_(size), rates_(std::move(rates)), limits_(limits) {}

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

    // The formats in EnumFormat parameters, in the node's order of sizes; where one size comes in
    // several pixel formats, the preferred one first. Pixel formats the adapter cannot read are left out.
    static std::vector<CaptureDeviceFormatRef> parse(const std::vector<ParamBytes>& params, ControlLimits limits);

private:
    StreamPixelFormat pixelFormat_;
    Dimensions size_;
    std::vector<FrameRateRangeRef> rates_;
    ControlLimits limits_;
};

}  // namespace lumvex::platform::pipewire
