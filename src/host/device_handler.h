// Device handlers: the callback objects that a device stores and calls, built at the boundary from
// a host's C function pointer and context.
#pragma once

#include <memory>

#include "host/object.h"
#include "lumvex.h"

namespace lumvex {

// Delivers an object (image, audio buffer) to a host's LXSampleBufferHandler.
class DeviceHandler {
public:
    enum class Ownership {
        Borrowed,   // the host borrows the object for the call (preview images, audio buffers)
        HandedOver  // the host owns one reference from then on (photos)
    };

    DeviceHandler(LXSampleBufferHandler function, void* context, Ownership ownership)
        : function_(function), context_(context), ownership_(ownership) {}

    void operator()(Object* object) const {
        Ref<Object> held = Ref<Object>::retain(object);
        if (ownership_ == Ownership::HandedOver && object != nullptr) object->retain();
        if (function_ != nullptr) function_(context_, object);
    }

private:
    LXSampleBufferHandler function_;
    void* context_;
    Ownership ownership_;
};

// Tells a host's LXDisconnectHandler that a device went away.
class DisconnectHandler {
public:
    DisconnectHandler(LXDisconnectHandler function, void* context)
        : function_(function), context_(context) {}

    void operator()(Object* device) const {
        Ref<Object> held = Ref<Object>::retain(device);
        if (function_ != nullptr) function_(context_, device);
    }

private:
    LXDisconnectHandler function_;
    void* context_;
};

using DeviceHandlerRef = std::shared_ptr<const DeviceHandler>;
using DisconnectHandlerRef = std::shared_ptr<const DisconnectHandler>;

}  // namespace lumvex
