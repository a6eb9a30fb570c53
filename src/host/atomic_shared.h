// A shared reference whose reads and writes are atomic with respect to each other: a reader gets
// either the old or the new object, never a torn one, and keeps it alive while it holds the copy.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace lumvex {

template <typename T>
class AtomicShared {
public:
    AtomicShared() = default;
    explicit AtomicShared(std::shared_ptr<T> value) : value_(std::move(value)) {}

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(std::shared_ptr<T> value) {
        std::shared_ptr<T> old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(value_, std::move(value));
        }
        // The old object is released outside the lock: its teardown may take other locks.
    }
    std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(value));
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace lumvex
