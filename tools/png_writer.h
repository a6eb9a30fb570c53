// Writes packed RGBA rows as a PNG file (libpng).
#pragma once

#include <cstdint>
#include <string>

namespace lumvex::tools {

// True when the file was written.
bool writePNG(const std::string& path, const uint8_t* rgba, int32_t width, int32_t height);

}  // namespace lumvex::tools
