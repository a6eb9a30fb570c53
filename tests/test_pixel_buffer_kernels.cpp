// The pixel kernels write the bytes of the scalar colour arithmetic (full and video range), in the
// places the walk gives,
// and the same bytes whether they stream whole lines to memory or store through the cache, for
// every walk and every alignment of the destination, on every instruction set of the machine;
// nothing outside the output is written.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "outputs/pixel_buffer_output_kernels.h"

namespace {

// Buffers start out filled with this value, so a byte that still holds it counts as not written.
constexpr uint8_t kUnwritten = 0xA5;
constexpr size_t kGuardBytes = 128;

struct Output {
    std::vector<uint8_t> bytes;
    size_t offset;  // of the output's first byte in bytes
};

Output convert(const std::vector<uint8_t>& luma, const std::vector<uint8_t>& chroma, int32_t width,
               int32_t height, lumvex::PixelBufferWalk walk, size_t misalignment, bool stream, bool videoRange) {
    const int32_t outputWidth = walk.rowsFollowColumns ? height : width;
    const size_t size = static_cast<size_t>(width) * height * 4;
    // Beyond the two guards, 64 spare bytes leave room to move the start. Aligning takes at most
    // 63 bytes and the largest misalignment is 60, so of the 320 extra bytes at least 128 lie
    // before the output and at least 69 after it.
    Output out{std::vector<uint8_t>(size + 64 + 2 * kGuardBytes, kUnwritten), 0};
    const uintptr_t base = reinterpret_cast<uintptr_t>(out.bytes.data()) + kGuardBytes;
    // Rounds up to a 64-byte boundary, then steps off it by exactly the misalignment asked for.
    // With base % 64 = 16 the step is 48; the outer % 64 turns a step of 64 into 0 when base is
    // already aligned.
    out.offset = kGuardBytes + ((64 - base % 64) % 64) + misalignment;
    // Both planes are packed with a stride of width bytes, which fits the chroma because the
    // widths tested are even: width / 2 pairs of 2 bytes. Output rows are packed too, so the
    // result can be compared with expected() in one memcmp.
    lumvex::convertPixelBufferCore({luma.data(), width, chroma.data(), width, width, height, walk,
                                    out.bytes.data() + out.offset, ptrdiff_t{outputWidth} * 4, stream, videoRange});
    return out;
}

// The output the walk should give: each source pixel converted by convertPixel, in its place.
std::vector<uint8_t> expected(const std::vector<uint8_t>& luma, const std::vector<uint8_t>& chroma, int32_t width,
                              int32_t height, lumvex::PixelBufferWalk walk, bool videoRange) {
    const int32_t outputWidth = walk.rowsFollowColumns ? height : width;
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    for (int32_t sy = 0; sy < height; ++sy) {
        for (int32_t sx = 0; sx < width; ++sx) {
            // A source pixel's position along the output rows is its column in a turned walk,
            // otherwise its row. In a 4x2 picture turned with rowsReversed, source row 0, column 3
            // gives along = 3 and across = 0, so it lands in output row 4 - 1 - 3 = 0, column 0.
            const int32_t along = walk.rowsFollowColumns ? sx : sy;
            const int32_t across = walk.rowsFollowColumns ? sy : sx;
            const int32_t row = walk.rowsReversed ? (walk.rowsFollowColumns ? width : height) - 1 - along : along;
            const int32_t column = walk.columnsReversed ? outputWidth - 1 - across : across;
            const uint8_t* pair = chroma.data() + (sy / 2) * width + 2 * (sx / 2);
            lumvex::pixel_buffer_colour::convertPixel(luma[static_cast<size_t>(sy) * width + sx], pair[0], pair[1],
                                                      out.data() + (static_cast<size_t>(row) * outputWidth + column) * 4,
                                                      videoRange);
        }
    }
    return out;
}

TEST(PixelBufferKernels, WriteTheScalarResultStoredOrStreamed) {
    // Every side is even: the chroma plane is sized as half the luma plane, with one row of width
    // bytes for two luma rows.
    const struct {
        int32_t width, height;
    } sizes[] = {{16, 16}, {96, 48}, {130, 64}, {130, 66}, {200, 120}, {322, 242}};
    // Multiples of 4 keep whole pixels on 4-byte boundaries; 1 and 2 make pixels straddle them.
    const size_t misalignments[] = {0, 4, 8, 12, 16, 32, 36, 60, 1, 2};
    std::mt19937 random(7);
    const int64_t supported = hwy::SupportedTargets();
    // Each target is a single bit. The test for 0 ends the loop if the shift pushes the bit out of
    // the integer.
    for (int64_t target = 1; target != 0 && target <= supported; target <<= 1) {
        if ((supported & target) == 0) continue;
        hwy::SetSupportedTargetsForTest(target);
        for (const auto& size : sizes) {
            std::vector<uint8_t> luma(static_cast<size_t>(size.width) * size.height);
            std::vector<uint8_t> chroma(luma.size() / 2);
            for (auto& v : luma) v = static_cast<uint8_t>(random());
            for (auto& v : chroma) v = static_cast<uint8_t>(random());
            for (int walkBits = 0; walkBits < 16; ++walkBits) {
                // The low three bits choose the walk and bit 8 the range: 13 = 8 + 4 + 1 sets the
                // first and third walk fields with video range.
                const lumvex::PixelBufferWalk walk{(walkBits & 4) != 0, (walkBits & 2) != 0, (walkBits & 1) != 0};
                const bool video = (walkBits & 8) != 0;
                const std::vector<uint8_t> reference = expected(luma, chroma, size.width, size.height, walk, video);
                for (const size_t misalignment : misalignments) {
                    SCOPED_TRACE(::testing::Message() << hwy::TargetName(target) << " " << size.width << "x"
                                                      << size.height << " walk " << (walkBits & 7) << " misaligned by "
                                                      << misalignment << (video ? " video range" : " full range"));
                    const Output stored =
                        convert(luma, chroma, size.width, size.height, walk, misalignment, false, video);
                    const Output streamed =
                        convert(luma, chroma, size.width, size.height, walk, misalignment, true, video);
                    const size_t bytes = luma.size() * 4;
                    ASSERT_EQ(0, memcmp(stored.bytes.data() + stored.offset, reference.data(), bytes));
                    // The stored bytes already equal the reference, so this also ties the streamed
                    // bytes to it.
                    ASSERT_EQ(0, memcmp(stored.bytes.data() + stored.offset, streamed.bytes.data() + streamed.offset,
                                        bytes));
                    for (size_t i = 0; i < streamed.bytes.size(); ++i) {
                        if (i >= streamed.offset && i < streamed.offset + bytes) continue;
                        ASSERT_EQ(streamed.bytes[i], kUnwritten) << "byte " << i << " outside the output written";
                    }
                }
            }
        }
    }
    // Passing 0 lifts the restriction to one target, so that later tests in this process choose
    // from all supported ones again.
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
