#include "png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "lumvex.h"

namespace lumvex::tools {
namespace {

// libpng's own handlers print to standard error; the caller reports the failure instead.
[[noreturn]] void pngFailed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

}  // namespace

int writePNG(const std::string& path, const uint8_t* rgba, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return EINVAL;
    errno = 0;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return errno != 0 ? errno : EIO;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, pngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    int error = png != nullptr && info != nullptr ? 0 : ENOMEM;
    // Made before setjmp: a failure jumps out of libpng past any destructor after it.
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
        rows[static_cast<size_t>(y)] = const_cast<png_bytep>(rgba + static_cast<size_t>(y) * width * 4);
    }
    if (error == 0 && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
    } else if (error == 0) {
        // libpng gave up: a failed write of the stream leaves its reason in errno.
        error = errno != 0 ? errno : EIO;
    }
    png_destroy_write_struct(&png, &info);
    // The last buffered bytes reach the file here, so a full disk may only show now.
    errno = 0;
    if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    return error;
}

bool convertImage(void* image, int32_t orientation, bool flip, std::vector<uint8_t>* rgba, int32_t* width,
                  int32_t* height) {
    const int32_t format = LXCameraImageFormat(image);
    const int32_t w = LXCameraImageWidth(image), h = LXCameraImageHeight(image);
    if ((format != LXImageFormatYCbCr420 && format != LXImageFormatYCbCr420VideoRange) || w <= 0 || h <= 0) {
        return false;
    }
    uint8_t* planes[2] = {LXCameraImagePlaneData(image, 0), LXCameraImagePlaneData(image, 1)};
    int32_t strides[2] = {LXCameraImagePlaneRowStride(image, 0), LXCameraImagePlaneRowStride(image, 1)};
    rgba->resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    *width = *height = 0;
    const bool mirror = LXCameraImageVerticallyMirrored(image) != flip;
    LXPixelBufferOutputConvert(planes, 2, format, w, h, strides, 0, orientation, mirror, nullptr, rgba->data(), width,
                               height);
    return *width > 0 && *height > 0;
}

}  // namespace lumvex::tools
