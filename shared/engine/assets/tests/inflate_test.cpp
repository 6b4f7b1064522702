/*
 * Tests inflate_zlib against three references: data compressed with zlib, a slower model decoder,
 * and streams written bit by bit. Valid streams must give back the exact bytes, while cut, damaged
 * or crafted ones must fail with the same error text as the model. Generated data goes through the
 * compress helpers to the decoder, and the Bits builder makes block headers and codes that zlib
 * itself would not write. The output cap is tested at the exact size and one byte below it, since
 * the error text depends on the kind of block that hits it.
 */
#include "../src/inflate.h"

#include "support/deflate_model.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using tessaline::assets::inflate_zlib;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Largest possible output cap, for cases where the limit must not be what stops decoding.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

Bytes compress(const Bytes& in, int level, int strategy, int window_bits = 15) {
    // Zeroing the struct leaves the allocator pointers null, which makes zlib use its default
    // allocators. The zlib results are checked with EXPECT because gtest's ASSERT macros need a
    // function that returns void.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
    // deflateBound gives the worst case for a single deflate call, so one Z_FINISH call can write
    // everything and must report Z_STREAM_END.
    Bytes out(deflateBound(&zs, in.size()) + 16);
    // zlib declares next_in without const unless told otherwise, but deflate does not write to its
    // input.
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The same, with a full flush every `piece` bytes: many blocks, among them empty stored ones.
Bytes compress_in_pieces(const Bytes& in, int level, int strategy, std::size_t piece) {
    // Needs a nonzero piece and a non-empty input: the size estimate divides by piece, and with no
    // input the loop would not make the Z_FINISH call that ends the stream.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    // Each flush adds bytes that deflateBound does not count, so 64 are reserved per piece. For
    // 3000 bytes in pieces of 700 that is 64 * (4 + 2) = 384 more.
    Bytes out(deflateBound(&zs, in.size()) + 64 * (in.size() / piece + 2));
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    for (std::size_t at = 0; at < in.size(); at += piece) {
        // The last piece may be shorter: 1500 bytes in pieces of 700 go in as 700, 700 and 100.
        const std::size_t n = std::min(piece, in.size() - at);
        zs.next_in = const_cast<Bytef*>(in.data() + at);
        zs.avail_in = static_cast<uInt>(n);
        // Every piece but the last ends in a flush and leaves the stream open (Z_OK). The last one
        // finishes it.
        EXPECT_EQ(deflate(&zs, at + n < in.size() ? Z_FULL_FLUSH : Z_FINISH),
                  at + n < in.size() ? Z_OK : Z_STREAM_END);
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Inputs with different statistics: text, noise, runs, and skewed distributions that give
// Huffman codes longer than any table index (literal codes up to 15 bits, long distance codes).
Bytes make_data(int kind, std::size_t n, std::uint32_t seed) {
    // A fixed seed keeps the data the same from run to run, so a failure can be repeated.
    std::mt19937 rng(seed);
    Bytes d;
    d.reserve(n);
    const std::string words[] = {"place ", "part ",      "anchored ", "workspace ", "the ",
                                 "of ",    "Baseplate ", "model ",    "\n",         "script "};
    switch (kind) {
    case 0:
        // Whole words are appended, so the data can pass n here; the resize at the end trims it.
        // The run and copy kinds rely on this too.
        while (d.size() < n) {
            const std::string& w = words[rng() % 10];
            d.insert(d.end(), w.begin(), w.end());
        }
        break;
    case 1:
        while (d.size() < n) d.push_back(static_cast<std::uint8_t>(rng()));
        break;
    case 2:
        // Runs of 1 to 300 equal bytes drawn from four values, which suits long matches at
        // distance 1.
        while (d.size() < n)
            d.insert(d.end(), 1 + rng() % 300, static_cast<std::uint8_t>(rng() % 4));
        break;
    case 3: {
        // Each value is 0.7 times as likely as the one before. Such a steep falloff is what pushes
        // the rare literals to long Huffman codes.
        std::geometric_distribution<int> g(0.3);
        while (d.size() < n) d.push_back(static_cast<std::uint8_t>(std::min(g(rng), 255)));
        break;
    }
    default: {
        // Copies from distances spread over every distance code, more often near ones.
        std::geometric_distribution<int> g(0.25);
        while (d.size() < n) {
            // One fresh byte per round keeps the loop moving even when the distance below is too
            // large and no copy is made.
            d.push_back(static_cast<std::uint8_t>(rng()));
            const int bits = std::min(g(rng), 15);
            // bits sets the range of the distance: 3 gives 1 to 8, and 15 gives 1 to 32768, the
            // farthest that deflate can reach.
            const std::size_t dist = 1 + (rng() & ((1u << bits) - 1));
            if (dist <= d.size()) {
                const std::size_t len = 3 + rng() % 40;
                // Copies one byte at a time, so a length above the distance repeats bytes just
                // written, as a deflate match does: distance 2 after "xy" goes on as "xyxy".
                for (std::size_t i = 0; i < len; ++i) d.push_back(d[d.size() - dist]);
            }
        }
        break;
    }
    }
    d.resize(n);
    return d;
}

// Runs the model and inflate_zlib on the first size bytes and requires the same success flag, then
// the same bytes or the same error text. Passing size apart from the vector lets callers cut a
// stream without copying it. A failed ASSERT leaves this helper but not the calling test, so loops
// over cuts or flips carry on.
void expect_same(const Bytes& stream, std::size_t size, std::size_t max, const std::string& what) {
    const model::Outcome want = model::inflate(stream.data(), size, max);
    const auto got = inflate_zlib(stream.data(), size, max);
    ASSERT_EQ(static_cast<bool>(got), want.ok) << what << (got ? "" : ": " + got.error());
    if (want.ok)
        ASSERT_EQ(got.value(), want.bytes) << what;
    else
        ASSERT_EQ(got.error(), want.error) << what;
}

// Builds deflate bits: plain values least significant bit first, Huffman codes most
// significant bit first.
struct Bits {
    // Starts with the zlib header 0x78 0x01, which passes the header check because 0x7801 = 30721
    // = 31 * 991.
    Bytes bytes;
    // Bits filled in the last byte. 8 means full, so the first deflate bit opens a new byte
    // instead of landing in the header.
    int used = 8;
    Bits() {
        bytes.push_back(0x78);
        bytes.push_back(0x01);
    }
    void bit(unsigned b) {
        if (used == 8) {
            bytes.push_back(0);
            used = 0;
        }
        // Fills the byte from its low end. The mask lets callers pass a shifted value without
        // clearing its upper bits.
        bytes.back() = static_cast<std::uint8_t>(bytes.back() | (b & 1) << used++);
    }
    Bits& put(unsigned v, int n) {
        // Low bit first: put(2, 2) writes 0 and then 1, which is how the dynamic block type is
        // sent.
        for (int i = 0; i < n; ++i) bit(v >> i);
        return *this;
    }
    Bits& code(unsigned c, int len) {
        // High bit first, the reverse of put: code(1, 2) also writes 0 and then 1. Swapping the
        // two methods would still give a stream, but one with other symbols.
        for (int i = len - 1; i >= 0; --i) bit(c >> i);
        return *this;
    }
    // Fixed-code literal/length symbol and distance symbol.
    Bits& lit(unsigned s) {
        // The fixed code splits the symbols into four ranges with their own base and length. 'a'
        // (97) becomes 0x30 + 97 = 0x91 in 8 bits, 256 becomes seven zero bits, and 286 becomes
        // 0xC0 + 6 = 0xC6 in 8 bits. Extra bits are not written here; a length symbol that has
        // them needs a put after it.
        if (s < 144) return code(0x30 + s, 8);
        if (s < 256) return code(0x190 + s - 144, 9);
        if (s < 280) return code(s - 256, 7);
        return code(0xC0 + s - 280, 8);
    }
    // In the fixed code a distance symbol is its own 5-bit code, so 30 and 31 can be written
    // although they stand for no distance.
    Bits& dist(unsigned d) { return code(d, 5); }
    Bytes done() const {
        // Works on a copy, so the builder can be extended afterwards. Bits not filled in the last
        // byte stay zero.
        Bytes b = bytes;
        b.insert(b.end(), {0, 0, 0, 0}); // the checksum is never looked at
        return b;
    }
};

// For streams easier to give as whole bytes, such as stored blocks: adds the same header and four
// trailing bytes as Bits.
Bytes stream_of(std::initializer_list<std::uint8_t> deflate_bytes) {
    Bytes b{0x78, 0x01};
    b.insert(b.end(), deflate_bytes);
    b.insert(b.end(), {0, 0, 0, 0});
    return b;
}

} // namespace

TEST(Inflate, MatchesZlibOnEveryBlockKind) {
    const struct {
        int level;
        int strategy;
    } modes[] = {{0, Z_DEFAULT_STRATEGY},
                 {1, Z_DEFAULT_STRATEGY},
                 {6, Z_DEFAULT_STRATEGY},
                 {9, Z_DEFAULT_STRATEGY},
                 {6, Z_FIXED},
                 {6, Z_HUFFMAN_ONLY},
                 {6, Z_RLE},
                 {9, Z_FILTERED}};
    // One object passed to every model run, so the checks after the loops can tell whether the
    // data really reached long codes.
    model::Stats stats;
    for (int kind = 0; kind < 5; ++kind) {
        // The two large sizes exceed 65535, the most one stored block can hold, so level 0 must
        // write several. They also exceed the 32768-byte window.
        for (std::size_t n : {0u, 1u, 257u, 70000u, 300000u}) {
            const Bytes data = make_data(kind, n, static_cast<std::uint32_t>(kind * 7 + n));
            for (const auto& m : modes) {
                const Bytes z = compress(data, m.level, m.strategy);
                model::inflate(z.data(), z.size(), kNoLimit, &stats);
                // Compared with the original data and not with the model, so an error shared by
                // both decoders would still show.
                const auto got = inflate_zlib(z.data(), z.size(), kNoLimit);
                ASSERT_TRUE(got) << got.error();
                ASSERT_EQ(got.value(), data) << "kind " << kind << " n " << n << " level "
                                             << m.level << " strategy " << m.strategy;
                // The exact size is enough room.
                const auto exact = inflate_zlib(z.data(), z.size(), n);
                ASSERT_TRUE(exact) << exact.error();
            }
        }
    }
    // The corpus reaches the codes that are longer than the decoder's lookup tables.
    EXPECT_EQ(stats.longest_literal_code, 15);
    EXPECT_GE(stats.longest_distance_code, 10);
}

// Hitting the cap has no error text of its own: a stored block that does not fit is a bad stored
// block, and a literal or copy that does not fit is corrupt data.
TEST(Inflate, OutputCapExactlyMetAndOneOver) {
    const Bytes data = make_data(0, 5000, 1);
    const struct {
        int level;
        int strategy;
        const char* over;
    } cases[] = {{0, Z_DEFAULT_STRATEGY, "bad stored block"},
                 {6, Z_FIXED, "corrupt deflate data"},
                 {6, Z_DEFAULT_STRATEGY, "corrupt deflate data"},
                 {6, Z_HUFFMAN_ONLY, "corrupt deflate data"}};
    for (const auto& c : cases) {
        const Bytes z = compress(data, c.level, c.strategy);
        const auto exact = inflate_zlib(z.data(), z.size(), data.size());
        ASSERT_TRUE(exact) << exact.error();
        EXPECT_EQ(exact.value(), data);
        // A cap of 4999 for 5000 bytes must fail outright instead of returning the part that fits.
        const auto over = inflate_zlib(z.data(), z.size(), data.size() - 1);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(), c.over) << c.level << "/" << c.strategy;
    }
    const Bytes z = compress(data, 6, Z_DEFAULT_STRATEGY);
    // Zero is a real cap, not a way to ask for no limit.
    const auto none = inflate_zlib(z.data(), z.size(), 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "corrupt deflate data");
}

TEST(Inflate, StreamsCutAtEveryByte) {
    // Flushed every few hundred bytes, so the cuts also fall on and around block boundaries.
    const struct {
        int kind;
        std::size_t n;
        int level;
        int strategy;
    } cases[] = {{1, 1500, 0, Z_DEFAULT_STRATEGY}, // stored
                 {0, 1500, 6, Z_FIXED},            // fixed codes
                 {0, 3000, 6, Z_DEFAULT_STRATEGY}, // dynamic codes
                 {4, 3000, 9, Z_DEFAULT_STRATEGY}, // dynamic, many distance codes
                 {3, 2000, 6, Z_HUFFMAN_ONLY}};    // long literal codes
    for (const auto& c : cases) {
        const Bytes data = make_data(c.kind, c.n, 3);
        const Bytes z = compress_in_pieces(data, c.level, c.strategy, 700);
        const auto whole = inflate_zlib(z.data(), z.size(), kNoLimit);
        // The && keeps value() from being called on a failed result. The uncut stream is checked
        // first, so a failure in the loop below comes from the cut.
        ASSERT_TRUE(whole && whole.value() == data);
        for (std::size_t cut = 0; cut <= z.size(); ++cut)
            expect_same(z, cut, kNoLimit, "cut at " + std::to_string(cut));
    }
    // Only the checksum missing: still the whole output.
    const Bytes data = make_data(0, 3000, 5);
    const Bytes z = compress(data, 6, Z_DEFAULT_STRATEGY);
    // The last 4 bytes of a zlib stream are its Adler-32 checksum, so these five cuts drop all,
    // some or none of it.
    for (std::size_t cut = z.size() - 4; cut <= z.size(); ++cut) {
        const auto got = inflate_zlib(z.data(), cut, kNoLimit);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got.value(), data);
    }
    const auto inside = inflate_zlib(z.data(), z.size() / 2, kNoLimit);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error(), "corrupt deflate data");
}

TEST(Inflate, DamagedStreamsFailAsTheSlowDecoderDoes) {
    // Every single-bit flip of small streams of each kind, and streams of random bytes
    // behind a valid header, under a few output limits.
    for (int level : {0, 6}) {
        // Level 0 gives stored blocks; level 6 gives compressed ones, with fixed codes under
        // Z_FIXED.
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
            const Bytes z = compress(make_data(4, 400, 9), level, strategy);
            // Starts at bit 16 to leave the two header bytes intact; a flip there would mostly
            // just repeat the header error. The checksum bytes are flipped too.
            for (std::size_t bit = 16; bit < z.size() * 8; ++bit) {
                Bytes b = z;
                b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
                expect_same(b, b.size(), kNoLimit, "flip " + std::to_string(bit));
                // 400 is the undamaged size, so a flip that makes the output longer now runs into
                // the cap.
                expect_same(b, b.size(), 400, "flip " + std::to_string(bit) + " capped");
            }
        }
    }
    std::mt19937 rng(11);
    // In odd rounds bits 1 and 2 of the first deflate byte are set to block type 2 and the rest
    // stays random. Every third round also gets a cap of 0 to 63 bytes, so bad data and the limit
    // compete to be the first error.
    for (int i = 0; i < 20000; ++i) {
        Bytes b{0x78, 0x9C};
        const std::size_t n = 4 + rng() % 60;
        for (std::size_t k = 0; k < n; ++k) b.push_back(static_cast<std::uint8_t>(rng()));
        // Lean towards dynamic blocks, whose headers have the most ways to fail.
        if (i % 2) b[2] = static_cast<std::uint8_t>((b[2] & ~6u) | 4u);
        expect_same(b, b.size(), i % 3 ? kNoLimit : rng() % 64, "random " + std::to_string(i));
    }
}

// Dynamic-block header with the given HLIT/HDIST/HCLEN fields and code-length code lengths
// (in transmission order).
Bits dynamic_header(int hlit, int hdist, std::initializer_list<unsigned> code_length_lengths) {
    // Writes the final-block bit, type 2, and then the counts less their minimum: 286 literal
    // codes are sent as 29, 30 distance codes as 29. At least four code-length lengths must be
    // given, because their count is sent less 4. The lengths for the literal and distance codes
    // are left to the caller.
    Bits b;
    b.put(1, 1).put(2, 2).put(hlit - 257, 5).put(hdist - 1, 5);
    b.put(static_cast<unsigned>(code_length_lengths.size()) - 4, 4);
    for (unsigned l : code_length_lengths) b.put(l, 3);
    return b;
}

// Crafts one stream for each way to fail and pins the exact error text. The over-subscribed case
// gives three symbols a 1-bit code, where only two can exist.
TEST(Inflate, ErrorTexts) {
    // Transmission order: 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1 15.
    Bits oversubscribed = dynamic_header(257, 1, {1, 1, 1, 0});
    Bits missing_symbol = dynamic_header(257, 1, {0, 0, 0, 0, 1}); // only 8, code 0
    // Bit 1 has no symbol. A code with a single entry passes the table check, so the error comes
    // when the unassigned bit is read.
    missing_symbol.code(1, 1);
    Bits repeat_first = dynamic_header(257, 1, {1, 0, 0, 1}); // 0 is code 0, 16 is code 1
    // Symbol 16 repeats the previous length, but none has been read yet. The two bits after it are
    // its repeat count.
    repeat_first.code(1, 1).put(0, 2);
    Bits repeat_past = dynamic_header(257, 1, {0, 0, 1, 1}); // 0 is code 0, 18 is code 1
    // Symbol 18 with 127 means 11 + 127 = 138 zeros. Two of them make 276, more than the 257 + 1
    // lengths announced.
    repeat_past.code(1, 1).put(127, 7).code(1, 1).put(127, 7);
    Bits no_end = dynamic_header(257, 1, {0, 0, 0, 1, 1}); // 0 is code 0, 8 is code 1
    // 256 literals of 8 bits fill the code exactly, so the table itself is complete. The next two
    // lengths give symbol 256 none and the distance code 8, which leaves the block no way to end.
    for (int i = 0; i < 256; ++i) no_end.code(1, 1);
    no_end.code(0, 1).code(1, 1);
    Bits too_many = dynamic_header(257, 1, {0, 0, 0, 0, 1}); // 257 literal codes of 8 bits
    // 257 literal lengths and one distance length, all 8 bits. An 8-bit code has room for 256.
    for (int i = 0; i < 258; ++i) too_many.code(0, 1);
    Bits short_header;
    // Announces 15 + 4 = 19 lengths, or 57 bits, and supplies 15. The table uses bytes and not
    // done(), because the padding would supply some of the missing bits. At 6 bytes the stream
    // still passes the minimum length check.
    short_header.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(15, 4).put(0, 15);

    struct Case {
        const char* what;
        Bytes stream;
        std::size_t max;
        const char* error;
    };
    // Cut streams are spelled out byte by byte, since the padding from stream_of or done() would
    // hide the cut. The preset dictionary header has valid check bits (0x78BB = 31 * 997), so the
    // dictionary flag alone is at fault. In the distance case symbol 1 means 2 back with one byte
    // written, and in the capped copy 1 + 10 = 11 bytes meet a cap of 10.
    const Case cases[] = {
        {"five bytes", {0x78, 0x01, 0x03, 0x00, 0x00}, kNoLimit, "zlib stream too short"},
        {"method 7", {0x77, 0x01, 0x03, 0x00, 0, 0, 0, 0}, kNoLimit, "bad zlib header"},
        {"check bits", {0x78, 0x02, 0x03, 0x00, 0, 0, 0, 0}, kNoLimit, "bad zlib header"},
        {"preset dictionary", {0x78, 0xBB, 0x03, 0x00, 0, 0, 0, 0}, kNoLimit, "bad zlib header"},
        {"no bits after a block",
         {0x78, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF},
         kNoLimit,
         "truncated deflate stream"},
        {"stored LEN cut",
         {0x78, 0x01, 0x01, 0x00, 0x00, 0xFF},
         kNoLimit,
         "truncated stored block"},
        {"stored NLEN wrong", stream_of({0x01, 0x01, 0x00, 0xFF, 0xFF, 0x41}), kNoLimit,
         "bad stored block"},
        {"stored data short",
         {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 1, 2, 3, 4},
         kNoLimit,
         "bad stored block"},
        {"stored one over the cap", stream_of({0x01, 0x02, 0x00, 0xFD, 0xFF, 0x41, 0x42}), 1,
         "bad stored block"},
        {"block type 3", stream_of({0x07}), kNoLimit, "bad block type"},
        {"HLIT 287", dynamic_header(287, 1, {0, 0, 0, 0}).done(), kNoLimit, "bad dynamic block"},
        {"HDIST 31", dynamic_header(257, 31, {0, 0, 0, 0}).done(), kNoLimit, "bad dynamic block"},
        {"dynamic header cut", {0x78, 0x01, 0x05, 0x00}, kNoLimit, "zlib stream too short"},
        {"dynamic header cut",
         {0x78, 0x01, 0x05, 0x00, 0x00, 0x00},
         kNoLimit,
         "bad code length symbol"},
        {"code-length lengths cut", short_header.bytes, kNoLimit, "bad code lengths"},
        {"code-length code over-subscribed", oversubscribed.done(), kNoLimit, "bad code lengths"},
        {"missing code-length code", missing_symbol.done(), kNoLimit, "bad code length symbol"},
        {"repeat with nothing before", repeat_first.done(), kNoLimit, "bad repeat"},
        {"repeat past the lengths", repeat_past.done(), kNoLimit, "bad repeat"},
        {"no end-of-block code", no_end.done(), kNoLimit, "bad huffman tables"},
        {"over-subscribed literals", too_many.done(), kNoLimit, "bad huffman tables"},
        {"distance before the start",
         Bits().put(1, 1).put(1, 2).lit('a').lit(257).dist(1).lit(256).done(), kNoLimit,
         "corrupt deflate data"},
        {"literal symbol 286", Bits().put(1, 1).put(1, 2).lit(286).done(), kNoLimit,
         "corrupt deflate data"},
        {"literal symbol 287", Bits().put(1, 1).put(1, 2).lit(287).done(), kNoLimit,
         "corrupt deflate data"},
        {"distance symbol 30", Bits().put(1, 1).put(1, 2).lit('a').lit(257).dist(30).done(),
         kNoLimit, "corrupt deflate data"},
        {"distance symbol 31", Bits().put(1, 1).put(1, 2).lit('a').lit(257).dist(31).done(),
         kNoLimit, "corrupt deflate data"},
        {"literal one over the cap", Bits().put(1, 1).put(1, 2).lit('a').lit('b').lit(256).done(),
         1, "corrupt deflate data"},
        {"copy one over the cap",
         Bits().put(1, 1).put(1, 2).lit('a').lit(264).dist(0).lit(256).done(), 10,
         "corrupt deflate data"},
    };
    for (const Case& c : cases) {
        const auto got = inflate_zlib(c.stream.data(), c.stream.size(), c.max);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.error) << c.what;
        // The slow decoder agrees, so the crafted stream shows what it is meant to.
        EXPECT_EQ(model::inflate(c.stream.data(), c.stream.size(), c.max).error, c.error) << c.what;
    }
}

// Streams at the edge of what deflate allows: the largest code counts, incomplete codes,
// overlapping copies and an exactly met cap. A few invalid neighbours are included to show where
// the edge lies.
TEST(Inflate, ValidEdgeStreams) {
    Bytes eleven_a(11, 'a');
    // HLIT 286 and HDIST 30 at their caps: 286 literal/length codes of 9 bits (symbol s has
    // code s) and 30 distance codes of 5; code-length code: 5 is code 0, 9 is code 1.
    Bits caps = dynamic_header(286, 30, {0, 0, 0, 0, 0, 0, 1, 0, 0, 1});
    // Bit 1 selects length 9 and bit 0 selects length 5. 286 codes of 9 bits leave much of the 512
    // unused, so this also needs incomplete codes to be accepted.
    for (int i = 0; i < 286; ++i) caps.code(1, 1);
    for (int i = 0; i < 30; ++i) caps.code(0, 1);
    // One byte has been written by then, and distance symbol 29 starts at 24577, so the copy
    // reaches before the start whatever its extra bits.
    caps.code('A', 9).code(285, 9).code(29, 5).code(256, 9); // 'A', then 258 from 24577 back
    Bits caps_short = caps;                                  // ...which is too far
    // Incomplete literal/length code: 'A' is 00 and end of block 01; 10 and 11 are unassigned.
    // Code-length code: 0 is code 0, 2 is code 1.
    auto incomplete = [] {
        Bits b = dynamic_header(257, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
        // Gives 'A' and end of block length 2 and every other symbol none.
        for (int i = 0; i < 257; ++i) b.code(i == 'A' || i == 256 ? 1 : 0, 1);
        b.code(1, 1); // the one distance code
        return b;
    };
    Bits uses_assigned = incomplete();
    // 'A', 'A', end of block.
    uses_assigned.code(0, 2).code(0, 2).code(1, 2);
    Bits uses_missing = incomplete();
    // 'A' and then the unassigned 11, which must fail when it is read and not when the table is
    // built.
    uses_missing.code(0, 2).code(3, 2);

    struct Case {
        const char* what;
        Bytes stream;
        std::size_t max;
        bool ok;
        Bytes out;
    };
    // Length symbol 264 means 10 and distance symbol 0 means 1, so 'a' grows to 11 bytes. In the
    // overlapping copy, length 4 at distance 2 turns "xy" into "xyxyxy".
    const Case cases[] = {
        {"end of block only", {0x78, 0x01, 0x03, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}, kNoLimit, true, {}},
        {"empty stored block", stream_of({0x01, 0x00, 0x00, 0xFF, 0xFF}), kNoLimit, true, {}},
        {"stored exactly at the cap",
         stream_of({0x01, 0x02, 0x00, 0xFD, 0xFF, 0x41, 0x42}),
         2,
         true,
         {0x41, 0x42}},
        {"distance 1 length 10",
         Bits().put(1, 1).put(1, 2).lit('a').lit(264).dist(0).lit(256).done(), kNoLimit, true,
         eleven_a},
        {"copy exactly at the cap",
         Bits().put(1, 1).put(1, 2).lit('a').lit(264).dist(0).lit(256).done(), 11, true, eleven_a},
        {"overlapping copy",
         Bits().put(1, 1).put(1, 2).lit('x').lit('y').lit(258).dist(1).lit(256).done(),
         kNoLimit,
         true,
         {'x', 'y', 'x', 'y', 'x', 'y'}},
        {"HLIT 286 and HDIST 30, copy too far", caps_short.done(), kNoLimit, false, {}},
        {"incomplete code, assigned codes", uses_assigned.done(), kNoLimit, true, {'A', 'A'}},
        {"incomplete code, unassigned code", uses_missing.done(), kNoLimit, false, {}},
    };
    for (const Case& c : cases) {
        const auto got = inflate_zlib(c.stream.data(), c.stream.size(), c.max);
        ASSERT_EQ(static_cast<bool>(got), c.ok) << c.what << (got ? "" : ": " + got.error());
        if (c.ok)
            EXPECT_EQ(got.value(), c.out) << c.what;
        else
            EXPECT_EQ(got.error(), "corrupt deflate data") << c.what;
    }

    // With 24577 bytes before it, the same far copy of the caps stream works.
    Bits far = dynamic_header(286, 30, {0, 0, 0, 0, 0, 0, 1, 0, 0, 1});
    for (int i = 0; i < 286; ++i) far.code(1, 1);
    for (int i = 0; i < 30; ++i) far.code(0, 1);
    Bytes want;
    for (int i = 0; i < 24577; ++i) {
        // Below 251, so the value is a literal and can serve as its own 9-bit code. The pattern
        // repeats every 251 bytes, so a copy from a slightly wrong distance gives other bytes.
        const unsigned v = static_cast<unsigned>(i * 7 % 251);
        far.code(v, 9);
        want.push_back(static_cast<std::uint8_t>(v));
    }
    // Thirteen zero extra bits make the distance exactly 24577, the start of the output. One
    // literal fewer and the copy would be too far.
    far.code(285, 9).code(29, 5).put(0, 13).code(256, 9);
    for (int i = 0; i < 258; ++i) want.push_back(want[want.size() - 24577]);
    const Bytes fs = far.done();
    const auto got = inflate_zlib(fs.data(), fs.size(), kNoLimit);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got.value(), want);

    // Wrong checksum, bytes after the stream, every window-size nibble.
    const Bytes data = make_data(4, 50000, 21);
    Bytes z = compress(data, 9, Z_DEFAULT_STRATEGY);
    // Spoils the checksum before the extra bytes are appended; afterwards the last byte would no
    // longer belong to it.
    z[z.size() - 1] ^= 0xFF;
    z.insert(z.end(), {1, 2, 3, 4, 5});
    // All 16 values must decode, even those that declare a window smaller than the distances in
    // the data.
    for (unsigned cinfo = 0; cinfo < 16; ++cinfo) {
        z[0] = static_cast<std::uint8_t>(cinfo << 4 | 8);
        // Counts up to the first value that makes the header a multiple of 31: for 0x78 that is 1,
        // as 0x7800 leaves 30. It stays at 30 or below, so the dictionary flag (32) is not set.
        z[1] = 0;
        while ((z[0] * 256 + z[1]) % 31 != 0) ++z[1];
        const auto r = inflate_zlib(z.data(), z.size(), kNoLimit);
        ASSERT_TRUE(r) << cinfo << ": " << r.error();
        EXPECT_EQ(r.value(), data);
    }
}
