// The cameras of one discovery, released at the end of the scope, with their ids and names.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumvex.h"

namespace lumvex::testing {

inline std::string idOf(void* device) {
    char id[LXMediaDeviceStringSize] = {};
    LXMediaDeviceGetUniqueID(device, id);
    return id;
}

inline std::string nameOf(void* device) {
    char name[LXMediaDeviceStringSize] = {};
    LXMediaDeviceGetName(device, name);
    return name;
}

struct DiscoveredCameras {
    std::vector<void*> handles;
    DiscoveredCameras() {
        void* found[16];
        int count = 0;
        EXPECT_EQ(LXGetCameraDevices(found, 16, &count), LXStatusOk);
        handles.assign(found, found + count);
    }
    ~DiscoveredCameras() {
        for (void* h : handles) LXReleaseMediaDevice(h);
    }
    DiscoveredCameras(const DiscoveredCameras&) = delete;
    DiscoveredCameras& operator=(const DiscoveredCameras&) = delete;

    void* find(const std::string& id) const {
        for (void* h : handles) {
            if (idOf(h) == id) return h;
        }
        return nullptr;
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> all;
        for (void* h : handles) all.push_back(idOf(h));
        return all;
    }
    // The camera that reads as the default; "" when none does, or several.
    std::string defaultCamera() const {
        std::string found;
        int n = 0;
        for (void* h : handles) {
            if (LXMediaDeviceGetFlags(h) & LXMediaDeviceFlagDefault) {
                found = idOf(h);
                ++n;
            }
        }
        return n == 1 ? found : std::string();
    }
};

}  // namespace lumvex::testing
