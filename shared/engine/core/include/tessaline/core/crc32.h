// The standard reflected CRC-32 (polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF; "123456789" gives 0xCBF43926), shared by every file format that stores one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaline {

// Advances a CRC register over length bytes without the initial and final inversion, so
// a checksum can be taken in pieces: crc32_advance(crc32_advance(~0u, a), b) == the
// register over a followed by b. Any alignment and length.
std::uint32_t crc32_advance(std::uint32_t state, const void* data, std::size_t length);

// The complete CRC-32 of the bytes (inverted in and out).
inline std::uint32_t crc32_of(std::string_view bytes) {
    return crc32_advance(0xFFFFFFFFu, bytes.data(), bytes.size()) ^ 0xFFFFFFFFu;
}

} // namespace tessaline
