// The host's choice of where log lines go.
#include "lumvex.h"
#include "platform/log.h"

extern "C" LUMVEX_API void LXSetLogHandler(LXLogHandler handler, void* context) {
    lumvex::setLogHandler(handler, context);
}
