/*
 * Keeps a camera's format list, the chosen format and the shortest and longest frame durations.
 * The adapter fills the list first; later calls pick from it, and a change of format may replace
 * both durations. The mutex guards the chosen format and the durations.
 */
#include "platform/stream_capture_device.h"

#include <algorithm>
#include <cmath>

namespace lumvex::platform {

void StreamCaptureDevice::setFormats(std::vector<CaptureDeviceFormatRef> formats) {
    std::lock_guard lock(mutex_);
    formats_ = std::move(formats);
    // With an empty list the active format stays null and the durations keep their initial values.
    if (formats_.empty()) return;
    active_ = formats_.front();
    auto rates = active_->videoSupportedFrameRateRanges();
    if (!rates.empty()) minFrameDuration_ = maxFrameDuration_ = rates.front()->minFrameDuration();
}

CaptureDeviceFormatRef StreamCaptureDevice::activeFormat() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void StreamCaptureDevice::setActiveFormat(const CaptureDeviceFormatRef& format) {
    if (std::find(formats_.begin(), formats_.end(), format) == formats_.end()) return;
    std::lock_guard lock(mutex_);
    active_ = format;
    auto rates = format->videoSupportedFrameRateRanges();
    // Only the minimum duration is compared, against each range's top rate. At 1/30 s, current is
    // 30: a format offering 60 and 30 keeps it, one offering 60 and 25 moves both durations to its
    // first range. An invalid duration counts as rate 0.
    const double current = minFrameDuration_.valid ? 1.0 / minFrameDuration_.seconds() : 0;
    const bool offered = std::any_of(rates.begin(), rates.end(), [&](const FrameRateRangeRef& r) {
        return std::fabs(r->maxFrameRate() - current) < 1e-6;
    });
    if (!offered && !rates.empty()) minFrameDuration_ = maxFrameDuration_ = rates.front()->minFrameDuration();
}

MediaTime StreamCaptureDevice::activeVideoMinFrameDuration() const {
    std::lock_guard lock(mutex_);
    return minFrameDuration_;
}

void StreamCaptureDevice::setActiveVideoMinFrameDuration(MediaTime duration) {
    if (!duration.valid || duration.value <= 0) return;
    std::lock_guard lock(mutex_);
    minFrameDuration_ = duration;
}

MediaTime StreamCaptureDevice::activeVideoMaxFrameDuration() const {
    std::lock_guard lock(mutex_);
    return maxFrameDuration_;
}

void StreamCaptureDevice::setActiveVideoMaxFrameDuration(MediaTime duration) {
    if (!duration.valid || duration.value <= 0) return;
    std::lock_guard lock(mutex_);
    maxFrameDuration_ = duration;
}

}  // namespace lumvex::platform
