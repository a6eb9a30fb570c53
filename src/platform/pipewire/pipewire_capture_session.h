// A capture session on PipeWire: one camera input, a video data output and a photo output; while
// it runs, a frame stream links the camera's node to the video output. The session ends by
// itself when the node or the daemon goes; isRunning then reads false.
#pragma once

#include "platform/pipewire/pipewire_capture_outputs.h"
#include "platform/pipewire/pipewire_frame_stream.h"
#include "platform/stream_capture_session.h"

namespace lumvex::platform::pipewire {

using PipeWireCaptureSession = StreamCaptureSession<PipeWireCaptureInput, PipeWireVideoDataOutput, PipeWirePhotoOutput,
                                                    PipeWireCaptureConnection, PipeWireFrameStream>;

}  // namespace lumvex::platform::pipewire
