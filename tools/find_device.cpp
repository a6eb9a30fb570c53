#include <string>
#include <vector>

#include "lumvex.h"
#include "options.h"

namespace lumvex::tools {
namespace {

void* pick(std::vector<void*>& devices, const std::string& id) {
    void* found = nullptr;
    for (void* device : devices) {
        char deviceID[LXMediaDeviceStringSize];
        if (found == nullptr && LXMediaDeviceGetUniqueID(device, deviceID) == LXStatusOk && id == deviceID) {
            found = device;
        } else {
            LXReleaseMediaDevice(device);
        }
    }
    return found;
}

}  // namespace

void* findCamera(const std::string& id) {
    int count = 0;
    if (LXGetCameraDevices(nullptr, 0, &count) != LXStatusOk) return nullptr;
    std::vector<void*> devices(static_cast<size_t>(count));
    if (LXGetCameraDevices(devices.data(), count, &count) != LXStatusOk) return nullptr;
    return pick(devices, id);
}

void* findMicrophone(const std::string& id) {
    int32_t count = 0;
    if (LXGetAudioDevices(nullptr, 0, &count) != LXStatusOk) return nullptr;
    std::vector<void*> devices(static_cast<size_t>(count));
    if (LXGetAudioDevices(devices.data(), count, &count) != LXStatusOk) return nullptr;
    return pick(devices, id);
}

}  // namespace lumvex::tools
