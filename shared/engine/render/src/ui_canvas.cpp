/*
 * Draws shapes, gradients, glows and text on the CPU into a buffer of four-byte pixels, alpha in
 * the highest byte of a colour and in the last byte of a pixel. A shape is first clipped to the
 * canvas, then gets a coverage from 0 to 255 for its edge pixels, and is blended over what is
 * already there, so the order of calls decides what lies on top. Full-coverage rows go through
 * blend_row, which picks an overwrite, an integer blend or a table of precomputed results. Corner
 * coverage and blend tables are built on first use and reused between calls. The shape and text
 * calls advance version_, except where fill_polygon and glow return early.
 */
#include "tessaline/render/ui_canvas.h"

#include "canvas_blend.h"
#include "canvas_caches.h"
#include "tessaline/render/font.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tessaline::render {

using detail::blend_into;
using detail::clamp_to_int;

namespace {

// k counts bytes from the lowest, so k = 3 is alpha: for 0x80FF0000, k = 2 gives 0xFF and k = 3
// gives 0x80.
std::uint8_t channel(std::uint32_t c, int k) {
    return static_cast<std::uint8_t>(c >> (8 * k));
}

// [lo, hi) of start .. start + length clipped to [0, limit), in 64 bits so that
// start + length cannot overflow.
void clip_span(int start, int length, int limit, int& lo, int& hi) {
    std::int64_t a = std::max<std::int64_t>(start, 0);
    std::int64_t b = std::min<std::int64_t>(static_cast<std::int64_t>(start) + length, limit);
    lo = static_cast<int>(a);
    // Taking the larger end keeps hi at or above lo, so a span off the canvas or of negative
    // length comes out empty. Start -5, length 20, limit 10 gives [0, 10); start 120, length 10,
    // limit 100 gives [120, 120), whose lo is not a valid pixel index.
    hi = static_cast<int>(std::max(a, b));
}

} // namespace

// Blends all four channels, alpha included, each rounded to the nearest: 0 to 255 at t = 0.5 gives
// 128. t has to lie in 0..1, since the byte mask wraps a value outside the range instead of
// clamping it.
std::uint32_t lerp_color(std::uint32_t a, std::uint32_t b, float t) {
    std::uint32_t out = 0;
    for (int k = 0; k < 4; ++k) {
        float ca = static_cast<float>(channel(a, k));
        float cb = static_cast<float>(channel(b, k));
        long v = std::lround(ca + (cb - ca) * t);
        out |= static_cast<std::uint32_t>(v & 0xFF) << (8 * k);
    }
    return out;
}

// A radius that reaches half the shorter side, less 0.01 to absorb float error, makes the ends
// full half circles. For 40 x 20 the limit is 9.99.
bool is_pill(float r, float w, float h) {
    return r >= std::min(w, h) * 0.5f - 0.01f;
}

// The distance from a corner over which the edge really curves. A pill keeps its circular radius;
// any other corner is stretched by 1.35 for the flatter curve in corner_coverage, up to half the
// shorter side. In a 100 x 40 box, 8 becomes 10.8, while 16 would give 21.6 and is held at 20.
float corner_radius(float r, float w, float h) {
    if (is_pill(r, w, h)) return r;
    return std::min(r * 1.35f, std::min(w, h) * 0.5f);
}

// Coverage, 0 to 255, of the pixel at (ox, oy) counted from the shape's top left corner, sampled
// at the pixel centre. Only the four corner squares of side R can give less than 255; the straight
// edges are taken to lie on pixel boundaries.
std::uint8_t corner_coverage(int ox, int oy, int w, int h, float r) {
    float fx = static_cast<float>(ox) + 0.5f;
    float fy = static_cast<float>(oy) + 0.5f;
    float fw = static_cast<float>(w), fh = static_cast<float>(h);
    float R = corner_radius(r, fw, fh);
    if (R <= 0.0f) return 255;
    // How far the centre lies inside the left or right corner band, and below that the top or
    // bottom one; both must be positive for the pixel to be in a corner square. With R = 10,
    // column 0 gives 9.5.
    float dx = std::max(R - fx, fx - (fw - R));
    float dy = std::max(R - fy, fy - (fh - R));
    if (dx <= 0.0f || dy <= 0.0f) return 255;
    // Circular corner: coverage falls from 1 to 0 over one pixel across the arc. With r = 10, dx =
    // 7.5 and dy = 6.5, d is about 9.92, so the coverage is about 0.575.
    if (is_pill(r, fw, fh)) {
        float d = std::sqrt(dx * dx + dy * dy);
        return static_cast<std::uint8_t>(
            detail::round_nonneg(std::clamp(r - d + 0.5f, 0.0f, 1.0f) * 255.0f));
    }
    // Other corners follow the curve u^3 + v^3 = 1, squarer than a circle. m is 1 on the curve,
    // and m - 1 divided by the length of its gradient approximates the distance in pixels,
    // negative inside. With R = 10 the outermost pixel has u = v = 0.95, m about 1.197 and a
    // distance of about 2.2, hence coverage 0.
    float u = dx / R, v = dy / R;
    float m = std::cbrt(u * u * u + v * v * v);
    // The floors on the divisors keep a tiny m or gradient from causing a division by zero.
    float gradient = std::sqrt(u * u * u * u + v * v * v * v) / std::max(m * m, 0.0001f) / R;
    float distance = (m - 1.0f) / std::max(gradient, 0.0001f);
    return static_cast<std::uint8_t>(
        detail::round_nonneg(std::clamp(0.5f - distance, 0.0f, 1.0f) * 255.0f));
}

UiCanvas::UiCanvas(int width, int height) {
    resize(width, height);
}

// Discards the picture even when the size stays the same: all pixels become transparent black. The
// caches survive, because their keys are shape sizes and colours, not the canvas size.
void UiCanvas::resize(int width, int height) {
    width_ = std::clamp(width, 0, max_side);
    height_ = std::clamp(height, 0, max_side);
    pixels_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4, 0);
    ++version_;
}

void UiCanvas::clear() {
    std::fill(pixels_.begin(), pixels_.end(), std::uint8_t{0});
    ++version_;
}

// Overwrites every pixel, alpha included, without blending; a translucent colour leaves the canvas
// translucent.
void UiCanvas::fill(std::uint32_t colour) {
    std::uint8_t b[4] = {channel(colour, 0), channel(colour, 1), channel(colour, 2),
                         channel(colour, 3)};
    // Copying the bytes rather than using colour directly fixes their order in memory whatever the
    // byte order of the machine.
    std::uint32_t word;
    std::memcpy(&word, b, 4);
    std::uint8_t* p = pixels_.data();
    for (std::size_t i = 0, n = pixels_.size() / 4; i < n; ++i) detail::store_word(p + 4 * i, word);
    ++version_;
}

// Checks the bounds itself, so any coordinates may be passed. It leaves version_ alone;
// stroke_rounded_rect, which calls it pixel by pixel, advances it once beforehand.
void UiCanvas::blend_pixel(int x, int y, std::uint32_t colour, std::uint8_t coverage) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    blend_into(at(x, y), colour, coverage);
}

namespace {

#if defined(TESSALINE_CANVAS_AVX2)
// The translucent full-coverage span of blend_span, eight opaque pixels at a time; stops
// at the first group holding a pixel that is not opaque and returns how many it blended.
__attribute__((target("avx2"))) int blend_opaque_span_avx2(std::uint8_t* p, int n,
                                                           std::uint32_t colour) {
    const detail::OverTerms o = detail::over_terms(colour);
    const __m256i terms = detail::over_terms_avx2(o);
    const __m256i ia = _mm256_set1_epi16(short(o.ia));
    const __m256i alpha_mask = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * j));
        __m256i opaque = _mm256_cmpeq_epi32(_mm256_and_si256(px, alpha_mask), alpha_mask);
        // One bit for each of the 32 bytes, so -1 means that all eight alphas are 255. The integer
        // formula holds only for opaque destinations, so the caller must finish the rest another
        // way.
        if (_mm256_movemask_epi8(opaque) != -1) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 4 * j),
                            detail::over_opaque8(px, ia, terms));
    }
    return j;
}
#endif

} // namespace

// A translucent colour (alpha neither 0 nor 255) at full coverage over a large area. Its
// blend over translucent pixels is tabled by destination alpha on first use: overlapping
// overlays would otherwise divide three times a pixel. The tables of the last few colours
// are kept, since the same overlays are drawn every frame and a table costs 768 float blends.
struct detail::OverTable {
    // One table entry: a 256-byte ramp for each of three colour channels, then a single byte for
    // the resulting alpha, which does not depend on the destination's colour.
    static constexpr int entry = 3 * 256 + 1;
    // Tells a table never filled from one made for colour 0.
    bool live = false;
    std::uint32_t colour = 0;
    float sa = 0.0f;
    // Index of the entry in store for each destination alpha, -1 while not built. Entries are laid
    // out in order of first use, so store holds only the alphas that were met.
    std::int16_t slot[256] = {};
    int used = 0;
    std::vector<std::uint8_t> store;

    std::uint32_t over_clear = 0; // the result over a transparent pixel
    detail::OverTerms terms{};    // the integer blend over an opaque pixel
    // The last translucent pixel blended and its result; any clear pixel gives over_clear.
    std::uint32_t last_in = 0, last_out = 0;

    void reset(std::uint32_t c) {
        live = true;
        colour = c;
        sa = (static_cast<float>(c >> 24) / 255.0f) * (255.0f / 255.0f);
        // Entries made for the previous colour must be forgotten here, or a reused table would
        // return its results.
        std::fill(std::begin(slot), std::end(slot), std::int16_t(-1));
        used = 0;
        store.clear();
        // Running the ordinary blend once over a transparent pixel gives the same value that the
        // slow path would produce.
        std::uint8_t px[4] = {0, 0, 0, 0};
        detail::blend_into(px, c, 255);
        std::memcpy(&over_clear, px, 4);
        // 0 is a transparent pixel and over_clear is its true result, so the remembered pair is
        // valid before anything has been blended.
        last_in = 0;
        last_out = over_clear;
        terms = detail::over_terms(c);
    }

    // A run of pixels of any alpha. Groups whose pixels are all transparent, opaque or equal
    // to the last translucent pixel blended (neighbours mostly hold the same value) are done
    // together; any other group goes pixel by pixel through the tables.
    void blend_run(std::uint8_t* p, int n) {
        // Locals while the run lasts, so that the pixel stores cannot force reloads.
        std::uint32_t memo_in = last_in, memo_out = last_out;
        // j carries on through the stages: groups of eight, then of four, then single pixels, each
        // starting where the last one stopped.
        int j = 0;
#if defined(TESSALINE_CANVAS_AVX2)
        if (detail::have_avx2()) j = blend_run_avx2(p, n, memo_in, memo_out);
#endif
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i clear4 = _mm_set1_epi32(static_cast<int>(over_clear));
        const __m128i opaque_alpha = _mm_set1_epi32(255);
        const __m128i via = _mm_set1_epi16(static_cast<short>(terms.ia));
        const __m128i tv = detail::over_terms_sse2(terms);
        for (; j + 4 <= n; j += 4) {
            std::uint8_t* q = p + 4 * j;
            const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            const __m128i alpha = _mm_srli_epi32(px, 24);
            const __m128i is_opaque = _mm_cmpeq_epi32(alpha, opaque_alpha);
            const int opaque_mask = _mm_movemask_ps(_mm_castsi128_ps(is_opaque));
            // A lambda, so that groups without an opaque pixel do not pay for the blend.
            auto blended = [&] { return detail::over_opaque4(px, via, tv); };
            if (opaque_mask == 0xF) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q), blended());
                continue;
            }
            const __m128i is_clear = _mm_cmpeq_epi32(alpha, zero);
            const __m128i memo4 = _mm_set1_epi32(static_cast<int>(memo_out));
            const __m128i is_memo = _mm_cmpeq_epi32(px, _mm_set1_epi32(static_cast<int>(memo_in)));
            const int clear_mask = _mm_movemask_ps(_mm_castsi128_ps(is_clear));
            const int memo_mask = _mm_movemask_ps(_mm_castsi128_ps(is_memo));
            // At least one pixel needs a table lookup. blend_one may change the remembered pair,
            // which is why memo4 and is_memo are rebuilt for each group.
            if ((clear_mask | opaque_mask | memo_mask) != 0xF) {
                for (int k = 0; k < 4; ++k) blend_one(q + 4 * k, memo_in, memo_out);
                continue;
            }
            // Transparent and remembered pixels take their fixed results, the rest the blend.
            __m128i out = opaque_mask ? blended() : zero;
            out = _mm_or_si128(_mm_and_si128(is_clear, clear4), _mm_andnot_si128(is_clear, out));
            // The overlap of masks does no harm: the remembered input is either 0, whose result
            // equals over_clear, or a pixel with alpha 1 to 254, so it can never match an opaque
            // one.
            out = _mm_or_si128(_mm_and_si128(is_memo, memo4), _mm_andnot_si128(is_memo, out));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), out);
        }
#endif
        for (; j < n; ++j) blend_one(p + 4 * j, memo_in, memo_out);
        // Written back so that the next row starts with the pair this one ended on.
        last_in = memo_in;
        last_out = memo_out;
    }

#if defined(TESSALINE_CANVAS_AVX2)
    // blend_run over groups of eight; returns how many pixels it did.
    __attribute__((target("avx2"))) int
    blend_run_avx2(std::uint8_t* p, int n, std::uint32_t& memo_in, std::uint32_t& memo_out) {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i clear8 = _mm256_set1_epi32(static_cast<int>(over_clear));
        const __m256i opaque_alpha = _mm256_set1_epi32(255);
        const __m256i via = _mm256_set1_epi16(static_cast<short>(terms.ia));
        const __m256i tv = detail::over_terms_avx2(terms);
        // Kept in registers across groups, unlike in the loop over four, so they must be refreshed
        // whenever blend_one has run.
        __m256i memo_in8 = _mm256_set1_epi32(static_cast<int>(memo_in));
        __m256i memo_out8 = _mm256_set1_epi32(static_cast<int>(memo_out));
        int j = 0;
        for (; j + 8 <= n; j += 8) {
            std::uint8_t* q = p + 4 * j;
            const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
            const __m256i alpha = _mm256_srli_epi32(px, 24);
            const __m256i is_opaque = _mm256_cmpeq_epi32(alpha, opaque_alpha);
            const int opaque_mask = _mm256_movemask_ps(_mm256_castsi256_ps(is_opaque));
            if (opaque_mask == 0xFF) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(q),
                                    detail::over_opaque8(px, via, tv));
                continue;
            }
            const __m256i is_clear = _mm256_cmpeq_epi32(alpha, zero);
            const __m256i is_memo = _mm256_cmpeq_epi32(px, memo_in8);
            const int clear_mask = _mm256_movemask_ps(_mm256_castsi256_ps(is_clear));
            const int memo_mask = _mm256_movemask_ps(_mm256_castsi256_ps(is_memo));
            if ((clear_mask | opaque_mask | memo_mask) != 0xFF) {
                for (int k = 0; k < 8; ++k) blend_one(q + 4 * k, memo_in, memo_out);
                memo_in8 = _mm256_set1_epi32(static_cast<int>(memo_in));
                memo_out8 = _mm256_set1_epi32(static_cast<int>(memo_out));
                continue;
            }
            // Transparent and remembered pixels take their fixed results, the rest the blend.
            __m256i out = opaque_mask ? detail::over_opaque8(px, via, tv) : zero;
            out = _mm256_blendv_epi8(out, clear8, is_clear);
            out = _mm256_blendv_epi8(out, memo_out8, is_memo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), out);
        }
        // A multiple of eight; the caller handles the up to seven pixels left over.
        return j;
    }
#endif

    // Blends one pixel by its alpha: a fixed result over transparent, integer arithmetic over
    // opaque, tables in between. The opaque case leaves the alpha byte at 255, as anything over an
    // opaque pixel stays opaque.
    void blend_one(std::uint8_t* p, std::uint32_t& memo_in, std::uint32_t& memo_out) {
        const std::uint8_t d0 = p[0], d1 = p[1], d2 = p[2], a = p[3];
        if (a == 0) {
            detail::store_word(p, over_clear);
        } else if (a == 255) {
            p[0] = static_cast<std::uint8_t>((terms.t[0] + d0 * terms.ia) / 255u);
            p[1] = static_cast<std::uint8_t>((terms.t[1] + d1 * terms.ia) / 255u);
            p[2] = static_cast<std::uint8_t>((terms.t[2] + d2 * terms.ia) / 255u);
        } else {
            std::uint32_t w;
            std::memcpy(&w, p, 4);
            // The whole pixel is compared, alpha included, so an equal word must have an equal
            // result and the lookup can be skipped.
            if (w != memo_in) {
                const std::uint8_t* e = table(a);
                const std::uint8_t out[4] = {e[d0], e[256 + d1], e[512 + d2], e[768]};
                std::memcpy(&memo_out, out, 4);
                memo_in = w;
            }
            detail::store_word(p, memo_out);
        }
    }

    // Builds the entry for a destination alpha on first request. The pointer holds only until the
    // next new alpha, since growing store can move it; blend_one therefore asks again each time.
    // The first alpha met starts at byte 0, the second at 769.
    const std::uint8_t* table(std::uint8_t dest_alpha) {
        if (slot[dest_alpha] < 0) {
            slot[dest_alpha] = static_cast<std::int16_t>(used++);
            store.resize(static_cast<std::size_t>(used) * entry);
            std::uint8_t* e = &store[static_cast<std::size_t>(slot[dest_alpha]) * entry];
            const float da = static_cast<float>(dest_alpha) / 255.0f;
            // Resulting alpha of source over destination: 0.5 over 0.5 gives 0.75. blend_one never
            // asks for alpha 0 here, so oa is above zero.
            const float oa = sa + da * (1.0f - sa);
            for (int k = 0; k < 3; ++k) {
                const float s = static_cast<float>((colour >> (8 * k)) & 0xFF);
                for (int d = 0; d < 256; ++d)
                    e[256 * k + d] = detail::over_channel(s, static_cast<float>(d), sa, da, oa);
            }
            e[768] = detail::over_alpha(oa);
        }
        return &store[static_cast<std::size_t>(slot[dest_alpha]) * entry];
    }
};

// ---- the caches ----

namespace detail {

// Allocating the array needs the full definition of OverTable, which this file holds.
CanvasCaches::CanvasCaches() : overs_(new OverTable[over_slots]) {}
CanvasCaches::~CanvasCaches() = default;

// Finds or builds the coverage of a shape's corner bands, g pixels deep. Returns null when there
// is no band or it is too deep to cache, and the caller then computes each pixel. The result stays
// valid until its slot is reused.
const CornerTable* CanvasCaches::corner_table(int w, int h, float r, int g) {
    if (g <= 0 || g > max_cached_band) return nullptr;
    std::uint32_t bits;
    // Comparing the bits of the radius makes the key exact, and even a NaN would match itself.
    std::memcpy(&bits, &r, 4);
    for (const CornerTable& t : corners_)
        if (t.g == g && t.w == w && t.h == h && t.r_bits == bits) return &t;
    // Slots are replaced in turn, without regard to how recently they were used. The vector of the
    // old table is resized, so its storage can be reused.
    CornerTable& t = corners_[next_corner_];
    next_corner_ = (next_corner_ + 1) % corner_slots;
    t.w = w;
    t.h = h;
    t.g = g;
    t.r_bits = bits;
    // Only the outer bands are stored, as everything between them has full coverage. A shape no
    // larger than two bands is stored whole.
    t.rows = h <= 2 * g ? h : 2 * g;
    t.cols = w <= 2 * g ? w : 2 * g;
    t.cov.resize(static_cast<std::size_t>(t.rows) * static_cast<std::size_t>(t.cols));
    for (int ri = 0; ri < t.rows; ++ri) {
        int oy = (h <= 2 * g || ri < g) ? ri : (h - g) + (ri - g);
        for (int ci = 0; ci < t.cols; ++ci) {
            // Maps a stored column back to a column of the shape. With w = 100 and g = 12 there
            // are 24 columns: 0 to 11 stand for themselves, 12 to 23 for 88 to 99.
            int ox = (w <= 2 * g || ci < g) ? ci : (w - g) + (ci - g);
            t.cov[static_cast<std::size_t>(ri) * static_cast<std::size_t>(t.cols) +
                  static_cast<std::size_t>(ci)] = corner_coverage(ox, oy, w, h, r);
        }
    }
    return &t;
}

// Returns the table for a colour, resetting the next slot in turn if none matches. The reference
// serves that colour only until the slot comes round again, so it should not be kept between
// draws.
OverTable& CanvasCaches::over_table(std::uint32_t colour) {
    for (int i = 0; i < over_slots; ++i)
        if (overs_[i].live && overs_[i].colour == colour) return overs_[i];
    OverTable& k = overs_[next_over_];
    next_over_ = (next_over_ + 1) % over_slots;
    k.reset(colour);
    return k;
}

CanvasCacheHolder::CanvasCacheHolder() noexcept = default;
// A copied canvas starts without caches and builds its own on demand, so two canvases never share
// one.
CanvasCacheHolder::CanvasCacheHolder(const CanvasCacheHolder&) noexcept {}
CanvasCacheHolder::CanvasCacheHolder(CanvasCacheHolder&& other) noexcept
    : caches_(std::move(other.caches_)) {}
// Keeps the caches it already has: entries depend only on their keys, so they remain right
// whatever pixels the canvas takes over.
CanvasCacheHolder& CanvasCacheHolder::operator=(const CanvasCacheHolder&) noexcept {
    return *this;
}
// The source is left without caches, which is valid because get() makes new ones.
CanvasCacheHolder& CanvasCacheHolder::operator=(CanvasCacheHolder&& other) noexcept {
    caches_ = std::move(other.caches_);
    return *this;
}
CanvasCacheHolder::~CanvasCacheHolder() = default;

CanvasCaches& CanvasCacheHolder::get() {
    if (!caches_) caches_ = std::make_unique<CanvasCaches>();
    return *caches_;
}

} // namespace detail

// ---- spans ----

// Full-coverage span of one row, already clipped.
void UiCanvas::blend_row(int x0, int x1, int y, std::uint32_t colour, detail::OverTable* table) {
    // Must come before at(), as an empty span may start beyond the canvas.
    if (x0 >= x1) return;
    std::uint8_t* p = at(x0, y);
    // The table carries its own colour and the argument is ignored here, so it must have been
    // obtained for this same colour.
    if (table) {
        table->blend_run(p, x1 - x0);
        return;
    }
#if defined(TESSALINE_CANVAS_AVX2)
    if ((colour >> 24) != 255 && (colour >> 24) != 0 && detail::have_avx2()) {
        int done = blend_opaque_span_avx2(p, x1 - x0, colour);
        // Continues after the opaque pixels already blended; what is left goes to blend_span
        // below.
        x0 += done;
        p += 4 * static_cast<std::size_t>(done);
        if (x0 >= x1) return;
    }
#endif
    if ((colour >> 24) == 255) {
        std::uint32_t word = detail::opaque_word(colour);
        for (int j = x0; j < x1; ++j, p += 4) detail::store_word(p, word);
        return;
    }
    if ((colour >> 24) == 0) return;
    // A null coverage pointer means full coverage; draw_text passes glyph rows there instead.
    detail::blend_span(p, x1 - x0, colour, nullptr);
}

void UiCanvas::fill_rect(int x, int y, int w, int h, std::uint32_t colour) {
    ++version_;
    int x0, x1, y0, y1;
    clip_span(x, w, width_, x0, x1);
    clip_span(y, h, height_, y0, y1);
    const unsigned ca = colour >> 24;
    // Worth its set-up (768 blends a destination alpha) only over a large area.
    const bool large = static_cast<std::int64_t>(x1 - x0) * (y1 - y0) >= 8192;
    // One lookup serves all rows. The limit of 8192 pixels is reached by 128 x 64, for example;
    // opaque and fully transparent colours need no table.
    if (ca > 0 && ca < 255 && large) {
        detail::OverTable& table = caches_.get().over_table(colour);
        for (int i = y0; i < y1; ++i) blend_row(x0, x1, i, colour, &table);
        return;
    }
    for (int i = y0; i < y1; ++i) blend_row(x0, x1, i, colour, nullptr);
}

void UiCanvas::fill_rounded_rect(int x, int y, int w, int h, float radius, std::uint32_t top,
                                 std::uint32_t bottom) {
    ++version_;
    if (w <= 0 || h <= 0) return;
    float r = std::clamp(radius, 0.0f, static_cast<float>(std::min(w, h)) * 0.5f);
    int x0, x1, y0, y1;
    clip_span(x, w, width_, x0, x1);
    clip_span(y, h, height_, y0, y1);
    const bool rounded = r > 0.0f;
    // Depth of the corner bands in whole pixels, rounded up so that no partly covered pixel falls
    // outside: a radius of 8 may curve over 10.8, giving 11.
    const std::int64_t g =
        rounded ? static_cast<std::int64_t>(
                      std::ceil(corner_radius(r, static_cast<float>(w), static_cast<float>(h))))
                : 0;
    const std::int64_t left = static_cast<std::int64_t>(x), right = left + w;
    const detail::CornerTable* table =
        rounded ? caches_.get().corner_table(w, h, r, static_cast<int>(g)) : nullptr;
    auto coverage = [&](std::int64_t j, std::int64_t row) {
        int ox = static_cast<int>(j - left), oy = static_cast<int>(row);
        return table ? table->at(ox, oy) : corner_coverage(ox, oy, w, h, r);
    };
    for (int i = y0; i < y1; ++i) {
        std::int64_t row = static_cast<std::int64_t>(i) - y;
        // Measured on the whole shape, not its visible part, so the gradient does not shift when
        // the shape is partly off the canvas. A single row takes the top colour.
        float t = h >= 2 ? static_cast<float>(row) / static_cast<float>(h - 1) : 0.0f;
        // One colour lerps to itself; skip the per-row rounding then.
        std::uint32_t colour = top == bottom ? top : lerp_color(top, bottom, t);
        // True in the top and bottom g rows: with h = 40 and g = 11, rows 0 to 10 and 29 to 39.
        // Rows between have straight sides and are filled in one go.
        if (rounded && (row < g || static_cast<std::int64_t>(y) + h - i <= g)) {
            std::int64_t left_end = std::min<std::int64_t>(x1, left + g);
            // Never before left_end, so that in a shape narrower than two bands no column is
            // blended twice.
            std::int64_t right_start = std::max(left_end, right - g);
            for (std::int64_t j = x0; j < left_end; ++j)
                blend_into(at(static_cast<int>(j), i), colour, coverage(j, row));
            if (left_end < right_start) {
                int a = static_cast<int>(std::max<std::int64_t>(left_end, 0));
                int b = static_cast<int>(std::min<std::int64_t>(right_start, x1));
                fill_rect(a, i, b - a, 1, colour);
            }
            for (std::int64_t j = std::max<std::int64_t>(right_start, x0); j < x1; ++j)
                blend_into(at(static_cast<int>(j), i), colour, coverage(j, row));
        } else {
            fill_rect(x0, i, x1 - x0, 1, colour);
        }
    }
}

// Draws a ring inside the given box: the coverage of the outer shape less that of the same shape
// inset by the thickness.
void UiCanvas::stroke_rounded_rect(int x, int y, int w, int h, float radius, float thickness,
                                   std::uint32_t colour) {
    ++version_;
    // A NaN thickness is treated as no thickness rather than rounded to an undefined width.
    if (w <= 0 || h <= 0 || !(thickness > 0.0f)) return;
    float r = std::clamp(radius, 0.0f, static_cast<float>(std::min(w, h)) * 0.5f);
    // Whole pixels and at least one: 0.4 becomes 1 and 2.5 becomes 3. The cap keeps the rounding
    // within the integer range.
    std::int64_t t = std::max<std::int64_t>(1, std::llround(std::min(thickness, 1.0e9f)));
    std::int64_t iw = static_cast<std::int64_t>(w) - 2 * t;
    std::int64_t ih = static_cast<std::int64_t>(h) - 2 * t;
    float inner_r = std::max(0.0f, r - static_cast<float>(t));
    int x0, x1, y0, y1;
    clip_span(x, w, width_, x0, x1);
    clip_span(y, h, height_, y0, y1);
    for (int i = y0; i < y1; ++i) {
        std::int64_t dy = static_cast<std::int64_t>(i) - y;
        for (int j = x0; j < x1; ++j) {
            std::int64_t dx = static_cast<std::int64_t>(j) - x;
            int outer = corner_coverage(static_cast<int>(dx), static_cast<int>(dy), w, h, r);
            if (outer == 0) continue;
            int inner = 0;
            // Without an interior the inner coverage stays 0 and the shape is filled solid, as
            // with w = 5 and t = 3, where iw is -1.
            if (iw > 0 && ih > 0 && t <= dx && dx < w - t && t <= dy && dy < h - t)
                inner = corner_coverage(static_cast<int>(dx - t), static_cast<int>(dy - t),
                                        static_cast<int>(iw), static_cast<int>(ih), inner_r);
            // The minimum stops the difference from going negative where the inner coverage
            // exceeds the outer. Outer 255 with inner 100 leaves 155.
            int c = outer - std::min(outer, inner);
            if (c > 0) blend_pixel(j, i, colour, static_cast<std::uint8_t>(c));
        }
    }
}

void UiCanvas::fill_circle(float cx, float cy, float radius, std::uint32_t colour) {
    ++version_;
    // The extra pixel on each side leaves room for the soft edge, which reaches half a pixel past
    // the radius.
    int xa = clamp_to_int(std::floor(cx - radius - 1.0f), 0, width_);
    int xb = clamp_to_int(std::ceil(cx + radius + 1.0f), 0, width_);
    int ya = clamp_to_int(std::floor(cy - radius - 1.0f), 0, height_);
    int yb = clamp_to_int(std::ceil(cy + radius + 1.0f), 0, height_);
    for (int i = ya; i < yb; ++i) {
        float dy = static_cast<float>(i) + 0.5f - cy;
        for (int j = xa; j < xb; ++j) {
            float dx = static_cast<float>(j) + 0.5f - cx;
            // A pixel whose centre lies exactly on the circle gets 0.5, falling to 0 half a pixel
            // further out.
            float c = std::clamp(radius - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f);
            if (c > 0.0f)
                blend_into(at(j, i), colour,
                           static_cast<unsigned>(detail::round_nonneg(c * 255.0f)));
        }
    }
}

// Overwrites whole rows with opaque colour; the alphas of top and bottom are ignored. Unlike
// fill_rounded_rect, it spreads the colours over the visible rows only: from -50 to 100, row 0
// already has the top colour. Channels are truncated, so halfway from 0 to 255 gives 127.
void UiCanvas::fill_vertical_gradient(int y0, int y1, std::uint32_t top, std::uint32_t bottom) {
    int a = std::max(y0, 0), b = std::min(y1, height_);
    int n = b - a;
    for (int i = a; i < b; ++i) {
        float t = n >= 2 ? static_cast<float>(i - a) / static_cast<float>(n - 1) : 0.0f;
        std::uint8_t px[4];
        for (int k = 0; k < 3; ++k) {
            float ct = static_cast<float>(channel(top, k));
            float cb = static_cast<float>(channel(bottom, k));
            px[k] = static_cast<std::uint8_t>(static_cast<int>(ct + (cb - ct) * t));
        }
        px[3] = 255;
        std::uint32_t word;
        std::memcpy(&word, px, 4);
        std::uint8_t* p = at(0, i);
        for (int j = 0; j < width_; ++j, p += 4) detail::store_word(p, word);
    }
    ++version_;
}

// Fills a closed polygon given as x, y pairs, the last point joining the first. Each row is
// sampled along its centre line and filled between pairs of crossings, the even-odd rule. Edges
// are therefore softened horizontally but not vertically.
void UiCanvas::fill_polygon(const float* points, int count, std::uint32_t colour) {
    if (!points || count < 3) return;
    float min_y = points[1], max_y = points[1];
    for (int k = 1; k < count; ++k) {
        float py = points[2 * k + 1];
        if (py < min_y) min_y = py;
        if (py > max_y) max_y = py;
    }
    const int row_a = clamp_to_int(std::floor(min_y), 0, height_);
    // The lower limit of -1 makes the row loop empty for a polygon above the canvas.
    const int row_b = clamp_to_int(std::ceil(max_y), -1, height_ - 1);
    const bool opaque = (colour >> 24) == 255;
    const int sr = static_cast<int>(colour & 0xFF), sg = static_cast<int>((colour >> 8) & 0xFF),
              sb = static_cast<int>((colour >> 16) & 0xFF);
    constexpr int max_crossings = 16;
    float xs[max_crossings];
    for (int row = row_a; row <= row_b; ++row) {
        float sy = static_cast<float>(row) + 0.5f;
        int n = 0;
        // Edges past the sixteenth crossing of a row are not looked at, which keeps xs within
        // bounds and allows at most eight spans.
        for (int k = 0; k < count && n < max_crossings; ++k) {
            int k2 = (k + 1) % count;
            float xa = points[2 * k], ya = points[2 * k + 1];
            float xb = points[2 * k2], yb = points[2 * k2 + 1];
            // The half-open test counts a vertex lying on the centre line once for an edge passing
            // through it, and passes over horizontal edges, so yb - ya is never zero. The edge
            // from (0, 0) to (10, 10) crosses 2.5 at x = 2.5.
            if ((ya <= sy) != (yb <= sy)) xs[n++] = xa + (xb - xa) * (sy - ya) / (yb - ya);
        }
        // Insertion sort: at most 16 values, and safe with NaN crossings.
        for (int a = 1; a < n; ++a) {
            float v = xs[a];
            int b = a - 1;
            while (b >= 0 && xs[b] > v) {
                xs[b + 1] = xs[b];
                --b;
            }
            xs[b + 1] = v;
        }
        for (int s = 0; s + 1 < n; s += 2) {
            float a = xs[s], b = xs[s + 1];
            int m0 = clamp_to_int(std::floor(a), 0, width_);
            int m1 = clamp_to_int(std::floor(b), -1, width_ - 1);
            for (int m = m0; m <= m1; ++m) {
                float fm = static_cast<float>(m);
                // The width of the pixel inside the span: from 2.25 to 5.5, pixel 2 gets 0.75,
                // pixels 3 and 4 get 1, pixel 5 gets 0.5.
                float cov = std::min(b, fm + 1.0f) - std::max(a, fm);
                // Written as a negation so that NaN is skipped too.
                if (!(cov > 0.0f)) continue;
                std::uint8_t* p = at(m, row);
                float c1 = std::min(1.0f, cov);
                if (opaque && p[3] == 255) {
                    int q = static_cast<int>(c1 * 256.0f);
                    // Near-full coverage is copied outright, because the shift by 8 would fall
                    // short: with q = 255, 255 over 0 would give 254.
                    if (q >= 255) {
                        p[0] = static_cast<std::uint8_t>(sr);
                        p[1] = static_cast<std::uint8_t>(sg);
                        p[2] = static_cast<std::uint8_t>(sb);
                    } else {
                        p[0] = static_cast<std::uint8_t>(p[0] + (((sr - p[0]) * q) >> 8));
                        p[1] = static_cast<std::uint8_t>(p[1] + (((sg - p[1]) * q) >> 8));
                        p[2] = static_cast<std::uint8_t>(p[2] + (((sb - p[2]) * q) >> 8));
                    }
                } else {
                    blend_into(p, colour, static_cast<unsigned>(c1 * 255.0f));
                }
            }
        }
    }
    ++version_;
}

// Moves the colour channels towards the given colour, most at the centre and fading to nothing at
// the radius. Destination alpha is kept and the colour's own alpha is ignored, so a glow does not
// show by itself on transparent pixels.
void UiCanvas::glow(float cx, float cy, float radius, std::uint32_t colour, float strength) {
    if (radius < 1.0f) return;
    int xa = clamp_to_int(std::trunc(cx - radius), 0, width_);
    int xb = clamp_to_int(std::trunc(cx + radius) + 1.0f, 0, width_);
    int ya = clamp_to_int(std::trunc(cy - radius), 0, height_);
    int yb = clamp_to_int(std::trunc(cy + radius) + 1.0f, 0, height_);
    float k = 1.0f / (radius * radius);
    float src[3] = {static_cast<float>(channel(colour, 0)), static_cast<float>(channel(colour, 1)),
                    static_cast<float>(channel(colour, 2))};
    for (int i = ya; i < yb; ++i) {
        float dy = static_cast<float>(i) + 0.5f - cy;
        for (int j = xa; j < xb; ++j) {
            float dx = static_cast<float>(j) + 0.5f - cx;
            float g = 1.0f - (dx * dx + dy * dy) * k;
            if (!(g > 0.0f)) continue;
            // Squaring g softens the outer edge: at half the radius g is 0.75, so s is 0.5625
            // times the strength.
            float s = g * g * strength;
            std::uint8_t* p = at(j, i);
            for (int c = 0; c < 3; ++c) {
                float v = static_cast<float>(p[c]) * (1.0f - s) + src[c] * s;
                // A strength outside 0..1 would overshoot the byte range.
                p[c] = static_cast<std::uint8_t>(clamp_to_int(v, 0, 255));
            }
        }
    }
    ++version_;
}

// y is the top of the line, from which the ascent leads to the baseline. Returns the pen position
// after the last glyph, so a further piece of text can follow on.
float UiCanvas::draw_text(const Font& font, std::string_view text, float x, float y, float size,
                          std::uint32_t colour) {
    ++version_;
    const float ascent = font.ascent(size);
    const float base = y + ascent;
    // Pens this far out place every glyph off the canvas; skipping them keeps the
    // integer pixel arithmetic in range.
    constexpr float far = 1.0e9f;
    // 0 stands for no previous character, so the first glyph gets no kerning.
    std::uint32_t prev = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        std::uint32_t cp = utf8_decode(text, index);
        if (prev != 0) x += font.kerning(prev, cp, size);
        const Glyph& g = font.glyph(cp, size);
        if (g.width > 0 && std::fabs(x) < far && std::fabs(base) < far) {
            // Only the drawing position is rounded; x keeps its fraction, so rounding errors do
            // not add up along the line.
            std::int64_t gx = static_cast<std::int64_t>(std::lround(x)) + g.x_offset;
            std::int64_t gy = static_cast<std::int64_t>(std::lround(base)) + g.y_offset;
            // Visible columns and rows, counted within the glyph: one 10 wide at gx = -3 starts at
            // column 3.
            std::int64_t c0 = std::max<std::int64_t>(0, -gx);
            std::int64_t c1 = std::min<std::int64_t>(g.width, width_ - gx);
            std::int64_t r0 = std::max<std::int64_t>(0, -gy);
            std::int64_t r1 = std::min<std::int64_t>(g.height, height_ - gy);
            // With no visible column the rows are emptied too, so no address outside the canvas is
            // formed.
            if (c0 >= c1) r1 = r0;
            const int n = static_cast<int>(c1 - c0);
            for (std::int64_t r = r0; r < r1; ++r) {
                const std::uint8_t* src = g.bitmap.data() + r * g.width + c0;
                std::uint8_t* dst = at(static_cast<int>(gx + c0), static_cast<int>(gy + r));
                detail::blend_span(dst, n, colour, src);
            }
        }
        // Also reached for glyphs without pixels or off the canvas, which still move the pen.
        x += g.advance;
        prev = cp;
    }
    return x;
}

float UiCanvas::draw_text_shadowed(const Font& font, std::string_view text, float x, float y,
                                   float size, std::uint32_t colour) {
    // The shadow is black, as the shift leaves the colour bytes zero, with three quarters of the
    // text's alpha: 255 gives 191. It must be drawn first to lie under the text, and its offset
    // pen position is dropped.
    auto alpha = static_cast<std::uint32_t>(static_cast<float>(colour >> 24) * 0.75f);
    draw_text(font, text, x + 1.0f, y + 1.0f, size, alpha << 24);
    return draw_text(font, text, x, y, size, colour);
}

} // namespace tessaline::render
