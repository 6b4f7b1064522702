#include "tessaline/core/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace tessaline;

namespace {

// Bit at a time from the polynomial: shares nothing with the tables or the folding.
std::uint32_t crc_bitwise(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

std::vector<unsigned char> noise(std::size_t n) {
    std::vector<unsigned char> v(n);
    std::uint32_t x = 0x12345678u;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    return v;
}

} // namespace

TEST(Crc32, KnownVectors) {
    struct Case {
        const char* text;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case& c : cases) EXPECT_EQ(crc32_of(c.text), c.crc) << '"' << c.text << '"';
}

// Every length across the table and folding thresholds, at every offset within 16 bytes.
TEST(Crc32, EveryLengthAndAlignmentMatchesBitwise) {
    const auto data = noise(400);
    for (std::size_t start = 0; start < 16; ++start)
        for (std::size_t len = 0; start + len <= 300; ++len)
            ASSERT_EQ(crc32_advance(0xFFFFFFFFu, data.data() + start, len),
                      crc_bitwise(0xFFFFFFFFu, data.data() + start, len))
                << "start " << start << " length " << len;
}

TEST(Crc32, LongInputAndAnyStartingRegister) {
    const auto data = noise(100003);
    for (std::uint32_t state : {0xFFFFFFFFu, 0u, 0x9E3779B9u})
        EXPECT_EQ(crc32_advance(state, data.data() + 1, data.size() - 1),
                  crc_bitwise(state, data.data() + 1, data.size() - 1));
}

TEST(Crc32, PiecesGiveTheWhole) {
    const auto data = noise(1000);
    const std::uint32_t whole = crc32_advance(0xFFFFFFFFu, data.data(), data.size());
    for (std::size_t cut : {0u, 1u, 15u, 64u, 77u, 512u, 999u, 1000u}) {
        std::uint32_t crc = crc32_advance(0xFFFFFFFFu, data.data(), cut);
        crc = crc32_advance(crc, data.data() + cut, data.size() - cut);
        EXPECT_EQ(crc, whole) << "cut at " << cut;
    }
}
