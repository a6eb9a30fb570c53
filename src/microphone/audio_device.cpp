#include "microphone/audio_device.h"

#include "platform/log.h"
#include "lumvex.h"
#include "microphone/audio_sink_callback.h"
#include "platform/audio_converter.h"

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

void LXAudioDevice::startRunning(DeviceHandlerRef handler) {
    // Held for the call: dropping an old engine may drop the last other reference.
    Ref<LXAudioDevice> self = Ref<LXAudioDevice>::retain(this);
    const std::string uid = uniqueID();
    platform::AudioPlatform& audio = platform_->audio();

    // A start on a running microphone stops the previous engine first, whatever happens next: its
    // handler is not called again once this start returns, and a start that fails leaves the
    // microphone not running. The engine is let go too, and with it the sink's reference to this
    // device.
    retireEngine();
    std::shared_ptr<StreamStatistics> statistics = beginStreamStatistics();

    platform::Error error;
    if (!audio.sharedInstance().setPreferredInput(port(), &error)) {
        logFormat("Lumvex Error: AudioDevice %s failed to set input port with error: %s", uid.c_str(),
                  error.description.c_str());
        return;
    }

    platform::AudioEngineRef engine = audio.makeAudioEngine();
    audioEngine_.store(engine);
    if (!engine) {
        logFormat("Lumvex Error: AudioDevice %s failed to start running because audio input bus is unavailable",
                  uid.c_str());
        return;
    }

    platform::AudioInputNodeRef inputNode = engine->inputNode();
    const platform::AudioFormat inputFormat = inputNode->outputFormatForBus(0);
    if (inputFormat.sampleRate == 0 || inputFormat.channelCount == 0) {
        logFormat("Lumvex Error: AudioDevice %s failed to start running because audio input bus is unavailable",
                  uid.c_str());
        return;
    }

    const int32_t rate = sampleRate();
    const int32_t channels = channelCount();
    if (rate <= 0 || rate > platform::kAudioConverterMaximumSampleRate || channels <= 0 ||
        static_cast<uint32_t>(channels) > platform::kAudioConverterMaximumChannelCount) {
        logFormat("Lumvex Error: AudioDevice %s failed to start running because output format is invalid",
                  uid.c_str());
        return;
    }
    const platform::AudioFormat outputFormat =
        platform::AudioFormat::float32(static_cast<double>(rate), static_cast<uint32_t>(channels), true);
    platform::AudioConverterRef converter = audio.makeConverter(inputFormat, outputFormat);
    if (!converter) {
        logFormat("Lumvex Error: AudioDevice %s failed to start running because audio converter is unavailable",
                  uid.c_str());
        return;
    }

    auto callback = std::make_shared<AudioSinkCallback>(inputFormat, outputFormat, std::move(converter), self,
                                                        std::move(handler), inputNode->maximumFramesToRender(),
                                                        statistics);
    platform::AudioSinkNodeRef sink = audio.makeSinkNode(
        [callback](const platform::AudioTimeStamp* timestamp, uint32_t frames, const platform::AudioBufferList* list) {
            return (*callback)(timestamp, frames, list);
        });
    if (sink) sink->setDropReceiver([statistics](uint32_t) { statistics->didDrop(); });
    engine->attachNode(sink);
    engine->connect(inputNode, sink, nullptr);

    const bool wanted = aec();
    if (!inputNode->setVoiceProcessingEnabled(wanted, &error)) {
        logFormat("Lumvex Error: AudioDevice %s failed to set input echo cancellation with error: %s", uid.c_str(),
                  error.description.c_str());
    }
    error = {};
    if (!engine->outputNode()->setVoiceProcessingEnabled(wanted, &error)) {
        logFormat("Lumvex Error: AudioDevice %s failed to set output echo cancellation with error: %s", uid.c_str(),
                  error.description.c_str());
    }
    // An input that goes away while streaming (unplugged, its audio service gone) ends the stream;
    // the host hears of it once, through its disconnect handler, after the last audio handler call.
    engine->setInputLostHandler([self] { self->inputWasLost(); });
    error = {};
    if (!engine->startAndReturnError(&error)) {
        logFormat("Lumvex Error: AudioDevice %s failed to start recording with error: %s", uid.c_str(),
                  error.description.c_str());
        // An engine that never ran would keep its sink, and the sink this device, for good: a host
        // that sees it not running and releases it must free it. Nothing of it is kept.
        retireEngine();
        return;
    }
    logFormat("Lumvex: AudioDevice %s started recording", uid.c_str());
}

void LXAudioDevice::inputWasLost() {
    if (DisconnectHandlerRef handler = disconnectHandler()) (*handler)(this);
}

void LXAudioDevice::retireEngine() {
    if (platform::AudioEngineRef previous = audioEngine_.exchange(nullptr)) {
        previous->stop();
        previous->disconnectNodeOutput(previous->inputNode());
    }
}

void LXAudioDevice::willReleaseHostReference() {
    // A microphone that is not running has nothing to deliver: an engine left from a start that
    // failed, or that the platform ended, goes with the host's reference, so that nothing it holds
    // keeps this device alive. A running one keeps itself alive until it is stopped.
    if (!running()) retireEngine();
}

void LXAudioDevice::stopRunning() {
    // Held for the call: dropping the engine drops the sink callback's reference to this device.
    Ref<LXAudioDevice> self = Ref<LXAudioDevice>::retain(this);
    if (platform::AudioEngineRef engine = audioEngine()) {
        platform::AudioInputNodeRef inputNode = engine->inputNode();
        inputNode->removeTapOnBus(0);
        // Returns once no block is being delivered (or, called from the handler, once this is the
        // last block).
        engine->stop();
        engine->disconnectNodeOutput(inputNode);
    }
    setAudioEngine(nullptr);
    logFormat("Lumvex: AudioDevice %s stopped recording", uniqueID().c_str());
}

}  // namespace lumvex
