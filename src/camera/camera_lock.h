// The camera object's lock: recursive, held while preview and photo handlers run. It knows whether
// the calling thread holds it, and a delivery waiting for it gives up as soon as its session has
// been stopped: the stop may be waiting for that very delivery, from inside a handler that holds
// the lock on another thread (a photo handler stopping its camera while a frame waits, say).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "camera/camera_link.h"

namespace lumvex {

class CameraLock {
public:
    void lock() {
        mutex_.lock();
        enter();
    }
    void unlock() {
        if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    // Takes the lock for a delivery through link; false, without the lock, once the link is
    // detached while waiting.
    bool lockForDelivery(const CameraLink& link) {
        // Only a handler of another delivery or a stop holds the lock for long, so waiting is rare
        // and a short poll serves.
        while (!mutex_.try_lock()) {
            if (link.isDetached()) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        enter();
        return true;
    }
    bool heldByCurrentThread() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    void enter() {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        ++depth_;
    }

    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // only touched by the holder
};

}  // namespace lumvex
