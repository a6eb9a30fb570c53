// The uncompressed camera formats beyond NV12, YUY2 and I420, each turned into NV12: flat-coloured
// 2x2 blocks (so that chroma subsampling averages nothing away), at an even and an odd size, with
// padded rows, checked pixel by pixel against the colours the source holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/raw_frame_conversions.h"

namespace {

using lumvex::platform::describe;
using lumvex::platform::minimumFrameSize;
using lumvex::platform::minimumRowStride;
using lumvex::platform::NV12Destination;
using lumvex::platform::RawFrameConversion;
using lumvex::platform::RawFrameLayout;

// Builds a synthetic camera frame in each tested layout, converts it to NV12 and compares the
// result with colours computed separately. colourAt gives the colour at a position and videoRange
// its YUV values; sourceFrame writes them in the layout's byte order, and the first test calls the
// same two functions again for the values it expects. Both tests take their layout from kCases and
// configure a conversion before calling convert. The second test checks which sizes, strides and
// pointers convert refuses.
struct Rgb {
    int r, g, b;
};

// The colour of the 2x2 block a pixel lies in.
Rgb colourAt(int x, int y) {
    static const Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                               {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {16, 128, 200}};
    // Integer halving gives both pixels of a pair the same index, and the factor 3 shifts the bars
    // from one block row to the next. Pixel (5, 3) lies in block (2, 1), so its index is 2 + 3 =
    // 5, which is red.
    return bars[((x / 2) + 3 * (y / 2)) % 8];
}

// BT.601 video range, as cameras send YUV.
struct Yuv {
    int y, u, v;
};
// White gives Y 16 + 219 = 235 with U and V at 128, since the chroma weights sum to zero; red
// gives 81, 90 and 240. Rounding to nearest leaves the RGB tolerance to the converter's own error.
Yuv videoRange(Rgb c) {
    const double y = 16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255.0;
    const double u = 128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255.0;
    const double v = 128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255.0;
    return {static_cast<int>(std::lround(y)), static_cast<int>(std::lround(u)), static_cast<int>(std::lround(v))};
}

// A source frame of the layout with rows stride bytes apart (padding bytes 0xEE).
std::vector<uint8_t> sourceFrame(RawFrameLayout layout, int w, int h, int stride) {
    // The 64 bytes past the minimum size belong to no row. They and the row padding keep 0xEE, so
    // a converter that takes padding for pixels produces colours the comparison does not expect.
    std::vector<uint8_t> f(minimumFrameSize(layout, static_cast<size_t>(stride), static_cast<size_t>(w),
                                            static_cast<size_t>(h)) + 64,
                           0xEE);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = f.data() + static_cast<size_t>(y) * static_cast<size_t>(stride);
        for (int x = 0; x < w; ++x) {
            const Rgb c = colourAt(x, y);
            const Yuv q = videoRange(c);
            const auto r = static_cast<uint8_t>(c.r), g = static_cast<uint8_t>(c.g), b = static_cast<uint8_t>(c.b);
            switch (layout) {
                case RawFrameLayout::UYVY:
                    // Two pixels share a four-byte group, U Y V Y. Pixel 5 belongs to the group at
                    // byte 8 and has its Y at byte 11; both pixels write the same U and V because
                    // they share a block colour.
                    row[x / 2 * 4 + (x % 2 ? 3 : 1)] = static_cast<uint8_t>(q.y);
                    row[x / 2 * 4 + 0] = static_cast<uint8_t>(q.u);
                    row[x / 2 * 4 + 2] = static_cast<uint8_t>(q.v);
                    break;
                case RawFrameLayout::YVYU:
                    row[x / 2 * 4 + (x % 2 ? 2 : 0)] = static_cast<uint8_t>(q.y);
                    row[x / 2 * 4 + 1] = static_cast<uint8_t>(q.v);
                    row[x / 2 * 4 + 3] = static_cast<uint8_t>(q.u);
                    break;
                case RawFrameLayout::NV21: {
                    row[x] = static_cast<uint8_t>(q.y);
                    // The chroma rows follow all h luma rows with the same stride, one for each
                    // two luma rows. At height 17 the last luma row, 16, has chroma row 8 to
                    // itself.
                    uint8_t* chroma = f.data() + static_cast<size_t>(stride) * static_cast<size_t>(h) +
                                      static_cast<size_t>(y / 2) * static_cast<size_t>(stride);
                    // V comes before U here, the reverse of the NV12 the test reads back, so a
                    // missing swap shows up.
                    chroma[x / 2 * 2] = static_cast<uint8_t>(q.v);
                    chroma[x / 2 * 2 + 1] = static_cast<uint8_t>(q.u);
                    break;
                }
                case RawFrameLayout::RGB: row[3 * x] = r, row[3 * x + 1] = g, row[3 * x + 2] = b; break;
                case RawFrameLayout::BGR: row[3 * x] = b, row[3 * x + 1] = g, row[3 * x + 2] = r; break;
                // The unused byte holds 7 and plays no part in the expected colour, so reading it
                // as a channel shows up as an error.
                case RawFrameLayout::RGBx: row[4 * x] = r, row[4 * x + 1] = g, row[4 * x + 2] = b, row[4 * x + 3] = 7; break;
                case RawFrameLayout::BGRx: row[4 * x] = b, row[4 * x + 1] = g, row[4 * x + 2] = r, row[4 * x + 3] = 7; break;
                case RawFrameLayout::xRGB: row[4 * x] = 7, row[4 * x + 1] = r, row[4 * x + 2] = g, row[4 * x + 3] = b; break;
                case RawFrameLayout::xBGR: row[4 * x] = 7, row[4 * x + 1] = b, row[4 * x + 2] = g, row[4 * x + 3] = r; break;
                // A ramp instead of blocks, as there is no source chroma to average; the test
                // repeats this formula to know what to expect.
                case RawFrameLayout::GRAY8: row[x] = static_cast<uint8_t>((x * 7 + y * 13) % 256); break;
            }
        }
    }
    return f;
}

struct Case {
    RawFrameLayout layout;
    int tolerance;  // YUV sources are exact; RGB goes through libyuv's fixed-point matrix
};

const Case kCases[] = {
    {RawFrameLayout::UYVY, 0}, {RawFrameLayout::YVYU, 0}, {RawFrameLayout::NV21, 0}, {RawFrameLayout::RGB, 2},
    {RawFrameLayout::BGR, 2},  {RawFrameLayout::RGBx, 2}, {RawFrameLayout::BGRx, 2}, {RawFrameLayout::xRGB, 2},
    {RawFrameLayout::xBGR, 2}, {RawFrameLayout::GRAY8, 0},
};

class RawFrameConversions : public ::testing::TestWithParam<Case> {};

TEST_P(RawFrameConversions, EveryPixelKeepsItsColour) {
    const Case& c = GetParam();
    for (const auto& [w, h] : {std::pair{64, 48}, std::pair{33, 17}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const int stride = static_cast<int>(minimumRowStride(c.layout, static_cast<size_t>(w))) + 24;
        const std::vector<uint8_t> source = sourceFrame(c.layout, w, h, stride);
        // Rounded up so that an odd edge gets its own chroma sample: 33x17 needs 17x9 pairs of U
        // and V.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        const int lumaStride = w + 8, chromaStride = cw * 2 + 8;
        std::vector<uint8_t> luma(static_cast<size_t>(lumaStride * h)), chroma(static_cast<size_t>(chromaStride * ch));
        RawFrameConversion conversion;
        conversion.configure(c.layout, static_cast<size_t>(w), static_cast<size_t>(h));
        // Only the minimum size is announced, without the 64 spare bytes, so the conversion must
        // manage with exactly that much.
        ASSERT_TRUE(conversion.convert(source.data(), source.size() - 64, stride,
                                       NV12Destination{luma.data(), lumaStride, chroma.data(), chromaStride}));
        int worst = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint8_t gotY = luma[static_cast<size_t>(y * lumaStride + x)];
                const uint8_t gotU = chroma[static_cast<size_t>((y / 2) * chromaStride + (x / 2) * 2)];
                const uint8_t gotV = chroma[static_cast<size_t>((y / 2) * chromaStride + (x / 2) * 2 + 1)];
                Yuv want = videoRange(colourAt(x, y));
                // Grey has no colour, so both chroma values sit at the neutral 128, and the luma
                // is expected unchanged over 0 to 255.
                if (c.layout == RawFrameLayout::GRAY8) want = {(x * 7 + y * 13) % 256, 128, 128};
                // An odd last row or column has no partner in its block: its chroma is its own.
                worst = std::max({worst, std::abs(gotY - want.y), std::abs(gotU - want.u), std::abs(gotV - want.v)});
            }
        }
        EXPECT_LE(worst, c.tolerance);
    }
    EXPECT_EQ(describe(c.layout).videoRange, c.layout != RawFrameLayout::GRAY8);
}

TEST_P(RawFrameConversions, AFrameTooShortOrWithRowsTooNarrowIsRefused) {
    const Case& c = GetParam();
    const int w = 32, h = 16;
    // No padding here, so that a stride one byte smaller is already too narrow for a row.
    const int stride = static_cast<int>(minimumRowStride(c.layout, w));
    const std::vector<uint8_t> source = sourceFrame(c.layout, w, h, stride);
    std::vector<uint8_t> luma(static_cast<size_t>(w * h)), chroma(static_cast<size_t>(w * h / 2));
    const NV12Destination d{luma.data(), w, chroma.data(), w};
    RawFrameConversion conversion;
    conversion.configure(c.layout, w, h);
    const size_t exact = minimumFrameSize(c.layout, static_cast<size_t>(stride), w, h);
    // The accepted call comes first: it shows that the exact size and stride suffice, so the
    // refusals below come from the argument that was spoilt.
    EXPECT_TRUE(conversion.convert(source.data(), exact, stride, d));
    EXPECT_FALSE(conversion.convert(source.data(), exact - 1, stride, d));
    // The whole buffer is offered, so a lack of bytes cannot be the reason for this refusal.
    EXPECT_FALSE(conversion.convert(source.data(), source.size(), stride - 1, d));
    EXPECT_FALSE(conversion.convert(nullptr, exact, stride, d));
    EXPECT_FALSE(conversion.convert(source.data(), exact, 0, d));
}

// GoogleTest needs unique names made of letters, digits and underscores, so the name from describe
// has to fit that for each layout.
INSTANTIATE_TEST_SUITE_P(Layouts, RawFrameConversions, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(describe(p.param.layout).name); });

}  // namespace
