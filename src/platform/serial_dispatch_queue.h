// A serial dispatch queue, shared by the adapters: one thread of its own, named after the label (cut to the
// 15 characters a thread name holds), running work items one at a time, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/camera_platform.h"

namespace lumvex::platform {

class SerialDispatchQueue final : public DispatchQueue {
public:
    explicit SerialDispatchQueue(std::string label);
    // Items not yet started are dropped. Waits for the running item, unless the queue's last
    // reference goes on the queue's own thread: the thread then ends on its own after that item.
    ~SerialDispatchQueue() override;

    std::string label() const override { return label_; }
    void async(std::function<void()> work);
    // Work is about to come: the idle thread wakes now and watches for it, without sleeping, for
    // up to window, so that the item starts without a sleeping thread's wake-up delay.
    void prepareForWork(std::chrono::nanoseconds window);
    // True on the queue's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == threadID_; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> items;
        bool closed = false;
        std::atomic<size_t> pending{0};  // items queued, readable without the mutex
        std::atomic<int64_t> watchUntil{0};  // steady-clock nanoseconds
        std::atomic<bool> closing{false};
    };
    static void run(const std::shared_ptr<State>& state, const std::string& name);

    const std::string label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
    std::thread::id threadID_;
};

}  // namespace lumvex::platform
