/*
 * Turns what a V4L2 node says about its pixel formats, frame sizes and frame intervals into the
 * list of formats a camera offers. enumerate walks the driver's formats, keeps those pixelFormatOf
 * can translate, and collects a candidate for each size from sizesOf. The candidates are then
 * sorted so that equal sizes stand together, repeats are dropped, and ratesOf is asked for the
 * rates of those that remain. The enumerations count an index up until the driver refuses it or a
 * limit is reached.
 */
#include "platform/v4l2/v4l2_device_format.h"

#include <linux/videodev2.h>

#include <algorithm>

#include "platform/v4l2/v4l2_node.h"

namespace lumvex::platform::v4l2 {
namespace {

constexpr uint32_t kMaxEntries = 256;  // a driver that lists more is not believed
constexpr uint32_t kMaxSide = 16384;

// Returns false for a format with no counterpart and leaves out unset, so the result must be
// tested before out is read. Two V4L2 codes map to MJPEG, which is one way enumerate can meet the
// same format twice.
bool pixelFormatOf(uint32_t fourcc, StreamPixelFormat* out) {
    switch (fourcc) {
        case V4L2_PIX_FMT_NV12: *out = StreamPixelFormat::NV12; return true;
        case V4L2_PIX_FMT_YUYV: *out = StreamPixelFormat::YUY2; return true;
        case V4L2_PIX_FMT_YUV420: *out = StreamPixelFormat::I420; return true;
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG: *out = StreamPixelFormat::MJPEG; return true;
        case V4L2_PIX_FMT_UYVY: *out = StreamPixelFormat::UYVY; return true;
        case V4L2_PIX_FMT_YVYU: *out = StreamPixelFormat::YVYU; return true;
        case V4L2_PIX_FMT_NV21: *out = StreamPixelFormat::NV21; return true;
        // V4L2 names packed RGB by its 32-bit word; in memory these are:
        case V4L2_PIX_FMT_XBGR32: *out = StreamPixelFormat::BGRx; return true;  // B G R x
        case V4L2_PIX_FMT_ABGR32: *out = StreamPixelFormat::BGRA; return true;  // B G R A
        case V4L2_PIX_FMT_RGBX32: *out = StreamPixelFormat::RGBx; return true;  // R G B x
        case V4L2_PIX_FMT_RGBA32: *out = StreamPixelFormat::RGBA; return true;  // R G B A
        case V4L2_PIX_FMT_XRGB32: *out = StreamPixelFormat::xRGB; return true;  // x R G B
        case V4L2_PIX_FMT_ARGB32: *out = StreamPixelFormat::ARGB; return true;  // A R G B
        case V4L2_PIX_FMT_BGRX32: *out = StreamPixelFormat::xBGR; return true;  // x B G R
        case V4L2_PIX_FMT_BGRA32: *out = StreamPixelFormat::ABGR; return true;  // A B G R
        case V4L2_PIX_FMT_RGB24: *out = StreamPixelFormat::RGB; return true;
        case V4L2_PIX_FMT_BGR24: *out = StreamPixelFormat::BGR; return true;
        case V4L2_PIX_FMT_GREY: *out = StreamPixelFormat::GRAY8; return true;
        default: return false;
    }
}

struct Candidate {
    StreamPixelFormat pixelFormat;
    uint32_t fourcc;
    Dimensions size;
    size_t order;  // where the size first appeared
};

std::vector<Dimensions> sizesOf(int fd, uint32_t fourcc) {
    std::vector<Dimensions> sizes;
    for (uint32_t i = 0; i < kMaxEntries; ++i) {
        v4l2_frmsizeenum s{};
        s.index = i;
        s.pixel_format = fourcc;
        if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s) != 0) break;
        if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            // Sides are capped before the cast, so a huge unsigned width cannot turn into a
            // negative one.
            sizes.push_back({static_cast<int32_t>(std::min(s.discrete.width, kMaxSide)),
                             static_cast<int32_t>(std::min(s.discrete.height, kMaxSide))});
            continue;
        }
        // A range: its largest size, and the node's current size where it lies inside.
        const v4l2_frmsize_stepwise& r = s.stepwise;
        v4l2_format current{};
        current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // With a range of 160x120 to 1920x1080 and a current size of 1280x720, both 1280x720 and
        // 1920x1080 are listed, in that order. A current size equal to the largest is left out
        // here, because it is added below anyway.
        if (xioctl(fd, VIDIOC_G_FMT, &current) == 0 && current.fmt.pix.pixelformat == fourcc &&
            current.fmt.pix.width >= r.min_width && current.fmt.pix.width <= r.max_width &&
            current.fmt.pix.height >= r.min_height && current.fmt.pix.height <= r.max_height &&
            (current.fmt.pix.width != r.max_width || current.fmt.pix.height != r.max_height)) {
            sizes.push_back({static_cast<int32_t>(current.fmt.pix.width), static_cast<int32_t>(current.fmt.pix.height)});
        }
        sizes.push_back({static_cast<int32_t>(std::min(r.max_width, kMaxSide)),
                         static_cast<int32_t>(std::min(r.max_height, kMaxSide))});
        // A range describes all the sizes in a single answer, so there is no further index to ask
        // for.
        break;
    }
    return sizes;
}

// The result is never empty: if the driver lists no usable interval, its current setting is used,
// and failing that 30 frames per second.
std::vector<FrameRateRangeRef> ratesOf(int fd, uint32_t fourcc, Dimensions size) {
    std::vector<FrameRateRangeRef> rates;
    for (uint32_t i = 0; i < kMaxEntries; ++i) {
        v4l2_frmivalenum v{};
        v.index = i;
        v.pixel_format = fourcc;
        v.width = static_cast<uint32_t>(size.width);
        v.height = static_cast<uint32_t>(size.height);
        if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &v) != 0) break;
        // An interval is seconds per frame: the rate is its inverse.
        const v4l2_fract& f = v.type == V4L2_FRMIVAL_TYPE_DISCRETE ? v.discrete : v.stepwise.min;
        // The longest interval gives the lowest rate. A range from 1/30 s to 1/5 s yields a top
        // rate of 30/1 and a minRate of 5; for a discrete interval both come from the same
        // fraction.
        const v4l2_fract& slowest = v.type == V4L2_FRMIVAL_TYPE_DISCRETE ? v.discrete : v.stepwise.max;
        const double minRate = slowest.numerator > 0 ? static_cast<double>(slowest.denominator) / slowest.numerator : 0;
        // Numerator and denominator swap places in the rate, so neither may be zero, and the
        // denominator has to fit a signed 32-bit number.
        if (f.numerator > 0 && f.denominator > 0 && f.denominator <= INT32_MAX) {
            rates.push_back(std::make_shared<V4L2FrameRateRange>(f.denominator, f.numerator, minRate));
        }
        if (v.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
    }
    if (rates.empty()) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        const v4l2_fract& f = parm.parm.capture.timeperframe;
        // f refers into parm, which the ioctl fills, so the call has to come first in this
        // condition.
        if (xioctl(fd, VIDIOC_G_PARM, &parm) == 0 && f.numerator > 0 && f.denominator > 0 &&
            f.denominator <= INT32_MAX) {
            rates.push_back(std::make_shared<V4L2FrameRateRange>(f.denominator, f.numerator));
        } else {
            rates.push_back(std::make_shared<V4L2FrameRateRange>(30, 1));
        }
    }
    return rates;
}

}  // namespace

uint32_t V4L2DeviceFormat::sourcePixelFormat() const {
    // The four characters in reading order, as the PipeWire adapter gives them.
    return fourccOf(pixelFormat_);
}

std::vector<CaptureDeviceFormatRef> V4L2DeviceFormat::enumerate(int fd, ControlLimits limits) {
    std::vector<Candidate> candidates;
    std::vector<std::pair<int32_t, int32_t>> sizes;  // in order of first appearance
    for (uint32_t i = 0; i < kMaxEntries; ++i) {
        v4l2_fmtdesc d{};
        d.index = i;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &d) != 0) break;
        StreamPixelFormat pixelFormat;
        if (!pixelFormatOf(d.pixelformat, &pixelFormat)) continue;
        for (const Dimensions& size : sizesOf(fd, d.pixelformat)) {
            if (size.width <= 0 || size.height <= 0) continue;
            const std::pair<int32_t, int32_t> key{size.width, size.height};
            auto seen = std::find(sizes.begin(), sizes.end(), key);
            // For a new size this is the index it is about to get in sizes. If one format lists
            // 1280x720 and 640x480, they get 0 and 1; when a second format lists 1280x720 again,
            // it gets 0 too and sorts next to the first.
            const size_t order = static_cast<size_t>(seen - sizes.begin());
            if (seen == sizes.end()) sizes.push_back(key);
            candidates.push_back({pixelFormat, d.pixelformat, size, order});
        }
    }
    // Size order comes first, then the order of the StreamPixelFormat values. The sort is stable,
    // so candidates equal in both stay in the driver's order, and the check for duplicates below
    // keeps the fourcc the driver listed first.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.order != b.order) return a.order < b.order;
        return static_cast<int>(a.pixelFormat) < static_cast<int>(b.pixelFormat);
    });
    std::vector<CaptureDeviceFormatRef> formats;
    for (const Candidate& c : candidates) {
        const bool duplicate = std::any_of(formats.begin(), formats.end(), [&](const CaptureDeviceFormatRef& f) {
            auto* v = static_cast<const V4L2DeviceFormat*>(f.get());
            return v->pixelFormat_ == c.pixelFormat && v->size_.width == c.size.width && v->size_.height == c.size.height;
        });
        if (duplicate) continue;
        // Rates are queried only for formats that are kept, since each query takes several driver
        // calls. The driver's own fourcc is used, because pixelFormat alone would not tell which
        // code to ask about.
        formats.push_back(std::make_shared<V4L2DeviceFormat>(c.pixelFormat, c.fourcc, c.size,
                                                             ratesOf(fd, c.fourcc, c.size), limits));
    }
    return formats;
}

}  // namespace lumvex::platform::v4l2
