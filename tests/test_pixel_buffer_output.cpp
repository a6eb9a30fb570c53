// LXPixelBufferOutputConvert: output sizes, where every output pixel comes from, its colour, and
// what is left alone (destination, sizes, scratch area, bytes past the picture).
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lumvex.h"
#include "test_support.h"

namespace {

using lumvex::testing::LogCapture;

// The full text of the logged line, since the test counts its occurrences in the captured log.
constexpr const char* kNotYCbCr420 = "Lumvex Error: PixelBufferOutput::Convert failed because image is not YCbCr420";
constexpr uint8_t kUnwritten = 0xA5;
// Placed only behind the picture here, to catch writes past its last row.
constexpr size_t kGuardBytes = 256;

// A picture whose planes are exactly as large as their rows need (the last row ends the
// allocation), so any read past a plane is caught by the address sanitizer.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    int32_t lumaStride = 0;
    // In bytes, for interleaved Cb and Cr. An odd last column has no pair of its own: width 7
    // gives 2 * 3 = 6 bytes plus padding.
    int32_t chromaStride = 0;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma;

    Picture(int32_t w, int32_t h, int32_t lumaPadding = 0, int32_t chromaPadding = 0)
        : width(w), height(h), lumaStride(w + lumaPadding), chromaStride(2 * (w / 2) + chromaPadding) {
        // Only the rows before the last carry padding. A 7x4 picture with padding 2 has stride 9
        // and 9 * 3 + 7 = 34 bytes. The height must be at least 1.
        luma.resize(static_cast<size_t>(lumaStride) * (h - 1) + w);
        const int32_t chromaRows = h / 2;
        const int32_t chromaColumns = w / 2;
        // With a side of 1 there is no full 2x2 block, and chroma stays empty. chromaOf() and
        // convert() take that as the sign of a picture without chroma; the check also keeps
        // chromaRows - 1 from going negative in the size.
        if (chromaRows > 0 && chromaColumns > 0) {
            chroma.resize(static_cast<size_t>(chromaStride) * (chromaRows - 1) + 2 * chromaColumns);
        }
    }
    uint8_t& y(int32_t row, int32_t column) { return luma[static_cast<size_t>(row) * lumaStride + column]; }
    // Row and column count 2x2 blocks, not pixels, so callers halve luma coordinates first.
    uint8_t* pair(int32_t row, int32_t column) {
        return &chroma[static_cast<size_t>(row) * chromaStride + 2 * column];
    }
    void fillRandom(uint32_t seed, bool greyChroma) {
        std::mt19937 random(seed);
        for (auto& v : luma) v = static_cast<uint8_t>(random());
        // 128 is the neutral chroma value: exactRgb() then adds nothing to the luma and R, G and B
        // come out equal.
        for (auto& v : chroma) v = greyChroma ? 128 : static_cast<uint8_t>(random());
    }
    // The chroma pair that colours a luma sample: its 2x2 block's, the last full block's for the
    // odd last row or column, grey when there is no chroma.
    void chromaOf(int32_t row, int32_t column, int& cb, int& cr) {
        if (chroma.empty()) {
            cb = cr = 128;
            return;
        }
        // The clamp serves odd sizes: at width 7, column 6 gives 6 / 2 = 3, but the last pair is 7
        // / 2 - 1 = 2.
        const uint8_t* p = pair(std::min(row / 2, height / 2 - 1), std::min(column / 2, width / 2 - 1));
        cb = p[0];
        cr = p[1];
    }
};

// The exact BT.601 result, rounded to nearest and clamped: full range ("420f"), or video range
// ("420v": luma 16..235 stretched to 0..255; chroma 16..240 in both).
void exactRgb(int y, int cb, int cr, int rgb[3], bool videoRange = false) {
    // In video range 16 maps to 0.0 and 235 to 1.0. Values beyond those go outside 0..1 and are
    // left so until the final clamp: y = 0 with grey chroma gives about -18.6, which ends as 0.
    const double luma = videoRange ? (y - 16) / 219.0 : y / 255.0;
    // Chroma 16..240 becomes -0.5..0.5. Bytes outside that range are not clamped here, so 255
    // gives about 0.567 and still counts in full towards the sums below.
    const double b = 0.5 * (cb - 128) / (240.0 - 128.0);
    const double r = 0.5 * (cr - 128) / (240.0 - 128.0);
    const double values[3] = {luma + 1.402 * r, luma - 0.344136 * b - 0.714136 * r, luma + 1.772 * b};
    // Clamping comes after the sums and the rounding, because clamping a single term earlier would
    // change the colour. The bounds are long to match what lround returns, as std::clamp needs one
    // type.
    for (int i = 0; i < 3; ++i) rgb[i] = static_cast<int>(std::clamp(std::lround(values[i] * 255.0), 0L, 255L));
}

// Source row and column of output pixel (r, c): the flip comes first, then the turn.
void sourceOf(int32_t orientation, bool mirror, int32_t w, int32_t h, int32_t r, int32_t c, int32_t& sy,
              int32_t& sx) {
    // Works backwards, from an output position to the source pixel that fills it. Orientation
    // values without a case of their own fall to the default and count as no turn.
    switch (orientation) {
        case LXImageOrientationRotateCounterClockwise: sy = c; sx = w - 1 - r; break;
        case LXImageOrientationRotateClockwise: sy = h - 1 - c; sx = r; break;
        case LXImageOrientationRotate180: sy = h - 1 - r; sx = w - 1 - c; break;
        default: sy = r; sx = c; break;
    }
    // Since the mapping runs backwards, the flip that came first is undone last. It reverses
    // source rows, whatever the turn: output (0, 0) of a 4x2 picture turned counterclockwise comes
    // from row 0, column 3, and with mirror from row 1, column 3.
    if (mirror) sy = h - 1 - sy;
}

// These two orientations swap the width and height of the output.
bool isQuarterTurn(int32_t orientation) {
    return orientation == LXImageOrientationRotateCounterClockwise || orientation == LXImageOrientationRotateClockwise;
}

struct Result {
    // No conversion can produce -7, so a size still holding it shows that the call left it alone.
    int32_t width = -7;
    int32_t height = -7;
    std::vector<uint8_t> destination;
    std::vector<uint8_t> scratch;
};

Result convert(Picture& p, int32_t orientation, bool mirror, bool withScratch, int32_t format = LXImageFormatYCbCr420) {
    Result result;
    const size_t pixels = static_cast<size_t>(std::max(p.width, 0)) * std::max(p.height, 0);
    result.destination.assign(pixels * 4 + kGuardBytes, kUnwritten);
    uint8_t* scratch = nullptr;
    if (withScratch) {
        // Room for the luma and chroma without padding: 28 + 12 bytes for a 7x4 picture. The extra
        // byte keeps the vector from being empty, so the pointer passed is not null.
        result.scratch.assign(pixels + 2 * (p.width / 2) * (p.height / 2) + 1, kUnwritten);
        scratch = result.scratch.data();
    }
    // An empty vector's data() may or may not be null, so a picture without chroma passes null
    // explicitly.
    uint8_t* planes[2] = {p.luma.data(), p.chroma.empty() ? nullptr : p.chroma.data()};
    const int32_t strides[2] = {p.lumaStride, p.chromaStride};
    LXPixelBufferOutputConvert(planes, 0, format, p.width, p.height, strides, 0, orientation, mirror, scratch,
                               result.destination.data(), &result.width, &result.height);
    return result;
}

// An empty range counts as untouched, so callers can check the scratch vector even when convert()
// was asked for none.
bool untouched(const uint8_t* begin, const uint8_t* end) {
    return std::all_of(begin, end, [](uint8_t v) { return v == kUnwritten; });
}

TEST(PixelBufferOutput, QuarterTurnsOfAFourByTwoRamp) {
    // The luma rows are 0 1 2 3 and 4 5 6 7. With grey chroma in full range each output pixel
    // repeats its luma three times, so the expected bytes show directly where it came from.
    // Counterclockwise, the first output row is 3 7, the last source column read downwards.
    Picture p(4, 2);
    for (int i = 0; i < 8; ++i) p.luma[i] = static_cast<uint8_t>(i);
    p.chroma = {128, 128, 128, 128};
    const struct {
        int32_t orientation;
        std::vector<uint8_t> rows;
    } cases[] = {
        {LXImageOrientationRotateCounterClockwise, {3, 7, 2, 6, 1, 5, 0, 4}},
        {LXImageOrientationRotateClockwise, {4, 0, 5, 1, 6, 2, 7, 3}},
        {LXImageOrientationRotate180, {7, 6, 5, 4, 3, 2, 1, 0}},
        {LXImageOrientationNone, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.orientation);
        const Result result = convert(p, tc.orientation, false, false);
        EXPECT_EQ(result.width, isQuarterTurn(tc.orientation) ? 2 : 4);
        EXPECT_EQ(result.height, isQuarterTurn(tc.orientation) ? 4 : 2);
        // Index i runs over the output in row order, which works for both output shapes because
        // its rows are packed without padding.
        for (int i = 0; i < 8; ++i) {
            const uint8_t expected[4] = {tc.rows[i], tc.rows[i], tc.rows[i], 255};
            EXPECT_EQ(0, std::memcmp(&result.destination[4 * i], expected, 4)) << "pixel " << i;
        }
    }
}

struct Size {
    // Padding is in bytes added to each plane's stride; Picture leaves it off the last row.
    int32_t width, height, lumaPadding, chromaPadding;
};

// Test output names the case, not its bytes.
void PrintTo(const Size& s, std::ostream* os) {
    *os << s.width << "x" << s.height << ", padding " << s.lumaPadding << "/" << s.chromaPadding;
}

// Every orientation (unknown ones included), with and without mirror, over even, odd, tiny and
// camera sizes: output size, each pixel's source and colour, guard bytes and scratch untouched.
class PixelBufferOutputTable : public ::testing::TestWithParam<Size> {};

TEST_P(PixelBufferOutputTable, EveryPixelFromItsSourceInItsColour) {
    const Size size = GetParam();
    // The values the library does not define must behave like no turn, as the default in
    // sourceOf() expects.
    const int32_t orientations[] = {1, 2, 3, 4, 0, 5, -1};
    // The low bit of pass chooses the chroma and the next one the range: 0 is grey full, 1 colour
    // full, 2 grey video and 3 colour video.
    for (int pass = 0; pass < 4; ++pass) {
        // Grey chroma: each output's R, G and B are equal, and in full range exactly its source's luma.
        const bool grey = pass % 2 == 0;
        const bool video = pass >= 2;
        const int32_t format = video ? LXImageFormatYCbCr420VideoRange : LXImageFormatYCbCr420;
        Picture p(size.width, size.height, size.lumaPadding, size.chromaPadding);
        // The seed depends only on size and pass, so a failing case fills its planes with the same
        // bytes on the next run.
        p.fillRandom(static_cast<uint32_t>(size.width * 7919 + size.height + pass), grey);
        for (const int32_t orientation : orientations) {
            for (const bool mirror : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "orientation " << orientation << " mirror " << mirror
                                                  << (grey ? " grey" : " colour") << (video ? " 420v" : " 420f"));
                // The scratch area is passed for even orientations and is null for the odd ones,
                // -1 included, so the conversion must work either way.
                const Result result = convert(p, orientation, mirror, orientation % 2 == 0, format);
                const int32_t ow = isQuarterTurn(orientation) ? p.height : p.width;
                const int32_t oh = isQuarterTurn(orientation) ? p.width : p.height;
                ASSERT_EQ(result.width, ow);
                ASSERT_EQ(result.height, oh);
                const uint8_t* out = result.destination.data();
                int failures = 0;
                // Both loops stop after five failures, because a wrong mapping in the largest size
                // would otherwise report about two million pixels.
                for (int32_t r = 0; r < oh && failures < 5; ++r) {
                    for (int32_t c = 0; c < ow && failures < 5; ++c) {
                        int32_t sy = 0, sx = 0;
                        sourceOf(orientation, mirror, p.width, p.height, r, c, sy, sx);
                        const uint8_t* px = out + (static_cast<size_t>(r) * ow + c) * 4;
                        int cb = 0, cr = 0;
                        p.chromaOf(sy, sx, cb, cr);
                        int rgb[3];
                        exactRgb(p.y(sy, sx), cb, cr, rgb, video);
                        // Grey in full range leaves the luma byte as it is, so no rounding
                        // difference is allowed. Colour and the video range stretch may round
                        // differently from the floating-point result, by 1 at most.
                        const int tolerance = grey && !video ? 0 : 1;
                        const bool ok = std::abs(px[0] - rgb[0]) <= tolerance && std::abs(px[1] - rgb[1]) <= tolerance &&
                                        std::abs(px[2] - rgb[2]) <= tolerance && px[3] == 255 &&
                                        (!grey || (px[0] == px[1] && px[1] == px[2]));
                        if (!ok) {
                            ++failures;
                            ADD_FAILURE() << "output (" << r << ", " << c << ") from source (" << sy << ", " << sx
                                          << "): got " << int{px[0]} << " " << int{px[1]} << " " << int{px[2]} << " "
                                          << int{px[3]} << ", expected " << rgb[0] << " " << rgb[1] << " " << rgb[2];
                        }
                    }
                }
                const size_t bytes = static_cast<size_t>(ow) * oh * 4;
                EXPECT_TRUE(untouched(out + bytes, out + bytes + kGuardBytes)) << "written past the picture";
                EXPECT_TRUE(untouched(result.scratch.data(), result.scratch.data() + result.scratch.size()))
                    << "scratch area written";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PixelBufferOutputTable,
                         ::testing::Values(Size{2, 2, 0, 0}, Size{4, 2, 0, 0}, Size{1, 1, 0, 0}, Size{1, 6, 3, 0},
                                           Size{7, 1, 0, 0}, Size{3, 3, 0, 0}, Size{2, 5, 1, 1}, Size{7, 4, 2, 0},
                                           Size{33, 17, 0, 0}, Size{64, 64, 0, 0}, Size{130, 66, 14, 6},
                                           Size{271, 161, 1, 3}, Size{1920, 1080, 64, 64}),
                         [](const ::testing::TestParamInfo<Size>& param) {
                             // Test names must be unique within the suite, and the padding is not
                             // part of them, so two entries of the same width and height would
                             // clash.
                             return std::to_string(param.param.width) + "x" + std::to_string(param.param.height);
                         });

// Every (Y, Cb, Cr) combination, full and video range, straight, half turned and quarter turned, on
// every instruction set the machine has: within 1 of the exact result; grey chroma gives R = G = B,
// and in full range keeps the luma exactly.
TEST(PixelBufferOutput, EveryColourWithinOneOfExact) {
    constexpr int32_t kSide = 4096;  // 2048 x 2048 blocks: 65536 chroma pairs x 64 blocks of 4 lumas
    Picture p(kSide, kSide);
    for (int32_t by = 0; by < kSide / 2; ++by) {
        for (int32_t bx = 0; bx < kSide / 2; ++bx) {
            // Blocks are numbered in row order. The low 16 bits choose the chroma pair and the
            // rest one of 64 luma groups. Block row 32, column 5 is block 65541: Cb 5, Cr 0 and
            // group 1, whose four pixels get lumas 4 to 7.
            const int32_t block = by * (kSide / 2) + bx;
            const int32_t chroma = block % 65536;
            const int32_t group = block / 65536;
            p.pair(by, bx)[0] = static_cast<uint8_t>(chroma & 0xFF);
            p.pair(by, bx)[1] = static_cast<uint8_t>(chroma >> 8);
            // k / 2 is the row and k % 2 the column inside the block. Groups 0 to 63 times four
            // lumas cover 0 to 255, so each luma meets each chroma pair exactly once.
            for (int k = 0; k < 4; ++k) p.y(2 * by + k / 2, 2 * bx + k % 2) = static_cast<uint8_t>(4 * group + k);
        }
    }
    // Three bytes for each colour, about 50 million in all. It is filled once per range and then
    // shared by every target and orientation, which saves repeating the floating-point work for
    // each output pixel.
    std::vector<uint8_t> exact(256 * 65536 * 3);
    for (const bool video : {false, true}) {
    for (int y = 0; y < 256; ++y) {
        for (int c = 0; c < 65536; ++c) {
            int rgb[3];
            exactRgb(y, c & 0xFF, c >> 8, rgb, video);
            for (int i = 0; i < 3; ++i) exact[(static_cast<size_t>(y) * 65536 + c) * 3 + i] = static_cast<uint8_t>(rgb[i]);
        }
    }
    const int32_t format = video ? LXImageFormatYCbCr420VideoRange : LXImageFormatYCbCr420;
    const int64_t supported = hwy::SupportedTargets();
    for (int64_t target = 1; target != 0 && target <= supported; target <<= 1) {
        if ((supported & target) == 0) continue;
        // Must come before the conversion, as it decides which instruction set's code the library
        // call below can be dispatched to.
        hwy::SetSupportedTargetsForTest(target);
        // Straight rows, rows read backwards (the half turn) and the turned blocks each have their own
        // code on every instruction set.
        for (const int32_t orientation :
             {LXImageOrientationNone, LXImageOrientationRotate180, LXImageOrientationRotateClockwise}) {
            SCOPED_TRACE(::testing::Message() << hwy::TargetName(target) << " orientation " << orientation
                                              << (video ? " 420v" : " 420f"));
            const Result result = convert(p, orientation, false, false, format);
            int failures = 0;
            for (int32_t r = 0; r < kSide && failures < 5; ++r) {
                for (int32_t c = 0; c < kSide && failures < 5; ++c) {
                    int32_t sy = 0, sx = 0;
                    sourceOf(orientation, false, kSide, kSide, r, c, sy, sx);
                    // Both sides are even, so every pixel has its own chroma pair and halving its
                    // coordinates needs no clamp as in chromaOf().
                    const int y = p.y(sy, sx);
                    const uint8_t* pair = p.pair(sy / 2, sx / 2);
                    // The same index as when filling: Cb is the low byte of the chroma number and
                    // Cr the high one.
                    const uint8_t* rgb = &exact[(static_cast<size_t>(y) * 65536 + pair[0] + pair[1] * 256) * 3];
                    const uint8_t* px = &result.destination[(static_cast<size_t>(r) * kSide + c) * 4];
                    bool ok = px[3] == 255;
                    for (int i = 0; i < 3; ++i) ok = ok && std::abs(px[i] - rgb[i]) <= 1;
                    // Stricter than the tolerance of 1: for neutral chroma a difference between
                    // channels would show as a tint. Only full range must also return the luma
                    // itself, since video range stretches it.
                    if (pair[0] == 128 && pair[1] == 128) {
                        ok = ok && px[0] == px[1] && px[1] == px[2] && (video || px[0] == y);
                    }
                    if (!ok) {
                        ++failures;
                        ADD_FAILURE() << "Y " << y << " Cb " << int{pair[0]} << " Cr " << int{pair[1]} << ": got "
                                      << int{px[0]} << " " << int{px[1]} << " " << int{px[2]} << " " << int{px[3]}
                                      << ", expected " << rgb[0] << " " << rgb[1] << " " << rgb[2];
                    }
                }
            }
        }
    }
    }
    // Undoes the last restriction, which would otherwise stay in force for the tests that run
    // after this one.
    hwy::SetSupportedTargetsForTest(0);
}

TEST(PixelBufferOutput, OtherFormatsAreLoggedAndWriteNothing) {
    Picture p(4, 4);
    p.fillRandom(1, false);
    for (const int32_t format : {int32_t{LXImageFormatUnknown}, 2, 3, 5, 99, -1}) {
        SCOPED_TRACE(format);
        LogCapture log;
        // Everything else about the call is valid, scratch area included, so the format alone must
        // cause the refusal.
        const Result result = convert(p, LXImageOrientationRotateClockwise, true, true, format);
        EXPECT_EQ(log.count(kNotYCbCr420), 1);
        EXPECT_EQ(log.lines().size(), 1u);
        // A refused format leaves the caller's sizes as they were, whereas unusable arguments set
        // them to 0.
        EXPECT_EQ(result.width, -7);
        EXPECT_EQ(result.height, -7);
        EXPECT_TRUE(untouched(result.destination.data(), result.destination.data() + result.destination.size()));
        EXPECT_TRUE(untouched(result.scratch.data(), result.scratch.data() + result.scratch.size()));
    }
}

// Arguments that cannot describe a picture: the output size is set to 0 x 0 and nothing else is
// written or logged.
TEST(PixelBufferOutput, UnusableArgumentsGiveAnEmptyOutput) {
    Picture p(4, 4);
    p.fillRandom(2, false);
    uint8_t* planes[2] = {p.luma.data(), p.chroma.data()};
    uint8_t* noLuma[2] = {nullptr, p.chroma.data()};
    uint8_t* noChroma[2] = {p.luma.data(), nullptr};
    const int32_t strides[2] = {p.lumaStride, p.chromaStride};
    // One byte less than the four luma samples of a row.
    const int32_t shortLuma[2] = {3, p.chromaStride};
    // A row of a picture 4 wide holds two pairs, so 4 bytes are needed and 2 are too few.
    const int32_t shortChroma[2] = {p.lumaStride, 2};
    const int32_t negative[2] = {-4, -4};
    std::vector<uint8_t> destination(4 * 4 * 4 + kGuardBytes, kUnwritten);
    // Each case spoils one thing in an otherwise valid 4x4 call. The negative size has both sides
    // at -4, whose product is a positive 16, so a check of the area alone would not catch it. Null
    // chroma is refused here because a 4x4 picture has chroma to read.
    const struct {
        const char* name;
        uint8_t* const* planes;
        const int32_t* strides;
        int32_t width, height;
        uint8_t* destination;
    } cases[] = {
        {"zero width", planes, strides, 0, 4, destination.data()},
        {"zero height", planes, strides, 4, 0, destination.data()},
        {"negative size", planes, strides, -4, -4, destination.data()},
        {"null planes", nullptr, strides, 4, 4, destination.data()},
        {"null luma", noLuma, strides, 4, 4, destination.data()},
        {"null chroma", noChroma, strides, 4, 4, destination.data()},
        {"null strides", planes, nullptr, 4, 4, destination.data()},
        {"short luma stride", planes, shortLuma, 4, 4, destination.data()},
        {"short chroma stride", planes, shortChroma, 4, 4, destination.data()},
        {"negative strides", planes, negative, 4, 4, destination.data()},
        {"null destination", planes, strides, 4, 4, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        LogCapture log;
        // Starting at 9 shows that the call itself wrote the zeros.
        int32_t width = 9, height = 9;
        LXPixelBufferOutputConvert(tc.planes, 0, LXImageFormatYCbCr420, tc.width, tc.height, tc.strides, 0,
                                   LXImageOrientationRotateClockwise, false, nullptr, tc.destination, &width, &height);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_TRUE(untouched(destination.data(), destination.data() + destination.size()));
    }
    // Null size pointers: the picture is still converted.
    LXPixelBufferOutputConvert(planes, 0, LXImageFormatYCbCr420, 4, 4, strides, 0, LXImageOrientationNone, false,
                               nullptr, destination.data(), nullptr, nullptr);
    // The alpha of the first pixel. It differs from the fill value, so it shows that the
    // conversion ran.
    EXPECT_EQ(destination[3], 255);
    // The picture takes 4 * 4 * 4 = 64 bytes; everything after that is guard.
    EXPECT_TRUE(untouched(destination.data() + 64, destination.data() + destination.size()));
}

// A picture one pixel wide has no chroma plane to read: it may be null and the pixels are grey.
TEST(PixelBufferOutput, PictureWithoutChromaIsGrey) {
    Picture p(1, 3);
    p.luma = {10, 20, 30};
    uint8_t* planes[2] = {p.luma.data(), nullptr};
    // With no chroma plane, a chroma stride of 0 is accepted as well.
    const int32_t strides[2] = {1, 0};
    uint8_t destination[12];
    int32_t width = 0, height = 0;
    LXPixelBufferOutputConvert(planes, 0, LXImageFormatYCbCr420, 1, 3, strides, 0,
                               LXImageOrientationRotateCounterClockwise, false, nullptr, destination, &width, &height);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 1);
    // The counterclockwise turn lays the single column out as one row, with the top pixel first:
    // for output column c, sourceOf() gives row c and column 0.
    const uint8_t expected[12] = {10, 10, 10, 255, 20, 20, 20, 255, 30, 30, 30, 255};
    EXPECT_EQ(0, std::memcmp(destination, expected, 12));
}

}  // namespace
