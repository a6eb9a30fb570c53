// Permissions: the library's permission types mapped onto the platform's media types, and the
// platform's answers mapped back onto the library's statuses.
#include <optional>
#include <thread>

#include "lumvex.h"
#include "platform/platform.h"

namespace {

std::optional<lumvex::platform::MediaType> LXPermissionTypeToAVMediaType(LXPermissionType type) {
    switch (type) {
        case LXPermissionTypeMicrophone: return lumvex::platform::MediaType::Audio;
        case LXPermissionTypeCamera: return lumvex::platform::MediaType::Video;
        default: return std::nullopt;
    }
}

// The platform's status for a media type: microphones from the audio platform where it answers
// for them itself (ALSA beside V4L2), everything else from the capture platform.
int32_t authorizationStatus(lumvex::platform::MediaType type) {
    lumvex::platform::Platform& platform = lumvex::platform::currentPlatform();
    if (type == lumvex::platform::MediaType::Audio) {
        if (std::optional<int32_t> status = platform.audio().recordPermission()) return *status;
    }
    return platform.capture().authorizationStatusForMediaType(type);
}

}  // namespace

extern "C" {

LUMVEX_API LXPermissionStatus LXCheckPermissions(LXPermissionType type) {
    auto mediaType = LXPermissionTypeToAVMediaType(type);
    // A type with no media type names nothing the user could grant.
    if (!mediaType) return LXPermissionStatusRestricted;
    return authorizationStatus(*mediaType);
}

LUMVEX_API void LXRequestPermissions(LXPermissionType type, LXPermissionHandler handler, void* context) {
    auto mediaType = LXPermissionTypeToAVMediaType(type);
    if (!mediaType) {
        // Nobody can be asked: the answer is a refusal, given at once.
        if (handler != nullptr) handler(context, LXPermissionStatusDenied);
        return;
    }
    if (*mediaType == lumvex::platform::MediaType::Audio) {
        if (std::optional<int32_t> status = lumvex::platform::currentPlatform().audio().recordPermission()) {
            // Nobody is asked: the answer is the status now, given on another thread as a platform's is.
            const bool granted = *status == LXPermissionStatusAuthorized;
            std::thread([handler, context, granted] {
                if (handler != nullptr) handler(context, granted ? LXPermissionStatusAuthorized : LXPermissionStatusDenied);
            }).detach();
            return;
        }
    }
    lumvex::platform::currentPlatform().capture().requestAccessForMediaType(
        *mediaType, [handler, context](bool granted) {
            if (handler != nullptr) handler(context, granted ? LXPermissionStatusAuthorized : LXPermissionStatusDenied);
        });
}

}  // extern "C"
