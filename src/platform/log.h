// The log sink: every progress and failure line of the library goes through here, from every
// layer (the boundary, the device logic and the adapters); the host chooses where lines go through
// LXSetLogHandler.
#pragma once

#include <string>

#include "lumvex.h"

namespace lumvex {

// Writes one line ("Lumvex: ..." or "Lumvex Error: ...") to the host's log handler, or to
// standard error when the host has set none.
void logLine(const std::string& line);

// printf-style formatting of a log line; a device is named with "%s" and its uniqueID.
[[gnu::format(printf, 1, 2)]] void logFormat(const char* format, ...);

// Hands later lines to handler(context, line); null: standard error.
void setLogHandler(LXLogHandler handler, void* context);

}  // namespace lumvex
