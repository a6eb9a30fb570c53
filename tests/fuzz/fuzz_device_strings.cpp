// The name and identifier getters over devices whose identifier and name are any bytes of any
// length (invalid UTF-8 included): each writes into a destination of exactly
// LXMediaDeviceStringSize bytes (the address sanitizer catches a write past it) a zero-terminated
// prefix of the text that ends on a UTF-8 character boundary and is the whole text when it fits
// (text that is not UTF-8 loses at most 3 bytes more than fits).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "lumvex.h"
#include "lumvex_virtual.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "fuzz_device_strings: %s (text of %zu bytes)\n", what, text.size());
    std::abort();
}

// What the host must read back for text: all of it when it fits with its zero, otherwise a prefix
// cut so that no UTF-8 character is split: it steps back from the size while the first byte left
// out continues a character, at most 3 times, so it falls before a continuation byte only after
// 3 steps.
void check(LXStatus (*get)(void*, char*), void* device, const std::string& text) {
    std::unique_ptr<char[]> destination(new char[LXMediaDeviceStringSize]);
    std::memset(destination.get(), 'x', LXMediaDeviceStringSize);
    if (get(device, destination.get()) != LXStatusOk) fail("refused", text);
    const void* zero = std::memchr(destination.get(), 0, LXMediaDeviceStringSize);
    if (zero == nullptr) fail("not zero-terminated", text);
    const size_t length = static_cast<size_t>(static_cast<const char*>(zero) - destination.get());
    const std::string got(destination.get(), length);
    if (text.compare(0, length, got) != 0) fail("not a prefix", text);
    if (text.size() < LXMediaDeviceStringSize) {
        if (length != text.size()) fail("cut although it fits", text);
    } else {
        const size_t fits = LXMediaDeviceStringSize - 1;
        auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
        if (length + 3 < fits) fail("cut more than a character", text);
        // Only a character that does not fit whole is left out: everything after its first byte,
        // up to the size, continues it.
        for (size_t i = length + 1; i <= fits; ++i) {
            if (!continuation(i)) fail("cut before a character that fits", text);
        }
        if (continuation(length) && length + 3 != fits) fail("cut inside a character", text);
    }
    if (get(device, nullptr) != LXStatusInvalidArgument) fail("null destination accepted", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The log lines of the calls are no finding: they are dropped.
    static const bool activated = (LXSetLogHandler([](void*, const char*) {}, nullptr), LXVirtualHandsetActivate(), true);
    (void)activated;
    LXVirtualHandsetReset(LXVirtualContentEmpty);

    lumvex_fuzz::Input in(data, size);
    // C strings: the text ends at its first zero byte, as the host's would.
    const std::string cameraID = in.text(600).c_str();
    const std::string cameraName = in.text(600).c_str();
    const std::string micID = in.text(600).c_str();
    const std::string micName = in.text(600).c_str();

    LXVirtualCameraFormat format{};
    format.width = format.stillWidth = 64;
    format.height = format.stillHeight = 48;
    format.frameRateRangeCount = 1;
    format.frameRateRanges[0] = {1, 30};
    LXVirtualCameraDescription camera{};
    camera.uniqueID = cameraID.c_str();
    camera.name = cameraName.c_str();
    camera.formatCount = 1;
    camera.formats = &format;
    if (!LXVirtualCameraAdd(&camera)) std::abort();
    LXVirtualMicrophoneDescription mic{micID.c_str(), micName.c_str(), LXVirtualPortUSBAudio, false, 48000, 1, 0};
    if (!LXVirtualMicrophoneAdd(&mic)) std::abort();

    void* cameras[1] = {};
    void* mics[1] = {};
    int32_t count = 0;
    if (LXGetCameraDevices(cameras, 1, &count) != LXStatusOk || count != 1) std::abort();
    if (LXGetAudioDevices(mics, 1, &count) != LXStatusOk || count != 1) std::abort();
    check(LXMediaDeviceGetUniqueID, cameras[0], cameraID);
    check(LXMediaDeviceGetName, cameras[0], cameraName);
    check(LXMediaDeviceGetUniqueID, mics[0], micID);
    check(LXMediaDeviceGetName, mics[0], micName);
    LXReleaseMediaDevice(cameras[0]);
    LXReleaseMediaDevice(mics[0]);
    return 0;
}
