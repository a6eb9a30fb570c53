// A finished photo of the virtual handset: its own pixel buffer, capture time, metadata and, when
// asked for, calibration data. Nothing in it changes after it is made.
#pragma once

#include <memory>

#include "platform/camera_platform.h"

namespace lumvex::platform::virtualhandset {

class VirtualPhoto final : public Photo {
public:
    VirtualPhoto(PixelBufferRef pixelBuffer, MediaTime timestamp, DictionaryRef metadata,
                 std::shared_ptr<CameraCalibrationData> calibration)
        : pixelBuffer_(std::move(pixelBuffer)),
          timestamp_(timestamp),
          metadata_(std::move(metadata)),
          calibration_(std::move(calibration)) {}

    PixelBufferRef pixelBuffer() const override { return pixelBuffer_; }
    MediaTime timestamp() const override { return timestamp_; }
    DictionaryRef metadata() const override { return metadata_; }
    std::shared_ptr<CameraCalibrationData> cameraCalibrationData() const override { return calibration_; }

private:
    PixelBufferRef pixelBuffer_;
    MediaTime timestamp_;
    DictionaryRef metadata_;
    std::shared_ptr<CameraCalibrationData> calibration_;
};

}  // namespace lumvex::platform::virtualhandset
