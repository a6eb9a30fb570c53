// Factories of the virtual handset's sessions, outputs, queues and audio engines, each in the file
// that builds that piece.
#pragma once

#include <memory>

#include "platform/audio_converter.h"
#include "platform/audio_platform.h"
#include "platform/camera_platform.h"
#include "platform/virtual/virtual_capture_device.h"

namespace lumvex::platform::virtualhandset {

class VirtualHandset;

// A device input: which virtual device a session captures from.
class VirtualCaptureInput final : public CaptureInput {
public:
    explicit VirtualCaptureInput(std::shared_ptr<VirtualCaptureDevice> device) : device_(std::move(device)) {}
    const std::shared_ptr<VirtualCaptureDevice>& device() const { return device_; }

private:
    std::shared_ptr<VirtualCaptureDevice> device_;
};

CaptureSessionRef makeVirtualCaptureSession(const std::shared_ptr<VirtualHandset>& handset);
VideoDataOutputRef makeVirtualVideoDataOutput(const std::shared_ptr<VirtualHandset>& handset);
PhotoOutputRef makeVirtualPhotoOutput(const std::shared_ptr<VirtualHandset>& handset);
DispatchQueueRef makeVirtualSerialQueue(const std::string& label);

AudioEngineRef makeVirtualAudioEngine(const std::shared_ptr<VirtualHandset>& handset);
AudioSinkNodeRef makeVirtualSinkNode(AudioSinkReceiver receiver);
AudioConverterRef makeVirtualConverter(const std::shared_ptr<VirtualHandset>& handset, const AudioFormat& from,
                                       const AudioFormat& to);

}  // namespace lumvex::platform::virtualhandset
