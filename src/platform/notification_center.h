// The notification centre that adapters post capture-device notices through. An observer's
// handler never runs after removeObserver has returned on another thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/camera_platform.h"

namespace lumvex::platform {

class BasicNotificationCenter final : public NotificationCenter {
public:
    Token addObserver(CaptureNotice notice, const CaptureDevice* object,
                      std::function<void()> handler) override;
    void removeObserver(Token token) override;

    // Calls, on this thread, every observer registered for the notice about that device object.
    void post(CaptureNotice notice, const CaptureDevice* object);

private:
    struct Observer {
        CaptureNotice notice;
        const CaptureDevice* object;
        std::function<void()> handler;
        std::recursive_mutex calling;  // held while the handler runs
        bool removed = false;
    };
    std::mutex mutex_;
    Token next_ = 1;
    std::map<Token, std::shared_ptr<Observer>> observers_;
};

}  // namespace lumvex::platform
