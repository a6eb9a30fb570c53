// Permissions: the library's permission types mapped onto the platform's media types, and the
// platform's answers mapped back onto the library's statuses.
#include <optional>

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

}  // namespace

extern "C" {

LUMVEX_API LXPermissionStatus LXCheckPermissions(LXPermissionType type) {
    auto mediaType = LXPermissionTypeToAVMediaType(type);
    // A type with no media type names nothing the user could grant.
    if (!mediaType) return LXPermissionStatusRestricted;
    return lumvex::platform::currentPlatform().capture().authorizationStatusForMediaType(*mediaType);
}

LUMVEX_API void LXRequestPermissions(LXPermissionType type, LXPermissionHandler handler, void* context) {
    auto mediaType = LXPermissionTypeToAVMediaType(type);
    if (!mediaType) {
        // Nobody can be asked: the answer is a refusal, given at once.
        if (handler != nullptr) handler(context, LXPermissionStatusDenied);
        return;
    }
    lumvex::platform::currentPlatform().capture().requestAccessForMediaType(
        *mediaType, [handler, context](bool granted) {
            if (handler != nullptr) handler(context, granted ? LXPermissionStatusAuthorized : LXPermissionStatusDenied);
        });
}

}  // extern "C"
