// The compositing core and the safe float-to-pixel conversions shared by the
// canvas sources.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaline::render::detail {

// v converted to an int within [lo, hi]; NaN gives lo. Keeps huge or non-finite
// coordinates from reaching an int conversion.
inline int clamp_to_int(float v, int lo, int hi) {
    if (!(v >= static_cast<float>(lo))) return lo;
    if (v >= static_cast<float>(hi)) return hi;
    return static_cast<int>(v);
}

// lround for values known to be >= 0, without the library call: v + 0.5 is exact in double.
inline int round_nonneg(float v) {
    return static_cast<int>(static_cast<double>(v) + 0.5);
}

inline std::uint32_t opaque_word(std::uint32_t colour) {
    std::uint8_t b[4] = {static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
                         static_cast<std::uint8_t>(colour >> 16), 255};
    std::uint32_t word;
    std::memcpy(&word, b, 4);
    return word;
}

inline void store_word(std::uint8_t* p, std::uint32_t word) {
    std::memcpy(p, &word, 4);
}

// One colour channel of the straight-alpha "over" onto a translucent destination.
inline std::uint8_t over_channel(float s, float d, float sa, float da, float oa) {
    float v = (s * sa + d * da * (1.0f - sa)) / oa;
    return static_cast<std::uint8_t>(round_nonneg(std::clamp(v, 0.0f, 255.0f)));
}
inline std::uint8_t over_alpha(float oa) {
    return static_cast<std::uint8_t>(round_nonneg(std::clamp(oa, 0.0f, 1.0f) * 255.0f));
}

// Blends colour at coverage into the pixel p points at (straight alpha).
inline void blend_into(std::uint8_t* p, std::uint32_t colour, unsigned coverage) {
    unsigned ca = colour >> 24;
    int a = static_cast<int>((ca * coverage + 127u) / 255u);
    if (a <= 0) return;
    int s[3] = {static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                static_cast<int>((colour >> 16) & 0xFF)};
    if (a == 255) {
        p[0] = static_cast<std::uint8_t>(s[0]);
        p[1] = static_cast<std::uint8_t>(s[1]);
        p[2] = static_cast<std::uint8_t>(s[2]);
        p[3] = 255;
        return;
    }
    if (p[3] == 255) {
        for (int k = 0; k < 3; ++k)
            p[k] = static_cast<std::uint8_t>((s[k] * a + p[k] * (255 - a) + 127) / 255);
        return;
    }
    // Translucent destination: exact straight-alpha "over" in floats.
    float sa = (static_cast<float>(ca) / 255.0f) * (static_cast<float>(coverage) / 255.0f);
    if (sa <= 0.0f) return;
    if (p[3] == 0) {
        // Over nothing the formula gives the source colour itself ((s * sa) / sa is within
        // two ulps of s) and the source alpha.
        p[0] = static_cast<std::uint8_t>(s[0]);
        p[1] = static_cast<std::uint8_t>(s[1]);
        p[2] = static_cast<std::uint8_t>(s[2]);
        p[3] = static_cast<std::uint8_t>(round_nonneg(std::min(sa, 1.0f) * 255.0f));
        return;
    }
    float da = static_cast<float>(p[3]) / 255.0f;
    float oa = sa + da * (1.0f - sa);
    for (int k = 0; k < 3; ++k)
        p[k] = over_channel(static_cast<float>(s[k]), static_cast<float>(p[k]), sa, da, oa);
    p[3] = over_alpha(oa);
}

// The integer blend over an opaque destination, per channel:
//     out = (s * a + d * (255 - a) + 127) / 255
// with a the colour's alpha scaled by the coverage. The vector forms below are the one
// kernel every canvas path uses, four pixels (SSE2) or eight (AVX2) a step; x / 255 is
// (x * 0x8081) >> 23 for any 16-bit x, and every lane stays below 65536 (at most 65152).

// The source terms s * a + 127 of R, G, B and A at full coverage (A's source is 255, so an
// opaque pixel stays opaque) and the destination weight 255 - a.
struct OverTerms {
    unsigned t[4];
    unsigned ia;
};
inline OverTerms over_terms(std::uint32_t colour) {
    const unsigned a = colour >> 24; // (a * 255 + 127) / 255 == a at full coverage
    return {{(colour & 0xFF) * a + 127u, ((colour >> 8) & 0xFF) * a + 127u,
             ((colour >> 16) & 0xFF) * a + 127u, 255u * a + 127u},
            255u - a};
}

#if defined(__SSE2__)
inline __m128i div255_epu16(__m128i x) {
    return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<short>(0x8081))), 7);
}

// The terms of two pixels, R G B A R G B A, as 16-bit lanes.
inline __m128i over_terms_sse2(const OverTerms& o) {
    return _mm_setr_epi16(short(o.t[0]), short(o.t[1]), short(o.t[2]), short(o.t[3]), short(o.t[0]),
                          short(o.t[1]), short(o.t[2]), short(o.t[3]));
}

// Four opaque pixels under a full-coverage colour: terms from over_terms_sse2, ia its
// destination weight in every lane.
inline __m128i over_opaque4(__m128i px, __m128i ia, __m128i terms) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(px, zero), ia), terms);
    const __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(px, zero), ia), terms);
    return _mm_packus_epi16(div255_epu16(lo), div255_epu16(hi));
}

// The kernel on 16-bit lanes with an alpha per lane: source s, destination d.
inline __m128i mix_epu16(__m128i s, __m128i d, __m128i a) {
    const __m128i c255 = _mm_set1_epi16(255), c127 = _mm_set1_epi16(127);
    return div255_epu16(_mm_add_epi16(
        _mm_add_epi16(_mm_mullo_epi16(s, a), _mm_mullo_epi16(d, _mm_sub_epi16(c255, a))), c127));
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSALINE_CANVAS_AVX2 1

inline bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// over_opaque4 on eight pixels; terms holds over_terms four times.
__attribute__((target("avx2"))) inline __m256i over_opaque8(__m256i px, __m256i ia, __m256i terms) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i magic = _mm256_set1_epi16(static_cast<short>(0x8081));
    __m256i lo = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(px, zero), ia), terms);
    __m256i hi = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(px, zero), ia), terms);
    lo = _mm256_srli_epi16(_mm256_mulhi_epu16(lo, magic), 7);
    hi = _mm256_srli_epi16(_mm256_mulhi_epu16(hi, magic), 7);
    return _mm256_packus_epi16(lo, hi);
}

__attribute__((target("avx2"))) inline __m256i over_terms_avx2(const OverTerms& o) {
    const short t0 = short(o.t[0]), t1 = short(o.t[1]), t2 = short(o.t[2]), t3 = short(o.t[3]);
    return _mm256_setr_epi16(t0, t1, t2, t3, t0, t1, t2, t3, t0, t1, t2, t3, t0, t1, t2, t3);
}
#endif

// blend_into over n pixels, coverage from `cov` (255 each when null). Over an opaque
// destination the integer kernel covers every case (a = 0 leaves the pixel, a = 255 stores
// the colour, and the alpha channel, run through it with a source of 255, stays 255), so
// groups of four opaque pixels are blended branch-free with SSE2 where it exists; any
// other pixel goes to `other` (pixel, coverage), blend_into by default.
template <class Other>
inline void blend_span(std::uint8_t* p, int n, std::uint32_t colour, const std::uint8_t* cov,
                       Other&& other) {
    int j = 0;
#if defined(__SSE2__)
    const unsigned ca = colour >> 24;
    const __m128i zero = _mm_setzero_si128();
    const __m128i c127 = _mm_set1_epi16(127);
    const __m128i alpha_mask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const short s0 = short(colour & 0xFF), s1 = short((colour >> 8) & 0xFF),
                s2 = short((colour >> 16) & 0xFF);
    const __m128i s16 = _mm_setr_epi16(s0, s1, s2, 255, s0, s1, s2, 255);
    auto opaque4 = [&](__m128i px) {
        return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(px, alpha_mask), alpha_mask)) ==
               0xFFFF;
    };
    const __m128i ca16 = _mm_set1_epi16(short(ca));
    const OverTerms full = over_terms(colour);
    const __m128i terms = over_terms_sse2(full);
    const __m128i ia = _mm_set1_epi16(short(full.ia));
    for (; j + 4 <= n; j += 4) {
        std::uint8_t* q = p + 4 * j;
        __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        if (!opaque4(px)) {
            for (int k = 0; k < 4; ++k) other(q + 4 * k, cov ? cov[j + k] : 255u);
            continue;
        }
        if (!cov) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), over_opaque4(px, ia, terms));
            continue;
        }
        std::uint32_t c4;
        std::memcpy(&c4, cov + j, 4);
        __m128i c = _mm_cvtsi32_si128(static_cast<int>(c4));
        c = _mm_unpacklo_epi8(c, c);  // c0 c0 c1 c1 c2 c2 c3 c3
        c = _mm_unpacklo_epi16(c, c); // each coverage four times
        const __m128i a_lo =
            div255_epu16(_mm_add_epi16(_mm_mullo_epi16(ca16, _mm_unpacklo_epi8(c, zero)), c127));
        const __m128i a_hi =
            div255_epu16(_mm_add_epi16(_mm_mullo_epi16(ca16, _mm_unpackhi_epi8(c, zero)), c127));
        const __m128i lo = mix_epu16(s16, _mm_unpacklo_epi8(px, zero), a_lo);
        const __m128i hi = mix_epu16(s16, _mm_unpackhi_epi8(px, zero), a_hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm_packus_epi16(lo, hi));
    }
#else
    (void)colour; // every pixel goes to `other`
#endif
    for (; j < n; ++j) other(p + 4 * j, cov ? cov[j] : 255u);
}

inline void blend_span(std::uint8_t* p, int n, std::uint32_t colour, const std::uint8_t* cov) {
    blend_span(p, n, colour, cov,
               [colour](std::uint8_t* q, unsigned c) { blend_into(q, colour, c); });
}

} // namespace tessaline::render::detail
