// Parts of the ALSA adapter that the test bed's PCMs cannot reach, compiled in: the sample decoding
// of each format a PCM may give (the 24-bit formats have no producer here), and which hint names
// are microphones (the test bed has no sound card, so no per-card hints).
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/alsa/alsa_audio_session.h"
#include "platform/alsa/alsa_pcm_capture.h"

namespace {

using lumvex::platform::alsa::AlsaAudioSession;
using lumvex::platform::alsa::AlsaPcmCapture;

std::vector<uint8_t> bytesOf(const std::vector<uint32_t>& words, size_t width) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return bytes;
}

TEST(AlsaSampleDecode, EachFormatReachesFloatOverItsFullRange) {
    struct Case {
        const char* name;
        snd_pcm_format_t format;
        size_t width;
        std::vector<uint32_t> raw;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"S16_LE", SND_PCM_FORMAT_S16_LE, 2, {0x8000, 0xffff, 0x0000, 0x4000, 0x7fff},
         {-1.0f, -1.0f / 32768, 0.0f, 0.5f, 32767.0f / 32768}},
        {"S32_LE", SND_PCM_FORMAT_S32_LE, 4, {0x80000000u, 0xffffffffu, 0, 0x40000000u, 0x7fffffffu},
         {-1.0f, -1.0f / 2147483648.0f, 0.0f, 0.5f, 1.0f}},
        // The low three bytes of a 32-bit word, whatever the top byte holds.
        {"S24_LE", SND_PCM_FORMAT_S24_LE, 4, {0x00800000u, 0xff800000u, 0x00ffffffu, 0x12400000u, 0x007fffffu},
         {-1.0f, -1.0f, -1.0f / 8388608, 0.5f, 8388607.0f / 8388608}},
        {"S24_3LE", SND_PCM_FORMAT_S24_3LE, 3, {0x800000u, 0xffffffu, 0, 0x400000u, 0x7fffffu},
         {-1.0f, -1.0f / 8388608, 0.0f, 0.5f, 8388607.0f / 8388608}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = bytesOf(c.raw, c.width);
        std::vector<float> out(c.raw.size(), 99.0f);
        AlsaPcmCapture::decode(c.format, bytes.data(), out.data(), out.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << "sample " << i;
    }
    // Float passes as it is.
    const float floats[] = {-1.5f, 0.25f, 1.0f};
    float out[3] = {};
    AlsaPcmCapture::decode(SND_PCM_FORMAT_FLOAT_LE, floats, out, 3);
    EXPECT_EQ(std::memcmp(out, floats, sizeof(floats)), 0);
}

TEST(AlsaHintNames, OneNamePerCardDeviceAndNoWrappersOfTheDefault) {
    struct Case {
        const char* name;
        bool listed;
    };
    const Case cases[] = {
        {"default", true},
        {"hw:CARD=PCH,DEV=0", true},
        {"hw:CARD=Device_1,DEV=2", true},
        // The same devices again, through alsa-lib's per-card definitions.
        {"plughw:CARD=PCH,DEV=0", false},
        {"sysdefault:CARD=PCH", false},
        {"front:CARD=PCH,DEV=0", false},
        {"dsnoop:CARD=PCH,DEV=0", false},
        {"surround51:CARD=PCH,DEV=0", false},
        // A sound server's plugin, a user's own PCM.
        {"pipewire", true},
        {"pulse", true},
        {"my_mic", true},
        {"null", false},
        {"samplerate", false},
        {"speexrate", false},
        {"lavrate", false},
        {"upmix", false},
        {"vdownmix", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(AlsaAudioSession::isListedName(c.name), c.listed) << c.name;
}

}  // namespace
