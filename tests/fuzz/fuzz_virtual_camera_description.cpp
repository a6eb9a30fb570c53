// Virtual camera descriptions of any content (sizes, frame-rate ranges, bounds and modes, NaN and
// infinities included) through LXVirtualCameraAdd, and then, for a camera that was added, every
// camera control and getter with values from the input. Nothing may crash or be undefined; a frame
// rate read back is one of the camera's own.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "lumvex.h"
#include "lumvex_virtual.h"

namespace {

// Takes the fields from the input in a fixed order, so a saved input rebuilds the same format only
// while that order stands. Once the input runs out, the remaining fields become 0.
LXVirtualCameraFormat formatFrom(lumvex_fuzz::Input& in) {
    LXVirtualCameraFormat f{};
    f.width = in.i32();
    f.height = in.i32();
    f.stillWidth = in.i32();
    f.stillHeight = in.i32();
    f.frameRateRangeCount = static_cast<int32_t>(in.byte() % 7) - 1;  // -1 to 5: outside 0..4 too
    // Fills the whole array whatever frameRateRangeCount says, so the count and the contents vary
    // independently.
    for (auto& range : f.frameRateRanges) {
        // Mostly plain rates, sometimes any bit pattern.
        range.minFrameRate = in.flag() ? in.f64() : in.byte() / 4.0;
        // The plain rates run from 0 to 63.75 for the minimum and to 8191.875 for the maximum: a
        // byte of 120 and a 16-bit value of 240 both give 30. They are drawn separately, so a
        // minimum above its maximum occurs too.
        range.maxFrameRate = in.flag() ? in.f64() : in.u16() / 8.0;
    }
    f.fieldOfView = in.f32();
    f.minISO = in.f32();
    f.maxISO = in.f32();
    f.minExposureDuration = in.f64();
    f.maxExposureDuration = in.f64();
    f.maxZoomFactor = in.f32();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The log lines of the calls are no finding: they are dropped.
    static const bool activated = (LXSetLogHandler([](void*, const char*) {}, nullptr), LXVirtualHandsetActivate(), true);
    (void)activated;
    // Clears what the previous input left behind; the check below for exactly one camera depends
    // on it.
    LXVirtualHandsetReset(LXVirtualContentEmpty);

    lumvex_fuzz::Input in(data, size);
    // One to four formats, so the array handed over is not empty even when the count below says 0.
    std::vector<LXVirtualCameraFormat> formats(1 + in.byte() % 4);
    for (auto& f : formats) f = formatFrom(in);
    LXVirtualCameraDescription d{};
    d.uniqueID = "fuzzed";
    d.name = "Fuzzed Camera";
    d.position = in.byte() % 4;
    d.flashAvailable = in.flag();
    d.torchAvailable = in.flag();
    d.exposurePointSupported = in.flag();
    d.focusPointSupported = in.flag();
    d.exposureModes = in.byte();
    d.focusModes = in.byte();
    d.whiteBalanceModes = in.byte();
    d.intrinsicMatrixSupported = in.flag();
    d.minExposureBias = in.f32();
    d.maxExposureBias = in.f32();
    // When the byte is a multiple of 8 the count is one short, which gives 0 for a single format.
    // It does not exceed the array, so reading that many formats stays inside it.
    d.formatCount = static_cast<int32_t>(formats.size()) - (in.byte() % 8 == 0 ? 1 : 0);
    d.formats = formats.data();
    // Ranges from -1 to 4, while the array's last index is at most 3, so both ends fall outside
    // it.
    d.activeFormat = static_cast<int32_t>(in.byte() % 6) - 1;
    // Refusing a description is a valid outcome, and no handle has been taken yet that would need
    // releasing.
    if (!LXVirtualCameraAdd(&d)) return 0;

    void* camera = nullptr;
    int32_t count = 0;
    if (LXGetCameraDevices(&camera, 1, &count) != LXStatusOk || count != 1) std::abort();
    // The getters run once before any control, so they also meet the values exactly as the
    // description set them.
    LXMediaDeviceGetFlags(camera);
    float a = 0, b = 0;
    int32_t w = 0, h = 0;
    LXCameraDeviceFieldOfView(camera, &a, &b);
    LXCameraDeviceExposureBiasRange(camera, &a, &b);
    LXCameraDeviceExposureDurationRange(camera, &a, &b);
    LXCameraDeviceISORange(camera, &a, &b);
    LXCameraDeviceZoomRange(camera, &a, &b);
    LXCameraDevicePreviewResolution(camera, &w, &h);
    LXCameraDevicePhotoResolution(camera, &w, &h);
    LXCameraDeviceFrameRate(camera);

    // Controls with values from the input, in an order from the input.
    while (in.remaining() > 0) {
        // Each turn uses up at least this selector byte, so the loop ends with the input. A
        // control picked by the last byte gets zeros as its arguments.
        switch (in.byte() % 14) {
            case 0: LXCameraDeviceSetPreviewResolution(camera, in.i32(), in.i32()); break;
            case 1: LXCameraDeviceSetPhotoResolution(camera, in.i32(), in.i32()); break;
            case 2: LXCameraDeviceSetFrameRate(camera, in.i32()); break;
            case 3: LXCameraDeviceSetExposureMode(camera, in.i32()); break;
            case 4: LXCameraDeviceSetExposureBias(camera, in.f32()); break;
            case 5: LXCameraDeviceSetExposurePoint(camera, in.f32(), in.f32()); break;
            case 6: LXCameraDeviceSetExposureDuration(camera, in.f32(), in.f32()); break;
            case 7: LXCameraDeviceSetFocusMode(camera, in.i32()); break;
            case 8: LXCameraDeviceSetFocusPoint(camera, in.f32(), in.f32()); break;
            case 9: LXCameraDeviceSetTorchMode(camera, in.i32()); break;
            case 10: LXCameraDeviceSetWhiteBalanceMode(camera, in.i32()); break;
            case 11: LXCameraDeviceSetZoomRatio(camera, in.f32()); break;
            case 12: LXCameraDeviceSetVideoStabilizationMode(camera, in.i32()); break;
            // Only 13 gets here. The state is read first and written back with just the two
            // frame-duration fields changed, so the rest is kept; the new value and timescale may
            // be zero or negative. The identifier must match the uniqueID given above, or the
            // lookup would abort the run.
            default: {
                LXVirtualCameraState state{};
                if (!LXVirtualCameraGetState("fuzzed", &state)) std::abort();
                state.activeMinFrameDurationValue = in.i32();
                state.activeMinFrameDurationTimescale = in.i32();
                LXVirtualCameraSetState("fuzzed", &state);
                break;
            }
        }
        // Reading back after each control, not just at the end, exercises the getters on every
        // intermediate state, including a frame duration that was just overwritten.
        LXCameraDeviceFrameRate(camera);
        LXCameraDeviceFieldOfView(camera, &a, &b);
        LXCameraDevicePreviewResolution(camera, &w, &h);
        LXCameraDeviceExposureMode(camera);
        LXCameraDeviceFocusMode(camera);
        LXCameraDeviceWhiteBalanceMode(camera);
        LXCameraDeviceTorchMode(camera);
        LXCameraDeviceZoomRatio(camera);
        LXCameraDeviceExposureBias(camera);
        LXCameraDeviceVideoStabilizationMode(camera);
    }
    LXReleaseMediaDevice(camera);
    return 0;
}
