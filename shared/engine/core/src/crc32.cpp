// CRC-32: eight tables for eight bytes a step, and on x86-64 carry-less multiplication
// for long inputs. Both give the byte-at-a-time result exactly.
#include "tessaline/core/crc32.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace tessaline {

namespace {

constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    // Tables 1-7 advance the standard table by whole bytes, so eight input
    // bytes fold in at once with the same result as the byte-wise loop.
    for (std::uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
    return t;
}

constexpr auto kCrcTables = make_crc_tables();

std::uint32_t load_u32_le(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSALINE_CRC_FOLD 1

// Carry-less multiplication folds 16-byte blocks into the running remainder,
// four lanes at a time, then reduces the last 128 bits to 32 (Barrett): the
// same result as the tables, several times faster on a whole place file. The
// constants are bit-reflected remainders of powers of x by the polynomial that
// carry a block 64 bytes ahead (four lanes) or 16 bytes ahead (one lane), the
// one for the 64-to-32 step, then the polynomial and its Barrett quotient.
// The CRC tests check every length and alignment against the byte-wise loop.
constexpr std::size_t kFoldMinBytes = 64; // shorter input goes through the tables

#define TESSALINE_CRC_TARGET __attribute__((target("pclmul,sse4.1")))

TESSALINE_CRC_TARGET inline __m128i load(const unsigned char* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

TESSALINE_CRC_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

TESSALINE_CRC_TARGET std::uint32_t crc32_fold(std::uint32_t crc, const unsigned char* p,
                                              std::size_t n) {
    // n >= kFoldMinBytes and a multiple of 16.
    const __m128i k_four = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k_one = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k_64 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i k_poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x0 = fold(x0, k_four, load(p));
        x1 = fold(x1, k_four, load(p + 16));
        x2 = fold(x2, k_four, load(p + 32));
        x3 = fold(x3, k_four, load(p + 48));
    }
    x0 = fold(x0, k_one, x1);
    x0 = fold(x0, k_one, x2);
    x0 = fold(x0, k_one, x3);
    for (; n >= 16; p += 16, n -= 16) x0 = fold(x0, k_one, load(p));
    // 128 bits to 64, 64 to 32, then the Barrett reduction.
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, k_one, 0x10), _mm_srli_si128(x0, 8));
    __m128i t = _mm_srli_si128(x0, 4);
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, low32), k_64, 0x00), t);
    t = x0;
    x0 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, low32), k_poly, 0x10), low32);
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, k_poly, 0x00), t);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x0, 1));
}

bool have_crc_fold() {
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}
#endif

} // namespace

std::uint32_t crc32_advance(std::uint32_t state, const void* data, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t n = length;
    std::uint32_t crc = state;
    const auto& t = kCrcTables;
#ifdef TESSALINE_CRC_FOLD
    if (n >= kFoldMinBytes && have_crc_fold()) {
        std::size_t folded = n & ~std::size_t(15);
        crc = crc32_fold(crc, p, folded);
        p += folded;
        n -= folded;
    }
#endif
    while (n >= 8) {
        std::uint32_t lo = load_u32_le(p) ^ crc;
        std::uint32_t hi = load_u32_le(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

} // namespace tessaline
