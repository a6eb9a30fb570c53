// lumvex-test-camera: a pw_stream Video/Source that stands in for a webcam in the private test graph.
//
// Controls, as PipeWire 0.3.65's own V4L2 source (spa/plugins/v4l2, libspa-v4l2.so) exposes a real
// uvcvideo camera's controls (found by reading that plugin's code as shipped in libspa-0.2-modules
// 0.3.65; this producer answers the same way):
//   - One PropInfo param per V4L2 control (controls flagged disabled are left out, at most 64):
//       SPA_PROP_INFO_id   = the prop id (below),
//       SPA_PROP_INFO_name = the driver's control name (queryctrl.name, e.g. "Zoom, Absolute"),
//       SPA_PROP_INFO_type = integer: Choice Step Int (default, minimum, maximum, step)
//                            boolean: Choice Bool (default)
//                            menu:    Choice Enum Int holding only the default, with
//                                     SPA_PROP_INFO_labels = Struct (Int index, String label, ...) for
//                                     every index the driver answers VIDIOC_QUERYMENU for.
//     The "default" in the type is the driver's default_value, not the current value.
//   - Prop ids: eight controls map to standard ids: V4L2_CID_BRIGHTNESS -> SPA_PROP_brightness,
//     CONTRAST -> contrast, SATURATION -> saturation, HUE -> hue, GAMMA -> gamma, V4L2_CID_EXPOSURE ->
//     SPA_PROP_exposure, GAIN -> gain, SHARPNESS -> sharpness. Every other control is
//     SPA_PROP_START_CUSTOM + its V4L2 control id. So the camera controls here are all custom:
//       "Auto Exposure"                V4L2_CID_EXPOSURE_AUTO       0x009a0901 -> prop 0x019a0901
//       "Exposure Time, Absolute"      V4L2_CID_EXPOSURE_ABSOLUTE   0x009a0902 -> prop 0x019a0902
//       "Focus, Absolute"              V4L2_CID_FOCUS_ABSOLUTE      0x009a090a -> prop 0x019a090a
//       "Focus, Automatic Continuous"  V4L2_CID_FOCUS_AUTO          0x009a090c -> prop 0x019a090c
//       "White Balance, Automatic"     V4L2_CID_AUTO_WHITE_BALANCE  0x0098090c -> prop 0x0198090c
//       "Zoom, Absolute"               V4L2_CID_ZOOM_ABSOLUTE       0x009a090d -> prop 0x019a090d
//   - Setting: a client calls pw_node_set_param(node, SPA_PARAM_Props, 0, Props object) with
//     (prop id, Int) or (prop id, Bool) entries; the V4L2 source turns each into VIDIOC_S_CTRL (Bool as
//     0/1, other value types are ignored) and the driver clamps integers to its range and step, and
//     rejects menu indices it does not offer. WirePlumber creates V4L2 nodes through spa-node-factory,
//     so the call reaches the plugin directly.
//   - Reading back: the 0.3.65 V4L2 source never reads a control (no VIDIOC_G_CTRL) and its Props param
//     carries only device, deviceName and deviceFd, so a real node's current control values cannot be
//     read from PipeWire in this version. This producer goes one step further, as a node that can
//     report its values: its Props param holds every control's current value (Int, Bool for booleans),
//     updated once a set has been applied (clamped as a driver does), and announced through the node's
//     info (param Props changed), so a client that enumerates or subscribes to Props sees it.
//
// Usage: lumvex-test-camera --name NODE_NAME [--description TEXT] [--nick TEXT]
//            [--location front|back|external] --mode FORMAT:WxH@RATES ... [--memory memptr|memfd]
//            [--no-header-meta] [--no-controls] [--extra-controls N] [--row-padding BYTES] [--no-frames]
//            [--color-range full|video] [--transform NAME]
//            [--buffers-without-memory] [--memory-from-daemon] [--report FILE]
//            [--tight-rows] [--any-size] [--jpeg-subsampling 444|422|420|440|411|gray]
//            [--fault KIND [--fault-every N]] [--memfd-unsealed] [--memfd-short BYTES]
//            [--memfd-shrink-after N] [--switch-to FORMAT:WxH@RATE --switch-after N] [--exit-on-format]
//   FORMAT is nv12, yuy2, i420, mjpeg or ayuv (grey frames, for consumers that do not read it); RATES a list "15,30,60" (first is the default) or a range
//   "5-60" (default: the maximum). --row-padding adds BYTES to every row's stride of the raw formats (rows
//   are otherwise 16-byte aligned), for consumers that must honour the stride. --no-frames streams and never
//   sends a frame. --color-range states the raw formats' colour range in their EnumFormat
//   (SPA_FORMAT_VIDEO_colorRange; by default none is stated); the pixels are drawn as they always are, in
//   video range. --transform sends a SPA_META_VideoTransform on every buffer, as PipeWire's libcamera
//   source does for a sensor mounted turned or flipped: NAME is one of none, 90, 180, 270, flipped,
//   flipped90, flipped180, flipped270; with flipped180 (a top-to-bottom flip) the raw formats' rows are
//   stored bottom-up, as the transform says, while the other transforms leave the picture as it is drawn.
//   --buffers-without-memory (with memfd) leaves every buffer it allocates without memory (no file
//   descriptor, no size), as a link gets them when the daemon hands a client producer's buffers over
//   before they are filled in. --memory-from-daemon (with memfd) has the daemon allocate the MemFd
//   buffers instead. --report FILE keeps FILE up to date with one line "buffers=<n> free=<f> most=<f>
//   missed=<m>": the stream's buffers, how many of them are free (back from every consumer) at the
//   latest cycle, the most that were free at any cycle since the latest consumer was linked (all but the
//   one being filled, when every buffer comes back), and the cycles that found no free buffer (a frame
//   skipped), for the life of the process.
//   Prints "ready node=<id> serial=<object.serial>" once the node and its
//   output port exist, then produces frames at the negotiated rate as the driver of its own graph, until
//   SIGTERM or SIGINT (exit 0), or until the daemon goes away (exit 3).
//
// Options that make a hostile or careless producer, for the consumer's tests:
//   --tight-rows       the stride is the row's own bytes (the width for NV12 and I420, twice it for YUY2),
//                      with no alignment; an NV12 frame of odd width then has chroma rows one byte short
//                      of its pairs (the last pair's Cr is missing), as a producer that takes the luma
//                      stride for both planes gives.
//   --any-size         sizes may be odd, small or 0; frames that the pattern cannot carry (odd or below
//                      64x16) are NV12 drawn as the pattern's gradient and ramps only, with no frame
//                      number (chroma width (W+1)/2, height (H+1)/2).
//   --jpeg-subsampling the chroma subsampling of the MJPEG frames (default 422).
//   --fault KIND       frames whose number is a multiple of N (--fault-every, default 1: every frame) are
//                      damaged: corrupted-chunk (SPA_CHUNK_FLAG_CORRUPTED), corrupted-header
//                      (SPA_META_HEADER_FLAG_CORRUPTED), short-chunk (the chunk holds half the frame; a
//                      truncated JPEG for MJPEG), garbage (the data is noise: no JPEG for MJPEG).
//   --memfd-unsealed   the buffers' memfds are not sealed against shrinking.
//   --memfd-short B    each memfd is B bytes smaller than the buffer size it declares (frames are drawn
//                      aside and only what fits is written).
//   --memfd-shrink-after N  after N frames every memfd is cut to 0 bytes (needs --memfd-unsealed); later
//                      frames are queued with their full chunk size, their memory gone.
//   --switch-to MODE --switch-after N  after N frames the node offers only MODE (one rate), as a camera
//                      that changes its format mid-stream.
//   --exit-on-format   the process exits as soon as a format is set on it (gone during negotiation).
//
// Raw frames are one data block (chunk stride = the luma stride): NV12 is the luma rows then the
// interleaved chroma rows, both at that stride; I420 is the luma rows then U then V at half the stride;
// YUY2 is packed rows. MJPEG frames have chunk stride 0 and chunk size = the JPEG's length.
//
// Each frame: spa_meta_header pts = CLOCK_MONOTONIC ns at production, seq = frame number (numbers start
// at 0 and grow by one per frame produced for the life of the process); the pixels carry the same frame
// number (test_camera_pattern.h). MJPEG frames are baseline 4:2:2 JPEGs made by libturbojpeg.

#include <pipewire/pipewire.h>
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <turbojpeg.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/videodev2.h>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "test_camera_pattern.h"

namespace {

namespace pattern = lumvex::testing::pattern;

enum class Format { NV12, YUY2, I420, MJPEG, AYUV };

struct Mode {
    Format format;
    uint32_t width, height;
    bool range;                 // rates is {min, max} when true, else a list (first is the default)
    std::vector<uint32_t> rates;
};

struct Control {
    uint32_t cid;
    const char* name;
    enum Kind { Integer, Boolean, Menu } kind;
    int32_t minimum, maximum, step, defaultValue;
    std::vector<std::pair<int32_t, const char*>> menu;
    int32_t value;
};

// Mirrors the V4L2 source's control-to-prop mapping.
uint32_t propIdForControl(uint32_t cid) {
    switch (cid) {
        case V4L2_CID_BRIGHTNESS: return SPA_PROP_brightness;
        case V4L2_CID_CONTRAST: return SPA_PROP_contrast;
        case V4L2_CID_SATURATION: return SPA_PROP_saturation;
        case V4L2_CID_HUE: return SPA_PROP_hue;
        case V4L2_CID_GAMMA: return SPA_PROP_gamma;
        case V4L2_CID_EXPOSURE: return SPA_PROP_exposure;
        case V4L2_CID_GAIN: return SPA_PROP_gain;
        case V4L2_CID_SHARPNESS: return SPA_PROP_sharpness;
        default: return SPA_PROP_START_CUSTOM + cid;
    }
}

std::vector<Control> defaultControls() {
    return {
        {V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", Control::Menu, 0, 3, 1, 3,
         {{1, "Manual Mode"}, {3, "Aperture Priority Mode"}}, 3},
        {V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure Time, Absolute", Control::Integer, 1, 5000, 1, 166, {}, 166},
        {V4L2_CID_FOCUS_AUTO, "Focus, Automatic Continuous", Control::Boolean, 0, 1, 1, 1, {}, 1},
        {V4L2_CID_FOCUS_ABSOLUTE, "Focus, Absolute", Control::Integer, 0, 1023, 1, 0, {}, 0},
        {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance, Automatic", Control::Boolean, 0, 1, 1, 1, {}, 1},
        {V4L2_CID_ZOOM_ABSOLUTE, "Zoom, Absolute", Control::Integer, 100, 500, 1, 100, {}, 100},
        // One of the controls that PipeWire's V4L2 source gives a standard property, and a labelled menu.
        {V4L2_CID_BRIGHTNESS, "Brightness", Control::Integer, -64, 64, 2, 0, {}, 0},
        {V4L2_CID_POWER_LINE_FREQUENCY, "Power Line Frequency", Control::Menu, 0, 2, 1, 1,
         {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}, 1},
    };
}

enum class Fault { None, CorruptedChunk, CorruptedHeader, ShortChunk, Garbage };

struct Options {
    std::string name, description, nick, location;
    std::vector<Mode> modes;
    uint32_t dataType = SPA_DATA_MemFd;
    bool headerMeta = true;
    bool controls = true;
    uint32_t extraControls = 0;  // integer controls beyond the defaults, for listing at scale
    uint32_t rowPadding = 0;
    bool buffersWithoutMemory = false;
    bool memoryFromDaemon = false;
    std::string report;
    bool noFrames = false;  // streams, but never fills a buffer: a camera that sends nothing
    uint32_t colorRange = SPA_VIDEO_COLOR_RANGE_UNKNOWN;  // stated in raw EnumFormats when set
    int32_t transform = -1;  // a spa_meta_videotransform_value sent on every buffer; -1 none sent
    bool tightRows = false;
    bool anySize = false;
    int jpegSubsampling = TJSAMP_422;
    Fault fault = Fault::None;
    uint32_t faultEvery = 1;
    bool memfdUnsealed = false;
    uint32_t memfdShort = 0;
    uint32_t shrinkAfter = 0;  // 0: never
    std::vector<Mode> switchTo;  // at most one
    uint32_t switchAfter = 0;
    bool exitOnFormat = false;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "lumvex-test-camera: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: lumvex-test-camera --name NODE_NAME [--description TEXT] [--nick TEXT]\n"
                 "         [--location front|back|external] --mode FORMAT:WxH@RATES ... [--memory memptr|memfd]\n"
                 "         [--no-header-meta] [--no-controls] [--extra-controls N] [--row-padding BYTES]\n"
                 "         [--no-frames] [--color-range full|video]\n"
                 "         [--transform none|90|180|270|flipped|flipped90|flipped180|flipped270]\n"
                 "         [--buffers-without-memory] [--memory-from-daemon] [--report FILE]\n"
                 "         [--tight-rows] [--any-size] [--jpeg-subsampling 444|422|420|440|411|gray]\n"
                 "         [--fault KIND [--fault-every N]] [--memfd-unsealed] [--memfd-short BYTES]\n"
                 "         [--memfd-shrink-after N] [--switch-to FORMAT:WxH@RATE --switch-after N] [--exit-on-format]\n");
    std::exit(2);
}

uint32_t parseNumber(const std::string& text, const std::string& what, bool zero = false) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || (v == 0 && !zero) || v > 100000) usage("bad " + what + ": '" + text + "'");
    return static_cast<uint32_t>(v);
}

Mode parseMode(const std::string& text) {
    const auto colon = text.find(':'), x = text.find('x', colon), at = text.find('@', x);
    if (colon == std::string::npos || x == std::string::npos || at == std::string::npos) usage("bad --mode " + text);
    Mode m{};
    const std::string f = text.substr(0, colon);
    if (f == "nv12") m.format = Format::NV12;
    else if (f == "yuy2") m.format = Format::YUY2;
    else if (f == "i420") m.format = Format::I420;
    else if (f == "mjpeg") m.format = Format::MJPEG;
    else if (f == "ayuv") m.format = Format::AYUV;  // a format a camera library may not read
    else usage("unknown format '" + f + "'");
    m.width = parseNumber(text.substr(colon + 1, x - colon - 1), "width in --mode", true);
    m.height = parseNumber(text.substr(x + 1, at - x - 1), "height in --mode", true);
    const std::string rates = text.substr(at + 1);
    const auto dash = rates.find('-');
    if (dash != std::string::npos) {
        m.range = true;
        m.rates = {parseNumber(rates.substr(0, dash), "rate in --mode"),
                   parseNumber(rates.substr(dash + 1), "rate in --mode")};
        if (m.rates[0] > m.rates[1]) usage("empty rate range " + rates);
    } else {
        size_t start = 0;
        while (true) {
            const auto comma = rates.find(',', start);
            m.rates.push_back(parseNumber(rates.substr(start, comma - start), "rate in --mode"));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return m;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--name") o.name = value();
        else if (a == "--description") o.description = value();
        else if (a == "--nick") o.nick = value();
        else if (a == "--location") {
            o.location = value();
            if (o.location != "front" && o.location != "back" && o.location != "external")
                usage("--location is front, back or external");
        } else if (a == "--mode") o.modes.push_back(parseMode(value()));
        else if (a == "--memory") {
            const std::string m = value();
            if (m == "memptr") o.dataType = SPA_DATA_MemPtr;
            else if (m == "memfd") o.dataType = SPA_DATA_MemFd;
            else usage("--memory is memptr or memfd");
        } else if (a == "--no-header-meta") o.headerMeta = false;
        else if (a == "--no-controls") o.controls = false;
        else if (a == "--buffers-without-memory") o.buffersWithoutMemory = true;
        else if (a == "--memory-from-daemon") o.memoryFromDaemon = true;
        else if (a == "--report") o.report = value();
        else if (a == "--no-frames") o.noFrames = true;
        else if (a == "--extra-controls") {
            const std::string v = value();
            char* end = nullptr;
            const unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n > 48) usage("--extra-controls is a count up to 48");
            o.extraControls = static_cast<uint32_t>(n);
        }
        else if (a == "--row-padding") {
            const std::string v = value();
            char* end = nullptr;
            const unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n > 4096 || n % 2) usage("--row-padding is an even number of bytes up to 4096");
            o.rowPadding = static_cast<uint32_t>(n);
        } else if (a == "--color-range") {
            const std::string r = value();
            if (r == "full") o.colorRange = SPA_VIDEO_COLOR_RANGE_0_255;
            else if (r == "video") o.colorRange = SPA_VIDEO_COLOR_RANGE_16_235;
            else usage("--color-range is full or video");
        } else if (a == "--transform") {
            static const char* const names[] = {"none",    "90",        "180",        "270",
                                                "flipped", "flipped90", "flipped180", "flipped270"};
            const std::string t = value();
            for (int32_t k = 0; k < 8; ++k) {
                if (t == names[k]) o.transform = k;  // the order of spa_meta_videotransform_value
            }
            if (o.transform < 0) usage("--transform is none, 90, 180, 270, flipped, flipped90, flipped180 or flipped270");
        }
        else if (a == "--tight-rows") o.tightRows = true;
        else if (a == "--any-size") o.anySize = true;
        else if (a == "--jpeg-subsampling") {
            const std::string v = value();
            if (v == "444") o.jpegSubsampling = TJSAMP_444;
            else if (v == "422") o.jpegSubsampling = TJSAMP_422;
            else if (v == "420") o.jpegSubsampling = TJSAMP_420;
            else if (v == "440") o.jpegSubsampling = TJSAMP_440;
            else if (v == "411") o.jpegSubsampling = TJSAMP_411;
            else if (v == "gray") o.jpegSubsampling = TJSAMP_GRAY;
            else usage("--jpeg-subsampling is 444, 422, 420, 440, 411 or gray");
        } else if (a == "--fault") {
            const std::string v = value();
            if (v == "corrupted-chunk") o.fault = Fault::CorruptedChunk;
            else if (v == "corrupted-header") o.fault = Fault::CorruptedHeader;
            else if (v == "short-chunk") o.fault = Fault::ShortChunk;
            else if (v == "garbage") o.fault = Fault::Garbage;
            else usage("--fault is corrupted-chunk, corrupted-header, short-chunk or garbage");
        } else if (a == "--fault-every") o.faultEvery = parseNumber(value(), "--fault-every");
        else if (a == "--memfd-unsealed") o.memfdUnsealed = true;
        else if (a == "--memfd-short") o.memfdShort = parseNumber(value(), "--memfd-short");
        else if (a == "--memfd-shrink-after") o.shrinkAfter = parseNumber(value(), "--memfd-shrink-after");
        else if (a == "--switch-to") o.switchTo = {parseMode(value())};
        else if (a == "--switch-after") o.switchAfter = parseNumber(value(), "--switch-after");
        else if (a == "--exit-on-format") o.exitOnFormat = true;
        else usage("unknown argument " + a);
    }
    if (o.name.empty()) usage("--name is required");
    if (o.modes.empty()) usage("at least one --mode is required");
    std::vector<Mode> all = o.modes;
    all.insert(all.end(), o.switchTo.begin(), o.switchTo.end());
    for (const Mode& m : all) {
        if (!o.anySize && (m.width % 2 || m.height % 2 || m.width < 64 || m.height < 16))
            usage("sizes are even, at least 64x16 (any size with --any-size)");
        if (m.format == Format::MJPEG && (m.width == 0 || m.height == 0)) usage("MJPEG sizes are at least 1x1");
    }
    if (o.shrinkAfter > 0 && !o.memfdUnsealed) usage("--memfd-shrink-after needs --memfd-unsealed");
    if ((o.shrinkAfter > 0 || o.memfdShort > 0 || o.memfdUnsealed) && (o.dataType != SPA_DATA_MemFd || o.memoryFromDaemon))
        usage("the --memfd options need --memory memfd from the producer");
    if (o.switchTo.empty() != (o.switchAfter == 0)) usage("--switch-to and --switch-after go together");
    return o;
}

uint32_t spaVideoFormat(Format f) {
    switch (f) {
        case Format::NV12: return SPA_VIDEO_FORMAT_NV12;
        case Format::YUY2: return SPA_VIDEO_FORMAT_YUY2;
        case Format::I420: return SPA_VIDEO_FORMAT_I420;
        case Format::AYUV: return SPA_VIDEO_FORMAT_AYUV;
        case Format::MJPEG: break;
    }
    return SPA_VIDEO_FORMAT_UNKNOWN;
}

// Exit status when the daemon goes away under the producer (2 is a usage error, 1 any other failure).
constexpr int kExitDaemonGone = 3;

uint64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * SPA_NSEC_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

class Camera {
public:
    explicit Camera(Options options) : options_(std::move(options)) {
        if (options_.controls) controls_ = defaultControls();
        static std::vector<std::string> extraNames;  // the controls point at their names
        extraNames.reserve(options_.extraControls);
        for (uint32_t i = 0; i < options_.extraControls; ++i) {
            extraNames.push_back("Extra Control " + std::to_string(i + 1));
            controls_.push_back({0x00981000 + i, extraNames.back().c_str(), Control::Integer, 0, 255, 1, 128, {}, 128});
        }
    }
    ~Camera() {
        quitting_ = true;
        if (stream_) pw_stream_destroy(stream_);
        if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        if (core_) pw_core_disconnect(core_);
        if (context_) pw_context_destroy(context_);
        if (loop_) pw_main_loop_destroy(loop_);
        if (jpeg_) tjDestroy(jpeg_);
    }

    int run() {
        loop_ = pw_main_loop_new(nullptr);
        pw_loop* loop = pw_main_loop_get_loop(loop_);
        pw_loop_add_signal(loop, SIGINT, &Camera::onSignal, this);
        pw_loop_add_signal(loop, SIGTERM, &Camera::onSignal, this);
        context_ = pw_context_new(loop, nullptr, 0);
        if (!context_) return fail("cannot make a PipeWire context");
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) return fail(std::string("cannot connect to PipeWire: ") + std::strerror(errno));
        static const pw_core_events coreEvents = {
            .version = PW_VERSION_CORE_EVENTS, .done = &Camera::onCoreDone, .error = &Camera::onCoreError};
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = {
            .version = PW_VERSION_REGISTRY_EVENTS, .global = &Camera::onGlobal, .global_remove = &Camera::onGlobalRemove};
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        timer_ = pw_loop_add_timer(loop, &Camera::onTimer, this);

        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                 PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                                 PW_KEY_NODE_NAME, options_.name.c_str(), nullptr);
        if (!options_.description.empty()) pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, options_.description.c_str());
        if (!options_.nick.empty()) pw_properties_set(props, PW_KEY_NODE_NICK, options_.nick.c_str());
        if (!options_.location.empty()) pw_properties_set(props, "api.libcamera.location", options_.location.c_str());
        stream_ = pw_stream_new(core_, options_.name.c_str(), props);
        if (!stream_) return fail("cannot make the stream");
        static const pw_stream_events streamEvents = {
            .version = PW_VERSION_STREAM_EVENTS,
            .state_changed = &Camera::onStateChanged,
            .param_changed = &Camera::onParamChanged,
            .add_buffer = &Camera::onAddBuffer,
            .remove_buffer = &Camera::onRemoveBuffer,
            .process = &Camera::onProcess,
        };
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

        std::vector<uint8_t> storage(64 * 1024);
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
        std::vector<const spa_pod*> params;
        for (const Mode& m : options_.modes) params.push_back(buildEnumFormat(&b, m));
        buildControlParams(&b, &params);
        // memfd: the producer allocates its buffers (a memfd each, as a device exports its own memory), so
        // consumers get MemFd; memptr: the daemon allocates them and consumers get MemPtr.
        uint32_t flags = PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS;
        if (options_.dataType == SPA_DATA_MemFd && !options_.memoryFromDaemon) flags |= PW_STREAM_FLAG_ALLOC_BUFFERS;
        const int res = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, static_cast<pw_stream_flags>(flags),
                                          params.data(), static_cast<uint32_t>(params.size()));
        if (res < 0) return fail(std::string("cannot connect the stream: ") + spa_strerror(res));
        pw_main_loop_run(loop_);
        return status_;
    }

private:
    int fail(const std::string& why) {
        std::fprintf(stderr, "lumvex-test-camera: %s\n", why.c_str());
        status_ = 1;
        if (loop_) pw_main_loop_quit(loop_);
        return 1;
    }

    const spa_pod* buildEnumFormat(spa_pod_builder* b, const Mode& m) const {
        spa_pod_frame f;
        spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
        if (m.format == Format::MJPEG) {
            spa_pod_builder_add(b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), 0);
        } else {
            spa_pod_builder_add(b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                                SPA_POD_Id(spaVideoFormat(m.format)), 0);
            if (options_.colorRange != SPA_VIDEO_COLOR_RANGE_UNKNOWN) {
                spa_pod_builder_add(b, SPA_FORMAT_VIDEO_colorRange, SPA_POD_Id(options_.colorRange), 0);
            }
        }
        const spa_rectangle size = SPA_RECTANGLE(m.width, m.height);
        spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
        spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_frame c;
        if (m.range) {
            spa_pod_builder_push_choice(b, &c, SPA_CHOICE_Range, 0);
            spa_pod_builder_fraction(b, m.rates[1], 1);  // default: the fastest
            spa_pod_builder_fraction(b, m.rates[0], 1);
            spa_pod_builder_fraction(b, m.rates[1], 1);
        } else {
            spa_pod_builder_push_choice(b, &c, SPA_CHOICE_Enum, 0);
            spa_pod_builder_fraction(b, m.rates[0], 1);  // default
            for (uint32_t r : m.rates) spa_pod_builder_fraction(b, r, 1);
        }
        spa_pod_builder_pop(b, &c);
        return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
    }

    // PropInfo for every control and one Props with their current values.
    void buildControlParams(spa_pod_builder* b, std::vector<const spa_pod*>* params) const {
        if (controls_.empty()) return;
        for (const Control& c : controls_) {
            const uint32_t id = propIdForControl(c.cid);
            switch (c.kind) {
                case Control::Integer:
                    params->push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
                        b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id, SPA_POD_Id(id),
                        SPA_PROP_INFO_type, SPA_POD_CHOICE_STEP_Int(c.defaultValue, c.minimum, c.maximum, c.step),
                        SPA_PROP_INFO_name, SPA_POD_String(c.name))));
                    break;
                case Control::Boolean:
                    params->push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
                        b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id, SPA_POD_Id(id),
                        SPA_PROP_INFO_type, SPA_POD_CHOICE_Bool(c.defaultValue != 0), SPA_PROP_INFO_name,
                        SPA_POD_String(c.name))));
                    break;
                case Control::Menu: {
                    spa_pod_frame f, s;
                    spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo);
                    spa_pod_builder_add(b, SPA_PROP_INFO_id, SPA_POD_Id(id), SPA_PROP_INFO_type,
                                        SPA_POD_CHOICE_ENUM_Int(1, c.defaultValue), SPA_PROP_INFO_name,
                                        SPA_POD_String(c.name), 0);
                    spa_pod_builder_prop(b, SPA_PROP_INFO_labels, 0);
                    spa_pod_builder_push_struct(b, &s);
                    for (const auto& [index, label] : c.menu) {
                        spa_pod_builder_int(b, index);
                        spa_pod_builder_string(b, label);
                    }
                    spa_pod_builder_pop(b, &s);
                    params->push_back(static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f)));
                    break;
                }
            }
        }
        params->push_back(buildProps(b));
    }

    const spa_pod* buildProps(spa_pod_builder* b) const {
        spa_pod_frame f;
        spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
        for (const Control& c : controls_) {
            spa_pod_builder_prop(b, propIdForControl(c.cid), 0);
            if (c.kind == Control::Boolean) spa_pod_builder_bool(b, c.value != 0);
            else spa_pod_builder_int(b, c.value);
        }
        return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
    }

    // A client's set: applied as a V4L2 driver would, then reported back in Props.
    void applyProps(const spa_pod* param) {
        if (controls_.empty() || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return;
        const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
        const spa_pod_prop* prop;
        bool changed = false;
        SPA_POD_OBJECT_FOREACH(obj, prop) {
            Control* c = nullptr;
            for (Control& candidate : controls_)
                if (propIdForControl(candidate.cid) == prop->key) c = &candidate;
            if (!c) continue;
            int32_t v = 0;
            bool boolean = false;
            if (spa_pod_get_int(&prop->value, &v) == 0) {
            } else if (spa_pod_get_bool(&prop->value, &boolean) == 0) {
                v = boolean ? 1 : 0;
            } else {
                continue;  // the V4L2 source ignores other value types
            }
            switch (c->kind) {
                case Control::Boolean: v = v != 0; break;
                case Control::Integer:
                    v = std::clamp(v, c->minimum, c->maximum);
                    v = c->minimum + ((v - c->minimum) + c->step / 2) / c->step * c->step;
                    if (v > c->maximum) v -= c->step;
                    break;
                case Control::Menu: {
                    bool offered = false;
                    for (const auto& item : c->menu) offered = offered || item.first == v;
                    if (!offered) continue;  // EINVAL from the driver: the value stays
                    break;
                }
            }
            if (c->value != v) {
                c->value = v;
                changed = true;
            }
        }
        // Announced even when nothing changed, so a client waiting for its set to land sees an answer.
        (void)changed;
        uint8_t storage[4096];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* props = buildProps(&b);
        pw_stream_update_params(stream_, &props, 1);
    }

    void onFormat(const spa_pod* param) {
        setTimer(0);
        formatGeneration_++;
        if (!param) {
            haveFormat_ = false;
            return;
        }
        if (options_.exitOnFormat) {
            std::fprintf(stderr, "lumvex-test-camera: a format came: leaving (--exit-on-format)\n");
            std::_Exit(0);
        }
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video) return;
        spa_fraction rate{};
        if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
            spa_video_info_raw raw{};
            if (spa_format_video_raw_parse(param, &raw) < 0) return;
            if (raw.format == SPA_VIDEO_FORMAT_NV12) format_ = Format::NV12;
            else if (raw.format == SPA_VIDEO_FORMAT_YUY2) format_ = Format::YUY2;
            else if (raw.format == SPA_VIDEO_FORMAT_I420) format_ = Format::I420;
            else if (raw.format == SPA_VIDEO_FORMAT_AYUV) format_ = Format::AYUV;
            else return;
            width_ = raw.size.width;
            height_ = raw.size.height;
            rate = raw.framerate;
        } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
            spa_video_info_mjpg mjpg{};
            if (spa_format_video_mjpg_parse(param, &mjpg) < 0) return;
            format_ = Format::MJPEG;
            width_ = mjpg.size.width;
            height_ = mjpg.size.height;
            rate = mjpg.framerate;
        } else {
            return;
        }
        if (rate.num == 0 || rate.denom == 0) rate = SPA_FRACTION(30, 1);
        framePeriodNs_ = static_cast<uint64_t>(rate.denom) * SPA_NSEC_PER_SEC / rate.num;
        haveFormat_ = true;

        uint32_t size = 0;
        const uint32_t chromaRows = (height_ + 1) / 2;
        switch (format_) {
            case Format::NV12:
                stride_ = options_.tightRows ? width_ : SPA_ROUND_UP_N(width_, 16) + options_.rowPadding;
                size = stride_ * height_ + stride_ * chromaRows;
                break;
            case Format::I420:
                stride_ = options_.tightRows ? width_ : SPA_ROUND_UP_N(width_, 16) + options_.rowPadding;
                size = stride_ * height_ + 2 * ((stride_ + 1) / 2) * chromaRows;
                break;
            case Format::YUY2:
                stride_ = options_.tightRows ? width_ * 2 : SPA_ROUND_UP_N(width_ * 2, 16) + options_.rowPadding;
                size = stride_ * height_;
                break;
            case Format::AYUV:
                stride_ = width_ * 4 + options_.rowPadding;
                size = stride_ * height_;
                break;
            case Format::MJPEG:
                stride_ = 0;
                size = static_cast<uint32_t>(tjBufSize(static_cast<int>(width_), static_cast<int>(height_),
                                                       options_.jpegSubsampling));
                prepareJpeg();
                break;
        }
        bufferSize_ = size;
        scratch_.clear();
        uint8_t storage[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* params[3];
        uint32_t n = 0;
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride_), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << options_.dataType)));
        if (options_.headerMeta)
            params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        if (options_.transform >= 0)
            params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoTransform),
                SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_videotransform))));
        pw_stream_update_params(stream_, params, n);
        // A format change while streaming (no pause in between) goes on at the new rate.
        if (pw_stream_get_state(stream_, nullptr) == PW_STREAM_STATE_STREAMING) setTimer(framePeriodNs_);
    }

    // The JPEG encoder's planes at the chosen subsampling, drawn once; each frame redraws the band.
    void prepareJpeg() {
        if (!jpeg_) jpeg_ = tjInitCompress();
        const int w = static_cast<int>(width_), h = static_cast<int>(height_), samp = options_.jpegSubsampling;
        const bool grey = samp == TJSAMP_GRAY;
        jpegChromaWidth_ = grey ? 0 : tjPlaneWidth(1, w, samp);
        jpegChromaHeight_ = grey ? 0 : tjPlaneHeight(1, h, samp);
        const size_t luma = static_cast<size_t>(w) * h;
        const size_t chroma = static_cast<size_t>(jpegChromaWidth_) * jpegChromaHeight_;
        jpegPlanes_.assign(luma + 2 * chroma, 0);
        pattern::drawLuma(jpegPlanes_.data(), w, 1, w, h, 0);
        if (grey) return;
        const int subsampleY = (h + jpegChromaHeight_ - 1) / jpegChromaHeight_;
        pattern::drawChroma(jpegPlanes_.data() + luma, jpegChromaWidth_, 1, jpegChromaWidth_, jpegChromaHeight_,
                            subsampleY, h, true);
        pattern::drawChroma(jpegPlanes_.data() + luma + chroma, jpegChromaWidth_, 1, jpegChromaWidth_,
                            jpegChromaHeight_, subsampleY, h, false);
    }

    // NV12 that the pattern cannot carry (odd or small sizes): its gradient and ramps, with chroma rows
    // of at most the stride's bytes.
    void drawPlainNV12(uint8_t* p) const {
        const int w = static_cast<int>(width_), h = static_cast<int>(height_), s = static_cast<int>(stride_);
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) p[y * s + x] = pattern::expectedLuma(x, y, w, h);
        uint8_t* uv = p + static_cast<ptrdiff_t>(s) * h;
        const int rowBytes = std::min(2 * cw, s);
        for (int cy = 0; cy < ch; cy++)
            for (int i = 0; i < rowBytes; i++)
                uv[cy * s + i] = i % 2 == 0 ? pattern::expectedCb(i / 2, cy, cw, ch) : pattern::expectedCr(i / 2, cy, cw, ch);
    }
    bool patternFits() const { return width_ % 2 == 0 && height_ % 2 == 0 && width_ >= 64 && height_ >= 16; }

    // After --switch-after frames: only the new mode is offered, and the link renegotiates.
    void switchFormat() {
        switched_ = true;
        std::vector<uint8_t> storage(4096);
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
        const spa_pod* param = buildEnumFormat(&b, options_.switchTo.front());
        std::fprintf(stderr, "lumvex-test-camera: switching to %ux%u\n", options_.switchTo.front().width,
                     options_.switchTo.front().height);
        pw_stream_update_params(stream_, &param, 1);
    }

    // --memfd-shrink-after: every buffer's memory is cut away under its consumers.
    void shrinkMemory() {
        shrunk_ = true;
        for (auto& [buffer, mapped] : mapped_) {
            (void)mapped;
            const int fd = static_cast<int>(buffer->buffer->datas[0].fd);
            if (fd >= 0 && ftruncate(fd, 0) < 0) std::fprintf(stderr, "lumvex-test-camera: ftruncate: %s\n", std::strerror(errno));
        }
        std::fprintf(stderr, "lumvex-test-camera: the buffers' memory is cut to 0 bytes\n");
    }

    void setTimer(uint64_t periodNs) {
        if (!timer_) return;
        pw_loop* loop = pw_main_loop_get_loop(loop_);
        if (periodNs == 0) {
            pw_loop_update_timer(loop, timer_, nullptr, nullptr, false);
            return;
        }
        timespec value{0, 1}, interval{static_cast<time_t>(periodNs / SPA_NSEC_PER_SEC),
                                       static_cast<long>(periodNs % SPA_NSEC_PER_SEC)};
        pw_loop_update_timer(loop, timer_, &value, &interval, false);
    }

    // Takes every buffer the stream has free into the producer's own free list.
    void collectFree() {
        while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) free_.push_back(b);
    }

    void writeReport() {
        if (options_.report.empty()) return;
        char line[128];
        std::snprintf(line, sizeof line, "buffers=%zu free=%zu most=%zu missed=%llu\n", drawnGeneration_.size(),
                      free_.size(), mostFree_, static_cast<unsigned long long>(missed_));
        if (reported_ == line) return;
        reported_ = line;
        const std::string temporary = options_.report + ".new";
        if (FILE* f = std::fopen(temporary.c_str(), "w")) {
            std::fputs(line, f);
            std::fclose(f);
            std::rename(temporary.c_str(), options_.report.c_str());
        }
    }

    void produce() {
        if (options_.noFrames) return;
        if (!switched_ && !options_.switchTo.empty() && frameNumber_ >= options_.switchAfter) {
            switchFormat();
            return;
        }
        if (!shrunk_ && options_.shrinkAfter > 0 && frameNumber_ >= options_.shrinkAfter) shrinkMemory();
        collectFree();
        if (free_.empty()) {
            // The consumers hold every buffer: this frame is skipped, as a camera would.
            ++missed_;
            writeReport();
            return;
        }
        pw_buffer* b = free_.front();
        free_.erase(free_.begin());
        mostFree_ = std::max(mostFree_, free_.size());
        writeReport();
        spa_buffer* buf = b->buffer;
        spa_data& d = buf->datas[0];
        // Memory to draw into: not a buffer left without any (its data may then hold a memory id).
        if (!d.data || !haveFormat_ || (d.type != SPA_DATA_MemFd && d.type != SPA_DATA_MemPtr)) {
            pw_stream_queue_buffer(stream_, b);
            return;
        }
        const uint64_t captured = monotonicNow();  // the picture's moment, before drawing and encoding
        const uint32_t frame = frameNumber_++;
        // Memory that is not all there is drawn aside, and what fits is written.
        const bool aside = options_.memfdShort > 0 || options_.shrinkAfter > 0;
        if (aside && scratch_.size() != d.maxsize) {
            scratch_.assign(d.maxsize, 0);
            scratchGeneration_ = 0;
        }
        auto* p = aside ? scratch_.data() : static_cast<uint8_t*>(d.data);
        const int w = static_cast<int>(width_), h = static_cast<int>(height_), s = static_cast<int>(stride_);
        uint64_t& drawn = aside ? scratchGeneration_ : drawnGeneration_[b];
        const bool bandOnly = drawn == formatGeneration_;
        uint32_t used = 0;
        // A top-to-bottom flip stores each plane's rows from its last to its first.
        const bool bottomUp = options_.transform == SPA_META_TRANSFORMATION_Flipped180;
        const auto plane = [&](uint8_t* start, int stride, int rows) {
            return bottomUp ? start + static_cast<ptrdiff_t>(stride) * (rows - 1) : start;
        };
        const int rowStep = bottomUp ? -s : s;
        switch (format_) {
            case Format::NV12:
                if (!patternFits()) {
                    if (!bandOnly) drawPlainNV12(p);
                } else {
                    pattern::drawNV12(plane(p, s, h), rowStep, plane(p + s * h, s, h / 2), rowStep, w, h, frame, bandOnly);
                }
                used = s * h + s * ((h + 1) / 2);
                break;
            case Format::I420: {
                const int cs = (s + 1) / 2;
                uint8_t* u = p + s * h;
                uint8_t* v = u + cs * (h / 2);
                if (patternFits()) {
                    pattern::drawI420(plane(p, s, h), rowStep, plane(u, cs, h / 2), bottomUp ? -cs : cs,
                                      plane(v, cs, h / 2), bottomUp ? -cs : cs, w, h, frame, bandOnly);
                }
                used = s * h + 2 * cs * ((h + 1) / 2);
                break;
            }
            case Format::YUY2:
                if (patternFits()) pattern::drawYUY2(plane(p, s, h), rowStep, w, h, frame, bandOnly);
                used = s * h;
                break;
            case Format::AYUV:  // grey
                if (!bandOnly) std::memset(p, 128, static_cast<size_t>(s) * h);
                used = s * h;
                break;
            case Format::MJPEG: {
                uint8_t* y = jpegPlanes_.data();
                if (patternFits()) pattern::drawLuma(y, w, 1, w, h, frame, true);
                const size_t chroma = static_cast<size_t>(jpegChromaWidth_) * jpegChromaHeight_;
                const unsigned char* planes[3] = {y, y + static_cast<size_t>(w) * h,
                                                  y + static_cast<size_t>(w) * h + chroma};
                const int strides[3] = {w, jpegChromaWidth_, jpegChromaWidth_};
                unsigned char* out = p;
                unsigned long outSize = d.maxsize;
                if (tjCompressFromYUVPlanes(jpeg_, planes, w, strides, h, options_.jpegSubsampling, &out, &outSize, 90,
                                            TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
                    std::fprintf(stderr, "lumvex-test-camera: JPEG: %s\n", tjGetErrorStr2(jpeg_));
                    outSize = 0;
                }
                used = static_cast<uint32_t>(outSize);
                break;
            }
        }
        drawn = formatGeneration_;
        const bool faulty = options_.fault != Fault::None && frame % options_.faultEvery == 0;
        if (faulty && options_.fault == Fault::Garbage) {
            uint32_t x = frame * 2654435761u + 1;
            for (uint32_t i = 0; i < used; i++) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                p[i] = static_cast<uint8_t>(x);
            }
            // Whatever it is, it is no JPEG.
            if (used > 0) p[0] = 0;
            drawn = 0;
        }
        if (aside && !shrunk_) {
            const auto mapped = mapped_.find(b);
            const size_t fits = mapped == mapped_.end() ? 0 : std::min<size_t>(used, mapped->second);
            if (fits > 0) std::memcpy(d.data, p, fits);
        }
        d.chunk->offset = 0;
        d.chunk->size = faulty && options_.fault == Fault::ShortChunk ? used / 2 : used;
        d.chunk->stride = static_cast<int32_t>(stride_);
        d.chunk->flags = faulty && options_.fault == Fault::CorruptedChunk ? SPA_CHUNK_FLAG_CORRUPTED : 0;
        if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
            header->flags = faulty && options_.fault == Fault::CorruptedHeader ? SPA_META_HEADER_FLAG_CORRUPTED : 0;
            header->offset = 0;
            header->pts = static_cast<int64_t>(captured);
            header->dts_offset = 0;
            header->seq = frame;
        }
        if (auto* transform = static_cast<spa_meta_videotransform*>(
                spa_buffer_find_meta_data(buf, SPA_META_VideoTransform, sizeof(spa_meta_videotransform)))) {
            transform->transform = static_cast<uint32_t>(options_.transform);
        }
        pw_stream_queue_buffer(stream_, b);
    }

    void maybeReady() {
        if (readyPrinted_ || nodeId_ == SPA_ID_INVALID) return;
        const auto serial = nodeSerials_.find(nodeId_);
        if (serial == nodeSerials_.end() || !outputPortSeen_.count(nodeId_)) return;
        if (readySync_ < 0) {
            // One round trip more, so that the node's params are in place before anyone links it.
            readySync_ = pw_core_sync(core_, PW_ID_CORE, 0);
            return;
        }
    }

    static void onCoreDone(void* data, uint32_t id, int seq) {
        auto* self = static_cast<Camera*>(data);
        if (id != PW_ID_CORE || self->readyPrinted_ || seq != self->readySync_) return;
        self->readyPrinted_ = true;
        std::printf("ready node=%u serial=%s\n", self->nodeId_, self->nodeSerials_[self->nodeId_].c_str());
        std::fflush(stdout);
    }
    static void onCoreError(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
        auto* self = static_cast<Camera*>(data);
        std::fprintf(stderr, "lumvex-test-camera: error on object %u: %s (%s)\n", id, message, spa_strerror(res));
        if (id == PW_ID_CORE && res == -EPIPE) {
            // The daemon died: a camera outliving its graph is expected, and says so with its own status.
            self->quitting_ = true;
            self->status_ = kExitDaemonGone;
            pw_main_loop_quit(self->loop_);
        }
    }
    static void onGlobal(void* data, uint32_t id, uint32_t /*permissions*/, const char* type, uint32_t /*version*/,
                         const spa_dict* props) {
        auto* self = static_cast<Camera*>(data);
        if (!props) return;
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
            self->nodeSerials_[id] = serial ? serial : "";
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
            const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
            if (node && direction && std::strcmp(direction, "out") == 0)
                self->outputPortSeen_[static_cast<uint32_t>(std::strtoul(node, nullptr, 10))] = true;
        }
        self->maybeReady();
    }
    static void onGlobalRemove(void* data, uint32_t id) {
        auto* self = static_cast<Camera*>(data);
        self->nodeSerials_.erase(id);
    }
    static void onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
        auto* self = static_cast<Camera*>(data);
        if (self->quitting_) return;
        switch (state) {
            case PW_STREAM_STATE_ERROR:
                self->fail(std::string("stream error: ") + (error ? error : "?"));
                break;
            case PW_STREAM_STATE_UNCONNECTED:
                self->fail("stream disconnected");
                break;
            case PW_STREAM_STATE_PAUSED:
                self->setTimer(0);
                self->writeReport();
                self->nodeId_ = pw_stream_get_node_id(self->stream_);
                self->maybeReady();
                break;
            case PW_STREAM_STATE_STREAMING:
                self->mostFree_ = 0;
                self->setTimer(self->framePeriodNs_);
                break;
            default: break;
        }
    }
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Camera*>(data);
        if (id == SPA_PARAM_Format) self->onFormat(param);
        else if (id == SPA_PARAM_Props && param) self->applyProps(param);
    }
    static void onAddBuffer(void* data, pw_buffer* buffer) {
        auto* self = static_cast<Camera*>(data);
        self->drawnGeneration_[buffer] = 0;
        if (self->options_.dataType == SPA_DATA_MemFd && !self->options_.buffersWithoutMemory &&
            !self->options_.memoryFromDaemon)
            if (self->allocateMemFd(buffer)) self->ownMemory_.insert(buffer);
    }
    static void onRemoveBuffer(void* data, pw_buffer* buffer) {
        auto* self = static_cast<Camera*>(data);
        self->drawnGeneration_.erase(buffer);
        std::erase(self->free_, buffer);
        spa_data& d = buffer->buffer->datas[0];
        // Only memory this producer made itself: a buffer the daemon filled in (as it does when the
        // producer's node was suspended and linked again) is the stream's to unmap.
        if (self->ownMemory_.erase(buffer) > 0 && d.type == SPA_DATA_MemFd) {
            const auto mapped = self->mapped_.find(buffer);
            if (d.data && mapped != self->mapped_.end() && mapped->second > 0) munmap(d.data, mapped->second);
            if (d.fd >= 0) close(static_cast<int>(d.fd));
            d.data = nullptr;
            d.fd = -1;
        }
        self->mapped_.erase(buffer);
    }

    // One memfd per buffer, mapped once for drawing: sealed against shrinking and growing unless
    // --memfd-unsealed, and --memfd-short bytes smaller than the size it declares.
    bool allocateMemFd(pw_buffer* buffer) {
        spa_data& d = buffer->buffer->datas[0];
        if ((d.type & (1u << SPA_DATA_MemFd)) == 0) {
            std::fprintf(stderr, "lumvex-test-camera: the link does not take MemFd buffers (%08x)\n", d.type);
            return false;
        }
        const size_t real = bufferSize_ > options_.memfdShort ? bufferSize_ - options_.memfdShort : 0;
        const int fd = memfd_create("lumvex-test-camera", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(real)) < 0) {
            std::fprintf(stderr, "lumvex-test-camera: memfd: %s\n", std::strerror(errno));
            if (fd >= 0) close(fd);
            return false;
        }
        if (!options_.memfdUnsealed) fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
        void* p = real == 0 ? nullptr : mmap(nullptr, real, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "lumvex-test-camera: mmap: %s\n", std::strerror(errno));
            close(fd);
            return false;
        }
        d.type = SPA_DATA_MemFd;
        d.flags = SPA_DATA_FLAG_READWRITE;
        d.fd = fd;
        d.mapoffset = 0;
        d.maxsize = bufferSize_;
        // A buffer with no memory at all is still drawn aside (produce() skips buffers without data).
        d.data = p != nullptr ? p : scratchMarker();
        mapped_[buffer] = p != nullptr ? real : 0;
        return true;
    }
    // A non-null pointer that is never written through: the mapping of a buffer whose memfd is empty.
    void* scratchMarker() { return &scratchMarker_; }
    static void onProcess(void* data) { static_cast<Camera*>(data)->produce(); }
    static void onTimer(void* data, uint64_t /*expirations*/) {
        auto* self = static_cast<Camera*>(data);
        pw_stream_trigger_process(self->stream_);
    }
    static void onSignal(void* data, int /*signal*/) {
        auto* self = static_cast<Camera*>(data);
        self->quitting_ = true;
        pw_main_loop_quit(self->loop_);
    }

    Options options_;
    std::vector<Control> controls_;
    pw_main_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_source* timer_ = nullptr;
    spa_hook coreListener_{}, registryListener_{}, streamListener_{};
    int status_ = 0;
    bool quitting_ = false;

    uint32_t nodeId_ = SPA_ID_INVALID;
    std::map<uint32_t, std::string> nodeSerials_;
    std::map<uint32_t, bool> outputPortSeen_;
    int readySync_ = -1;
    bool readyPrinted_ = false;

    bool haveFormat_ = false;
    Format format_ = Format::NV12;
    uint32_t width_ = 0, height_ = 0, stride_ = 0, bufferSize_ = 0;
    uint64_t framePeriodNs_ = SPA_NSEC_PER_SEC / 30;
    uint64_t formatGeneration_ = 1;
    std::unordered_map<pw_buffer*, uint64_t> drawnGeneration_;
    std::unordered_map<pw_buffer*, size_t> mapped_;  // the bytes of each buffer's memfd this process mapped
    std::vector<uint8_t> scratch_;                   // frames drawn aside (--memfd-short, --memfd-shrink-after)
    uint64_t scratchGeneration_ = 0;
    char scratchMarker_ = 0;
    bool shrunk_ = false, switched_ = false;
    uint32_t frameNumber_ = 0;
    std::vector<pw_buffer*> free_;  // dequeued, not yet filled
    std::set<pw_buffer*> ownMemory_;  // buffers whose memfd this producer made
    uint64_t missed_ = 0;
    size_t mostFree_ = 0;
    std::string reported_;
    tjhandle jpeg_ = nullptr;
    std::vector<uint8_t> jpegPlanes_;
    int jpegChromaWidth_ = 0, jpegChromaHeight_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    pw_init(&argc, &argv);
    int status;
    {
        Camera camera(std::move(options));
        status = camera.run();
    }
    pw_deinit();
    return status;
}
