// lumvex snapshot: grabs one preview frame, converts it to RGBA turned by the orientation (and
// flipped with --mirror), writes a PNG and says what it wrote.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "commands.h"
#include "lumvex.h"
#include "options.h"
#include "png_writer.h"

namespace lumvex::tools {
namespace {

struct Grab {
    int32_t orientation = LXImageOrientationNone;
    bool mirror = false;
    std::mutex mutex;
    std::condition_variable done;
    bool grabbed = false;
    int32_t sourceWidth = 0, sourceHeight = 0, format = 0;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

void grabFrame(void* context, void* image) {
    auto* grab = static_cast<Grab*>(context);
    std::lock_guard lock(grab->mutex);
    if (grab->grabbed) return;
    grab->format = LXCameraImageFormat(image);
    grab->sourceWidth = LXCameraImageWidth(image);
    grab->sourceHeight = LXCameraImageHeight(image);
    convertImage(image, grab->orientation, grab->mirror, &grab->rgba, &grab->width, &grab->height);
    grab->grabbed = true;
    grab->done.notify_all();
}

}  // namespace

int runSnapshot(int argc, char** argv) {
    Options options(argc, argv);
    std::string id = options.text("--camera");
    std::string out = options.text("--out");
    if (id.empty() || out.empty()) {
        std::fprintf(stderr, "usage: lumvex snapshot --camera ID [--orientation 1-4] [--mirror] --out frame.png\n");
        return 2;
    }
    void* camera = findCamera(id);
    if (camera == nullptr) {
        std::fprintf(stderr, "lumvex snapshot: no camera '%s'\n", id.c_str());
        return 1;
    }
    Grab grab;
    grab.orientation = static_cast<int32_t>(options.number("--orientation", LXImageOrientationNone));
    grab.mirror = options.flag("--mirror");
    LXMediaDeviceStartRunning(camera, grabFrame, &grab);
    bool grabbed = false;
    if (LXMediaDeviceIsRunning(camera)) {
        std::unique_lock lock(grab.mutex);
        grabbed = grab.done.wait_for(lock, std::chrono::seconds(5), [&] { return grab.grabbed; });
    }
    LXMediaDeviceStopRunning(camera);
    LXReleaseMediaDevice(camera);
    if (!grabbed) {
        std::fprintf(stderr, "lumvex snapshot: no frame arrived from '%s'\n", id.c_str());
        return 1;
    }
    if (grab.format != LXImageFormatYCbCr420 || grab.width <= 0) {
        std::fprintf(stderr, "lumvex snapshot: the frame (format %d) could not be converted\n", grab.format);
        return 1;
    }
    if (!writePNG(out, grab.rgba.data(), grab.width, grab.height)) {
        std::fprintf(stderr, "lumvex snapshot: could not write '%s'\n", out.c_str());
        return 1;
    }
    std::printf("wrote %s: %dx%d RGBA from %s %dx%d, orientation %d, mirror %s\n", out.c_str(), grab.width,
                grab.height, id.c_str(), grab.sourceWidth, grab.sourceHeight, grab.orientation,
                grab.mirror ? "on" : "off");
    return 0;
}

}  // namespace lumvex::tools
