#include "platform/nv12_pixel_buffer.h"

#include <cstdlib>
#include <new>

namespace lumvex::platform {

OwnedNV12::OwnedNV12(size_t width, size_t height) {
    const size_t stride = (width + 63) / 64 * 64;
    const size_t chromaRows = (height + 1) / 2;
    const size_t size = stride * (height + chromaRows);
    memory_ = static_cast<uint8_t*>(std::aligned_alloc(64, size == 0 ? 64 : size));
    if (memory_ == nullptr) throw std::bad_alloc();
    planes_.base = {memory_, memory_ + stride * height};
    planes_.bytesPerRow = {stride, stride};
    planes_.width = width;
    planes_.height = height;
}

OwnedNV12::~OwnedNV12() { std::free(memory_); }

}  // namespace lumvex::platform
