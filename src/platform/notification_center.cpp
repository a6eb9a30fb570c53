/*
 * Keeps observers in a map by token and calls those that match a posted notice and object. The map
 * has its own lock and each observer another, so post calls handlers with the map unlocked and
 * they may add or remove observers.
 */
#include "platform/notification_center.h"

#include <vector>

namespace lumvex::platform {

NotificationCenter::Token BasicNotificationCenter::addObserver(CaptureNotice notice,
                                                               const CaptureDevice* object,
                                                               std::function<void()> handler) {
    auto observer = std::make_shared<Observer>();
    observer->notice = notice;
    observer->object = object;
    observer->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    Token token = next_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void BasicNotificationCenter::removeObserver(Token token) {
    std::shared_ptr<Observer> observer;
    {
        std::lock_guard lock(mutex_);
        auto it = observers_.find(token);
        if (it == observers_.end()) return;
        // Keeps the observer alive past the erase, since its own lock is still to be taken below.
        observer = std::move(it->second);
        observers_.erase(it);
    }
    // Waits for a handler that runs on another thread; a handler on this thread (an observer
    // removing itself from inside its own call) re-enters the recursive lock.
    std::lock_guard calling(observer->calling);
    observer->removed = true;
}

void BasicNotificationCenter::post(CaptureNotice notice, const CaptureDevice* object) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(mutex_);
        for (auto& [token, observer] : observers_) {
            if (observer->notice == notice && observer->object == object) matching.push_back(observer);
        }
    }
    for (auto& observer : matching) {
        std::lock_guard calling(observer->calling);
        // The snapshot may hold an observer removed after it was taken; the flag, read under that
        // observer's lock, skips it.
        if (!observer->removed) observer->handler();
    }
}

}  // namespace lumvex::platform
