// assets::Image: 8-bit RGBA pixels, rows from the top without gaps.
// Channel k of pixel (x, y) is pixels[4 * (y * width + x) + k]. The type enforces
// nothing; code reading an image it did not make checks the sizes.
#pragma once

#include <cstdint>
#include <vector>

namespace tessaline::assets {

struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;

    // Nearest texel with wrap-around; opaque white for an empty image or a
    // non-finite coordinate.
    void sample(float u, float v, std::uint8_t out[4]) const;
};

} // namespace tessaline::assets
