#include "platform/device_changes.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace lumvex::platform {
namespace {

// Delivers queued changes on a thread of its own ("Lumvex Device Changes"), made when the first
// handler is set and kept for the process. It sleeps on a condition variable with no timeout: while
// nothing changes, nothing wakes it.
class DeviceChangeCenter {
public:
    void post(DeviceChange change) {
        {
            std::lock_guard lock(mutex_);
            if (handler_ == nullptr) return;
            queue_.push_back(static_cast<int32_t>(change));
        }
        wake_.notify_one();
    }

    void set(DeviceChangeHandler handler, void* context) {
        std::unique_lock lock(mutex_);
        if (handler_ != handler || context_ != context) queue_.clear();
        handler_ = handler;
        context_ = context;
        if (handler != nullptr && !started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        // Waits for a call of the previous handler to end, unless this is that call.
        if (std::this_thread::get_id() != deliveryThread_) idle_.wait(lock, [this] { return !calling_; });
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "Lumvex Changes");
        std::unique_lock lock(mutex_);
        deliveryThread_ = std::this_thread::get_id();
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            const int32_t change = queue_.front();
            queue_.pop_front();
            DeviceChangeHandler handler = handler_;
            void* context = context_;
            if (handler == nullptr) continue;
            // Marked before the lock is let go, so that a clearing call that follows waits for it.
            calling_ = true;
            lock.unlock();
            handler(context, change);
            lock.lock();
            calling_ = false;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // a change was queued
    std::condition_variable idle_;  // a handler call ended
    std::deque<int32_t> queue_;
    DeviceChangeHandler handler_ = nullptr;
    void* context_ = nullptr;
    bool started_ = false;
    bool calling_ = false;            // a handler runs on the delivery thread
    std::thread::id deliveryThread_;  // under mutex_
};

DeviceChangeCenter& center() {
    static auto* const instance = new DeviceChangeCenter();  // its thread lives for the process
    return *instance;
}

}  // namespace

void postDeviceChange(DeviceChange change) { center().post(change); }

void setDeviceChangeHandler(DeviceChangeHandler handler, void* context) { center().set(handler, context); }

}  // namespace lumvex::platform
