// Injected failures of the virtual handset, by device identifier and kind.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lumvex_virtual.h"
#include "platform/media_types.h"

namespace lumvex::platform::virtualhandset {

class VirtualFailures {
public:
    void set(const std::string& deviceID, LXVirtualFailure failure, std::string message);
    // True when the failure was set for the device.
    bool clear(const std::string& deviceID, LXVirtualFailure failure);
    void clearAll();
    // The injected error, when the failure is set for the device.
    std::optional<Error> find(const std::string& deviceID, LXVirtualFailure failure) const;
    // Fills error (when given) and returns true when the failure is set.
    bool fail(const std::string& deviceID, LXVirtualFailure failure, Error* error) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, LXVirtualFailure>, std::string> failures_;
    // Lets the audio thread's per-block check skip the lookup (and its key copy) when nothing is set.
    std::atomic<size_t> count_{0};
};

}  // namespace lumvex::platform::virtualhandset
