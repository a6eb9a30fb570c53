// lumvex stream: starts a camera, prints every frame's size, format, strides and time with the
// achieved frame rate, stops after N frames and reports the frames the camera dropped.
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "lumvex.h"
#include "lumvex_virtual.h"
#include "options.h"

namespace lumvex::tools {
namespace {

const char* formatName(int32_t format) {
    switch (format) {
        case LXImageFormatYCbCr420: return "420f";
        case LXImageFormatRGBA8888: return "RGBA";
        case LXImageFormatBGRA8888: return "BGRA";
        default: return "other";
    }
}

struct Stream {
    long wanted = 0;
    std::mutex mutex;
    std::condition_variable done;
    long received = 0;
    uint64_t firstTimestamp = 0;
    uint64_t lastTimestamp = 0;
};

void onFrame(void* context, void* image) {
    auto* s = static_cast<Stream*>(context);
    std::lock_guard lock(s->mutex);
    if (s->received >= s->wanted) return;
    uint64_t t = LXCameraImageTimestamp(image);
    if (s->received == 0) s->firstTimestamp = t;
    s->lastTimestamp = t;
    ++s->received;
    double span = (s->lastTimestamp - s->firstTimestamp) / 1e9;
    double fps = s->received > 1 && span > 0 ? (s->received - 1) / span : 0;
    std::printf("frame %5ld  %dx%d  %s  planes %d  strides %d/%d  row %d  t=%.6f s  %.2f fps\n", s->received,
                LXCameraImageWidth(image), LXCameraImageHeight(image), formatName(LXCameraImageFormat(image)),
                LXCameraImagePlaneCount(image), LXCameraImagePlaneRowStride(image, 0),
                LXCameraImagePlaneRowStride(image, 1), LXCameraImageRowStride(image), t / 1e9, fps);
    std::fprintf(stderr, "\rprogress: %ld/%ld frames", s->received, s->wanted);
    if (s->received >= s->wanted) {
        std::fprintf(stderr, "\n");
        s->done.notify_all();
    }
}

int usage() {
    std::fprintf(stderr, "usage: lumvex stream --camera ID --frames N [--width W --height H] [--fps F]\n");
    return 2;
}

}  // namespace

int runStream(int argc, char** argv) {
    std::string cameraID;
    long frames = 0, width = 0, height = 0, fps = 0;
    for (int i = 0; i < argc; ++i) {
        long* number = nullptr;
        if (std::strcmp(argv[i], "--camera") == 0 && i + 1 < argc) {
            cameraID = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--frames") == 0) number = &frames;
        if (std::strcmp(argv[i], "--width") == 0) number = &width;
        if (std::strcmp(argv[i], "--height") == 0) number = &height;
        if (std::strcmp(argv[i], "--fps") == 0) number = &fps;
        if (number == nullptr || i + 1 >= argc) return usage();
        *number = std::strtol(argv[++i], nullptr, 10);
    }
    if (cameraID.empty() || frames <= 0 || (width > 0) != (height > 0) || width < 0 || fps < 0) return usage();

    void* camera = findCamera(cameraID);
    if (camera == nullptr) {
        std::fprintf(stderr, "lumvex: no camera '%s'\n", cameraID.c_str());
        return 1;
    }
    // The resolution first: choosing a format resets the frame rate, which the rate search keeps.
    if (width > 0) LXCameraDeviceSetPreviewResolution(camera, static_cast<int>(width), static_cast<int>(height));
    if (fps > 0) LXCameraDeviceSetFrameRate(camera, static_cast<int>(fps));

    LXVirtualCameraStatistics before{};
    LXVirtualCameraGetStatistics(cameraID.c_str(), &before);
    Stream stream;
    stream.wanted = frames;
    LXMediaDeviceStartRunning(camera, onFrame, &stream);
    if (!LXMediaDeviceIsRunning(camera)) {
        std::fprintf(stderr, "lumvex: camera '%s' did not start\n", cameraID.c_str());
        LXReleaseMediaDevice(camera);
        return 1;
    }
    {
        std::unique_lock lock(stream.mutex);
        // A camera that the platform stops on its own ends the wait too.
        while (stream.received < frames && LXMediaDeviceIsRunning(camera)) {
            stream.done.wait_for(lock, std::chrono::milliseconds(200));
        }
    }
    LXMediaDeviceStopRunning(camera);
    LXVirtualCameraStatistics after{};
    LXVirtualCameraGetStatistics(cameraID.c_str(), &after);
    double span = (stream.lastTimestamp - stream.firstTimestamp) / 1e9;
    std::printf("received %ld frames, %.2f fps over %.3f s; dropped %llu, produced %llu\n", stream.received,
                stream.received > 1 && span > 0 ? (stream.received - 1) / span : 0.0, span,
                static_cast<unsigned long long>(after.framesDropped - before.framesDropped),
                static_cast<unsigned long long>(after.framesProduced - before.framesProduced));
    LXReleaseMediaDevice(camera);
    return stream.received >= frames ? 0 : 1;
}

}  // namespace lumvex::tools
