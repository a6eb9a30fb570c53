// The picture that virtual cameras show (lumvex_virtual.h documents it for hosts): seven colour
// bars, a grey bar that moves with the frame index, a black orientation marker in the top-left
// corner, and the frame index in the first two rows.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/virtual/virtual_pixel_buffer.h"

namespace lumvex::platform::virtualhandset {

class VirtualTestPattern {
public:
    explicit VirtualTestPattern(const PixelBufferLayout& layout);
    // Paints frame frameIndex into the buffer, which must have the pattern's layout.
    void paint(VirtualPixelBuffer& buffer, uint64_t frameIndex) const;

    // Geometry, shared with the documentation and the tests.
    static size_t movingBarWidth(size_t width) { return std::max<size_t>(2, width / 32 & ~size_t{1}); }
    static size_t movingBarLeft(size_t width, uint64_t frameIndex) {
        return width == 0 ? 0 : static_cast<size_t>(frameIndex * 8 % width) & ~size_t{1};
    }
    static size_t markerSide(size_t height) { return std::max<size_t>(2, height / 8 & ~size_t{1}); }

private:
    struct Sample {
        uint8_t y, cb, cr;
        uint8_t r, g, b;
    };
    Sample encode(uint8_t r, uint8_t g, uint8_t b) const;
    void paintPlanar(VirtualPixelBuffer& buffer, uint64_t frameIndex) const;
    void paintInterleaved(VirtualPixelBuffer& buffer, uint64_t frameIndex) const;

    PixelBufferLayout layout_;
    bool videoRange_;
    Sample grey_, black_, white_;
    std::vector<uint8_t> lumaRow_, chromaRow_, interleavedRow_;
};

}  // namespace lumvex::platform::virtualhandset
