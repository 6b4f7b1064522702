// PNG decoding into assets::Image.
#pragma once

#include "tessaline/assets/image.h"
#include "tessaline/core/result.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaline::assets {

// Decodes a non-interlaced PNG of any colour type and bit depth to 8-bit RGBA. Only IHDR,
// PLTE, tRNS, IDAT and IEND are read; CRCs, gamma and colour-space data are not looked at.
// 16-bit samples keep their high byte; a tRNS key on an RGB image is ignored. Every failure
// is a short error text; nothing is thrown or logged.
Result<Image> decode_png(const std::uint8_t* data, std::size_t size);
Result<Image> decode_png(const std::vector<std::uint8_t>& bytes);

} // namespace tessaline::assets
