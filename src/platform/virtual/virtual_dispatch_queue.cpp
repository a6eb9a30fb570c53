/*
 * Runs work items one at a time, in the order they were added, on the queue's own thread; closing
 * the queue drops the items that have not started.
 */
#include "platform/virtual/virtual_dispatch_queue.h"

#include <pthread.h>

namespace lumvex::platform::virtualhandset {

VirtualDispatchQueue::VirtualDispatchQueue(std::string label) : label_(std::move(label)) {
    // Linux allows thread names of 15 characters plus the terminator and rejects longer ones.
    thread_ = std::thread(run, state_, label_.substr(0, 15));
    threadID_ = thread_.get_id();
}

VirtualDispatchQueue::~VirtualDispatchQueue() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->items);
    }
    state_->wake.notify_one();
    // Destroyed outside the lock, since an item's captures may run destructors that call async.
    dropped.clear();
    // The last reference may go inside a work item. A thread cannot join itself, so it is detached
    // and finishes on its own pointer to the state.
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void VirtualDispatchQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        state_->items.push_back(std::move(work));
    }
    state_->wake.notify_one();
}

void VirtualDispatchQueue::run(const std::shared_ptr<State>& state, const std::string& name) {
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->closed || !state->items.empty(); });
        if (state->closed) return;
        std::function<void()> work = std::move(state->items.front());
        state->items.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // whatever the item holds goes before the next one starts
        lock.lock();
    }
}

}  // namespace lumvex::platform::virtualhandset
