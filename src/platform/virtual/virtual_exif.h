// The Exif values that virtual cameras attach to frames and photos: the exposure in force, a fixed
// lens, and the scene brightness that follows from them.
#pragma once

#include "lumvex_virtual.h"
#include "platform/media_types.h"

namespace lumvex::platform::virtualhandset {

// The lens of every virtual camera (lumvex_virtual.h documents it).
constexpr double kVirtualFocalLength = 4.25;  // millimetres
constexpr double kVirtualFNumber = 1.8;

// The exposure that a frame or photo was taken with.
struct VirtualExposure {
    double duration = 0;  // seconds
    float iso = 0;
    float bias = 0;       // EV
    bool operator==(const VirtualExposure&) const = default;
};

// APEX brightness Bv = Av + Tv - Sv, with Av = 2 log2(N), Tv = -log2(t), Sv = log2(ISO / 3.125);
// not a number when the duration or ISO is not positive.
double brightnessValue(double duration, double iso);

// The "{Exif}" dictionary: ExposureTime, ISOSpeedRatings, ExposureBiasValue, FocalLength, FNumber
// and, when it is a number, BrightnessValue; the content decides the ratings (null for
// LXVirtualExifNone).
DictionaryRef makeExifDictionary(const VirtualExposure& exposure, LXVirtualExif content);

// Propagated attachments or photo metadata: the Exif dictionary, when there is one, and the 48-byte
// intrinsic matrix, when given.
std::shared_ptr<Dictionary> makeMetadata(const VirtualExposure& exposure, LXVirtualExif content,
                                         const std::vector<uint8_t>* intrinsicMatrix);

}  // namespace lumvex::platform::virtualhandset
