// Image operations of the canvas: box-filtered icons, the bilinear stretch, the
// image in a disc, alpha masks and compositing the canvas over an image.
#include "canvas_blend.h"
#include "canvas_caches.h"
#include "tessaline/assets/image.h"
#include "tessaline/render/ui_canvas.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaline::render {

using detail::blend_into;
using detail::clamp_to_int;

namespace {

// An image whose pixel array does not hold width * height pixels is not read.
bool image_ok(const assets::Image& image) {
    if (image.width <= 0 || image.height <= 0) return false;
    return image.pixels.size() / 4 / static_cast<std::size_t>(image.width) >=
           static_cast<std::size_t>(image.height);
}

// i / 255 as the box filter computes it, without a division per sample.
struct UnitAlpha {
    float v[256];
    UnitAlpha() {
        for (int i = 0; i < 256; ++i) v[i] = static_cast<float>(i) / 255.0f;
    }
};
const UnitAlpha unit_alpha;

std::uint32_t pack_opaque(int r, int g, int b) {
    return static_cast<std::uint32_t>(r) | (static_cast<std::uint32_t>(g) << 8) |
           (static_cast<std::uint32_t>(b) << 16) | 0xFF000000u;
}

// The alpha-weighted box sums of draw_image, sample by sample in the order given:
// R * alpha, G * alpha, B * alpha and alpha, each summed in floats, then the blend of
// their mean. With SSE2 the four sums are the lanes of one register: the same products
// and additions in the same order, so the same floats.
class BoxSum {
public:
    void add(const std::uint8_t* s) {
        const float a = unit_alpha.v[s[3]];
#if defined(__SSE2__)
        std::uint32_t word;
        std::memcpy(&word, s, 4);
        // R, G, B and a 1 in place of the alpha byte: its lane sums alpha itself.
        word = (word & 0x00FFFFFFu) | 0x01000000u;
        __m128i v = _mm_cvtsi32_si128(static_cast<int>(word));
        v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, _mm_setzero_si128()), _mm_setzero_si128());
        sum_ = _mm_add_ps(sum_, _mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(a)));
#else
        r_ += static_cast<float>(s[0]) * a;
        g_ += static_cast<float>(s[1]) * a;
        b_ += static_cast<float>(s[2]) * a;
        a_ += a;
#endif
    }
    // Blends the mean colour into p at coverage alpha sum / samples; a sum of 0.001 or
    // less draws nothing.
    void blend(std::uint8_t* p, float samples) const {
#if defined(__SSE2__)
        const float a = _mm_cvtss_f32(_mm_shuffle_ps(sum_, sum_, _MM_SHUFFLE(3, 3, 3, 3)));
        if (!(a > 0.001f)) return;
        // Lanes R / a, G / a, B / a (and a / a), truncated.
        __m128i c = _mm_cvttps_epi32(_mm_div_ps(sum_, _mm_set1_ps(a)));
        c = _mm_packs_epi32(c, c);
        c = _mm_packus_epi16(c, c);
        const std::uint32_t colour =
            (static_cast<std::uint32_t>(_mm_cvtsi128_si32(c)) & 0x00FFFFFFu) | 0xFF000000u;
#else
        const float a = a_;
        if (!(a > 0.001f)) return;
        const std::uint32_t colour = pack_opaque(static_cast<int>(r_ / a), static_cast<int>(g_ / a),
                                                 static_cast<int>(b_ / a));
#endif
        blend_into(p, colour, static_cast<unsigned>(a / samples * 255.0f));
    }

private:
#if defined(__SSE2__)
    __m128 sum_ = _mm_setzero_ps();
#else
    float r_ = 0, g_ = 0, b_ = 0, a_ = 0;
#endif
};

} // namespace

void detail::SampleAxis::build(int first, int last, float origin, float scale, int k_, int limit) {
    k = k_;
    index.resize(static_cast<std::size_t>(last - first) * static_cast<std::size_t>(k));
    const float flimit = static_cast<float>(limit);
    for (int t = first; t < last; ++t) {
        int* out = &index[static_cast<std::size_t>(t - first) * static_cast<std::size_t>(k)];
        float u = (static_cast<float>(t) + 0.5f - origin) * scale;
        if (!(u >= 0.0f && u < flimit)) {
            out[0] = -1;
            continue;
        }
        for (int l = 0; l < k; ++l) {
            float f = u - static_cast<float>(k) * 0.5f + static_cast<float>(l) + 0.5f;
            out[l] = std::clamp(static_cast<int>(f), 0, limit - 1);
        }
    }
}

namespace {

#if defined(__SSE2__)
// Four neighbouring target pixels of a 2 x 2 box-filtered row, the lanes of each register
// one target: dst the first, cols their column pairs, r0 and r1 the two source rows. The
// float sums are those of BoxSum, lane by lane, so the colours and coverages are the same;
// over opaque pixels the integer blend runs on all four at once, a coverage of 0 leaving a
// pixel as it is.
void box2x2_group(std::uint8_t* dst, const int* cols, const std::uint8_t* r0,
                  const std::uint8_t* r1, float samples) {
    __m128i s[4]; // sample (row, column) = (0, 0), (0, 1), (1, 0), (1, 1) of each target
    __m128i inside = _mm_set1_epi32(-1);
    const __m128i ci0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cols));
    const __m128i ci1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cols + 4));
    const int c0 = cols[0];
    const __m128i step = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i run0 = _mm_add_epi32(_mm_set1_epi32(c0), step);
    const __m128i run1 = _mm_add_epi32(_mm_set1_epi32(c0 + 4), step);
    const int same =
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi32(ci0, run0), _mm_cmpeq_epi32(ci1, run1)));
    if (c0 >= 0 && same == 0xFFFF) {
        // Columns c0 .. c0 + 7: two loads a row, even and odd pixels split apart.
        const std::uint8_t* rows[2] = {r0, r1};
        for (int k = 0; k < 2; ++k) {
            const std::uint8_t* q = rows[k] + static_cast<std::size_t>(c0) * 4;
            const __m128 lo =
                _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
            const __m128 hi =
                _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16)));
            s[2 * k] = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
            s[2 * k + 1] = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    } else {
        // A target outside the image has no samples (its second column is not even set).
        int w[4][4];
        int in[4];
        for (int t = 0; t < 4; ++t) {
            const bool ok = cols[2 * t] >= 0;
            in[t] = ok ? -1 : 0;
            const std::size_t a = ok ? static_cast<std::size_t>(cols[2 * t]) * 4 : 0;
            const std::size_t b = ok ? static_cast<std::size_t>(cols[2 * t + 1]) * 4 : 0;
            std::memcpy(&w[0][t], r0 + a, 4);
            std::memcpy(&w[1][t], r0 + b, 4);
            std::memcpy(&w[2][t], r1 + a, 4);
            std::memcpy(&w[3][t], r1 + b, 4);
        }
        for (int k = 0; k < 4; ++k) s[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[k]));
        inside = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha_bits = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i any_alpha =
        _mm_and_si128(_mm_or_si128(_mm_or_si128(s[0], s[1]), _mm_or_si128(s[2], s[3])), alpha_bits);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(any_alpha, zero)) == 0xFFFF) return;
    const __m128i all_alpha =
        _mm_and_si128(_mm_and_si128(_mm_and_si128(s[0], s[1]), _mm_and_si128(s[2], s[3])), inside);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(all_alpha, alpha_bits), alpha_bits)) ==
        0xFFFF) {
        // Sixteen opaque samples: the plain means, stored.
        __m128i lo = zero, hi = zero;
        for (const __m128i& v : s) {
            lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
            hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
        }
        const __m128i mean = _mm_packus_epi16(_mm_srli_epi16(lo, 2), _mm_srli_epi16(hi, 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_or_si128(mean, alpha_bits));
        return;
    }

    const __m128i byte = _mm_set1_epi32(0xFF);
    const __m128 f255 = _mm_set1_ps(255.0f);
    __m128 sr = _mm_setzero_ps(), sg = _mm_setzero_ps(), sb = _mm_setzero_ps(),
           sa = _mm_setzero_ps();
    for (const __m128i& v : s) {
        // The same division that fills unit_alpha.
        const __m128 a = _mm_div_ps(_mm_cvtepi32_ps(_mm_srli_epi32(v, 24)), f255);
        sr = _mm_add_ps(sr, _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(v, byte)), a));
        sg = _mm_add_ps(sg,
                        _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 8), byte)), a));
        sb = _mm_add_ps(sb,
                        _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 16), byte)), a));
        sa = _mm_add_ps(sa, a);
    }
    const __m128i drawn =
        _mm_and_si128(_mm_castps_si128(_mm_cmpgt_ps(sa, _mm_set1_ps(0.001f))), inside);
    // Lanes not drawn divide by zero; their results are masked off.
    const __m128i r = _mm_cvttps_epi32(_mm_div_ps(sr, sa));
    const __m128i g = _mm_cvttps_epi32(_mm_div_ps(sg, sa));
    const __m128i b = _mm_cvttps_epi32(_mm_div_ps(sb, sa));
    const __m128i cover = _mm_and_si128(
        _mm_cvttps_epi32(_mm_mul_ps(_mm_div_ps(sa, _mm_set1_ps(samples)), f255)), drawn);
    const __m128i colour =
        _mm_and_si128(_mm_or_si128(_mm_or_si128(r, _mm_slli_epi32(g, 8)),
                                   _mm_or_si128(_mm_slli_epi32(b, 16), alpha_bits)),
                      drawn);

    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(d, alpha_bits), alpha_bits)) != 0xFFFF) {
        alignas(16) std::uint32_t cw[4], cv[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(cw), colour);
        _mm_store_si128(reinterpret_cast<__m128i*>(cv), cover);
        alignas(16) std::int32_t on[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(on), drawn);
        for (int t = 0; t < 4; ++t)
            if (on[t]) blend_into(dst + 4 * t, cw[t], cv[t]);
        return;
    }
    // With an opaque colour the blend's alpha is the coverage itself.
    __m128i a16 = _mm_packs_epi32(cover, cover);
    a16 = _mm_unpacklo_epi16(a16, a16);
    const __m128i a_lo = _mm_unpacklo_epi32(a16, a16), a_hi = _mm_unpackhi_epi32(a16, a16);
    const __m128i lo =
        detail::mix_epu16(_mm_unpacklo_epi8(colour, zero), _mm_unpacklo_epi8(d, zero), a_lo);
    const __m128i hi =
        detail::mix_epu16(_mm_unpackhi_epi8(colour, zero), _mm_unpackhi_epi8(d, zero), a_hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(lo, hi));
}
#endif

} // namespace

void UiCanvas::draw_image(const std::uint8_t* rgba, int image_width, int image_height, float x,
                          float y, float w, float h) {
    if (!rgba || image_width <= 0 || image_height <= 0 || !(w > 0.0f) || !(h > 0.0f)) return;
    ++version_;
    const float fiw = static_cast<float>(image_width), fih = static_cast<float>(image_height);
    const float sx = fiw / w, sy = fih / h;
    // More samples than the image has columns (rows) would only repeat clamped edge
    // samples; the cap bounds the work for tiny targets.
    const int nx = clamp_to_int(std::trunc(sx), 1, image_width);
    const int ny = clamp_to_int(std::trunc(sy), 1, image_height);
    // Pixels outside the canvas would be dropped by the blend; don't visit them.
    const int ja = clamp_to_int(std::floor(x), 0, width_);
    const int jb = clamp_to_int(std::ceil(x + w), 0, width_);
    const int ia = clamp_to_int(std::floor(y), 0, height_);
    const int ib = clamp_to_int(std::ceil(y + h), 0, height_);
    if (ja >= jb || ia >= ib) return;
    const float samples = static_cast<float>(static_cast<std::int64_t>(nx) * ny);
    // Opaque and clear samples sum exactly in integers while the grid is small; any
    // partial alpha takes the float sums.
    const bool small_grid = static_cast<std::int64_t>(nx) * ny <= 4096;
    const unsigned n_samples = small_grid ? static_cast<unsigned>(nx * ny) : 0u;
    detail::CanvasCaches& caches = caches_.get();
    detail::SampleAxis& axis_x = caches.sample_cols;
    detail::SampleAxis& axis_y = caches.sample_rows;
    axis_x.build(ja, jb, x, sx, nx, image_width);
    axis_y.build(ia, ib, y, sy, ny, image_height);
    const std::size_t stride = static_cast<std::size_t>(image_width) * 4;
    // Locals, so that the byte stores below cannot force them to be reloaded.
    const int* const col_table = axis_x.index.data();
    const int* const row_table = axis_y.index.data();
    std::uint8_t* const canvas = pixels_.data();
    const std::size_t canvas_stride = static_cast<std::size_t>(width_) * 4;
    for (int i = ia; i < ib; ++i) {
        const int* rows =
            row_table + static_cast<std::size_t>(i - ia) * static_cast<std::size_t>(ny);
        if (rows[0] < 0) continue;
        std::uint8_t* dst =
            canvas + static_cast<std::size_t>(i) * canvas_stride + static_cast<std::size_t>(ja) * 4;
        int j = ja;
#if defined(__SSE2__)
        if (nx == 2 && ny == 2) {
            const std::uint8_t* r0 = rgba + static_cast<std::size_t>(rows[0]) * stride;
            const std::uint8_t* r1 = rgba + static_cast<std::size_t>(rows[1]) * stride;
            for (; j + 4 <= jb; j += 4, dst += 16)
                box2x2_group(dst, col_table + static_cast<std::size_t>(j - ja) * 2, r0, r1,
                             samples);
        }
#endif
        for (; j < jb; ++j, dst += 4) {
            const int* cols =
                col_table + static_cast<std::size_t>(j - ja) * static_cast<std::size_t>(nx);
            if (cols[0] < 0) continue;
            if (nx == 2 && ny == 2) {
                // The common 2:1 icon reduction: four opaque samples average with shifts,
                // four clear ones add nothing, anything else takes the float sums at once
                // (over opaque and clear samples alone they give these same results).
                const std::uint8_t* r0 = rgba + static_cast<std::size_t>(rows[0]) * stride;
                const std::uint8_t* r1 = rgba + static_cast<std::size_t>(rows[1]) * stride;
                const std::uint8_t* q[4] = {r0 + static_cast<std::size_t>(cols[0]) * 4,
                                            r0 + static_cast<std::size_t>(cols[1]) * 4,
                                            r1 + static_cast<std::size_t>(cols[0]) * 4,
                                            r1 + static_cast<std::size_t>(cols[1]) * 4};
                const unsigned a_and = q[0][3] & q[1][3] & q[2][3] & q[3][3];
                const unsigned a_or = q[0][3] | q[1][3] | q[2][3] | q[3][3];
                if (a_or == 0) continue;
                if (a_and == 255) {
                    std::uint32_t colour =
                        pack_opaque((q[0][0] + q[1][0] + q[2][0] + q[3][0]) >> 2,
                                    (q[0][1] + q[1][1] + q[2][1] + q[3][1]) >> 2,
                                    (q[0][2] + q[1][2] + q[2][2] + q[3][2]) >> 2);
                    detail::store_word(dst, detail::opaque_word(colour));
                    continue;
                }
                BoxSum sum;
                for (const std::uint8_t* sample : q) sum.add(sample);
                sum.blend(dst, samples);
                continue;
            }
            if (small_grid) {
                unsigned ir = 0, ig = 0, ib2 = 0, n_opaque = 0, partial = 0;
                for (int k = 0; k < ny; ++k) {
                    const std::uint8_t* src_row = rgba + static_cast<std::size_t>(rows[k]) * stride;
                    for (int l = 0; l < nx; ++l) {
                        const std::uint8_t* s = src_row + static_cast<std::size_t>(cols[l]) * 4;
                        const unsigned a = s[3];
                        const unsigned full = a == 255u;
                        partial |= (a - 1u) < 254u; // 1 to 254
                        ir += s[0] * full;
                        ig += s[1] * full;
                        ib2 += s[2] * full;
                        n_opaque += full;
                    }
                }
                if (!partial) {
                    if (n_opaque == 0) continue;
                    // With every alpha 0 or 1 the float sums are these exact integers, and
                    // a division by a power of two is exact, so it can be a shift.
                    const float fn = static_cast<float>(n_opaque);
                    std::uint32_t colour;
                    if ((n_opaque & (n_opaque - 1)) == 0) {
                        const int shift = std::countr_zero(n_opaque);
                        colour = pack_opaque(static_cast<int>(ir >> shift),
                                             static_cast<int>(ig >> shift),
                                             static_cast<int>(ib2 >> shift));
                    } else {
                        colour = pack_opaque(static_cast<int>(static_cast<float>(ir) / fn),
                                             static_cast<int>(static_cast<float>(ig) / fn),
                                             static_cast<int>(static_cast<float>(ib2) / fn));
                    }
                    unsigned cover =
                        n_opaque == n_samples ? 255u : static_cast<unsigned>(fn / samples * 255.0f);
                    blend_into(dst, colour, cover);
                    continue;
                }
            }
            BoxSum sum;
            for (int k = 0; k < ny; ++k) {
                const std::uint8_t* src_row = rgba + static_cast<std::size_t>(rows[k]) * stride;
                for (int l = 0; l < nx; ++l)
                    sum.add(src_row + static_cast<std::size_t>(cols[l]) * 4);
            }
            sum.blend(dst, samples);
        }
    }
}

void UiCanvas::stretch_image(const assets::Image& image) {
    if (!image_ok(image) || image.width < 2 || image.height < 2 || width_ < 1 || height_ < 1)
        return;
    const int iw = image.width, ih = image.height;
    auto axis = [](int n, int src, std::vector<int>& offs, std::vector<int>& fracs) {
        offs.resize(static_cast<std::size_t>(n));
        fracs.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            float s = std::max(0.0f, (static_cast<float>(i) + 0.5f) * static_cast<float>(src) /
                                             static_cast<float>(n) -
                                         0.5f);
            int o = std::min(static_cast<int>(s), src - 2);
            offs[static_cast<std::size_t>(i)] = o;
            fracs[static_cast<std::size_t>(i)] =
                static_cast<int>(std::min(1.0f, s - static_cast<float>(o)) * 256.0f);
        }
    };
    std::vector<int> x0, fx, y0, fy;
    axis(width_, iw, x0, fx);
    axis(height_, ih, y0, fy);
    const std::uint8_t* px = image.pixels.data();
    const std::size_t stride = static_cast<std::size_t>(iw) * 4;
    for (int i = 0; i < height_; ++i) {
        const std::uint8_t* r0 =
            px + static_cast<std::size_t>(y0[static_cast<std::size_t>(i)]) * stride;
        const std::uint8_t* r1 = r0 + stride;
        const int wy = fy[static_cast<std::size_t>(i)];
        std::uint8_t* dst = at(0, i);
        for (int j = 0; j < width_; ++j, dst += 4) {
            const std::size_t o = static_cast<std::size_t>(x0[static_cast<std::size_t>(j)]) * 4;
            const int wx = fx[static_cast<std::size_t>(j)];
            for (int c = 0; c < 3; ++c) {
                int a = r0[o + c], b = r0[o + 4 + c], d = r1[o + c], e = r1[o + 4 + c];
                int top = a * 256 + (b - a) * wx;
                int bottom = d * 256 + (e - d) * wx;
                dst[c] = static_cast<std::uint8_t>((top * 256 + (bottom - top) * wy) >> 16);
            }
            dst[3] = 255;
        }
    }
    ++version_;
}

void UiCanvas::draw_image_circle(const std::uint8_t* rgba, int size, float cx, float cy,
                                 float radius) {
    // A NaN radius is no radius.
    if (!rgba || size < 1 || !(radius > 0.0f)) return;
    ++version_;
    const int ja = clamp_to_int(std::floor(cx - radius - 1.0f), 0, width_);
    const int jb = clamp_to_int(std::ceil(cx + radius + 1.0f), 0, width_);
    const int ia = clamp_to_int(std::floor(cy - radius - 1.0f), 0, height_);
    const int ib = clamp_to_int(std::ceil(cy + radius + 1.0f), 0, height_);
    const float scale = static_cast<float>(size) / (2.0f * radius);
    const float last = static_cast<float>(size - 1);
    auto sample = [&](int sx, int sy, int c) {
        return static_cast<float>(
            rgba[(static_cast<std::size_t>(sy) * static_cast<std::size_t>(size) +
                  static_cast<std::size_t>(sx)) *
                     4 +
                 static_cast<std::size_t>(c)]);
    };
    for (int i = ia; i < ib; ++i) {
        float py = static_cast<float>(i) + 0.5f;
        float dy = py - cy;
        for (int j = ja; j < jb; ++j) {
            float px = static_cast<float>(j) + 0.5f;
            float dx = px - cx;
            float dc = std::clamp(radius - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f);
            if (!(dc > 0.0f)) continue;
            float u = std::clamp((px - cx + radius) * scale - 0.5f, 0.0f, last);
            float v = std::clamp((py - cy + radius) * scale - 0.5f, 0.0f, last);
            int x0 = static_cast<int>(u), y0 = static_cast<int>(v);
            int x1 = std::min(x0 + 1, size - 1), y1 = std::min(y0 + 1, size - 1);
            float fx = u - static_cast<float>(x0), fy = v - static_cast<float>(y0);
            float ch[4];
            for (int c = 0; c < 4; ++c)
                ch[c] = (sample(x0, y0, c) * (1.0f - fx) + sample(x1, y0, c) * fx) * (1.0f - fy) +
                        (sample(x0, y1, c) * (1.0f - fx) + sample(x1, y1, c) * fx) * fy;
            std::uint32_t colour = pack_opaque(static_cast<int>(ch[0]), static_cast<int>(ch[1]),
                                               static_cast<int>(ch[2]));
            blend_into(at(j, i), colour, static_cast<unsigned>(ch[3] * dc));
        }
    }
}

void UiCanvas::draw_mask(const std::uint8_t* rgba, int w, int h, int x, int y,
                         std::uint32_t colour) {
    ++version_;
    if (!rgba || w <= 0 || h <= 0) return;
    // Only the part of the image that lands on the canvas is visited; 64-bit so that
    // x + column cannot overflow.
    const std::int64_t c0 = std::max<std::int64_t>(0, -static_cast<std::int64_t>(x));
    const std::int64_t c1 = std::min<std::int64_t>(w, static_cast<std::int64_t>(width_) - x);
    const std::int64_t r0 = std::max<std::int64_t>(0, -static_cast<std::int64_t>(y));
    const std::int64_t r1 = std::min<std::int64_t>(h, static_cast<std::int64_t>(height_) - y);
    for (std::int64_t r = r0; r < r1; ++r) {
        const std::uint8_t* src =
            rgba + (static_cast<std::size_t>(r) * static_cast<std::size_t>(w)) * 4;
        for (std::int64_t c = c0; c < c1; ++c) {
            std::uint8_t a = src[c * 4 + 3];
            if (a) blend_into(at(static_cast<int>(x + c), static_cast<int>(y + r)), colour, a);
        }
    }
}

void UiCanvas::compose_onto(assets::Image& image) const {
    if (!image_ok(image)) return;
    const int w = std::min(image.width, width_), h = std::min(image.height, height_);
    for (int i = 0; i < h; ++i) {
        const std::uint8_t* src =
            pixels_.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(width_) * 4;
        std::uint8_t* dst = image.pixels.data() +
                            static_cast<std::size_t>(i) * static_cast<std::size_t>(image.width) * 4;
        for (int j = 0; j < w; ++j, src += 4, dst += 4) {
            if (src[3] == 0) continue;
            float a = static_cast<float>(src[3]) / 255.0f;
            for (int c = 0; c < 3; ++c)
                dst[c] = static_cast<std::uint8_t>(detail::round_nonneg(
                    static_cast<float>(src[c]) * a + static_cast<float>(dst[c]) * (1.0f - a)));
        }
    }
}

} // namespace tessaline::render
