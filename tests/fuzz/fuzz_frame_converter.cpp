// The conversion of a camera's frames to NV12 (every format a camera may send) on any bytes a producer may send:
// frames of any small size and stride, short or long, damaged or garbage JPEGs, each in a heap
// buffer exactly as large as the frame's bytes and converted into a pooled buffer exactly as large
// as the picture, so the address sanitizer catches any access outside either. A frame that cannot
// be read must say why.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/frame_converter.h"
#include "platform/nv12_pixel_buffer.h"

using lumvex::platform::FrameConverter;
using lumvex::platform::OwnedNV12;
using lumvex::platform::StreamPixelFormat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumvex_fuzz::Input in(data, size);
    // Every pixel format a camera may send (NV12 itself is refused, with its reason).
    const auto format = static_cast<StreamPixelFormat>(in.byte() % (static_cast<int>(StreamPixelFormat::GRAY8) + 1));
    const size_t width = 1 + in.byte() % 96, height = 1 + in.byte() % 96;
    const int32_t stride = static_cast<int32_t>(static_cast<int16_t>(in.u16()));
    // The rest is the frame, in memory of exactly its size.
    const size_t length = in.remaining();
    std::unique_ptr<uint8_t[]> frame(new uint8_t[length == 0 ? 1 : length]);
    for (size_t i = 0; i < length; ++i) frame[i] = in.byte();

    FrameConverter converter;
    converter.configure(format, width, height);
    OwnedNV12 target(width, height);
    std::string why;
    if (!converter.convert(frame.get(), length, stride, target.planes(), &why) && why.empty()) {
        std::fprintf(stderr, "fuzz_frame_converter: a frame was refused without a reason\n");
        std::abort();
    }
    return 0;
}
