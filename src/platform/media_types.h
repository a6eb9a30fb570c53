// Plain values that both platform contracts use: errors, rational media times, metadata
// dictionaries.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumvex::platform {

// A platform error: what the platform reports through its error out-reference.
struct Error {
    std::string description;
};

enum class MediaType { Audio, Video };

// A rational time: value / timescale seconds.
struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
    bool valid = false;

    static MediaTime make(int64_t value, int32_t timescale) { return {value, timescale, timescale > 0}; }
    // The time nearest to seconds over the timescale.
    static MediaTime makeWithSeconds(double seconds, int32_t timescale) {
        return make(static_cast<int64_t>(std::llround(seconds * timescale)), timescale);
    }
    // NaN for an invalid time.
    double seconds() const {
        return valid && timescale != 0 ? static_cast<double>(value) / timescale : std::nan("");
    }
};

// A metadata dictionary with the shapes the capture platform uses: numbers, arrays of numbers,
// byte blobs and nested dictionaries.
struct Dictionary;
using DictionaryRef = std::shared_ptr<const Dictionary>;
using DictionaryValue = std::variant<double, std::vector<double>, std::vector<uint8_t>, DictionaryRef>;

struct Dictionary {
    std::map<std::string, DictionaryValue> entries;

    const DictionaryValue* find(const std::string& key) const {
        auto it = entries.find(key);
        return it == entries.end() ? nullptr : &it->second;
    }
    template <typename T>
    const T* get(const std::string& key) const {
        const DictionaryValue* value = find(key);
        return value != nullptr ? std::get_if<T>(value) : nullptr;
    }
};

// Keys of the metadata dictionaries, as the capture platform names them.
namespace keys {
inline const std::string kExifDictionary = "{Exif}";
inline const std::string kExifExposureBiasValue = "ExposureBiasValue";
inline const std::string kExifExposureTime = "ExposureTime";
inline const std::string kExifFocalLength = "FocalLength";
inline const std::string kExifFNumber = "FNumber";
inline const std::string kExifBrightnessValue = "BrightnessValue";
inline const std::string kExifISOSpeedRatings = "ISOSpeedRatings";
inline const std::string kCameraIntrinsicMatrix = "CameraIntrinsicMatrix";
}  // namespace keys

}  // namespace lumvex::platform
