// What a camera adapter runs between marking a camera disconnected and posting its disconnection
// notice: each running stream of the camera has registered a drain that returns once no frame or
// photo handler of it runs and none will start, so that no handler of the camera follows the
// notice. Shared by the PipeWire and V4L2 cameras.
//
// Threads: add and remove from any thread; drainAll from any thread but a delivery thread of the
// camera (the platform's notice thread), outside the registry's lock, so that a drain may remove
// itself (its stream ending meanwhile).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace lumvex::platform {

class DeliveryDrains {
public:
    using Drain = std::function<void()>;

    // A token for remove.
    uint64_t add(Drain drain) {
        std::lock_guard lock(mutex_);
        drains_.emplace_back(next_, std::move(drain));
        return next_++;
    }
    void remove(uint64_t token) {
        std::lock_guard lock(mutex_);
        drains_.erase(std::remove_if(drains_.begin(), drains_.end(), [&](const auto& d) { return d.first == token; }),
                      drains_.end());
    }
    void drainAll() const {
        std::vector<std::pair<uint64_t, Drain>> drains;
        {
            std::lock_guard lock(mutex_);
            drains = drains_;
        }
        for (const auto& d : drains) d.second();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<uint64_t, Drain>> drains_;
    uint64_t next_ = 1;
};

}  // namespace lumvex::platform
