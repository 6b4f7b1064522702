// Uncompressed PNG files (RGBA, 8 bits, stored deflate blocks) from a RenderImage's colour.
#pragma once

#include "tessaline/render/render_image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaline::render {

// The PNG file of the image's colour; empty when the sizes are not positive or `rgba` does
// not hold exactly width x height x 4 bytes.
std::vector<std::uint8_t> encode_png(const RenderImage& image);

// Encodes and writes the file through a temporary beside it, replacing one that exists only
// once every byte is written. False when the image is not encodable (the file system is not
// touched then) or the write failed (an old file is then left as it was).
bool write_png(const RenderImage& image, const std::string& path);

// Table-driven CRC-32 step (reflected polynomial 0xEDB88320) without the initial and final
// inversion: PNG's CRC is crc32_update(0xFFFFFFFF, ...) ^ 0xFFFFFFFF.
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

// Appends the value, most significant byte first.
void put_u32_be(std::vector<std::uint8_t>& bytes, std::uint32_t value);

// Appends one chunk: length, type, data and the CRC of type and data.
void write_png_chunk(std::vector<std::uint8_t>& out, const char type[4],
                     const std::vector<std::uint8_t>& data);

} // namespace tessaline::render
