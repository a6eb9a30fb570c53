#include "platform/pipewire/pipewire_pixel_buffer.h"

#include <sys/mman.h>

#include <new>

namespace lumvex::platform::pipewire {

OwnedNV12::OwnedNV12(size_t width, size_t height) {
    const size_t stride = (width + 63) / 64 * 64;
    const size_t chromaRows = (height + 1) / 2;
    const size_t size = stride * (height + chromaRows);
    // Pages of its own, given back to the system when the buffer goes: frame-sized blocks from the
    // heap stay with the process after they are freed (the allocator then serves big blocks from
    // its heap), which made the process grow by a frame's size at each replug.
    size_ = size == 0 ? 64 : size;
    void* memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    memory_ = static_cast<uint8_t*>(memory);
    planes_.base = {memory_, memory_ + stride * height};
    planes_.bytesPerRow = {stride, stride};
    planes_.width = width;
    planes_.height = height;
}

OwnedNV12::~OwnedNV12() { munmap(memory_, size_); }

}  // namespace lumvex::platform::pipewire
