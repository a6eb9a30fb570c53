// lumvex photo: starts the camera, takes one photo, converts it to RGBA (upright, unmirrored),
// writes a PNG and prints the photo's Exif values and intrinsic matrix.
#include <chrono>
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

struct Shot {
    std::mutex mutex;
    std::condition_variable arrived;
    void* photo = nullptr;  // owned here once it arrives
};

void ignoreFrame(void*, void*) {}

void receivePhoto(void* context, void* image) {
    auto* shot = static_cast<Shot*>(context);
    std::lock_guard lock(shot->mutex);
    if (shot->photo != nullptr) {
        LXReleaseMediaDevice(image);  // only the first photo is kept
        return;
    }
    shot->photo = image;
    shot->arrived.notify_all();
}

void printMetadata(void* photo) {
    struct Value {
        LXImageMetadataKey key;
        const char* name;
    };
    const Value values[] = {
        {LXImageMetadataKeyExposureDuration, "exposure time (s)"}, {LXImageMetadataKeyISO, "ISO"},
        {LXImageMetadataKeyExposureBias, "exposure bias (EV)"},    {LXImageMetadataKeyFocalLength, "focal length (mm)"},
        {LXImageMetadataKeyFNumber, "F-number"},                   {LXImageMetadataKeyBrightness, "brightness (APEX)"},
    };
    for (const Value& v : values) {
        float value = 0;
        if (LXCameraImageMetadata(photo, v.key, &value, 1)) {
            std::printf("  %-20s %g\n", v.name, static_cast<double>(value));
        } else {
            std::printf("  %-20s none\n", v.name);
        }
    }
    float m[9];
    if (LXCameraImageMetadata(photo, LXImageMetadataKeyIntrinsicMatrix, m, 9)) {
        std::printf("  intrinsic matrix\n");
        for (int row = 0; row < 3; ++row) {
            std::printf("    %12.4f %12.4f %12.4f\n", static_cast<double>(m[3 * row]),
                        static_cast<double>(m[3 * row + 1]), static_cast<double>(m[3 * row + 2]));
        }
    } else {
        std::printf("  intrinsic matrix     none\n");
    }
}

}  // namespace

int runPhoto(int argc, char** argv) {
    Options options(argc, argv);
    std::string id = options.text("--camera");
    std::string out = options.text("--out");
    if (id.empty() || out.empty()) {
        std::fprintf(stderr, "usage: lumvex photo --camera ID --out photo.png\n");
        return 2;
    }
    void* camera = findCamera(id);
    if (camera == nullptr) {
        std::fprintf(stderr, "lumvex photo: no camera '%s'\n", id.c_str());
        return 1;
    }
    Shot shot;
    LXMediaDeviceStartRunning(camera, ignoreFrame, nullptr);
    void* photo = nullptr;
    if (LXMediaDeviceIsRunning(camera)) {
        LXCameraDeviceCapturePhoto(camera, receivePhoto, &shot);
        std::unique_lock lock(shot.mutex);
        shot.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return shot.photo != nullptr; });
    }
    // After the stop no handler runs, so the photo, if any, is ours to read.
    LXMediaDeviceStopRunning(camera);
    LXReleaseMediaDevice(camera);
    {
        std::lock_guard lock(shot.mutex);
        photo = shot.photo;
    }
    if (photo == nullptr) {
        std::fprintf(stderr, "lumvex photo: no photo arrived from '%s'\n", id.c_str());
        return 1;
    }

    std::vector<uint8_t> rgba;
    int32_t outWidth = 0, outHeight = 0;
    int status = 0;
    if (!convertImage(photo, LXImageOrientationNone, false, &rgba, &outWidth, &outHeight)) {
        std::fprintf(stderr, "lumvex photo: the photo (format %d, %dx%d) could not be converted\n",
                     LXCameraImageFormat(photo), LXCameraImageWidth(photo), LXCameraImageHeight(photo));
        status = 1;
    } else if (!writePNG(out, rgba.data(), outWidth, outHeight)) {
        std::fprintf(stderr, "lumvex photo: could not write '%s'\n", out.c_str());
        status = 1;
    } else {
        std::printf("wrote %s: %dx%d RGBA from %s, taken at %llu ns\n", out.c_str(), outWidth, outHeight, id.c_str(),
                    static_cast<unsigned long long>(LXCameraImageTimestamp(photo)));
        printMetadata(photo);
    }
    LXReleaseMediaDevice(photo);
    return status;
}

}  // namespace lumvex::tools
