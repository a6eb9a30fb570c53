#include "platform/pipewire/pipewire_device_format.h"

#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <numeric>

namespace lumvex::platform::pipewire {
namespace {

struct Candidate {
    StreamPixelFormat pixelFormat;
    Dimensions size;
    std::vector<FrameRateRangeRef> rates;
    size_t order;  // where the size first appeared
};

bool pixelFormatOf(uint32_t spaFormat, StreamPixelFormat* out) {
    switch (spaFormat) {
        case SPA_VIDEO_FORMAT_NV12: *out = StreamPixelFormat::NV12; return true;
        case SPA_VIDEO_FORMAT_YUY2: *out = StreamPixelFormat::YUY2; return true;
        case SPA_VIDEO_FORMAT_I420: *out = StreamPixelFormat::I420; return true;
        default: return false;
    }
}

// The values of a property that may be a choice: a fixed value, or a choice's alternatives (an
// enumeration's default is also its first alternative, and is not repeated).
template <typename T>
std::vector<T> alternatives(const spa_pod* pod, uint32_t* choiceType) {
    uint32_t count = 0, choice = SPA_CHOICE_None;
    const spa_pod* values = spa_pod_get_values(pod, &count, &choice);
    *choiceType = choice;
    if (values == nullptr || count == 0 || values->size < sizeof(T)) return {};
    const T* first = static_cast<const T*>(SPA_POD_BODY_CONST(values));
    std::vector<T> all(first, first + count);
    if (choice == SPA_CHOICE_Enum && all.size() > 1) all.erase(all.begin());
    return all;
}

}  // namespace

uint32_t PipeWireDeviceFormat::sourcePixelFormat() const {
    auto code = [](const char (&c)[5]) {
        return static_cast<uint32_t>(c[0]) << 24 | static_cast<uint32_t>(c[1]) << 16 |
               static_cast<uint32_t>(c[2]) << 8 | static_cast<uint32_t>(c[3]);
    };
    switch (pixelFormat_) {
        case StreamPixelFormat::NV12: return code("NV12");
        case StreamPixelFormat::YUY2: return code("YUY2");
        case StreamPixelFormat::I420: return code("I420");
        case StreamPixelFormat::MJPEG: return code("MJPG");
    }
    return 0;
}

MediaTime PipeWireFrameRateRange::minFrameDuration() const {
    return num_ == 0 ? MediaTime{} : MediaTime::make(denom_, static_cast<int32_t>(num_));
}

std::vector<CaptureDeviceFormatRef> PipeWireDeviceFormat::parse(const std::vector<ParamBytes>& params,
                                                               ControlLimits limits) {
    std::vector<Candidate> candidates;
    std::vector<std::pair<int32_t, int32_t>> sizes;  // in order of first appearance
    for (const ParamBytes& bytes : params) {
        const auto* pod = reinterpret_cast<const spa_pod*>(bytes.data());
        if (bytes.size() < sizeof(spa_pod) || !spa_pod_is_object_type(pod, SPA_TYPE_OBJECT_Format)) continue;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(pod, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video) continue;

        std::vector<StreamPixelFormat> pixelFormats;
        if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
            pixelFormats.push_back(StreamPixelFormat::MJPEG);
        } else if (mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
            continue;
        }
        std::vector<spa_rectangle> rectangles;
        std::vector<FrameRateRangeRef> rates;
        const auto* object = reinterpret_cast<const spa_pod_object*>(pod);
        const spa_pod_prop* prop;
        SPA_POD_OBJECT_FOREACH(object, prop) {
            uint32_t choice = SPA_CHOICE_None;
            if (prop->key == SPA_FORMAT_VIDEO_format && mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
                for (uint32_t id : alternatives<uint32_t>(&prop->value, &choice)) {
                    StreamPixelFormat f;
                    if (pixelFormatOf(id, &f)) pixelFormats.push_back(f);
                }
            } else if (prop->key == SPA_FORMAT_VIDEO_size) {
                auto values = alternatives<spa_rectangle>(&prop->value, &choice);
                // A size range names no particular size: its default stands for it.
                if (choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) values.resize(std::min<size_t>(1, values.size()));
                rectangles = values;
            } else if (prop->key == SPA_FORMAT_VIDEO_framerate) {
                uint32_t count = 0;
                const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
                if (values == nullptr || values->size < sizeof(spa_fraction) || count == 0) continue;
                const auto* fractions = static_cast<const spa_fraction*>(SPA_POD_BODY_CONST(values));
                if (choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) {
                    // A range: the node runs at any rate up to its top.
                    if (count >= 3 && fractions[2].num > 0 && fractions[2].denom > 0) {
                        rates.push_back(std::make_shared<PipeWireFrameRateRange>(
                            fractions[2].num, fractions[2].denom, fractions[1].num, fractions[1].denom));
                    }
                } else {
                    for (const spa_fraction& f : alternatives<spa_fraction>(&prop->value, &choice)) {
                        if (f.num > 0 && f.denom > 0) {
                            rates.push_back(std::make_shared<PipeWireFrameRateRange>(f.num, f.denom));
                        }
                    }
                }
            }
        }
        for (const spa_rectangle& r : rectangles) {
            if (r.width == 0 || r.height == 0 || r.width > INT32_MAX || r.height > INT32_MAX) continue;
            const std::pair<int32_t, int32_t> key{static_cast<int32_t>(r.width), static_cast<int32_t>(r.height)};
            auto seen = std::find(sizes.begin(), sizes.end(), key);
            const size_t order = static_cast<size_t>(seen - sizes.begin());
            if (seen == sizes.end()) sizes.push_back(key);
            for (StreamPixelFormat f : pixelFormats) {
                candidates.push_back({f, {key.first, key.second}, rates, order});
            }
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.order != b.order) return a.order < b.order;
        return static_cast<int>(a.pixelFormat) < static_cast<int>(b.pixelFormat);
    });
    std::vector<CaptureDeviceFormatRef> formats;
    for (Candidate& c : candidates) {
        bool duplicate = std::any_of(formats.begin(), formats.end(), [&](const CaptureDeviceFormatRef& f) {
            auto* p = static_cast<const PipeWireDeviceFormat*>(f.get());
            return p->pixelFormat_ == c.pixelFormat && p->size_.width == c.size.width &&
                   p->size_.height == c.size.height;
        });
        if (!duplicate) {
            formats.push_back(std::make_shared<PipeWireDeviceFormat>(c.pixelFormat, c.size, std::move(c.rates), limits));
        }
    }
    return formats;
}

}  // namespace lumvex::platform::pipewire
