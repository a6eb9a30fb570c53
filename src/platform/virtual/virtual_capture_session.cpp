// The virtual capture session and its outputs: not built yet, so no session can be made.
#include "platform/virtual/virtual_factories.h"

namespace lumvex::platform::virtualhandset {

CaptureSessionRef makeVirtualCaptureSession(const std::shared_ptr<VirtualHandset>&) { return nullptr; }
VideoDataOutputRef makeVirtualVideoDataOutput(const std::shared_ptr<VirtualHandset>&) { return nullptr; }
PhotoOutputRef makeVirtualPhotoOutput(const std::shared_ptr<VirtualHandset>&) { return nullptr; }
DispatchQueueRef makeVirtualSerialQueue(const std::string&) { return nullptr; }

}  // namespace lumvex::platform::virtualhandset
