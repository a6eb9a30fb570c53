#include "platform/platform.h"

#include <mutex>
#include <vector>

namespace lumvex::platform {
namespace {

std::mutex& platformMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Platform>& platformSlot() {
    static std::shared_ptr<Platform> slot;
    return slot;
}

}  // namespace

std::shared_ptr<Platform> currentPlatformRef() {
    {
        std::lock_guard lock(platformMutex());
        if (auto& slot = platformSlot()) return slot;
    }
    // The machine's platform is made outside the slot's lock: making it may install one itself (the
    // virtual handset, chosen by LUMVEX_PLATFORM) and may take a moment (asking for a PipeWire daemon).
    static std::mutex making;
    std::lock_guard once(making);
    {
        std::lock_guard lock(platformMutex());
        if (auto& slot = platformSlot()) return slot;
    }
    std::shared_ptr<Platform> made = makeMachinePlatform();
    std::lock_guard lock(platformMutex());
    auto& slot = platformSlot();
    if (!slot) slot = std::move(made);
    return slot;
}

Platform& currentPlatform() {
    // The slot only ever grows a new platform while the old one stays referenced by the objects
    // made on it; a platform once installed lives for the process.
    return *currentPlatformRef();
}

void installPlatform(std::shared_ptr<Platform> platform) {
    static std::vector<std::shared_ptr<Platform>> retired;  // platforms are never destroyed
    std::lock_guard lock(platformMutex());
    auto& slot = platformSlot();
    if (slot) retired.push_back(slot);
    slot = std::move(platform);
}

}  // namespace lumvex::platform
