/*
 * Reserves zero-filled anonymous pages and lays an NV12 picture in them: luma first, the
 * interleaved chroma right after it.
 */
#include "platform/nv12_pixel_buffer.h"

#include <sys/mman.h>

#include <new>

namespace lumvex::platform {

// mmap refuses a length of zero, so an empty request still maps 64 bytes.
OwnedPages::OwnedPages(size_t size) : size_(size == 0 ? 64 : size) {
    void* memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(memory);
}

OwnedPages::~OwnedPages() { munmap(data_, size_); }

namespace {
size_t nv12Size(size_t width, size_t height) {
    // Rounds up to 64: width 1930 gives 1984, 1920 stays.
    const size_t stride = (width + 63) / 64 * 64;
    return stride * (height + (height + 1) / 2);
}
}  // namespace

OwnedNV12::OwnedNV12(size_t width, size_t height) : memory_(nv12Size(width, height)) {
    const size_t stride = (width + 63) / 64 * 64;
    planes_.base = {memory_.data(), memory_.data() + stride * height};
    planes_.bytesPerRow = {stride, stride};
    planes_.width = width;
    planes_.height = height;
}

}  // namespace lumvex::platform
