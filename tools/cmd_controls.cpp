// lumvex controls --camera ID: the camera's formats, the ranges of its active format and its
// current settings.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "lumvex.h"
#include "find_device.h"
#include "lumvex_virtual.h"

namespace lumvex::tools {
namespace {

const char* exposureName(int code) {
    switch (code) {
        case LXExposureModeContinuous: return "continuous";
        case LXExposureModeLocked: return "locked";
        case LXExposureModeManual: return "manual";
        default: return "?";
    }
}

// Shared by focus and white balance, whose codes 0 and 1 mean the same. An unknown code gives "?",
// and the caller prints the number next to it, so nothing is lost.
const char* lockableName(int code) { return code == 0 ? "continuous" : code == 1 ? "locked" : "?"; }

const char* flashName(int code) {
    switch (code) {
        case LXFlashModeOff: return "off";
        case LXFlashModeOn: return "on";
        case LXFlashModeAuto: return "auto";
        default: return "?";
    }
}

const char* stabilizationName(int code) {
    switch (code) {
        case LXVideoStabilizationModeOff: return "off";
        case LXVideoStabilizationModeStandard: return "standard";
        case LXVideoStabilizationModeCinematic: return "cinematic";
        case LXVideoStabilizationModeCinematicExtended: return "cinematic extended";
        default: return "?";
    }
}

// Joins the ranges with " & ": 1 to 30 and 60 to 60 become "1-30 & 60-60". The loop also stops at
// the array's capacity, so a larger count cannot make it read past the end.
std::string rates(const LXVirtualCameraFormat& f) {
    std::string text;
    for (int32_t i = 0; i < f.frameRateRangeCount && i < LXVirtualMaxFrameRateRanges; ++i) {
        char range[48];
        std::snprintf(range, sizeof range, "%s%g-%g", i > 0 ? " & " : "", f.frameRateRanges[i].minFrameRate,
                      f.frameRateRanges[i].maxFrameRate);
        text += range;
    }
    return text.empty() ? "none" : text;
}

// Prints one row per format with a star before the active one. The column widths of the heading
// and of the rows are written out separately, so a change to one needs the same change in the
// other.
void printFormats(const char* id, int32_t active) {
    std::printf("formats:\n  %-3s %-11s %-11s %-16s %-6s %-11s %-18s %s\n", "#", "VIDEO", "STILL", "FPS", "FOV",
                "ISO", "EXPOSURE (s)", "ZOOM");
    LXVirtualCameraFormat f{};
    // No count is asked for: the index rises until the call returns false, which also ends the
    // table at once for an id without formats.
    for (int32_t i = 0; LXVirtualCameraGetFormat(id, i, &f); ++i) {
        char video[32], still[32], iso[48], exposure[48];
        std::snprintf(video, sizeof video, "%dx%d", f.width, f.height);
        std::snprintf(still, sizeof still, "%dx%d", f.stillWidth, f.stillHeight);
        std::snprintf(iso, sizeof iso, "%g..%g", f.minISO, f.maxISO);
        std::snprintf(exposure, sizeof exposure, "%.3g..%.3g", f.minExposureDuration, f.maxExposureDuration);
        std::printf("%c %-3d %-11s %-11s %-16s %-6g %-11s %-18s %g\n", i == active ? '*' : ' ', i, video, still,
                    rates(f).c_str(), f.fieldOfView, iso, exposure, f.maxZoomFactor);
    }
}

// Reads and prints without ever starting the camera. The handle from findCamera belongs to this
// function and is released at the end, so an early return added after the lookup must release it
// as well.
int runControls(const std::string& cameraID) {
    const char* id = cameraID.c_str();
    void* camera = findCamera("controls", cameraID);
    if (camera == nullptr) return kExitFailed;

    // Zeroed first, so the line shows an empty name rather than stray bytes if nothing is written
    // into it.
    char name[LXMediaDeviceStringSize] = {};
    LXMediaDeviceGetName(camera, name);
    std::printf("camera %s (%s)\n", id, name);

    LXVirtualCameraState state{};
    // The result doubles as the test for a virtual camera. When it is false, state holds only
    // zeros and must not be printed, which is why both the format table and the points below
    // depend on it.
    const bool virtualCamera = LXVirtualCameraGetState(id, &state);
    if (virtualCamera) printFormats(id, state.activeFormat);

    // These four are reused as output slots by the calls below, so each print must directly follow
    // the call that fills them; moving one apart would show another setting's numbers.
    int w = 0, h = 0;
    float a = 0, b = 0;
    std::printf("active format:\n");
    LXCameraDevicePreviewResolution(camera, &w, &h);
    std::printf("  preview resolution  %dx%d\n", w, h);
    LXCameraDevicePhotoResolution(camera, &w, &h);
    std::printf("  photo resolution    %dx%d\n", w, h);
    std::printf("  frame rate          %d fps\n", LXCameraDeviceFrameRate(camera));
    LXCameraDeviceFieldOfView(camera, &a, &b);
    std::printf("  field of view       %g x %g degrees\n", a, b);

    std::printf("ranges:\n");
    LXCameraDeviceExposureBiasRange(camera, &a, &b);
    std::printf("  exposure bias       %g to %g EV\n", a, b);
    LXCameraDeviceExposureDurationRange(camera, &a, &b);
    std::printf("  exposure duration   %g to %g s\n", a, b);
    LXCameraDeviceISORange(camera, &a, &b);
    std::printf("  ISO                 %g to %g\n", a, b);
    LXCameraDeviceZoomRange(camera, &a, &b);
    std::printf("  zoom                %g to %g\n", a, b);

    std::printf("settings:\n");
    int exposure = LXCameraDeviceExposureMode(camera);
    std::printf("  exposure mode       %d (%s)\n", exposure, exposureName(exposure));
    std::printf("  exposure bias       %g EV\n", LXCameraDeviceExposureBias(camera));
    int focus = LXCameraDeviceFocusMode(camera);
    std::printf("  focus mode          %d (%s)\n", focus, lockableName(focus));
    int whiteBalance = LXCameraDeviceWhiteBalanceMode(camera);
    std::printf("  white balance       %d (%s)\n", whiteBalance, lockableName(whiteBalance));
    int torch = LXCameraDeviceTorchMode(camera);
    // Any mode other than the maximum is shown as off, with the raw number beside it.
    std::printf("  torch               %d (%s)\n", torch, torch == LXTorchModeMaximum ? "on" : "off");
    int flash = LXCameraDeviceFlashMode(camera);
    std::printf("  flash               %d (%s)\n", flash, flashName(flash));
    std::printf("  zoom                %g\n", LXCameraDeviceZoomRatio(camera));
    // The printed note about running matters here, since this command leaves the camera stopped.
    int stabilization = LXCameraDeviceVideoStabilizationMode(camera);
    std::printf("  stabilisation       %d (%s, while running only)\n", stabilization,
                stabilizationName(stabilization));
    // The y values are flipped on the way out: a stored y of 0.25 prints as 0.75, while x is
    // unchanged.
    if (virtualCamera) {
        // Points are only readable from the virtual handset, in the host's coordinates (y up).
        std::printf("  exposure point      (%g, %g)\n", state.exposurePointX, 1.0f - state.exposurePointY);
        std::printf("  focus point         (%g, %g)\n", state.focusPointX, 1.0f - state.focusPointY);
        std::printf("  exposure duration   %g s at ISO %g\n", state.exposureDuration, state.iso);
    }
    LXReleaseMediaDevice(camera);
    return kExitOk;
}

}  // namespace

void addControlsCommand(CLI::App& app, Run& run) {
    CLI::App* command = addCommand(app, "controls",
                                   "print a camera's formats (virtual cameras), the ranges of its active format "
                                   "and its current settings");
    // CLI11 writes the parsed id into this string after the function has returned, so it lives on
    // the heap; the lambdas below hold copies of the pointer that keep it alive.
    auto id = std::make_shared<std::string>();
    command->add_option("--camera", *id, "the camera's id, from 'lumvex devices' (required)")
        ->type_name("ID")
        ->required();
    // Parsing only stores the action in run; the camera is not touched until the caller invokes
    // it. run is captured by reference and so must outlive the parsing.
    command->callback([&run, id] { run = [id] { return runControls(*id); }; });
}

}  // namespace lumvex::tools
