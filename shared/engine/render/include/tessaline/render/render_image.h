// render::RenderImage: what the renderer draws into memory (colour, depth and instance ids).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tessaline::render {

struct RenderImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> rgba; // 4 bytes a pixel (red, green, blue, alpha), rows from the top
    std::vector<float> depth;       // one value a pixel, same order
    std::vector<std::uint32_t> id;  // one value a pixel, same order; 0 means no instance

    // Negative sizes count as 0. Colour becomes zeros, depth 1.0 and ids 0 in every pixel.
    void resize(std::int32_t w, std::int32_t h);
    bool contains(std::int32_t x, std::int32_t y) const;
    // Four zeros outside the image.
    std::array<std::uint8_t, 4> pixel(std::int32_t x, std::int32_t y) const;
    // The pixel's id minus 1: -1 where there is no instance, and outside the image.
    std::int64_t id_at(std::int32_t x, std::int32_t y) const;
};

} // namespace tessaline::render
