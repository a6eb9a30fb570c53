// The sample-buffer delegate of one camera start: forwards each frame to its camera while linked.
#pragma once

#include "camera/camera_link.h"
#include "platform/camera_platform.h"

namespace lumvex {

class CameraFrameReceiver final : public platform::SampleBufferDelegate, public CameraLink {
public:
    using CameraLink::CameraLink;
    void captureOutputDidOutputSampleBuffer(const platform::SampleBufferRef& sampleBuffer) override;
};

}  // namespace lumvex
