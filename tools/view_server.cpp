// lumvex view's server. One camera streams at a time, into a single slot that holds the latest
// JPEG; each viewer asks for "a frame newer than the one I have" (GET /frame.jpg?after=N) and gets
// the latest, so a slow viewer gets fewer frames and nothing ever queues up for it. Frames are
// converted with LXPixelBufferOutputConvert and encoded with libjpeg-turbo on the camera's delivery
// thread, only while someone has asked for one in the last second. The live figures (stream health,
// the microphone's level and spectrum) go out as server-sent events (GET /events).
//
// Safety. By default the server listens on 127.0.0.1 only, and then checks the Host header (a page
// from elsewhere that renames itself to 127.0.0.1 by DNS gets 403) and the Origin of every change
// (another site's page cannot post controls). Any other address needs --listen, and then every
// request must carry the token printed at start (?token=...); without it: 403, empty. Connections
// are served by a fixed set of threads with a bounded backlog; a connection that sends nothing, or
// a request that never ends, is closed after kIoTimeoutSeconds, as is one that stops reading.
#include "view_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/random.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "console.h"
#include "lumvex.h"
#include "view_page.h"

namespace lumvex::tools {
namespace {

using Clock = std::chrono::steady_clock;

// A connection keeps its worker through its keep-alive requests, so this bounds connections being
// served, not single requests.
constexpr int kWorkerThreads = 32;         // connections served at once
constexpr size_t kPendingConnections = 64; // accepted connections waiting for a worker
constexpr time_t kIoTimeoutSeconds = 3;    // read, write and keep-alive idle time
// An open event stream occupies its worker until it closes. With 32 workers, this cap leaves at
// least 24 for pages, frames and controls.
constexpr int kMaxEventStreams = 8;        // /events connections at once
constexpr int kJpegQuality = 80;
// Samples per transform. At 48000 Hz a bin is 48000 / 4096 = 11.72 Hz wide and a new spectrum is
// ready about every 85 ms; a larger size gives finer bins but slower updates.
constexpr int kSpectrumSize = 4096;
constexpr int kSpectrumBands = 160;
// How long GET /frame.jpg holds a request open before it answers 204 and leaves the viewer to ask
// again.
constexpr auto kFrameWait = std::chrono::seconds(2);
constexpr auto kDemandWindow = std::chrono::seconds(1);
// The error text in takePhoto spells out this time as 10 s, so change both together.
constexpr auto kPhotoWait = std::chrono::seconds(10);

// ---- small helpers ---------------------------------------------------------------------------

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // The unsigned type matters: as signed characters, the bytes of UTF-8 text above 0x7f would be
    // negative and fall into the control-character branch below. Here they are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string jsonNumber(double value) {
    // JSON has no form for NaN or infinity, so they become null and the document stays parseable.
    // Other values keep six significant digits: 29.970030 is written as 29.97.
    if (!std::isfinite(value)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

std::string randomToken() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    std::string token;
    char hex[3];
    // Two hex digits a byte, with the leading zero kept (10 gives "0a"), so the token is always 32
    // characters long and needs no escaping in a URL.
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        token += hex;
    }
    return token;
}

// Gathers the differences of the whole string instead of returning at the first one, so the time
// taken does not tell how many leading characters were right. Only a different length returns
// early.
bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

bool isLoopbackName(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

std::string deviceString(void* device, LXStatus (*get)(void*, char*)) {
    // Zeroed first, so the result is an empty string when get writes nothing; its status is not
    // looked at.
    char text[LXMediaDeviceStringSize] = {};
    get(device, text);
    return text;
}

// Connections go to a fixed set of worker threads through a bounded queue. When the queue is full
// the accepting thread serves the connection itself, in a mode where nothing that lasts is served
// (frames and events answer 503): while it does, further connections wait in the kernel's listen
// backlog, which is bounded too. Connections already being served are not affected.
thread_local bool servingOverflow = false;

// Jobs flow from httplib's accepting thread through enqueue to the workers. The deque and
// shutdown_ are guarded by mutex_; jobs run outside it, so a long connection does not hold up the
// hand-over of others.
class BoundedTaskQueue : public httplib::TaskQueue {
public:
    BoundedTaskQueue(int threads, size_t pending) : pending_(pending) {
        // The threads start in the constructor's body, after the members they use, shutdown_ among
        // them, have been initialised.
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    void enqueue(std::function<void()> fn) override {
        {
            std::unique_lock lock(mutex_);
            // When the queue is full or shut down, fn has not been moved from and is run below on
            // the calling thread, after the lock is released.
            if (jobs_.size() < pending_ && !shutdown_) {
                jobs_.push_back(std::move(fn));
                ready_.notify_one();
                return;
            }
        }
        // The flag is thread-local, so the handlers inside fn see it on this thread while those on
        // the workers keep reading false.
        servingOverflow = true;
        fn();
        servingOverflow = false;
    }
    // Returns when the workers have emptied the queue and finished their connections. Handlers
    // that wait or loop have to be told to end beforehand, which ViewServer::run does by setting
    // stopping_ before it stops the server.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            shutdown_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
                // Testing the queue rather than shutdown_ is what lets jobs accepted before the
                // shutdown still be served.
                if (jobs_.empty()) return;  // shut down, and everything accepted was served
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }
    const size_t pending_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool shutdown_ = false;
};

// ---- JPEG ------------------------------------------------------------------------------------

// Turns a "420f" or "420v" camera image into upright RGBA in its true colours with the library's
// conversion (the image's own format and mirror flag), then into a JPEG.
// One per thread that encodes (the delivery thread, the photo thread).
class FrameEncoder {
public:
    // tjInitCompress returns null on failure. The encoder is then still usable, but encode returns
    // null for any image.
    FrameEncoder() : jpeg_(tjInitCompress()) {}
    ~FrameEncoder() {
        if (jpeg_ != nullptr) tjDestroy(jpeg_);
    }
    // A copy would hold the same TurboJPEG handle and destroy it a second time.
    FrameEncoder(const FrameEncoder&) = delete;
    FrameEncoder& operator=(const FrameEncoder&) = delete;

    // Null for an image that is not "420f" or "420v", or does not convert.
    std::shared_ptr<const std::string> encode(void* image) {
        const int32_t format = LXCameraImageFormat(image);
        if (jpeg_ == nullptr || (format != LXImageFormatYCbCr420 && format != LXImageFormatYCbCr420VideoRange)) {
            return nullptr;
        }
        const int32_t width = LXCameraImageWidth(image);
        const int32_t height = LXCameraImageHeight(image);
        // The upper limit bounds the RGBA buffer: 16384 x 16384 pixels of 4 bytes are 1 GiB, and a
        // row of 65536 bytes stays far inside an int.
        if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return nullptr;
        uint8_t* planes[2] = {LXCameraImagePlaneData(image, 0), LXCameraImagePlaneData(image, 1)};
        const int32_t strides[2] = {LXCameraImagePlaneRowStride(image, 0), LXCameraImagePlaneRowStride(image, 1)};
        rgba_.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
        int32_t outWidth = 0, outHeight = 0;
        LXPixelBufferOutputConvert(planes, 0, format, width, height, strides, 0,
                                   LXImageOrientationNone, LXCameraImageVerticallyMirrored(image), nullptr,
                                   rgba_.data(), &outWidth, &outHeight);
        // The sizes started at 0, so a conversion that wrote no size is recognised here and
        // nothing is compressed.
        if (outWidth <= 0 || outHeight <= 0) return nullptr;
        // A null buffer with size 0 makes TurboJPEG allocate the output itself; such memory must
        // go back through tjFree, on the failing path too.
        unsigned char* out = nullptr;
        unsigned long size = 0;
        if (tjCompress2(jpeg_, rgba_.data(), outWidth, outWidth * 4, outHeight, TJPF_RGBA, &out, &size, TJSAMP_420,
                        kJpegQuality, TJFLAG_FASTDCT) != 0) {
            if (out != nullptr) tjFree(out);
            return nullptr;
        }
        // The bytes are copied into an immutable shared string. A viewer can go on sending its
        // frame after the slot has moved to a newer one, and the last holder frees it.
        auto jpeg = std::make_shared<const std::string>(reinterpret_cast<const char*>(out), size);
        tjFree(out);
        return jpeg;
    }

private:
    tjhandle jpeg_;
    // Kept between calls, so frames of the same size reuse the memory. It also means that two
    // threads must not share an encoder.
    std::vector<uint8_t> rgba_;
};

// ---- the microphone's analysis ---------------------------------------------------------------

struct AudioAnalysis {
    // Builds a Hann window that is 0 at the first sample and 1 in the middle (n = 2048). The sum
    // of its squares is about 3/8 of 4096, or 1536, so windowPower comes to about 4096 x 1536 =
    // 6291456. eventJson divides spectrum powers by it before turning them into dB.
    AudioAnalysis() {
        LXAudioSpectrumOutputCreate(kSpectrumSize, &output);
        window.resize(kSpectrumSize);
        double sumSquares = 0;
        for (int n = 0; n < kSpectrumSize; ++n) {
            window[static_cast<size_t>(n)] =
                static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kSpectrumSize));
            sumSquares += static_cast<double>(window[static_cast<size_t>(n)]) * window[static_cast<size_t>(n)];
        }
        windowPower = kSpectrumSize * sumSquares;
        collected.resize(kSpectrumSize);
        weighted.resize(kSpectrumSize);
        // Half as many bins as samples, 2048 of them; bin k stands for k times the sample rate /
        // 4096.
        scratch.resize(kSpectrumSize / 2);
        latest.resize(kSpectrumSize / 2);
    }
    ~AudioAnalysis() { LXAudioSpectrumOutputRelease(output); }
    AudioAnalysis(const AudioAnalysis&) = delete;
    AudioAnalysis& operator=(const AudioAnalysis&) = delete;

    void* output = nullptr;
    std::vector<float> window;
    double windowPower = 1;
    // The audio thread's.
    std::vector<float> collected, weighted, scratch;
    // Samples gathered so far for the next transform. It carries over between callbacks, so blocks
    // need not match the transform's size.
    int filled = 0;
    // Shared, under mutex.
    std::mutex mutex;
    std::vector<float> latest;
    // The same floor that analyse applies: 20 * log10(1e-6) = -120.
    double levelDb = -120;  // RMS of the latest block, dB relative to full scale
    int32_t sampleRate = 0;
    int32_t channels = 0;
    // While this is 0, latest holds just zeros, and eventJson leaves out the peak and the bands.
    uint64_t transforms = 0;
};

// Microphone callback: context is the AudioAnalysis that selectMic passed at the start. It feeds
// the first channel into the transform buffer, then publishes the level of the whole block.
void analyse(void* context, void* buffer) {
    auto* a = static_cast<AudioAnalysis*>(context);
    const float* data = LXAudioBufferData(buffer);
    const int32_t channels = std::max(1, LXAudioBufferChannelCount(buffer));
    // The library's count covers the channels together: 960 samples in 2 channels are 480 frames.
    const int32_t frames = LXAudioBufferSampleCount(buffer) / channels;
    if (data == nullptr || frames <= 0 || a->output == nullptr) return;
    double sum = 0;
    for (int32_t i = 0; i < frames; ++i) {
        const float s = data[static_cast<size_t>(i) * static_cast<size_t>(channels)];
        sum += static_cast<double>(s) * s;
        a->collected[static_cast<size_t>(a->filled++)] = s;
        // With blocks of 480 frames, eight give 3840 samples; the ninth completes the 4096 with
        // 256 of its own and leaves 224 for the next transform. Successive transforms do not
        // overlap.
        if (a->filled < kSpectrumSize) continue;
        a->filled = 0;
        for (size_t n = 0; n < a->collected.size(); ++n) a->weighted[n] = a->collected[n] * a->window[n];
        LXAudioSpectrumOutputForward(a->output, a->weighted.data(), 1, kSpectrumSize, a->scratch.data());
        // Taken after the transform, so a reader waits at most for a copy. The lock ends with this
        // pass of the loop; held any longer, it would deadlock with the one below, as the mutex is
        // not recursive.
        std::lock_guard lock(a->mutex);
        a->latest = a->scratch;
        ++a->transforms;
    }
    // A full-scale sine has an RMS of 1/sqrt(2): it reads 0 dB, as record's and spectrum's levels.
    const double rms = std::sqrt(sum / frames) * std::numbers::sqrt2;
    std::lock_guard lock(a->mutex);
    // The floor keeps silence from reaching log10(0) and makes it read -120 dB. The scaling by
    // sqrt(2) means that a full-scale square wave reads about +3 dB.
    a->levelDb = 20 * std::log10(std::max(rms, 1e-6));
    a->sampleRate = LXAudioBufferSampleRate(buffer);
    a->channels = channels;
}

// ---- the server ------------------------------------------------------------------------------

struct CameraEntry {
    // Owned by the entry's list: releaseDevices releases it, and copying an entry does not make a
    // second reference.
    void* handle = nullptr;
    std::string id, name;
    std::vector<std::string> sizes;  // "WxH", probed while stopped
    // Whole frames per second filled in by probe; both stay 0 when the camera lists no rate.
    int minRate = 0, maxRate = 0;
};

struct MicEntry {
    void* handle = nullptr;
    std::string id, name;
};

class ViewServer {
public:
    explicit ViewServer(const ViewOptions& options) : options_(options) {}
    // Covers the early returns of run() after discover. After a normal run it is the second call,
    // which finds empty lists and a null photo and so does nothing.
    ~ViewServer() { releaseDevices(); }
    int run();

private:
    // Devices (under devices_).
    void discover();
    void releaseDevices();
    void probe(CameraEntry& camera);
    bool selectCamera(size_t index);
    bool selectMic(size_t index);
    void stopCamera();
    void stopMic();
    void listen(bool opened);
    std::string stateJson();
    std::string applyControl(const std::string& name, const std::string& value, bool& ok);
    std::string eventJson();
    std::string takePhoto(bool& ok);

    static void onFrame(void* context, void* image);
    static void onPhoto(void* context, void* image);
    static void onDisconnect(void* context, void* device);

    void routes();
    bool allowed(const httplib::Request& request, httplib::Response& response);
    bool changeAllowed(const httplib::Request& request, httplib::Response& response);

    ViewOptions options_;
    std::string host_;
    int port_ = 0;
    bool needsToken_ = false;
    std::string token_;
    httplib::Server server_;
    // Ends the waits and the event streams. It is set once, by run(), and never cleared, so a
    // server object runs a single time.
    std::atomic<bool> stopping_{false};
    std::atomic<int> eventStreams_{0};
    int listeners_ = 0;  // open /events streams, under devices_

    // Recursive because applyControl holds it while calling selectCamera, selectMic and stateJson,
    // which lock it again. Where it is held together with frameMutex_, photoMutex_ or the analysis
    // mutex, it is taken first; keep that order, or two threads can block each other.
    std::recursive_mutex devices_;
    std::vector<CameraEntry> cameras_;
    std::vector<MicEntry> mics_;
    // SIZE_MAX means none chosen. Users test the index against the list's size, which covers this
    // value and a cleared list alike.
    size_t camera_ = SIZE_MAX;
    size_t mic_ = SIZE_MAX;
    bool echo_ = false;
    // Exists while the microphone has been started for a listener. The audio callback writes
    // through a plain pointer to it, so it may be freed only once the device is stopped.
    std::unique_ptr<AudioAnalysis> analysis_;

    // The frame slot (under frameMutex_).
    std::mutex frameMutex_;
    std::condition_variable frameArrived_;
    std::shared_ptr<const std::string> jpeg_;
    // Number of the frame in jpeg_, 0 before the first. It counts encoded frames, not delivered
    // ones, and a change of camera does not reset it, so the number a viewer holds stays
    // comparable.
    uint64_t sequence_ = 0;
    int frameWidth_ = 0, frameHeight_ = 0;
    std::string frameFormat_ = "none";
    uint64_t windowStart_ = 0;  // frame time opening the current one-second window
    int windowFrames_ = 0;
    double cameraFps_ = 0;
    bool disconnected_ = false;
    std::atomic<int64_t> lastDemand_{0};  // steady clock, ns
    FrameEncoder frameEncoder_;           // the delivery thread's

    // The last photo (under photoMutex_).
    std::mutex photoMutex_;
    std::condition_variable photoArrived_;
    bool photoWaiting_ = false;
    void* photo_ = nullptr;  // the arrived photo, owned here until encoded
    std::shared_ptr<const std::string> photoJpeg_;
    uint64_t photoNumber_ = 0;
};

// ---- devices ---

void ViewServer::discover() {
    int32_t count = 0;
    LXGetCameraDevices(nullptr, 0, &count);
    // The first call only asks for the count. The four spare places leave room for devices that
    // turn up before the second call fills the list.
    std::vector<void*> handles(static_cast<size_t>(std::max(count, 0)) + 4);
    if (LXGetCameraDevices(handles.data(), static_cast<int32_t>(handles.size()), &count) != LXStatusOk) count = 0;
    for (int32_t i = 0; i < count; ++i) {
        CameraEntry entry;
        entry.handle = handles[static_cast<size_t>(i)];
        entry.id = deviceString(entry.handle, LXMediaDeviceGetUniqueID);
        entry.name = deviceString(entry.handle, LXMediaDeviceGetName);
        // The handler receives this object, so the handles have to be released before the server
        // is destroyed.
        LXMediaDeviceSetDisconnectHandler(entry.handle, onDisconnect, this);
        cameras_.push_back(std::move(entry));
    }
    LXConfigureAudioSession();
    count = 0;
    LXGetAudioDevices(nullptr, 0, &count);
    // assign also overwrites the camera handles left from above, which now belong to cameras_.
    handles.assign(static_cast<size_t>(std::max(count, 0)) + 4, nullptr);
    if (LXGetAudioDevices(handles.data(), static_cast<int32_t>(handles.size()), &count) != LXStatusOk) count = 0;
    for (int32_t i = 0; i < count; ++i) {
        MicEntry entry;
        entry.handle = handles[static_cast<size_t>(i)];
        entry.id = deviceString(entry.handle, LXMediaDeviceGetUniqueID);
        entry.name = deviceString(entry.handle, LXMediaDeviceGetName);
        mics_.push_back(std::move(entry));
    }
}

void ViewServer::releaseDevices() {
    // Order matters: devices stop first, so that their callbacks no longer use this object, and
    // the handles go after that. The lists are cleared because a handle may be released just once.
    std::lock_guard lock(devices_);
    stopCamera();
    stopMic();
    for (CameraEntry& c : cameras_) LXReleaseMediaDevice(c.handle);
    for (MicEntry& m : mics_) LXReleaseMediaDevice(m.handle);
    cameras_.clear();
    mics_.clear();
    // A photo that arrived but was not collected by takePhoto is still owned here.
    std::lock_guard photoLock(photoMutex_);
    if (photo_ != nullptr) LXReleaseMediaDevice(photo_);
    photo_ = nullptr;
}

// The sizes and frame rates a camera offers, from its list of formats (the camera's setting is
// left as it is).
void ViewServer::probe(CameraEntry& camera) {
    int32_t count = 0;
    camera.sizes.clear();
    camera.minRate = camera.maxRate = 0;
    if (LXCameraDeviceGetFormats(camera.handle, nullptr, 0, &count) != LXStatusOk || count <= 0) return;
    std::vector<LXCameraFormat> formats(static_cast<size_t>(count));
    LXCameraDeviceGetFormats(camera.handle, formats.data(), count, &count);
    double lowest = 0, highest = 0;
    for (const LXCameraFormat& f : formats) {
        const std::string text = std::to_string(f.width) + "x" + std::to_string(f.height);
        // Several formats can share a size, so a size is added the first time it is seen, and the
        // list keeps the camera's own order.
        if (f.width > 0 && std::find(camera.sizes.begin(), camera.sizes.end(), text) == camera.sizes.end()) {
            camera.sizes.push_back(text);
        }
        for (int32_t r = 0; r < f.frameRateRangeCount && r < LXCameraFormatMaxFrameRateRanges; ++r) {
            // The setter fixes whole rates at a range's top: those are the rates the page offers.
            if (lowest == 0 || f.maxFrameRate[r] < lowest) lowest = f.maxFrameRate[r];
            highest = std::max(highest, f.maxFrameRate[r]);
        }
    }
    // The casts drop a fraction: a top of 29.97 becomes 29.
    camera.minRate = static_cast<int>(lowest);
    camera.maxRate = static_cast<int>(highest);
}

// Called with devices_ held. camera_ keeps its value, so the stopped camera stays the selected
// one.
void ViewServer::stopCamera() {
    if (camera_ >= cameras_.size()) return;
    LXMediaDeviceStopRunning(cameras_[camera_].handle);
}

void ViewServer::stopMic() {
    // The device stops before its analysis is freed, as analyse writes into that object from the
    // audio thread.
    if (mic_ < mics_.size()) LXMediaDeviceStopRunning(mics_[mic_].handle);
    analysis_.reset();
}

// Makes the camera current and starts it. The result tells whether it runs; a camera that fails to
// start stays selected, and the page sees "running" as false. Choosing the current camera again
// restarts it.
bool ViewServer::selectCamera(size_t index) {
    std::lock_guard lock(devices_);
    if (index >= cameras_.size()) return false;
    stopCamera();
    camera_ = index;
    {
        std::lock_guard frameLock(frameMutex_);
        // With no frames in the window, the next frame opens a fresh one, so the rate never mixes
        // two cameras' timestamps. The last picture and its number are left in the slot until the
        // new camera's first encoded frame replaces them.
        windowFrames_ = 0;
        windowStart_ = 0;
        cameraFps_ = 0;
        disconnected_ = false;
    }
    CameraEntry& camera = cameras_[index];
    // Probed once and remembered. It comes after stopCamera and before the start, so a camera
    // being restarted is stopped at this point.
    if (camera.sizes.empty()) probe(camera);
    LXMediaDeviceStartRunning(camera.handle, onFrame, this);
    return LXMediaDeviceIsRunning(camera.handle);
}

// The microphone runs only while a page listens (an open /events stream), so that a viewer of the
// picture alone, or no viewer, costs no audio work.
void ViewServer::listen(bool opened) {
    std::lock_guard lock(devices_);
    // Counted before selectMic is called, because that returns without starting anything while the
    // count is 0. The first listener starts the microphone and the last one to leave stops it;
    // those in between change just the count.
    listeners_ += opened ? 1 : -1;
    if (opened && listeners_ == 1 && mic_ < mics_.size()) {
        if (!selectMic(mic_)) {
            Console::instance().error("lumvex view: microphone '%s' did not start\n", mics_[mic_].id.c_str());
        }
    } else if (!opened && listeners_ == 0) {
        stopMic();
    }
}

bool ViewServer::selectMic(size_t index) {
    std::lock_guard lock(devices_);
    if (index >= mics_.size()) return false;
    stopMic();
    mic_ = index;
    // With nobody listening, the choice is only recorded, and the next opened stream starts it
    // through listen.
    if (listeners_ == 0) return true;
    // Set between the stop above and the start below, which is why a change of echo goes through
    // this method again.
    LXAudioDeviceSetEchoCancellation(mics_[index].handle, echo_);
    // A new analysis for each start, so no samples or spectrum of the previous microphone carry
    // over.
    analysis_ = std::make_unique<AudioAnalysis>();
    LXMediaDeviceStartRunning(mics_[index].handle, analyse, analysis_.get());
    return LXMediaDeviceIsRunning(mics_[index].handle);
}

void ViewServer::onFrame(void* context, void* image) {
    auto* self = static_cast<ViewServer*>(context);
    const uint64_t t = LXCameraImageTimestamp(image);
    const int64_t now = Clock::now().time_since_epoch().count();
    const bool wanted = now - self->lastDemand_.load() < std::chrono::nanoseconds(kDemandWindow).count();
    // Encoded before frameMutex_ is taken: compression is the slow part, and waiting viewers and
    // eventJson would otherwise be held up by it. Without recent demand, the frame still counts
    // for the figures below.
    std::shared_ptr<const std::string> jpeg = wanted ? self->frameEncoder_.encode(image) : nullptr;
    std::lock_guard lock(self->frameMutex_);
    self->frameWidth_ = LXCameraImageWidth(image);
    self->frameHeight_ = LXCameraImageHeight(image);
    const int32_t format = LXCameraImageFormat(image);
    self->frameFormat_ = format == LXImageFormatYCbCr420             ? "420f"
                         : format == LXImageFormatYCbCr420VideoRange ? "420v"
                                                                     : "other";
    // The camera's rate: frames per second of frame time, over windows of about a second.
    if (self->windowFrames_ == 0 || t < self->windowStart_) {
        self->windowStart_ = t;
        self->windowFrames_ = 1;
    } else {
        ++self->windowFrames_;
        const double span = static_cast<double>(t - self->windowStart_) / 1e9;
        if (span >= 1.0) {
            // n frames enclose n - 1 intervals: 31 frames from first to last over 1.0 s give 30
            // fps. The closing frame also opens the next window, so no interval is lost.
            self->cameraFps_ = (self->windowFrames_ - 1) / span;
            self->windowStart_ = t;
            self->windowFrames_ = 1;
        }
    }
    // The number advances just when a new JPEG goes into the slot, so a waiting viewer is not
    // woken for a frame it could not fetch.
    if (jpeg) {
        self->jpeg_ = std::move(jpeg);
        ++self->sequence_;
        self->frameArrived_.notify_all();
    }
}

void ViewServer::onDisconnect(void* context, void*) {
    auto* self = static_cast<ViewServer*>(context);
    // Records the fact for the next event and leaves the device alone; selectCamera clears the
    // flag.
    std::lock_guard lock(self->frameMutex_);
    self->disconnected_ = true;
}

void ViewServer::onPhoto(void* context, void* image) {
    auto* self = static_cast<ViewServer*>(context);
    std::lock_guard lock(self->photoMutex_);
    // The image is this handler's to keep or to release. Storing over an uncollected photo would
    // leak that one, and a photo without a waiting request has nobody to release it.
    if (!self->photoWaiting_ || self->photo_ != nullptr) {
        LXReleaseMediaDevice(image);  // late, or one more than asked for
        return;
    }
    self->photo_ = image;
    self->photoArrived_.notify_all();
}

std::string ViewServer::takePhoto(bool& ok) {
    ok = false;
    // One photo at a time; the devices stay free meanwhile (the figures and controls go on). A camera
    // switched while the photo is on its way stops, which clears its photo handler: the wait ends
    // without a photo.
    {
        std::lock_guard lock(photoMutex_);
        if (photoWaiting_) return "{\"error\":\"a photo is on its way already\"}";
        // Serves as the claim on the single photo slot. The paths that leave before the wait give
        // it back through notWaiting, and the wait clears it itself; a path that forgot would
        // refuse later photos for good.
        photoWaiting_ = true;
    }
    const auto notWaiting = [this] {
        std::lock_guard lock(photoMutex_);
        photoWaiting_ = false;
    };
    {
        std::lock_guard deviceLock(devices_);
        if (camera_ >= cameras_.size()) {
            notWaiting();
            return "{\"error\":\"no camera\"}";
        }
        void* camera = cameras_[camera_].handle;
        if (!LXMediaDeviceIsRunning(camera)) {
            notWaiting();
            return "{\"error\":\"the camera is not running\"}";
        }
        // photoMutex_ is not held here, since onPhoto takes it. devices_ is released right after
        // the request, so controls keep working during the wait.
        LXCameraDeviceCapturePhoto(camera, onPhoto, this);
    }
    void* photo = nullptr;
    {
        std::unique_lock lock(photoMutex_);
        photoArrived_.wait_for(lock, kPhotoWait, [this] { return photo_ != nullptr || stopping_; });
        // Ownership passes from photo_ to the local variable, so from here on this method has to
        // release the image. Clearing the claim under the same lock makes onPhoto release anything
        // that comes later.
        photo = photo_;
        photo_ = nullptr;
        photoWaiting_ = false;
    }
    if (photo == nullptr) return "{\"error\":\"no photo came within 10 s\"}";
    // An encoder of its own, because frameEncoder_ belongs to the delivery thread, which may be
    // using it now.
    FrameEncoder encoder;
    std::shared_ptr<const std::string> jpeg = encoder.encode(photo);
    struct Key {
        LXImageMetadataKey key;
        const char* name;
    };
    static const Key kKeys[] = {{LXImageMetadataKeyExposureDuration, "ExposureTime"},
                                {LXImageMetadataKeyISO, "ISOSpeedRatings"},
                                {LXImageMetadataKeyExposureBias, "ExposureBiasValue"},
                                {LXImageMetadataKeyFocalLength, "FocalLength"},
                                {LXImageMetadataKeyFNumber, "FNumber"},
                                {LXImageMetadataKeyBrightness, "BrightnessValue"}};
    std::string exif;
    for (const Key& k : kKeys) {
        float value = 0;
        // A value the camera did not supply is left out of the object rather than reported as 0.
        if (!LXCameraImageMetadata(photo, k.key, &value, 1)) continue;
        if (!exif.empty()) exif += ",";
        exif += jsonString(k.name) + ":" + jsonNumber(value);
    }
    float m[9];
    std::string intrinsics = "null";
    if (LXCameraImageMetadata(photo, LXImageMetadataKeyIntrinsicMatrix, m, 9)) {
        intrinsics = "[";
        for (int i = 0; i < 9; ++i) intrinsics += (i ? "," : "") + jsonNumber(m[i]);
        intrinsics += "]";
    }
    // Read before the release below, after which the image must not be touched.
    const int width = LXCameraImageWidth(photo), height = LXCameraImageHeight(photo);
    LXReleaseMediaDevice(photo);
    if (!jpeg) return "{\"error\":\"the photo is not in a format the page shows\"}";
    uint64_t number = 0;
    {
        std::lock_guard lock(photoMutex_);
        photoJpeg_ = jpeg;
        // Starts at 1 for the first photo and goes up with each stored one, under the same lock as
        // the picture it belongs to.
        number = ++photoNumber_;
    }
    ok = true;
    return "{\"number\":" + std::to_string(number) + ",\"width\":" + std::to_string(width) +
           ",\"height\":" + std::to_string(height) + ",\"exif\":{" + exif + "},\"intrinsics\":" + intrinsics + "}";
}

// ---- state and controls ---

std::string ViewServer::stateJson() {
    // Held for the whole description, so the lists, the selection and the camera's values come
    // from one state.
    std::lock_guard lock(devices_);
    std::string out = "{\"readOnly\":" + std::string(options_.readOnly ? "true" : "false") + ",\"cameras\":[";
    for (size_t i = 0; i < cameras_.size(); ++i) {
        out += (i ? "," : "") + std::string("{\"id\":") + jsonString(cameras_[i].id) +
               ",\"name\":" + jsonString(cameras_[i].name) + "}";
    }
    out += "],\"mics\":[";
    for (size_t i = 0; i < mics_.size(); ++i) {
        out += (i ? "," : "") + std::string("{\"id\":") + jsonString(mics_[i].id) +
               ",\"name\":" + jsonString(mics_[i].name) + "}";
    }
    out += "],\"mic\":" + (mic_ < mics_.size() ? jsonString(mics_[mic_].id) : "null");
    out += ",\"echo\":" + std::string(echo_ ? "true" : "false");
    // Without a camera the object closes here and has no "controls" member.
    if (camera_ >= cameras_.size()) return out + ",\"camera\":null}";
    const CameraEntry& entry = cameras_[camera_];
    void* c = entry.handle;
    const int flags = LXMediaDeviceGetFlags(c);
    // This helper and the next begin their text with a comma, so they can only follow a member
    // already written into the same object.
    auto range = [](float lo, float hi) { return ",\"min\":" + jsonNumber(lo) + ",\"max\":" + jsonNumber(hi); };
    auto options = [](std::initializer_list<std::pair<int, const char*>> list) {
        std::string text = ",\"options\":[";
        bool first = true;
        for (const auto& [code, name] : list) {
            text += (first ? "" : ",") + std::string("[") + std::to_string(code) + "," + jsonString(name) + "]";
            first = false;
        }
        return text + "]";
    };
    float lo = 0, hi = 0;
    out += ",\"camera\":" + jsonString(entry.id) + ",\"running\":" +
           (LXMediaDeviceIsRunning(c) ? "true" : "false") + ",\"flags\":" + std::to_string(flags) +
           ",\"controls\":{";
    // Exposure: the modes the flags offer (the current one always).
    std::vector<std::pair<int, const char*>> modes;
    const int exposure = LXCameraDeviceExposureMode(c);
    if ((flags & LXMediaDeviceFlagExposureContinuous) || exposure == 0) modes.push_back({0, "continuous"});
    if ((flags & LXMediaDeviceFlagExposureLock) || exposure == 1) modes.push_back({1, "locked"});
    if ((flags & LXMediaDeviceFlagExposureManual) || exposure == 2) modes.push_back({2, "manual"});
    out += "\"exposureMode\":{\"value\":" + std::to_string(exposure) + ",\"options\":[";
    for (size_t i = 0; i < modes.size(); ++i) {
        out += (i ? "," : "") + std::string("[") + std::to_string(modes[i].first) + "," +
               jsonString(modes[i].second) + "]";
    }
    out += "]}";
    LXCameraDeviceExposureBiasRange(c, &lo, &hi);
    out += ",\"exposureBias\":{\"value\":" + jsonNumber(LXCameraDeviceExposureBias(c)) + range(lo, hi) + "}";
    LXCameraDeviceExposureDurationRange(c, &lo, &hi);
    float isoLo = 0, isoHi = 0;
    LXCameraDeviceISORange(c, &isoLo, &isoHi);
    out += ",\"exposureDuration\":{\"manual\":" + std::string((flags & LXMediaDeviceFlagExposureManual) ? "true" : "false") +
           range(lo, hi) + ",\"isoMin\":" + jsonNumber(isoLo) + ",\"isoMax\":" + jsonNumber(isoHi) + "}";
    const int focus = LXCameraDeviceFocusMode(c);
    out += ",\"focusMode\":{\"value\":" + std::to_string(focus) + options({{0, "continuous"}, {1, "locked"}}) + "}";
    const int balance = LXCameraDeviceWhiteBalanceMode(c);
    out += ",\"whiteBalanceMode\":{\"value\":" + std::to_string(balance) +
           options({{0, "continuous"}, {1, "locked"}}) + "}";
    LXCameraDeviceZoomRange(c, &lo, &hi);
    out += ",\"zoom\":{\"value\":" + jsonNumber(LXCameraDeviceZoomRatio(c)) + range(lo, hi) + "}";
    out += ",\"torch\":{\"available\":" + std::string((flags & LXMediaDeviceFlagTorch) ? "true" : "false") +
           ",\"value\":" + std::to_string(LXCameraDeviceTorchMode(c)) + options({{0, "off"}, {100, "on"}}) + "}";
    out += ",\"flash\":{\"available\":" + std::string((flags & LXMediaDeviceFlagFlash) ? "true" : "false") +
           ",\"value\":" + std::to_string(LXCameraDeviceFlashMode(c)) +
           options({{0, "off"}, {1, "on"}, {2, "auto"}}) + "}";
    out += ",\"stabilization\":{\"value\":" + std::to_string(LXCameraDeviceVideoStabilizationMode(c)) +
           options({{0, "off"}, {1, "standard"}, {2, "cinematic"}, {3, "cinematic extended"}}) + "}";
    int width = 0, height = 0;
    // The size in force is asked from the device, while the choices come from the list that probe
    // stored when the camera was selected.
    LXCameraDevicePreviewResolution(c, &width, &height);
    out += ",\"resolution\":{\"value\":" + jsonString(std::to_string(width) + "x" + std::to_string(height)) +
           ",\"options\":[";
    for (size_t i = 0; i < entry.sizes.size(); ++i) out += (i ? "," : "") + jsonString(entry.sizes[i]);
    out += "]}";
    out += ",\"frameRate\":{\"value\":" + std::to_string(LXCameraDeviceFrameRate(c)) + ",\"min\":" +
           std::to_string(entry.minRate) + ",\"max\":" + std::to_string(entry.maxRate) + "}";
    return out + "}}";
}

std::string ViewServer::applyControl(const std::string& name, const std::string& value, bool& ok) {
    // Assumes success, and the branches below withdraw it. The answer is the complete new state,
    // or an object with "error". The lock spans the change and the answer, so no other viewer's
    // change falls between them.
    ok = true;
    std::lock_guard lock(devices_);
    auto number = [&](double& out) {
        char* end = nullptr;
        out = std::strtod(value.c_str(), &end);
        // The whole text has to be a finite number: "", "12x" and "inf" are refused, "0.5" passes.
        return !value.empty() && end != nullptr && *end == '\0' && std::isfinite(out);
    };
    double v = 0;
    if (name == "camera" || name == "mic") {
        bool found = false;
        if (name == "camera") {
            for (size_t i = 0; i < cameras_.size() && !found; ++i) {
                // The comma expression makes found true once the id matches, whether or not the
                // device started. The returned state then shows a camera that is not running.
                if (cameras_[i].id == value) found = (selectCamera(i), true);
            }
        } else {
            for (size_t i = 0; i < mics_.size() && !found; ++i) {
                if (mics_[i].id == value) found = (selectMic(i), true);
            }
        }
        if (!found) ok = false;
        return ok ? stateJson() : "{\"error\":" + jsonString("no " + name + " '" + value + "'") + "}";
    }
    if (name == "echo") {
        echo_ = value == "1" || value == "true";
        if (mic_ < mics_.size()) selectMic(mic_);  // the setting applies from the next start
        return stateJson();
    }
    if (camera_ >= cameras_.size()) {
        ok = false;
        return "{\"error\":\"no camera\"}";
    }
    void* c = cameras_[camera_].handle;
    if (name == "resolution") {
        int width = 0, height = 0;
        // "1280x720" gives 1280 and 720. The text is checked before the camera is stopped, so a
        // malformed size does not interrupt the stream.
        if (std::sscanf(value.c_str(), "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
            ok = false;
        } else {
            // The size changes only while stopped.
            LXMediaDeviceStopRunning(c);
            LXCameraDeviceSetPreviewResolution(c, width, height);
            LXMediaDeviceStartRunning(c, onFrame, this);
        }
    } else if (name == "exposureDuration") {
        // value is "SECONDS ISO"
        float seconds = 0, iso = 0;
        if (std::sscanf(value.c_str(), "%f %f", &seconds, &iso) != 2 || !(seconds > 0) || !(iso > 0)) {
            ok = false;
        } else {
            LXCameraDeviceSetExposureDuration(c, seconds, iso);
        }
    } else if (!number(v) || std::fabs(v) > 1e9) {
        ok = false;
    } else if (name == "exposureMode") {
        LXCameraDeviceSetExposureMode(c, static_cast<int>(v));
    } else if (name == "exposureBias") {
        LXCameraDeviceSetExposureBias(c, static_cast<float>(v));
    } else if (name == "focusMode") {
        LXCameraDeviceSetFocusMode(c, static_cast<int>(v));
    } else if (name == "whiteBalanceMode") {
        LXCameraDeviceSetWhiteBalanceMode(c, static_cast<int>(v));
    } else if (name == "zoom") {
        LXCameraDeviceSetZoomRatio(c, static_cast<float>(v));
    } else if (name == "torch") {
        LXCameraDeviceSetTorchMode(c, static_cast<int>(v));
    } else if (name == "flash") {
        LXCameraDeviceSetFlashMode(c, static_cast<int>(v));
    } else if (name == "stabilization") {
        LXCameraDeviceSetVideoStabilizationMode(c, static_cast<int>(v));
    } else if (name == "frameRate") {
        LXCameraDeviceSetFrameRate(c, static_cast<int>(v));
    } else {
        ok = false;
    }
    // name and value come from the request, so they pass through jsonString before they go into
    // the answer.
    return ok ? stateJson() : "{\"error\":" + jsonString("cannot set '" + name + "' to '" + value + "'") + "}";
}

std::string ViewServer::eventJson() {
    std::string out = "{";
    {
        // Held to the end of the block: it keeps the camera's handle and analysis_ alive while
        // they are read, with the frame and audio locks nested inside for short copies.
        std::lock_guard lock(devices_);
        // Zeroed, so without a camera the event reports 0 delivered and 0 dropped.
        LXStreamStatistics statistics{};
        const bool haveCamera = camera_ < cameras_.size();
        if (haveCamera) LXMediaDeviceGetStreamStatistics(cameras_[camera_].handle, &statistics);
        out += "\"camera\":" + (haveCamera ? jsonString(cameras_[camera_].id) : "null");
        out += ",\"running\":" +
               std::string(haveCamera && LXMediaDeviceIsRunning(cameras_[camera_].handle) ? "true" : "false");
        out += ",\"delivered\":" + std::to_string(statistics.delivered) +
               ",\"dropped\":" + std::to_string(statistics.dropped);
        {
            std::lock_guard frameLock(frameMutex_);
            out += ",\"width\":" + std::to_string(frameWidth_) + ",\"height\":" + std::to_string(frameHeight_) +
                   ",\"format\":" + jsonString(frameFormat_) + ",\"fps\":" + jsonNumber(cameraFps_) +
                   ",\"frame\":" + std::to_string(sequence_) +
                   ",\"disconnected\":" + (disconnected_ ? "true" : "false");
        }
        // With no microphone running, the audio members are missing from the event altogether.
        if (analysis_ != nullptr && mic_ < mics_.size()) {
            AudioAnalysis& a = *analysis_;
            std::lock_guard audioLock(a.mutex);
            out += ",\"mic\":" + jsonString(mics_[mic_].id) + ",\"rate\":" + std::to_string(a.sampleRate) +
                   ",\"channels\":" + std::to_string(a.channels) + ",\"level\":" + jsonNumber(a.levelDb);
            if (a.transforms > 0 && a.sampleRate > 0) {
                // The strongest bin above DC, refined by a parabola through the log powers around it.
                size_t peak = 1;
                for (size_t k = 1; k < a.latest.size(); ++k) {
                    if (a.latest[k] > a.latest[peak]) peak = k;
                }
                double offset = 0;
                if (peak + 1 < a.latest.size()) {
                    const double l = std::log(std::max<double>(a.latest[peak - 1], 1e-30));
                    const double m = std::log(std::max<double>(a.latest[peak], 1e-30));
                    const double r = std::log(std::max<double>(a.latest[peak + 1], 1e-30));
                    const double d = l - 2 * m + r;
                    // d is below 0 where the three points curve downwards; a flat top keeps offset
                    // 0. For log powers -1, 0, -2: d = -3 and offset = 0.5 * 1 / -3 = -0.167,
                    // towards the stronger left side. Peak bin 100 at 48000 Hz then reads 99.833 *
                    // 11.72 = about 1170 Hz.
                    if (d < 0) offset = std::clamp(0.5 * (l - r) / d, -0.5, 0.5);
                }
                double lobe = 0;
                // The window spreads a tone over neighbouring bins, so the level sums up to three
                // on either side. The test of peak > 3 avoids an unsigned wrap and keeps DC out:
                // for peak 2 the sum runs from bin 1 to bin 5.
                for (size_t k = peak > 3 ? peak - 3 : 1; k <= std::min(a.latest.size() - 1, peak + 3); ++k) {
                    lobe += a.latest[k];
                }
                out += ",\"peakHz\":" + jsonNumber((static_cast<double>(peak) + offset) * a.sampleRate / kSpectrumSize) +
                       ",\"peakDb\":" + jsonNumber(10 * std::log10(std::max(lobe, 1e-30) / a.windowPower));
                // Log-spaced bands from 20 Hz to half the rate, each the strongest bin in it, in dB.
                out += ",\"bands\":[";
                const double nyquist = a.sampleRate / 2.0;
                const double binWidth = static_cast<double>(a.sampleRate) / kSpectrumSize;
                for (int b = 0; b < kSpectrumBands; ++b) {
                    const double f0 = 20 * std::pow(nyquist / 20, static_cast<double>(b) / kSpectrumBands);
                    const double f1 = 20 * std::pow(nyquist / 20, static_cast<double>(b + 1) / kSpectrumBands);
                    size_t k0 = std::max<size_t>(1, static_cast<size_t>(f0 / binWidth));
                    // At 48000 Hz, band 0 runs from 20 to about 20.9 Hz, which is bins 1.71 to
                    // 1.78: k0 = 1 and k1 = 2, so it reads bin 1. A band narrower than a bin thus
                    // still has one, and neighbouring low bands repeat the same value.
                    size_t k1 = std::max(k0 + 1, static_cast<size_t>(std::ceil(f1 / binWidth)));
                    float power = 0;
                    for (size_t k = k0; k < k1 && k < a.latest.size(); ++k) power = std::max(power, a.latest[k]);
                    const double db = 10 * std::log10(std::max<double>(power, 1e-30) / a.windowPower);
                    char text[16];
                    // Whole dB with a floor of -140 keep the event short; the longest quiet value,
                    // ",-140", fits the buffer easily.
                    std::snprintf(text, sizeof text, "%s%.0f", b ? "," : "", std::max(db, -140.0));
                    out += text;
                }
                out += "],\"bandLow\":20,\"bandHigh\":" + jsonNumber(nyquist);
            }
        }
    }
    return out + "}";
}

// ---- HTTP ---

bool ViewServer::allowed(const httplib::Request& request, httplib::Response& response) {
    bool ok = true;
    if (needsToken_) {
        // A missing token parameter arrives as an empty string and fails on its length.
        ok = sameSecret(request.get_param_value("token"), token_);
    } else {
        // Only the names this server answers to on the loopback address.
        const std::string hostHeader = request.get_header_value("Host");
        const std::string port = ":" + std::to_string(port_);
        // The port compared is the one really bound, so run() has to set port_ before the server
        // starts to accept.
        ok = hostHeader == "127.0.0.1" + port || hostHeader == "localhost" + port || hostHeader == "[::1]" + port;
    }
    if (!ok) {
        response.status = 403;
        response.body.clear();
        response.set_header("Connection", "close");
    }
    return ok;
}

// A change comes from this server's own page: a browser names the page's origin on every POST.
bool ViewServer::changeAllowed(const httplib::Request& request, httplib::Response& response) {
    const std::string origin = request.get_header_value("Origin");
    if (!origin.empty() && origin != "http://" + request.get_header_value("Host")) {
        response.status = 403;
        return false;
    }
    if (options_.readOnly) {
        response.status = 403;
        response.set_content("{\"error\":\"read-only: this page shows the camera and does not change it\"}",
                             "application/json");
        return false;
    }
    return true;
}

void ViewServer::routes() {
    // Runs before any route. Handled ends the request with the 403 set in allowed, so a new route
    // needs no check of its own for the token or the Host.
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        return allowed(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                          : httplib::Server::HandlerResponse::Handled;
    });
    // Frames, photos and state are fetched again from the same paths, so a cached copy would show
    // an old picture.
    server_.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"},
                                 {"Referrer-Policy", "no-referrer"}});
    server_.Get("/", [](const httplib::Request&, httplib::Response& response) {
        // sizeof gives the page's length only while kViewPage is an array; a pointer would cut it
        // to a few bytes.
        response.set_content(reinterpret_cast<const char*>(kViewPage), sizeof kViewPage, "text/html; charset=utf-8");
        response.set_header("Content-Security-Policy",
                            "default-src 'self'; img-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
                            "script-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
    });
    server_.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(stateJson(), "application/json");
    });
    server_.Post("/api/set", [this](const httplib::Request& request, httplib::Response& response) {
        if (!changeAllowed(request, response)) return;
        bool ok = false;
        const std::string body = applyControl(request.get_param_value("name"), request.get_param_value("value"), ok);
        response.status = ok ? 200 : 400;
        response.set_content(body, "application/json");
    });
    server_.Post("/api/photo", [this](const httplib::Request& request, httplib::Response& response) {
        // Checks the Origin alone and not readOnly, so a read-only page can take photos too.
        const std::string origin = request.get_header_value("Origin");
        if (!origin.empty() && origin != "http://" + request.get_header_value("Host")) {
            response.status = 403;
            return;
        }
        bool ok = false;
        // May occupy this worker for up to kPhotoWait.
        const std::string body = takePhoto(ok);
        response.status = ok ? 200 : 503;
        response.set_content(body, "application/json");
    });
    server_.Get("/photo.jpg", [this](const httplib::Request&, httplib::Response& response) {
        std::shared_ptr<const std::string> jpeg;
        {
            // Copies the pointer under the lock and sends after it, so a slow reader does not
            // delay the next photo.
            std::lock_guard lock(photoMutex_);
            jpeg = photoJpeg_;
        }
        if (!jpeg) {
            response.status = 404;
            return;
        }
        response.set_content(*jpeg, "image/jpeg");
    });
    server_.Get("/frame.jpg", [this](const httplib::Request& request, httplib::Response& response) {
        // On the accepting thread, a wait of up to two seconds would keep new connections from
        // being taken.
        if (servingOverflow) {
            response.status = 503;
            return;
        }
        // A missing or unreadable number gives 0, which asks for whatever frame is in the slot.
        const uint64_t after = std::strtoull(request.get_param_value("after").c_str(), nullptr, 10);
        // Noted before the wait, because onFrame encodes nothing without recent demand and the
        // wait would have no frame to end it.
        lastDemand_ = Clock::now().time_since_epoch().count();
        std::shared_ptr<const std::string> jpeg;
        uint64_t sequence = 0;
        {
            std::unique_lock lock(frameMutex_);
            frameArrived_.wait_for(lock, kFrameWait, [&] { return sequence_ > after || stopping_; });
            // Checked again, as the wait also ends on time-out or shutdown. A viewer that has
            // frame 41 while the slot is at 45 gets 45; frames 42 to 44 are skipped for it.
            if (sequence_ > after) {
                jpeg = jpeg_;
                sequence = sequence_;
            }
        }
        if (!jpeg) {
            response.status = 204;  // none yet: ask again
            return;
        }
        // The viewer sends this number back as "after" in its next request.
        response.set_header("X-Frame", std::to_string(sequence));
        response.set_content(*jpeg, "image/jpeg");
    });
    server_.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
        // fetch_add returns the old count: the ninth stream sees 8, takes its place back and gets
        // 503. On the accepting thread the first test ends the expression before anything was
        // added, hence the condition on the subtraction.
        if (servingOverflow || eventStreams_.fetch_add(1) >= kMaxEventStreams) {
            if (!servingOverflow) eventStreams_.fetch_sub(1);
            response.status = 503;
            return;
        }
        // Balanced by the release callback below, which httplib calls when the stream ends for
        // whatever reason.
        listen(true);
        response.set_chunked_content_provider(
            "text/event-stream",
            [this](size_t, httplib::DataSink& sink) {
                if (stopping_) {
                    sink.done();
                    return true;
                }
                const std::string event = "data: " + eventJson() + "\n\n";
                if (!sink.write(event.data(), event.size())) return false;
                // Four naps of 50 ms put about 200 ms between events, and a shutdown is noticed
                // within one nap.
                for (int i = 0; i < 4 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return true;
            },
            [this](bool) {
                eventStreams_.fetch_sub(1);
                listen(false);
            });
    });
}

// ADDR:PORT, [ADDR]:PORT for IPv6; false for anything else.
bool splitListen(const std::string& text, std::string& host, int& port) {
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        // "[::1]:8080" has its bracket at index 4: the host is the 3 characters from index 1,
        // "::1", and the port text starts at index 6.
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // More than one colon without brackets is refused, since "::1:8080" could be split in more
        // than one way.
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    // Digits only and at most five of them, so stoi cannot throw: the largest value is 99999,
    // which the next check refuses.
    if (host.empty() || portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(portText);
    if (port > 65535) return false;
    unsigned char address[16];
    // Numeric addresses and "localhost" are accepted; no other name is looked up.
    return host == "localhost" || inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

int ViewServer::run() {
    Console& console = Console::instance();
    int port = 8080;
    bool anyPort = false;
    if (options_.listen.empty()) {
        host_ = "127.0.0.1";
    } else if (!splitListen(options_.listen, host_, port)) {
        console.error("lumvex view: --listen '%s' is not ADDR:PORT (an IPv4 or IPv6 address, or localhost, and a port "
                      "from 0 to 65535; 0 takes any free port)\n",
                      options_.listen.c_str());
        return kExitUsage;
    } else {
        anyPort = port == 0;
    }
    needsToken_ = !isLoopbackName(host_);
    if (needsToken_) token_ = randomToken();
    // A colon can only come from an IPv6 address here, as splitListen has already separated the
    // port.
    if (host_.find(':') != std::string::npos) server_.set_address_family(AF_INET6);

    // httplib takes ownership of the queue; it calls the function when it starts to listen.
    server_.new_task_queue = [] { return new BoundedTaskQueue(kWorkerThreads, kPendingConnections); };
    server_.set_read_timeout(kIoTimeoutSeconds, 0);
    server_.set_write_timeout(kIoTimeoutSeconds, 0);
    server_.set_keep_alive_timeout(kIoTimeoutSeconds);
    // Set this high so that a viewer fetching frame after frame stays on one connection.
    server_.set_keep_alive_max_count(1000000);
    server_.set_payload_max_length(64 * 1024);
    server_.set_tcp_nodelay(true);
    routes();

    // The default address takes 8080 or the next free port; --listen takes the port it names.
    const std::string bindHost = host_ == "localhost" ? "127.0.0.1" : host_;
    bool bound = false;
    if (anyPort) {
        // Returns the port the system picked, or a negative number on failure, which leaves bound
        // false.
        port = server_.bind_to_any_port(bindHost);
        bound = port > 0;
    } else if (options_.listen.empty()) {
        for (int tries = 0; tries < 100 && !bound; ++tries, ++port) bound = server_.bind_to_port(bindHost, port);
        // The loop's step also runs after a successful bind, so port is one too high. If 8080 is
        // taken and 8081 works, port leaves the loop as 8082 and becomes 8081 here.
        --port;
    } else {
        bound = server_.bind_to_port(bindHost, port);
    }
    if (!bound) {
        console.error("lumvex view: cannot listen on %s: the address is not this machine's, or the port is taken "
                      "(another --listen port, or 0 for any free one)\n",
                      options_.listen.empty() ? "127.0.0.1 ports 8080 to 8179" : options_.listen.c_str());
        return kExitFailed;
    }
    port_ = port;

    // Comes after the bind, so a taken port is reported before any camera is opened.
    discover();
    if (cameras_.empty() && mics_.empty()) {
        console.error("lumvex view: no camera and no microphone%s\n",
                      usesVirtualHandset() ? "" : " (--virtual shows the virtual handset's)");
        return kExitFailed;
    }
    // The camera asked for, else the default one, else the first.
    size_t first = SIZE_MAX;
    for (size_t i = 0; i < cameras_.size(); ++i) {
        if (!options_.camera.empty() ? cameras_[i].id == options_.camera
                                     : (LXMediaDeviceGetFlags(cameras_[i].handle) & LXMediaDeviceFlagDefault) != 0) {
            first = i;
            break;
        }
    }
    if (!options_.camera.empty() && first == SIZE_MAX) {
        console.error("lumvex view: no camera '%s' (run 'lumvex devices' for the ids)\n", options_.camera.c_str());
        return kExitFailed;
    }
    if (first == SIZE_MAX && !cameras_.empty()) first = 0;
    size_t firstMic = mics_.empty() ? SIZE_MAX : 0;
    for (size_t i = 0; i < mics_.size() && !options_.mic.empty(); ++i) {
        if (mics_[i].id == options_.mic) firstMic = i;
    }
    // firstMic stays 0 when no id matched, so the id itself is compared again to tell the first
    // microphone from a wrong name.
    if (!options_.mic.empty() && (firstMic >= mics_.size() || mics_[firstMic].id != options_.mic)) {
        console.error("lumvex view: no microphone '%s' (run 'lumvex devices' for the ids)\n", options_.mic.c_str());
        return kExitFailed;
    }
    if (first != SIZE_MAX && !selectCamera(first)) {
        console.error("lumvex view: camera '%s' did not start; the page still opens\n", cameras_[first].id.c_str());
    }
    // Only the choice is stored; listen starts the microphone when the first event stream opens.
    mic_ = firstMic;

    const std::string shownHost = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    console.print("lumvex view: open http://%s:%d/%s in a browser%s (Ctrl-C stops)\n", shownHost.c_str(), port_,
                  needsToken_ ? ("?token=" + token_).c_str() : "", options_.readOnly ? ", read-only" : "");
    // Output to a pipe or a file is buffered, and without the flush the address would not appear
    // there until the end.
    std::fflush(stdout);

    // Serving has its own thread so that this one can watch for the signal flag and the time
    // limit.
    std::thread listener([this] { server_.listen_after_bind(); });
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options_.seconds));
    // A duration of 0 or less means no time limit. The poll notices a signal within about 50 ms.
    while (!interrupted() && (options_.seconds <= 0 || Clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stopping_ = true;
    {
        // Notifying under the mutex matters: a waiter that has just read stopping_ as false cannot
        // then miss the wake-up and sit out its full time.
        std::lock_guard lock(frameMutex_);
        frameArrived_.notify_all();
    }
    {
        std::lock_guard lock(photoMutex_);
        photoArrived_.notify_all();
    }
    server_.stop();
    // The handlers use the devices, so the server must have finished before they are released.
    listener.join();
    releaseDevices();
    console.print("lumvex view: stopped\n");
    // Also returned after Ctrl-C; main turns it into the interrupted status.
    return kExitOk;
}

}  // namespace

int runView(const ViewOptions& options) {
    // Lives on this stack frame, and its address is the context of the device callbacks; the
    // destructor stops and releases the devices on whatever path run() returns.
    ViewServer server(options);
    return server.run();
}

}  // namespace lumvex::tools
