/*
 * Turns an exposure into the metadata of a frame or photo, with the ISO entry left out, empty,
 * single or multiple as the content asks.
 */
#include "platform/virtual/virtual_exif.h"

#include <cmath>

namespace lumvex::platform::virtualhandset {

double brightnessValue(double duration, double iso) {
    // Written as negations so that NaN is caught too.
    if (!(duration > 0) || !(iso > 0)) return std::nan("");
    const double av = 2 * std::log2(kVirtualFNumber);
    const double tv = -std::log2(duration);
    const double sv = std::log2(iso / 3.125);
    // For 1/60 s at ISO 100 this is about 1.70 + 5.91 - 5 = 2.60.
    return av + tv - sv;
}

DictionaryRef makeExifDictionary(const VirtualExposure& exposure, LXVirtualExif content) {
    if (content == LXVirtualExifNone) return nullptr;
    auto exif = std::make_shared<Dictionary>();
    exif->entries[keys::kExifExposureTime] = exposure.duration;
    const double iso = exposure.iso;
    switch (content) {
        // Here the key is absent, while the empty case stores it with no values; several ratings
        // at ISO 100 are 100, 200 and 400.
        case LXVirtualExifNoISO: break;
        case LXVirtualExifEmptyISO: exif->entries[keys::kExifISOSpeedRatings] = std::vector<double>{}; break;
        case LXVirtualExifSeveralISO:
            exif->entries[keys::kExifISOSpeedRatings] = std::vector<double>{iso, 2 * iso, 4 * iso};
            break;
        default: exif->entries[keys::kExifISOSpeedRatings] = std::vector<double>{iso}; break;
    }
    exif->entries[keys::kExifExposureBiasValue] = static_cast<double>(exposure.bias);
    exif->entries[keys::kExifFocalLength] = kVirtualFocalLength;
    exif->entries[keys::kExifFNumber] = kVirtualFNumber;
    const double brightness = brightnessValue(exposure.duration, exposure.iso);
    // An infinite duration or ISO passes the positive check but gives an infinite brightness,
    // which is left out like NaN.
    if (std::isfinite(brightness)) exif->entries[keys::kExifBrightnessValue] = brightness;
    return exif;
}

std::shared_ptr<Dictionary> makeMetadata(const VirtualExposure& exposure, LXVirtualExif content,
                                         const std::vector<uint8_t>* intrinsicMatrix) {
    // The result is never null; with neither Exif nor matrix it is an empty dictionary.
    auto metadata = std::make_shared<Dictionary>();
    if (DictionaryRef exif = makeExifDictionary(exposure, content)) metadata->entries[keys::kExifDictionary] = exif;
    if (intrinsicMatrix != nullptr) metadata->entries[keys::kCameraIntrinsicMatrix] = *intrinsicMatrix;
    return metadata;
}

}  // namespace lumvex::platform::virtualhandset
