#include "tessaline/assets/image.h"
#include "tessaline/render/ui_canvas.h"

#include "canvas_test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <random>

using namespace tessaline;
using namespace tessaline::render;
using namespace canvas_test;

namespace {

constexpr std::uint32_t black = 0xFF000000;

struct Pixels {
    int w, h;
    std::vector<std::uint8_t> rgba;
    Pixels(int w_, int h_) : w(w_), h(h_), rgba(std::size_t(w_) * h_ * 4, 0) {}
    void set(int x, int y, Rgba p) {
        std::uint8_t* q = rgba.data() + (std::size_t(y) * w + x) * 4;
        q[0] = p.r;
        q[1] = p.g;
        q[2] = p.b;
        q[3] = p.a;
    }
    assets::Image image() const { return {w, h, rgba}; }
};

UiCanvas opaque_canvas(int w, int h, std::uint32_t colour = black) {
    UiCanvas c(w, h);
    c.fill(colour);
    return c;
}

} // namespace

TEST(CanvasImage, BoxFilterAveragesByAlpha) {
    // 4 x 4 into 2 x 2: each target pixel averages a 2 x 2 block.
    Pixels img(4, 4);
    img.set(0, 0, {10, 0, 0, 255});
    img.set(1, 0, {20, 0, 0, 255});
    img.set(0, 1, {30, 0, 0, 255});
    img.set(1, 1, {41, 0, 0, 255});
    img.set(2, 0, {100, 0, 0, 255});
    img.set(3, 0, {100, 0, 0, 255});
    img.set(2, 1, {200, 0, 0, 102});
    img.set(3, 1, {200, 0, 0, 102});
    // Block (0, 1) is fully transparent (colours that must not count).
    for (int y = 2; y < 4; ++y)
        for (int x = 0; x < 2; ++x) img.set(x, y, {255, 255, 255, 0});
    img.set(3, 3, {255, 0, 0, 255}); // the only visible sample of block (1, 1)

    UiCanvas c = opaque_canvas(2, 2, 0xFF070707);
    std::uint64_t v = c.version();
    c.draw_image(img.rgba.data(), 4, 4, 0, 0, 2, 2);
    EXPECT_GT(c.version(), v);
    EXPECT_EQ(pixel(c, 0, 0), (Rgba{25, 0, 0, 255})); // plain average, truncated
    EXPECT_EQ(pixel(c, 1, 0), (Rgba{91, 2, 2, 255})); // colour 128 at coverage 178
    EXPECT_EQ(pixel(c, 0, 1), (Rgba{7, 7, 7, 255}));  // no alpha: untouched
    EXPECT_EQ(pixel(c, 1, 1), (Rgba{68, 5, 5, 255})); // full red at coverage 63
}

TEST(CanvasImage, IconDownscaleTwoByTwo) {
    // A 32 x 32 icon in a 16 x 16 box: every pixel is the mean of its 2 x 2 block.
    Pixels img(32, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            img.set(x, y, {std::uint8_t(x * 8), std::uint8_t(y * 4), 9, 255});
    UiCanvas c = opaque_canvas(20, 20);
    c.draw_image(img.rgba.data(), 32, 32, 2, 3, 16, 16);
    Picture want(20, 20, black);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
            int r = (16 * j * 4 + 8 * 2) / 4; // mean of columns 2j, 2j + 1
            int g = (8 * i * 4 + 4 * 2) / 4;
            want.set(2 + j, 3 + i, {std::uint8_t(r), std::uint8_t(g), 9, 255});
        }
    EXPECT_TRUE(same_picture("icon_2x2", c, want));
}

TEST(CanvasImage, ExactColumnCoverage) {
    // x = 10.5, width 16: columns 10 to 26 are visited; 26 maps to u = 16 and is skipped.
    Pixels img(16, 1);
    for (int k = 0; k < 16; ++k) img.set(k, 0, {std::uint8_t(10 * k + 5), 0, 0, 255});
    UiCanvas c = opaque_canvas(40, 1);
    c.draw_image(img.rgba.data(), 16, 1, 10.5f, 0, 16, 1);
    Picture want(40, 1, black);
    for (int j = 10; j <= 25; ++j) want.set(j, 0, {std::uint8_t(10 * (j - 10) + 5), 0, 0, 255});
    EXPECT_TRUE(same_picture("columns", c, want));

    // A fractional scale: 4 columns into 2.5 pixels from x = 2.25.
    Pixels four(4, 1);
    for (int k = 0; k < 4; ++k) four.set(k, 0, {std::uint8_t(50 * (k + 1)), 0, 0, 255});
    UiCanvas f = opaque_canvas(8, 1);
    f.draw_image(four.rgba.data(), 4, 1, 2.25f, 0, 2.5f, 1);
    Picture fw(8, 1, black);
    fw.set(2, 0, {50, 0, 0, 255});
    fw.set(3, 0, {150, 0, 0, 255});
    fw.set(4, 0, {200, 0, 0, 255});
    EXPECT_TRUE(same_picture("columns_fraction", f, fw));
}

TEST(CanvasImage, TinyAndHugeTargetsAreBounded) {
    // A target far smaller than a pixel samples at most the whole image once.
    Pixels img(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            img.set(x, y, x < 32 ? Rgba{200, 0, 0, 255} : Rgba{0, 0, 100, 255});
    UiCanvas c = opaque_canvas(8, 8);
    c.draw_image(img.rgba.data(), 64, 64, 3.4999f, 1.4999f, 0.0002f, 0.0002f);
    EXPECT_EQ(pixel(c, 3, 1), (Rgba{100, 0, 50, 255}));
    Picture want(8, 8, black);
    want.set(3, 1, {100, 0, 50, 255});
    EXPECT_TRUE(same_picture("tiny_target", c, want));

    // A target far larger than the canvas: only the canvas is visited.
    Pixels one(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) one.set(x, y, {1, 2, 3, 255});
    UiCanvas big = opaque_canvas(16, 16);
    big.draw_image(one.rgba.data(), 4, 4, -1e9f, -1e9f, 2e9f, 2e9f);
    EXPECT_TRUE(same_picture("huge_target", big, Picture(16, 16, 0xFF030201)));

    // Degenerate arguments draw nothing and leave the version alone.
    struct Bad {
        const std::uint8_t* data;
        int iw, ih;
        float x, y, w, h;
    };
    const Bad bad[] = {{nullptr, 4, 4, 0, 0, 4, 4},          {one.rgba.data(), 0, 4, 0, 0, 4, 4},
                       {one.rgba.data(), 4, -1, 0, 0, 4, 4}, {one.rgba.data(), 4, 4, 0, 0, 0, 4},
                       {one.rgba.data(), 4, 4, 0, 0, 4, -2}, {one.rgba.data(), 4, 4, 0, 0, NAN, 4},
                       {one.rgba.data(), 4, 4, 0, 0, 4, NAN}};
    for (const Bad& b : bad) {
        UiCanvas d = opaque_canvas(6, 6);
        std::uint64_t v = d.version();
        d.draw_image(b.data, b.iw, b.ih, b.x, b.y, b.w, b.h);
        EXPECT_EQ(d.version(), v);
        EXPECT_TRUE(same_picture("image_bad", d, Picture(6, 6, black)));
    }
    // A NaN position counts but draws nothing.
    UiCanvas n = opaque_canvas(6, 6);
    n.draw_image(one.rgba.data(), 4, 4, NAN, 0, 4, 4);
    EXPECT_TRUE(same_picture("image_nan", n, Picture(6, 6, black)));
}

namespace {

// The box filter written out from its rules, one target pixel at a time, blended through
// blend_pixel.
void box_filter_formula(UiCanvas& c, const Pixels& img, float x, float y, float w, float h) {
    const float sx = float(img.w) / w, sy = float(img.h) / h;
    const int nx = std::max(1, int(std::trunc(sx))), ny = std::max(1, int(std::trunc(sy)));
    const int ja = int(std::floor(x)), jb = int(std::ceil(x + w));
    const int ia = int(std::floor(y)), ib = int(std::ceil(y + h));
    for (int i = ia; i < ib; ++i)
        for (int j = ja; j < jb; ++j) {
            const float u = (float(j) + 0.5f - x) * sx, v = (float(i) + 0.5f - y) * sy;
            if (u < 0.0f || v < 0.0f || u >= float(img.w) || v >= float(img.h)) continue;
            float sr = 0, sg = 0, sb = 0, sa = 0;
            for (int k = 0; k < ny; ++k) {
                const int row =
                    std::clamp(int(v - float(ny) * 0.5f + float(k) + 0.5f), 0, img.h - 1);
                for (int l = 0; l < nx; ++l) {
                    const int col =
                        std::clamp(int(u - float(nx) * 0.5f + float(l) + 0.5f), 0, img.w - 1);
                    const std::uint8_t* p = img.rgba.data() + (std::size_t(row) * img.w + col) * 4;
                    const float a = float(p[3]) / 255.0f;
                    sr += float(p[0]) * a;
                    sg += float(p[1]) * a;
                    sb += float(p[2]) * a;
                    sa += a;
                }
            }
            if (!(sa > 0.001f)) continue;
            const std::uint32_t colour = std::uint32_t(sr / sa) | std::uint32_t(sg / sa) << 8 |
                                         std::uint32_t(sb / sa) << 16 | 0xFF000000u;
            c.blend_pixel(j, i, colour, std::uint8_t(sa / float(nx * ny) * 255.0f));
        }
}

// Blocks of 8 x 2 pixels that are clear, opaque, of any alpha, or a mix of the three, so
// that neighbouring targets of a 2:1 reduction share their kind or not.
Pixels random_icon(int w, int h, std::mt19937& rng) {
    Pixels img(w, h);
    auto byte = [&] { return std::uint8_t(rng() & 0xFF); };
    for (int by = 0; by < h; by += 2)
        for (int bx = 0; bx < w; bx += 8) {
            const unsigned kind = rng() % 4;
            for (int y = by; y < std::min(h, by + 2); ++y)
                for (int x = bx; x < std::min(w, bx + 8); ++x) {
                    const unsigned k = kind == 3 ? rng() % 3 : kind;
                    const std::uint8_t a = k == 0 ? 0 : k == 1 ? 255 : byte();
                    img.set(x, y, {byte(), byte(), byte(), a});
                }
        }
    return img;
}

// Opaque, transparent and translucent pixels in runs of random length.
UiCanvas mixed_canvas(int w, int h, std::mt19937& rng) {
    UiCanvas c(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w;) {
            const unsigned kind = rng() % 3;
            const std::uint32_t alpha = kind == 0 ? 255u : kind == 1 ? 0u : 1u + rng() % 254;
            const std::uint32_t colour = (rng() & 0xFFFFFFu) | alpha << 24;
            // Over a transparent pixel a full-coverage blend stores the colour as it is.
            for (int run = 1 + int(rng() % 12); run > 0 && x < w; --run, ++x)
                c.blend_pixel(x, y, colour, 255);
        }
    return c;
}

} // namespace

TEST(CanvasImage, BoxFilterMatchesTheFormula) {
    // Random icons with clear, opaque and partial alpha against the rules written out, over
    // opaque and mixed canvases: 2:1 at whole and fractional positions (a target whose centre
    // lies on the right edge samples nothing), uneven scales, three and more samples a side,
    // enlargements and targets that leave the canvas.
    struct Case {
        int iw, ih;
        float x, y, w, h;
    };
    const Case cases[] = {
        {32, 32, 3, 2, 16, 16},        {40, 36, 5, 4, 20, 18},
        {40, 36, 2.5f, 1.25f, 20, 18}, {40, 36, 1, 0, 17.7777f, 16.5f},
        {33, 30, 4.75f, 3, 16.5f, 15}, {36, 36, 2, 1, 12, 12},
        {45, 28, 0.5f, 0.5f, 9, 7},    {16, 16, 6, 5, 16, 16},
        {12, 10, 1.5f, 2.25f, 30, 25}, {40, 36, -7, -3, 20, 18},
        {40, 36, 30, 22, 20, 18},
    };
    std::mt19937 rng(7);
    for (const Case& k : cases)
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(testing::Message() << k.iw << "x" << k.ih << " at " << k.x << "," << k.y
                                            << " size " << k.w << "x" << k.h << " round " << round);
            const Pixels img = random_icon(k.iw, k.ih, rng);
            UiCanvas got =
                round % 2 ? mixed_canvas(40, 32, rng) : opaque_canvas(40, 32, 0xFF204060);
            UiCanvas want = got;
            got.draw_image(img.rgba.data(), img.w, img.h, k.x, k.y, k.w, k.h);
            box_filter_formula(want, img, k.x, k.y, k.w, k.h);
            EXPECT_TRUE(same_picture("box_filter", got, Picture(want)));
        }
}

TEST(CanvasImage, StretchFixedPoint) {
    Pixels img(2, 2);
    img.set(0, 0, {0, 0, 37, 0});
    img.set(1, 0, {255, 0, 37, 0});
    img.set(0, 1, {0, 200, 37, 0});
    img.set(1, 1, {255, 200, 37, 0});
    UiCanvas c(4, 4);
    c.fill(0x80FFFFFF); // overwritten, not blended
    std::uint64_t v = c.version();
    c.stretch_image(img.image());
    EXPECT_GT(c.version(), v);
    const std::uint8_t reds[] = {0, 63, 191, 255}, greens[] = {0, 50, 150, 200};
    Picture want(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) want.set(x, y, {reds[x], greens[y], 37, 255});
    EXPECT_TRUE(same_picture("stretch", c, want));

    // Downscaling 5 columns onto 2: sx = 0.75 and 3.25, offsets 0 and 3.
    Pixels row(5, 2);
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 2; ++y) row.set(x, y, {std::uint8_t(40 * x), 0, 0, 255});
    UiCanvas d(2, 1);
    d.stretch_image(row.image());
    EXPECT_EQ(pixel(d, 0, 0).r, 30);  // 0 + 40 * 192 / 256
    EXPECT_EQ(pixel(d, 1, 0).r, 130); // 120 + 40 * 64 / 256
}

TEST(CanvasImage, StretchRefusesWhatItCannotSample) {
    Pixels one(1, 1), wide(3, 1), ok(2, 2);
    assets::Image short_pixels = ok.image();
    short_pixels.pixels.resize(12); // claims 2 x 2, holds 3 pixels
    for (const assets::Image& img : {one.image(), wide.image(), short_pixels, assets::Image{}}) {
        UiCanvas c = opaque_canvas(3, 3);
        std::uint64_t v = c.version();
        c.stretch_image(img);
        EXPECT_EQ(c.version(), v);
        EXPECT_TRUE(same_picture("stretch_refused", c, Picture(3, 3, black)));
    }
    UiCanvas empty;
    std::uint64_t v = empty.version();
    empty.stretch_image(ok.image());
    EXPECT_EQ(empty.version(), v);
}

TEST(CanvasImage, ImageInCircle) {
    Pixels img(2, 2);
    img.set(0, 0, {0, 0, 0, 255});
    img.set(1, 0, {200, 0, 0, 255});
    img.set(0, 1, {0, 100, 0, 255});
    img.set(1, 1, {200, 100, 0, 255});
    UiCanvas c = opaque_canvas(10, 10);
    std::uint64_t v = c.version();
    c.draw_image_circle(img.rgba.data(), 2, 5.0f, 5.0f, 2.0f);
    EXPECT_GT(c.version(), v);
    EXPECT_EQ(pixel(c, 5, 5), (Rgba{150, 75, 0, 255}));
    EXPECT_EQ(pixel(c, 3, 5), (Rgba{0, 69, 0, 255})); // disc coverage 0.919
    EXPECT_EQ(pixel(c, 1, 5), (Rgba{0, 0, 0, 255}));
    // Point symmetry of the disc with a symmetric image.
    Pixels grey(3, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            grey.set(x, y, {200, 200, 200, std::uint8_t(x == 1 && y == 1 ? 255 : 128)});
    UiCanvas s = opaque_canvas(16, 16);
    s.draw_image_circle(grey.rgba.data(), 3, 8.0f, 8.0f, 5.0f);
    // (Bilinear weights in floats may differ by one in the last place between mirrored pixels.)
    Picture mirrored(16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) mirrored.set(x, y, pixel(s, 15 - x, 15 - y));
    EXPECT_TRUE(same_picture("circle_image_symmetry", s, mirrored, 1));
    EXPECT_EQ(pixel(s, 8, 8), (Rgba{172, 172, 172, 255})); // u = v = 1.15: alpha 219.76
    EXPECT_EQ(pixel(s, 8, 0).r, 0);

    for (auto [data, size, r] : {std::tuple{(const std::uint8_t*)nullptr, 2, 2.0f},
                                 std::tuple{(const std::uint8_t*)img.rgba.data(), 0, 2.0f},
                                 std::tuple{(const std::uint8_t*)img.rgba.data(), 2, 0.0f},
                                 std::tuple{(const std::uint8_t*)img.rgba.data(), 2, -3.0f},
                                 std::tuple{(const std::uint8_t*)img.rgba.data(), 2, NAN}}) {
        UiCanvas d = opaque_canvas(6, 6);
        std::uint64_t dv = d.version();
        d.draw_image_circle(data, size, 3, 3, r);
        EXPECT_EQ(d.version(), dv);
        EXPECT_TRUE(same_picture("circle_image_bad", d, Picture(6, 6, black)));
    }
}

TEST(CanvasImage, Mask) {
    Pixels m(3, 2);
    const std::uint8_t alphas[] = {0, 128, 255, 64, 0, 200};
    for (int k = 0; k < 6; ++k) m.set(k % 3, k / 3, {9, 9, 9, alphas[k]}); // colours are ignored
    UiCanvas c = opaque_canvas(6, 4);
    c.draw_mask(m.rgba.data(), 3, 2, 1, 1, 0xFF0000FF);
    Picture want(6, 4, black);
    want.set(2, 1, {128, 0, 0, 255});
    want.set(3, 1, {255, 0, 0, 255});
    want.set(1, 2, {64, 0, 0, 255});
    want.set(3, 2, {200, 0, 0, 255});
    EXPECT_TRUE(same_picture("mask", c, want));

    // Off every edge, and at positions where x + column would overflow.
    for (auto [x, y] :
         {std::pair{-2, 0}, {5, 3}, {4, -1}, {INT_MAX - 1, 0}, {0, INT_MAX}, {INT_MIN, INT_MIN}}) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        UiCanvas d = opaque_canvas(6, 4);
        d.draw_mask(m.rgba.data(), 3, 2, x, y, 0xFF0000FF);
        Picture w(6, 4, black);
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < 3; ++k) {
                long long px = (long long)x + k, py = (long long)y + r;
                if (px < 0 || py < 0 || px >= 6 || py >= 4) continue;
                std::uint8_t a = alphas[r * 3 + k];
                if (a) w.set(int(px), int(py), {std::uint8_t((255 * a + 127) / 255), 0, 0, 255});
            }
        EXPECT_TRUE(same_picture("mask_clip", d, w));
    }

    // A fully transparent mask changes nothing but the version.
    Pixels clear(3, 3);
    UiCanvas e = opaque_canvas(4, 4);
    std::uint64_t v = e.version();
    e.draw_mask(clear.rgba.data(), 3, 3, 0, 0, 0xFFFFFFFF);
    EXPECT_GT(e.version(), v);
    EXPECT_TRUE(same_picture("mask_clear", e, Picture(4, 4, black)));
}

TEST(CanvasImage, ComposeOnto) {
    UiCanvas c(2, 2);
    c.blend_pixel(1, 0, 0xFF1E140A, 255); // opaque (10, 20, 30)
    c.blend_pixel(0, 1, 0x800064C8, 255); // (200, 100, 0) at alpha 128
    c.blend_pixel(1, 1, 0x010000FF, 255); // alpha 1
    const Picture canvas_before(c);
    const std::uint64_t v = c.version();

    Pixels base(3, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) base.set(x, y, {0, 0, 100, 77});
    assets::Image img = base.image();
    c.compose_onto(img);
    auto at = [&](int x, int y) {
        const std::uint8_t* p = img.pixels.data() + (std::size_t(y) * 3 + x) * 4;
        return Rgba{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(0, 0), (Rgba{0, 0, 100, 77}));  // canvas alpha 0: untouched
    EXPECT_EQ(at(1, 0), (Rgba{10, 20, 30, 77})); // opaque: the canvas colour, image alpha kept
    EXPECT_EQ(at(0, 1), (Rgba{100, 50, 50, 77}));
    EXPECT_EQ(at(1, 1), (Rgba{1, 0, 100, 77}));
    for (int k = 0; k < 3; ++k) { // outside the canvas: untouched
        EXPECT_EQ(at(2, k), (Rgba{0, 0, 100, 77}));
        EXPECT_EQ(at(k, 2), (Rgba{0, 0, 100, 77}));
    }
    EXPECT_EQ(c.version(), v);
    EXPECT_TRUE(same_picture("compose_canvas", c, canvas_before));

    // An image smaller than the canvas: only its own pixels.
    assets::Image small{1, 1, {5, 5, 5, 5}};
    c.compose_onto(small);
    EXPECT_EQ(small.pixels, (std::vector<std::uint8_t>{5, 5, 5, 5}));
    UiCanvas o = opaque_canvas(3, 3, 0xFF0A0B0C);
    assets::Image one{1, 1, {5, 5, 5, 5}};
    o.compose_onto(one);
    EXPECT_EQ(one.pixels, (std::vector<std::uint8_t>{0x0C, 0x0B, 0x0A, 5}));

    // An image whose pixel array is shorter than its sizes is left alone.
    assets::Image broken{3, 3, std::vector<std::uint8_t>(20, 1)};
    o.compose_onto(broken);
    EXPECT_EQ(broken.pixels, std::vector<std::uint8_t>(20, 1));
}

TEST(CanvasImage, ClippingAtEveryEdge) {
    Pixels img(6, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x)
            img.set(
                x, y,
                {std::uint8_t(40 * x), std::uint8_t(40 * y), 90, std::uint8_t(x == y ? 120 : 255)});
    const std::pair<const char*, std::function<void(UiCanvas&, float, float)>> ops[] = {
        {"draw_image",
         [&](UiCanvas& c, float x, float y) {
             c.draw_image(img.rgba.data(), 6, 6, x + 0.25f, y + 0.5f, 9.5f, 11.0f);
         }},
        {"draw_image_small",
         [&](UiCanvas& c, float x, float y) {
             c.draw_image(img.rgba.data(), 6, 6, x, y, 3.0f, 2.0f);
         }},
        {"circle_image",
         [&](UiCanvas& c, float x, float y) {
             c.draw_image_circle(img.rgba.data(), 6, x + 5.5f, y + 5.25f, 5.0f);
         }},
        {"mask", [&](UiCanvas& c, float x,
                     float y) { c.draw_mask(img.rgba.data(), 6, 6, int(x), int(y), 0xC0FF8000); }},
    };
    const int small = 16, offset = 24;
    for (const auto& [name, op] : ops)
        for (auto [x, y] :
             {std::pair{-5, 3}, {3, -5}, {12, 3}, {3, 12}, {-5, -5}, {13, 13}, {-20, 0}, {3, 3}}) {
            SCOPED_TRACE(testing::Message() << name << " at " << x << "," << y);
            UiCanvas a = opaque_canvas(small, small, 0xFF203040),
                     b = opaque_canvas(64, 64, 0xFF203040);
            op(a, float(x), float(y));
            op(b, float(x + offset), float(y + offset));
            EXPECT_TRUE(same_picture(std::string("imgclip_") + name, a,
                                     Picture(b).crop(offset, offset, small, small)));
        }
}
