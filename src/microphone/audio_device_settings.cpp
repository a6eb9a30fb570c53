// The microphone settings functions: each reads or stores a setting of the next start.
#include "lumvex.h"
#include "microphone/audio_device.h"

using namespace lumvex;

extern "C" {

// Returns false both when the setting is off and when handleRef yields no microphone, so a caller
// cannot tell the two apart.
LUMVEX_API bool LXAudioDeviceEchoCancellation(void* device) {
    Ref<LXAudioDevice> d = handleRef<LXAudioDevice>(device);
    return d ? d->echoCancellation() : false;
}

LUMVEX_API void LXAudioDeviceSetEchoCancellation(void* device, bool enabled) {
    if (Ref<LXAudioDevice> d = handleRef<LXAudioDevice>(device)) d->setEchoCancellation(enabled);
}

// A result of 0 means that the handle gave no microphone, unless 0 itself was stored: the setter
// checks no range.
LUMVEX_API int32_t LXAudioDeviceSampleRate(void* device) {
    Ref<LXAudioDevice> d = handleRef<LXAudioDevice>(device);
    return d ? d->sampleRate() : 0;
}

LUMVEX_API void LXAudioDeviceSetSampleRate(void* device, int32_t sampleRate) {
    if (Ref<LXAudioDevice> d = handleRef<LXAudioDevice>(device)) d->setSampleRate(sampleRate);
}

LUMVEX_API int32_t LXAudioDeviceChannelCount(void* device) {
    Ref<LXAudioDevice> d = handleRef<LXAudioDevice>(device);
    return d ? d->channelCount() : 0;
}

// Stores the count as given, zero and negative values included. Without a microphone behind the
// handle the call does nothing and reports nothing.
LUMVEX_API void LXAudioDeviceSetChannelCount(void* device, int32_t channelCount) {
    if (Ref<LXAudioDevice> d = handleRef<LXAudioDevice>(device)) d->setChannelCount(channelCount);
}

}  // extern "C"
