// The session's pieces on V4L2 (stream_capture_outputs.h): the device input, the connection that
// joins outputs to it, the video data output and the photo output. A V4L2 node reports no lens
// geometry, so no intrinsic matrix is delivered; stabilisation is not offered.
#pragma once

#include <memory>

#include "platform/stream_capture_outputs.h"
#include "platform/v4l2/v4l2_capture_device.h"

namespace lumvex::platform::v4l2 {

using V4L2CaptureInput = StreamCaptureInput<V4L2CaptureDevice>;
using V4L2CaptureConnection = StreamCaptureConnection;
using V4L2VideoDataOutput = StreamVideoDataOutput;
using V4L2VideoDataOutputRef = std::shared_ptr<V4L2VideoDataOutput>;
using V4L2PhotoOutput = StreamPhotoOutput;
using V4L2PhotoOutputRef = std::shared_ptr<V4L2PhotoOutput>;

}  // namespace lumvex::platform::v4l2
