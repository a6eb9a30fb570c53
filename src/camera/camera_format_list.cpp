// A camera's formats as the platform lists them, and the exact choice of one: the host sees every
// size, source pixel format and frame-rate range, and picks one by its index, where the resolution
// and frame-rate setters pick the nearest.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "camera/camera_device.h"
#include "lumvex.h"
#include "platform/log.h"

namespace lumvex {
namespace {

using platform::CaptureDeviceFormatRef;
using platform::FrameRateRangeRef;

// Reads the code from its highest byte down, so 0x34323066 becomes "420f". A byte outside
// printable ASCII becomes '?', which keeps the text printable in logs and in the host's struct.
// The result is therefore either empty, for a code of 0, or exactly four characters.
std::string fourCharacters(uint32_t code) {
    if (code == 0) return {};
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return text;
}

// Clears the whole entry before filling it, so frame-rate slots past frameRateRangeCount read as
// zero and nothing from the host's earlier use of the memory remains.
void describe(const platform::CaptureDeviceFormat& format, LXCameraFormat* out) {
    *out = {};
    const platform::Dimensions video = format.videoDimensions();
    const platform::Dimensions still = format.highResolutionStillImageDimensions();
    out->width = video.width;
    out->height = video.height;
    out->stillWidth = still.width;
    out->stillHeight = still.height;
    const std::string code = fourCharacters(format.sourcePixelFormat());
    // Copies at most one byte less than the field holds; the last byte keeps the zero from the
    // clearing above and ends the string.
    std::memcpy(out->pixelFormat, code.data(), std::min(code.size(), sizeof(out->pixelFormat) - 1));
    const std::vector<FrameRateRangeRef> ranges = format.videoSupportedFrameRateRanges();
    for (const FrameRateRangeRef& range : ranges) {
        // Ranges beyond the fixed slots are left out of the listing without notice.
        // LXCameraDeviceSelectFormat searches the platform's full list, so it can accept a rate
        // that no listed range shows.
        if (out->frameRateRangeCount == LXCameraFormatMaxFrameRateRanges) break;
        out->minFrameRate[out->frameRateRangeCount] = range->minFrameRate();
        out->maxFrameRate[out->frameRateRangeCount] = range->maxFrameRate();
        ++out->frameRateRangeCount;
    }
}

// The duration of one frame at rate, as a rational the platform can hold: the range's own minimum
// duration at its top rate, else microseconds.
platform::MediaTime durationAt(double rate, const platform::FrameRateRange& range) {
    // The top rate takes the platform's own duration because rounding to microseconds could miss
    // it slightly. Below it, 24 fps gives llround(41666.67), that is 41667/1000000 s. The rate
    // must be finite and above zero, which the caller checks before it gets here.
    if (rate >= range.maxFrameRate()) return range.minFrameDuration();
    return platform::MediaTime::make(static_cast<int64_t>(std::llround(1e6 / rate)), 1000000);
}

}  // namespace
}  // namespace lumvex

using namespace lumvex;

extern "C" {

// The count receives the full number of formats even when capacity is smaller, so a host can pass
// null with capacity 0 to learn the size and then call again. With 10 formats and capacity 4, four
// entries are written and count is 10. On an invalid argument neither output is touched.
LUMVEX_API LXStatus LXCameraDeviceGetFormats(void* camera, LXCameraFormat* formats, int32_t capacity,
                                             int32_t* count) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    if (!c || count == nullptr || capacity < 0 || (formats == nullptr && capacity > 0)) {
        return LXStatusInvalidArgument;
    }
    const std::vector<CaptureDeviceFormatRef> list = c->device()->formats();
    const int32_t n = static_cast<int32_t>(std::min<size_t>(list.size(), INT32_MAX));
    for (int32_t i = 0; i < n && i < capacity; ++i) describe(*list[i], &formats[i]);
    *count = n;
    return LXStatusOk;
}

// The index refers to the list as the platform returns it at this call, the same order the other
// two functions use. A result of -1 covers both an unusable handle and an active format that is
// absent from the list.
LUMVEX_API int32_t LXCameraDeviceActiveFormatIndex(void* camera) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    if (!c) return -1;
    const CaptureDeviceFormatRef active = c->device()->activeFormat();
    const std::vector<CaptureDeviceFormatRef> list = c->device()->formats();
    auto it = std::find(list.begin(), list.end(), active);
    return it == list.end() ? -1 : static_cast<int32_t>(it - list.begin());
}

// Index, running state and rate are all checked before the device is locked, so a refused call
// leaves its format and frame durations as they were.
LUMVEX_API LXStatus LXCameraDeviceSelectFormat(void* camera, int32_t index, double frameRate) {
    Ref<LXCameraDevice> c = handleRef<LXCameraDevice>(camera);
    if (!c) return LXStatusInvalidArgument;
    const std::string id = c->uniqueID();
    const std::vector<CaptureDeviceFormatRef> list = c->device()->formats();
    if (index < 0 || static_cast<size_t>(index) >= list.size()) {
        logFormat("Lumvex Error: CameraDevice %s failed to select format %d because the camera has %zu formats",
                  id.c_str(), index, list.size());
        return LXStatusRefused;
    }
    if (c->running()) {
        logFormat("Lumvex Error: CameraDevice %s failed to select format %d because it is running", id.c_str(), index);
        return LXStatusRefused;
    }
    const CaptureDeviceFormatRef& format = list[static_cast<size_t>(index)];
    const std::vector<FrameRateRangeRef> ranges = format->videoSupportedFrameRateRanges();
    FrameRateRangeRef range;
    double rate = frameRate;
    // A rate of 0 asks for the default: the top rate of the format's first range.
    if (!ranges.empty() && frameRate == 0) {
        range = ranges.front();
        rate = range->maxFrameRate();
    } else {
        for (const FrameRateRangeRef& candidate : ranges) {
            // A rate given to a few decimals (29.97) matches a range reported as 30000/1001.
            const double slack = 1e-3;
            // The first range that fits wins, in list order. Against a range fixed at 30000/1001
            // (about 29.97003), 29.97 passes because the lower bound is about 29.96903, while 30
            // fails against an upper bound of about 29.97103.
            if (frameRate >= candidate->minFrameRate() - slack && frameRate <= candidate->maxFrameRate() + slack) {
                range = candidate;
                break;
            }
        }
    }
    // NaN fails both comparisons above and so arrives here without a range. The test for rates at
    // or below zero still matters when a range starts at 0, since the slack would admit -0.0005. A
    // format that lists no ranges skips this check, and its frame durations are then left alone.
    if (!ranges.empty() && (!range || !std::isfinite(rate) || rate <= 0)) {
        logFormat("Lumvex Error: CameraDevice %s failed to select format %d because %g fps is outside its frame rates",
                  id.c_str(), index, frameRate);
        return LXStatusRefused;
    }
    platform::CaptureDevice& device = *c->device();
    device.lockForConfiguration(nullptr);
    device.setActiveFormat(format);
    if (range) {
        // The slack can admit a rate just above the range; capping it at the maximum makes
        // durationAt return the range's exact shortest duration.
        const platform::MediaTime duration = durationAt(std::min(rate, range->maxFrameRate()), *range);
        // Equal minimum and maximum durations pin the camera to one rate instead of letting it
        // vary within the range.
        device.setActiveVideoMinFrameDuration(duration);
        device.setActiveVideoMaxFrameDuration(duration);
    }
    device.unlockForConfiguration();
    const platform::Dimensions d = format->videoDimensions();
    logFormat("Lumvex: CameraDevice %s selected format %d (%dx%d %s) at %g fps", id.c_str(), index, d.width, d.height,
              fourCharacters(format->sourcePixelFormat()).c_str(), range ? rate : 0.0);
    return LXStatusOk;
}

}  // extern "C"
