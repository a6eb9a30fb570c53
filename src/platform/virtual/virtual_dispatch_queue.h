// The virtual handset's serial queues are the adapters' shared serial dispatch queue.
#pragma once

#include "platform/serial_dispatch_queue.h"

namespace lumvex::platform::virtualhandset {

using VirtualDispatchQueue = SerialDispatchQueue;

}  // namespace lumvex::platform::virtualhandset
