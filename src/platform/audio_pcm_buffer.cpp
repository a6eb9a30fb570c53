/*
 * Lays out float PCM in one allocation and keeps two views of it in step, the channel pointers and
 * the buffer list. Both hold raw addresses, so a change to one must be made to the other. Byte
 * sizes are worked out only when the list is asked for.
 */
#include "platform/audio_pcm_buffer.h"

namespace lumvex::platform {

AudioPCMBuffer::AudioPCMBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    const uint32_t channelCount = format.channelCount;
    samples_.assign(static_cast<size_t>(frameCapacity) * channelCount, 0.0f);
    // Zero channels also come here, so both views still have one entry.
    if (format.interleaved || channelCount == 0) {
        channels_.push_back(samples_.data());
        list_.buffers.resize(1);
        list_.buffers[0].numberChannels = channelCount;
        list_.buffers[0].data = samples_.data();
    } else {
        list_.buffers.resize(channelCount);
        for (uint32_t c = 0; c < channelCount; ++c) {
            // Channels lie end to end: with a capacity of 480, channel 1 starts at sample 480.
            float* channel = samples_.data() + static_cast<size_t>(c) * frameCapacity;
            channels_.push_back(channel);
            list_.buffers[c].numberChannels = 1;
            list_.buffers[c].data = channel;
        }
    }
}

AudioBufferList* AudioPCMBuffer::audioBufferList() {
    for (AudioBuffer& buffer : list_.buffers) {
        // 480 stereo frames give 3840 bytes interleaved, or 1920 per channel otherwise; after a
        // later setFrameLength the sizes are stale until the next call.
        buffer.dataByteSize = static_cast<uint32_t>(frameLength_ * buffer.numberChannels * sizeof(float));
    }
    return &list_;
}

void AudioPCMBuffer::borrowSamples(float* const* channels, uint32_t frames) {
    for (size_t i = 0; i < channels_.size(); ++i) {
        channels_[i] = channels[i];
        list_.buffers[i].data = channels[i];
    }
    // The capacity stays as constructed: with 480, a borrowed block of 512 frames counts as 480.
    setFrameLength(frames);
}

}  // namespace lumvex::platform
