/*
 * Draws on UiCanvas objects, most of them small, and checks the result against a picture worked
 * out another way: a coverage map computed from geometry, a blend written out by hand, simpler
 * calls such as blend_pixel, or fixed pixel values. Helpers in the unnamed namespaces build the
 * starting canvases and the references, and same_picture or pixel does the comparing. A second
 * thread through the tests is the canvas's version counter, read before and after a call to see
 * whether the call counted as a change. Each test builds its own canvases; the cached font is what
 * the text tests share.
 */
#include "tessaline/render/ui_canvas.h"

#include "canvas_test_util.h"
#include "tessaline/render/font.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace tessaline::render;
using namespace canvas_test;

namespace {

// Colours are packed with alpha in the top byte, then blue, green and red in the lowest byte, so
// 0xFF0000FF is opaque red and 0xFFFF0000 opaque blue. White and black look the same in either
// channel order, so they cannot reveal a mix-up of red and blue.
constexpr std::uint32_t white = 0xFFFFFFFF;
constexpr std::uint32_t black = 0xFF000000;

// The static is set on the first call, and later calls hand back the same pointer, so the font is
// read from disk once per process. Whatever the first load gave is kept; there is no second
// attempt.
std::shared_ptr<Font> inter() {
    static std::shared_ptr<Font> font =
        Font::load_file(std::string(TESSALINE_INTER_DIR) + "/Inter-Regular.ttf");
    return font;
}

// White drawn over opaque black leaves the coverage in every channel, so an expected
// picture is just a coverage map.
Picture coverage_picture(int w, int h, const std::function<double(int, int)>& coverage) {
    Picture p(w, h, black);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The clamp lets callers return a raw edge distance such as 10 - d + 0.5, which runs
            // far below 0 and above 1. Rounding is to nearest with halves upward: coverage 0.5
            // gives 127.5 and so 128.
            auto c =
                static_cast<std::uint8_t>(std::lround(std::clamp(coverage(x, y), 0.0, 1.0) * 255));
            p.set(x, y, {c, c, c, 255});
        }
    return p;
}

// A new canvas holds only zero bytes, so the fill is what makes the destination opaque and selects
// the integer blend. The fill also advances the version, which is why tests read the version after
// calling this helper.
UiCanvas opaque_canvas(int w, int h, std::uint32_t colour = black) {
    UiCanvas c(w, h);
    c.fill(colour);
    return c;
}

} // namespace

TEST(UiCanvas, ConstructionAndResize) {
    UiCanvas empty;
    EXPECT_EQ(empty.width(), 0);
    EXPECT_EQ(empty.version(), 0u);
    EXPECT_TRUE(empty.pixels().empty());

    UiCanvas card(904, 515);
    EXPECT_EQ(card.width(), 904);
    EXPECT_EQ(card.height(), 515);
    // Constructing with a size already counts as one change, while the default canvas above starts
    // at version 0.
    EXPECT_EQ(card.version(), 1u);
    ASSERT_EQ(card.pixels().size(), 904u * 515u * 4u);
    EXPECT_TRUE(
        std::all_of(card.pixels().begin(), card.pixels().end(), [](auto b) { return b == 0; }));

    // Width and height are each clamped to 0..16384 on their own: -5 becomes 0 and 20000 becomes
    // 16384 in the same call. A zero height does not reset the width, so 7 x 0 keeps width 7 with
    // an empty pixel buffer.
    struct Case {
        int w, h, want_w, want_h;
    };
    for (const Case& c : {Case{-5, 20000, 0, 16384}, Case{16385, 3, 16384, 3}, Case{7, 0, 7, 0},
                          Case{INT_MIN, INT_MAX, 0, 16384}}) {
        UiCanvas canvas;
        canvas.resize(c.w, c.h);
        EXPECT_EQ(canvas.width(), c.want_w);
        EXPECT_EQ(canvas.height(), c.want_h);
        EXPECT_EQ(canvas.pixels().size(), std::size_t(c.want_w) * c.want_h * 4);
    }

    // Resizing keeps nothing, even at the same size.
    UiCanvas c = opaque_canvas(3, 2, 0xFF123456);
    std::uint64_t v = c.version();
    c.resize(3, 2);
    EXPECT_GT(c.version(), v);
    EXPECT_EQ(pixel(c, 2, 1), Rgba{});
}

TEST(UiCanvas, FillStoresTheValueAndClearZeroes) {
    UiCanvas c(2, 2);
    c.fill(0x00A0B0C0); // alpha 0 stored as it is
    EXPECT_EQ(pixel(c, 1, 1), (Rgba{0xC0, 0xB0, 0xA0, 0}));
    c.clear();
    EXPECT_EQ(pixel(c, 0, 0), Rgba{});
}

TEST(UiCanvas, SupportFunctions) {
    // All four channels are interpolated, alpha included, and rounded to nearest. Halfway between
    // black and white is 127.5, expected as 0x80 in both directions, so swapping the ends changes
    // nothing; a quarter of 255 is 63.75, giving 0x40 in both red and alpha.
    struct Lerp {
        std::uint32_t a, b;
        float t;
        std::uint32_t want;
    };
    for (const Lerp& l :
         {Lerp{black, white, 0.5f, 0xFF808080}, Lerp{white, black, 0.5f, 0xFF808080},
          Lerp{0x00000000, 0xFF0000FF, 0.25f, 0x40000040},
          Lerp{0x10203040, 0x10203040, 0.7f, 0x10203040},
          Lerp{0xFF000000, 0xFF0000FF, 1.0f, 0xFF0000FF}}) {
        EXPECT_EQ(lerp_color(l.a, l.b, l.t), l.want) << std::hex << l.a << " " << l.b;
    }
    // A radius is a pill when it comes within a small tolerance of half the shorter side: with 100
    // x 40 that half is 20, so 19.995 passes and 19.98 does not. A pill keeps its radius. Other
    // radii grow by 1.35 and are capped at that half: 10 gives 13.5, 19.98 would give 26.97 and
    // stops at 20, and 4 on a 10 x 10 box would give 5.4 and stops at 5.
    struct Radius {
        float r, w, h;
        bool pill;
        float radius;
    };
    for (const Radius& c :
         {Radius{10, 100, 40, false, 13.5f}, Radius{19.995f, 100, 40, true, 19.995f},
          Radius{19.98f, 100, 40, false, 20.0f}, Radius{0, 100, 40, false, 0},
          Radius{5, 10, 10, true, 5}, Radius{4, 10, 10, false, 5}}) {
        SCOPED_TRACE(c.r);
        EXPECT_EQ(is_pill(c.r, c.w, c.h), c.pill);
        EXPECT_FLOAT_EQ(corner_radius(c.r, c.w, c.h), c.radius);
    }
}

TEST(UiCanvas, BlendRounding) {
    // Coverage first scales the colour's alpha, then the scaled alpha mixes the channels. For
    // 0x03FFFFFF at coverage 128 the first step is (3 * 128 + 127) / 255 = 2, where plain
    // truncation would give 1. For white at coverage 128 over 100, the second step is (255 * 128 +
    // 100 * 127 + 127) / 255 = 178.
    struct Case {
        Rgba dest;
        std::uint32_t colour;
        std::uint8_t coverage;
        Rgba want;
    };
    const Case cases[] = {
        // Opaque results are stored.
        {{10, 20, 30, 255}, 0xFF0000FF, 255, {255, 0, 0, 255}},
        {{10, 20, 30, 7}, 0xFF0000FF, 255, {255, 0, 0, 255}},
        // Nothing to add.
        {{10, 20, 30, 255}, 0xFF0000FF, 0, {10, 20, 30, 255}},
        {{10, 20, 30, 255}, 0x000000FF, 255, {10, 20, 30, 255}},
        // Integer blend over an opaque destination, +127 rounding at both steps.
        {{0, 0, 255, 255}, 0x800000FF, 255, {128, 0, 127, 255}},
        {{0, 0, 0, 255}, white, 1, {1, 1, 1, 255}},
        {{100, 100, 100, 255}, white, 128, {178, 178, 178, 255}},
        {{0, 0, 0, 255}, 0x03FFFFFF, 128, {2, 2, 2, 255}},
        // Translucent destinations: straight-alpha "over" in floats.
        {{0, 0, 0, 0}, 0x80336699, 255, {153, 102, 51, 128}},
        {{0, 0, 255, 128}, 0x800000FF, 255, {170, 0, 85, 192}},
        {{0, 0, 0, 0}, white, 200, {255, 255, 255, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.colour << " cov " << std::dec << int(c.coverage));
        UiCanvas canvas(1, 1);
        // Packs the wanted destination into the colour layout. It has to go in through fill, which
        // stores the value untouched; a blend could not set up a pixel with an arbitrary alpha
        // over whatever was there.
        canvas.fill(std::uint32_t(c.dest.r) | std::uint32_t(c.dest.g) << 8 |
                    std::uint32_t(c.dest.b) << 16 | std::uint32_t(c.dest.a) << 24);
        std::uint64_t v = canvas.version();
        canvas.blend_pixel(0, 0, c.colour, c.coverage);
        EXPECT_EQ(pixel(canvas, 0, 0), c.want);
        EXPECT_EQ(canvas.version(), v); // the blend alone does not count
    }
    UiCanvas canvas = opaque_canvas(2, 2);
    // Four points lie one step past each edge of the 2 x 2 canvas, so a bounds test that lets x ==
    // width or y == height through would fail here. The last pair takes both coordinates to the
    // ends of the int range.
    for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {2, 0}, {0, 2}, {INT_MIN, INT_MAX}})
        canvas.blend_pixel(x, y, white, 255);
    EXPECT_TRUE(same_picture("blend_outside", canvas, Picture(2, 2, black)));
}

TEST(UiCanvas, FillRect) {
    // Opaque over translucent pixels leaves alpha 255; translucent over transparent keeps its
    // alpha.
    UiCanvas c(4, 1);
    c.fill(0x40102030);
    c.fill_rect(0, 0, 2, 1, 0xFF0000FF);
    // Alpha 0 means nothing to add, not erase: these two pixels must keep the 0x40102030 they were
    // filled with.
    c.fill_rect(2, 0, 2, 1, 0x00000000);
    EXPECT_EQ(pixel(c, 1, 0), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixel(c, 2, 0), (Rgba{0x30, 0x20, 0x10, 0x40}));
    // A translucent colour over a wide opaque area: the integer blend everywhere, also in
    // the tail that does not fill a group of pixels.
    for (int w : {1, 5, 8, 37}) {
        // The rectangle starts at column 1 and ends at column 37 at the latest, so there are
        // untouched columns on both sides. A group of pixels written past the end of a row would
        // show up there as a changed blue pixel.
        UiCanvas o = opaque_canvas(40, 2, 0xFFFF0000);
        o.fill_rect(1, 0, w, 2, 0x800000FF);
        Picture want(40, 2, 0xFFFF0000);
        for (int y = 0; y < 2; ++y)
            for (int x = 1; x <= w; ++x) want.set(x, y, {128, 0, 127, 255});
        EXPECT_TRUE(same_picture("fill_rect_translucent", o, want)) << w;
    }
    // The canvas starts transparent, so the destination has no weight in the mix and dividing by
    // the resulting alpha gives the source channels back unchanged.
    UiCanvas t(1, 1);
    t.fill_rect(0, 0, 1, 1, 0x6633CC99);
    EXPECT_EQ(pixel(t, 0, 0), (Rgba{0x99, 0xCC, 0x33, 0x66}));

    // Over pixels of every alpha, large and small rectangles agree with blending pixel by pixel.
    for (int w : {7, 128}) {
        // Over a transparent pixel a full-coverage blend stores the colour as it is.
        UiCanvas want(w, 96);
        // The alpha is the pixel's running index modulo 256, so both widths go through every
        // alpha: 7 x 96 is 672 pixels, and at width 128 two rows are enough. Where the alpha comes
        // out as 0 the blend adds nothing and the pixel stays all zero.
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < w; ++x)
                want.blend_pixel(x, y,
                                 std::uint32_t((x * 37 + y * 11) & 0xFF) |
                                     std::uint32_t((x * 5 + y * 3) & 0xFF) << 8 | 0x400000u |
                                     std::uint32_t((x + w * y) & 0xFF) << 24,
                                 255);
        for (std::uint32_t colour : {0x80FF7D00u, 0x01FFFFFFu, 0xFE102030u}) {
            // Both canvases start from the same background, one getting a single rectangle call
            // and the other one blend per pixel. Any shortcut fill_rect takes for speed must
            // therefore give the same bytes as the plain blend.
            UiCanvas got = want;
            got.fill_rect(0, 0, w, 96, colour);
            UiCanvas ref = want;
            for (int y = 0; y < 96; ++y)
                for (int x = 0; x < w; ++x) ref.blend_pixel(x, y, colour, 255);
            EXPECT_TRUE(same_picture("fill_rect_over_alphas", got, Picture(ref)))
                << std::hex << colour;
        }
    }

    // Rectangles at and beyond every edge, including ones whose far edge overflows an int.
    struct Case {
        int x, y, w, h;
    };
    // {8, 0, 3, 3} starts exactly on the right edge and {-4, 0, 4, 4} ends exactly on the left
    // one, so neither touches a pixel. {2, 2, INT_MAX, 1} must fill row 2 from column 2 to the
    // edge although its far side does not fit an int, and {INT_MIN, 3, INT_MAX, 1} ends at -1 and
    // draws nothing. Zero and negative widths are empty.
    const Case cases[] = {{-3, 1, 5, 2},
                          {4, -2, 3, 4},
                          {6, 2, 10, 1},
                          {1, 4, 2, 10},
                          {-5, -5, 30, 30},
                          {8, 0, 3, 3},
                          {0, 6, 3, 3},
                          {-4, 0, 4, 4},
                          {2, 1, 0, 3},
                          {2, 1, -3, 3},
                          {2, 2, INT_MAX, 1},
                          {1, INT_MAX - 3, 2, 100},
                          {INT_MAX - 1, 0, 50, 2},
                          {INT_MIN, 3, INT_MAX, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.x << "," << k.y << " " << k.w << "x" << k.h);
        UiCanvas canvas = opaque_canvas(8, 6);
        std::uint64_t v = canvas.version();
        canvas.fill_rect(k.x, k.y, k.w, k.h, white);
        EXPECT_GT(canvas.version(), v);
        Picture want(8, 6, black);
        // The reference does its sums in long long because k.x + k.w, for example 2 + INT_MAX,
        // would overflow an int and spoil the expected picture itself.
        for (long long y = 0; y < 6; ++y)
            for (long long x = 0; x < 8; ++x)
                if (x >= k.x && x < (long long)k.x + k.w && y >= k.y && y < (long long)k.y + k.h)
                    want.set(int(x), int(y), {255, 255, 255, 255});
        EXPECT_TRUE(same_picture("fill_rect", canvas, want));
    }
}

namespace {

// One blend written out from its rules: integer steps over an opaque pixel, the
// straight-alpha "over" in floats over a translucent one.
Rgba blend_formula(Rgba d, std::uint32_t colour, int coverage) {
    const int ca = int(colour >> 24);
    // Adding 127 before dividing rounds to nearest. With colour alpha 1, coverage 127 gives 254 /
    // 255 = 0 and the pixel is left alone by the next line, while coverage 128 gives 1 and goes on
    // to blend.
    const int a = (ca * coverage + 127) / 255;
    if (a <= 0) return d;
    const int s[3] = {int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF)};
    // The pointers reach into d, which is a copy of the caller's pixel, so the loops below can
    // change the three colour channels in place while alpha is dealt with separately.
    std::uint8_t* dc[3] = {&d.r, &d.g, &d.b};
    // Only alpha 255 at coverage 255 gets here: 255 * 254 + 127 divided by 255 is still 254. The
    // old pixel is replaced whole, and a destination with alpha 7 becomes fully opaque.
    if (a == 255) return {std::uint8_t(s[0]), std::uint8_t(s[1]), std::uint8_t(s[2]), 255};
    if (d.a == 255) {
        for (int k = 0; k < 3; ++k)
            *dc[k] = std::uint8_t((s[k] * a + *dc[k] * (255 - a) + 127) / 255);
        return d;
    }
    // The float path starts again from the unrounded alpha and coverage instead of using a, so the
    // rounding of the integer step does not carry over into the result. What a still decides is
    // whether the blend happens at all.
    const float sa = (float(ca) / 255.0f) * (float(coverage) / 255.0f);
    if (sa <= 0.0f) return d;
    const float da = float(d.a) / 255.0f;
    const float oa = sa + da * (1.0f - sa);
    for (int k = 0; k < 3; ++k) {
        // Each colour is weighted by its own alpha and divided by the combined alpha, because
        // stored channels are not premultiplied. Half-transparent red over half-transparent blue,
        // both with alpha 128, has oa = 0.752, so red is 255 * 0.502 / 0.752 = 170, blue comes to
        // 85 and alpha to 192. oa cannot be 0 here, since sa is above 0.
        const float v = (float(s[k]) * sa + float(*dc[k]) * da * (1.0f - sa)) / oa;
        *dc[k] = std::uint8_t(std::lround(std::clamp(v, 0.0f, 255.0f)));
    }
    d.a = std::uint8_t(std::lround(std::clamp(oa, 0.0f, 1.0f) * 255.0f));
    return d;
}

// Rows of three kinds: every pixel its own (each row holds every alpha once), runs of
// equal pixels of random length, and pixels whose alpha is 0, 255 or anything at random.
// The transparent pixels hold `clear`; a full-coverage blend over them stores a colour as
// it is.
UiCanvas mixed_alpha_canvas(int w, int h, std::uint32_t clear, std::mt19937& rng) {
    UiCanvas c(w, h);
    // `clear` needs alpha 0. With any other alpha the blends below would mix with it instead of
    // storing their colour, and the chosen alphas would not reach the canvas.
    c.fill(clear);
    auto byte = [&] { return std::uint32_t(rng() & 0xFF); };
    // A quarter of the picks are fully transparent, a quarter fully opaque and the other half any
    // byte, so the special destinations turn up far more often than an even spread would give.
    auto some_alpha = [&] {
        const unsigned pick = rng() % 4;
        return pick == 0 ? 0u : pick == 1 ? 255u : byte();
    };
    // The loop over x has no step of its own: the inner loop at the bottom advances x by the
    // length of the run. run is at least 1, so every pass moves forward, and a run that reaches
    // the end of the row is cut there rather than carried into the next one.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w;) {
            std::uint32_t colour = byte() | byte() << 8 | byte() << 16;
            int run = 1;
            if (y % 3 == 0) {
                // The 37 * y term starts each such row at a different alpha, so a given alpha
                // falls in different columns from row to row. Holding every alpha once depends on
                // a width of 256.
                colour |= std::uint32_t((x + 37 * y) & 0xFF) << 24;
            } else if (y % 3 == 1) {
                colour |= some_alpha() << 24;
                run = 1 + int(rng() % 19);
            } else {
                colour |= some_alpha() << 24;
            }
            for (; run > 0 && x < w; --run, ++x) c.blend_pixel(x, y, colour, 255);
        }
    return c;
}

} // namespace

TEST(UiCanvas, TranslucentFillMatchesTheFormula) {
    // Every colour alpha over every destination alpha, full coverage, over transparent pixels
    // that are all zero and ones that hold a colour. The rectangles end at each offset within
    // a group of pixels, and all but the last are large enough for the tabled blend.
    std::mt19937 rng(12);
    const int w = 256, h = 40;
    // The second base hides a colour under its transparent pixels. With destination alpha 0 that
    // colour has no weight, so it must not tint the result, but it must survive where the fill has
    // alpha 0.
    const UiCanvas bases[] = {mixed_alpha_canvas(w, h, 0, rng),
                              mixed_alpha_canvas(w, h, 0x00336699, rng)};
    struct Box {
        int x, y, w, h;
    };
    const Box boxes[] = {
        {0, 0, 256, 40}, {3, 1, 250, 39}, {5, 0, 205, 40}, {1, 0, 211, 39}, {2, 3, 101, 30}};
    // Starts from a fresh copy of the base for each colour, so results do not build up from one
    // check to the next. The boxes lie inside the 256 x 40 canvas, which lets the reference loops
    // run without clipping.
    auto check = [&](std::uint32_t colour, const Box& b, const UiCanvas& base) {
        UiCanvas got = base;
        got.fill_rect(b.x, b.y, b.w, b.h, colour);
        Picture want(base);
        for (int y = b.y; y < b.y + b.h; ++y)
            for (int x = b.x; x < b.x + b.w; ++x)
                want.set(x, y, blend_formula(want.get(x, y), colour, 255));
        return same_picture("translucent_fill", got, want);
    };
    // The alpha also picks the box, so each of the five boxes gets about 51 different alphas. The
    // two ends are included: alpha 0 must leave the box as it was, and alpha 255 must overwrite
    // it.
    for (std::uint32_t alpha = 0; alpha < 256; ++alpha) {
        const std::uint32_t colour = (rng() & 0xFFFFFFu) | alpha << 24;
        for (const UiCanvas& base : bases)
            EXPECT_TRUE(check(colour, boxes[alpha % 5], base)) << std::hex << colour;
    }
    // Colours that come back after others, some after their tables were dropped.
    const std::uint32_t colours[] = {0x80FF7D00u, 0x40102030u, 0xC0FFFFFFu,
                                     0x01000000u, 0xFE00FF00u, 0x7F7F7F7Fu};
    // All six colours are used in each round, so a colour returns only after five others have been
    // drawn. The box and the base change with the round as well, so a returning colour meets other
    // pixels than before.
    for (int round = 0; round < 3; ++round)
        for (std::uint32_t colour : colours)
            EXPECT_TRUE(check(colour, boxes[round], bases[round % 2]))
                << std::hex << colour << " round " << round;
}

TEST(UiCanvas, OverlappingOverlaysMatchTheFormula) {
    // Translucent rectangles piled on a cleared canvas, colours coming back after others (so
    // that results are blended again, by the same colour and by others), each step against
    // the formula.
    const std::uint32_t palette[] = {0x80FF7D00u, 0x80FF7D00u, 0x40102030u, 0xC0FFFFFFu,
                                     0x80FF7D00u, 0x02000000u, 0xFE00FF00u, 0x7F7F7F7Fu};
    UiCanvas got(300, 120);
    Picture want(300, 120);
    for (int k = 0; k < 24; ++k) {
        const std::uint32_t colour = palette[k % 8];
        // Position and width step by different amounts so that the overlaps keep changing. Every
        // rectangle stays inside the 300 x 120 canvas, the furthest right edge being 163 + 128 =
        // 291 at step 9, so the reference loops need no clipping.
        const int x = (k * 37) % 170, y = (k * 13) % 56, w = 128 + k % 9, h = 64;
        got.fill_rect(x, y, w, h, colour);
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i)
                want.set(i, j, blend_formula(want.get(i, j), colour, 255));
        // Stops at the first step that differs. Later steps blend over earlier results, so each of
        // them would fail too and bury the step that went wrong.
        ASSERT_TRUE(same_picture("overlays", got, want)) << "step " << k;
    }
}

TEST(UiCanvas, CopiesAndMovesDrawLikeTheOriginal) {
    // The overlay tables, corner tables and sample grids a canvas remembers belong to it:
    // a copy, an assigned canvas and a moved-to canvas go on drawing exactly like one that
    // never changed hands.
    std::vector<std::uint8_t> icon(16 * 16 * 4);
    for (std::size_t i = 0; i < icon.size(); ++i)
        icon[i] = static_cast<std::uint8_t>(i % 4 == 3 ? (i * 7) % 256 : i * 13);
    // k changes the first overlay's red byte, moves the rounded shapes and shifts the image. Later
    // rounds thus mix what the canvas already remembers with colours and places it has not met,
    // and the third shape also takes two colours.
    auto draw = [&](UiCanvas& c, int k) {
        c.fill_rect(0, 0, 200, 100, 0x80FF7D00u + static_cast<std::uint32_t>(k));
        c.fill_rounded_rect(10 + k, 10, 120, 40, 8.0f, 0xC0204060u);
        c.fill_rounded_rect(20, 50 - k, 60, 30, 30.0f, 0xFF10E010u, 0x80FFFFFFu);
        c.draw_image(icon.data(), 16, 16, 150.0f + k, 20.0f, 8.0f, 8.0f);
    };
    UiCanvas reference(200, 100), first(200, 100);
    for (int k = 0; k < 3; ++k) {
        draw(reference, k);
        draw(first, k);
    }
    UiCanvas copied = first;
    // This canvas has another size and has already drawn a round of its own, so the assignment has
    // to replace existing contents and remembered state, not just fill an empty object.
    UiCanvas assigned(10, 10);
    draw(assigned, 5);
    assigned = first;
    UiCanvas moved = std::move(first);
    // The copies were taken after three rounds, when the source already had something to remember.
    // All four canvases now draw in turn within a round, so state wrongly shared between them
    // would have a chance to show. `first` is left alone after the move.
    for (int k = 3; k < 6; ++k) {
        draw(reference, k);
        for (UiCanvas* c : {&copied, &assigned, &moved}) draw(*c, k);
    }
    EXPECT_EQ(copied.pixels(), reference.pixels());
    EXPECT_EQ(assigned.pixels(), reference.pixels());
    EXPECT_EQ(moved.pixels(), reference.pixels());
}

TEST(UiCanvas, RoundedRectPillEnds) {
    // 50 x 20 with radius 10: semicircular ends around a straight middle.
    UiCanvas c = opaque_canvas(60, 30);
    // Half the shorter side is 10, equal to the radius, so this takes the pill path and the radius
    // is not enlarged by 1.35.
    c.fill_rounded_rect(5, 5, 50, 20, 10.0f, white);
    // Works from pixel centres relative to the shape's own corner. In the middle the clamp leaves
    // only the vertical distance, so the top row gives 10 - 9.5 + 0.5 = 1, solid; at the corner
    // pixel d is about 13.4 and the coverage falls below 0. The 0.5 puts half coverage exactly on
    // the outline.
    Picture want = coverage_picture(60, 30, [](int x, int y) {
        double px = x + 0.5 - 5, py = y + 0.5 - 5;
        if (px < 0 || py < 0 || px > 50 || py > 20) return 0.0;
        double cx = std::clamp(px, 10.0, 40.0); // nearest point of the core segment
        double d = std::hypot(px - cx, py - 10.0);
        return 10.0 - d + 0.5;
    });
    EXPECT_TRUE(same_picture("pill", c, want, 1));
    EXPECT_EQ(pixel(c, 5, 5).r, 0);    // the rectangle's corner itself is outside
    EXPECT_EQ(pixel(c, 30, 5).r, 255); // the straight middle is solid
}

TEST(UiCanvas, RoundedRectSuperellipseCorners) {
    // Radius 10 on 100 x 40: not a pill, so corners are superellipses of radius 13.5.
    UiCanvas c = opaque_canvas(110, 50);
    c.fill_rounded_rect(5, 5, 100, 40, 10.0f, white);
    const double R = 13.5;
    Picture want = coverage_picture(110, 50, [&](int x, int y) {
        double fx = x - 5 + 0.5, fy = y - 5 + 0.5;
        if (fx < 0 || fy < 0 || fx > 100 || fy > 40) return 0.0;
        // Depth into the nearest corner square, measured from its inner sides: taking the maximum
        // folds left onto right and top onto bottom. If either depth is not positive the pixel
        // lies beside the corners and is solid.
        double dx = std::max(R - fx, fx - (100 - R)), dy = std::max(R - fy, fy - (40 - R));
        if (dx <= 0 || dy <= 0) return 1.0;
        double u = dx / R, v = dy / R;
        // The outline is u^3 + v^3 = 1, and m is the cube root of that sum: 1 on the curve, less
        // inside. Dividing m - 1 by the length of its gradient turns it into an approximate
        // distance in pixels. For pixel (7, 7), u = v = 11 / 13.5 and m = 1.027, which is about
        // 0.40 pixels outside, so the coverage is about 0.10.
        double m = std::cbrt(u * u * u + v * v * v);
        double grad = std::sqrt(u * u * u * u + v * v * v * v) / std::max(m * m, 1e-4) / R;
        return 0.5 - (m - 1) / std::max(grad, 1e-4);
    });
    EXPECT_TRUE(same_picture("superellipse", c, want, 1));
    // The corner reaches 13.5 pixels in: at radius 10 these pixels would be solid.
    EXPECT_LT(pixel(c, 5 + 2, 5 + 2).r, 100);
    // Offset 11 is still within the corner square, with its centre 2 pixels inside 13.5, and loses
    // a little coverage. Offset 14 has its centre at 14.5, past the corner, so the top edge is
    // solid there.
    EXPECT_LT(pixel(c, 5 + 11, 5).r, 255);
    EXPECT_EQ(pixel(c, 5 + 14, 5).r, 255);
    // Four-fold symmetry.
    for (int k = 0; k < 14; ++k) {
        // The shape covers columns 5 to 104 and rows 5 to 44, so 5 + k pairs with 104 - k, and row
        // 8 pairs with row 41.
        EXPECT_EQ(pixel(c, 5 + k, 5 + 3), pixel(c, 104 - k, 5 + 3));
        EXPECT_EQ(pixel(c, 5 + k, 5 + 3), pixel(c, 5 + k, 44 - 3));
    }
}

TEST(UiCanvas, RoundedRectRadiusZeroAndGradients) {
    UiCanvas a(10, 8), b(10, 8);
    a.fill(0x80204060);
    b.fill(0x80204060);
    // With radius 0 and one colour the call must reduce to a plain rectangle, including the float
    // blend over a translucent background.
    a.fill_rounded_rect(2, 1, 6, 5, 0.0f, 0x9000FF00);
    b.fill_rect(2, 1, 6, 5, 0x9000FF00);
    EXPECT_TRUE(same_picture("radius0", a, Picture(b)));

    UiCanvas g(4, 5);
    // The two colours belong to the first and last rows, so with five rows y advances by a
    // quarter: 63.75, 127.5 and 191.25 round to 64, 128 and 191.
    g.fill_rounded_rect(0, 0, 4, 5, 0.0f, black, white);
    const std::uint8_t rows[] = {0, 64, 128, 191, 255};
    for (int y = 0; y < 5; ++y)
        EXPECT_EQ(pixel(g, 2, y), (Rgba{rows[y], rows[y], rows[y], 255})) << y;

    // With a single row there is no span from first to last to divide by; the top colour is used.
    UiCanvas one(3, 1);
    one.fill_rounded_rect(0, 0, 3, 1, 0.0f, 0xFF0000FF, 0xFFFF0000);
    EXPECT_EQ(pixel(one, 1, 0), (Rgba{255, 0, 0, 255}));

    // Degenerate sizes draw nothing but still count.
    UiCanvas d = opaque_canvas(4, 4);
    std::uint64_t v = d.version();
    d.fill_rounded_rect(0, 0, 0, 4, 2.0f, white);
    d.fill_rounded_rect(0, 0, 4, -1, 2.0f, white);
    EXPECT_EQ(d.version(), v + 2);
    EXPECT_TRUE(same_picture("rounded_degenerate", d, Picture(4, 4, black)));
}

TEST(UiCanvas, RoundedRectHugeWidth) {
    // x + w overflows an int: the rectangle still runs to the canvas edge.
    UiCanvas c = opaque_canvas(12, 6);
    // The radius is limited by the height, not the huge width: 2 * 1.35 = 2.7, so the corner ends
    // before column 6. The right-hand corners lie far beyond the canvas, which is why column 11
    // must be solid.
    c.fill_rounded_rect(3, 0, INT_MAX, 6, 2.0f, white);
    EXPECT_EQ(pixel(c, 11, 3).r, 255);
    EXPECT_EQ(pixel(c, 6, 0).r, 255);
    EXPECT_LT(pixel(c, 3, 0).r, 255); // its left corner is rounded
    EXPECT_EQ(pixel(c, 2, 3).r, 0);
    UiCanvas s = opaque_canvas(12, 6);
    // The outline shows its top side and its left side, column 3, but no right side at the canvas
    // edge. Clipping the width before working out the outline would draw a false border there.
    s.stroke_rounded_rect(3, 0, INT_MAX, 6, 0.0f, 1.0f, white);
    EXPECT_EQ(pixel(s, 11, 0).r, 255);
    EXPECT_EQ(pixel(s, 5, 3).r, 0);
    EXPECT_EQ(pixel(s, 3, 3).r, 255);
}

TEST(UiCanvas, StrokeRoundedRect) {
    struct Case {
        float thickness;
        int band; // frame width in pixels, 0 = nothing drawn
    };
    // Positive thicknesses round to whole pixels but never below 1: 2.4 gives 2, 0.4 gives 1 and
    // 1.5 gives 2. Zero, negative and NaN draw nothing, yet the version still goes up.
    for (const Case& k : {Case{2.4f, 2}, Case{0.4f, 1}, Case{1.5f, 2}, Case{0.0f, 0},
                          Case{-1.0f, 0}, Case{NAN, 0}}) {
        SCOPED_TRACE(k.thickness);
        UiCanvas c = opaque_canvas(24, 22);
        std::uint64_t v = c.version();
        c.stroke_rounded_rect(2, 3, 20, 16, 0.0f, k.thickness, white);
        EXPECT_GT(c.version(), v);
        Picture want(24, 22, black);
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 24; ++x) {
                int dx = x - 2, dy = y - 3;
                bool inside = dx >= 0 && dx < 20 && dy >= 0 && dy < 16;
                // The hole left after taking the band off all four sides. A pixel belongs to the
                // frame when it is inside the rectangle but not in this hole.
                bool core = dx >= k.band && dx < 20 - k.band && dy >= k.band && dy < 16 - k.band;
                if (k.band > 0 && inside && !core) want.set(x, y, {255, 255, 255, 255});
            }
        EXPECT_TRUE(same_picture("stroke_square", c, want));
    }
    // Rounded outline: a symmetric ring, solid along the straight sides, empty inside.
    UiCanvas r = opaque_canvas(24, 24);
    r.stroke_rounded_rect(2, 2, 20, 20, 6.0f, 2.0f, white);
    EXPECT_EQ(pixel(r, 12, 2).r, 255);
    EXPECT_EQ(pixel(r, 12, 3).r, 255);
    EXPECT_EQ(pixel(r, 12, 4).r, 0);
    EXPECT_EQ(pixel(r, 12, 12).r, 0);
    EXPECT_EQ(pixel(r, 2, 2).r, 0);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) {
            // The shape occupies 2 to 21 of 24 pixels, so x mirrors to 23 - x. This check and the
            // swap of x and y below together also imply the top-to-bottom mirror.
            EXPECT_EQ(pixel(r, x, y), pixel(r, 23 - x, y));
            EXPECT_EQ(pixel(r, x, y), pixel(r, y, x));
        }
    // Too thin for an inner shape: the whole rounded rectangle is the band.
    UiCanvas a = opaque_canvas(6, 6), b = opaque_canvas(6, 6);
    // Taking 2 pixels off both sides of a width of 3 leaves -1, so no inner shape exists. The
    // reference blends white with corner_coverage for each pixel, using coordinates relative to
    // the shape.
    a.stroke_rounded_rect(1, 1, 3, 4, 1.0f, 2.0f, white);
    b.fill_rect(1, 1, 3, 4, black);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x)
            b.blend_pixel(1 + x, 1 + y, white, corner_coverage(x, y, 3, 4, 1.0f));
    EXPECT_TRUE(same_picture("stroke_thin", a, Picture(b)));
}

TEST(UiCanvas, Circle) {
    UiCanvas c = opaque_canvas(24, 20);
    c.fill_circle(10.3f, 8.7f, 6.2f, white);
    Picture want = coverage_picture(
        24, 20, [](int x, int y) { return 6.2 - std::hypot(x + 0.5 - 10.3, y + 0.5 - 8.7) + 0.5; });
    EXPECT_TRUE(same_picture("circle", c, want, 1));
    // The radius stays normal while one centre coordinate is NaN, infinite or huge. Such floats
    // have no valid conversion to int, so the pixel bounds must not be found by a bare cast; the
    // canvas has to stay black.
    for (float bad : {NAN, 1e30f, -1e30f, INFINITY}) {
        UiCanvas d = opaque_canvas(6, 6);
        d.fill_circle(bad, 3.0f, 2.0f, white);
        d.fill_circle(3.0f, bad, 2.0f, white);
        EXPECT_TRUE(same_picture("circle_far", d, Picture(6, 6, black)));
    }
}

TEST(UiCanvas, VerticalGradient) {
    UiCanvas c(3, 5);
    std::uint64_t v = c.version();
    // The range ends before row 3 and is cut at the canvas top before the colours are spread. Rows
    // 0 to 2 therefore get the whole ramp 0, 127, 255; spreading from row -2 would give 127, 191,
    // 255.
    c.fill_vertical_gradient(-2, 3, 0xFF000000, 0x00FFFFFF); // alpha 0 still writes opaque rows
    EXPECT_GT(c.version(), v);
    const std::uint8_t rows[] = {0, 127, 255}; // truncated, not rounded
    for (int y = 0; y < 3; ++y) EXPECT_EQ(pixel(c, 1, y), (Rgba{rows[y], rows[y], rows[y], 255}));
    EXPECT_EQ(pixel(c, 1, 3), Rgba{});
    UiCanvas one(2, 4);
    // One row only, so the top colour is used and both neighbouring rows stay untouched.
    one.fill_vertical_gradient(2, 3, 0xFF0000FF, 0xFFFF0000);
    EXPECT_EQ(pixel(one, 0, 2), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixel(one, 0, 1), Rgba{});
    EXPECT_EQ(pixel(one, 0, 3), Rgba{});
}

TEST(UiCanvas, PolygonSpanEndsAndFastPath) {
    // Column 2 is covered from 2.25 to 3, or 0.75, and column 7 up to 7.5, or 0.5. The top and
    // bottom lie on whole rows, so only the ends of a span are partial.
    const float rect[] = {2.25f, 1, 7.5f, 1, 7.5f, 4, 2.25f, 4};
    struct Case {
        Rgba bg;
        std::uint32_t colour;
        Rgba left, inner, right; // columns 2, 4 and 7 of rows 1 to 3
    };
    // Over 101 with red, the right end changes green by -101 * 0.5 = -50.5; the shift rounds down
    // to -51 and leaves 50, where truncation towards zero would leave 51. In the last case
    // coverage 0.75 becomes 191, then (128 * 191 + 127) / 255 = 96.
    const Case cases[] = {
        // Opaque colour on opaque pixels: fixed point, arithmetic shift of the signed product.
        {{0, 0, 0, 255}, white, {191, 191, 191, 255}, {255, 255, 255, 255}, {127, 127, 127, 255}},
        {{101, 101, 101, 255},
         0xFF0000FF,
         {216, 25, 25, 255},
         {255, 0, 0, 255},
         {178, 50, 50, 255}},
        // Transparent destination: the blend with coverage trunc(c * 255).
        {{0, 0, 0, 0}, white, {255, 255, 255, 191}, {255, 255, 255, 255}, {255, 255, 255, 127}},
        // Translucent colour over opaque pixels: the blend too.
        {{0, 0, 0, 255}, 0x80FFFFFF, {96, 96, 96, 255}, {128, 128, 128, 255}, {64, 64, 64, 255}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.colour);
        UiCanvas c(10, 6);
        c.fill(std::uint32_t(k.bg.r) | std::uint32_t(k.bg.g) << 8 | std::uint32_t(k.bg.b) << 16 |
               std::uint32_t(k.bg.a) << 24);
        std::uint64_t v = c.version();
        c.fill_polygon(rect, 4, k.colour);
        EXPECT_GT(c.version(), v);
        // Copied from the drawn canvas only to get the size; the loops below set every pixel.
        Picture want(c);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 10; ++x) {
                Rgba p = k.bg;
                if (y >= 1 && y <= 3 && x >= 2 && x <= 7)
                    p = x == 2 ? k.left : x == 7 ? k.right : k.inner;
                want.set(x, y, p);
            }
        EXPECT_TRUE(same_picture("polygon_rect", c, want));
    }
}

TEST(UiCanvas, PolygonCrossingRule) {
    // A pentagram: by the even-odd rule its central pentagon stays empty.
    float star[10];
    for (int k = 0; k < 5; ++k) {
        // Each point is two fifths of a turn, 144 degrees, after the last, starting at the top
        // because y grows downward. The outline therefore crosses itself and winds twice around
        // the middle, which a non-zero winding rule would fill.
        double a = -M_PI / 2 + k * 4 * M_PI / 5;
        star[2 * k] = float(25 + 20 * std::cos(a));
        star[2 * k + 1] = float(25 + 20 * std::sin(a));
    }
    UiCanvas c = opaque_canvas(50, 50);
    c.fill_polygon(star, 5, white);
    EXPECT_EQ(pixel(c, 24, 25).r, 0);
    EXPECT_EQ(pixel(c, 24, 10).r, 255); // inside the top point
    EXPECT_EQ(pixel(c, 10, 21).r, 255); // inside the left point
    EXPECT_EQ(pixel(c, 2, 2).r, 0);

    // Fewer than three points: nothing, and the version is untouched.
    std::uint64_t v = c.version();
    c.fill_polygon(star, 2, white);
    // A null pointer is turned away even though the count claims five points.
    c.fill_polygon(nullptr, 5, white);
    EXPECT_EQ(c.version(), v);

    // Ten teeth cross the row 20 times; only the first 16 crossings count.
    std::vector<float> comb = {1, 10};
    for (int k = 0; k < 10; ++k) {
        float x = 2.0f + 4.0f * k;
        comb.insert(comb.end(), {x, 10, x, 1, x + 2, 1, x + 2, 10});
    }
    comb.insert(comb.end(), {41, 10, 41, 12, 1, 12});
    UiCanvas t = opaque_canvas(44, 14);
    t.fill_polygon(comb.data(), int(comb.size() / 2), white);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(pixel(t, 2 + 4 * k, 5).r, k < 8 ? 255 : 0) << k;
    // Row 11 cuts only the two ends of the bar, so the limit is counted per row and the fill still
    // reaches the far end.
    EXPECT_EQ(pixel(t, 40, 11).r, 255);

    // A polygon far larger than the canvas covers it exactly.
    const float huge[] = {-1e30f, -1e30f, 1e30f, -1e30f, 1e30f, 1e30f, -1e30f, 1e30f};
    UiCanvas h = opaque_canvas(5, 4);
    h.fill_polygon(huge, 4, white);
    EXPECT_TRUE(same_picture("polygon_huge", h, Picture(5, 4, white)));
}

TEST(UiCanvas, DistanceFill) {
    auto disc = [](float x, float y) { return std::hypot(x - 10.0f, y - 9.0f) - 6.5f; };
    UiCanvas c = opaque_canvas(22, 20);
    std::uint64_t v = c.version();
    c.fill_sdf(6, 3, 13, 30, disc, white); // the box cuts the disc; its bounds are x1, y1
    EXPECT_GT(c.version(), v);
    Picture want = coverage_picture(22, 20, [](int x, int y) {
        // The right bound is exclusive: column 12 is drawn and 13 is not, although the disc itself
        // reaches that far. The lower bound of 30 lies beyond the canvas and is cut there.
        if (x < 6 || x >= 13 || y < 3) return 0.0;
        return 0.5 - (std::hypot(x + 0.5 - 10, y + 0.5 - 9) - 6.5);
    });
    EXPECT_TRUE(same_picture("sdf", c, want, 1));
    EXPECT_EQ(pixel(c, 13, 9).r, 0);
    EXPECT_EQ(pixel(c, 12, 9).r, 255);
}

TEST(UiCanvas, Glow) {
    UiCanvas c(12, 12);
    c.fill(0xC8404040);
    std::uint64_t v = c.version();
    c.glow(5.5f, 5.5f, 4.0f, 0x00FFFFFF, 0.5f); // only R, G, B of the colour matter
    EXPECT_GT(c.version(), v);
    // Pixel (5, 5) has its centre exactly on the glow's, so it gets the full strength: 64 + 0.5 *
    // (255 - 64) = 159.5, truncated to 159. The effect fades to nothing at distance 4, and the
    // destination alpha of 200 is kept throughout.
    EXPECT_EQ(pixel(c, 5, 5), (Rgba{159, 159, 159, 200}));
    EXPECT_EQ(pixel(c, 7, 5), (Rgba{117, 117, 117, 200}));
    EXPECT_EQ(pixel(c, 5, 3), (Rgba{117, 117, 117, 200}));
    EXPECT_EQ(pixel(c, 9, 5), (Rgba{64, 64, 64, 200}));
    EXPECT_EQ(pixel(c, 1, 5), (Rgba{64, 64, 64, 200}));
    v = c.version();
    // A radius below 1 is ignored completely, including the version.
    c.glow(5.5f, 5.5f, 0.9f, white, 1.0f);
    EXPECT_EQ(c.version(), v);
    EXPECT_EQ(pixel(c, 5, 5), (Rgba{159, 159, 159, 200}));
}

TEST(UiCanvas, TextPlacement) {
    auto font = inter();
    ASSERT_TRUE(font);
    const float size = 15.0f;
    // The pen is rounded for placement: 10.4 places like 10, 10.6 like 11.
    auto draw = [&](float x, float y) {
        UiCanvas c = opaque_canvas(40, 30);
        c.draw_text(*font, "i", x, y, size, white);
        return Picture(c);
    };
    EXPECT_TRUE(same_picture("text_round_x", draw(10.4f, 3.0f), draw(10.0f, 3.0f)));
    EXPECT_TRUE(same_picture("text_round_x2", draw(10.6f, 3.0f), draw(11.0f, 3.0f)));
    // Shows that a move of one pixel is visible at all; without it the two checks above would also
    // pass if no glyph were drawn.
    EXPECT_FALSE(same_picture("text_round_x3", draw(10.4f, 3.0f), draw(11.0f, 3.0f)));

    // A whole line against the glyphs laid out by hand: fractional advances and kerning
    // accumulate, each glyph sits at the rounded pen position on the rounded baseline.
    const std::string text = "AVTo, y\xC3\xA9";
    // The text is 9 bytes but 8 code points: the last two bytes are the UTF-8 form of 0xE9.
    const std::uint32_t cps[] = {'A', 'V', 'T', 'o', ',', ' ', 'y', 0xE9};
    const float x0 = 3.3f, y0 = 2.6f;
    UiCanvas c = opaque_canvas(120, 30);
    float end = c.draw_text(*font, text, x0, y0, size, white);
    Picture want(120, 30, black);
    float pen = x0;
    // The baseline is rounded once for the line, after adding the ascent to the unrounded y, so
    // all glyphs share one row. The pen is kept unrounded and only rounded where a glyph is
    // placed.
    const long base = std::lround(y0 + font->ascent(size));
    for (int k = 0; k < 8; ++k) {
        // Kerning belongs to a pair, so it is added before the second glyph of each pair is placed
        // and skipped for the first glyph.
        if (k) pen += font->kerning(cps[k - 1], cps[k], size);
        const Glyph& g = font->glyph(cps[k], size);
        for (int i = 0; i < g.height; ++i)
            for (int j = 0; j < g.width; ++j) {
                int cov = g.bitmap[std::size_t(i * g.width + j)];
                int px = int(std::lround(pen)) + g.x_offset + j, py = int(base) + g.y_offset + i;
                if (!cov || px < 0 || py < 0 || px >= 120 || py >= 30) continue;
                // Reads the reference back instead of assuming black, because kerned neighbours
                // can overlap and the later glyph then blends over the earlier one.
                int d = want.get(px, py).r;
                auto v = std::uint8_t(cov == 255 ? 255 : (255 * cov + d * (255 - cov) + 127) / 255);
                want.set(px, py, {v, v, v, 255});
            }
        pen += g.advance;
    }
    EXPECT_TRUE(same_picture("text_line", c, want));
    // Exact equality holds only if both sides add kerning and advances in the same order as
    // floats. measure does not start from x0, so its sum may round differently and gets a
    // tolerance.
    EXPECT_EQ(end, pen);
    EXPECT_NEAR(end, x0 + font->measure(text, size), 1e-3);
    EXPECT_NE(end, std::round(end)); // the advances really are fractional

    // Empty text: x back, nothing drawn, still counted.
    std::uint64_t v = c.version();
    EXPECT_EQ(c.draw_text(*font, "", 7.25f, 0, size, white), 7.25f);
    EXPECT_GT(c.version(), v);
}

TEST(UiCanvas, ShadowedText) {
    auto font = inter();
    UiCanvas a = opaque_canvas(60, 24, 0xFF808080), b = opaque_canvas(60, 24, 0xFF808080);
    float ra = a.draw_text_shadowed(*font, "Hi!", 4.5f, 3.0f, 14.0f, 0xC8FFEEDD);
    // The shadow goes down first, one pixel right and one down, so that the text covers it; the
    // other order would darken the letters. The returned pen position is that of the text, not of
    // the shadow.
    b.draw_text(*font, "Hi!", 5.5f, 4.0f, 14.0f, 0x96000000); // alpha trunc(200 * 0.75)
    float rb = b.draw_text(*font, "Hi!", 4.5f, 3.0f, 14.0f, 0xC8FFEEDD);
    EXPECT_EQ(ra, rb);
    EXPECT_TRUE(same_picture("text_shadow", a, Picture(b)));
}

TEST(UiCanvas, FarAwayTextDrawsNothing) {
    auto font = inter();
    // Each value is tried as x and as y, since both are rounded to whole pixels and these do not
    // fit an int or are not numbers.
    for (float x : {1e20f, -1e20f, NAN, INFINITY}) {
        UiCanvas c = opaque_canvas(10, 10);
        c.draw_text(*font, "Wide", x, 0.0f, 14.0f, white);
        c.draw_text(*font, "Wide", 0.0f, x, 14.0f, white);
        EXPECT_TRUE(same_picture("text_far", c, Picture(10, 10, black)));
    }
}

namespace {

// Patterned background: opaque, translucent and transparent rows, in canvas coordinates
// relative to `origin` so that two canvases can share it.
void pattern(UiCanvas& c, int origin) {
    c.clear();
    for (int y = 0; y < c.height(); ++y) {
        // The % operator keeps the sign of a negative left side, so rows above the origin need the
        // + 3: for y = 1 and origin 30, -29 % 3 is -2, which becomes 1. Rows where ly is 2 stay
        // transparent from the clear.
        int ly = ((y - origin) % 3 + 3) % 3;
        if (ly == 0) c.fill_rect(0, y, c.width(), 1, 0xFF203040);
        if (ly == 1) c.fill_rect(0, y, c.width(), 1, 0x7F405060);
    }
}

// One drawing call with fixed sizes and colours that can be placed anywhere. Position comes as
// floats; shapes with an integer interface cast it, so tests should pass whole numbers to move
// every shape by the same amount.
struct Shape {
    const char* name;
    std::function<void(UiCanvas&, float, float)> draw;
};

std::vector<Shape> shapes() {
    // Static so that the polygon lambda can read it without a capture and after this function has
    // returned.
    static const float tri[] = {0, 0, 11.5f, 3.25f, 4.75f, 10.5f};
    return {
        {"fill_rect",
         [](UiCanvas& c, float x, float y) { c.fill_rect(int(x), int(y), 12, 10, 0xB000FF00); }},
        {"rounded",
         [](UiCanvas& c, float x, float y) {
             c.fill_rounded_rect(int(x), int(y), 14, 10, 3.0f, 0xFF0000FF, 0x80FF0000);
         }},
        {"pill", [](UiCanvas& c, float x,
                    float y) { c.fill_rounded_rect(int(x), int(y), 14, 8, 4.0f, white); }},
        {"stroke",
         [](UiCanvas& c, float x, float y) {
             c.stroke_rounded_rect(int(x), int(y), 14, 12, 4.0f, 2.0f, 0xD0FFFF00);
         }},
        {"circle", [](UiCanvas& c, float x,
                      float y) { c.fill_circle(x + 6.25f, y + 5.75f, 5.5f, 0xE0FF00FF); }},
        {"polygon",
         [](UiCanvas& c, float x, float y) {
             float p[6];
             for (int k = 0; k < 3; ++k) {
                 p[2 * k] = tri[2 * k] + x;
                 p[2 * k + 1] = tri[2 * k + 1] + y;
             }
             c.fill_polygon(p, 3, white);
         }},
        {"sdf",
         [](UiCanvas& c, float x, float y) {
             c.fill_sdf(
                 int(x), int(y), int(x) + 12, int(y) + 12,
                 [x, y](float px, float py) { return std::hypot(px - x - 6, py - y - 6) - 5.0f; },
                 0xC0FFFFFF);
         }},
        {"glow",
         [](UiCanvas& c, float x, float y) { c.glow(x + 6.0f, y + 6.0f, 6.5f, white, 0.8f); }},
        {"text", [](UiCanvas& c, float x,
                    float y) { c.draw_text(*inter(), "Ag", x + 0.3f, y, 12.0f, white); }},
    };
}

} // namespace

TEST(UiCanvas, ClippingAtEveryEdge) {
    // Each shape drawn across every edge of a small canvas equals the same window of a
    // large canvas on which it lies whole.
    const int small = 20, offset = 30;
    // The first four cross one edge each, the next two a corner, {-30, 4} and {4, 40} lie wholly
    // outside the small canvas, and {4, 4} is the plain case away from the edges.
    const std::pair<int, int> positions[] = {{-6, 4},  {4, -6},  {14, 4}, {4, 14}, {-6, -6},
                                             {14, 14}, {-30, 4}, {4, 40}, {4, 4}};
    for (const Shape& s : shapes())
        for (auto [x, y] : positions) {
            SCOPED_TRACE(testing::Message() << s.name << " at " << x << "," << y);
            UiCanvas a(small, small), b(80, 80);
            pattern(a, 0);
            // Passing the offset as the origin gives row 30 of the large canvas the same
            // background as row 0 of the small one, so the compared windows differ only in what
            // the shape drew.
            pattern(b, offset);
            s.draw(a, float(x), float(y));
            s.draw(b, float(x + offset), float(y + offset));
            EXPECT_TRUE(same_picture(std::string("clip_") + s.name, a,
                                     Picture(b).crop(offset, offset, small, small)));
        }
}

TEST(UiCanvas, TransparentColourChangesNothing) {
    const float tri[] = {1, 1, 9, 2, 4, 9};
    // The colour bits are white, so a blend that ignored the alpha would be visible. The vertical
    // gradient and the glow are not in this list because they do not heed the colour's alpha.
    const std::pair<const char*, std::function<void(UiCanvas&)>> ops[] = {
        {"fill_rect", [](UiCanvas& c) { c.fill_rect(1, 1, 8, 8, 0x00FFFFFF); }},
        {"rounded", [](UiCanvas& c) { c.fill_rounded_rect(1, 1, 8, 8, 3, 0x00FFFFFF); }},
        {"stroke", [](UiCanvas& c) { c.stroke_rounded_rect(1, 1, 8, 8, 3, 2, 0x00FFFFFF); }},
        {"circle", [](UiCanvas& c) { c.fill_circle(5, 5, 4, 0x00FFFFFF); }},
        {"polygon", [&](UiCanvas& c) { c.fill_polygon(tri, 3, 0x00FFFFFF); }},
        {"sdf",
         [](UiCanvas& c) {
             c.fill_sdf(
                 0, 0, 10, 10, [](float, float) { return -5.0f; }, 0x00FFFFFF);
         }},
        {"text", [](UiCanvas& c) { c.draw_text(*inter(), "Hm", 0, 0, 12, 0x00FFFFFF); }},
        {"shadowed",
         [](UiCanvas& c) { c.draw_text_shadowed(*inter(), "Hm", 0, 0, 12, 0x00FFFFFF); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        UiCanvas c(10, 10);
        // The background supplies opaque, translucent and transparent rows, so the pixels must
        // survive on every kind of destination, and the version must still rise.
        pattern(c, 0);
        Picture before(c);
        std::uint64_t v = c.version();
        op(c);
        EXPECT_GT(c.version(), v);
        EXPECT_TRUE(same_picture(std::string("alpha0_") + name, c, before));
    }
}

TEST(UiCanvas, VersionCountsEveryDrawingCall) {
    auto font = inter();
    const float tri[] = {0, 0, 3, 0, 0, 3};
    // Most calls count even when they change no pixel, such as a shape off the canvas or an empty
    // box. The exceptions are a polygon with fewer than three points, a glow with a radius below
    // 1, which 1 and 0.99 pin from both sides, and blend_pixel.
    struct Case {
        const char* name;
        std::function<void(UiCanvas&)> op;
        bool counts;
    };
    const Case cases[] = {
        {"clear", [](UiCanvas& c) { c.clear(); }, true},
        {"fill", [](UiCanvas& c) { c.fill(0); }, true},
        {"fill_rect outside", [](UiCanvas& c) { c.fill_rect(50, 50, 2, 2, white); }, true},
        {"rounded empty", [](UiCanvas& c) { c.fill_rounded_rect(0, 0, 0, 0, 1, white); }, true},
        {"stroke no thickness", [](UiCanvas& c) { c.stroke_rounded_rect(0, 0, 4, 4, 1, 0, white); },
         true},
        {"circle outside", [](UiCanvas& c) { c.fill_circle(-50, -50, 2, white); }, true},
        {"sdf empty box",
         [](UiCanvas& c) {
             c.fill_sdf(
                 3, 3, 1, 1, [](float, float) { return -1.0f; }, white);
         },
         true},
        {"text empty", [&](UiCanvas& c) { c.draw_text(*font, "", 0, 0, 12, white); }, true},
        {"gradient empty", [](UiCanvas& c) { c.fill_vertical_gradient(5, 2, white, black); }, true},
        {"polygon", [&](UiCanvas& c) { c.fill_polygon(tri, 3, white); }, true},
        {"polygon outside",
         [&](UiCanvas& c) {
             const float p[] = {-9, -9, -5, -9, -9, -5};
             c.fill_polygon(p, 3, white);
         },
         true},
        {"polygon two points", [&](UiCanvas& c) { c.fill_polygon(tri, 2, white); }, false},
        {"glow", [](UiCanvas& c) { c.glow(2, 2, 1, white, 1); }, true},
        {"glow small", [](UiCanvas& c) { c.glow(2, 2, 0.99f, white, 1); }, false},
        {"blend_pixel", [](UiCanvas& c) { c.blend_pixel(1, 1, white, 255); }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        UiCanvas c(4, 4);
        std::uint64_t v = c.version();
        k.op(c);
        // Asks only whether the version rose, not by how much, so a call that counts more than
        // once would still pass.
        EXPECT_EQ(c.version() > v, k.counts);
    }
}
