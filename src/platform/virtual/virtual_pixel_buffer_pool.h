// A session's pool of pixel buffers: allocated once when the session starts, lent out for each
// frame and taken back when the frame's last holder lets go, so that streaming allocates no pixel
// memory once it runs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/virtual/virtual_pixel_buffer.h"

namespace lumvex::platform::virtualhandset {

class VirtualPixelBufferPool {
public:
    // Allocates count buffers of the layout; onAllocation is told of every allocation made.
    VirtualPixelBufferPool(const PixelBufferLayout& layout, size_t count,
                           const std::function<void()>& onAllocation);
    ~VirtualPixelBufferPool();
    VirtualPixelBufferPool(const VirtualPixelBufferPool&) = delete;
    VirtualPixelBufferPool& operator=(const VirtualPixelBufferPool&) = delete;

    // A free buffer, or null when every buffer is lent out. The buffer goes back to the pool when
    // its last reference goes; after the pool has gone, its memory is freed instead.
    std::shared_ptr<VirtualPixelBuffer> get();

    const PixelBufferLayout& layout() const { return layout_; }
    size_t capacity() const { return capacity_; }

private:
    using Memory = std::array<uint8_t*, 2>;
    struct Shelf {
        std::mutex mutex;
        std::vector<Memory> free;
        bool closed = false;
    };
    static void freeMemory(const Memory& memory);

    PixelBufferLayout layout_;
    size_t capacity_;
    std::shared_ptr<Shelf> shelf_ = std::make_shared<Shelf>();
};

}  // namespace lumvex::platform::virtualhandset
