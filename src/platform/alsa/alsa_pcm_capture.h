// One capture PCM, opened and set up in the hardware's own terms, read a period at a time.
//
// Set-up: interleaved access with alsa-lib's resampling off, the first sample format of FLOAT_LE,
// S32_LE, S24_LE, S24_3LE, S16_LE that the PCM takes, its smallest channel count (at most 32) and
// the rate it has nearest to 48000 Hz; periods of about 20 ms in a buffer of about ten of them.
// A PCM that takes none of these formats, or no rate or channel count in reach, is opened again
// through alsa-lib's plug layer (`plug:'NAME'`) as FLOAT_LE at 48000 Hz. Time stamps are asked on
// CLOCK_MONOTONIC (the PCM's tstamp type), with the status's high-resolution time stamp.
//
// read() turns each period into interleaved 32-bit float in [-1, 1] (integers are scaled by their
// full range); it never blocks: the capture thread waits in poll() on descriptors() and its own
// wake-up descriptor.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/alsa/alsa_library.h"
#include "platform/audio_format.h"

namespace lumvex::platform::alsa {

class AlsaPcmCapture {
public:
    AlsaPcmCapture(const AlsaLibrary& alsa, std::string name) : alsa_(alsa), name_(std::move(name)) {}
    ~AlsaPcmCapture();
    AlsaPcmCapture(const AlsaPcmCapture&) = delete;
    AlsaPcmCapture& operator=(const AlsaPcmCapture&) = delete;

    // Opens and sets up the PCM; false with alsa-lib's reason (and errno value in code) on failure.
    bool open(std::string* why, int* code);
    void close();
    bool isOpen() const { return pcm_ != nullptr; }

    // Interleaved 32-bit float at the PCM's rate and channel count (0 Hz before a successful open).
    const AudioFormat& format() const { return format_; }
    uint32_t periodFrames() const { return period_; }
    uint32_t bufferFrames() const { return buffer_; }
    snd_pcm_format_t sampleFormat() const { return sampleFormat_; }
    bool throughPlug() const { return throughPlug_; }

    // Prepares and starts the PCM; a negative errno value on failure.
    int start();
    // Resumes a suspended PCM, waiting while the device is not ready yet (at most a second, and not
    // once cancelled is set); a negative errno value when it cannot be resumed.
    int resume(const std::atomic<bool>& cancelled);
    // Frames ready to read now, or a negative errno value (-EPIPE after an overrun, -ESTRPIPE while
    // suspended, -ENODEV once the device is gone, ...).
    int64_t available();
    // Reads one period into out (periodFrames() x channels floats); the frames read, or a negative
    // errno value.
    int64_t read(float* out);
    // The time (CLOCK_MONOTONIC nanoseconds) at which the first frame of the period just read was
    // captured, from the status's time stamp and delay; 0 when the status gives none.
    int64_t firstFrameTime(uint32_t frames);
    // The time of the last overrun (the status's trigger time stamp), 0 when it gives none.
    int64_t overrunTime();

    // The PCM's poll descriptors and what they report. A plugin may change what they show each
    // time they are asked (PipeWire's clears its event here when too little is ready, and keeps it
    // readable otherwise), so they are asked again before every poll; refill writes them over the
    // first count entries of fds and returns how many it wrote.
    std::vector<pollfd> descriptors() const;
    size_t refill(pollfd* fds, size_t count) const;
    unsigned short revents(pollfd* fds, size_t count) const;

    // From the PCM's sample format into 32-bit float; count samples.
    static void decode(snd_pcm_format_t format, const void* from, float* to, size_t count);

private:
    bool configure(snd_pcm_t* pcm, bool plug, std::string* why, int* code);

    const AlsaLibrary& alsa_;
    const std::string name_;
    snd_pcm_t* pcm_ = nullptr;
    snd_pcm_status_t* status_ = nullptr;
    AudioFormat format_ = AudioFormat::float32(0, 0, true);
    snd_pcm_format_t sampleFormat_ = SND_PCM_FORMAT_UNKNOWN;
    uint32_t period_ = 0, buffer_ = 0, bytesPerSample_ = 0;
    bool throughPlug_ = false;
    std::vector<uint8_t> raw_;
};

}  // namespace lumvex::platform::alsa
