// Packed real FFT power spectrum, vectorised with Highway.
//
// The count samples become count / 2 complex values z[k] = x[2k] + i x[2k+1]; the first M = L / 2
// of them (L the largest power of two not above the count) go through a Stockham autosort complex
// FFT (radix 4, with one radix-2 pass when log2 M is odd), whose every pass reads whole vectors
// M / radix apart and writes in natural order, so no bit reversal pass is needed. The real
// spectrum is then unpacked from Z[k] and Z[M - k] and squared in one vector pass.
//
// Passes whose stride s is below the vector width would scatter their outputs inside a vector;
// those are done with per-lane twiddles and interleaved stores (units of s floats), which keeps
// every pass fully vectorised. Vectors are capped at 8 floats: on AVX-512 machines 256-bit
// operations are as fast for these sizes and avoid the wider plan's extra small-stride passes.
#include "outputs/real_fft.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "outputs/real_fft.cpp"
#include "hwy/foreach_target.h" // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace lumvex {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using VectorTag = hn::CappedTag<float, 8>;
using SingleTag = hn::CappedTag<float, 1>;

int32_t VectorLanes() { return static_cast<int32_t>(hn::Lanes(VectorTag())); }

// (re, im) *= (wr, wi)
template <class V>
HWY_INLINE void ComplexMultiply(V& re, V& im, V wr, V wi) {
    const V r = hn::MulSub(re, wr, hn::Mul(im, wi));
    im = hn::MulAdd(re, wi, hn::Mul(im, wr));
    re = r;
}

// Forward 4-point DFT in place: y[j] = sum a[i] (-i)^(ij).
template <class V>
HWY_INLINE void Butterfly4(V& r0, V& i0, V& r1, V& i1, V& r2, V& i2, V& r3, V& i3) {
    const V b0r = hn::Add(r0, r2), b0i = hn::Add(i0, i2);
    const V b1r = hn::Sub(r0, r2), b1i = hn::Sub(i0, i2);
    const V b2r = hn::Add(r1, r3), b2i = hn::Add(i1, i3);
    const V dr = hn::Sub(r1, r3), di = hn::Sub(i1, i3);
    r0 = hn::Add(b0r, b2r);
    i0 = hn::Add(b0i, b2i);
    r2 = hn::Sub(b0r, b2r);
    i2 = hn::Sub(b0i, b2i);
    r1 = hn::Add(b1r, di);
    i1 = hn::Sub(b1i, dr);
    r3 = hn::Sub(b1r, di);
    i3 = hn::Add(b1i, dr);
}

// A pass with s >= the vector width: one twiddle per butterfly, broadcast over q.
template <class D>
HWY_INLINE void PassBroadcast4(D d, const RealFftStage& st, const float* twr, const float* twi,
                               const float* HWY_RESTRICT xr, const float* HWY_RESTRICT xi,
                               float* HWY_RESTRICT yr, float* HWY_RESTRICT yi) {
    const size_t N = hn::Lanes(d);
    const size_t s = static_cast<size_t>(st.s), m = static_cast<size_t>(st.m), sm = s * m;
    for (size_t p = 0; p < m; ++p) {
        const float* ar = xr + s * p;
        const float* ai = xi + s * p;
        float* outr = yr + 4 * s * p;
        float* outi = yi + 4 * s * p;
        const auto w1r = hn::Set(d, twr[3 * p]), w1i = hn::Set(d, twi[3 * p]);
        const auto w2r = hn::Set(d, twr[3 * p + 1]), w2i = hn::Set(d, twi[3 * p + 1]);
        const auto w3r = hn::Set(d, twr[3 * p + 2]), w3i = hn::Set(d, twi[3 * p + 2]);
        for (size_t q = 0; q < s; q += N) {
            auto r0 = hn::LoadU(d, ar + q), i0 = hn::LoadU(d, ai + q);
            auto r1 = hn::LoadU(d, ar + q + sm), i1 = hn::LoadU(d, ai + q + sm);
            auto r2 = hn::LoadU(d, ar + q + 2 * sm), i2 = hn::LoadU(d, ai + q + 2 * sm);
            auto r3 = hn::LoadU(d, ar + q + 3 * sm), i3 = hn::LoadU(d, ai + q + 3 * sm);
            Butterfly4(r0, i0, r1, i1, r2, i2, r3, i3);
            if (p != 0) { // the twiddles of p = 0 are 1
                ComplexMultiply(r1, i1, w1r, w1i);
                ComplexMultiply(r2, i2, w2r, w2i);
                ComplexMultiply(r3, i3, w3r, w3i);
            }
            hn::StoreU(r0, d, outr + q);
            hn::StoreU(i0, d, outi + q);
            hn::StoreU(r1, d, outr + q + s);
            hn::StoreU(i1, d, outi + q + s);
            hn::StoreU(r2, d, outr + q + 2 * s);
            hn::StoreU(i2, d, outi + q + 2 * s);
            hn::StoreU(r3, d, outr + q + 3 * s);
            hn::StoreU(i3, d, outi + q + 3 * s);
        }
    }
}

template <class D>
HWY_INLINE void PassBroadcast2(D d, const RealFftStage& st, const float* twr, const float* twi,
                               const float* HWY_RESTRICT xr, const float* HWY_RESTRICT xi,
                               float* HWY_RESTRICT yr, float* HWY_RESTRICT yi) {
    const size_t N = hn::Lanes(d);
    const size_t s = static_cast<size_t>(st.s), m = static_cast<size_t>(st.m), sm = s * m;
    for (size_t p = 0; p < m; ++p) {
        const float* ar = xr + s * p;
        const float* ai = xi + s * p;
        float* outr = yr + 2 * s * p;
        float* outi = yi + 2 * s * p;
        const auto wr = hn::Set(d, twr[p]), wi = hn::Set(d, twi[p]);
        for (size_t q = 0; q < s; q += N) {
            const auto r0 = hn::LoadU(d, ar + q), i0 = hn::LoadU(d, ai + q);
            const auto r1 = hn::LoadU(d, ar + q + sm), i1 = hn::LoadU(d, ai + q + sm);
            auto dr = hn::Sub(r0, r1), di = hn::Sub(i0, i1);
            if (p != 0) ComplexMultiply(dr, di, wr, wi);
            hn::StoreU(hn::Add(r0, r1), d, outr + q);
            hn::StoreU(hn::Add(i0, i1), d, outi + q);
            hn::StoreU(dr, d, outr + q + s);
            hn::StoreU(di, d, outi + q + s);
        }
    }
}

#if HWY_TARGET != HWY_SCALAR
// A pass with s below the vector width (s = 1 or 2): per-lane twiddles, outputs interleaved by
// units of s floats.
template <class D, class V>
HWY_INLINE void StoreUnits2(D d, size_t s, V a, V b, float* out) {
    if (s == 1) {
        hn::StoreInterleaved2(a, b, d, out);
    } else {
        const hn::Repartition<uint64_t, D> du;
        hn::StoreInterleaved2(hn::BitCast(du, a), hn::BitCast(du, b), du,
                              reinterpret_cast<uint64_t*>(out));
    }
}

template <class D, class V>
HWY_INLINE void StoreUnits4(D d, size_t s, V a, V b, V c, V e, float* out) {
    if (s == 1) {
        hn::StoreInterleaved4(a, b, c, e, d, out);
    } else {
        const hn::Repartition<uint64_t, D> du;
        hn::StoreInterleaved4(hn::BitCast(du, a), hn::BitCast(du, b), hn::BitCast(du, c),
                              hn::BitCast(du, e), du, reinterpret_cast<uint64_t*>(out));
    }
}

template <class D>
HWY_INLINE void PassInterleaved4(D d, const RealFftStage& st, const float* twr, const float* twi,
                                 const float* HWY_RESTRICT xr, const float* HWY_RESTRICT xi,
                                 float* HWY_RESTRICT yr, float* HWY_RESTRICT yi) {
    const size_t N = hn::Lanes(d);
    const size_t s = static_cast<size_t>(st.s), sm = s * static_cast<size_t>(st.m);
    for (size_t t = 0; t < sm; t += N) {
        auto r0 = hn::LoadU(d, xr + t), i0 = hn::LoadU(d, xi + t);
        auto r1 = hn::LoadU(d, xr + t + sm), i1 = hn::LoadU(d, xi + t + sm);
        auto r2 = hn::LoadU(d, xr + t + 2 * sm), i2 = hn::LoadU(d, xi + t + 2 * sm);
        auto r3 = hn::LoadU(d, xr + t + 3 * sm), i3 = hn::LoadU(d, xi + t + 3 * sm);
        Butterfly4(r0, i0, r1, i1, r2, i2, r3, i3);
        ComplexMultiply(r1, i1, hn::LoadU(d, twr + t), hn::LoadU(d, twi + t));
        ComplexMultiply(r2, i2, hn::LoadU(d, twr + sm + t), hn::LoadU(d, twi + sm + t));
        ComplexMultiply(r3, i3, hn::LoadU(d, twr + 2 * sm + t), hn::LoadU(d, twi + 2 * sm + t));
        StoreUnits4(d, s, r0, r1, r2, r3, yr + 4 * t);
        StoreUnits4(d, s, i0, i1, i2, i3, yi + 4 * t);
    }
}

template <class D>
HWY_INLINE void PassInterleaved2(D d, const RealFftStage& st, const float* twr, const float* twi,
                                 const float* HWY_RESTRICT xr, const float* HWY_RESTRICT xi,
                                 float* HWY_RESTRICT yr, float* HWY_RESTRICT yi) {
    const size_t N = hn::Lanes(d);
    const size_t s = static_cast<size_t>(st.s), sm = s * static_cast<size_t>(st.m);
    for (size_t t = 0; t < sm; t += N) {
        const auto r0 = hn::LoadU(d, xr + t), i0 = hn::LoadU(d, xi + t);
        const auto r1 = hn::LoadU(d, xr + t + sm), i1 = hn::LoadU(d, xi + t + sm);
        auto dr = hn::Sub(r0, r1), di = hn::Sub(i0, i1);
        ComplexMultiply(dr, di, hn::LoadU(d, twr + t), hn::LoadU(d, twi + t));
        StoreUnits2(d, s, hn::Add(r0, r1), dr, yr + 2 * t);
        StoreUnits2(d, s, hn::Add(i0, i1), di, yi + 2 * t);
    }
}
#endif

// Copies sample i = min(n, count) values, x[base + i * stride] (BLAS rule: a negative stride
// starts at the far end), as (even, odd) pairs into re/im and zero-pads up to H pairs.
template <class D>
HWY_INLINE void Pack(D d, const float* HWY_RESTRICT x, int32_t stride, int64_t n, int64_t halfCount,
                     float* HWY_RESTRICT re, float* HWY_RESTRICT im) {
    const int64_t N = static_cast<int64_t>(hn::Lanes(d));
    const int64_t pairs = n / 2; // n <= count, so pairs <= H
    int64_t k = 0;
    if (stride == 1) {
        for (; k + N <= pairs; k += N) {
            hn::Vec<D> vr, vi;
            hn::LoadInterleaved2(d, x + 2 * k, vr, vi);
            hn::StoreU(vr, d, re + k);
            hn::StoreU(vi, d, im + k);
        }
    } else if (stride == 2) {
        // A block reads x up to 4 (k + N) - 1, which must not pass the last sample, x[2 (n - 1)].
        for (; 4 * (k + N) + 1 <= 2 * n; k += N) {
            hn::Vec<D> v0, v1, v2, v3;
            hn::LoadInterleaved4(d, x + 4 * k, v0, v1, v2, v3);
            hn::StoreU(v0, d, re + k);
            hn::StoreU(v2, d, im + k);
        }
    }
    const int64_t step = stride;
    const int64_t base = stride < 0 ? (n - 1) * -step : 0;
    for (; k < pairs; ++k) {
        re[k] = x[base + 2 * k * step];
        im[k] = x[base + (2 * k + 1) * step];
    }
    if ((n & 1) != 0 && k < halfCount) { // a last, unpaired sample
        re[k] = x[base + (n - 1) * step];
        im[k] = 0.0f;
        ++k;
    }
    std::fill(re + k, re + halfCount, 0.0f);
    std::fill(im + k, im + halfCount, 0.0f);
}

template <class D>
HWY_INLINE void Forward(D d, RealFft& f, const float* x, int32_t stride, int32_t sampleCount,
                        float* HWY_RESTRICT out) {
    const int64_t n = std::min(sampleCount, f.count_);
    const size_t H = static_cast<size_t>(f.halfCount_);
    const size_t M = static_cast<size_t>(f.complexSize_);
    float* re = f.aRe_.data();
    float* im = f.aIm_.data();
    Pack(d, x, stride, n, f.halfCount_, re, im);

    // Pairs past the transform length are not transformed: their power is the pair's own.
    for (size_t k = M; k < H; ++k) out[k] = re[k] * re[k] + im[k] * im[k];

    float* otherRe = f.bRe_.data();
    float* otherIm = f.bIm_.data();
    for (const RealFftStage& st : f.stages_) {
        const float* twr = f.twiddleRe_.data() + st.twiddleOffset;
        const float* twi = f.twiddleIm_.data() + st.twiddleOffset;
        bool done = false;
#if HWY_TARGET != HWY_SCALAR
        if constexpr (!std::is_same_v<D, SingleTag>) { // one-lane plans have no interleaved pass
            if (st.interleaved) {
                if (st.radix == 4) PassInterleaved4(d, st, twr, twi, re, im, otherRe, otherIm);
                else PassInterleaved2(d, st, twr, twi, re, im, otherRe, otherIm);
                done = true;
            }
        }
#endif
        if (!done) {
            if (st.radix == 4) PassBroadcast4(d, st, twr, twi, re, im, otherRe, otherIm);
            else PassBroadcast2(d, st, twr, twi, re, im, otherRe, otherIm);
        }
        std::swap(re, otherRe);
        std::swap(im, otherIm);
    }

    // 2 X[k] = S + T with S = Z[k] + conj Z[M-k], T = -i W^k (Z[k] - conj Z[M-k]), W = e^(-2 pi i / L).
    re[M] = re[0];
    im[M] = im[0];
    const size_t N = hn::Lanes(d);
    const float* u = f.unpackU_.data();
    const float* v = f.unpackV_.data();
    for (size_t k = 0; k < M; k += N) {
        const auto zr = hn::LoadU(d, re + k), zi = hn::LoadU(d, im + k);
        const auto cr = hn::Reverse(d, hn::LoadU(d, re + M - k - N + 1));
        const auto ci = hn::Reverse(d, hn::LoadU(d, im + M - k - N + 1));
        const auto sr = hn::Add(zr, cr), si = hn::Sub(zi, ci);
        const auto dr = hn::Sub(zr, cr), di = hn::Add(zi, ci);
        const auto vu = hn::LoadU(d, u + k), vv = hn::LoadU(d, v + k);
        const auto xr = hn::Add(sr, hn::MulAdd(vu, dr, hn::Mul(vv, di)));
        const auto xi = hn::Add(si, hn::MulSub(vu, di, hn::Mul(vv, dr)));
        hn::StoreU(hn::MulAdd(xr, xr, hn::Mul(xi, xi)), d, out + k);
    }
    // The zero-frequency and Nyquist terms share bin 0.
    const float dc = 2.0f * (re[0] + im[0]);
    const float nyquist = 2.0f * (re[0] - im[0]);
    out[0] = dc * dc + nyquist * nyquist;
}

void PowerSpectrum(RealFft& f, const float* x, int32_t stride, int32_t sampleCount, float* out) {
    if (f.lanes_ == 1) Forward(SingleTag(), f, x, stride, sampleCount, out);
    else Forward(VectorTag(), f, x, stride, sampleCount, out);
}

} // namespace HWY_NAMESPACE
} // namespace lumvex
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lumvex {

HWY_EXPORT(VectorLanes);
HWY_EXPORT(PowerSpectrum);

RealFft::RealFft(int32_t count) : count_(count), halfCount_(count / 2) {
    const int exponent = static_cast<int>(std::floor(std::log2(static_cast<double>(count))));
    const int32_t length = int32_t{1} << exponent;
    const int32_t M = length / 2;
    complexSize_ = M;

    // The vector plan needs M / 4 >= the vector width; shorter transforms run one lane wide.
    lanes_ = HWY_DYNAMIC_DISPATCH(VectorLanes)();
    if ((lanes_ != 4 && lanes_ != 8) || M < 4 * lanes_) lanes_ = 1;

    int32_t n = M, s = 1;
    auto add = [&](int32_t radix, bool interleaved) {
        stages_.push_back(RealFftStage{radix, s, n / radix, interleaved, 0});
        s *= radix;
        n /= radix;
    };
    if (lanes_ == 8) {
        add(2, true); // s = 1: float units
        add(4, true); // s = 2: pairs of floats
    } else if (lanes_ == 4) {
        add(4, true);
    }
    while (n >= 4) add(4, false);
    if (n == 2) add(2, false);

    // Twiddles W_n^(jp), n = radix * m: per lane (expanded over q) for interleaved passes, one per
    // butterfly otherwise.
    constexpr double kTwoPi = 6.283185307179586476925286766559;
    for (RealFftStage& st : stages_) {
        st.twiddleOffset = twiddleRe_.size();
        const double sub = static_cast<double>(st.radix) * st.m;
        auto put = [&](int32_t j, int32_t p) {
            const double angle = -kTwoPi * static_cast<double>(j) * p / sub;
            twiddleRe_.push_back(static_cast<float>(std::cos(angle)));
            twiddleIm_.push_back(static_cast<float>(std::sin(angle)));
        };
        if (st.interleaved) {
            for (int32_t j = 1; j < st.radix; ++j)
                for (int32_t t = 0; t < st.s * st.m; ++t) put(j, t / st.s);
        } else {
            for (int32_t p = 0; p < st.m; ++p)
                for (int32_t j = 1; j < st.radix; ++j) put(j, p);
        }
    }
    unpackU_.resize(static_cast<size_t>(M));
    unpackV_.resize(static_cast<size_t>(M));
    for (int32_t k = 0; k < M; ++k) {
        const double angle = kTwoPi * k / length;
        unpackU_[static_cast<size_t>(k)] = static_cast<float>(-std::sin(angle));
        unpackV_[static_cast<size_t>(k)] = static_cast<float>(std::cos(angle));
    }
    const size_t work = static_cast<size_t>(std::max(halfCount_, M + 1));
    aRe_.assign(work, 0.0f);
    aIm_.assign(work, 0.0f);
    bRe_.assign(static_cast<size_t>(M) + 1, 0.0f);
    bIm_.assign(static_cast<size_t>(M) + 1, 0.0f);
}

void RealFft::powerSpectrum(const float* samples, int32_t stride, int32_t sampleCount,
                            float* spectrum) {
    HWY_DYNAMIC_DISPATCH(PowerSpectrum)(*this, samples, stride, sampleCount, spectrum);
}

} // namespace lumvex
#endif
