// lumvex controls --camera ID: the camera's formats, the ranges of its active format and its
// current settings.
#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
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

// Prints what one camera can do and how it is set, after changing any controls the user asked for.
// addControlsCommand registers the options and stores a call to runControls, which finds the
// camera, applies the settings in order, prints the formats, ranges, modes and controls, and then
// releases the camera handle. The small functions at the top turn the library's codes into words,
// with "?" for a code they do not know. Lists from the library are fetched in two steps, first the
// count and then the items, and controls and menus are read afresh for setting and for printing.
const char* exposureName(int code) {
    switch (code) {
        case LXExposureModeContinuous: return "continuous";
        case LXExposureModeLocked: return "locked";
        case LXExposureModeManual: return "manual";
        default: return "?";
    }
}

// Serves both focus and white balance, whose modes share the codes 0 and 1.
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

// Joins the format's frame rate ranges with spaces, and writes a range whose ends are equal as one
// number: 15 to 30 and 60 to 60 become "15-30 60". The second loop condition keeps the index
// inside the fixed arrays even if the reported count is larger. With no ranges the result is
// "none", so the column is never blank.
std::string rates(const LXCameraFormat& f) {
    std::string text;
    for (int32_t i = 0; i < f.frameRateRangeCount && i < LXCameraFormatMaxFrameRateRanges; ++i) {
        char range[48];
        if (f.minFrameRate[i] == f.maxFrameRate[i]) {
            std::snprintf(range, sizeof range, "%s%g", i > 0 ? " " : "", f.maxFrameRate[i]);
        } else {
            std::snprintf(range, sizeof range, "%s%g-%g", i > 0 ? " " : "", f.minFrameRate[i], f.maxFrameRate[i]);
        }
        text += range;
    }
    return text.empty() ? "none" : text;
}

// Every format as the platform lists it; the virtual handset also says each one's lens figures.
void printFormats(void* camera, const char* id) {
    int32_t count = 0;
    // A null buffer of size 0 asks only for the count. If that fails the whole table is left out,
    // and runControls carries on with the rest.
    if (LXCameraDeviceGetFormats(camera, nullptr, 0, &count) != LXStatusOk) return;
    std::vector<LXCameraFormat> formats(static_cast<size_t>(count));
    LXCameraDeviceGetFormats(camera, formats.data(), count, &count);
    const int32_t active = LXCameraDeviceActiveFormatIndex(camera);
    LXVirtualCameraFormat v{};
    // Whether format 0 can be read from the virtual handset decides if the extra columns get a
    // heading. Each row asks again for its own index and leaves those columns out if that call
    // fails.
    const bool virtualCamera = LXVirtualCameraGetFormat(id, 0, &v);
    std::printf("formats ('lumvex stream --format N'):\n  %-3s %-11s %-6s %-11s %-16s", "#", "VIDEO", "PIXELS",
                "STILL", "FPS");
    if (virtualCamera) std::printf(" %-6s %-11s %-18s %s", "FOV", "ISO", "EXPOSURE (s)", "ZOOM");
    std::printf("\n");
    for (int32_t i = 0; i < count; ++i) {
        const LXCameraFormat& f = formats[static_cast<size_t>(i)];
        char video[32], still[32];
        std::snprintf(video, sizeof video, "%dx%d", f.width, f.height);
        std::snprintf(still, sizeof still, "%dx%d", f.stillWidth, f.stillHeight);
        // The star marks the active format. An empty pixel format name prints as "?" to keep the
        // columns aligned.
        std::printf("%c %-3d %-11s %-6s %-11s %-16s", i == active ? '*' : ' ', i, video,
                    f.pixelFormat[0] != 0 ? f.pixelFormat : "?", still, rates(f).c_str());
        if (virtualCamera && LXVirtualCameraGetFormat(id, i, &v)) {
            char iso[48], exposure[48];
            std::snprintf(iso, sizeof iso, "%g..%g", v.minISO, v.maxISO);
            std::snprintf(exposure, sizeof exposure, "%.3g..%.3g", v.minExposureDuration, v.maxExposureDuration);
            std::printf(" %-6g %-11s %-18s %g", v.fieldOfView, iso, exposure, v.maxZoomFactor);
        }
        std::printf("\n");
    }
}

// Returns an empty list when the count cannot be read or is not positive, which both callers take
// as a camera without controls. Testing for a negative count also keeps the cast to size_t from
// turning it into a huge size.
std::vector<LXCameraControl> controlsOf(void* camera) {
    int32_t count = 0;
    if (LXCameraDeviceGetControls(camera, nullptr, 0, &count) != LXStatusOk || count <= 0) return {};
    std::vector<LXCameraControl> controls(static_cast<size_t>(count));
    LXCameraDeviceGetControls(camera, controls.data(), count, &count);
    // The second call may report another count than the first. If 12 were announced and 10 filled
    // in, the two blank entries are dropped; if 14 were reported, the 12 that had room are kept.
    controls.resize(static_cast<size_t>(std::min<int32_t>(count, static_cast<int32_t>(controls.size()))));
    return controls;
}

// Takes the size from the control itself instead of asking for it. The count starts at 0, so a
// call that fails without setting it gives an empty menu rather than blank items.
std::vector<LXCameraControlMenuItem> menuOf(void* camera, const LXCameraControl& c) {
    if (c.menuItemCount <= 0) return {};
    std::vector<LXCameraControlMenuItem> items(static_cast<size_t>(c.menuItemCount));
    int32_t count = 0;
    LXCameraDeviceGetControlMenu(camera, c.key, items.data(), c.menuItemCount, &count);
    items.resize(static_cast<size_t>(std::min(count, c.menuItemCount)));
    return items;
}

const char* typeName(LXCameraControlType type) {
    switch (type) {
        case LXCameraControlTypeInteger: return "integer";
        case LXCameraControlTypeBoolean: return "boolean";
        case LXCameraControlTypeMenu: return "menu";
        case LXCameraControlTypeIntegerMenu: return "int menu";
        case LXCameraControlTypeButton: return "button";
        default: return "?";
    }
}

// Matches the item's own index, not its place in the list, so menus with gaps in their numbering
// work. An empty result means no label, and callers then print the bare number.
std::string labelOf(const std::vector<LXCameraControlMenuItem>& menu, int64_t value) {
    for (const auto& item : menu) {
        if (item.index == value) return item.label;
    }
    return {};
}

void printControls(void* camera) {
    const std::vector<LXCameraControl> controls = controlsOf(camera);
    if (controls.empty()) {
        std::printf("controls: none reported\n");
        return;
    }
    std::printf("controls ('--set NAME=VALUE'):\n  %-10s %-30s %-8s %-22s %-8s %s\n", "KEY", "NAME", "TYPE", "RANGE",
                "DEFAULT", "VALUE");
    for (const LXCameraControl& c : controls) {
        const auto menu = menuOf(camera, c);
        std::string range;
        // The menu's contents decide, not the control's type, so ordinary and integer menus both
        // list their items, as in "0 Off, 1 Auto". Plain integers show their limits, and types
        // with neither leave the column empty.
        if (!menu.empty()) {
            for (const auto& item : menu) {
                range += (range.empty() ? "" : ", ") + std::to_string(item.index) + " " + item.label;
            }
        } else if (c.type == LXCameraControlTypeInteger) {
            range = std::to_string(c.minimum) + ".." + std::to_string(c.maximum);
            // A step of 1 goes without saying; 0 to 255 in steps of 5 prints "0..255 step 5".
            if (c.step > 1) range += " step " + std::to_string(c.step);
        }
        int64_t value = 0;
        std::string shown = LXCameraDeviceGetControlValue(camera, c.key, &value) == LXStatusOk ? std::to_string(value)
                                                                                                : "not reported";
        const std::string label = labelOf(menu, value);
        if (!label.empty()) shown += " (" + label + ")";
        std::string flags;
        // The flags are independent bits, so several words can follow one value. Each starts with
        // a space because the format string puts none between the value and the flags.
        if (c.flags & LXCameraControlFlagReadOnly) flags += " read-only";
        if (c.flags & LXCameraControlFlagInactive) flags += " inactive";
        if (c.flags & LXCameraControlFlagVolatile) flags += " volatile";
        if (c.flags & LXCameraControlFlagNotReported) flags += " not-read-back";
        char key[16];
        // This is the same spelling that applySetting compares with, so a key copied from the
        // table works with --set.
        std::snprintf(key, sizeof key, "0x%08x", c.key);
        std::printf("  %-10s %-30s %-8s %-22s %-8lld %s%s\n", key, c.name, typeName(c.type), range.c_str(),
                    static_cast<long long>(c.defaultValue), shown.c_str(), flags.c_str());
    }
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes outside ASCII.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// NAME=VALUE: NAME a control's name (any case) or its key; VALUE a number, or a menu item's label.
// Prints what the camera reads back; false when the camera has no such control or refused the value.
bool applySetting(void* camera, const std::string& setting) {
    // Splits at the first equals sign, so the value may contain more of them. Without one, substr
    // takes the whole text as the name and the value stays empty, which the number check below
    // refuses.
    const size_t equals = setting.find('=');
    const std::string name = setting.substr(0, equals);
    const std::string text = equals == std::string::npos ? std::string() : setting.substr(equals + 1);
    const std::vector<LXCameraControl> controls = controlsOf(camera);
    // Points into the controls vector, which therefore has to stay alive and unchanged until the
    // end of the function.
    const LXCameraControl* control = nullptr;
    for (const LXCameraControl& c : controls) {
        char key[16];
        std::snprintf(key, sizeof key, "0x%08x", c.key);
        // A key matches in decimal or as 0x with all eight digits, in any case: key 255 is found
        // by "255" or "0x000000FF" but not by "0xff". The loop does not stop at a match, so if two
        // controls share a name the later one is used.
        if (lower(c.name) == lower(name) || lower(key) == lower(name) || std::to_string(c.key) == name) control = &c;
    }
    if (control == nullptr) {
        std::fprintf(stderr, "lumvex controls: the camera has no control '%s'\n", name.c_str());
        return false;
    }
    const auto menu = menuOf(camera, *control);
    int64_t value = 0;
    bool found = false;
    // Labels are tried before numbers. If the item with index 2 is labelled "100", the text 100
    // selects index 2 and is not sent as the number 100.
    for (const auto& item : menu) {
        if (lower(item.label) == lower(text)) {
            value = item.index;
            found = true;
        }
    }
    if (!found) {
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // otherwise refuse a good number.
        errno = 0;
        // Base 0 lets the prefix choose the base: 0x10 is 16 and 010 is 8.
        const long long parsed = std::strtoll(text.c_str(), &end, 0);
        // Empty text needs its own test, because strtoll then returns 0 with end at the
        // terminator, just as for a valid number. The test of *end refuses trailing characters, as
        // in "12abc", and ERANGE refuses what does not fit in a long long.
        if (text.empty() || end == nullptr || *end != 0 || errno == ERANGE) {
            std::fprintf(stderr, "lumvex controls: '%s' is not a value of %s\n", text.c_str(), control->name);
            return false;
        }
        value = parsed;
    }
    // Limits are not compared here: the library's status decides whether the value is accepted.
    if (LXCameraDeviceSetControlValue(camera, control->key, value) != LXStatusOk) {
        std::fprintf(stderr, "lumvex controls: %s refused %s (the library's log says why)\n", control->name,
                     text.c_str());
        return false;
    }
    int64_t back = 0;
    // A control that cannot be read back prints nothing here but still counts as set, since the
    // library accepted the value. The number shown is the camera's own, which may differ from the
    // one asked for.
    if (LXCameraDeviceGetControlValue(camera, control->key, &back) == LXStatusOk) {
        const std::string label = labelOf(menu, back);
        std::printf("set %s = %s: reads back %lld%s%s%s\n", control->name, text.c_str(), static_cast<long long>(back),
                    label.empty() ? "" : " (", label.c_str(), label.empty() ? "" : ")");
    }
    return true;
}

// Returns kExitFailed when no camera is found or a setting fails, else kExitOk. Once findCamera
// has given a handle, each way out must release it.
int runControls(const std::string& cameraID, const std::vector<std::string>& settings) {
    const char* id = cameraID.c_str();
    void* camera = findCamera("controls", cameraID);
    if (camera == nullptr) return kExitFailed;
    // Settings are applied in the order given and the first failure ends the command before
    // anything else is printed. Those applied earlier are not undone.
    for (const std::string& setting : settings) {
        if (!applySetting(camera, setting)) {
            LXReleaseMediaDevice(camera);
            return kExitFailed;
        }
    }

    // Zeroed so that the name prints as empty text if the call writes nothing.
    char name[LXMediaDeviceStringSize] = {};
    LXMediaDeviceGetName(camera, name);
    std::printf("camera %s (%s)\n", id, name);

    LXVirtualCameraState state{};
    // Read after the settings have been applied, so the points and exposure printed near the end
    // come from the state that follows them. The state is used only when this call succeeds.
    const bool virtualCamera = LXVirtualCameraGetState(id, &state);
    printFormats(camera, id);

    // What a camera does not report reads 0 (or 0 to 0): printed as "not reported", never as a
    // measurement. Modes, torch and flash show only as the camera's flags offer them.
    const LXMediaDeviceFlags flags = LXMediaDeviceGetFlags(camera);
    const auto offers = [flags](int flag) { return (flags & flag) != 0; };
    // Returns a std::string so that the buffer's text outlives the lambda; in the calls below the
    // temporary lives until printf has returned.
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
    // Kept in a variable because a and b are reused by the next calls. The settings part needs it
    // later, as a bias of 0 is a real value and cannot itself show that nothing was reported.
    const bool hasBias = a != 0 || b != 0;
    std::printf("  exposure bias       %s\n", range(a, b, " EV").c_str());
    LXCameraDeviceExposureDurationRange(camera, &a, &b);
    std::printf("  exposure duration   %s\n", range(a, b, " s").c_str());
    LXCameraDeviceISORange(camera, &a, &b);
    std::printf("  ISO                 %s\n", range(a, b, "").c_str());
    LXCameraDeviceZoomRange(camera, &a, &b);
    // Zoom is judged by its width, not by zeros: 1 to 1 and 0 to 0 both print "1 (no zoom)", while
    // 1 to 4 prints "1 to 4".
    std::printf("  zoom                %s\n", b > a ? range(a, b, "").c_str() : "1 (no zoom)");

    std::printf("settings:\n");
    const int exposure = LXCameraDeviceExposureMode(camera);
    std::string exposureModes;
    for (const auto& [flag, text] : {std::pair{LXMediaDeviceFlagExposureContinuous, "continuous"},
                                     std::pair{LXMediaDeviceFlagExposureLock, "locked"},
                                     std::pair{LXMediaDeviceFlagExposureManual, "manual"}}) {
        if (offers(flag)) exposureModes += (exposureModes.empty() ? "" : ", ") + std::string(text);
    }
    // The current mode is believed only if the camera also offers that same mode. One that reads
    // locked but offers only manual prints "not reported (offers manual)".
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
        // Mode 0 needs the continuous flag and mode 1 the lock flag; any other code counts as not
        // reported. A mode of 0 from a camera that offers only the lock is therefore not shown as
        // continuous.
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
    // The flag is tested first so that a camera without a torch prints "none" instead of "off".
    // With a torch, any mode but the maximum reads as off.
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
        // Subtracting from 1 turns the axis over, so a stored y of 0.25 prints as 0.75.
        std::printf("  focus point         (%g, %g)\n", state.focusPointX, 1.0f - state.focusPointY);
        std::printf("  exposure duration   %g s at ISO %g\n", state.exposureDuration, state.iso);
    }
    // Needs the handle, so it has to come before the release.
    printControls(camera);
    LXReleaseMediaDevice(camera);
    return kExitOk;
}

}  // namespace

// The option values live in shared pointers because CLI11 fills them in during parsing, after this
// function has returned. The lambdas hold copies of the pointers, which keeps the values alive
// until the command has run.
void addControlsCommand(CLI::App& app, Run& run) {
    CLI::App* command = addCommand(app, "controls",
                                   "print a camera's formats, the ranges of its active format, its current settings "
                                   "and every control it reports; --set changes controls first");
    auto id = std::make_shared<std::string>();
    auto settings = std::make_shared<std::vector<std::string>>();
    command->add_option("--camera", *id, "the camera's id, from 'lumvex devices' (required)")
        ->type_name("ID")
        ->required();
    command
        ->add_option("--set", *settings,
                     "set a control before printing (repeatable): NAME=VALUE, NAME a control's name or key, VALUE a "
                     "number or a menu item's label; prints what the camera reads back")
        ->type_name("NAME=VALUE");
    // Parsing only stores the work in run; the camera is not touched until the caller invokes it.
    // run is captured by reference, so the caller's object must outlive the parsing.
    command->callback([&run, id, settings] { run = [id, settings] { return runControls(*id, *settings); }; });
}

}  // namespace lumvex::tools
