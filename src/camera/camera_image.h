// The camera image: one preview frame or photo, its pixel buffer locked for reading for the
// image's whole life, its metadata and its mirror flag. The host reads it through the accessors.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/atomic_shared.h"
#include "host/object.h"
#include "platform/camera_platform.h"

namespace lumvex {

class LXCameraDeviceImage final : public Object {
public:
    static bool acceptsKind(ObjectKind kind) { return kind == ObjectKind::CameraImage; }

    // A preview image: holds the sample buffer, locks its pixel buffer, keeps its propagated
    // attachments as metadata (an empty dictionary when there are none).
    static Ref<LXCameraDeviceImage> initWithSampleBuffer(platform::SampleBufferRef sampleBuffer, bool mirror);
    // A photo image: holds the photo, locks its pixel buffer, shares its metadata.
    static Ref<LXCameraDeviceImage> initWithPhoto(platform::PhotoRef photo, bool mirror);

    // The preview image of a session's next frame, made in the object of an earlier one, so that a
    // frame costs no allocation: the camera calls it only while nothing but it holds the image (a
    // preview image is lent to the host's handler for its call). pixels is the sample buffer's
    // imageBuffer(), as the camera already asked it. False, nothing held, for a null sample buffer.
    bool reuseForSampleBuffer(platform::SampleBufferRef sampleBuffer, platform::PixelBufferRef pixels, bool mirror);
    // Lets go of the frame (unlocks its pixel buffer, drops its sample buffer and metadata), so that
    // the platform has its buffer back; the object waits for reuseForSampleBuffer.
    void releaseFrame();

    // Fixed by the initializer; exactly one of them is set.
    const platform::SampleBufferRef& sampleBuffer() const { return sampleBuffer_; }
    const platform::PhotoRef& photo() const { return photo_; }
    // The photo's pixel buffer, or the sample buffer's image buffer; null when there is none.
    const platform::PixelBufferRef& pixelBuffer() const { return pixelBuffer_; }

    bool verticallyMirrored() const { return verticallyMirrored_.load(std::memory_order_relaxed); }
    void setVerticallyMirrored(bool mirrored) { verticallyMirrored_.store(mirrored, std::memory_order_relaxed); }
    platform::DictionaryRef metadata() const { return metadata_.load(); }
    void setMetadata(platform::DictionaryRef metadata) {
        metadataEmpty_.store(false, std::memory_order_relaxed);
        metadata_.store(std::move(metadata));
    }

    // Nanoseconds of the picture's time: 0 for a negative or unknown time, the largest value for
    // one beyond the 64-bit range.
    uint64_t timestamp() const;
    // Seconds to nanoseconds by those rules, truncating toward zero.
    static uint64_t nanosecondsFromSeconds(double seconds) {
        double nanoseconds = seconds * 1e9;
        if (!(nanoseconds > 0)) return 0;  // negative, zero or not a number
        if (nanoseconds >= 18446744073709551616.0) return UINT64_MAX;  // 2^64 and above do not fit
        return static_cast<uint64_t>(nanoseconds);
    }

    // Preview: the metadata holds the intrinsic-matrix attachment; photo: it has calibration data.
    bool hasIntrinsicMatrix() const;
    // By columns, each padded to four floats, as the platform gives it; zeros when absent. A
    // preview attachment that is not 48 bytes long counts as absent.
    platform::IntrinsicMatrixColumns intrinsicMatrix() const;

private:
    LXCameraDeviceImage(platform::SampleBufferRef sampleBuffer, platform::PhotoRef photo, bool mirror);
    ~LXCameraDeviceImage() override;

    std::atomic<bool> verticallyMirrored_;
    platform::SampleBufferRef sampleBuffer_;  // changed only while the image is the camera's alone
    const platform::PhotoRef photo_;
    AtomicShared<const platform::Dictionary> metadata_;
    // metadata_ holds the shared empty dictionary: a frame without attachments then stores nothing.
    std::atomic<bool> metadataEmpty_{false};
    platform::PixelBufferRef pixelBuffer_;
};

}  // namespace lumvex
