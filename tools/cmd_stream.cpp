// lumvex stream: starts a camera, prints every frame's size, format, strides and time with the
// achieved frame rate, stops after N frames and reports the session's delivered and dropped frames.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "arguments.h"
#include "commands.h"
#include "console.h"
#include "find_device.h"
#include "lumvex.h"
#include "lumvex_virtual.h"

namespace lumvex::tools {
namespace {

// Streams a camera's preview frames to the console until the wanted number has come, then prints a
// summary. addStreamCommand binds the options and stores in run a call to runStream, which finds,
// configures, starts and finally releases the camera. The library calls onFrame and onDisconnect
// with a Stream on runStream's stack, and they share counts, times and the lost-camera flag with
// the wait loop under its mutex. Order matters: the size is set before the frame rate, the
// disconnect handler before the start, and the camera is stopped before the totals are read.
constexpr long long kMaxFrames = 100000000;
constexpr long long kMaxSize = 65535;

struct StreamOptions {
    std::string camera;
    long long frames = 30;
    // Zero keeps the camera's current size. The command's callback accepts width and height only
    // together, so runStream tests width alone.
    int width = 0;
    int height = 0;
    int fps = 0;
    double timeout = 10;  // seconds without a frame before giving up
    // The unset value is -1 because 0 is a valid index.
    int format = -1;  // an index of 'lumvex controls', chosen exactly
};

// After this long without a frame the user is told that none has come yet, once.
constexpr auto kNoFrameNotice = std::chrono::seconds(1);

const char* formatName(int32_t format) {
    switch (format) {
        case LXImageFormatYCbCr420: return "420f";
        case LXImageFormatYCbCr420VideoRange: return "420v";
        case LXImageFormatRGBA8888: return "RGBA";
        case LXImageFormatBGRA8888: return "BGRA";
        default: return "other";
    }
}

// Once the camera runs, the mutex guards the fields from received down; wanted and showProgress
// are set before the start and only read afterwards. The library holds a pointer to this object,
// so the camera must be stopped and the disconnect handler cleared before it goes out of scope.
struct Stream {
    long long wanted = 0;
    bool showProgress = false;
    std::mutex mutex;
    std::condition_variable done;
    long long received = 0;
    uint64_t firstTimestamp = 0;
    uint64_t lastTimestamp = 0;
    // Time of arrival on this machine's steady clock, kept apart from the camera's own timestamps:
    // the timeout is measured from it, the frame rate from them.
    std::chrono::steady_clock::time_point lastArrival;
    bool disconnected = false;
};

// Setting the flag under the mutex means the wait loop sees it at its next check, and the
// notification brings that check forward.
void onDisconnect(void* context, void*) {
    auto* s = static_cast<Stream*>(context);
    std::lock_guard lock(s->mutex);
    s->disconnected = true;
    s->done.notify_all();
}

void onFrame(void* context, void* image) {
    auto* s = static_cast<Stream*>(context);
    std::lock_guard lock(s->mutex);
    // Frames can still come between the last wanted one and the stop. Dropping them keeps received
    // from passing wanted, so exactly that many lines are printed.
    if (s->received >= s->wanted) return;
    uint64_t t = LXCameraImageTimestamp(image);
    if (s->received == 0) s->firstTimestamp = t;
    s->lastTimestamp = t;
    s->lastArrival = std::chrono::steady_clock::now();
    ++s->received;
    double span = static_cast<double>(s->lastTimestamp - s->firstTimestamp) / 1e9;
    // N frames span N - 1 intervals: 31 frames whose first and last timestamps lie 1 s apart give
    // 30 fps. A single frame, or equal timestamps, gives 0 instead of a division by zero.
    double fps = s->received > 1 && span > 0 ? static_cast<double>(s->received - 1) / span : 0;
    Console& console = Console::instance();
    console.print("frame %5lld  %dx%d  %s  planes %d  strides %d/%d  row %d  t=%.6f s  %.2f fps\n", s->received,
                  LXCameraImageWidth(image), LXCameraImageHeight(image), formatName(LXCameraImageFormat(image)),
                  LXCameraImagePlaneCount(image), LXCameraImagePlaneRowStride(image, 0),
                  LXCameraImagePlaneRowStride(image, 1), LXCameraImageRowStride(image), static_cast<double>(t) / 1e9,
                  fps);
    if (s->showProgress) {
        console.progress("stream: " + std::to_string(s->received) + "/" + std::to_string(s->wanted) + " frames");
    }
    if (s->received >= s->wanted) s->done.notify_all();
}

// Fixes the camera at fps, when the camera offers it. LXCameraDeviceSetFrameRate takes the
// frame-rate range whose maximum is nearest and fixes the camera there, so the rates a camera can
// be fixed at are those maxima; asking for 1 and for a million finds the lowest and the highest (the
// distance is compared in single precision, which still tells rates apart at a million).
bool setFrameRate(void* camera, const std::string& id, int fps) {
    Console& console = Console::instance();
    // The trial settings below would otherwise log rates the user never asked for. Muting affects
    // only the library's lines, not console.error.
    console.muteLibraryLog(true);
    LXCameraDeviceSetFrameRate(camera, 1);
    const int lowest = LXCameraDeviceFrameRate(camera);
    LXCameraDeviceSetFrameRate(camera, 1000000);
    const int highest = LXCameraDeviceFrameRate(camera);
    // With range maxima of 15, 30 and 60, lowest is 15 and highest 60. Asking for 30 reads back 30
    // and succeeds; 24 reads back 30 (6 away, against 9 for 15) and is reported as not offered;
    // 120 is reported as out of range. After a refusal the camera stays at the nearest rate, and
    // the caller releases it.
    LXCameraDeviceSetFrameRate(camera, fps);
    const int nearest = LXCameraDeviceFrameRate(camera);
    console.muteLibraryLog(false);
    if (nearest == fps) {
        LXCameraDeviceSetFrameRate(camera, fps);  // again, for its log line
        return true;
    }
    int width = 0, height = 0;
    // Read back rather than taken from the options, since the camera may have settled on another
    // size and the rates belong to that one.
    LXCameraDevicePreviewResolution(camera, &width, &height);
    const std::string rates = lowest == highest ? std::to_string(lowest) + " fps only"
                                                : std::to_string(lowest) + " to " + std::to_string(highest) + " fps";
    if (fps < lowest || fps > highest) {
        console.error("lumvex stream: --fps %d is out of range: camera '%s' at %dx%d runs at %s\n", fps, id.c_str(),
                      width, height, rates.c_str());
    } else {
        console.error("lumvex stream: --fps %d is not offered: camera '%s' at %dx%d runs at %s, at the top of one of "
                      "its frame-rate ranges; the nearest is %d\n",
                      fps, id.c_str(), width, height, rates.c_str(), nearest);
    }
    return false;
}

int runStream(const StreamOptions& options) {
    Console& console = Console::instance();
    // From here on this function owns the device, and each later return has to release it first.
    void* camera = findCamera("stream", options.camera);
    if (camera == nullptr) return kExitFailed;
    if (options.format >= 0) {
        // Exactly that format, at the --fps given (else the top of its first range).
        if (LXCameraDeviceSelectFormat(camera, options.format, options.fps) != LXStatusOk) {
            console.error("lumvex stream: camera '%s' has no format %d at %s (see 'lumvex controls --camera %s')\n",
                          options.camera.c_str(), options.format,
                          options.fps > 0 ? (std::to_string(options.fps) + " fps").c_str() : "its first rate",
                          options.camera.c_str());
            LXReleaseMediaDevice(camera);
            // A usage error, not a device failure: the camera was found but does not offer what
            // the command line asked for.
            return kExitUsage;
        }
    }
    // The resolution first: choosing a format resets the frame rate, which the rate search keeps.
    if (options.width > 0) {
        LXCameraDeviceSetPreviewResolution(camera, options.width, options.height);
        int width = 0, height = 0;
        LXCameraDevicePreviewResolution(camera, &width, &height);
        // A different size is only noted and the stream goes on, whereas a rate that is not
        // offered ends the command.
        if (width != options.width || height != options.height) {
            console.print("preview resolution %dx%d, the camera's nearest to %dx%d\n", width, height, options.width,
                          options.height);
        }
    }
    // With --format the rate was already passed to LXCameraDeviceSelectFormat, so the search is
    // skipped. setFrameRate stands last in the condition because it changes the camera.
    if (options.format < 0 && options.fps > 0 && !setFrameRate(camera, options.camera, options.fps)) {
        LXReleaseMediaDevice(camera);
        return kExitUsage;
    }

    LXVirtualCameraStatistics before{};
    // Taken before the start so that earlier frames can be subtracted: 500 before and 560 after is
    // reported as 60 produced. When this call fails, the produced figure is left out.
    const bool counted = LXVirtualCameraGetStatistics(options.camera.c_str(), &before);
    Stream stream;
    stream.wanted = options.frames;
    // The frame lines show the progress on a terminal; the progress line is for when they go elsewhere.
    stream.showProgress = !console.stdoutIsTerminal();
    LXMediaDeviceSetDisconnectHandler(camera, onDisconnect, &stream);
    // Must be set before the first frame: left at its default, the clock's epoch, the first check
    // could find a silence longer than the timeout and give up at once.
    stream.lastArrival = std::chrono::steady_clock::now();
    LXMediaDeviceStartRunning(camera, onFrame, &stream);
    if (!LXMediaDeviceIsRunning(camera)) {
        console.error("lumvex stream: camera '%s' did not start\n", options.camera.c_str());
        // The handler's context is the local stream, which ends with this return.
        LXMediaDeviceSetDisconnectHandler(camera, nullptr, nullptr);
        LXReleaseMediaDevice(camera);
        return kExitFailed;
    }
    bool gaveUp = false;
    {
        std::unique_lock lock(stream.mutex);
        bool told = false;
        // Converts fractional seconds to the clock's own ticks, so a timeout of 0.5 becomes half a
        // second and not zero.
        const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.timeout));
        // A camera that the platform stops on its own, or that goes, ends the wait too.
        while (stream.received < options.frames && !interrupted() && !stream.disconnected &&
               LXMediaDeviceIsRunning(camera)) {
            // No predicate is needed, since the loop tests everything again after a notification,
            // a spurious wake or the time limit. The 100 ms limit ensures that an interrupt, the
            // timeout and a stopped camera are noticed even when nothing notifies.
            stream.done.wait_for(lock, std::chrono::milliseconds(100));
            const auto quiet = std::chrono::steady_clock::now() - stream.lastArrival;
            // The count is tested again because the last frame may have come during the wait.
            // Silence is measured from the latest frame, not the start: with a timeout of 10, a
            // camera sending a frame every 9 s keeps going.
            if (stream.received < options.frames && quiet >= timeout) {
                gaveUp = true;
                break;
            }
            // Because the timeout is checked first, a timeout of 1 s or less gives up without this
            // notice.
            if (!told && stream.received == 0 && quiet >= kNoFrameNotice) {
                console.error("lumvex stream: no frame from camera '%s' yet; waiting up to %g s (--timeout)\n",
                              options.camera.c_str(), options.timeout);
                told = true;
            }
        }
    }
    // The block above has released the mutex by now. If the stop waits for an onFrame call in
    // progress, holding the mutex here would block both.
    LXMediaDeviceStopRunning(camera);
    LXMediaDeviceSetDisconnectHandler(camera, nullptr, nullptr);
    console.endProgress();
    // With no frames both timestamps are still 0, so the summary reads 0.00 fps over 0.000 s.
    const double span = static_cast<double>(stream.lastTimestamp - stream.firstTimestamp) / 1e9;
    const double fps = stream.received > 1 && span > 0 ? static_cast<double>(stream.received - 1) / span : 0.0;
    // The session's health, as the library counts it for every camera; a virtual camera also says
    // how many frames its sensor made.
    std::string counts;
    LXStreamStatistics statistics{};
    // Asked after the stop but before the release, while the device handle is still valid.
    if (LXMediaDeviceGetStreamStatistics(camera, &statistics)) {
        counts = "; delivered " + std::to_string(statistics.delivered) + ", dropped " +
                 std::to_string(statistics.dropped);
    }
    LXVirtualCameraStatistics after{};
    if (counted && LXVirtualCameraGetStatistics(options.camera.c_str(), &after)) {
        counts += ", produced " + std::to_string(after.framesProduced - before.framesProduced);
    }
    console.print("received %lld frames, %.2f fps over %.3f s%s\n", stream.received, fps, span, counts.c_str());
    LXReleaseMediaDevice(camera);
    if (stream.received < options.frames && !interrupted()) {
        // Disconnection is tested first because it is the more exact reason when the timeout has
        // passed as well. The last branch is left for a camera that stopped running without
        // either.
        if (stream.disconnected) {
            console.error("lumvex stream: camera '%s' was disconnected after %lld of %lld frames\n",
                          options.camera.c_str(), stream.received, options.frames);
        } else if (gaveUp && stream.received == 0) {
            console.error("lumvex stream: no frame from camera '%s' in %g s; giving up\n", options.camera.c_str(),
                          options.timeout);
        } else if (gaveUp) {
            console.error("lumvex stream: no frame from camera '%s' for %g s after %lld of %lld frames; giving up\n",
                          options.camera.c_str(), options.timeout, stream.received, options.frames);
        } else {
            console.error("lumvex stream: camera '%s' stopped after %lld of %lld frames\n", options.camera.c_str(),
                          stream.received, options.frames);
        }
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

void addStreamCommand(CLI::App& app, Run& run) {
    CLI::App* command = addCommand(app, "stream",
                                   "stream a camera's preview frames, printing each frame's size, format, strides "
                                   "and time, then the achieved frame rate and the frames delivered and dropped");
    // The options bind to these fields by reference and are filled in during parsing, after this
    // function has returned. The callback's copy of the pointer keeps them alive until then, and
    // the copy in run until the work is done.
    auto options = std::make_shared<StreamOptions>();
    command->add_option("--camera", options->camera, "the camera's id, from 'lumvex devices' (required)")
        ->type_name("ID")
        ->required();
    command->add_option("--frames", options->frames, "frames to receive before stopping (1 to 100000000; default 30)")
        ->type_name("N")
        ->check(wholeNumber(1, kMaxFrames));
    // The option pointer is kept so that the callback can ask whether the option was given.
    CLI::Option* width = command
                             ->add_option("--width", options->width,
                                          "preview width in pixels, given with --height (1 to 65535; default: the "
                                          "camera's current size); the camera's nearest size is used")
                             ->type_name("W")
                             ->check(wholeNumber(1, kMaxSize));
    CLI::Option* height = command
                              ->add_option("--height", options->height,
                                           "preview height in pixels, given with --width (1 to 65535)")
                              ->type_name("H")
                              ->check(wholeNumber(1, kMaxSize));
    command
        ->add_option("--fps", options->fps,
                     "frame rate to fix the camera at (1 to 1000; default: the camera's current rate); the camera "
                     "must offer it at the chosen size, as the top of one of its frame-rate ranges")
        ->type_name("F")
        ->check(wholeNumber(1, 1000));
    command
        ->add_option("--timeout", options->timeout,
                     "give up (exit 1) when no frame has come for this many seconds (above 0 up to 86400; "
                     "default 10); after a second without a first frame the tool says it is waiting")
        ->type_name("S")
        ->check(realNumber(0, 86400, false));
    CLI::Option* format =
        command
            ->add_option("--format", options->format,
                         "the format to stream, by its number in 'lumvex controls' (size, the camera's own pixel "
                         "format and rates), chosen exactly; --fps then picks a rate within its ranges")
            ->type_name("N")
            ->check(wholeNumber(0, 1000000));
    // Rules between options are checked here, once parsing has filled in all of them; a check on
    // one option sees only its own value. Width without height counts 1 against 0 and is refused.
    // run is captured by reference, so the caller's object must outlive the parsing.
    command->callback([&run, options, width, height, format] {
        if (width->count() != height->count()) {
            throw CLI::ValidationError("--width and --height", "give both or neither");
        }
        if (format->count() > 0 && width->count() > 0) {
            throw CLI::ValidationError("--format and --width", "give one or the other");
        }
        // Only stores the work; the camera is not touched while the command line is being parsed.
        run = [options] { return runStream(*options); };
    });
}

}  // namespace lumvex::tools
