// The capture platform contract: every operation that camera discovery, streaming, formats,
// controls, photos and images call. Each line says what an adapter must answer. Device logic calls
// only these; adapters (the virtual handset, later real devices) implement them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media_types.h"

namespace lumvex::platform {

struct Dimensions {
    int32_t width = 0;
    int32_t height = 0;
};

// Four-character pixel format codes.
constexpr uint32_t kPixelFormat420f = 0x34323066;  // "420f": bi-planar 4:2:0, full range (luma 0..255)
constexpr uint32_t kPixelFormat420v = 0x34323076;  // "420v": bi-planar 4:2:0, video range (luma 16..235)
constexpr uint32_t kPixelFormatBGRA = 0x42475241;  // "BGRA"
constexpr uint32_t kPixelFormatRGBA = 0x52474241;  // "RGBA"

constexpr uint32_t kPixelBufferLockReadOnly = 1;

// Device types that discovery asks for, in the order it asks.
enum class CaptureDeviceType {
    BuiltInWideAngleCamera,
    BuiltInTelephotoCamera,
    BuiltInDualCamera,
    BuiltInUltraWideCamera,
    BuiltInDualWideCamera,
    BuiltInTripleCamera,
};

// ---- buffers ------------------------------------------------------------------------------------

// A pixel buffer: planes of pixel memory that stay at fixed addresses while locked.
class PixelBuffer {
public:
    virtual ~PixelBuffer() = default;
    // Pins the memory for reading; balanced by unlockBaseAddress with the same flags.
    virtual void lockBaseAddress(uint32_t flags) = 0;
    virtual void unlockBaseAddress(uint32_t flags) = 0;
    virtual bool isPlanar() const = 0;
    // Base address of a non-planar buffer (of the first plane's header for a planar one).
    virtual uint8_t* baseAddress() const = 0;
    virtual size_t dataSize() const = 0;
    virtual uint32_t pixelFormatType() const = 0;
    virtual size_t width() const = 0;
    virtual size_t height() const = 0;
    virtual size_t bytesPerRow() const = 0;
    // 0 for a non-planar buffer.
    virtual size_t planeCount() const = 0;
    // Per-plane queries: null or 0 for a plane index outside 0..planeCount - 1.
    virtual uint8_t* baseAddressOfPlane(size_t plane) const = 0;
    virtual size_t bytesPerRowOfPlane(size_t plane) const = 0;
    virtual size_t widthOfPlane(size_t plane) const = 0;
    virtual size_t heightOfPlane(size_t plane) const = 0;
    // (A widening of the platform's buffer.) True when the rows are stored bottom-up: the first
    // row in memory is the picture's last, so a reader flips the buffer top to bottom to see it
    // upright. Only the platform knows it, buffer by buffer: a handset's back sensor (and the
    // virtual handset's back and unspecified cameras) delivers bottom-up, a webcam top-down
    // whatever its position. The pixel format code says the colour range the same way ("420f"
    // full, "420v" video range), as the producer states it.
    virtual bool rowsBottomUp() const = 0;
};
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

enum class AttachmentMode { ShouldNotPropagate = 0, ShouldPropagate = 1 };

// One preview frame as the video data output hands it over.
class SampleBuffer {
public:
    virtual ~SampleBuffer() = default;
    // The frame's pixel buffer; null when the sample carries none.
    virtual PixelBufferRef imageBuffer() const = 0;
    virtual MediaTime presentationTimeStamp() const = 0;
    // A copy of the attachments of the given mode; null when there are none.
    virtual DictionaryRef copyDictionaryOfAttachments(AttachmentMode mode) const = 0;
};
using SampleBufferRef = std::shared_ptr<SampleBuffer>;

// The intrinsic matrix as the platform lays it out: three columns of three floats, each padded to
// four floats (48 bytes).
using IntrinsicMatrixColumns = std::array<float, 12>;

class CameraCalibrationData {
public:
    virtual ~CameraCalibrationData() = default;
    virtual IntrinsicMatrixColumns intrinsicMatrix() const = 0;
};

// A finished photo.
class Photo {
public:
    virtual ~Photo() = default;
    virtual PixelBufferRef pixelBuffer() const = 0;
    // Capture time, on the same clock as preview frames' presentation times.
    virtual MediaTime timestamp() const = 0;
    virtual DictionaryRef metadata() const = 0;
    // Null when calibration data delivery was not enabled or is not supported.
    virtual std::shared_ptr<CameraCalibrationData> cameraCalibrationData() const = 0;
};
using PhotoRef = std::shared_ptr<Photo>;

// ---- device and formats --------------------------------------------------------------------------

class FrameRateRange {
public:
    virtual ~FrameRateRange() = default;
    virtual double maxFrameRate() const = 0;
    virtual MediaTime minFrameDuration() const = 0;
    // The lowest rate of the range (a widening, for the host's list of formats); an adapter whose
    // ranges are single rates need not answer it.
    virtual double minFrameRate() const { return maxFrameRate(); }
};
using FrameRateRangeRef = std::shared_ptr<FrameRateRange>;

class CaptureDeviceFormat {
public:
    virtual ~CaptureDeviceFormat() = default;
    // CMVideoFormatDescriptionGetDimensions of the format description.
    virtual Dimensions videoDimensions() const = 0;
    virtual Dimensions highResolutionStillImageDimensions() const = 0;
    // In the platform's order.
    virtual std::vector<FrameRateRangeRef> videoSupportedFrameRateRanges() const = 0;
    virtual float videoFieldOfView() const = 0;
    virtual float minISO() const = 0;
    virtual float maxISO() const = 0;
    virtual MediaTime minExposureDuration() const = 0;
    virtual MediaTime maxExposureDuration() const = 0;
    virtual double videoMaxZoomFactor() const = 0;
    // The camera's own pixel format before any conversion, as four characters ("NV12", "YUY2",
    // "I420", "MJPG"; the handset's "420f"); a widening, for the host's list of formats. 0 when the
    // adapter does not say.
    virtual uint32_t sourcePixelFormat() const { return 0; }
};
using CaptureDeviceFormatRef = std::shared_ptr<CaptureDeviceFormat>;

// ---- every control a camera reports (a widening: the platform modelled offers only the modes and
// values above; real cameras report many more, by V4L2 control id) ----

enum class CameraControlType { Integer = 1, Boolean = 2, Menu = 3, IntegerMenu = 4, Button = 5 };

// Flag bits of a control.
constexpr uint32_t kCameraControlReadOnly = 0x1;
constexpr uint32_t kCameraControlInactive = 0x2;     // another control holds it (manual exposure while automatic)
constexpr uint32_t kCameraControlVolatile = 0x4;     // the device changes it on its own
constexpr uint32_t kCameraControlNotReported = 0x8;  // the device does not report its value

struct CameraControlMenuItem {
    int64_t index = 0;  // the value that selects the item
    std::string label;  // an integer menu's item is its number, as text
};

struct CameraControlDescription {
    uint32_t key = 0;  // the V4L2 control id where there is one, else the platform's own id
    std::string name;
    CameraControlType type = CameraControlType::Integer;
    int64_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
    uint32_t flags = 0;
    std::vector<CameraControlMenuItem> menu;  // menus only, in the device's order
};

// A capture device. Objects are compared by identity (the pointer). Changes are made between
// lockForConfiguration and unlockForConfiguration; what a change made without the lock does is the
// adapter's (the virtual handset ignores it). Setters given a value or mode the device cannot take
// leave the setting unchanged.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual std::string uniqueID() const = 0;
    virtual std::string localizedName() const = 0;
    // 0 unspecified, 1 back, 2 front.
    virtual int32_t position() const = 0;

    virtual bool isFlashAvailable() const = 0;
    virtual bool isTorchAvailable() const = 0;
    virtual bool isExposurePointOfInterestSupported() const = 0;
    virtual bool isFocusPointOfInterestSupported() const = 0;
    // Platform mode numbers: exposure 0 locked, 1 automatic once, 2 continuous, 3 custom;
    // focus and white balance 0 locked, 1 automatic once, 2 continuous.
    virtual bool isExposureModeSupported(int32_t mode) const = 0;
    virtual bool isFocusModeSupported(int32_t mode) const = 0;
    virtual bool isWhiteBalanceModeSupported(int32_t mode) const = 0;

    // True when the lock was granted; unlock balances a granted lock and is harmless otherwise.
    virtual bool lockForConfiguration(Error* error) = 0;
    virtual void unlockForConfiguration() = 0;

    // Formats in the platform's order; the active one is an element of that list.
    virtual std::vector<CaptureDeviceFormatRef> formats() const = 0;
    virtual CaptureDeviceFormatRef activeFormat() const = 0;
    virtual void setActiveFormat(const CaptureDeviceFormatRef& format) = 0;
    virtual MediaTime activeVideoMinFrameDuration() const = 0;
    virtual void setActiveVideoMinFrameDuration(MediaTime duration) = 0;
    virtual MediaTime activeVideoMaxFrameDuration() const = 0;
    virtual void setActiveVideoMaxFrameDuration(MediaTime duration) = 0;

    virtual float minExposureTargetBias() const = 0;
    virtual float maxExposureTargetBias() const = 0;
    virtual int32_t exposureMode() const = 0;
    virtual void setExposureMode(int32_t mode) = 0;
    virtual float exposureTargetBias() const = 0;
    virtual void setExposureTargetBias(float bias) = 0;
    virtual void setExposurePointOfInterest(double x, double y) = 0;
    // Custom exposure: the mode becomes 3.
    virtual void setExposureModeCustom(MediaTime duration, float iso) = 0;

    virtual int32_t focusMode() const = 0;
    virtual void setFocusMode(int32_t mode) = 0;
    virtual void setFocusPointOfInterest(double x, double y) = 0;
    virtual void setSubjectAreaChangeMonitoringEnabled(bool enabled) = 0;

    virtual int32_t whiteBalanceMode() const = 0;
    virtual void setWhiteBalanceMode(int32_t mode) = 0;

    // Torch: 0 off, 1 on.
    virtual int32_t torchMode() const = 0;
    virtual bool setTorchModeOnWithLevel(float level, Error* error) = 0;
    virtual void setTorchMode(int32_t mode) = 0;

    virtual double videoZoomFactor() const = 0;
    virtual void setVideoZoomFactor(double factor) = 0;

    // Every control the device reports, in its order, with its state now (one pass over the
    // device). Where a control and one of the settings above act on the same thing, a change
    // through either reads back through both.
    virtual std::vector<CameraControlDescription> cameraControls() const { return {}; }
    // The control's value as the device reports it (where it does not report it: the value last set
    // through this process, else the default); false when the device has no such control.
    virtual bool cameraControlValue(uint32_t key, int64_t* value) const {
        (void)key;
        (void)value;
        return false;
    }
    // Sets a value that the camera has already checked against the control's description (range,
    // step, menu, flags). False, with the device's reason, when the device refuses it.
    virtual bool setCameraControlValue(uint32_t key, int64_t value, Error* error) {
        (void)key;
        (void)value;
        if (error != nullptr) error->description = "The device has no such control";
        return false;
    }
};
using CaptureDeviceRef = std::shared_ptr<CaptureDevice>;

// AVCaptureMaxAvailableTorchLevel.
constexpr float kMaxAvailableTorchLevel = 3.4028235e38f;

// ---- session, outputs, connections --------------------------------------------------------------

// A serial queue: work runs one item at a time, in order, on one thread of its own.
class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    virtual std::string label() const = 0;
};
using DispatchQueueRef = std::shared_ptr<DispatchQueue>;

class CaptureConnection {
public:
    virtual ~CaptureConnection() = default;
    virtual bool isCameraIntrinsicMatrixDeliverySupported() const = 0;
    virtual void setCameraIntrinsicMatrixDeliveryEnabled(bool enabled) = 0;
    virtual int32_t activeVideoStabilizationMode() const = 0;
    virtual void setPreferredVideoStabilizationMode(int32_t mode) = 0;
};
using CaptureConnectionRef = std::shared_ptr<CaptureConnection>;

class CaptureInput {
public:
    virtual ~CaptureInput() = default;
};
using CaptureInputRef = std::shared_ptr<CaptureInput>;

class CaptureOutput {
public:
    virtual ~CaptureOutput() = default;
    // The output's connection for the media type; null before the output is in a session.
    virtual CaptureConnectionRef connectionWithMediaType(MediaType type) const = 0;
};

// Receives preview frames: one call per frame, on the delegate queue, one at a time, with a
// sample buffer valid for the call.
class SampleBufferDelegate {
public:
    virtual ~SampleBufferDelegate() = default;
    virtual void captureOutputDidOutputSampleBuffer(const SampleBufferRef& sampleBuffer) = 0;
    // A frame was produced but not delivered: called on any adapter thread; must be cheap and must
    // not block. (A widening of the platform's delegate, which reports drops only through the
    // output: the device logic counts them for the host's stream statistics, and cannot see a
    // frame that never reached it.) An adapter calls it for each frame that it, the output or the
    // device made and then discarded, late frames included; never for a frame it delivered.
    virtual void captureOutputDidDropSampleBuffer() {}
};

class VideoDataOutput : public CaptureOutput {
public:
    // The pixel format asked for (kCVPixelBufferPixelFormatTypeKey).
    virtual void setVideoSettings(uint32_t pixelFormat) = 0;
    virtual void setAlwaysDiscardsLateVideoFrames(bool discard) = 0;
    // The output holds the delegate weakly and the queue strongly; frames stop reaching a delegate
    // that has gone.
    virtual void setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate,
                                         DispatchQueueRef queue) = 0;
};
using VideoDataOutputRef = std::shared_ptr<VideoDataOutput>;

struct PhotoSettings {
    uint32_t pixelFormat = kPixelFormat420f;
    int32_t flashMode = 0;
    int32_t photoQualityPrioritization = 2;
    bool highResolutionPhotoEnabled = false;
    bool cameraCalibrationDataDeliveryEnabled = false;
};

// Receives finished photos: one call per capture, later, on a platform thread.
class PhotoCaptureDelegate {
public:
    virtual ~PhotoCaptureDelegate() = default;
    virtual void captureOutputDidFinishProcessingPhoto(const PhotoRef& photo, const Error* error) = 0;
};

class PhotoOutput : public CaptureOutput {
public:
    virtual void setHighResolutionCaptureEnabled(bool enabled) = 0;
    // Holds the delegate weakly; a photo whose delegate has gone is dropped.
    virtual void capturePhotoWithSettings(const PhotoSettings& settings,
                                          std::weak_ptr<PhotoCaptureDelegate> delegate) = 0;
};
using PhotoOutputRef = std::shared_ptr<PhotoOutput>;

// A capture session. Dropping the last reference to a session stops it.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    // AVCaptureSessionPresetInputPriority: the device's active format decides size and rate.
    virtual void setSessionPresetInputPriority() = 0;
    virtual bool canAddInput(const CaptureInputRef& input) const = 0;
    virtual void addInput(const CaptureInputRef& input) = 0;
    virtual bool canAddOutput(const std::shared_ptr<CaptureOutput>& output) const = 0;
    virtual void addOutput(const std::shared_ptr<CaptureOutput>& output) = 0;
    // Returns once the session runs (or failed to); frames flow from then on.
    virtual void startRunning() = 0;
    // Returns once no delegate call of this session runs any more and none will start.
    virtual void stopRunning() = 0;
    virtual bool isRunning() const = 0;
};
using CaptureSessionRef = std::shared_ptr<CaptureSession>;

// ---- notices ----------------------------------------------------------------------------------------

enum class CaptureNotice { SubjectAreaDidChange, DeviceWasDisconnected };

// The default notification centre, for capture device notices.
class NotificationCenter {
public:
    using Token = uint64_t;
    virtual ~NotificationCenter() = default;
    // Calls handler on the posting thread for every notice of that name about that device object.
    virtual Token addObserver(CaptureNotice notice, const CaptureDevice* object,
                              std::function<void()> handler) = 0;
    // Once it returns, the observer's handler is not running (unless on this very thread) and will
    // not be called again.
    virtual void removeObserver(Token token) = 0;
};

// ---- the platform --------------------------------------------------------------------------------

class CapturePlatform {
public:
    virtual ~CapturePlatform() = default;
    // 0 not determined, 1 restricted, 2 denied, 3 authorized.
    virtual int32_t authorizationStatusForMediaType(MediaType type) = 0;
    // Answers once, later, on any thread: granted or not.
    virtual void requestAccessForMediaType(MediaType type, std::function<void(bool)> completion) = 0;
    // The devices of those types, media type and position (0 any), in the platform's order.
    virtual std::vector<CaptureDeviceRef> discoverDevices(const std::vector<CaptureDeviceType>& types,
                                                          MediaType type, int32_t position) = 0;
    // Null when there is no default device.
    virtual CaptureDeviceRef defaultDeviceWithMediaType(MediaType type) = 0;
    // An input for the device, or null with the error filled.
    virtual CaptureInputRef deviceInputWithDevice(const CaptureDeviceRef& device, Error* error) = 0;
    virtual CaptureSessionRef makeCaptureSession() = 0;
    virtual VideoDataOutputRef makeVideoDataOutput() = 0;
    virtual PhotoOutputRef makePhotoOutput() = 0;
    virtual DispatchQueueRef makeSerialQueue(const std::string& label) = 0;
    virtual NotificationCenter& defaultNotificationCenter() = 0;
};

}  // namespace lumvex::platform
