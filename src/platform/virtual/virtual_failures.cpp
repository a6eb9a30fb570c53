/*
 * Keeps injected failures and their messages by device and kind until they are cleared; asking
 * about a failure does not use it up.
 */
#include "platform/virtual/virtual_failures.h"

namespace lumvex::platform::virtualhandset {

void VirtualFailures::set(const std::string& deviceID, LXVirtualFailure failure, std::string message) {
    std::lock_guard lock(mutex_);
    failures_[{deviceID, failure}] = std::move(message);
    // Updated before the mutex is released, so whoever holds the lock next finds count and map in
    // agreement.
    count_.store(failures_.size());
}

bool VirtualFailures::clear(const std::string& deviceID, LXVirtualFailure failure) {
    std::lock_guard lock(mutex_);
    const bool erased = failures_.erase({deviceID, failure}) != 0;
    count_.store(failures_.size());
    return erased;
}

void VirtualFailures::clearAll() {
    std::lock_guard lock(mutex_);
    failures_.clear();
    count_.store(0);
}

std::optional<Error> VirtualFailures::find(const std::string& deviceID, LXVirtualFailure failure) const {
    // Read without the lock, so a failure being set at this moment may be missed by this call.
    if (count_.load() == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = failures_.find({deviceID, failure});
    if (it == failures_.end()) return std::nullopt;
    return Error{it->second};
}

bool VirtualFailures::fail(const std::string& deviceID, LXVirtualFailure failure, Error* error) const {
    auto found = find(deviceID, failure);
    // The caller's error is left as it was when the failure is not set.
    if (!found) return false;
    if (error != nullptr) *error = *found;
    return true;
}

}  // namespace lumvex::platform::virtualhandset
