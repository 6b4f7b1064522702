#include "inflate.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessaline::assets {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint16_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint16_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Input cursor over the deflate data, next bit in bit 0 of the buffer. The buffer takes up to
// eight bytes at a time, but a read fails exactly when fewer bits than it asks for are left in
// the whole stream, as a reader taking one byte at a time would: the failed read consumes
// nothing and marks the reader truncated for good.
struct BitReader {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t pos = 0; // next byte not yet in the buffer
    std::uint64_t bit_buffer = 0;
    int bit_count = 0;
    bool truncated = false;

    // Leaves at least 56 bits in the buffer, or every bit that is left.
    void refill() {
        if (size - pos >= 8) {
            bit_buffer |= load_le64(data + pos) << bit_count;
            pos += static_cast<std::uint64_t>((63 - bit_count) >> 3);
            bit_count |= 56;
        } else {
            while (bit_count <= 56 && pos < size) {
                bit_buffer |= static_cast<std::uint64_t>(data[pos++]) << bit_count;
                bit_count += 8;
            }
        }
    }

    std::uint32_t read_bits(int n) {
        if (bit_count < n) {
            refill();
            if (bit_count < n) {
                truncated = true;
                return 0;
            }
        }
        const auto v = static_cast<std::uint32_t>(bit_buffer & ((std::uint64_t{1} << n) - 1));
        bit_buffer >>= n;
        bit_count -= n;
        return v;
    }

    // Skips to the next byte boundary; whole bytes still in the buffer go back to the input.
    void align_to_byte() {
        bit_count -= bit_count & 7;
        pos -= static_cast<std::uint64_t>(bit_count >> 3);
        bit_buffer = 0;
        bit_count = 0;
    }
};

// Table entries: (symbol << 16) | code length, or kSlowEntry when the code is longer than the
// table's index (or there is no code), which falls back to the canonical walk. The tables of a
// block's literal/length and distance codes are then rewritten to what the symbol means:
// (value << 16) | flags | (extra bits << 8) | code length, the value being the literal, the
// base length or the base distance.
constexpr std::uint32_t kSlowEntry = 0;
constexpr std::uint32_t kLiteral = 0x8000;
constexpr std::uint32_t kEndOfBlock = 0x4000;
constexpr std::uint32_t kBadSymbol = 0x2000; // literal/length 286 and 287, distance 30 and 31
constexpr int kMaxFastBits = 10;

inline std::uint32_t literal_length_meaning(int sym) {
    if (sym < 256) return static_cast<std::uint32_t>(sym) << 16 | kLiteral;
    if (sym == 256) return kEndOfBlock;
    if (sym > 285) return kBadSymbol;
    return std::uint32_t{kLengthBase[sym - 257]} << 16 | std::uint32_t{kLengthExtra[sym - 257]}
                                                             << 8;
}

inline std::uint32_t distance_meaning(int sym) {
    if (sym > 29) return kBadSymbol;
    return std::uint32_t{kDistanceBase[sym]} << 16 | std::uint32_t{kDistanceExtra[sym]} << 8;
}

struct Huffman {
    std::uint16_t counts[16];
    std::uint16_t symbols[288];
    int fast_bits = 0;
    std::uint32_t fast[1 << kMaxFastBits];

    // Table entries carry meaning(symbol) beside the code length.
    template <class Meaning> bool build(const std::uint8_t* lengths, int n, Meaning meaning);
    bool build(const std::uint8_t* lengths, int n) {
        return build(lengths, n, [](int s) { return static_cast<std::uint32_t>(s) << 16; });
    }
    int decode(BitReader& reader) const;
};

// Canonical decode, one bit at a time, of the code at the bottom of `buffer` with `count`
// valid bits; consumes the code and returns its symbol, or -1.
inline int walk(const Huffman& h, std::uint64_t& buffer, int& count) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
        if (len > count) return -1;
        code |= static_cast<int>((buffer >> (len - 1)) & 1);
        const int n = h.counts[len];
        if (code - n < first) {
            buffer >>= len;
            count -= len;
            return h.symbols[index + (code - first)];
        }
        index += n;
        first = (first + n) << 1;
        code <<= 1;
    }
    return -1;
}

inline int lookup(const Huffman& h, std::uint64_t& buffer, int& count) {
    const std::uint32_t e = h.fast[buffer & ((1u << h.fast_bits) - 1)];
    const int len = static_cast<int>(e & 0x1F);
    if (len == 0) return walk(h, buffer, count);
    // A code longer than what is left: no shorter code matches the bits that are left.
    if (len > count) return -1;
    buffer >>= len;
    count -= len;
    return static_cast<int>(e >> 16);
}

constexpr std::array<std::uint8_t, 256> make_reversed_bytes() {
    std::array<std::uint8_t, 256> r{};
    for (int i = 0; i < 256; ++i)
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b))
                r[static_cast<std::size_t>(i)] |= static_cast<std::uint8_t>(0x80 >> b);
    return r;
}
constexpr std::array<std::uint8_t, 256> kReversed = make_reversed_bytes();

template <class Meaning> bool Huffman::build(const std::uint8_t* lengths, int n, Meaning meaning) {
    std::memset(counts, 0, sizeof counts);
    for (int i = 0; i < n; ++i) ++counts[lengths[i]];
    counts[0] = 0;
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
        left = 2 * left - counts[len];
        if (left < 0) return false;
    }
    std::uint16_t offset[16];
    offset[1] = 0;
    for (int len = 1; len < 15; ++len) offset[len + 1] = offset[len] + counts[len];
    for (int s = 0; s < n; ++s)
        if (lengths[s] != 0) symbols[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);

    // Codes up to fast_bits long fill every entry whose low bits are the code, sent most
    // significant bit first; the rest stay slow.
    fast_bits = n > 30 ? kMaxFastBits : n > 19 ? 8 : 7;
    const int table_size = 1 << fast_bits;
    std::fill(fast, fast + table_size, kSlowEntry);
    int code = 0, index = 0;
    for (int len = 1; len <= fast_bits; ++len) {
        for (int k = 0; k < counts[len]; ++k, ++code) {
            const int reversed = ((kReversed[static_cast<std::size_t>(code & 0xFF)] << 8) |
                                  kReversed[static_cast<std::size_t>(code >> 8)]) >>
                                 (16 - len);
            const std::uint32_t entry =
                meaning(symbols[index + k]) | static_cast<std::uint32_t>(len);
            for (int i = reversed; i < table_size; i += 1 << len) fast[i] = entry;
        }
        index += counts[len];
        code <<= 1;
    }
    return true;
}

int Huffman::decode(BitReader& reader) const {
    if (reader.bit_count < 15) reader.refill();
    return lookup(*this, reader.bit_buffer, reader.bit_count);
}

// The output so far: `length` bytes at the front of `bytes`, which keeps kSlack bytes of room
// past `room` so that back-references can copy in 8-byte pieces.
constexpr std::size_t kSlack = 32;

struct Output {
    Bytes bytes;
    std::size_t length = 0;
    std::size_t room = 0;
    std::size_t max = 0;

    void set_room(std::size_t r) {
        room = r;
        bytes.resize(room + kSlack);
    }
    // need <= max
    std::uint8_t* grow(std::size_t need) {
        set_room(std::min(max, std::max(need, room * 2)));
        return bytes.data();
    }
};

// Decodes one block's symbols up to and including its end-of-block code. Every read that
// finds too few bits left makes the block fail, exactly where a bit-at-a-time reader would
// have run dry; the outcome is the same "false" either way.
bool inflate_codes(BitReader& reader, Output& out, const Huffman& lit, const Huffman& dist) {
    const std::uint8_t* const in = reader.data;
    const std::uint64_t size = reader.size;
    std::uint64_t pos = reader.pos;
    std::uint64_t buf = reader.bit_buffer;
    int cnt = reader.bit_count;
    // Locals, not members: stores through the byte pointer would force them to be reloaded.
    std::uint8_t* o = out.bytes.data();
    std::size_t len = out.length;
    std::size_t room = out.room;
    const std::size_t max = out.max;
    const std::uint32_t* const lit_fast = lit.fast;
    const std::uint32_t* const dist_fast = dist.fast;
    const std::uint64_t lit_mask = (1u << lit.fast_bits) - 1;
    const std::uint64_t dist_mask = (1u << dist.fast_bits) - 1;
    bool ok = false;

    for (;;) {
        // 48 bits cover the longest symbol: 15 + 5 extra + 15 + 13 extra. After this either
        // that many are there or the whole rest of the stream is.
        if (cnt < 48) {
            if (size - pos >= 8) {
                buf |= load_le64(in + pos) << cnt;
                pos += static_cast<std::uint64_t>((63 - cnt) >> 3);
                cnt |= 56;
            } else {
                while (cnt <= 56 && pos < size) {
                    buf |= static_cast<std::uint64_t>(in[pos++]) << cnt;
                    cnt += 8;
                }
            }
        }
        std::uint32_t e = lit_fast[buf & lit_mask];
        int n = static_cast<int>(e & 0x1F);
        if (n != 0 && n <= cnt) {
            buf >>= n;
            cnt -= n;
        } else {
            const int sym = n != 0 ? -1 : walk(lit, buf, cnt);
            if (sym < 0) break;
            e = literal_length_meaning(sym);
        }
        if (e & kLiteral) {
            if (len >= room) {
                if (len >= max) break;
                o = out.grow(len + 1);
                room = out.room;
            }
            o[len++] = static_cast<std::uint8_t>(e >> 16);
            // Runs of literals are common: take a second one from the same refill.
            e = lit_fast[buf & lit_mask];
            n = static_cast<int>(e & 0x1F);
            if ((e & kLiteral) && n <= cnt && len < room) {
                buf >>= n;
                cnt -= n;
                o[len++] = static_cast<std::uint8_t>(e >> 16);
            }
            continue;
        }
        if (e & (kEndOfBlock | kBadSymbol)) {
            ok = (e & kEndOfBlock) != 0;
            break;
        }
        int extra = static_cast<int>((e >> 8) & 0xF);
        if (extra > cnt) break;
        const std::size_t length = (e >> 16) + static_cast<std::size_t>(buf & ((1u << extra) - 1));
        buf >>= extra;
        cnt -= extra;

        e = dist_fast[buf & dist_mask];
        n = static_cast<int>(e & 0x1F);
        if (n != 0 && n <= cnt) {
            buf >>= n;
            cnt -= n;
        } else {
            const int d = n != 0 ? -1 : walk(dist, buf, cnt);
            if (d < 0) break;
            e = distance_meaning(d);
        }
        if (e & kBadSymbol) break;
        extra = static_cast<int>((e >> 8) & 0xF);
        if (extra > cnt) break;
        const std::size_t distance =
            (e >> 16) + static_cast<std::size_t>(buf & ((1u << extra) - 1));
        buf >>= extra;
        cnt -= extra;

        if (distance > len || length > max - len) break;
        if (len + length > room) {
            o = out.grow(len + length);
            room = out.room;
        }
        std::uint8_t* dst = o + len;
        const std::uint8_t* src = dst - distance;
        if (distance >= 8) {
            // Each 8-byte piece reads only bytes already written. The first three go
            // unconditionally (lengths are at least 3); the last piece may run up to 23 bytes
            // into the slack.
            std::uint8_t* const end = dst + length;
            std::memcpy(dst, src, 8);
            std::memcpy(dst + 8, src + 8, 8);
            std::memcpy(dst + 16, src + 16, 8);
            dst += 24;
            src += 24;
            while (dst < end) {
                std::memcpy(dst, src, 8);
                dst += 8;
                src += 8;
            }
        } else if (distance == 1) {
            std::memset(dst, *src, length);
        } else {
            for (std::size_t i = 0; i < length; ++i) dst[i] = src[i];
        }
        len += length;
    }

    reader.pos = pos;
    reader.bit_buffer = buf;
    reader.bit_count = cnt;
    out.length = len;
    return ok;
}

} // namespace

Result<Bytes> inflate_zlib(const std::uint8_t* data, std::size_t size, std::size_t max_output) {
    using R = Result<Bytes>;
    if (size < 6) return R::err("zlib stream too short");
    const unsigned cmf = data[0], flg = data[1];
    if ((cmf & 0x0F) != 8 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0)
        return R::err("bad zlib header");

    BitReader br;
    br.data = data + 2;
    br.size = size - 2;

    // A symbol takes at least one bit and gives at most 258 bytes, so this much room is
    // never outgrown; start smaller when that is far beyond a typical ratio.
    const std::uint64_t bound = br.size * 8 * 258 + 258;
    const std::uint64_t guess = std::max<std::uint64_t>(br.size * 16, 4096);
    Output out;
    out.max = max_output;
    out.set_room(static_cast<std::size_t>(
        std::min<std::uint64_t>({static_cast<std::uint64_t>(max_output), bound, guess})));

    Huffman lit, dist, lengths_code;
    bool final_block = false;
    do {
        final_block = br.read_bits(1) != 0;
        const std::uint32_t type = br.read_bits(2);
        if (br.truncated) return R::err("truncated deflate stream");
        if (type == 0) {
            br.align_to_byte();
            if (br.size - br.pos < 4) return R::err("truncated stored block");
            const std::uint8_t* p = br.data + br.pos;
            const unsigned len = p[0] | (p[1] << 8);
            const unsigned nlen = p[2] | (p[3] << 8);
            br.pos += 4;
            if (len != (nlen ^ 0xFFFFu) || br.size - br.pos < len || len > out.max - out.length)
                return R::err("bad stored block");
            if (out.length + len > out.room) out.grow(out.length + len);
            std::memcpy(out.bytes.data() + out.length, br.data + br.pos, len);
            out.length += len;
            br.pos += len;
        } else if (type == 3) {
            return R::err("bad block type");
        } else {
            if (type == 1) {
                std::uint8_t fixed[288];
                std::fill(fixed, fixed + 144, 8);
                std::fill(fixed + 144, fixed + 256, 9);
                std::fill(fixed + 256, fixed + 280, 7);
                std::fill(fixed + 280, fixed + 288, 8);
                lit.build(fixed, 288, literal_length_meaning);
                std::fill(fixed, fixed + 30, 5);
                dist.build(fixed, 30, distance_meaning);
            } else {
                const int hlit = static_cast<int>(br.read_bits(5)) + 257;
                const int hdist = static_cast<int>(br.read_bits(5)) + 1;
                const int hclen = static_cast<int>(br.read_bits(4)) + 4;
                if (br.truncated || hlit > 286 || hdist > 30) return R::err("bad dynamic block");
                std::uint8_t cl[19] = {};
                for (int i = 0; i < hclen; ++i)
                    cl[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(br.read_bits(3));
                if (br.truncated || !lengths_code.build(cl, 19)) return R::err("bad code lengths");
                std::uint8_t lengths[320] = {};
                const int total = hlit + hdist;
                int n = 0;
                while (n < total) {
                    const int sym = lengths_code.decode(br);
                    if (sym < 0) return R::err("bad code length symbol");
                    if (sym < 16) {
                        lengths[n++] = static_cast<std::uint8_t>(sym);
                        continue;
                    }
                    std::uint8_t value = 0;
                    int repeat;
                    if (sym == 16) {
                        if (n == 0) return R::err("bad repeat");
                        value = lengths[n - 1];
                        repeat = 3 + static_cast<int>(br.read_bits(2));
                    } else if (sym == 17) {
                        repeat = 3 + static_cast<int>(br.read_bits(3));
                    } else {
                        repeat = 11 + static_cast<int>(br.read_bits(7));
                    }
                    if (br.truncated || n + repeat > total) return R::err("bad repeat");
                    std::fill(lengths + n, lengths + n + repeat, value);
                    n += repeat;
                }
                if (lengths[256] == 0 || !lit.build(lengths, hlit, literal_length_meaning) ||
                    !dist.build(lengths + hlit, hdist, distance_meaning))
                    return R::err("bad huffman tables");
            }
            if (!inflate_codes(br, out, lit, dist)) return R::err("corrupt deflate data");
        }
        if (br.truncated) return R::err("truncated deflate stream");
    } while (!final_block);

    out.bytes.resize(out.length);
    return std::move(out.bytes);
}

} // namespace tessaline::assets
