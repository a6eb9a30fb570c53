/*
 * Picks a capture format by nearest match, makes it active on the platform device behind a camera,
 * and reads sizes, rate and angles back from that device. Each of the three searches starts from
 * the active format and gives it up only for a strictly nearer one. The setters all replace the
 * same active format, so their order matters: the photo and rate searches stay within the video
 * pixel count they find, while a later preview change compares video sizes alone and may replace
 * the format chosen for photos.
 */
#include "camera/camera_formats.h"

#include <cmath>

#include "camera/camera_device.h"
#include "platform/log.h"

namespace lumvex {
namespace {

using platform::CaptureDevice;
using platform::CaptureDeviceFormatRef;
using platform::Dimensions;
using platform::FrameRateRangeRef;

// Width times height as signed 32-bit integers (wrapping, never undefined, for absurd sizes).
int32_t pixelCount(const Dimensions& d) {
    // Only the product is kept, so 1920x1080 and 1080x1920 both give 2073600 and pass as equal in
    // the searches below. A size of 65536x65536 wraps to 0.
    return static_cast<int32_t>(static_cast<uint32_t>(d.width) * static_cast<uint32_t>(d.height));
}

// |w - W| + |h - H| in double, then rounded to single: formats whose sums differ only below single
// precision count as equally near, so list order decides between them.
float distance(const Dimensions& d, CameraSize request) {
    // For a request of 1280x720, a 1920x1080 format scores 640 + 360 = 1000.
    double sum = std::fabs(static_cast<double>(d.width) - request.width) +
                 std::fabs(static_cast<double>(d.height) - request.height);
    return static_cast<float>(sum);
}

// Measures against the upper end of a range alone: for a rate of 24, a range of 1 to 30 scores 6
// although it contains 24.
float rateDistance(int32_t rate, double maxFrameRate) {
    return static_cast<float>(std::fabs(static_cast<double>(rate) - maxFrameRate));
}

}  // namespace

CaptureDeviceFormatRef formatWithPreviewResolution(CameraSize resolution, const CaptureDevice& device) {
    CaptureDeviceFormatRef best = device.activeFormat();
    if (!best) return nullptr;
    for (const CaptureDeviceFormatRef& format : device.formats()) {
        // With 1920x1080 active and a request of 1300x700, the active format scores 1000, 640x480
        // scores 880 and 1280x720 scores 40, so the last one wins. A request that is not a number
        // makes the comparison false for each format, which leaves the active one chosen.
        if (distance(format->videoDimensions(), resolution) < distance(best->videoDimensions(), resolution)) {
            best = format;
        }
    }
    return best;
}

CaptureDeviceFormatRef formatWithPhotoResolution(CameraSize resolution, const CaptureDevice& device) {
    CaptureDeviceFormatRef best = device.activeFormat();
    if (!best) return nullptr;
    // Read once from the active format. Candidates must match this count, so a photo search does
    // not trade the preview's pixel count for a nearer still size.
    const int32_t pixels = pixelCount(best->videoDimensions());
    for (const CaptureDeviceFormatRef& format : device.formats()) {
        if (pixelCount(format->videoDimensions()) != pixels) continue;
        if (distance(format->highResolutionStillImageDimensions(), resolution) <
            distance(best->highResolutionStillImageDimensions(), resolution)) {
            best = format;
        }
    }
    return best;
}

CaptureDeviceFormatRef formatWithFramerate(int32_t frameRate, FrameRateRangeRef& range, const CaptureDevice& device) {
    // Cleared before the early returns, so a caller's old range cannot survive a search that finds
    // none.
    range = nullptr;
    CaptureDeviceFormatRef best = device.activeFormat();
    if (!best) return nullptr;
    auto activeRanges = best->videoSupportedFrameRateRanges();
    // Without a first range there is nothing to measure against: the active format stays.
    if (activeRanges.empty()) return best;
    FrameRateRangeRef bestRange = activeRanges.front();
    float bestDistance = rateDistance(frameRate, bestRange->maxFrameRate());
    const int32_t pixels = pixelCount(best->videoDimensions());
    for (const CaptureDeviceFormatRef& format : device.formats()) {
        if (pixelCount(format->videoDimensions()) != pixels) continue;
        for (const FrameRateRangeRef& candidate : format->videoSupportedFrameRateRanges()) {
            float d = rateDistance(frameRate, candidate->maxFrameRate());
            // Format and range change together, because setFrameRate applies the range's duration
            // to the returned format. For a rate of 45, ranges ending at 30 and 60 both score 15,
            // and the one met first stays.
            if (d < bestDistance) {
                best = format;
                bestRange = candidate;
                bestDistance = d;
            }
        }
    }
    range = bestRange;
    return best;
}

CameraSize previewResolution(const LXCameraDevice& camera) {
    CaptureDeviceFormatRef format = camera.device()->activeFormat();
    if (!format) return {};
    Dimensions d = format->videoDimensions();
    return {static_cast<double>(d.width), static_cast<double>(d.height)};
}

CameraSize photoResolution(const LXCameraDevice& camera) {
    CaptureDeviceFormatRef format = camera.device()->activeFormat();
    if (!format) return {};
    Dimensions d = format->highResolutionStillImageDimensions();
    return {static_cast<double>(d.width), static_cast<double>(d.height)};
}

void setPreviewResolution(LXCameraDevice& camera, CameraSize resolution) {
    if (camera.running()) return;
    CaptureDevice& device = *camera.device();
    // The search comes before the configuration lock, so a device without an active format is left
    // without having been locked.
    CaptureDeviceFormatRef format = formatWithPreviewResolution(resolution, device);
    if (!format) return;
    device.lockForConfiguration(nullptr);
    device.setActiveFormat(format);
    device.unlockForConfiguration();
    Dimensions d = format->videoDimensions();
    logFormat("Lumvex: CameraDevice %s updated format for preview resolution %ix%i", camera.uniqueID().c_str(),
              d.width, d.height);
}

void setPhotoResolution(LXCameraDevice& camera, CameraSize resolution) {
    if (camera.running()) return;
    CaptureDevice& device = *camera.device();
    CaptureDeviceFormatRef format = formatWithPhotoResolution(resolution, device);
    if (!format) return;
    device.lockForConfiguration(nullptr);
    device.setActiveFormat(format);
    device.unlockForConfiguration();
    Dimensions d = format->highResolutionStillImageDimensions();
    logFormat("Lumvex: CameraDevice %s updated format for photo resolution %ix%i", camera.uniqueID().c_str(),
              d.width, d.height);
}

int32_t frameRate(const LXCameraDevice& camera) {
    platform::MediaTime d = camera.device()->activeVideoMinFrameDuration();
    if (d.value == 0) return 0;
    // The division truncates: a duration of 1/30 s reads 30, while 1001/30000 s, about 29.97
    // frames per second, reads 29.
    return static_cast<int32_t>(static_cast<int64_t>(d.timescale) / d.value);
}

void setFrameRate(LXCameraDevice& camera, int32_t rate) {
    CaptureDevice& device = *camera.device();
    FrameRateRangeRef range;
    CaptureDeviceFormatRef format = formatWithFramerate(rate, range, device);
    if (!format || !range) return;
    // Minimum and maximum duration alike: the device runs at a fixed rate, the range's maximum.
    platform::MediaTime duration = range->minFrameDuration();
    device.lockForConfiguration(nullptr);
    // The format goes first because the durations come from one of its ranges, which the format
    // active until now may not offer. The rate set is the range's maximum and not the request:
    // asking for 24 where the ranges end at 30 and 60 gives 30.
    device.setActiveFormat(format);
    device.setActiveVideoMinFrameDuration(duration);
    device.setActiveVideoMaxFrameDuration(duration);
    device.unlockForConfiguration();
    logFormat("Lumvex: CameraDevice %s framerate set to %f", camera.uniqueID().c_str(), range->maxFrameRate());
}

CameraSize fieldOfView(const LXCameraDevice& camera) {
    CaptureDeviceFormatRef format = camera.device()->activeFormat();
    if (!format) return {};
    const float horizontal = format->videoFieldOfView();
    const CameraSize resolution = previewResolution(camera);
    // A linear proportion of the horizontal angle, not a tangent-based conversion. A format without
    // width has no proportion: its vertical angle reads 0.
    float vertical = 0;
    if (resolution.width != 0) {
        // A horizontal angle of 60 degrees at 1920x1080 gives 60 * 1080 / 1920 = 33.75 degrees.
        vertical = static_cast<float>(static_cast<double>(horizontal) * resolution.height / resolution.width);
    }
    return {static_cast<double>(horizontal), static_cast<double>(vertical)};
}

}  // namespace lumvex
