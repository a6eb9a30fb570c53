// The common device functions: each checks its arguments, holds a reference to the device for the
// length of the call and forwards to the device contract.
#include <memory>

#include "host/native_device.h"
#include "host/strings.h"
#include "lumvex.h"

using namespace lumvex;

extern "C" {

const double LumvexVersionNumber = 1.0;
const unsigned char LumvexVersionString[] = "@(#)PROGRAM:Lumvex  PROJECT:Lumvex-1\n";

// Gives back the host's own reference, so unlike the calls below it takes none for itself. Casting
// to Object accepts every kind, which lets images and audio buffers be released here too.
LUMVEX_API LXStatus LXReleaseMediaDevice(void* handle) {
    Object* object = handleCast<Object>(handle);
    if (object == nullptr) return LXStatusInvalidArgument;
    // Must come before release(), which may destroy the object. For an image or audio buffer this
    // cast gives null and the step is skipped.
    if (LXNativeDevice* device = handleCast<LXNativeDevice>(handle)) device->willReleaseHostReference();
    object->release();
    return LXStatusOk;
}

LUMVEX_API LXStatus LXMediaDeviceGetUniqueID(void* device, char* destination) {
    Ref<LXNativeDevice> held = handleRef<LXNativeDevice>(device);
    if (!held || destination == nullptr) return LXStatusInvalidArgument;
    // The destination must have room for LXMediaDeviceStringSize bytes, since its real size cannot
    // be checked. A longer text is cut and still reports LXStatusOk.
    copyTextToDestination(held->uniqueID(), destination, LXMediaDeviceStringSize);
    return LXStatusOk;
}

LUMVEX_API LXStatus LXMediaDeviceGetName(void* device, char* destination) {
    Ref<LXNativeDevice> held = handleRef<LXNativeDevice>(device);
    if (!held || destination == nullptr) return LXStatusInvalidArgument;
    copyTextToDestination(held->name(), destination, LXMediaDeviceStringSize);
    return LXStatusOk;
}

LUMVEX_API LXMediaDeviceFlags LXMediaDeviceGetFlags(void* device) {
    Ref<LXNativeDevice> held = handleRef<LXNativeDevice>(device);
    return held ? held->flags() : 0;
}

LUMVEX_API bool LXMediaDeviceIsRunning(void* device) {
    Ref<LXNativeDevice> held = handleRef<LXNativeDevice>(device);
    return held ? held->running() : false;
}

LUMVEX_API LXStatus LXMediaDeviceStartRunning(void* device, LXSampleBufferHandler handler,
                                              void* context) {
    Ref<LXNativeDevice> held = handleRef<LXNativeDevice>(device);
    if (!held || handler == nullptr) return LXStatusInvalidArgument;
    // Borrowed means the handler call adds no reference for the host to release. startRunning
    // returns nothing, so LXStatusOk only says the arguments were accepted: a microphone whose
    // engine fails to start logs the error and still gives LXStatusOk here.
    held->startRunning(
        std::make_shared<const DeviceHandler>(handler, context, DeviceHandler::Ownership::Borrowed));
    return LXStatusOk;
}

LUMVEX_API LXStatus LXMediaDeviceStopRunning(void* device) {
    Ref<LXNativeDevice> held = handleRef<LXNativeDevice>(device);
    if (!held) return LXStatusInvalidArgument;
    held->stopRunning();
    return LXStatusOk;
}

LUMVEX_API LXStatus LXMediaDeviceSetDisconnectHandler(void* device, LXDisconnectHandler handler,
                                                      void* context) {
    Ref<LXNativeDevice> held = handleRef<LXNativeDevice>(device);
    if (!held) return LXStatusInvalidArgument;
    // Null is accepted here, unlike in a start: it passes on an empty reference, which a
    // microphone losing its input checks for and skips.
    held->setDisconnectHandler(handler == nullptr
                                   ? nullptr
                                   : std::make_shared<const DisconnectHandler>(handler, context));
    return LXStatusOk;
}

LUMVEX_API bool LXMediaDeviceGetStreamStatistics(void* device, LXStreamStatistics* statistics) {
    Ref<LXNativeDevice> held = handleRef<LXNativeDevice>(device);
    // False means a bad argument, and the destination is left untouched. A device that was never
    // started gives true with all counts zero.
    if (!held || statistics == nullptr) return false;
    *statistics = held->streamStatistics();
    return true;
}

}  // extern "C"
