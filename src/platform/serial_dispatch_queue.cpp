/*
 * Runs posted tasks one after another on a worker thread, taking them from a linked list threaded
 * through the tasks themselves. Posting links a task at the tail under the mutex and signals wake;
 * the worker unlinks the head, records it as running and calls it with the mutex released, so a
 * task may itself post or cancel. The thread keeps its own reference to the shared State, which
 * therefore outlives the queue object when the destructor has to detach. cancel() waits on the
 * running and cancelling pointers to learn when a call has returned.
 */
#include "platform/serial_dispatch_queue.h"

#include <pthread.h>

#include <sched.h>

namespace lumvex::platform {
namespace {

// A function item: the queue's own task, made and freed per item.
struct FunctionTask final : SerialDispatchQueue::Task {
    // Deletes itself on both paths, so a cancelled item still frees its closure without calling
    // it.
    explicit FunctionTask(std::function<void()> w) : work(std::move(w)) {
        run = [](Task* task, bool cancelled) {
            auto* self = static_cast<FunctionTask*>(task);
            if (!cancelled) self->work();
            // Whatever the item holds goes before the next one starts.
            delete self;
        };
    }
    std::function<void()> work;
};

int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The caller holds the mutex. Clearing tail with the last item matters: post() would otherwise
// link the next task behind one already gone.
SerialDispatchQueue::Task* SerialDispatchQueue::State::popFront() {
    Task* task = head;
    if (task == nullptr) return nullptr;
    head = task->next;
    if (head == nullptr) tail = nullptr;
    task->next = nullptr;
    pending.fetch_sub(1, std::memory_order_relaxed);
    return task;
}

bool SerialDispatchQueue::State::watching() const {
    const int64_t until = watchUntil.load(std::memory_order_relaxed);
    return until != 0 && until > steadyNanoseconds();
}

void SerialDispatchQueue::State::notifyFinishedLocked() {
    if (finishWaiters > 0) finished.notify_all();
}

SerialDispatchQueue::SerialDispatchQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread(run, state_, label_.substr(0, 15));
    threadID_ = thread_.get_id();
}

SerialDispatchQueue::~SerialDispatchQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        // Repeats closed as an atomic for the watch loop, which runs without the mutex.
        state_->closing.store(true);
    }
    state_->wake.notify_one();
    // Items not started are run cancelled, one at a time, each visible to cancel() while it runs.
    for (;;) {
        // The worker returns on closed without popping, and post() now refuses, so the list only
        // shrinks here.
        Task* task = nullptr;
        {
            std::lock_guard lock(state_->mutex);
            task = state_->popFront();
            if (task == nullptr) break;
            state_->cancelling = task;
            state_->cancellingThread = std::this_thread::get_id();
        }
        task->run(task, true);
        std::lock_guard lock(state_->mutex);
        state_->cancelling = nullptr;
        state_->notifyFinishedLocked();
    }
    // A thread cannot join itself. Detached, it finishes its item, sees closed and returns.
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialDispatchQueue::async(std::function<void()> work) {
    auto* task = new FunctionTask(std::move(work));
    // A refused task was never linked, so it is still owned here.
    if (!post(task)) delete task;
}

bool SerialDispatchQueue::post(Task* task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
        task->next = nullptr;
        if (state_->tail != nullptr) {
            state_->tail->next = task;
        } else {
            state_->head = task;
        }
        state_->tail = task;
        state_->pending.fetch_add(1, std::memory_order_release);
    }
    state_->wake.notify_one();
    return true;
}

void SerialDispatchQueue::cancel(Task* task) {
    std::unique_lock lock(state_->mutex);
    Task* previous = nullptr;
    for (Task* t = state_->head; t != nullptr; previous = t, t = t->next) {
        if (t != task) continue;
        (previous != nullptr ? previous->next : state_->head) = t->next;
        // With A, B, C queued, cancelling C leaves previous at B, which becomes the tail.
        if (state_->tail == t) state_->tail = previous;
        t->next = nullptr;
        state_->pending.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    const std::thread::id self = std::this_thread::get_id();
    ++state_->finishWaiters;
    // Not in the list: the task is running, being run cancelled, or finished. In the last case the
    // condition holds at once.
    state_->finished.wait(lock, [&] {
        const bool runningElsewhere = state_->running == task && self != threadID_;
        const bool cancellingElsewhere = state_->cancelling == task && self != state_->cancellingThread;
        return !runningElsewhere && !cancellingElsewhere;
    });
    --state_->finishWaiters;
}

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
        state->wake.wait(lock, [&] { return state->closed || state->head != nullptr || state->watching(); });
        if (state->closed) return;
        if (state->head == nullptr) {
            // Told that work is coming: watch for it without sleeping, within the window.
            lock.unlock();
            while (state->pending.load(std::memory_order_acquire) == 0 && !state->closing.load() && state->watching()) {
                // Yielding, not spinning: the thread that brings the work may share this CPU.
                sched_yield();
            }
            lock.lock();
            // Ends the window, whether work came or time ran out; otherwise an idle thread would
            // keep watching.
            state->watchUntil.store(0, std::memory_order_relaxed);
            continue;
        }
        Task* task = state->popFront();
        // Set under the same lock as the pop, so cancel() finds the task either queued or running,
        // with no gap between.
        state->running = task;
        lock.unlock();
        task->run(task, false);
        lock.lock();
        // The task may have freed itself by now; only the pointer is cleared.
        state->running = nullptr;
        state->notifyFinishedLocked();
    }
}

}  // namespace lumvex::platform
