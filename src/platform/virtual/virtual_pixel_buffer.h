// A pixel buffer of the virtual handset: one allocation per plane, rows padded to 64 bytes, memory
// that a pool lends out and takes back when the last holder lets go.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/camera_platform.h"

namespace lumvex::platform::virtualhandset {

// The layout of a buffer: what a pool makes and what the painter fills.
struct PixelBufferLayout {
    uint32_t pixelFormat = kPixelFormat420f;
    size_t width = 0;
    size_t height = 0;
    size_t planeCount = 0;  // 0 for an interleaved ("BGRA") buffer, 2 for the 4:2:0 layouts
    // Rows stored bottom-up, as a handset's back sensor delivers them: set for every camera that
    // is not front-facing.
    bool rowsBottomUp = false;
    // Per allocation: plane 0 and 1 of a 4:2:0 buffer, or the single plane of an interleaved one.
    std::array<size_t, 2> planeWidth{};      // samples per row (Cb, Cr pairs for plane 1)
    std::array<size_t, 2> planeHeight{};
    std::array<size_t, 2> bytesPerRow{};
    size_t allocationCount() const { return planeCount == 0 ? 1 : planeCount; }
    size_t allocationSize(size_t index) const { return bytesPerRow[index] * planeHeight[index]; }

    // Rows of every plane padded to a multiple of 64 bytes; odd sizes round the chroma plane up.
    static PixelBufferLayout make(uint32_t pixelFormat, size_t width, size_t height);
};

class VirtualPixelBuffer final : public PixelBuffer {
public:
    VirtualPixelBuffer(const PixelBufferLayout& layout, std::array<uint8_t*, 2> memory)
        : layout_(layout), memory_(memory) {}

    void lockBaseAddress(uint32_t) override { locks_.fetch_add(1, std::memory_order_relaxed); }
    void unlockBaseAddress(uint32_t) override { locks_.fetch_sub(1, std::memory_order_relaxed); }
    bool isPlanar() const override { return layout_.planeCount > 0; }
    uint8_t* baseAddress() const override { return memory_[0]; }
    size_t dataSize() const override;
    uint32_t pixelFormatType() const override { return layout_.pixelFormat; }
    size_t width() const override { return layout_.width; }
    size_t height() const override { return layout_.height; }
    size_t bytesPerRow() const override { return isPlanar() ? 0 : layout_.bytesPerRow[0]; }
    size_t planeCount() const override { return layout_.planeCount; }
    uint8_t* baseAddressOfPlane(size_t plane) const override { return plane < planeCount() ? memory_[plane] : nullptr; }
    size_t bytesPerRowOfPlane(size_t plane) const override {
        return plane < planeCount() ? layout_.bytesPerRow[plane] : 0;
    }
    size_t widthOfPlane(size_t plane) const override { return plane < planeCount() ? layout_.planeWidth[plane] : 0; }
    size_t heightOfPlane(size_t plane) const override { return plane < planeCount() ? layout_.planeHeight[plane] : 0; }
    bool rowsBottomUp() const override { return layout_.rowsBottomUp; }

    const PixelBufferLayout& layout() const { return layout_; }
    uint8_t* allocation(size_t index) const { return memory_[index]; }
    // Balance of lock and unlock calls; 0 when nobody has it locked.
    int32_t lockCount() const { return locks_.load(std::memory_order_relaxed); }

private:
    PixelBufferLayout layout_;
    std::array<uint8_t*, 2> memory_;
    std::atomic<int32_t> locks_{0};
};

}  // namespace lumvex::platform::virtualhandset
