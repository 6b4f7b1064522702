#include "tessaline/assets/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tessaline::assets {

void Image::sample(float u, float v, std::uint8_t out[4]) const {
    const std::uint64_t count = width > 0 && height > 0 ? static_cast<std::uint64_t>(width) *
                                                              static_cast<std::uint64_t>(height)
                                                        : 0;
    // An image whose pixel array is shorter than its sizes say is treated like an empty one
    // rather than read past its end.
    if (count == 0 || pixels.size() / 4 < count || !std::isfinite(u) || !std::isfinite(v)) {
        out[0] = out[1] = out[2] = out[3] = 255;
        return;
    }
    u -= std::floor(u);
    v -= std::floor(v);
    // Truncated in 64 bits: the product can round up to the size itself, or past INT32_MAX.
    const auto x =
        std::min<std::int64_t>(static_cast<std::int64_t>(u * static_cast<float>(width)), width - 1);
    const auto y = std::min<std::int64_t>(static_cast<std::int64_t>(v * static_cast<float>(height)),
                                          height - 1);
    const std::size_t at = 4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                static_cast<std::size_t>(x));
    std::memcpy(out, pixels.data() + at, 4);
}

} // namespace tessaline::assets
