// lumvex snapshot: grabs one preview frame, converts it to upright RGBA (flipped top to bottom with
// --mirror) turned by the orientation, writes a PNG and says what it wrote.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "console.h"
#include "find_device.h"
#include "lumvex.h"
#include "png_writer.h"

namespace lumvex::tools {
namespace {

// Takes a single frame from a streaming camera: runSnapshot starts it with grabFrame as handler
// and waits on a condition variable, for five seconds at most. grabFrame converts the first frame
// inside the callback and leaves the pixels in a Grab, ignoring later frames. Only after the
// camera is stopped and released does runSnapshot read the Grab without its lock and write the
// PNG. addSnapshotCommand binds the options and stores the call for later.
struct SnapshotOptions {
    std::string camera;
    int orientation = LXImageOrientationNone;
    bool mirror = false;
    std::string out;
};

// orientation and mirror are set before the camera starts and only read by the handler. The rest
// is filled in once under the mutex, and grabbed marks it as complete.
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
    // The camera keeps delivering until it is stopped; without this return a later frame would
    // overwrite the result.
    if (grab->grabbed) return;
    grab->format = LXCameraImageFormat(image);
    grab->sourceWidth = LXCameraImageWidth(image);
    grab->sourceHeight = LXCameraImageHeight(image);
    convertImage(image, grab->orientation, grab->mirror, &grab->rgba, &grab->width, &grab->height);
    // Set whether or not the conversion worked, so runSnapshot can tell a frame it could not
    // convert (width still 0) from no frame at all.
    grab->grabbed = true;
    grab->done.notify_all();
}

int runSnapshot(const SnapshotOptions& options) {
    Console& console = Console::instance();
    OutputPath out(options.out);
    if (std::string error = out.check(); !error.empty()) {
        console.error("lumvex snapshot: %s\n", error.c_str());
        return kExitFailed;
    }
    void* camera = findCamera("snapshot", options.camera);
    if (camera == nullptr) {
        out.discard();
        return kExitFailed;
    }
    Grab grab;
    grab.orientation = options.orientation;
    grab.mirror = options.mirror;
    LXMediaDeviceStartRunning(camera, grabFrame, &grab);
    bool grabbed = false;
    if (LXMediaDeviceIsRunning(camera)) {
        // Held while grabbed is tested, so a frame that lands before the wait is not missed;
        // wait_for releases it to let grabFrame in.
        std::unique_lock lock(grab.mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Waking every 100 ms lets an interrupt end the wait early. Retesting grabbed makes a
        // spurious wakeup harmless.
        while (!grab.grabbed && !interrupted() && std::chrono::steady_clock::now() < deadline) {
            grab.done.wait_for(lock, std::chrono::milliseconds(100));
        }
        grabbed = grab.grabbed;
    }
    // The lock's scope has ended, so a handler waiting for the mutex can finish. Stopping comes
    // before any use of the pixels and before grab, a local, goes away.
    LXMediaDeviceStopRunning(camera);
    LXReleaseMediaDevice(camera);
    if (!grabbed) {
        console.error("lumvex snapshot: no frame arrived from '%s'\n", options.camera.c_str());
        out.discard();
        return kExitFailed;
    }
    if (grab.width <= 0) {
        console.error("lumvex snapshot: the frame (format %d) could not be converted\n", grab.format);
        out.discard();
        return kExitFailed;
    }
    // writePNG returns 0 or an error code, which writeError turns into the message.
    if (int error = writePNG(options.out, grab.rgba.data(), grab.width, grab.height); error != 0) {
        console.error("lumvex snapshot: %s\n", writeError(options.out, error).c_str());
        out.discard();
        return kExitFailed;
    }
    // Prints both sizes because a quarter turn swaps them: a 640x480 source with orientation 1
    // gives a 480x640 picture.
    console.print("wrote %s: %dx%d RGBA from %s %dx%d, upright, orientation %d, mirror %s\n", options.out.c_str(), grab.width,
                  grab.height, options.camera.c_str(), grab.sourceWidth, grab.sourceHeight, grab.orientation,
                  grab.mirror ? "on" : "off");
    return kExitOk;
}

}  // namespace

void addSnapshotCommand(CLI::App& app, Run& run) {
    CLI::App* command = addCommand(app, "snapshot",
                                   "grab one preview frame, convert it to upright RGBA (turned, optionally "
                                   "flipped) and write it as a PNG");
    // Outlives this function because parsing writes into it later, and the closure stored in run
    // shares ownership.
    auto options = std::make_shared<SnapshotOptions>();
    command->add_option("--camera", options->camera, "the camera's id, from 'lumvex devices' (required)")
        ->type_name("ID")
        ->required();
    command
        ->add_option("--orientation", options->orientation,
                     "turn of the picture (1 to 4; default 3): 1 a quarter turn counter-clockwise, 2 a quarter "
                     "turn clockwise (both give height x width), 3 no turn, 4 a half turn")
        ->type_name("N")
        ->check(wholeNumber(1, 4));
    command->add_flag("--mirror", options->mirror,
                      "flip the upright picture top to bottom before turning it (default off)");
    command
        ->add_option("--out", options->out,
                     "the PNG file to write (required; the name must end in .png); checked before the camera starts")
        ->type_name("FILE")
        ->required()
        ->check(fileNameEnding(".png"));
    command->callback([&run, options] { run = [options] { return runSnapshot(*options); }; });
}

}  // namespace lumvex::tools
