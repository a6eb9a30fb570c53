// Camera images to packed RGBA, and packed RGBA rows to a PNG file (libpng).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumvex::tools {

// Writes the picture as an 8-bit RGBA PNG. 0 when the file was written, else the errno of the
// failure (EIO when the system gave none).
int writePNG(const std::string& path, const uint8_t* rgba, int32_t width, int32_t height);

// Converts a "420f" camera image to packed RGBA turned by orientation (and flipped with mirror);
// false, with nothing converted, for any other format or an empty image.
bool convertImage(void* image, int32_t orientation, bool mirror, std::vector<uint8_t>* rgba, int32_t* width,
                  int32_t* height);

}  // namespace lumvex::tools
