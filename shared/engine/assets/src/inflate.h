// zlib (RFC 1950) stream decompression for the PNG decoder.
#pragma once

#include "tessaline/core/result.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaline::assets {

// Decompresses a zlib stream carrying stored, fixed-code and dynamic-code deflate
// blocks into at most max_output bytes. Preset dictionaries are refused; the
// Adler-32 trailer and anything after the final block are not looked at.
// Distances reach back over the whole output, not only a 32 KiB window.
// Keeps no state between calls; safe on any thread.
Result<std::vector<std::uint8_t>> inflate_zlib(const std::uint8_t* data, std::size_t size,
                                               std::size_t max_output);

} // namespace tessaline::assets
