// Calibration data of a virtual photo, and the pinhole intrinsic matrix that virtual cameras report
// for frames and photos alike.
#pragma once

#include <cstddef>

#include "platform/camera_platform.h"

namespace lumvex::platform::virtualhandset {

class VirtualCameraCalibrationData final : public CameraCalibrationData {
public:
    explicit VirtualCameraCalibrationData(const IntrinsicMatrixColumns& matrix) : matrix_(matrix) {}
    IntrinsicMatrixColumns intrinsicMatrix() const override { return matrix_; }

    // fx = fy = (width / 2) / tan(fov / 2) pixels (fov: horizontal, degrees; 0 when it is not
    // positive), cx = width / 2, cy = height / 2; three columns of three floats, each padded to four.
    static IntrinsicMatrixColumns pinhole(double fieldOfViewDegrees, size_t width, size_t height);

private:
    IntrinsicMatrixColumns matrix_;
};

}  // namespace lumvex::platform::virtualhandset
