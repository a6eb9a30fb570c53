// Memory for the sample objects of one stream, shared by the adapters.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace lumvex::platform {

// Memory for the samples of one stream, reused frame after frame so that delivering a frame
// allocates nothing; a sample that finds every block taken (an image held somewhere for long) gets
// memory of its own. Blocks are taken and given back from any thread.
class SampleMemory {
public:
    static constexpr size_t kBlocks = 8;
    static constexpr size_t kBlockSize = 512;

    void* take(size_t size) {
        if (size <= kBlockSize) {
            for (size_t i = 0; i < kBlocks; ++i) {
                if (!used_[i].exchange(true, std::memory_order_acquire)) return blocks_[i].data();
            }
        }
        return ::operator new(size);
    }
    void give(void* p) {
        for (size_t i = 0; i < kBlocks; ++i) {
            if (p == blocks_[i].data()) {
                used_[i].store(false, std::memory_order_release);
                return;
            }
        }
        ::operator delete(p);
    }

private:
    struct alignas(64) Block : std::array<unsigned char, kBlockSize> {};
    std::array<Block, kBlocks> blocks_{};
    std::array<std::atomic<bool>, kBlocks> used_{};
};

// The allocator that std::allocate_shared takes to put a sample (and its count) in SampleMemory.
template <typename T>
struct SampleAllocator {
    using value_type = T;
    explicit SampleAllocator(std::shared_ptr<SampleMemory> m) : memory(std::move(m)) {}
    template <typename U>
    SampleAllocator(const SampleAllocator<U>& other) : memory(other.memory) {}
    T* allocate(size_t n) { return static_cast<T*>(memory->take(n * sizeof(T))); }
    void deallocate(T* p, size_t) { memory->give(p); }
    template <typename U>
    bool operator==(const SampleAllocator<U>& other) const { return memory == other.memory; }
    template <typename U>
    bool operator!=(const SampleAllocator<U>& other) const { return memory != other.memory; }
    std::shared_ptr<SampleMemory> memory;
};

}  // namespace lumvex::platform
