// Format selection of the camera object: the three nearest-match searches over a device's formats
// and the four properties that live on the platform device's active format and frame durations.
// Nothing here is stored on the camera: every read goes to the device, every write changes it.
#pragma once

#include <cstdint>

#include "platform/camera_platform.h"

namespace lumvex {

class LXCameraDevice;

// A size in pixels or degrees, width then height, as doubles.
struct CameraSize {
    double width = 0;
    double height = 0;
};

// ---- the searches: read the device, change nothing ----

// The format whose video dimensions are nearest (|dw| + |dh|) to the request; the active format
// unless another is strictly nearer; the earliest in list order among equals. Null only for a
// device without an active format.
platform::CaptureDeviceFormatRef formatWithPreviewResolution(CameraSize resolution,
                                                             const platform::CaptureDevice& device);
// As above over still dimensions, among the formats with the active format's video pixel count.
platform::CaptureDeviceFormatRef formatWithPhotoResolution(CameraSize resolution,
                                                           const platform::CaptureDevice& device);
// The format and range whose maximum rate is nearest to the rate, among the formats with the active
// format's video pixel count, starting from the active format's first range. range always receives
// the chosen range: null when the active format has no range (the active format is returned).
platform::CaptureDeviceFormatRef formatWithFramerate(int32_t frameRate, platform::FrameRateRangeRef& range,
                                                     const platform::CaptureDevice& device);

// ---- the camera's format properties ----

CameraSize previewResolution(const LXCameraDevice& camera);
// Ignored while the camera runs.
void setPreviewResolution(LXCameraDevice& camera, CameraSize resolution);
CameraSize photoResolution(const LXCameraDevice& camera);
// Ignored while the camera runs.
void setPhotoResolution(LXCameraDevice& camera, CameraSize resolution);
// Whole frames per second of the active minimum frame duration (timescale / value); 0 for a zero
// duration.
int32_t frameRate(const LXCameraDevice& camera);
// Also while running. Leaves the device unchanged when its active format offers no frame-rate range.
void setFrameRate(LXCameraDevice& camera, int32_t frameRate);
// Horizontal field of view of the active format and the vertical one in proportion to the preview
// resolution, degrees.
CameraSize fieldOfView(const LXCameraDevice& camera);

}  // namespace lumvex
