// The microphone object: one input port of the shared audio session, fulfilling the device
// contract.
#pragma once

#include <atomic>
#include <memory>

#include "host/atomic_shared.h"
#include "host/native_device.h"
#include "platform/audio_platform.h"
#include "platform/platform.h"

namespace lumvex {

class LXAudioDevice final : public LXNativeDevice {
public:
    static bool acceptsKind(ObjectKind kind) { return kind == ObjectKind::AudioDevice; }

    // A microphone for one port: 44100 Hz mono, echo cancellation off. Watches no notices.
    static Ref<LXAudioDevice> initWithPort(platform::AudioPortRef port);

    // ---- the device contract ----
    void startRunning(DeviceHandlerRef handler) override;
    void stopRunning() override;
    std::string uniqueID() const override { return port()->UID(); }
    std::string name() const override { return port()->portName(); }
    int32_t flags() const override;
    bool running() const override;
    DisconnectHandlerRef disconnectHandler() const override { return disconnectHandler_.load(); }
    void setDisconnectHandler(DisconnectHandlerRef handler) override { disconnectHandler_.store(std::move(handler)); }
    // Lets go of an engine that does not run, so that a released microphone is freed in every
    // state but running.
    void willReleaseHostReference() override;

    // ---- settings, read at the next start ----
    bool echoCancellation() const;
    void setEchoCancellation(bool enabled) { aec_.store(enabled); }
    bool aec() const { return aec_.load(); }
    int32_t sampleRate() const { return sampleRate_.load(); }
    void setSampleRate(int32_t rate) { sampleRate_.store(rate); }
    int32_t channelCount() const { return channelCount_.load(); }
    void setChannelCount(int32_t count) { channelCount_.store(count); }

    platform::AudioPortRef port() const { return port_.load(); }
    void setPort(platform::AudioPortRef port) { port_.store(std::move(port)); }
    platform::AudioEngineRef audioEngine() const { return audioEngine_.load(); }
    void setAudioEngine(platform::AudioEngineRef engine) { audioEngine_.store(std::move(engine)); }

    platform::Platform& platform() const { return *platform_; }

private:
    explicit LXAudioDevice(std::shared_ptr<platform::Platform> platform);
    // Stops the current engine, if any, and lets it go (no log line).
    void retireEngine();
    // The engine's input went away while it ran: calls the disconnect handler, if any.
    void inputWasLost();

    // Plain settings, atomic so that a host thread may change them while another starts.
    std::atomic<bool> aec_{false};
    std::atomic<int32_t> sampleRate_{0};
    std::atomic<int32_t> channelCount_{0};
    AtomicShared<platform::AudioSessionPortDescription> port_;
    AtomicShared<platform::AudioEngine> audioEngine_;
    AtomicShared<const DisconnectHandler> disconnectHandler_;
    const std::shared_ptr<platform::Platform> platform_;
};

}  // namespace lumvex
