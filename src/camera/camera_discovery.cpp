// Camera discovery: one new camera object per platform camera, owned by the host.
#include "camera/camera_device.h"
#include "platform/log.h"
#include "lumvex.h"

using namespace lumvex;
using platform::CaptureDeviceType;

extern "C" LUMVEX_API LXStatus LXGetCameraDevices(void** devices, int32_t capacity, int32_t* count) {
    if (count == nullptr) {
        logLine("Lumvex Error: Failed to get camera devices because `count` is `NULL`");
        return LXStatusInvalidArgument;
    }
    static const std::vector<CaptureDeviceType> kTypes = {
        CaptureDeviceType::BuiltInWideAngleCamera, CaptureDeviceType::BuiltInTelephotoCamera,
        CaptureDeviceType::BuiltInDualCamera,      CaptureDeviceType::BuiltInUltraWideCamera,
        CaptureDeviceType::BuiltInDualWideCamera,  CaptureDeviceType::BuiltInTripleCamera,
    };
    auto cameras = platform::currentPlatform().capture().discoverDevices(kTypes, platform::MediaType::Video, 0);
    const int n = static_cast<int>(cameras.size());
    // A null `devices` turns the call into a count query: `capacity` is not looked at and `*count`
    // is the one thing written.
    if (devices != nullptr) {
        // Checked before the first camera object is made, so a refusal creates nothing, fills no
        // array element and leaves `*count` as it was.
        if (capacity < n) {
            logLine("Lumvex Error: Failed to get camera devices because destination array is not large enough");
            return LXStatusInvalidArgument;
        }
        for (int i = 0; i < n; ++i) {
            // The leaked reference belongs to the host from here on. The cast to Object* comes
            // first so that the void* holds the address of the Object base, not that of
            // LXCameraDevice.
            devices[i] = static_cast<Object*>(LXCameraDevice::initWithDevice(cameras[i]).leak());
        }
    }
    *count = n;
    return LXStatusOk;
}
