/*
 * Sizes an image's colour, depth and id planes together and reads single pixels from them, giving
 * a fixed answer for a coordinate outside the image or past a short plane.
 */
#include "tessaline/render/render_image.h"

#include <cstddef>

namespace tessaline::render {

namespace {

// Index of the pixel, or -1 outside the image or past an array the caller left short.
std::int64_t index_of(const RenderImage& image, std::int32_t x, std::int32_t y, std::size_t plane) {
    if (!image.contains(x, y)) return -1;
    // Widened before multiplying: 50000 rows of 50000 pixels already exceed a 32-bit index.
    const auto i = static_cast<std::int64_t>(y) * image.width + x;
    return static_cast<std::uint64_t>(i) < plane ? i : -1;
}

} // namespace

void RenderImage::resize(std::int32_t w, std::int32_t h) {
    width = w < 0 ? 0 : w;
    height = h < 0 ? 0 : h;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    rgba.assign(n * 4, 0);
    depth.assign(n, 1.0f);
    id.assign(n, 0);
}

bool RenderImage::contains(std::int32_t x, std::int32_t y) const {
    return x >= 0 && x < width && y >= 0 && y < height;
}

std::array<std::uint8_t, 4> RenderImage::pixel(std::int32_t x, std::int32_t y) const {
    const std::int64_t i = index_of(*this, x, y, rgba.size() / 4);
    if (i < 0) return {0, 0, 0, 0};
    const std::uint8_t* p = rgba.data() + 4 * i;
    return {p[0], p[1], p[2], p[3]};
}

std::int64_t RenderImage::id_at(std::int32_t x, std::int32_t y) const {
    const std::int64_t i = index_of(*this, x, y, id.size());
    if (i < 0) return -1;
    // Ids are stored one higher than they are returned, so a cleared pixel's 0 reads as -1, the
    // same answer as outside the image.
    return static_cast<std::int64_t>(id[static_cast<std::size_t>(i)]) - 1;
}

} // namespace tessaline::render
