/*
 * Turns the format parameters a PipeWire node reports into the list of camera formats the rest of
 * the adapter chooses from, and translates pixel formats between SPA's numbering and the
 * library's. Each parameter is unpacked into sizes, pixel formats and frame rates, and these are
 * combined into candidates, one for each pair of size and pixel format. The candidates are then
 * sorted and stripped of duplicates before format objects are made from them. The translation
 * tables are also what the frame stream uses to ask for a format and to read the one negotiated.
 * Nothing here keeps state between calls.
 */
#include "platform/pipewire/pipewire_device_format.h"

#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <numeric>

namespace lumvex::platform::pipewire {
namespace {

// No camera delivers faster; a node that offers more means "any rate".
constexpr uint32_t kMaxFrameRate = 1000;

// One size in one pixel format, as one parameter gave it. Several candidates may name the same
// pair until the last step of parse drops the repeats.
struct Candidate {
    StreamPixelFormat pixelFormat;
    Dimensions size;
    std::vector<FrameRateRangeRef> rates;
    size_t order;  // where the size first appeared
};

// On false, *out is left unwritten, so a caller may read it only after true. MJPEG has no entry:
// it is told by the media subtype, not by a raw video format.
bool pixelFormatOfSpa(uint32_t spaFormat, StreamPixelFormat* out) {
    switch (spaFormat) {
        case SPA_VIDEO_FORMAT_NV12: *out = StreamPixelFormat::NV12; return true;
        case SPA_VIDEO_FORMAT_YUY2: *out = StreamPixelFormat::YUY2; return true;
        case SPA_VIDEO_FORMAT_I420: *out = StreamPixelFormat::I420; return true;
        case SPA_VIDEO_FORMAT_UYVY: *out = StreamPixelFormat::UYVY; return true;
        case SPA_VIDEO_FORMAT_YVYU: *out = StreamPixelFormat::YVYU; return true;
        case SPA_VIDEO_FORMAT_NV21: *out = StreamPixelFormat::NV21; return true;
        case SPA_VIDEO_FORMAT_BGRx: *out = StreamPixelFormat::BGRx; return true;
        case SPA_VIDEO_FORMAT_BGRA: *out = StreamPixelFormat::BGRA; return true;
        case SPA_VIDEO_FORMAT_RGBx: *out = StreamPixelFormat::RGBx; return true;
        case SPA_VIDEO_FORMAT_RGBA: *out = StreamPixelFormat::RGBA; return true;
        case SPA_VIDEO_FORMAT_xRGB: *out = StreamPixelFormat::xRGB; return true;
        case SPA_VIDEO_FORMAT_ARGB: *out = StreamPixelFormat::ARGB; return true;
        case SPA_VIDEO_FORMAT_xBGR: *out = StreamPixelFormat::xBGR; return true;
        case SPA_VIDEO_FORMAT_ABGR: *out = StreamPixelFormat::ABGR; return true;
        case SPA_VIDEO_FORMAT_RGB: *out = StreamPixelFormat::RGB; return true;
        case SPA_VIDEO_FORMAT_BGR: *out = StreamPixelFormat::BGR; return true;
        case SPA_VIDEO_FORMAT_GRAY8: *out = StreamPixelFormat::GRAY8; return true;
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
    // A value smaller than T would make the copy below read past the pod's values, so it counts as
    // no value at all.
    if (values == nullptr || count == 0 || values->size < sizeof(T)) return {};
    const T* first = static_cast<const T*>(SPA_POD_BODY_CONST(values));
    std::vector<T> all(first, first + count);
    // Enumeration values NV12, NV12, YUY2 become NV12, YUY2. An enumeration that holds only its
    // default keeps it, and a range keeps its default in front, which the size handling in parse
    // relies on.
    if (choice == SPA_CHOICE_Enum && all.size() > 1) all.erase(all.begin());
    return all;
}

}  // namespace

bool streamPixelFormatOfSpa(uint32_t spaFormat, StreamPixelFormat* out) { return pixelFormatOfSpa(spaFormat, out); }

// The switch has no default case, so a compiler that warns about unhandled enumerators points here
// when a pixel format is added. MJPEG falls through to UNKNOWN, which buildAnyFormat skips when it
// lists raw formats.
uint32_t spaVideoFormatOf(StreamPixelFormat format) {
    switch (format) {
        case StreamPixelFormat::NV12: return SPA_VIDEO_FORMAT_NV12;
        case StreamPixelFormat::YUY2: return SPA_VIDEO_FORMAT_YUY2;
        case StreamPixelFormat::UYVY: return SPA_VIDEO_FORMAT_UYVY;
        case StreamPixelFormat::YVYU: return SPA_VIDEO_FORMAT_YVYU;
        case StreamPixelFormat::NV21: return SPA_VIDEO_FORMAT_NV21;
        case StreamPixelFormat::I420: return SPA_VIDEO_FORMAT_I420;
        case StreamPixelFormat::BGRx: return SPA_VIDEO_FORMAT_BGRx;
        case StreamPixelFormat::BGRA: return SPA_VIDEO_FORMAT_BGRA;
        case StreamPixelFormat::RGBx: return SPA_VIDEO_FORMAT_RGBx;
        case StreamPixelFormat::RGBA: return SPA_VIDEO_FORMAT_RGBA;
        case StreamPixelFormat::xRGB: return SPA_VIDEO_FORMAT_xRGB;
        case StreamPixelFormat::ARGB: return SPA_VIDEO_FORMAT_ARGB;
        case StreamPixelFormat::xBGR: return SPA_VIDEO_FORMAT_xBGR;
        case StreamPixelFormat::ABGR: return SPA_VIDEO_FORMAT_ABGR;
        case StreamPixelFormat::RGB: return SPA_VIDEO_FORMAT_RGB;
        case StreamPixelFormat::BGR: return SPA_VIDEO_FORMAT_BGR;
        case StreamPixelFormat::GRAY8: return SPA_VIDEO_FORMAT_GRAY8;
        case StreamPixelFormat::MJPEG: break;
    }
    return SPA_VIDEO_FORMAT_UNKNOWN;
}

uint32_t PipeWireDeviceFormat::sourcePixelFormat() const { return fourccOf(pixelFormat_); }

// The shortest frame duration is the highest rate turned over: 30000/1001 frames per second gives
// 1001/30000 s. A zero numerator has no inverse and gives a default MediaTime.
MediaTime PipeWireFrameRateRange::minFrameDuration() const {
    return num_ == 0 ? MediaTime{} : MediaTime::make(denom_, static_cast<int32_t>(num_));
}

// Parameters that are not raw or MJPEG video are skipped without failing the rest, so the result
// is empty when none is usable. The same limits go into each format.
std::vector<CaptureDeviceFormatRef> PipeWireDeviceFormat::parse(const std::vector<ParamBytes>& params,
                                                               ControlLimits limits) {
    std::vector<Candidate> candidates;
    std::vector<std::pair<int32_t, int32_t>> sizes;  // in order of first appearance
    for (const ParamBytes& bytes : params) {
        const auto* pod = reinterpret_cast<const spa_pod*>(bytes.data());
        // The length is tested first, so that the pod's header is not read from a vector too short
        // to hold one.
        if (bytes.size() < sizeof(spa_pod) || !spa_pod_is_object_type(pod, SPA_TYPE_OBJECT_Format)) continue;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(pod, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video) continue;

        std::vector<StreamPixelFormat> pixelFormats;
        if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
            pixelFormats.push_back(StreamPixelFormat::MJPEG);
        } else if (mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
            continue;
        }
        // Gathered over the whole object and combined only after the loop, because the result must
        // not depend on the order in which the properties come.
        std::vector<spa_rectangle> rectangles;
        std::vector<FrameRateRangeRef> rates;
        const auto* object = reinterpret_cast<const spa_pod_object*>(pod);
        const spa_pod_prop* prop;
        SPA_POD_OBJECT_FOREACH(object, prop) {
            uint32_t choice = SPA_CHOICE_None;
            if (prop->key == SPA_FORMAT_VIDEO_format && mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
                for (uint32_t id : alternatives<uint32_t>(&prop->value, &choice)) {
                    StreamPixelFormat f;
                    if (pixelFormatOfSpa(id, &f)) pixelFormats.push_back(f);
                }
            } else if (prop->key == SPA_FORMAT_VIDEO_size) {
                // For a range of 640x480 (default), 1x1 and 4096x4096, only 640x480 is kept.
                auto values = alternatives<spa_rectangle>(&prop->value, &choice);
                // A size range names no particular size: its default stands for it.
                if (choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) values.resize(std::min<size_t>(1, values.size()));
                rectangles = values;
            } else if (prop->key == SPA_FORMAT_VIDEO_framerate) {
                // Read here without alternatives, because a range's values count by position:
                // default, minimum, maximum.
                uint32_t count = 0;
                const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
                // Moves on to the next property, not the next parameter: the sizes still become
                // formats, with no rates.
                if (values == nullptr || values->size < sizeof(spa_fraction) || count == 0) continue;
                const auto* fractions = static_cast<const spa_fraction*>(SPA_POD_BODY_CONST(values));
                if (choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) {
                    // A range: the node runs at any rate up to its top. A top beyond any camera's
                    // (SPA's test source offers 0 to 2^31 - 1) stands for kMaxFrameRate, and the
                    // node's own default rate, where it is below, comes first: the rate a camera
                    // starts at.
                    if (count >= 3 && fractions[2].num > 0 && fractions[2].denom > 0) {
                        spa_fraction top = fractions[2];
                        // 2147483647/1 becomes 1000/1, while 60/1 stays as it is.
                        if (static_cast<double>(top.num) / top.denom > kMaxFrameRate) top = {kMaxFrameRate, 1};
                        const spa_fraction preferred = fractions[0];
                        const double preferredRate =
                            preferred.denom > 0 ? static_cast<double>(preferred.num) / preferred.denom : 0;
                        // Differing numerators mean that the top was capped: a rate above 1000 has
                        // a numerator above 1000. With a default of 30/1 and a top of 2147483647/1
                        // the list is 30, then the range up to 1000; a range of 1 to 60 adds just
                        // itself.
                        if (top.num != fractions[2].num && preferredRate > 0 &&
                            preferredRate < static_cast<double>(top.num) / top.denom) {
                            rates.push_back(std::make_shared<PipeWireFrameRateRange>(preferred.num, preferred.denom));
                        }
                        rates.push_back(std::make_shared<PipeWireFrameRateRange>(top.num, top.denom, fractions[1].num,
                                                                                 fractions[1].denom));
                    }
                } else {
                    for (const spa_fraction& f : alternatives<spa_fraction>(&prop->value, &choice)) {
                        // A zero denominator would give an infinite rate, and a zero numerator no
                        // frame duration.
                        if (f.num > 0 && f.denom > 0) {
                            rates.push_back(std::make_shared<PipeWireFrameRateRange>(f.num, f.denom));
                        }
                    }
                }
            }
        }
        for (const spa_rectangle& r : rectangles) {
            // Dimensions are signed 32-bit, so a larger side would turn negative in the casts
            // below.
            if (r.width == 0 || r.height == 0 || r.width > INT32_MAX || r.height > INT32_MAX) continue;
            const std::pair<int32_t, int32_t> key{static_cast<int32_t>(r.width), static_cast<int32_t>(r.height)};
            auto seen = std::find(sizes.begin(), sizes.end(), key);
            // For a new size this is the index it is about to get. It must be worked out before
            // push_back, which may invalidate the iterator.
            const size_t order = static_cast<size_t>(seen - sizes.begin());
            if (seen == sizes.end()) sizes.push_back(key);
            for (StreamPixelFormat f : pixelFormats) {
                candidates.push_back({f, {key.first, key.second}, rates, order});
            }
        }
    }
    // Sizes 640x480, 1280x720, 640x480 have orders 0, 1, 0, so both 640x480 entries come first, by
    // pixel format value. The sort is stable, so equal pairs stay in the node's order and the
    // check below keeps the earliest, with its rates.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.order != b.order) return a.order < b.order;
        return static_cast<int>(a.pixelFormat) < static_cast<int>(b.pixelFormat);
    });
    std::vector<CaptureDeviceFormatRef> formats;
    for (Candidate& c : candidates) {
        bool duplicate = std::any_of(formats.begin(), formats.end(), [&](const CaptureDeviceFormatRef& f) {
            // The cast holds because this list is filled only below, with PipeWireDeviceFormat
            // objects.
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
