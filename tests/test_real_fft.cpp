// The FFT kernel on every instruction set it was compiled for, forced one at a time, so that a
// machine which picks AVX-512 at run time still checks the AVX2, SSE and portable code (the C
// interface always runs the best one). Built from the kernel's source.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hwy/targets.h"
#include "outputs/real_fft.h"
#include "dft_reference.h"

namespace {

using namespace lumvex_test;

TEST(RealFft, EveryInstructionSetMatchesTheDirectTransform) {
    const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());
    for (int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        for (int32_t count : {2, 8, 16, 32, 64, 128, 512, 2048, 4096, 12, 1000}) {
            for (int32_t stride : {1, 2, -1}) {
                SCOPED_TRACE(testing::Message() << "count " << count << " stride " << stride);
                lumvex::RealFft fft(count); // the plan depends on the target's vector width
                const std::vector<float> x = RandomSamples(static_cast<size_t>(2 * count), 11);
                std::vector<float> spectrum(static_cast<size_t>(count / 2));
                fft.powerSpectrum(x.data(), stride, count, spectrum.data());
                EXPECT_LE(RelativeError(spectrum, ReferencePower(GatherSamples(x, stride, count, count))),
                          kRelativeToTotalPower);
            }
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}

} // namespace
