// Device-change notices at the boundary: the host's handler, handed to the platform's hook.
#include "lumvex.h"
#include "platform/device_changes.h"
#include "platform/platform.h"

extern "C" {

LUMVEX_API void LXSetDeviceChangeHandler(LXDeviceChangeHandler handler, void* context) {
    lumvex::platform::setDeviceChangeHandler(handler, context);
    if (handler != nullptr) lumvex::platform::currentPlatform().watchDeviceChanges();
}

}  // extern "C"
