// Which platform the process runs on: one per process, made on first use. By default it is the
// machine's own (machine_platform.cpp: PipeWire, else V4L2 and ALSA, or as LUMVEX_PLATFORM says); a
// host switches to the virtual handset before its first discovery.
//
// Device-change notices (devices coming and going, defaults changing) are the adapters' to post,
// through the hook in platform/device_changes.h, which says when and how.
#pragma once

#include <memory>

#include "platform/audio_platform.h"
#include "platform/camera_platform.h"

namespace lumvex::platform {

class Platform {
public:
    virtual ~Platform() = default;
    virtual CapturePlatform& capture() = 0;
    virtual AudioPlatform& audio() = 0;
    // Called when the host sets a device-change handler: a platform that learns of changes only
    // through a connection of its own makes it now, so that changes flow before any discovery.
    virtual void watchDeviceChanges() {}
};

// The process's platform; the machine's own unless another was installed.
Platform& currentPlatform();
// Makes platform the process's platform from now on. Objects made on the previous platform keep
// it alive.
void installPlatform(std::shared_ptr<Platform> platform);
// A shared reference to the current platform, for objects that must keep it alive.
std::shared_ptr<Platform> currentPlatformRef();

// The machine's own platform, chosen as machine_platform.cpp says; logs one line naming it and why.
std::shared_ptr<Platform> makeMachinePlatform();

}  // namespace lumvex::platform
