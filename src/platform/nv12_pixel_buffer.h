// An NV12 pixel buffer ("420f" full range or "420v" video range, as its producer states) over
// memory that something else owns, shared by the camera adapters: a stream buffer mapped from
// PipeWire or a V4L2 driver (zero copy), a pooled conversion buffer, or a photo's own copy. What
// keeps the memory alive is held for the buffer's life and let go with it (a stream buffer then goes
// back to its stream).
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "platform/camera_platform.h"

namespace lumvex::platform {

struct NV12Planes {
    std::array<uint8_t*, 2> base{};
    std::array<size_t, 2> bytesPerRow{};
    size_t width = 0;
    size_t height = 0;
    // What the producer says of the picture: its colour range as a pixel format code, and whether
    // its rows are stored bottom-up (a video transform with a flip).
    uint32_t pixelFormat = kPixelFormat420f;
    bool rowsBottomUp = false;
};

class NV12PixelBuffer final : public PixelBuffer {
public:
    NV12PixelBuffer(const NV12Planes& planes, std::shared_ptr<void> keep)
        : planes_(planes), keep_(std::move(keep)) {}

    void lockBaseAddress(uint32_t) override { locks_.fetch_add(1, std::memory_order_relaxed); }
    void unlockBaseAddress(uint32_t) override { locks_.fetch_sub(1, std::memory_order_relaxed); }
    bool isPlanar() const override { return true; }
    uint8_t* baseAddress() const override { return planes_.base[0]; }
    size_t dataSize() const override {
        return planes_.bytesPerRow[0] * planes_.height + planes_.bytesPerRow[1] * chromaHeight();
    }
    uint32_t pixelFormatType() const override { return planes_.pixelFormat; }
    size_t width() const override { return planes_.width; }
    size_t height() const override { return planes_.height; }
    size_t bytesPerRow() const override { return 0; }
    size_t planeCount() const override { return 2; }
    uint8_t* baseAddressOfPlane(size_t plane) const override { return plane < 2 ? planes_.base[plane] : nullptr; }
    size_t bytesPerRowOfPlane(size_t plane) const override { return plane < 2 ? planes_.bytesPerRow[plane] : 0; }
    size_t widthOfPlane(size_t plane) const override {
        return plane == 0 ? planes_.width : plane == 1 ? (planes_.width + 1) / 2 : 0;
    }
    size_t heightOfPlane(size_t plane) const override {
        return plane == 0 ? planes_.height : plane == 1 ? chromaHeight() : 0;
    }
    bool rowsBottomUp() const override { return planes_.rowsBottomUp; }

private:
    size_t chromaHeight() const { return (planes_.height + 1) / 2; }

    NV12Planes planes_;
    std::shared_ptr<void> keep_;
    std::atomic<int32_t> locks_{0};
};

// Anonymous pages of the adapter's own, unmapped when they go: frame-sized blocks from the heap stay
// with the process once freed (the allocator then serves big blocks from its heap), which made the
// process grow by a frame's size at each replug. Zero-filled when made.
class OwnedPages {
public:
    explicit OwnedPages(size_t size);
    ~OwnedPages();
    OwnedPages(const OwnedPages&) = delete;
    OwnedPages& operator=(const OwnedPages&) = delete;
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// NV12 memory of the adapter's own: rows padded to 64 bytes, one run of pages of its own for both
// planes.
class OwnedNV12 {
public:
    OwnedNV12(size_t width, size_t height);
    ~OwnedNV12() = default;
    OwnedNV12(const OwnedNV12&) = delete;
    OwnedNV12& operator=(const OwnedNV12&) = delete;
    const NV12Planes& planes() const { return planes_; }

private:
    OwnedPages memory_;
    NV12Planes planes_;
};

namespace pipewire {
using PipeWirePixelBuffer = NV12PixelBuffer;  // the name the PipeWire adapter's files know it by
}  // namespace pipewire

}  // namespace lumvex::platform
