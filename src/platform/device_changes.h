// Device-change notices: the one hook through which every adapter says that its set of cameras or
// microphones, or its default camera or microphone, changed. The boundary hands them to the host's
// handler (LXSetDeviceChangeHandler).
//
// For an adapter (the virtual handset, PipeWire, and the V4L2 and ALSA adapters):
//   - call postDeviceChange(change) whenever a camera or microphone appears or goes away (whether or
//     not anything here holds it) and whenever the default of a kind changes; once per change, in
//     the order the changes happened;
//   - it may be called from any thread, with any lock of the adapter's held, and from real-time
//     threads' neighbours such as a loop's thread: it only queues the code and returns (it takes one
//     short mutex and never runs the host's code);
//   - a change the adapter cannot tell apart (a rescan that found something different) is posted
//     as the kind's list change; the host rediscovers and sees what is new.
// Nothing is posted while no handler is set: a post then costs one mutex and wakes no thread.
#pragma once

#include <cstdint>

namespace lumvex::platform {

enum class DeviceChange : int32_t {
    Cameras = 1,
    Microphones = 2,
    DefaultCamera = 3,
    DefaultMicrophone = 4,
};

// Queues the change for the host's handler; any thread, returns at once.
void postDeviceChange(DeviceChange change);

// The boundary's side. Sets the handler (null clears it). Once a clearing or replacing call has
// returned, the previous handler is not running and is never called again, except when the call is
// made from inside that handler, which then finishes its own call. Changes queued for the previous
// handler and not yet delivered are dropped when the handler is cleared.
using DeviceChangeHandler = void (*)(void* context, int32_t change);
void setDeviceChangeHandler(DeviceChangeHandler handler, void* context);

}  // namespace lumvex::platform
