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

void printFormats(const char* id, int32_t active) {
    std::printf("formats:\n  %-3s %-11s %-11s %-16s %-6s %-11s %-18s %s\n", "#", "VIDEO", "STILL", "FPS", "FOV",
                "ISO", "EXPOSURE (s)", "ZOOM");
    LXVirtualCameraFormat f{};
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

int runControls(const std::string& cameraID) {
    const char* id = cameraID.c_str();
    void* camera = findCamera("controls", cameraID);
    if (camera == nullptr) return kExitFailed;

    char name[LXMediaDeviceStringSize] = {};
    LXMediaDeviceGetName(camera, name);
    std::printf("camera %s (%s)\n", id, name);

    LXVirtualCameraState state{};
    const bool virtualCamera = LXVirtualCameraGetState(id, &state);
    if (virtualCamera) printFormats(id, state.activeFormat);

    // What a camera does not report reads 0 (or 0 to 0): printed as "not reported", never as a
    // measurement. Modes, torch and flash show only as the camera's flags offer them.
    const LXMediaDeviceFlags flags = LXMediaDeviceGetFlags(camera);
    const auto offers = [flags](int flag) { return (flags & flag) != 0; };
    const auto range = [](float low, float high, const char* unit) {
        if (low == 0 && high == 0) return std::string("not reported");
        char text[96];
        std::snprintf(text, sizeof text, "%g to %g%s", static_cast<double>(low), static_cast<double>(high), unit);
        return std::string(text);
    };
    int w = 0, h = 0;
    float a = 0, b = 0;
    std::printf("active format:\n");
    LXCameraDevicePreviewResolution(camera, &w, &h);
    std::printf("  preview resolution  %dx%d\n", w, h);
    LXCameraDevicePhotoResolution(camera, &w, &h);
    std::printf("  photo resolution    %dx%d\n", w, h);
    const int rate = LXCameraDeviceFrameRate(camera);
    if (rate > 0) {
        std::printf("  frame rate          %d fps\n", rate);
    } else {
        std::printf("  frame rate          not reported\n");
    }
    LXCameraDeviceFieldOfView(camera, &a, &b);
    if (a > 0) {
        std::printf("  field of view       %g x %g degrees\n", static_cast<double>(a), static_cast<double>(b));
    } else {
        std::printf("  field of view       not reported\n");
    }

    std::printf("ranges:\n");
    LXCameraDeviceExposureBiasRange(camera, &a, &b);
    const bool hasBias = a != 0 || b != 0;
    std::printf("  exposure bias       %s\n", range(a, b, " EV").c_str());
    LXCameraDeviceExposureDurationRange(camera, &a, &b);
    std::printf("  exposure duration   %s\n", range(a, b, " s").c_str());
    LXCameraDeviceISORange(camera, &a, &b);
    std::printf("  ISO                 %s\n", range(a, b, "").c_str());
    LXCameraDeviceZoomRange(camera, &a, &b);
    std::printf("  zoom                %s\n", b > a ? range(a, b, "").c_str() : "1 (no zoom)");

    std::printf("settings:\n");
    const int exposure = LXCameraDeviceExposureMode(camera);
    std::string exposureModes;
    for (const auto& [flag, text] : {std::pair{LXMediaDeviceFlagExposureContinuous, "continuous"},
                                     std::pair{LXMediaDeviceFlagExposureLock, "locked"},
                                     std::pair{LXMediaDeviceFlagExposureManual, "manual"}}) {
        if (offers(flag)) exposureModes += (exposureModes.empty() ? "" : ", ") + std::string(text);
    }
    const bool exposureOffered = (exposure == LXExposureModeContinuous && offers(LXMediaDeviceFlagExposureContinuous)) ||
                                 (exposure == LXExposureModeLocked && offers(LXMediaDeviceFlagExposureLock)) ||
                                 (exposure == LXExposureModeManual && offers(LXMediaDeviceFlagExposureManual));
    if (exposureOffered) {
        std::printf("  exposure mode       %d (%s; offers %s)\n", exposure, exposureName(exposure), exposureModes.c_str());
    } else {
        std::printf("  exposure mode       not reported%s%s\n", exposureModes.empty() ? "" : " (offers ",
                    exposureModes.empty() ? "" : (exposureModes + ")").c_str());
    }
    if (hasBias) {
        std::printf("  exposure bias       %g EV\n", static_cast<double>(LXCameraDeviceExposureBias(camera)));
    } else {
        std::printf("  exposure bias       not reported\n");
    }
    // A lockable setting: its mode when the flags offer it, else "not reported".
    const auto lockable = [&](const char* label, int mode, int continuousFlag, int lockFlag) {
        const bool offered = (mode == 0 && offers(continuousFlag)) || (mode == 1 && offers(lockFlag));
        if (offered) {
            std::printf("  %-19s %d (%s)\n", label, mode, lockableName(mode));
        } else {
            std::printf("  %-19s not reported\n", label);
        }
    };
    lockable("focus mode", LXCameraDeviceFocusMode(camera), LXMediaDeviceFlagFocusContinuous,
             LXMediaDeviceFlagFocusLock);
    lockable("white balance", LXCameraDeviceWhiteBalanceMode(camera), LXMediaDeviceFlagWhiteBalanceContinuous,
             LXMediaDeviceFlagWhiteBalanceLock);
    if (offers(LXMediaDeviceFlagTorch)) {
        const int torch = LXCameraDeviceTorchMode(camera);
        std::printf("  torch               %d (%s)\n", torch, torch == LXTorchModeMaximum ? "on" : "off");
    } else {
        std::printf("  torch               none\n");
    }
    if (offers(LXMediaDeviceFlagFlash)) {
        const int flash = LXCameraDeviceFlashMode(camera);
        std::printf("  flash               %d (%s)\n", flash, flashName(flash));
    } else {
        std::printf("  flash               none\n");
    }
    std::printf("  zoom                %g\n", static_cast<double>(LXCameraDeviceZoomRatio(camera)));
    int stabilization = LXCameraDeviceVideoStabilizationMode(camera);
    std::printf("  stabilisation       %d (%s, while running only)\n", stabilization,
                stabilizationName(stabilization));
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
    auto id = std::make_shared<std::string>();
    command->add_option("--camera", *id, "the camera's id, from 'lumvex devices' (required)")
        ->type_name("ID")
        ->required();
    command->callback([&run, id] { run = [id] { return runControls(*id); }; });
}

}  // namespace lumvex::tools
