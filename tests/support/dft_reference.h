// Double-precision reference for the audio spectrum output's packed real transform power.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace lumvex_test {

// The count samples the transform sees: min(n, count) values by the BLAS increment rule (a
// negative stride starts from the far end, a stride of 0 repeats x[0]), zero padded.
inline std::vector<double> GatherSamples(const std::vector<float>& x, int32_t stride, int32_t n,
                                         int32_t count) {
    std::vector<double> s(static_cast<size_t>(count), 0.0);
    const int64_t copied = std::clamp<int64_t>(n, 0, count);
    const int64_t base = stride < 0 ? (copied - 1) * -int64_t{stride} : 0;
    for (int64_t i = 0; i < copied; ++i) s[static_cast<size_t>(i)] = x[static_cast<size_t>(base + i * stride)];
    return s;
}

// Computed directly: with L the largest power of two not above the count and X the DFT of the
// first L samples, P[0] = (2 X[0])^2 + (2 X[L/2])^2, P[k] = 4 |X[k]|^2 below L/2, and past it the
// squares of the untransformed pair (2k, 2k+1).
inline std::vector<double> ReferencePower(const std::vector<double>& s) {
    const size_t count = s.size(), h = count / 2;
    const size_t length = size_t{1} << static_cast<int>(std::floor(std::log2(static_cast<double>(count))));
    std::vector<std::complex<double>> roots(length);
    for (size_t j = 0; j < length; ++j) roots[j] = std::polar(1.0, -2.0 * M_PI * static_cast<double>(j) / length);
    auto dft = [&](size_t k) {
        std::complex<double> sum = 0.0;
        for (size_t n = 0; n < length; ++n) sum += s[n] * roots[(n * k) % length];
        return sum;
    };
    std::vector<double> p(h);
    for (size_t k = 0; k < h; ++k) {
        if (k >= length / 2) p[k] = s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1];
        else if (k == 0) p[0] = std::norm(2.0 * dft(0)) + std::norm(2.0 * dft(length / 2));
        else p[k] = 4.0 * std::norm(dft(k));
    }
    return p;
}

// Float rounding grows with log2 L; every bin must lie within this fraction of the spectrum's total
// power (measured errors stay below 5e-8 up to 4096 points).
constexpr double kRelativeToTotalPower = 1e-6;

// The largest error of got against want, as a fraction of want's total power.
inline double RelativeError(const std::vector<float>& got, const std::vector<double>& want) {
    double total = 0.0, worst = 0.0;
    for (double v : want) total += v;
    for (size_t k = 0; k < want.size() && k < got.size(); ++k) worst = std::max(worst, std::abs(got[k] - want[k]));
    return got.size() == want.size() ? worst / std::max(total, 1e-30) : HUGE_VAL;
}

inline std::vector<float> RandomSamples(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = uniform(random);
    return x;
}

} // namespace lumvex_test
