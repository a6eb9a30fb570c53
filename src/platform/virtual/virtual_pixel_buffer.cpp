/*
 * Computes the plane sizes and padded row lengths that allocation and painting rely on, and adds
 * up a buffer's bytes from them, padding included.
 */
#include "platform/virtual/virtual_pixel_buffer.h"

namespace lumvex::platform::virtualhandset {
namespace {

constexpr size_t kRowAlignment = 64;

// Rounds up to the next multiple: 65 gives 128, while 64 and 0 stay as they are.
size_t padded(size_t bytes) { return (bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment; }

}  // namespace

PixelBufferLayout PixelBufferLayout::make(uint32_t pixelFormat, size_t width, size_t height) {
    PixelBufferLayout layout;
    layout.pixelFormat = pixelFormat;
    layout.width = width;
    layout.height = height;
    if (pixelFormat == kPixelFormatBGRA || pixelFormat == kPixelFormatRGBA) {
        layout.planeCount = 0;
        layout.planeWidth[0] = width;
        layout.planeHeight[0] = height;
        layout.bytesPerRow[0] = padded(width * 4);
        return layout;
    }
    // Every other format is laid out as 4:2:0. A 101x51 buffer gets 51x26 chroma pairs, and both
    // planes have 128-byte rows.
    layout.planeCount = 2;
    layout.planeWidth = {width, (width + 1) / 2};
    layout.planeHeight = {height, (height + 1) / 2};
    layout.bytesPerRow = {padded(width), padded(layout.planeWidth[1] * 2)};
    return layout;
}

size_t VirtualPixelBuffer::dataSize() const {
    size_t size = 0;
    for (size_t i = 0; i < layout_.allocationCount(); ++i) size += layout_.allocationSize(i);
    return size;
}

}  // namespace lumvex::platform::virtualhandset
