/*
 * Turns a field of view and a picture size into a pinhole matrix, stored column by column.
 */
#include "platform/virtual/virtual_camera_calibration_data.h"

#include <cmath>
#include <numbers>

namespace lumvex::platform::virtualhandset {

IntrinsicMatrixColumns VirtualCameraCalibrationData::pinhole(double fieldOfViewDegrees, size_t width,
                                                             size_t height) {
    const double fov = fieldOfViewDegrees * std::numbers::pi / 180.0;
    // For 90 degrees and a width of 1920, 960 / tan(45 degrees) gives about 960 pixels.
    const float f = fov > 0 ? static_cast<float>((width / 2.0) / std::tan(fov / 2)) : 0.0f;
    return {f, 0, 0, 0, 0, f, 0, 0, width / 2.0f, height / 2.0f, 1, 0};
}

}  // namespace lumvex::platform::virtualhandset
