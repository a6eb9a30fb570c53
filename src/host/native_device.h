// The device contract that cameras and microphones fulfil; the common functions call only this.
#pragma once

#include <memory>
#include <string>

#include "host/atomic_shared.h"
#include "host/device_handler.h"
#include "host/object.h"
#include "host/stream_statistics.h"

namespace lumvex {

class LXNativeDevice : public Object {
public:
    using Object::Object;

    static bool acceptsKind(ObjectKind kind) {
        return kind == ObjectKind::CameraDevice || kind == ObjectKind::AudioDevice;
    }

    virtual void startRunning(DeviceHandlerRef handler) = 0;
    virtual void stopRunning() = 0;
    virtual std::string uniqueID() const = 0;
    virtual std::string name() const = 0;
    virtual int32_t flags() const = 0;
    virtual bool running() const = 0;
    virtual DisconnectHandlerRef disconnectHandler() const = 0;
    virtual void setDisconnectHandler(DisconnectHandlerRef handler) = 0;

    // The host is giving back its reference (it holds one per handle). A device whose deliveries
    // would otherwise go on reaching the host's handlers ends them here; the default keeps running
    // (a started microphone lives on until it is stopped).
    virtual void willReleaseHostReference() {}

    // The counts of the current session, or of the last one once it has ended; zeros before the
    // first start. Any thread.
    LXStreamStatistics streamStatistics() const {
        std::shared_ptr<StreamStatistics> current = streamStatistics_.load();
        return current ? current->snapshot() : LXStreamStatistics{};
    }

protected:
    // Every start begins the counts of a new session, from zero; the delivery path of that session
    // keeps the returned object and counts into it.
    std::shared_ptr<StreamStatistics> beginStreamStatistics() {
        auto statistics = std::make_shared<StreamStatistics>();
        streamStatistics_.store(statistics);
        return statistics;
    }

private:
    AtomicShared<StreamStatistics> streamStatistics_;
};

}  // namespace lumvex
