/*
 * Checks that Image::sample picks the texel under (u, v), repeats the image outside the 0 to 1
 * range, and falls back to opaque white when it cannot look anything up. A small grid image
 * encodes each pixel's position in its colour, so the sampled bytes tell which texel was read.
 */
#include "tessaline/assets/image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using tessaline::assets::Image;

namespace {

// 4 x 2 image; pixel (x, y) is (x, y, 10 * y + x, 200).
Image grid() {
    Image img;
    img.width = 4;
    img.height = 2;
    // Row by row, four bytes per pixel: the outer loop must stay on y, or the stored positions no
    // longer match the layout.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            img.pixels.insert(img.pixels.end(),
                              {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                               static_cast<std::uint8_t>(10 * y + x), 200});
    return img;
}

} // namespace

TEST(ImageSample, NearestTexelWithWrap) {
    const Image img = grid();
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float u, v;
        int x, y; // -1: opaque white
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0, 0},
        {1.0f, 0.0f, 0, 0},
        {0.99f, 0.0f, 3, 0},
        {0.25f, 0.0f, 1, 0},
        {0.2499f, 0.5f, 0, 1},
        {-0.25f, 0.0f, 3, 0},
        {1.25f, 0.0f, 1, 0},
        {0.0f, 0.5f, 0, 1},
        {0.0f, -0.5f, 0, 1},
        {0.0f, 1.0f, 0, 0},
        {0.0f, 0.49f, 0, 0},
        // -1e-9 wraps to a value that rounds to 1.0; the min keeps it on the last column.
        {-1e-9f, 0.0f, 3, 0},
        {nan, 0.0f, -1, -1},
        {0.0f, inf, -1, -1},
        {-inf, 0.0f, -1, -1},
    };
    for (const Case& c : cases) {
        // Starts as non-white, so an untouched buffer cannot pass the white cases.
        std::uint8_t out[4] = {1, 1, 1, 1};
        img.sample(c.u, c.v, out);
        if (c.x < 0) {
            EXPECT_EQ(out[0] & out[1] & out[2] & out[3], 255) << c.u << "," << c.v;
        } else {
            EXPECT_EQ(out[0], c.x) << c.u << "," << c.v;
            EXPECT_EQ(out[1], c.y) << c.u << "," << c.v;
            EXPECT_EQ(out[2], 10 * c.y + c.x);
            EXPECT_EQ(out[3], 200);
        }
    }
}

TEST(ImageSample, EmptyOrInconsistentImagesGiveWhite) {
    Image empty;
    Image negative = grid();
    negative.width = -4;
    Image short_pixels = grid();
    // 31 bytes where 4 x 2 pixels need 32.
    short_pixels.pixels.resize(short_pixels.pixels.size() - 1);
    for (const Image* img : {&empty, &negative, &short_pixels}) {
        std::uint8_t out[4] = {0, 0, 0, 0};
        // Column 3 (0.9 * 4 = 3.6), row 1: the last texel, whose alpha byte is the one cut from
        // short_pixels.
        img->sample(0.9f, 0.9f, out);
        EXPECT_EQ(out[0] & out[1] & out[2] & out[3], 255);
    }
}
