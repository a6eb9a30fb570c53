// The health of one session of a device's stream: what reached the host's handler, what did not,
// and when the handler was last called. Counted on the delivery threads, read on any thread.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "lumvex.h"

namespace lumvex {

class StreamStatistics {
public:
    // Just before the handler is called with a frame or block.
    void didDeliver() {
        lastDeliveryTime_.store(monotonicNanoseconds(), std::memory_order_relaxed);
        delivered_.fetch_add(1, std::memory_order_relaxed);
    }
    // A frame or block of this session that the handler will not get. Cheap and lock-free: the
    // platform may report drops from its real-time threads.
    void didDrop(uint64_t count = 1) { dropped_.fetch_add(count, std::memory_order_relaxed); }

    LXStreamStatistics snapshot() const {
        LXStreamStatistics s{};
        s.delivered = delivered_.load(std::memory_order_relaxed);
        s.dropped = dropped_.load(std::memory_order_relaxed);
        s.lastDeliveryTime = lastDeliveryTime_.load(std::memory_order_relaxed);
        return s;
    }

private:
    static uint64_t monotonicNanoseconds() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }

    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> lastDeliveryTime_{0};
};

}  // namespace lumvex
