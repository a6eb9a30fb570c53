#include "platform/virtual/virtual_photo_output.h"

namespace lumvex::platform::virtualhandset {

CaptureConnectionRef VirtualPhotoOutput::connectionWithMediaType(MediaType type) const {
    if (type != MediaType::Video) return nullptr;
    std::lock_guard lock(mutex_);
    return connection_;
}

void VirtualPhotoOutput::capturePhotoWithSettings(const PhotoSettings&, std::weak_ptr<PhotoCaptureDelegate>) {
    // Photos are not produced yet: the request is accepted and dropped.
}

void VirtualPhotoOutput::attach(std::shared_ptr<VirtualCaptureConnection> connection) {
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
}

}  // namespace lumvex::platform::virtualhandset
