// A capture session on V4L2: one camera input, a video data output and a photo output; while it
// runs, a frame stream reads the camera's node for the video output. The session ends by itself
// when the node goes (unplugged); isRunning then reads false.
#pragma once

#include "platform/stream_capture_session.h"
#include "platform/v4l2/v4l2_capture_outputs.h"
#include "platform/v4l2/v4l2_frame_stream.h"

namespace lumvex::platform::v4l2 {

using V4L2CaptureSession =
    StreamCaptureSession<V4L2CaptureInput, V4L2VideoDataOutput, V4L2PhotoOutput, V4L2CaptureConnection, V4L2FrameStream>;

}  // namespace lumvex::platform::v4l2
