// The sample-buffer delegate of one camera start: forwards each frame to its camera while linked.
#pragma once

#include <memory>

#include "camera/camera_link.h"
#include "host/stream_statistics.h"
#include "platform/camera_platform.h"

namespace lumvex {

class CameraFrameReceiver final : public platform::SampleBufferDelegate, public CameraLink {
public:
    // statistics: the counts of this start's session.
    CameraFrameReceiver(LXCameraDevice* camera, std::shared_ptr<StreamStatistics> statistics)
        : CameraLink(camera), statistics_(std::move(statistics)) {}
    void captureOutputDidOutputSampleBuffer(const platform::SampleBufferRef& sampleBuffer) override;
    // Counted while the session is this receiver's; the camera itself is not touched.
    void captureOutputDidDropSampleBuffer() override {
        if (!isDetached()) statistics_->didDrop();
    }
    StreamStatistics& statistics() const { return *statistics_; }

private:
    const std::shared_ptr<StreamStatistics> statistics_;
};

}  // namespace lumvex
