// A serial dispatch queue, shared by the adapters: one thread of its own, named after the label (cut to the
// 15 characters a thread name holds), running work items one at a time, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/camera_platform.h"

namespace lumvex::platform {

class SerialDispatchQueue final : public DispatchQueue {
public:
    // A work item that its owner keeps: queued without any allocation, for hand-offs from threads that
    // must not allocate (a real-time callback). run is called once per post: on the queue's thread
    // with cancelled false, or, when the queue ends before the item has started, with cancelled true
    // on the thread that ends the queue. The queue does not touch the task once run has been called.
    struct Task {
        void (*run)(Task* task, bool cancelled) = nullptr;
        Task* next = nullptr;
    };

    explicit SerialDispatchQueue(std::string label);
    // Items not yet started are dropped (a task is run cancelled). Waits for the running item, unless
    // the queue's last reference goes on the queue's own thread: the thread then ends on its own after
    // that item.
    ~SerialDispatchQueue() override;

    std::string label() const override { return label_; }
    void async(std::function<void()> work);
    // Queues a task that is not queued already; false, with the task untouched, once the queue has
    // ended. Allocates nothing and holds the queue's mutex only to link the task in.
    bool post(Task* task);
    // Takes the task out if it has not started. If it is being run (or run cancelled) it waits until
    // that call has returned, unless called from within that call. Once it returns the queue holds no
    // pointer to the task.
    void cancel(Task* task);
    // Work is about to come: the idle thread wakes now and watches for it, without sleeping, for
    // up to window, so that the item starts without a sleeping thread's wake-up delay.
    void prepareForWork(std::chrono::nanoseconds window);
    // True on the queue's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == threadID_; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable finished;  // a task's run has returned
        Task* head = nullptr;
        Task* tail = nullptr;
        Task* running = nullptr;     // on the queue's thread
        Task* cancelling = nullptr;  // run cancelled by the queue's end
        std::thread::id cancellingThread;
        bool closed = false;
        int finishWaiters = 0;  // threads waiting in cancel() for a run to return
        std::atomic<size_t> pending{0};  // items queued, readable without the mutex
        std::atomic<int64_t> watchUntil{0};  // steady-clock nanoseconds
        std::atomic<bool> closing{false};
        Task* popFront();
        // Whether the thread was told to watch for work and the window is still open; reads the
        // clock only while a window is set.
        bool watching() const;
        // Wakes the threads waiting in cancel(), if any; under the mutex.
        void notifyFinishedLocked();
    };
    static void run(const std::shared_ptr<State>& state, const std::string& name);

    const std::string label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
    std::thread::id threadID_;
};

}  // namespace lumvex::platform
