// Camera images to packed RGBA, and packed RGBA rows to a PNG file (libpng).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumvex::tools {

// Writes the picture as an 8-bit RGBA PNG. 0 when the file was written, else the errno of the
// failure (EIO when the system gave none).
int writePNG(const std::string& path, const uint8_t* rgba, int32_t width, int32_t height);

// Converts a "420f" or "420v" camera image to packed RGBA, upright (the image's own mirror flag is
// passed on, so bottom-up rows come out top-down), flipped top to bottom once more when flip is
// set, then turned by orientation; false, with nothing converted, for any other format or an
// empty image.
bool convertImage(void* image, int32_t orientation, bool flip, std::vector<uint8_t>* rgba, int32_t* width,
                  int32_t* height);

}  // namespace lumvex::tools
