// An audio format: the platform's AVAudioFormat, as a value.
#pragma once

#include <cstdint>

namespace lumvex::platform {

enum class AudioCommonFormat : int32_t { Other = 0, Float32 = 1, Float64 = 2, Int16 = 3, Int32 = 4 };

struct AudioFormat {
    AudioCommonFormat commonFormat = AudioCommonFormat::Float32;
    double sampleRate = 0;
    uint32_t channelCount = 0;
    bool interleaved = false;

    // 32-bit float, the library's working format.
    static AudioFormat float32(double sampleRate, uint32_t channels, bool interleaved) {
        return {AudioCommonFormat::Float32, sampleRate, channels, interleaved};
    }
};

}  // namespace lumvex::platform
