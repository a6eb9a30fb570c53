// lumvex record: records a microphone through the C interface into a WAV file, 16-bit PCM unless
// --float asks for 32-bit float. The audio thread only collects samples; the main thread writes
// them to the file as they come, so a long recording does not grow in memory.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "console.h"
#include "find_device.h"
#include "lumvex.h"

namespace lumvex::tools {
namespace {

// Records in two halves joined by a Recording: receive appends each delivered block to it under
// the mutex, and runRecord's loop empties it into a WavWriter about every 50 ms. addRecordCommand
// only parses options and stores a call to runRecord for later. The output path is checked before
// the device is looked up, the device is configured before it starts, and it is stopped before the
// last batch is drained and the file closed. The file's rate and channel count come from the
// delivered buffers, not from the options.
struct RecordOptions {
    std::string mic;
    double seconds = 3;
    int rate = 44100;
    int channels = 1;
    bool aec = false;
    bool floatSamples = false;
    std::string out;
};

// Shared by receive and the main thread, so the fields are touched under the mutex while the
// device runs. It is handed over by pointer and must outlive the run.
struct Recording {
    std::mutex mutex;
    std::vector<float> pending;  // interleaved, as delivered, not yet written
    int32_t sampleRate = 0;
    int32_t channels = 0;
    float peak = 0;
};

void receive(void* context, void* buffer) {
    auto* r = static_cast<Recording*>(context);
    const float* data = LXAudioBufferData(buffer);
    const int32_t count = LXAudioBufferSampleCount(buffer);
    const int32_t channels = LXAudioBufferChannelCount(buffer);
    // An unusable block leaves sampleRate and channels at 0, which runRecord later reports as no
    // audio.
    if (data == nullptr || channels <= 0 || count <= 0) return;
    std::lock_guard lock(r->mutex);
    r->sampleRate = LXAudioBufferSampleRate(buffer);
    r->channels = channels;
    // count covers all channels together: 480 stereo frames arrive as 960 floats. The insert stays
    // under the lock because drain swaps this vector away.
    r->pending.insert(r->pending.end(), data, data + count);
    // Taken over all channels from the unclipped floats, so it can exceed 1 even where the 16-bit
    // file clips.
    for (int32_t i = 0; i < count; ++i) r->peak = std::max(r->peak, std::fabs(data[i]));
}

// The WAV file, opened when the first samples arrive (their rate and channel count make its
// header) and written by the main thread.
class WavWriter {
public:
    WavWriter(std::string path, bool floatSamples) : path_(std::move(path)), floatSamples_(floatSamples) {}
    ~WavWriter() { close(); }

    // 0, or the errno of the failure.
    int write(const std::vector<float>& samples, int32_t rate, int32_t channels) {
        // An empty batch returns before open, so polls made before audio arrives cannot create a
        // header with rate 0. The first error sticks, and later calls return it without touching
        // the file.
        if (samples.empty() || error_ != 0) return error_;
        // Only the first non-empty batch shapes the header; the rate and channels of later calls
        // are not looked at.
        if (file_ == nullptr && (error_ = open(rate, channels)) != 0) return error_;
        const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels_;
        // Cleared so that a stale errno is not blamed for this write. If the write falls short and
        // errno is still 0, EIO stands in, since 0 would read as success.
        errno = 0;
        if (sf_writef_float(file_, samples.data(), frames) != frames) error_ = errno != 0 ? errno : EIO;
        frames_ += frames;
        return error_;
    }
    // Writes the header's final sizes; 0, or the errno of the failure.
    int close() {
        // Makes a second close harmless: runRecord closes by hand to learn the error, then the
        // destructor finds no file. If nothing was ever opened, this returns the failed open's
        // error, or 0.
        if (file_ == nullptr) return error_;
        errno = 0;
        // A close failure is kept only when no earlier write failed, so the first cause is the one
        // reported.
        if (sf_close(file_) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
        file_ = nullptr;
        return error_;
    }
    sf_count_t frames() const { return frames_; }
    const char* formatName() const { return floatSamples_ ? "32-bit float" : "16-bit PCM"; }

private:
    int open(int32_t rate, int32_t channels) {
        // Opened here rather than by libsndfile, so that a failure has the system's own reason.
        const int descriptor = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (descriptor < 0) return errno;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | (floatSamples_ ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
        errno = 0;
        // SF_TRUE gives the descriptor to libsndfile, so sf_close closes it along with the file.
        file_ = sf_open_fd(descriptor, SFM_WRITE, &info, SF_TRUE);
        if (file_ == nullptr) {
            const int error = errno != 0 ? errno : EIO;
            ::close(descriptor);
            return error;
        }
        // Samples beyond full scale clip instead of wrapping around in 16 bits.
        sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        channels_ = channels;
        return 0;
    }

    std::string path_;
    bool floatSamples_;
    SNDFILE* file_ = nullptr;
    int32_t channels_ = 1;
    sf_count_t frames_ = 0;
    int error_ = 0;
};

// Once the path check has passed, each failure calls out.discard() before returning kExitFailed.
int runRecord(const RecordOptions& options) {
    Console& console = Console::instance();
    const char* mic = options.mic.c_str();
    OutputPath out(options.out);
    if (std::string error = out.check(); !error.empty()) {
        console.error("lumvex record: %s\n", error.c_str());
        return kExitFailed;
    }
    LXConfigureAudioSession();
    void* device = findMicrophone("record", options.mic);
    if (device == nullptr) {
        out.discard();
        return kExitFailed;
    }
    LXAudioDeviceSetSampleRate(device, options.rate);
    LXAudioDeviceSetChannelCount(device, options.channels);
    LXAudioDeviceSetEchoCancellation(device, options.aec);

    Recording recording;
    WavWriter wav(options.out, options.floatSamples);
    LXMediaDeviceStartRunning(device, receive, &recording);
    // Whether the start worked is learned by asking the device, as no result of the start call is
    // used.
    if (!LXMediaDeviceIsRunning(device)) {
        console.error("lumvex record: microphone '%s' did not start\n", mic);
        LXMediaDeviceStopRunning(device);
        LXReleaseMediaDevice(device);
        out.discard();
        return kExitFailed;
    }
    std::vector<float> batch;
    int32_t rate = 0, channels = 0;
    int error = 0;
    // Hands what arrived to the file.
    auto drain = [&] {
        {
            std::lock_guard lock(recording.mutex);
            batch.swap(recording.pending);
            rate = recording.sampleRate;
            channels = recording.channels;
        }
        if (error == 0) error = wav.write(batch, rate, channels);
        batch.clear();
    };
    const auto begin = std::chrono::steady_clock::now();
    const auto length = std::chrono::duration<double>(options.seconds);
    constexpr int kBarWidth = 40;
    for (;;) {
        // Dividing two durations gives a plain ratio: 1.5 s of 3 s is 0.5, hence 20 marks, 20
        // spaces and 50%. The option check keeps the length above 0.
        double done = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin) / length;
        // Without this cap, kBarWidth - filled could turn negative and become a huge size_t in the
        // padding string.
        done = std::min(done, 1.0);
        const int filled = static_cast<int>(done * kBarWidth);
        console.progress("record: [" + std::string(static_cast<size_t>(filled), '#') +
                         std::string(static_cast<size_t>(kBarWidth - filled), ' ') + "] " +
                         std::to_string(static_cast<int>(done * 100)) + "%");
        drain();
        // Tested after the bar and the drain, so a full run shows 100% and a write error ends the
        // loop at once. An interrupt or a device that stops by itself still leads to a finished
        // file holding what was recorded.
        if (done >= 1 || error != 0 || interrupted() || !LXMediaDeviceIsRunning(device)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    LXMediaDeviceStopRunning(device);
    console.endProgress();
    LXReleaseMediaDevice(device);

    // Stop has returned: no handler runs any more.
    drain();
    // close runs even after an error; its result counts only if nothing failed before. It must
    // come before success is reported, because the header's sizes are written here.
    if (int closeError = wav.close(); error == 0) error = closeError;
    if (error != 0) {
        console.error("lumvex record: %s\n", writeError(options.out, error).c_str());
        out.discard();
        return kExitFailed;
    }
    // Also guards the division by rate in the duration below.
    if (wav.frames() == 0 || rate <= 0) {
        console.error("lumvex record: no audio was delivered\n");
        out.discard();
        return kExitFailed;
    }
    // A peak of 0.5 gives 20 x log10(0.5), printed as -6.0 dBFS; pure silence takes minus infinity
    // without calling log10(0). No lock is needed, as the handler is finished.
    const double peakDb = recording.peak > 0 ? 20.0 * std::log10(recording.peak) : -INFINITY;
    console.print("frames:   %lld\n", static_cast<long long>(wav.frames()));
    // 132300 frames at 44100 Hz print as 3.000 s.
    console.print("duration: %.3f s (%d Hz, %d channel%s)\n", static_cast<double>(wav.frames()) / rate, rate, channels,
                  channels == 1 ? "" : "s");
    console.print("peak:     %.4f (%.1f dBFS)\n", static_cast<double>(recording.peak), peakDb);
    console.print("written:  %s (WAV, %s)\n", options.out.c_str(), wav.formatName());
    return kExitOk;
}

}  // namespace

void addRecordCommand(CLI::App& app, Run& run) {
    CLI::App* command = addCommand(app, "record",
                                   "record a microphone, converted to the rate and channel count asked for, into a "
                                   "WAV file; then print the frames, duration and peak level");
    // Shared because the parser fills these fields after this function has returned; the stored
    // closure keeps them alive until the command runs.
    auto options = std::make_shared<RecordOptions>();
    command->add_option("--mic", options->mic, "the microphone's id, from 'lumvex devices' (required)")
        ->type_name("ID")
        ->required();
    command->add_option("--seconds", options->seconds, "how long to record (above 0 up to 86400; default 3)")
        ->type_name("S")
        ->check(realNumber(0, 86400, false));
    // libsamplerate converts ratios from 1/256 to 256: from any hardware rate up to 384 kHz that
    // reaches 1500 Hz and up. The library refuses the start of what it cannot convert.
    command
        ->add_option("--rate", options->rate,
                     "sample rate of the recording, Hz (1500 to 384000; default 44100): the converter reaches "
                     "1/256 to 256 times the microphone's own rate")
        ->type_name("R")
        ->check(wholeNumber(1500, 384000));
    command
        ->add_option("--channels", options->channels,
                     "channel count of the recording (1 to 32; default 1): mono is copied to every channel, "
                     "several channels are averaged to mono")
        ->type_name("C")
        ->check(wholeNumber(1, 32));
    command->add_flag("--aec", options->aec, "turn on echo cancellation (voice processing; default off)");
    command->add_flag("--float", options->floatSamples,
                      "write 32-bit float samples (default: 16-bit PCM, which every tool reads)");
    command
        ->add_option("--out", options->out,
                     "the WAV file to write (required; the name must end in .wav); checked before the microphone "
                     "starts")
        ->type_name("FILE")
        ->required()
        ->check(fileNameEnding(".wav"));
    // Parsing only sets run, and the recording starts when the caller invokes it. run is captured
    // by reference, so it must still exist when the callback fires.
    command->callback([&run, options] { run = [options] { return runRecord(*options); }; });
}

}  // namespace lumvex::tools
