// The shared audio session set-up and microphone discovery.
#include "platform/log.h"
#include "lumvex.h"
#include "microphone/audio_device.h"

using namespace lumvex;
namespace pf = lumvex::platform;

extern "C" {

LUMVEX_API void LXConfigureAudioSession(void) {
    constexpr uint32_t kOptions = pf::kAudioSessionOptionMixWithOthers | pf::kAudioSessionOptionAllowBluetooth |
                                  pf::kAudioSessionOptionDefaultToSpeaker |
                                  pf::kAudioSessionOptionAllowBluetoothA2DP | pf::kAudioSessionOptionAllowAirPlay;
    // setCategory needs somewhere to put its error; the function returns void, so a refused
    // category goes unreported to the host.
    pf::Error ignored;
    pf::currentPlatform().audio().sharedInstance().setCategory(pf::AudioSessionCategory::PlayAndRecord, kOptions,
                                                               &ignored);
}

// Meant for two calls: one with null devices to learn the count, then one with an array of at
// least that capacity. The inputs are queried afresh each time, so the second call can still find
// more than the first.
LUMVEX_API LXStatus LXGetAudioDevices(void** devices, int32_t capacity, int32_t* count) {
    if (count == nullptr) {
        logLine("Lumvex Error: Failed to get audio devices because `count` is `NULL`");
        return LXStatusInvalidArgument;
    }
    auto inputs = pf::currentPlatform().audio().sharedInstance().availableInputs();
    const int32_t n = static_cast<int32_t>(inputs.size());
    if (devices != nullptr) {
        // Checked before any microphone is made, so a failure leaves nothing to release: with 3
        // inputs and capacity 2, neither devices nor count is written.
        if (capacity < n) {
            logLine("Lumvex Error: Failed to get audio devices because destination array is not large enough");
            return LXStatusInvalidArgument;
        }
        for (int32_t i = 0; i < n; ++i) {
            // leak() hands the reference over to the host.
            devices[i] = static_cast<Object*>(LXAudioDevice::initWithPort(inputs[i]).leak());
        }
    }
    *count = n;
    return LXStatusOk;
}

}  // extern "C"
