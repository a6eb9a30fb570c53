// Finding a discovered device by its identifier (the ids that 'lumvex devices' lists).
#pragma once

#include <string>

namespace lumvex::tools {

// The discovered camera (or microphone) with the identifier; the caller owns the returned handle.
// Null when there is none, after telling the user so on standard error (command names the caller).
void* findCamera(const char* command, const std::string& id);
void* findMicrophone(const char* command, const std::string& id);

}  // namespace lumvex::tools
