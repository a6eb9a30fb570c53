/*
 * Looks a camera or microphone up by its identifier and returns the library's handle for it. Both
 * searches ask for the count, fetch that many handles and let pick sort them. A search without a
 * match ends in notFound, which prints the reason and returns null.
 */
#include "find_device.h"

#include <vector>

#include "commands.h"
#include "console.h"
#include "lumvex.h"

namespace lumvex::tools {
namespace {

// Takes over the handles in devices: the first match goes to the caller and the rest are released,
// including a later one with the same id and one whose id cannot be read.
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

void* notFound(const char* command, const char* kind, const std::string& id) {
    const bool looksVirtual = id.rfind("virtual.", 0) == 0;
    Console::instance().error("lumvex %s: no %s '%s'%s\n", command, kind, id.c_str(),
                              looksVirtual && !usesVirtualHandset()
                                  ? "; the virtual handset's devices need --virtual"
                                  : " (run 'lumvex devices' for the ids)");
    return nullptr;
}

}  // namespace

void* findCamera(const char* command, const std::string& id) {
    int count = 0;
    std::vector<void*> devices;
    // A camera may appear between the two calls: ask again with the larger count.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (LXGetCameraDevices(nullptr, 0, &count) != LXStatusOk) break;
        devices.assign(static_cast<size_t>(count), nullptr);
        if (LXGetCameraDevices(devices.data(), count, &count) == LXStatusOk) {
            // The second call reports its own count; if 3 were announced and 2 came, the unused
            // null entry is cut off before pick.
            devices.resize(static_cast<size_t>(count));
            if (void* found = pick(devices, id)) return found;
            // A complete list without the id is final; only a failed fetch is tried again.
            break;
        }
    }
    return notFound(command, "camera", id);
}

void* findMicrophone(const char* command, const std::string& id) {
    int32_t count = 0;
    std::vector<void*> devices;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (LXGetAudioDevices(nullptr, 0, &count) != LXStatusOk) break;
        devices.assign(static_cast<size_t>(count), nullptr);
        if (LXGetAudioDevices(devices.data(), count, &count) == LXStatusOk) {
            devices.resize(static_cast<size_t>(count));
            if (void* found = pick(devices, id)) return found;
            break;
        }
    }
    return notFound(command, "microphone", id);
}

}  // namespace lumvex::tools
