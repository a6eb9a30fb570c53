/*
 * Runs queued closures one at a time on a dedicated thread. The queue object and the thread share
 * a State through a shared_ptr, so the thread can finish its last item after the queue object is
 * gone. Callers change the item list under the mutex and then signal wake; the atomics repeat
 * enough of that state for the thread to watch for work without holding the lock.
 */
#include "platform/serial_dispatch_queue.h"

#include <pthread.h>

#include <sched.h>

namespace lumvex::platform {

SerialDispatchQueue::SerialDispatchQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread(run, state_, label_.substr(0, 15));
    threadID_ = thread_.get_id();
}

SerialDispatchQueue::~SerialDispatchQueue() {
    // Filled by swapping under the mutex and emptied after it is released: the closures' captures
    // may run destructors of any kind, which must not find the mutex held.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->closing.store(true);
        dropped.swap(state_->items);
        state_->pending.store(0);
    }
    state_->wake.notify_one();
    dropped.clear();
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialDispatchQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        state_->items.push_back(std::move(work));
        state_->pending.fetch_add(1, std::memory_order_release);
    }
    state_->wake.notify_one();
}

namespace {
int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void SerialDispatchQueue::prepareForWork(std::chrono::nanoseconds window) {
    {
        std::lock_guard lock(state_->mutex);
        state_->watchUntil.store(steadyNanoseconds() + window.count(), std::memory_order_relaxed);
    }
    state_->wake.notify_one();
}

void SerialDispatchQueue::run(const std::shared_ptr<State>& state, const std::string& name) {
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] {
            return state->closed || !state->items.empty() ||
                   state->watchUntil.load(std::memory_order_relaxed) > steadyNanoseconds();
        });
        if (state->closed) return;
        if (state->items.empty()) {
            // Told that work is coming: watch for it without sleeping, within the window.
            lock.unlock();
            while (state->pending.load(std::memory_order_acquire) == 0 && !state->closing.load() &&
                   state->watchUntil.load(std::memory_order_relaxed) > steadyNanoseconds()) {
                // Yielding, not spinning: the thread that brings the work may share this CPU.
                sched_yield();
            }
            lock.lock();
            // Ends the watch: the next wait returns at once if an item came and sleeps if none
            // did.
            state->watchUntil.store(0, std::memory_order_relaxed);
            continue;
        }
        std::function<void()> work = std::move(state->items.front());
        state->items.pop_front();
        state->pending.fetch_sub(1, std::memory_order_relaxed);
        // Unlocked while the item runs, so that the item can call async() on its own queue.
        lock.unlock();
        work();
        work = nullptr;  // whatever the item holds goes before the next one starts
        lock.lock();
    }
}

}  // namespace lumvex::platform
