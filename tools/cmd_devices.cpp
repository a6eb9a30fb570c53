// lumvex devices: every camera and microphone with its identifier, name and flags.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "lumvex.h"

namespace lumvex::tools {
namespace {

// Pairs a flag bit with the word printed for it.
struct FlagName {
    int32_t bit;
    const char* name;
};

// The order here is the order of the names in the output, whatever the bits' values. A new flag
// needs a row here to be named.
const FlagName kFlagNames[] = {
    {LXMediaDeviceFlagInternal, "Internal"},
    {LXMediaDeviceFlagExternal, "External"},
    {LXMediaDeviceFlagMicrophone, "Microphone"},
    {LXMediaDeviceFlagDefault, "Default"},
    {LXMediaDeviceFlagFrontFacing, "FrontFacing"},
    {LXMediaDeviceFlagFlash, "Flash"},
    {LXMediaDeviceFlagTorch, "Torch"},
    {LXMediaDeviceFlagExposurePoint, "ExposurePoint"},
    {LXMediaDeviceFlagFocusPoint, "FocusPoint"},
    {LXMediaDeviceFlagExposureLock, "ExposureLock"},
    {LXMediaDeviceFlagFocusLock, "FocusLock"},
    {LXMediaDeviceFlagWhiteBalanceLock, "WhiteBalanceLock"},
    {LXMediaDeviceFlagExposureManual, "ExposureManual"},
    {LXMediaDeviceFlagExposureContinuous, "ExposureContinuous"},
    {LXMediaDeviceFlagFocusContinuous, "FocusContinuous"},
    {LXMediaDeviceFlagWhiteBalanceContinuous, "WhiteBalanceContinuous"},
    {LXMediaDeviceFlagCamera, "Camera"},
};

// Joins the names of the set bits with single spaces; no flags give an empty string. A bit without
// a row in the table is left out of the names but still shows in the hexadecimal column.
std::string flagNames(int32_t flags) {
    std::string names;
    for (const FlagName& f : kFlagNames) {
        if ((flags & f.bit) == 0) continue;
        if (!names.empty()) names += " ";
        names += f.name;
    }
    return names;
}

// Uses up the list: each handle is released once its row is printed, so the vector holds dead
// pointers afterwards and must not be passed on or printed again.
void printDevices(const char* kind, std::vector<void*>& devices) {
    for (void* device : devices) {
        char id[LXMediaDeviceStringSize];
        char name[LXMediaDeviceStringSize];
        LXMediaDeviceGetUniqueID(device, id);
        LXMediaDeviceGetName(device, name);
        int32_t flags = LXMediaDeviceGetFlags(device);
        Console::instance().print("%-10s %-24s %-22s 0x%05x %s\n", kind, id, name, static_cast<unsigned>(flags),
                                  flagNames(flags).c_str());
        LXReleaseMediaDevice(device);
    }
}

int runDevices() {
    int cameraCount = 0;
    int32_t microphoneCount = 0;
    // The first call, with no array and a capacity of 0, only asks for the count; the second fills
    // an array of that size.
    if (LXGetCameraDevices(nullptr, 0, &cameraCount) != LXStatusOk) return kExitFailed;
    std::vector<void*> cameras(static_cast<size_t>(cameraCount));
    if (LXGetCameraDevices(cameras.data(), cameraCount, &cameraCount) != LXStatusOk) return kExitFailed;
    // The second call reports its own count. If 3 cameras were counted and 2 delivered, the third
    // slot would still be null and must be cut off before printing.
    cameras.resize(static_cast<size_t>(cameraCount));
    // Comes before the microphones are queried, the same order as in the record command.
    LXConfigureAudioSession();
    if (LXGetAudioDevices(nullptr, 0, &microphoneCount) != LXStatusOk) return kExitFailed;
    std::vector<void*> microphones(static_cast<size_t>(microphoneCount));
    if (LXGetAudioDevices(microphones.data(), microphoneCount, &microphoneCount) != LXStatusOk) return kExitFailed;
    microphones.resize(static_cast<size_t>(microphoneCount));

    Console& console = Console::instance();
    console.print("%-10s %-24s %-22s %-7s %s\n", "KIND", "IDENTIFIER", "NAME", "FLAGS", "FLAG NAMES");
    printDevices("camera", cameras);
    printDevices("microphone", microphones);
    // Only a count of exactly 1 drops the plural "s", so zero reads "0 cameras".
    console.print("%d camera%s, %d microphone%s (%s, Lumvex %.1f)\n", cameraCount, cameraCount == 1 ? "" : "s",
                  static_cast<int>(microphoneCount), microphoneCount == 1 ? "" : "s",
                  usesVirtualHandset() ? "the virtual handset" : "the machine's devices", LumvexVersionNumber);
    return kExitOk;
}

}  // namespace

void addDevicesCommand(CLI::App& app, Run& run) {
    CLI::App* command = addCommand(app, "devices",
                                   "list every camera and microphone: its id (the ID other commands take), name "
                                   "and flags");
    // There are no options to keep alive, so the plain function is stored for the caller to run
    // later.
    command->callback([&run] { run = runDevices; });
}

}  // namespace lumvex::tools
