#include "platform/virtual/virtual_exif.h"

#include <cmath>

namespace lumvex::platform::virtualhandset {

double brightnessValue(double duration, double iso) {
    if (!(duration > 0) || !(iso > 0)) return std::nan("");
    const double av = 2 * std::log2(kVirtualFNumber);
    const double tv = -std::log2(duration);
    const double sv = std::log2(iso / 3.125);
    return av + tv - sv;
}

DictionaryRef makeExifDictionary(const VirtualExposure& exposure) {
    auto exif = std::make_shared<Dictionary>();
    exif->entries[keys::kExifExposureTime] = exposure.duration;
    exif->entries[keys::kExifISOSpeedRatings] = std::vector<double>{static_cast<double>(exposure.iso)};
    exif->entries[keys::kExifExposureBiasValue] = static_cast<double>(exposure.bias);
    exif->entries[keys::kExifFocalLength] = kVirtualFocalLength;
    exif->entries[keys::kExifFNumber] = kVirtualFNumber;
    const double brightness = brightnessValue(exposure.duration, exposure.iso);
    if (std::isfinite(brightness)) exif->entries[keys::kExifBrightnessValue] = brightness;
    return exif;
}

}  // namespace lumvex::platform::virtualhandset
