// The session's pieces on PipeWire (stream_capture_outputs.h): the device input, the connection
// that joins outputs to it, the video data output and the photo output. A camera node reports no
// lens geometry, so no intrinsic matrix is delivered; it has no stabilisation.
#pragma once

#include <memory>

#include "platform/pipewire/pipewire_capture_device.h"
#include "platform/stream_capture_outputs.h"

namespace lumvex::platform::pipewire {

using PipeWireCaptureInput = StreamCaptureInput<PipeWireCaptureDevice>;
using PipeWireCaptureConnection = StreamCaptureConnection;
using PipeWireVideoDataOutput = StreamVideoDataOutput;
using PipeWireVideoDataOutputRef = std::shared_ptr<PipeWireVideoDataOutput>;
using PipeWirePhotoOutput = StreamPhotoOutput;
using PipeWirePhotoOutputRef = std::shared_ptr<PipeWirePhotoOutput>;

}  // namespace lumvex::platform::pipewire
