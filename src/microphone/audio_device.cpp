#include "microphone/audio_device.h"

#include "lumvex.h"

namespace lumvex {

using platform::AudioPortType;

LXAudioDevice::LXAudioDevice(std::shared_ptr<platform::Platform> platform)
    : LXNativeDevice(ObjectKind::AudioDevice), platform_(std::move(platform)) {}

Ref<LXAudioDevice> LXAudioDevice::initWithPort(platform::AudioPortRef port) {
    Ref<LXAudioDevice> device = Ref<LXAudioDevice>::adopt(new LXAudioDevice(platform::currentPlatformRef()));
    device->setPort(std::move(port));
    device->setSampleRate(44100);
    device->setChannelCount(1);
    return device;
}

int32_t LXAudioDevice::flags() const {
    auto p = port();
    int32_t flags = 0;
    switch (p->portType()) {
        case AudioPortType::BuiltInMic: flags |= LXMediaDeviceFlagInternal; break;
        case AudioPortType::HeadsetMic:
        case AudioPortType::LineIn:
        case AudioPortType::BluetoothHFP:
        case AudioPortType::USBAudio:
        case AudioPortType::CarAudio: flags |= LXMediaDeviceFlagExternal; break;
        default: break;
    }
    const std::string uid = p->UID();
    auto route = platform_->audio().sharedInstance().currentRoute();
    if (route) {
        for (const auto& input : route->inputs()) {
            if (input && input->UID() == uid) {
                flags |= LXMediaDeviceFlagDefault;
                break;
            }
        }
    }
    return flags | LXMediaDeviceFlagMicrophone;
}

bool LXAudioDevice::running() const {
    auto engine = audioEngine();
    return engine != nullptr && engine->isRunning();
}

bool LXAudioDevice::echoCancellation() const {
    auto engine = audioEngine();
    if (engine != nullptr && engine->isRunning()) return engine->inputNode()->isVoiceProcessingEnabled();
    return aec();
}

void LXAudioDevice::startRunning(DeviceHandlerRef) {
    // Streaming is not built yet: the microphone stays stopped.
}

void LXAudioDevice::stopRunning() {}

}  // namespace lumvex
