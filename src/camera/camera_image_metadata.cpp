// Camera image metadata: the intrinsic matrix and the Exif values of a preview frame or photo.
#include <string>

#include "camera/camera_image.h"
#include "lumvex.h"

namespace lumvex {
namespace {

namespace keys = platform::keys;

// Writes one number of the dictionary as a float into destination[0]; false (nothing written) when
// the count is below 1, there is no dictionary, or the value is absent or not a number.
bool WriteMetadataFloat(const platform::Dictionary* dictionary, const std::string& key, float* destination,
                        int32_t count) {
    if (count < 1 || dictionary == nullptr) return false;
    const double* value = dictionary->get<double>(key);
    if (value == nullptr) return false;
    destination[0] = static_cast<float>(*value);
    return true;
}

// The Exif property of keys 2 to 6.
const std::string* exifPropertyOf(LXImageMetadataKey key) {
    switch (key) {
        case LXImageMetadataKeyExposureBias: return &keys::kExifExposureBiasValue;
        case LXImageMetadataKeyExposureDuration: return &keys::kExifExposureTime;
        case LXImageMetadataKeyFocalLength: return &keys::kExifFocalLength;
        case LXImageMetadataKeyFNumber: return &keys::kExifFNumber;
        case LXImageMetadataKeyBrightness: return &keys::kExifBrightnessValue;
        default: return nullptr;
    }
}

}  // namespace
}  // namespace lumvex

extern "C" LUMVEX_API bool LXCameraImageMetadata(void* image, LXImageMetadataKey key, float* destination,
                                                 int32_t count) {
    using namespace lumvex;
    Ref<LXCameraDeviceImage> held = handleRef<LXCameraDeviceImage>(image);
    if (!held || destination == nullptr) return false;

    if (key == LXImageMetadataKeyIntrinsicMatrix) {
        // Refused whole, never partly filled, when nine floats do not fit.
        if (count <= 8 || !held->hasIntrinsicMatrix()) return false;
        platform::IntrinsicMatrixColumns columns = held->intrinsicMatrix();
        // The platform's columns (each padded to four floats) become the host's rows.
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column) destination[3 * row + column] = columns[4 * column + row];
        }
        return true;
    }

    platform::DictionaryRef metadata = held->metadata();
    const platform::DictionaryRef* exifEntry =
        metadata ? metadata->get<platform::DictionaryRef>(keys::kExifDictionary) : nullptr;
    const platform::Dictionary* exif = exifEntry != nullptr ? exifEntry->get() : nullptr;

    if (key == LXImageMetadataKeyISO) {
        if (count < 1 || exif == nullptr) return false;
        const auto* ratings = exif->get<std::vector<double>>(keys::kExifISOSpeedRatings);
        if (ratings == nullptr || ratings->empty()) return false;
        destination[0] = static_cast<float>(ratings->front());
        return true;
    }
    if (const std::string* property = exifPropertyOf(key)) return WriteMetadataFloat(exif, *property, destination, count);
    return false;
}
