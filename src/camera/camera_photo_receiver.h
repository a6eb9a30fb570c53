// The photo-capture delegate of one camera start: forwards each finished photo to its camera while
// linked, so photos of a stopped session reach no handler.
#pragma once

#include "camera/camera_link.h"
#include "platform/camera_platform.h"

namespace lumvex {

class CameraPhotoReceiver final : public platform::PhotoCaptureDelegate, public CameraLink {
public:
    using CameraLink::CameraLink;
    void captureOutputDidFinishProcessingPhoto(const platform::PhotoRef& photo,
                                               const platform::Error* error) override;
};

}  // namespace lumvex
