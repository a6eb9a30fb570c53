/*
 * Opens an ALSA capture PCM, settles its hardware and software parameters, and delivers its
 * samples as 32-bit float together with their capture times. Opening works on a local handle,
 * first directly and then through the plug layer, and stores it in pcm_ only once everything has
 * succeeded. The PCM must then be started before frames arrive; each read goes through the raw_
 * buffer, and the time of its first frame is worked out afterwards from the PCM's status. The
 * reading, timing and polling methods use pcm_ without a null test, so a successful open has to
 * come first.
 */
#include "platform/alsa/alsa_pcm_capture.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/audio_converter.h"

namespace lumvex::platform::alsa {
namespace {

constexpr unsigned kPreferredRate = 48000;
// In order of preference: configure takes the first one the PCM accepts. A format added here also
// needs its width in bytesOf and a case in decode.
constexpr snd_pcm_format_t kFormats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE,
                                         SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S16_LE};
// A status time stamp further than this from CLOCK_MONOTONIC now is on another clock and unused.
constexpr int64_t kClockSanityNanoseconds = 1'000'000'000;

// The clock that configure asks the PCM to stamp with, so that a stamp can be compared with now.
int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Bytes one sample takes in memory, not its significant bits: S24_LE sits in a 32-bit word and
// falls under the default of 4, while S24_3LE is packed into 3.
uint32_t bytesOf(snd_pcm_format_t format) {
    switch (format) {
        case SND_PCM_FORMAT_S16_LE: return 2;
        case SND_PCM_FORMAT_S24_3LE: return 3;
        default: return 4;
    }
}

// Frees what alsa-lib's malloc-style calls made, at the end of a scope.
template <typename T>
struct Owned {
    // Filled through its address by alsa-lib's malloc call. While it is still null the destructor
    // releases nothing.
    T* value = nullptr;
    void (*release)(T*) = nullptr;
    ~Owned() {
        if (value != nullptr) release(value);
    }
};

}  // namespace

AlsaPcmCapture::~AlsaPcmCapture() { close(); }

// Each pointer is nulled after its release, so a second call, or the destructor after an explicit
// close, does nothing. The format and period settings keep their last values.
void AlsaPcmCapture::close() {
    if (pcm_ != nullptr) {
        alsa_.pcm_drop(pcm_);
        alsa_.pcm_close(pcm_);
        pcm_ = nullptr;
    }
    if (status_ != nullptr) {
        alsa_.pcm_status_free(status_);
        status_ = nullptr;
    }
}

// Each hw_params call narrows what the later ones can choose from, so the order decides which
// setting wins: format, then channels, then rate, then period and buffer. The caller keeps
// ownership of pcm on success and on failure. Members are written only at the end, so a refused
// attempt leaves them as they were.
bool AlsaPcmCapture::configure(snd_pcm_t* pcm, bool plug, std::string* why, int* code) {
    auto fail = [&](int err, const char* what) {
        *code = err;
        *why = std::string(what) + ": " + alsa_.strerror(err);
        return false;
    };
    Owned<snd_pcm_hw_params_t> hw{nullptr, alsa_.pcm_hw_params_free};
    if (int err = alsa_.pcm_hw_params_malloc(&hw.value); err < 0) return fail(err, "no memory");
    if (int err = alsa_.pcm_hw_params_any(pcm, hw.value); err < 0) return fail(err, "no configuration");
    // The hardware's own rates only; the plug layer may resample.
    alsa_.pcm_hw_params_set_rate_resample(pcm, hw.value, plug ? 1 : 0);
    if (int err = alsa_.pcm_hw_params_set_access(pcm, hw.value, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0) {
        return fail(err, "no interleaved access");
    }
    snd_pcm_format_t chosen = SND_PCM_FORMAT_UNKNOWN;
    for (snd_pcm_format_t f : kFormats) {
        if (alsa_.pcm_hw_params_test_format(pcm, hw.value, f) == 0) {
            chosen = f;
            break;
        }
    }
    if (chosen == SND_PCM_FORMAT_UNKNOWN) return fail(-EINVAL, "no sample format that can be read");
    if (int err = alsa_.pcm_hw_params_set_format(pcm, hw.value, chosen); err < 0) return fail(err, "sample format");
    unsigned channels = 0;
    // Read after the format is fixed, so this is the smallest count the PCM offers with that
    // format.
    if (int err = alsa_.pcm_hw_params_get_channels_min(hw.value, &channels); err < 0) return fail(err, "channels");
    if (channels == 0 || channels > kAudioConverterMaximumChannelCount) return fail(-EINVAL, "too many channels");
    if (int err = alsa_.pcm_hw_params_set_channels(pcm, hw.value, channels); err < 0) return fail(err, "channels");
    unsigned rate = kPreferredRate;
    // rate goes in as the wish and comes back as the rate chosen, for example 44100 on a device
    // that has nothing nearer to 48000. The sizes below follow from the value that came back.
    if (int err = alsa_.pcm_hw_params_set_rate_near(pcm, hw.value, &rate, nullptr); err < 0) return fail(err, "rate");
    if (rate == 0 || rate > kAudioConverterMaximumSampleRate) return fail(-EINVAL, "rate out of reach");
    // A fiftieth of a second: 960 frames at 48000 Hz, 882 at 44100 Hz. The call below may adjust
    // it, and the buffer is asked for as ten times the adjusted value.
    snd_pcm_uframes_t period = rate / 50;
    alsa_.pcm_hw_params_set_period_size_near(pcm, hw.value, &period, nullptr);
    snd_pcm_uframes_t buffer = period * 10;
    alsa_.pcm_hw_params_set_buffer_size_near(pcm, hw.value, &buffer);
    if (int err = alsa_.pcm_hw_params(pcm, hw.value); err < 0) return fail(err, "hardware parameters");
    // The near calls only state a wish, so the sizes are read back after the parameters are
    // installed. The checks then bound raw_ and make sure that the buffer holds at least one
    // period.
    alsa_.pcm_hw_params_get_period_size(hw.value, &period, nullptr);
    alsa_.pcm_hw_params_get_buffer_size(hw.value, &buffer);
    if (period == 0 || period > 65536 || buffer < period) return fail(-EINVAL, "period size");

    Owned<snd_pcm_sw_params_t> sw{nullptr, alsa_.pcm_sw_params_free};
    if (int err = alsa_.pcm_sw_params_malloc(&sw.value); err < 0) return fail(err, "no memory");
    if (int err = alsa_.pcm_sw_params_current(pcm, sw.value); err < 0) return fail(err, "software parameters");
    // poll() reports the PCM as readable once a whole period is waiting, not at every few frames.
    alsa_.pcm_sw_params_set_avail_min(pcm, sw.value, period);
    // A PCM that refuses these two settings still opens: firstFrameTime compares every stamp with
    // the clock and returns 0 when it does not fit.
    alsa_.pcm_sw_params_set_tstamp_mode(pcm, sw.value, SND_PCM_TSTAMP_ENABLE);
    alsa_.pcm_sw_params_set_tstamp_type(pcm, sw.value, SND_PCM_TSTAMP_TYPE_MONOTONIC);
    if (int err = alsa_.pcm_sw_params(pcm, sw.value); err < 0) return fail(err, "software parameters");

    sampleFormat_ = chosen;
    bytesPerSample_ = bytesOf(chosen);
    period_ = static_cast<uint32_t>(period);
    buffer_ = static_cast<uint32_t>(buffer);
    format_ = AudioFormat::float32(static_cast<double>(rate), channels, true);
    // One period in the PCM's own format: 960 frames of two-channel S16_LE take 960 x 2 x 2 = 3840
    // bytes. read never asks for more than period_ frames, so it stays inside.
    raw_.assign(static_cast<size_t>(period_) * channels * bytesPerSample_, 0);
    return true;
}

bool AlsaPcmCapture::open(std::string* why, int* code) {
    close();
    *code = 0;
    snd_pcm_t* pcm = nullptr;
    // A PCM that cannot be opened at all is reported at once; the plug layer is tried only for one
    // that opens but cannot be configured. SND_PCM_NONBLOCK makes later reads return -EAGAIN
    // instead of waiting.
    if (int err = alsa_.pcm_open(&pcm, name_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); err < 0) {
        *code = err;
        *why = alsa_.strerror(err);
        return false;
    }
    std::string first;
    int firstCode = 0;
    if (!configure(pcm, false, &first, &firstCode)) {
        // The hardware's own terms are out of reach: through the plug layer, which converts.
        alsa_.pcm_close(pcm);
        pcm = nullptr;
        const std::string plug = "plug:'" + name_ + "'";
        if (alsa_.pcm_open(&pcm, plug.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0 ||
            !configure(pcm, true, why, code)) {
            // The caller is given the reason of the direct attempt, which replaces whatever the
            // plug attempt wrote into why and code.
            if (pcm != nullptr) alsa_.pcm_close(pcm);
            *why = first;
            *code = firstCode;
            return false;
        }
        throughPlug_ = true;
    }
    // Allocated once and reused for every time query. pcm_ is not set yet, so a failure has to
    // close the local handle here.
    if (int err = alsa_.pcm_status_malloc(&status_); err < 0) {
        alsa_.pcm_close(pcm);
        *code = err;
        *why = alsa_.strerror(err);
        return false;
    }
    pcm_ = pcm;
    return true;
}

int AlsaPcmCapture::start() {
    if (pcm_ == nullptr) return -EBADFD;
    // Preparing also brings a PCM out of the overrun state, so this method serves both a first
    // start and a restart after -EPIPE.
    if (int err = alsa_.pcm_prepare(pcm_); err < 0) return err;
    return alsa_.pcm_start(pcm_);
}

int AlsaPcmCapture::resume(const std::atomic<bool>& cancelled) {
    if (pcm_ == nullptr) return -EBADFD;
    int code = -EAGAIN;
    // A hundred tries with pauses of 10 ms make up the limit of about a second. Any result but
    // -EAGAIN ends the loop at once. If cancelled is already set, no attempt is made and -EAGAIN
    // is returned.
    for (int tries = 0; tries < 100 && code == -EAGAIN && !cancelled.load(); ++tries) {
        code = alsa_.pcm_resume(pcm_);
        if (code == -EAGAIN) {
            const timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    return code;
}

int64_t AlsaPcmCapture::available() {
    // The state is looked at first so that these three conditions give fixed codes, whatever the
    // frame query would return for them.
    const snd_pcm_state_t state = alsa_.pcm_state(pcm_);
    if (state == SND_PCM_STATE_DISCONNECTED) return -ENODEV;
    if (state == SND_PCM_STATE_XRUN) return -EPIPE;
    if (state == SND_PCM_STATE_SUSPENDED) return -ESTRPIPE;
    return alsa_.pcm_avail_update(pcm_);
}

int64_t AlsaPcmCapture::read(float* out) {
    const snd_pcm_sframes_t n = alsa_.pcm_readi(pcm_, raw_.data(), period_);
    // Zero frames become -EAGAIN, so a caller sees either a positive count or a negative errno
    // value. The count may be less than a period.
    if (n <= 0) return n == 0 ? -EAGAIN : n;
    const auto frames = static_cast<uint32_t>(n);
    if (sampleFormat_ == SND_PCM_FORMAT_FLOAT_LE) {
        std::memcpy(out, raw_.data(), static_cast<size_t>(frames) * format_.channelCount * sizeof(float));
    } else {
        decode(sampleFormat_, raw_.data(), out, static_cast<size_t>(frames) * format_.channelCount);
    }
    return frames;
}

void AlsaPcmCapture::decode(snd_pcm_format_t format, const void* from, float* to, size_t count) {
    const auto* bytes = static_cast<const uint8_t*>(from);
    switch (format) {
        case SND_PCM_FORMAT_FLOAT_LE: std::memcpy(to, from, count * sizeof(float)); break;
        case SND_PCM_FORMAT_S16_LE:
            for (size_t i = 0; i < count; ++i) {
                int16_t v;
                std::memcpy(&v, bytes + 2 * i, 2);
                // Dividing by the size of the most negative value gives exactly -1 for -32768 and
                // about 0.99997 for 32767.
                to[i] = static_cast<float>(v) * (1.0f / 32768.0f);
            }
            break;
        case SND_PCM_FORMAT_S32_LE:
            for (size_t i = 0; i < count; ++i) {
                int32_t v;
                std::memcpy(&v, bytes + 4 * i, 4);
                // A float holds 24 significant bits, so large values are rounded: 2147483647 comes
                // out as exactly 1.
                to[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
            }
            break;
        case SND_PCM_FORMAT_S24_LE:
            // The low three bytes of each 32-bit word, sign-extended.
            for (size_t i = 0; i < count; ++i) {
                uint32_t v;
                std::memcpy(&v, bytes + 4 * i, 4);
                // The left shift discards the top byte, whatever it holds, and moves bit 23 into
                // the sign position; the right shift copies the sign back down. 0x00FFFFFF becomes
                // 0xFFFFFF00 and then -1.
                const auto s = static_cast<int32_t>(v << 8) >> 8;
                to[i] = static_cast<float>(s) * (1.0f / 8388608.0f);
            }
            break;
        case SND_PCM_FORMAT_S24_3LE:
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* p = bytes + 3 * i;
                // The three bytes go into the upper 24 bits, so that the shift by 8 below extends
                // the sign: bytes 00 00 80 give 0x80000000, then -8388608, then -1.0.
                const uint32_t v = static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                   static_cast<uint32_t>(p[2]) << 24;
                to[i] = static_cast<float>(static_cast<int32_t>(v) >> 8) * (1.0f / 8388608.0f);
            }
            break;
        default: std::memset(to, 0, count * sizeof(float)); break;
    }
}

// Call it right after read, with the count that read returned, since a further read changes the
// delay. With 960 frames read, a delay of 480 and 48000 Hz, the first frame lies 1440 frames, or
// 30 ms, before the stamp.
int64_t AlsaPcmCapture::firstFrameTime(uint32_t frames) {
    if (alsa_.pcm_status(pcm_, status_) < 0) return 0;
    snd_htimestamp_t stamp{};
    alsa_.pcm_status_get_htstamp(status_, &stamp);
    const int64_t at = static_cast<int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
    if (at <= 0 || std::llabs(monotonicNanoseconds() - at) > kClockSanityNanoseconds) return 0;
    // At that time the device had captured `delay` frames more than have been read.
    const snd_pcm_sframes_t delay = alsa_.pcm_status_get_delay(status_);
    const double behind = static_cast<double>((delay > 0 ? delay : 0) + frames);
    return at - static_cast<int64_t>(behind * 1e9 / format_.sampleRate);
}

int64_t AlsaPcmCapture::overrunTime() {
    if (alsa_.pcm_status(pcm_, status_) < 0) return 0;
    snd_htimestamp_t stamp{};
    // The trigger stamp marks the last start or stop of the stream, which after an overrun is the
    // moment it stopped. Ask before restarting, because a start replaces it.
    alsa_.pcm_status_get_trigger_htstamp(status_, &stamp);
    const int64_t at = static_cast<int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
    // Accepts a distance of up to 60 seconds, against one in firstFrameTime, since an overrun can
    // lie further back than frames just read.
    if (at <= 0 || std::llabs(monotonicNanoseconds() - at) > 60 * kClockSanityNanoseconds) return 0;
    return at;
}

std::vector<pollfd> AlsaPcmCapture::descriptors() const {
    const int count = alsa_.pcm_poll_descriptors_count(pcm_);
    std::vector<pollfd> fds(count > 0 ? static_cast<size_t>(count) : 0);
    if (!fds.empty()) {
        const int filled = alsa_.pcm_poll_descriptors(pcm_, fds.data(), static_cast<unsigned>(fds.size()));
        // Entries the PCM did not fill are cut off: left zeroed, they would make poll() watch
        // descriptor 0. An error leaves the list empty.
        fds.resize(filled > 0 ? static_cast<size_t>(filled) : 0);
    }
    return fds;
}

size_t AlsaPcmCapture::refill(pollfd* fds, size_t count) const {
    const int filled = alsa_.pcm_poll_descriptors(pcm_, fds, static_cast<unsigned>(count));
    return filled > 0 ? static_cast<size_t>(filled) : 0;
}

unsigned short AlsaPcmCapture::revents(pollfd* fds, size_t count) const {
    unsigned short events = 0;
    if (alsa_.pcm_poll_descriptors_revents(pcm_, fds, static_cast<unsigned>(count), &events) < 0) {
        // A failed query is reported as an error event, so the caller needs no separate error
        // path.
        return POLLERR;
    }
    return events;
}

}  // namespace lumvex::platform::alsa
