// The formats, active format and frame durations of a camera whose adapter lists its formats once,
// when it finds the camera (a PipeWire node, a V4L2 node), shared by those adapters.
#pragma once

#include <mutex>
#include <vector>

#include "platform/camera_platform.h"

namespace lumvex::platform {

class StreamCaptureDevice : public CaptureDevice {
public:
    std::vector<CaptureDeviceFormatRef> formats() const override { return formats_; }
    CaptureDeviceFormatRef activeFormat() const override;
    // A format the camera does not list is ignored; a rate the new format does not offer gives way
    // to the format's first.
    void setActiveFormat(const CaptureDeviceFormatRef& format) override;
    MediaTime activeVideoMinFrameDuration() const override;
    // Durations that are not valid and positive are ignored.
    void setActiveVideoMinFrameDuration(MediaTime duration) override;
    MediaTime activeVideoMaxFrameDuration() const override;
    void setActiveVideoMaxFrameDuration(MediaTime duration) override;

protected:
    // The camera's formats, set once by the adapter's constructor: the first is active, at its first
    // rate.
    void setFormats(std::vector<CaptureDeviceFormatRef> formats);

private:
    std::vector<CaptureDeviceFormatRef> formats_;
    mutable std::mutex mutex_;
    CaptureDeviceFormatRef active_;
    MediaTime minFrameDuration_, maxFrameDuration_;
};

}  // namespace lumvex::platform
