// The sample-rate converter over libsamplerate. Input is mixed to the working channel count
// (the smaller of the two counts) into a queue of interleaved frames, resampled from there, then
// spread to the output channels.
#include "platform/audio_converter.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace lumvex::platform {
namespace {

// Shared by the probe and the real converter: the look-ahead measured on one holds for the other
// only at the same quality.
constexpr int kQuality = SRC_SINC_MEDIUM_QUALITY;

// Refusing zero rates and zero channel counts here is what allows the converter to divide by the
// rates, the ratio and the working count.
bool convertible(const AudioFormat& f) {
    return f.commonFormat == AudioCommonFormat::Float32 && f.sampleRate > 0 &&
           f.sampleRate <= kAudioConverterMaximumSampleRate && f.channelCount >= 1 &&
           f.channelCount <= kAudioConverterMaximumChannelCount;
}

// Output frames that libsamplerate holds back, in steady state, for its look-ahead.
long measureLookAhead(int channels, double ratio) {
    // A throwaway converter is fed up to 32 chunks of silence, and its output is compared with the
    // proportional count. If 32768 frames went in at ratio 2 and 65400 came out, 65536 - 65400 =
    // 136 are held back. Without a probe the answer is 0.
    int error = 0;
    SRC_STATE* probe = src_new(kQuality, channels, &error);
    if (probe == nullptr) return 0;
    constexpr long kChunk = 1024;
    std::vector<float> in(static_cast<size_t>(kChunk) * channels, 0.0f);
    // Room for a whole chunk's output and 16 frames to spare: from 44100 to 48000 Hz that is 1115
    // + 16 = 1131 frames.
    std::vector<float> out(static_cast<size_t>(std::ceil(kChunk * ratio) + 16) * channels);
    long fed = 0;
    long produced = 0;
    for (int i = 0; i < 32; ++i) {
        SRC_DATA d{};
        d.data_in = in.data();
        d.input_frames = kChunk;
        d.data_out = out.data();
        d.output_frames = static_cast<long>(out.size() / channels);
        d.src_ratio = ratio;
        if (src_process(probe, &d) != 0) break;
        // Counts what was really taken, which may be less than the chunk offered.
        fed += d.input_frames_used;
        produced += d.output_frames_gen;
    }
    src_delete(probe);
    return std::max(0L, static_cast<long>(std::floor(fed * ratio)) - produced);
}

// Pulls input on demand and keeps the output in step with it. The queue, the resampler state and
// the two running totals carry over from call to call, so one object serves one continuous stream.
// It owns state_ and deletes it.
class SampleRateConverter final : public AudioConverter {
public:
    SampleRateConverter(const AudioFormat& from, const AudioFormat& to, SRC_STATE* state)
        : from_(from),
          to_(to),
          state_(state),
          ratio_(to.sampleRate / from.sampleRate),
          work_(std::min(from.channelCount, to.channelCount)) {
        queue_.reserve(static_cast<size_t>(8192) * work_);
        if (state_ != nullptr) {
            // Prime with the look-ahead (plus one frame for rounding) so that output never lags
            // the proportional count.
            long lookAhead = measureLookAhead(static_cast<int>(work_), ratio_);
            // Dividing by the ratio turns output frames into input frames: a look-ahead of 136 at
            // ratio 2 gives ceil(137 / 2) + 1 = 70 silent frames. They are not added to consumed_,
            // so they fill the resampler without making any output due.
            long primeFrames = static_cast<long>(std::ceil((lookAhead + 1) / ratio_)) + 1;
            queue_.assign(static_cast<size_t>(primeFrames) * work_, 0.0f);
        }
    }
    ~SampleRateConverter() override {
        if (state_ != nullptr) src_delete(state_);
    }

    const AudioFormat& inputFormat() const override { return from_; }
    const AudioFormat& outputFormat() const override { return to_; }

    // Alternates between draining the queue and asking for input, until the output is full or the
    // input has nothing to give. Frames already written are delivered with InputRanDry and
    // EndOfStream too; after an error the output's length stays 0.
    AudioConverterOutputStatus convertToBuffer(AudioPCMBuffer& output, Error* error,
                                               const AudioConverterInputBlock& input) override {
        output.setFrameLength(0);
        const uint32_t capacity = output.frameCapacity();
        AudioConverterOutputStatus status = AudioConverterOutputStatus::HaveData;
        uint32_t written = 0;
        for (;;) {
            uint64_t owed = owedFrames();
            uint32_t room = capacity - written;
            if (room == 0) break;
            // Limited to what is owed, because the silence queued at the start would otherwise let
            // the output run ahead of the input.
            uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(owed, room));
            if (wanted > 0 && queuedFrames() > 0) {
                long made = 0;
                if (!resample(output, written, wanted, &made, error)) return AudioConverterOutputStatus::Error;
                written += static_cast<uint32_t>(made);
                produced_ += static_cast<uint64_t>(made);
                // When nothing was made, the resampler needs more input, so control goes on to the
                // request below.
                if (made > 0) continue;
            }
            if (owed > room) break;  // the output is full; the rest comes out next call
            AudioConverterInputStatus inputStatus = AudioConverterInputStatus::NoDataNow;
            // The count passed is in output frames. Whatever length the buffer has, it is queued
            // whole. Without an input block the status stays NoDataNow and the call ends as
            // InputRanDry.
            AudioPCMBufferRef buffer = input ? input(room, &inputStatus) : nullptr;
            if (inputStatus != AudioConverterInputStatus::HaveData || !buffer) {
                status = inputStatus == AudioConverterInputStatus::EndOfStream
                             ? AudioConverterOutputStatus::EndOfStream
                             : AudioConverterOutputStatus::InputRanDry;
                break;
            }
            enqueue(*buffer);
        }
        output.setFrameLength(written);
        return status;
    }

private:
    // Worked out from the totals rather than block by block, so rounding does not add up. From
    // 44100 to 48000 Hz, 100 frames consumed owe floor(108.84) = 108, and 441 owe exactly 480.
    uint64_t owedFrames() const {
        // Integer rates make this exact; the product stays below 2^53 for any realistic run.
        double total = std::floor(static_cast<double>(consumed_) * to_.sampleRate / from_.sampleRate);
        uint64_t due = static_cast<uint64_t>(total);
        // The subtraction is unsigned and would wrap to a huge count if more had been produced
        // than is due.
        return due > produced_ ? due - produced_ : 0;
    }
    size_t queuedFrames() const { return (queue_.size() - queueHead_) / work_; }

    // Mixes the buffer's frames into the queue in the working channel count.
    void enqueue(AudioPCMBuffer& buffer) {
        const uint32_t frames = buffer.frameLength();
        if (frames == 0 || buffer.format().channelCount == 0) return;
        // Samples already used are removed before appending, so the queue grows only by what is
        // still unread. dest is taken after the resize, which may move the storage.
        compactQueue();
        const size_t start = queue_.size();
        queue_.resize(start + static_cast<size_t>(frames) * work_);  // grows only past the largest block
        float* dest = queue_.data() + start;
        const uint32_t inChannels = buffer.format().channelCount;
        const bool interleaved = buffer.format().interleaved;
        float* const* channels = buffer.floatChannelData();
        auto sample = [&](uint32_t frame, uint32_t channel) {
            return interleaved ? channels[0][static_cast<size_t>(frame) * inChannels + channel]
                               : channels[channel][frame];
        };
        if (work_ == 1 && inChannels > 1) {
            // Averaging keeps the mix within the range of its inputs: 0.6 and 0.2 give 0.4.
            const float scale = 1.0f / static_cast<float>(inChannels);
            for (uint32_t f = 0; f < frames; ++f) {
                float sum = 0;
                for (uint32_t c = 0; c < inChannels; ++c) sum += sample(f, c);
                dest[f] = sum * scale;
            }
        } else if (interleaved && work_ == inChannels) {
            std::memcpy(dest, channels[0], static_cast<size_t>(frames) * work_ * sizeof(float));
        } else {
            // Takes the first work_ channels and leaves out the rest: with six channels in and two
            // working, channels 2 to 5 are dropped. Non-interleaved input of equal count is
            // interleaved here as well.
            for (uint32_t f = 0; f < frames; ++f) {
                for (uint32_t c = 0; c < work_; ++c) dest[static_cast<size_t>(f) * work_ + c] = sample(f, c);
            }
        }
        consumed_ += frames;
    }

    void compactQueue() {
        if (queueHead_ == 0) return;
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queueHead_));
        queueHead_ = 0;
    }

    // Resamples queued input into output frames [offset, offset + wanted).
    bool resample(AudioPCMBuffer& output, uint32_t offset, uint32_t wanted, long* made, Error* error) {
        const uint32_t outChannels = to_.channelCount;
        // The resampler writes interleaved working channels, so it can write straight into the
        // output only when that has the same layout. With one channel both layouts are the same.
        const bool direct = outChannels == work_ && (to_.interleaved || outChannels == 1);
        float* target;
        if (direct) {
            target = output.floatChannelData()[0] + static_cast<size_t>(offset) * work_;
        } else {
            if (scratch_.size() < static_cast<size_t>(wanted) * work_) scratch_.resize(static_cast<size_t>(wanted) * work_);
            target = scratch_.data();
        }
        const float* source = queue_.data() + queueHead_;
        const long available = static_cast<long>(queuedFrames());
        long used = 0;
        if (state_ == nullptr) {
            // At equal rates each frame in gives one frame out; what exceeds wanted stays queued.
            used = std::min<long>(available, wanted);
            std::memcpy(target, source, static_cast<size_t>(used) * work_ * sizeof(float));
            *made = used;
        } else {
            SRC_DATA d{};
            d.data_in = source;
            d.input_frames = available;
            d.data_out = target;
            d.output_frames = wanted;
            d.src_ratio = ratio_;
            // The end of the stream is not signalled to the resampler: the silence queued at the
            // start is there to cover what it holds back.
            d.end_of_input = 0;
            int result = src_process(state_, &d);
            if (result != 0) {
                if (error != nullptr) error->description = src_strerror(result);
                return false;
            }
            used = d.input_frames_used;
            *made = d.output_frames_gen;
        }
        // Input the resampler did not take stays queued for the next call. An emptied queue is
        // reset at once, so the next compaction has nothing to move.
        queueHead_ += static_cast<size_t>(used) * work_;
        if (queueHead_ == queue_.size()) {
            queue_.clear();
            queueHead_ = 0;
        }
        if (!direct) spread(output, offset, static_cast<uint32_t>(*made));
        return true;
    }

    // Copies working channels out to the output channels: channel c takes working channel c mod
    // the working count.
    void spread(AudioPCMBuffer& output, uint32_t offset, uint32_t frames) {
        const uint32_t outChannels = to_.channelCount;
        float* const* channels = output.floatChannelData();
        for (uint32_t f = 0; f < frames; ++f) {
            const float* src = scratch_.data() + static_cast<size_t>(f) * work_;
            for (uint32_t c = 0; c < outChannels; ++c) {
                // One working channel goes to every output channel; two working channels spread
                // over four outputs as 0, 1, 0, 1.
                float v = src[c % work_];
                if (to_.interleaved) {
                    channels[0][static_cast<size_t>(offset + f) * outChannels + c] = v;
                } else {
                    channels[c][offset + f] = v;
                }
            }
        }
    }

    AudioFormat from_;
    AudioFormat to_;
    SRC_STATE* state_;  // null for equal rates: samples are copied
    // Output frames per input frame, about 1.088 from 44100 to 48000 Hz.
    double ratio_;
    uint32_t work_;
    std::vector<float> queue_;  // interleaved frames in the working channel count, from queueHead_
    // Counted in samples, not frames, and kept a multiple of work_.
    size_t queueHead_ = 0;
    std::vector<float> scratch_;
    uint64_t consumed_ = 0;  // input frames taken from the input block
    uint64_t produced_ = 0;  // output frames written
};

}  // namespace

AudioConverterRef makeSampleRateConverter(const AudioFormat& from, const AudioFormat& to) {
    if (!convertible(from) || !convertible(to)) return nullptr;
    SRC_STATE* state = nullptr;
    if (from.sampleRate != to.sampleRate) {
        // libsamplerate refuses every call outside its ratios: refused here, once, instead.
        if (src_is_valid_ratio(to.sampleRate / from.sampleRate) == 0) return nullptr;
        int error = 0;
        // The channel count must equal the converter's work_, since queued frames are passed to
        // this state as they are. Ownership goes to the converter below.
        state = src_new(kQuality, static_cast<int>(std::min(from.channelCount, to.channelCount)), &error);
        if (state == nullptr) return nullptr;
    }
    return std::make_shared<SampleRateConverter>(from, to, state);
}

}  // namespace lumvex::platform
