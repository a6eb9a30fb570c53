/*
 * Lends out pixel memory that is allocated up front in the constructor. Free memory sits on a
 * shelf that the pool shares with the deleter of each lent buffer, so a buffer may outlive the
 * pool. Whether the shelf is closed decides if returned memory is kept or freed.
 */
#include "platform/virtual/virtual_pixel_buffer_pool.h"

#include <cstdlib>
#include <algorithm>

namespace lumvex::platform::virtualhandset {

VirtualPixelBufferPool::VirtualPixelBufferPool(const PixelBufferLayout& layout, size_t count,
                                               const std::function<void()>& onAllocation)
    : layout_(layout), capacity_(count) {
    for (size_t i = 0; i < count; ++i) {
        // Zeroed so that a missing second plane or a failed allocation stays null, which std::free
        // accepts.
        Memory memory{};
        bool complete = true;
        // Padded rows make each size a multiple of 64, as aligned_alloc expects; an empty plane
        // still asks for 64 bytes.
        for (size_t a = 0; a < layout.allocationCount(); ++a) {
            // Luma and chroma live in separate allocations, each aligned like its rows.
            memory[a] = static_cast<uint8_t*>(std::aligned_alloc(64, std::max<size_t>(64, layout.allocationSize(a))));
            if (memory[a] == nullptr) complete = false;
            else if (onAllocation) onAllocation();
        }
        // Out of memory: the pool is smaller, and frames are dropped when it runs dry.
        if (!complete) {
            freeMemory(memory);
            continue;
        }
        shelf_->free.push_back(memory);
    }
    capacity_ = shelf_->free.size();
}

VirtualPixelBufferPool::~VirtualPixelBufferPool() {
    std::vector<Memory> free;
    {
        std::lock_guard lock(shelf_->mutex);
        shelf_->closed = true;
        // Emptied in the same locked step that closes the shelf, so memory returned later is freed
        // by its deleter.
        free.swap(shelf_->free);
    }
    for (const Memory& memory : free) freeMemory(memory);
}

void VirtualPixelBufferPool::freeMemory(const Memory& memory) {
    std::free(memory[0]);
    std::free(memory[1]);
}

std::shared_ptr<VirtualPixelBuffer> VirtualPixelBufferPool::get() {
    Memory memory;
    {
        std::lock_guard lock(shelf_->mutex);
        if (shelf_->free.empty()) return nullptr;
        memory = shelf_->free.back();
        shelf_->free.pop_back();
    }
    std::shared_ptr<Shelf> shelf = shelf_;
    return std::shared_ptr<VirtualPixelBuffer>(new VirtualPixelBuffer(layout_, memory),
                                               [shelf](VirtualPixelBuffer* buffer) {
        // The addresses are copied first because the delete ends the buffer object, though not its
        // pixel memory.
        Memory returned{buffer->allocation(0), buffer->allocation(1)};
        delete buffer;
        {
            std::lock_guard lock(shelf->mutex);
            if (!shelf->closed) {
                shelf->free.push_back(returned);
                return;
            }
        }
        freeMemory(returned);
    });
}

}  // namespace lumvex::platform::virtualhandset
