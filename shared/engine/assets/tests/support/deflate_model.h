// A slow, literal inflater that reads one byte into its bit buffer at a time and decodes codes
// one bit at a time, used as the oracle for the results and error texts of inflate_zlib.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace model {

// A failed run leaves bytes empty and error set; a successful one leaves error empty.
struct Outcome {
    bool ok = false;
    std::vector<std::uint8_t> bytes;
    std::string error;
};

// Longest code lengths met over the Huffman blocks of a run. inflate only raises these values, so
// one object can gather maxima over several runs.
struct Stats {
    int longest_literal_code = 0;
    int longest_distance_code = 0;
};

// Bits are taken from the low end of buffer, which holds count unread bits; pos is the next byte
// not yet loaded. Once set, truncated stays set, so a caller may do several reads and test it
// once.
struct Reader {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t pos = 0;
    std::uint32_t buffer = 0;
    int count = 0;
    bool truncated = false;

    // Asking for 0 bits returns 0 without touching the input, which the extra-bit tables rely on.
    // Bytes are loaded only when needed, so fewer than 8 bits remain after a successful read.
    std::uint32_t bits(int n) {
        while (count < n) {
            if (pos >= size) {
                // The 0 returned here looks like real data; only the flag tells the two apart.
                truncated = true;
                return 0;
            }
            buffer |= std::uint32_t{data[pos++]} << count;
            count += 8;
        }
        const std::uint32_t v = buffer & ((1u << n) - 1);
        buffer >>= n;
        count -= n;
        return v;
    }
};

// A canonical Huffman code: counts[l] is the number of codes of length l, and symbols lists the
// used symbols by code length, then by value.
struct Code {
    std::uint16_t counts[16] = {};
    std::uint16_t symbols[288] = {};

    // Lengths must lie in 0 to 15, with 0 marking an unused symbol. Returns false when the lengths
    // ask for more codes than exist; an incomplete set is accepted, and decode then rejects the
    // unassigned patterns.
    bool build(const std::uint8_t* lengths, int n) {
        for (auto& c : counts) c = 0;
        for (int i = 0; i < n; ++i) ++counts[lengths[i]];
        counts[0] = 0;
        int left = 1;
        for (int l = 1; l <= 15; ++l) {
            // left is the number of codes still free at length l. Three codes of length 1 give 2 -
            // 3 = -1, so the set is refused.
            left = 2 * left - counts[l];
            if (left < 0) return false;
        }
        std::uint16_t offset[16] = {};
        // offset[l] is where the symbols of length l start. Lengths {2, 1, 2} give offset[1] = 0
        // and offset[2] = 1, so symbols becomes 1, 0, 2.
        for (int l = 1; l < 15; ++l) offset[l + 1] = offset[l] + counts[l];
        for (int s = 0; s < n; ++s)
            if (lengths[s]) symbols[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
        return true;
    }
    int longest() const {
        for (int l = 15; l > 0; --l)
            if (counts[l]) return l;
        return 0;
    }
    int decode(Reader& r) const {
        // first is the lowest code of the current length and index is its place in symbols. With
        // lengths {2, 1, 2}, bit 1 is no code of length 1, so index becomes 1, and first and code
        // become 2; a following 0 bit then selects symbols[1 + 2 - 2], which is symbol 0.
        int code = 0, first = 0, index = 0;
        for (int l = 1; l <= 15; ++l) {
            code |= static_cast<int>(r.bits(1));
            if (r.truncated) return -1;
            const int n = counts[l];
            if (code - n < first) return symbols[index + code - first];
            index += n;
            first = (first + n) * 2;
            code *= 2;
        }
        return -1;
    }
};

// Decodes one block's symbols until end-of-block symbol 256. out still holds the earlier blocks,
// so a match may reach back into them, and max limits the total rather than this block's share.
inline bool codes(Reader& r, std::vector<std::uint8_t>& out, const Code& lit, const Code& dist,
                  std::size_t max) {
    static const std::uint16_t lbase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                            15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                            67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const std::uint16_t lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const std::uint16_t dbase[30] = {
        1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const std::uint16_t dextra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (;;) {
        const int sym = lit.decode(r);
        if (sym < 0) return false;
        if (sym < 256) {
            if (out.size() >= max) return false;
            out.push_back(static_cast<std::uint8_t>(sym));
            continue;
        }
        if (sym == 256) return true;
        if (sym > 285) return false;
        // Symbol 266 has base 13 and one extra bit, so it means a length of 13 or 14.
        const std::size_t length = lbase[sym - 257] + r.bits(lextra[sym - 257]);
        const int d = dist.decode(r);
        if (d < 0 || d > 29) return false;
        const std::size_t distance = dbase[d] + r.bits(dextra[d]);
        // Missing extra bits read as 0 and would give a plausible but wrong distance, so this test
        // comes before the copy.
        if (r.truncated) return false;
        if (distance > out.size() || out.size() + length > max) return false;
        // The copy goes byte by byte because source and destination may overlap: distance 1 and
        // length 3 after "ab" gives "abbbb".
        for (std::size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
    }
}

inline Outcome inflate(const std::uint8_t* data, std::size_t size, std::size_t max,
                       Stats* stats = nullptr) {
    Outcome o;
    // Drops partial output, so a failure never exposes the bytes decoded before it.
    auto fail = [&](const char* text) {
        o.ok = false;
        o.bytes.clear();
        o.error = text;
        return o;
    };
    if (size < 6) return fail("zlib stream too short");
    // The low four bits select deflate, the first two bytes as a big-endian number must divide by
    // 31, and bit 0x20 would announce a preset dictionary. For example, 0x78 0x9C is 30876 = 31 *
    // 996.
    if ((data[0] & 0x0F) != 8 || (data[0] * 256 + data[1]) % 31 != 0 || (data[1] & 0x20))
        return fail("bad zlib header");
    Reader r{data + 2, size - 2};
    bool last = false;
    do {
        last = r.bits(1) != 0;
        const std::uint32_t type = r.bits(2);
        if (r.truncated) return fail("truncated deflate stream");
        if (type == 0) {
            // Stored data starts on a byte boundary. The buffer holds at most the rest of one byte
            // here, so clearing it skips just the padding.
            r.buffer = 0;
            r.count = 0;
            if (r.size - r.pos < 4) return fail("truncated stored block");
            const unsigned len = r.data[r.pos] | (r.data[r.pos + 1] << 8);
            const unsigned nlen = r.data[r.pos + 2] | (r.data[r.pos + 3] << 8);
            r.pos += 4;
            // The second length is the complement of the first: 5 must be paired with 0xFFFA.
            if (len != (nlen ^ 0xFFFF) || r.size - r.pos < len || o.bytes.size() + len > max)
                return fail("bad stored block");
            o.bytes.insert(o.bytes.end(), r.data + r.pos, r.data + r.pos + len);
            r.pos += len;
        } else if (type == 3) {
            return fail("bad block type");
        } else {
            Code lit, dist;
            if (type == 1) {
                std::uint8_t l[288];
                // 24 codes of 7 bits, 152 of 8 and 112 of 9 fill the code space exactly. Symbols
                // 286 and 287 are needed for that, though codes rejects them when they turn up.
                for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
                lit.build(l, 288);
                // Reusing l is fine because build keeps no pointer to it. Two of the 32 five-bit
                // patterns stay unassigned and fail in decode.
                for (int i = 0; i < 30; ++i) l[i] = 5;
                dist.build(l, 30);
            } else {
                const int hlit = static_cast<int>(r.bits(5)) + 257;
                const int hdist = static_cast<int>(r.bits(5)) + 1;
                const int hclen = static_cast<int>(r.bits(4)) + 4;
                if (r.truncated || hlit > 286 || hdist > 30) return fail("bad dynamic block");
                static const std::uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
                std::uint8_t cl[19] = {};
                // Code lengths arrive in the sequence given by order; those not sent stay 0,
                // meaning unused.
                for (int i = 0; i < hclen; ++i) cl[order[i]] = static_cast<std::uint8_t>(r.bits(3));
                Code clc;
                if (r.truncated || !clc.build(cl, 19)) return fail("bad code lengths");
                // Literal and distance lengths share one array because a repeat may run across the
                // border between them. At most 286 + 30 = 316 entries are filled.
                std::uint8_t lengths[320] = {};
                int n = 0;
                while (n < hlit + hdist) {
                    const int sym = clc.decode(r);
                    if (sym < 0) return fail("bad code length symbol");
                    if (sym < 16) {
                        lengths[n++] = static_cast<std::uint8_t>(sym);
                        continue;
                    }
                    std::uint8_t value = 0;
                    int repeat;
                    if (sym == 16) {
                        // Symbol 16 copies the previous length, and at the start there is none.
                        if (n == 0) return fail("bad repeat");
                        value = lengths[n - 1];
                        repeat = 3 + static_cast<int>(r.bits(2));
                    } else if (sym == 17) {
                        repeat = 3 + static_cast<int>(r.bits(3));
                    } else {
                        repeat = 11 + static_cast<int>(r.bits(7));
                    }
                    if (r.truncated || n + repeat > hlit + hdist) return fail("bad repeat");
                    while (repeat--) lengths[n++] = value;
                }
                // Without a code for symbol 256 the block could never end.
                if (lengths[256] == 0 || !lit.build(lengths, hlit) ||
                    !dist.build(lengths + hlit, hdist))
                    return fail("bad huffman tables");
            }
            // Recorded before the data is decoded, so a block that then turns out corrupt still
            // counts.
            if (stats) {
                stats->longest_literal_code = std::max(stats->longest_literal_code, lit.longest());
                stats->longest_distance_code =
                    std::max(stats->longest_distance_code, dist.longest());
            }
            // Input that ends inside the compressed symbols is reported with this text too, not as
            // a truncated stream.
            if (!codes(r, o.bytes, lit, dist, max)) return fail("corrupt deflate data");
        }
        if (r.truncated) return fail("truncated deflate stream");
    } while (!last);
    o.ok = true;
    return o;
}

} // namespace model
