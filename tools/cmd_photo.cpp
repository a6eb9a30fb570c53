// lumvex photo: starts the camera, takes one photo, converts it to upright RGBA (unturned),
// writes a PNG and prints the photo's Exif values and intrinsic matrix.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include "commands.h"
#include "lumvex.h"
#include "arguments.h"
#include "console.h"
#include "find_device.h"
#include "png_writer.h"

namespace lumvex::tools {
namespace {

// Passes the photo from the capture handler to the waiting command. The mutex guards the pointer.
// The handler gets the address of this object, so it must stay alive until the camera has stopped.
struct Shot {
    std::mutex mutex;
    std::condition_variable arrived;
    void* photo = nullptr;  // owned here once it arrives
};

// Starting the camera takes a frame handler, but this command has no use for the running frames.
void ignoreFrame(void*, void*) {}

// Takes over the image it is given: it either stores it for runPhoto to release or releases it at
// once.
void receivePhoto(void* context, void* image) {
    auto* shot = static_cast<Shot*>(context);
    std::lock_guard lock(shot->mutex);
    if (shot->photo != nullptr) {
        LXReleaseMediaDevice(image);  // only the first photo is kept
        return;
    }
    shot->photo = image;
    // The pointer is set before the notification and under the same lock, so the waiter cannot
    // miss it between its test and its wait.
    shot->arrived.notify_all();
}

// Each value is asked for on its own, and one the photo lacks prints as "none" instead of a
// misleading 0.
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
            // The nine values are printed row by row, three to a line: row 1 shows m[3], m[4] and
            // m[5].
            std::printf("    %12.4f %12.4f %12.4f\n", static_cast<double>(m[3 * row]),
                        static_cast<double>(m[3 * row + 1]), static_cast<double>(m[3 * row + 2]));
        }
    } else {
        std::printf("  intrinsic matrix     none\n");
    }
}

struct PhotoOptions {
    std::string camera;
    std::string out;
};

// Checks the output path first, then captures, stops the camera, converts and writes. Every
// failure after the path check calls discard, so no empty file made by the check is left behind.
int runPhoto(const PhotoOptions& options) {
    Console& console = Console::instance();
    const char* id = options.camera.c_str();
    OutputPath out(options.out);
    if (std::string error = out.check(); !error.empty()) {
        console.error("lumvex photo: %s\n", error.c_str());
        return kExitFailed;
    }
    void* camera = findCamera("photo", options.camera);
    if (camera == nullptr) {
        out.discard();
        return kExitFailed;
    }
    Shot shot;
    LXMediaDeviceStartRunning(camera, ignoreFrame, nullptr);
    void* photo = nullptr;
    // A camera that did not start skips the wait; photo stays null and the shared "no photo
    // arrived" branch below reports it.
    if (LXMediaDeviceIsRunning(camera)) {
        LXCameraDeviceCapturePhoto(camera, receivePhoto, &shot);
        // The lock ends with this block, before the camera is stopped. Held any longer, it could
        // block a handler that is waiting for the mutex while the stop waits for that handler.
        std::unique_lock lock(shot.mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits up to 10 seconds for the first photo. Waking at least every 100 ms lets the loop
        // notice an interrupt, and testing the pointer each time makes an early wake-up harmless.
        while (shot.photo == nullptr && !interrupted() && std::chrono::steady_clock::now() < deadline) {
            shot.arrived.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    // After the stop no handler runs, so the photo, if any, is ours to read.
    LXMediaDeviceStopRunning(camera);
    // The camera can go before the photo is read: the photo is a handle of its own, released at
    // the end.
    LXReleaseMediaDevice(camera);
    {
        std::lock_guard lock(shot.mutex);
        photo = shot.photo;
    }
    if (photo == nullptr) {
        console.error("lumvex photo: no photo arrived from '%s'\n", id);
        out.discard();
        return kExitFailed;
    }

    std::vector<uint8_t> rgba;
    int32_t outWidth = 0, outHeight = 0;
    // From here on failures set status instead of returning, so all three branches reach the
    // release of the photo below.
    int status = kExitOk;
    int error = 0;
    if (!convertImage(photo, LXImageOrientationNone, false, &rgba, &outWidth, &outHeight)) {
        console.error("lumvex photo: the photo (format %d, %dx%d) could not be converted\n",
                      LXCameraImageFormat(photo), LXCameraImageWidth(photo), LXCameraImageHeight(photo));
        out.discard();
        status = kExitFailed;
    } else if ((error = writePNG(options.out, rgba.data(), outWidth, outHeight)) != 0) {
        // writePNG returns 0 or an error number, which writeError turns into the same text the
        // path check uses.
        console.error("lumvex photo: %s\n", writeError(options.out, error).c_str());
        out.discard();
        status = kExitFailed;
    } else {
        console.print("wrote %s: %dx%d upright RGBA from %s, taken at %llu ns\n", options.out.c_str(), outWidth, outHeight,
                      id, static_cast<unsigned long long>(LXCameraImageTimestamp(photo)));
        printMetadata(photo);
    }
    LXReleaseMediaDevice(photo);
    return status;
}

}  // namespace

void addPhotoCommand(CLI::App& app, Run& run) {
    CLI::App* command = addCommand(app, "photo",
                                   "start a camera, take one photo at its photo resolution, write it as a PNG "
                                   "(upright, unturned) and print its Exif values and intrinsic matrix");
    // Shared with the lambdas below, because CLI11 fills the fields after this function has
    // returned.
    auto options = std::make_shared<PhotoOptions>();
    command->add_option("--camera", options->camera, "the camera's id, from 'lumvex devices' (required)")
        ->type_name("ID")
        ->required();
    command
        ->add_option("--out", options->out,
                     "the PNG file to write (required; the name must end in .png); checked before the camera starts")
        ->type_name("FILE")
        ->required()
        ->check(fileNameEnding(".png"));
    command->callback([&run, options] { run = [options] { return runPhoto(*options); }; });
}

}  // namespace lumvex::tools
