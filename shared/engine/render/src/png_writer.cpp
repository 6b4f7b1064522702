/*
 * Encodes an RGBA image as an uncompressed PNG and writes it to disk. encode_png puts a filter
 * byte before each row, wraps the rows in a zlib stream of stored blocks and frames that stream
 * with the header and end chunks. An empty result means the image was refused, and write_png then
 * writes nothing.
 */
#include "tessaline/render/png_writer.h"

#include "tessaline/core/crc32.h"
#include "tessaline/core/file.h"

#include <algorithm>

namespace tessaline::render {

namespace {

constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// A stored deflate block gives its length in 16 bits.
constexpr std::size_t kMaxStored = 65535;

std::uint32_t adler32(const std::vector<std::uint8_t>& data) {
    std::uint32_t a = 1, b = 0;
    std::size_t i = 0;
    while (i < data.size()) {
        // 5552 bytes is the most that cannot overflow b before the reduction.
        const std::size_t end = std::min(data.size(), i + 5552);
        for (; i < end; ++i) {
            a += data[i];
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return (b << 16) | a;
}

} // namespace

// Works on the raw register: the caller passes the all-ones start value and inverts the result, as
// write_png_chunk does.
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    return crc32_advance(crc, data, length);
}

void put_u32_be(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 24));
    bytes.push_back(static_cast<std::uint8_t>(value >> 16));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
}

void write_png_chunk(std::vector<std::uint8_t>& out, const char type[4],
                     const std::vector<std::uint8_t>& data) {
    put_u32_be(out, static_cast<std::uint32_t>(data.size()));
    // The checksum covers the type and data but not the length, so it starts here.
    const std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const std::uint32_t crc =
        crc32_update(0xFFFFFFFFu, out.data() + type_at, out.size() - type_at) ^ 0xFFFFFFFFu;
    put_u32_be(out, crc);
}

std::vector<std::uint8_t> encode_png(const RenderImage& image) {
    if (image.width <= 0 || image.height <= 0) return {};
    const std::size_t w = static_cast<std::size_t>(image.width);
    const std::size_t h = static_cast<std::size_t>(image.height);
    // Below 2^64: both sizes are under 2^31.
    if (image.rgba.size() != w * h * 4) return {};

    const std::size_t row = w * 4;
    std::vector<std::uint8_t> raw;
    raw.reserve(h * (row + 1));
    for (std::size_t y = 0; y < h; ++y) {
        // Filter type 0 leaves the row's bytes as they are.
        raw.push_back(0);
        raw.insert(raw.end(), image.rgba.begin() + static_cast<std::ptrdiff_t>(y * row),
                   image.rgba.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
    }

    std::vector<std::uint8_t> z;
    // Five header bytes per block, two for the zlib header and four for the checksum. A 2 x 1
    // image has 9 raw bytes and needs 20.
    z.reserve(raw.size() + raw.size() / kMaxStored * 5 + 5 + 6);
    z.push_back(0x78);
    z.push_back(0x01);
    std::size_t offset = 0;
    // 70000 raw bytes become blocks of 65535 and 4465, the second flagged as last.
    for (;;) {
        const std::size_t len = std::min(kMaxStored, raw.size() - offset);
        const bool last = offset + len == raw.size();
        z.push_back(last ? 1 : 0);
        // The length goes low byte first, then its complement, which a decoder compares; the
        // checksum after the blocks is big-endian.
        z.push_back(static_cast<std::uint8_t>(len));
        z.push_back(static_cast<std::uint8_t>(len >> 8));
        z.push_back(static_cast<std::uint8_t>(~len));
        z.push_back(static_cast<std::uint8_t>(~len >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
                 raw.begin() + static_cast<std::ptrdiff_t>(offset + len));
        offset += len;
        if (last) break;
    }
    put_u32_be(z, adler32(raw));

    std::vector<std::uint8_t> ihdr;
    put_u32_be(ihdr, static_cast<std::uint32_t>(image.width));
    put_u32_be(ihdr, static_cast<std::uint32_t>(image.height));
    // Eight bits per channel, colour type 6 (RGBA), then default compression, filtering and no
    // interlace.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});

    std::vector<std::uint8_t> out;
    out.reserve(8 + 25 + 12 + z.size() + 12);
    out.insert(out.end(), kSignature, kSignature + 8);
    write_png_chunk(out, "IHDR", ihdr);
    write_png_chunk(out, "IDAT", z);
    write_png_chunk(out, "IEND", {});
    return out;
}

bool write_png(const RenderImage& image, const std::string& path) {
    const std::vector<std::uint8_t> bytes = encode_png(image);
    if (bytes.empty()) return false;
    // Whole-file write: a file cut short never replaces the old one or counts as written.
    return write_file(path, std::string(bytes.begin(), bytes.end()));
}

} // namespace tessaline::render
