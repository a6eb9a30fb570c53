// The camera image and its fifteen accessors. Accessors read the platform's pixel buffer in place.
#include "camera/camera_image.h"

#include <cmath>
#include <cstring>

#include "lumvex.h"

namespace lumvex {
namespace {

// One dictionary shared by every image without metadata, so that neither a new image nor a
// released one has to allocate its own.
const platform::DictionaryRef& emptyDictionary() {
    static const platform::DictionaryRef empty = std::make_shared<const platform::Dictionary>();
    return empty;
}

// Both matrix accessors compare the attachment with this exact size, so a shorter or longer byte
// array counts as no matrix.
constexpr size_t kIntrinsicMatrixBytes = sizeof(platform::IntrinsicMatrixColumns);

}  // namespace

// Takes one source, a sample buffer or a photo, and leaves the other null; accessors test photo_
// to tell which kind they have. Pixels and metadata are filled in by the two init functions.
LXCameraDeviceImage::LXCameraDeviceImage(platform::SampleBufferRef sampleBuffer, platform::PhotoRef photo,
                                         bool mirror)
    : Object(ObjectKind::CameraImage),
      verticallyMirrored_(mirror),
      sampleBuffer_(std::move(sampleBuffer)),
      photo_(std::move(photo)) {}

// Builds a preview image. The buffer's base address stays locked from here until releaseFrame or
// the destructor, which is what lets the accessors hand out pointers into it without copying.
Ref<LXCameraDeviceImage> LXCameraDeviceImage::initWithSampleBuffer(platform::SampleBufferRef sampleBuffer,
                                                                   bool mirror) {
    if (!sampleBuffer) return {};
    Ref<LXCameraDeviceImage> image =
        Ref<LXCameraDeviceImage>::adopt(new LXCameraDeviceImage(std::move(sampleBuffer), nullptr, mirror));
    // The parameter has been moved into the image, so from here on the buffer is reached through
    // the image's own field.
    image->pixelBuffer_ = image->sampleBuffer_->imageBuffer();
    if (image->pixelBuffer_) image->pixelBuffer_->lockBaseAddress(platform::kPixelBufferLockReadOnly);
    platform::DictionaryRef attachments =
        image->sampleBuffer_->copyDictionaryOfAttachments(platform::AttachmentMode::ShouldPropagate);
    // The flag has to be set before the next statement moves the attachments away. It lets
    // releaseFrame see whether there is metadata to replace.
    image->metadataEmpty_.store(!attachments, std::memory_order_relaxed);
    image->metadata_.store(attachments ? std::move(attachments) : emptyDictionary());
    return image;
}

// Gives an existing preview image a new frame in place of an allocation. The caller must hold the
// only reference, which frame delivery checks under the camera's lock, because anyone else would
// see the contents change. The pixel buffer is passed in since delivery has already fetched it to
// learn the row order. The old frame is let go even when the result is false.
bool LXCameraDeviceImage::reuseForSampleBuffer(platform::SampleBufferRef sampleBuffer, platform::PixelBufferRef pixels,
                                               bool mirror) {
    releaseFrame();
    if (!sampleBuffer) return false;
    sampleBuffer_ = std::move(sampleBuffer);
    verticallyMirrored_.store(mirror, std::memory_order_relaxed);
    pixelBuffer_ = std::move(pixels);
    if (pixelBuffer_) pixelBuffer_->lockBaseAddress(platform::kPixelBufferLockReadOnly);
    // releaseFrame left the empty dictionary: only attachments are stored.
    if (platform::DictionaryRef attachments =
            sampleBuffer_->copyDictionaryOfAttachments(platform::AttachmentMode::ShouldPropagate)) {
        // Marks the metadata as present, so that the next releaseFrame puts the empty dictionary
        // back.
        metadataEmpty_.store(false, std::memory_order_relaxed);
        metadata_.store(std::move(attachments));
    }
    return true;
}

// Ends the image's hold on its frame while the object itself lives on. The unlock has to come
// before the reset, while the buffer can still be reached. A second call does nothing: the buffer
// is null and the flag is already set.
void LXCameraDeviceImage::releaseFrame() {
    if (pixelBuffer_) pixelBuffer_->unlockBaseAddress(platform::kPixelBufferLockReadOnly);
    pixelBuffer_.reset();
    sampleBuffer_.reset();
    // Stores the empty dictionary only if attachments had replaced it, which spares frames without
    // attachments an atomic pointer store.
    if (!metadataEmpty_.exchange(true, std::memory_order_relaxed)) metadata_.store(emptyDictionary());
}

// Builds a photo image: metadata and pixels come from the photo, which the image keeps for its
// timestamp and calibration. A null photo gives a null image.
Ref<LXCameraDeviceImage> LXCameraDeviceImage::initWithPhoto(platform::PhotoRef photo, bool mirror) {
    if (!photo) return {};
    Ref<LXCameraDeviceImage> image =
        Ref<LXCameraDeviceImage>::adopt(new LXCameraDeviceImage(nullptr, std::move(photo), mirror));
    platform::DictionaryRef metadata = image->photo_->metadata();
    image->metadata_.store(metadata ? std::move(metadata) : emptyDictionary());
    image->pixelBuffer_ = image->photo_->pixelBuffer();
    if (image->pixelBuffer_) image->pixelBuffer_->lockBaseAddress(platform::kPixelBufferLockReadOnly);
    return image;
}

// An image that went through releaseFrame has no buffer left here, so the base address is unlocked
// once per lock.
LXCameraDeviceImage::~LXCameraDeviceImage() {
    if (pixelBuffer_) pixelBuffer_->unlockBaseAddress(platform::kPixelBufferLockReadOnly);
}

uint64_t LXCameraDeviceImage::timestamp() const {
    platform::MediaTime time = photo_ ? photo_->timestamp() : sampleBuffer_->presentationTimeStamp();
    return nanosecondsFromSeconds(time.seconds());
}

// A photo answers by whether it carries calibration data, a preview frame by whether its
// attachments hold a matrix of the right size.
bool LXCameraDeviceImage::hasIntrinsicMatrix() const {
    if (photo_) return photo_->cameraCalibrationData() != nullptr;
    platform::DictionaryRef metadata = metadata_.load();
    const auto* bytes = metadata ? metadata->get<std::vector<uint8_t>>(platform::keys::kCameraIntrinsicMatrix) : nullptr;
    return bytes != nullptr && bytes->size() == kIntrinsicMatrixBytes;
}

// Returns all zeros when there is no matrix, so callers need hasIntrinsicMatrix to tell that case
// apart.
platform::IntrinsicMatrixColumns LXCameraDeviceImage::intrinsicMatrix() const {
    platform::IntrinsicMatrixColumns columns{};
    if (photo_) {
        if (auto calibration = photo_->cameraCalibrationData()) columns = calibration->intrinsicMatrix();
        return columns;
    }
    // This local reference keeps the dictionary, and the bytes found in it, alive through the copy
    // even if metadata_ is replaced meanwhile.
    platform::DictionaryRef metadata = metadata_.load();
    const auto* bytes = metadata ? metadata->get<std::vector<uint8_t>>(platform::keys::kCameraIntrinsicMatrix) : nullptr;
    if (bytes != nullptr && bytes->size() == kIntrinsicMatrixBytes) std::memcpy(columns.data(), bytes->data(), kIntrinsicMatrixBytes);
    return columns;
}

}  // namespace lumvex

using lumvex::LXCameraDeviceImage;
using lumvex::Ref;

namespace {

// The image's pixel buffer for the length of an accessor call (the reference keeps the image, and
// so the buffer, alive); null for a null or wrong-kind handle or an image without pixels.
struct HeldImage {
    Ref<LXCameraDeviceImage> image;
    const lumvex::platform::PixelBuffer* buffer = nullptr;
    explicit HeldImage(void* handle) : image(lumvex::handleRef<LXCameraDeviceImage>(handle)) {
        if (image) buffer = image->pixelBuffer().get();
    }
    // The plane, when the index names one of a planar buffer.
    bool hasPlane(int32_t plane) const {
        // With two planes, indices 0 and 1 pass while 2 and -1 do not. A buffer that is not planar
        // refuses every index, 0 included.
        return buffer != nullptr && buffer->isPlanar() && plane >= 0 &&
               static_cast<size_t>(plane) < buffer->planeCount();
    }
};

// Keeps the low 32 bits instead of clamping: 3000000000 comes out as -1294967296.
int32_t cut(size_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace

extern "C" {

// Planar buffers give null here; their pixels are reached through LXCameraImagePlaneData. The
// pointer does not keep the image alive, and for a preview frame the buffer is unlocked once the
// handler returns.
LUMVEX_API uint8_t* LXCameraImageData(void* image) {
    HeldImage held(image);
    if (held.buffer == nullptr || held.buffer->isPlanar()) return nullptr;
    return held.buffer->baseAddress();
}

LUMVEX_API int32_t LXCameraImageDataSize(void* image) {
    HeldImage held(image);
    return held.buffer != nullptr ? cut(held.buffer->dataSize()) : 0;
}

LUMVEX_API int32_t LXCameraImageFormat(void* image) {
    HeldImage held(image);
    if (held.buffer == nullptr) return LXImageFormatUnknown;
    switch (held.buffer->pixelFormatType()) {
        case lumvex::platform::kPixelFormat420f: return LXImageFormatYCbCr420;
        case lumvex::platform::kPixelFormat420v: return LXImageFormatYCbCr420VideoRange;
        case lumvex::platform::kPixelFormatBGRA: return LXImageFormatBGRA8888;
        case lumvex::platform::kPixelFormatRGBA: return LXImageFormatRGBA8888;
        default: return LXImageFormatUnknown;
    }
}

LUMVEX_API int32_t LXCameraImageWidth(void* image) {
    HeldImage held(image);
    return held.buffer != nullptr ? cut(held.buffer->width()) : 0;
}

LUMVEX_API int32_t LXCameraImageHeight(void* image) {
    HeldImage held(image);
    return held.buffer != nullptr ? cut(held.buffer->height()) : 0;
}

LUMVEX_API int32_t LXCameraImageRowStride(void* image) {
    HeldImage held(image);
    return held.buffer != nullptr ? cut(held.buffer->bytesPerRow()) : 0;
}

LUMVEX_API uint64_t LXCameraImageTimestamp(void* image) {
    Ref<LXCameraDeviceImage> held = lumvex::handleRef<LXCameraDeviceImage>(image);
    return held ? held->timestamp() : 0;
}

LUMVEX_API bool LXCameraImageVerticallyMirrored(void* image) {
    Ref<LXCameraDeviceImage> held = lumvex::handleRef<LXCameraDeviceImage>(image);
    return held ? held->verticallyMirrored() : false;
}

LUMVEX_API int32_t LXCameraImagePlaneCount(void* image) {
    HeldImage held(image);
    return held.buffer != nullptr ? cut(held.buffer->planeCount()) : 0;
}

LUMVEX_API uint8_t* LXCameraImagePlaneData(void* image, int32_t plane) {
    HeldImage held(image);
    return held.hasPlane(plane) ? held.buffer->baseAddressOfPlane(static_cast<size_t>(plane)) : nullptr;
}

// Counts whole rows, padding included: 1920 bytes per row over 540 rows gives 1036800. The product
// is formed in 64 bits and then reduced to its low 32.
LUMVEX_API int32_t LXCameraImagePlaneDataSize(void* image, int32_t plane) {
    HeldImage held(image);
    if (!held.hasPlane(plane)) return 0;
    uint64_t size = static_cast<uint64_t>(held.buffer->bytesPerRowOfPlane(static_cast<size_t>(plane))) *
                    static_cast<uint64_t>(held.buffer->heightOfPlane(static_cast<size_t>(plane)));
    return static_cast<int32_t>(static_cast<uint32_t>(size));
}

LUMVEX_API int32_t LXCameraImagePlaneWidth(void* image, int32_t plane) {
    HeldImage held(image);
    return held.hasPlane(plane) ? cut(held.buffer->widthOfPlane(static_cast<size_t>(plane))) : 0;
}

LUMVEX_API int32_t LXCameraImagePlaneHeight(void* image, int32_t plane) {
    HeldImage held(image);
    return held.hasPlane(plane) ? cut(held.buffer->heightOfPlane(static_cast<size_t>(plane))) : 0;
}

// Answers from the index alone, without looking at the image. This fits two-plane 4:2:0, where the
// first plane has one byte per sample and the second interleaves Cb and Cr, so equal components
// lie two bytes apart.
LUMVEX_API int32_t LXCameraImagePlanePixelStride(void*, int32_t plane) { return plane <= 0 ? 1 : 2; }

LUMVEX_API int32_t LXCameraImagePlaneRowStride(void* image, int32_t plane) {
    HeldImage held(image);
    return held.hasPlane(plane) ? cut(held.buffer->bytesPerRowOfPlane(static_cast<size_t>(plane))) : 0;
}

}  // extern "C"
