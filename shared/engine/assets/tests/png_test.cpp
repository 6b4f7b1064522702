/*
 * Tests decode_png on files written by libpng and on files put together chunk by chunk. The first
 * kind covers colour types, depths, widths and row filters, with libpng's own reading as the
 * expected RGBA pixels and stb_image as a further check. The second kind pins what libpng would
 * not write or would read differently: exact sample scaling, repeated or broken chunks, error
 * texts, the order of the checks, and the size limits. Expected pixels are four bytes each, row by
 * row from the top.
 */
#include "tessaline/assets/png.h"

#include "support/png_files.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace pngtest;
using tessaline::assets::decode_png;
using tessaline::assets::Image;

namespace {

// Samples per pixel for a PNG colour type. Grey (0) and palette (3) take the default, since a
// palette pixel is a single index.
int channels_of(int colour) {
    switch (colour) {
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 1;
    }
}

// Packs samples (row by row, channel by channel) at the depth, leftmost pixel in the high bits.
Bytes pack(const std::vector<unsigned>& samples, int w, int h, int channels, int depth) {
    // Each row is rounded up to whole bytes, since PNG rows start on a byte boundary: 17 grey
    // pixels of 2 bits are 34 bits and take 5 bytes.
    const std::size_t row_bytes = (static_cast<std::size_t>(w) * channels * depth + 7) / 8;
    // Must start as zeros: small samples are ORed in, and the unused bits at the end of a row stay
    // 0.
    Bytes rows(row_bytes * static_cast<std::size_t>(h), 0);
    std::size_t i = 0;
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = rows.data() + static_cast<std::size_t>(y) * row_bytes;
        for (int s = 0; s < w * channels; ++s, ++i) {
            const unsigned v = samples[i];
            if (depth == 16) {
                // PNG stores 16-bit samples with the high byte first.
                row[2 * s] = static_cast<std::uint8_t>(v >> 8);
                row[2 * s + 1] = static_cast<std::uint8_t>(v);
            } else if (depth == 8) {
                row[s] = static_cast<std::uint8_t>(v);
            } else {
                const int bit = s * depth;
                // At depth 2 the second sample has bit 2 and shifts left by 8 - 2 - 2 = 4, just
                // below the first one. A sample must fit the depth, or it would spill into its
                // neighbour.
                row[bit / 8] = static_cast<std::uint8_t>(row[bit / 8] | v << (8 - depth - bit % 8));
            }
        }
    }
    return rows;
}

// A picture of the colour type and depth with pseudo-random samples; with `transparency`, a
// tRNS chunk (palette alpha shorter than the palette, or a key that some pixels carry).
Picture make_picture(int colour, int depth, int w, int h, bool transparency, int filters,
                     std::uint32_t seed) {
    Picture pic;
    pic.width = w;
    pic.height = h;
    pic.colour = colour;
    pic.depth = depth;
    pic.filters = filters;
    const int ch = channels_of(colour);
    // Largest sample at this depth, for example 3 at depth 2 and 65535 at depth 16. It also serves
    // as a mask for the random values.
    const unsigned top = (1u << depth) - 1;
    std::vector<unsigned> samples(static_cast<std::size_t>(w) * h * ch);
    std::uint32_t s = seed;
    for (auto& v : samples) {
        // A linear congruential step that relies on unsigned wrap-around. The sample is taken from
        // bit 8 upwards because the lowest bits of such a generator repeat after few steps.
        s = s * 1664525u + 1013904223u;
        v = (s >> 8) & top;
    }
    // Colour types 0 and 2 mark transparency with one key colour, type 3 with an alpha list. Types
    // 4 and 6 store alpha in the pixels, so the flag has no effect on them.
    if (transparency && (colour == 0 || colour == 2)) {
        pic.keyed = true;
        pic.key.gray = static_cast<png_uint_16>(top / 3);
        pic.key.red = static_cast<png_uint_16>(top / 3);
        pic.key.green = static_cast<png_uint_16>(top / 5);
        pic.key.blue = static_cast<png_uint_16>(top / 7);
        // Every third pixel gets the key. Random 16-bit samples would hardly ever hit it, and the
        // key would go untested.
        for (std::size_t px = 0; px < samples.size() / ch; px += 3) {
            if (colour == 0) {
                samples[px] = pic.key.gray;
            } else {
                samples[px * 3] = pic.key.red;
                samples[px * 3 + 1] = pic.key.green;
                samples[px * 3 + 2] = pic.key.blue;
            }
        }
    }
    // One entry for each value a sample can take, so no random index falls outside the palette.
    // The casts wrap the larger products into a byte.
    if (colour == 3) {
        for (unsigned k = 0; k <= top; ++k)
            pic.palette.push_back({static_cast<png_byte>(k * 37),
                                   static_cast<png_byte>(255 - k * 11),
                                   static_cast<png_byte>(k * 3)});
        // Covers half the entries plus one, for example 3 of 4 at depth 2; the entry left without
        // an alpha must come out opaque.
        if (transparency)
            for (unsigned k = 0; k < (top + 1) / 2 + 1; ++k)
                pic.palette_alpha.push_back(static_cast<png_byte>(k * 50));
    }
    pic.rows = pack(samples, w, h, ch, depth);
    return pic;
}

Bytes raw_rows(int w, int h, int bytes_per_pixel, std::uint8_t fill, std::uint8_t filter = 0) {
    // Builds unfiltered PNG row data: one filter byte before the pixels of each row. A 2 x 2 RGBA
    // image has rows of 9 bytes, 18 in all.
    const std::size_t stride = static_cast<std::size_t>(w) * bytes_per_pixel + 1;
    Bytes raw(stride * static_cast<std::size_t>(h), fill);
    for (std::size_t at = 0; at < raw.size(); at += stride) raw[at] = filter;
    return raw;
}

std::string error_of(const Bytes& f) {
    // Success becomes a fixed text, so a table of errors can also hold a file that is meant to
    // decode.
    const auto r = decode_png(f);
    return r ? std::string("(decoded)") : r.error();
}

} // namespace

TEST(DecodePng, AgreesWithLibpngOnEveryFormat) {
    // The first five each allow one filter, and the last lets libpng choose per row.
    const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB,   PNG_FILTER_UP,
                           PNG_FILTER_AVG,  PNG_FILTER_PAETH, PNG_ALL_FILTERS};
    const struct {
        int colour;
        std::vector<int> depths;
    } formats[] = {
        {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    // Collected over all files, because the filters allowed for a picture do not prove which ones
    // its rows got.
    bool filter_seen[5] = {};
    int files = 0;
    for (const auto& f : formats) {
        for (int depth : f.depths) {
            for (int w : {1, 3, 17, 64}) {
                // Runs a second time with tRNS for colour types 0, 2 and 3.
                for (int transparency = 0; transparency <= (f.colour <= 3 ? 1 : 0);
                     ++transparency) {
                    for (int filter : filters) {
                        const Picture pic =
                            make_picture(f.colour, depth, w, 13, transparency, filter,
                                         static_cast<std::uint32_t>(w * 31 + depth));
                        const Bytes png = write_with_libpng(pic);
                        ASSERT_FALSE(png.empty());
                        Bytes want;
                        int lw = 0, lh = 0;
                        // libpng's reading of its own file is the reference, not the samples that
                        // went in, so expansion to 8-bit RGBA is checked too.
                        ASSERT_TRUE(read_with_libpng(png, want, lw, lh));
                        // The decoder ignores an RGB key: every pixel stays opaque.
                        if (f.colour == 2)
                            for (std::size_t i = 3; i < want.size(); i += 4) want[i] = 255;
                        // stb_image confirms that the reference itself is right, here on the files
                        // without tRNS. The last argument asks it for four channels, to match the
                        // layout of want.
                        if (!transparency) {
                            int sw, sh, sc;
                            stbi_uc* s = stbi_load_from_memory(
                                png.data(), static_cast<int>(png.size()), &sw, &sh, &sc, 4);
                            ASSERT_NE(s, nullptr);
                            // EXPECT and not ASSERT, so that a mismatch still reaches the call
                            // that frees the image.
                            EXPECT_EQ(Bytes(s, s + want.size()), want)
                                << "stb_image and libpng differ";
                            stbi_image_free(s);
                        }

                        // Record which filter types the rows really use.
                        Bytes z;
                        for (auto& [type, d] : chunks_of(png))
                            if (type == "IDAT") z.insert(z.end(), d.begin(), d.end());
                        // Packed row bytes plus the filter byte: 17 grey pixels of 1 bit give 3 +
                        // 1 = 4.
                        const std::size_t stride = (w * channels_of(f.colour) * depth + 7) / 8 + 1;
                        Bytes raw(stride * 13);
                        // In and out: uncompress reads the buffer size from n and stores the real
                        // length there.
                        uLongf n = raw.size();
                        ASSERT_EQ(uncompress(raw.data(), &n, z.data(), z.size()), Z_OK);
                        // The first byte of each row is its filter type. The modulo keeps the
                        // index inside the array.
                        for (int y = 0; y < 13; ++y) filter_seen[raw[y * stride] % 5] = true;

                        // All three must give the same pixels, so how the image data is divided
                        // among IDAT chunks must not matter.
                        const Bytes variants[] = {png, resplit_idat(png, 1, false),
                                                  resplit_idat(png, 7, true)};
                        for (const Bytes& v : variants) {
                            const auto got = decode_png(v);
                            ASSERT_TRUE(got) << got.error();
                            ASSERT_EQ(got.value().width, w);
                            ASSERT_EQ(got.value().height, 13);
                            ASSERT_EQ(got.value().pixels, want)
                                << "colour " << f.colour << " depth " << depth << " width " << w
                                << " tRNS " << transparency << " filter " << filter;
                            ++files;
                        }
                    }
                }
            }
        }
    }
    // Guards the test itself: if libpng stopped using a filter for these pictures, the loops above
    // would pass without covering it.
    for (int t = 0; t < 5; ++t) EXPECT_TRUE(filter_seen[t]) << "filter type " << t << " never used";
    EXPECT_GT(files, 0);
}

// The files come from libpng and are valid apart from the missing support, so the refusal must
// come from the interlace field. Depths below, at and above 8 are included.
TEST(DecodePng, InterlacedFilesAreRefused) {
    const struct {
        int colour, depth;
    } formats[] = {{0, 1}, {0, 16}, {2, 8}, {3, 4}, {4, 16}, {6, 8}};
    for (const auto& f : formats) {
        Picture pic = make_picture(f.colour, f.depth, 17, 13, false, PNG_ALL_FILTERS, 5);
        pic.interlace = true;
        EXPECT_EQ(error_of(write_with_libpng(pic)), "interlaced PNGs are not supported");
    }
}

// Small images with hand-worked results. The first byte of each row is filter 0, so the bytes
// after it are the samples themselves.
TEST(DecodePng, SampleValues) {
    struct Case {
        const char* what;
        Bytes file;
        Bytes pixels;
    };
    const Bytes rgba16{0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    // Grey 16 with key 0x1234: only the exact 16-bit value is transparent.
    const Bytes grey16{0, 0x12, 0x34, 0x12, 0x35, 0x13, 0x34};
    // Grey samples below 8 bits are scaled to the full range, by 255, 85 or 17: 0x1F at 4 bits
    // gives 17 and 255. In the 16-bit key case 0x1234 and 0x1235 both come out as 0x12, and just
    // the first is transparent, so the key is compared before the low byte is dropped. The 8-bit
    // key 0x0105 must not match a 5 by its low byte. A palette of 7 bytes has two whole entries
    // and the leftover byte is ignored.
    const Case cases[] = {
        {"RGBA 8", file({ihdr(1, 1, 8, 6), chunk("IDAT", zlib({0, 1, 2, 3, 4}))}), {1, 2, 3, 4}},
        {"RGBA 16 keeps the high byte",
         file({ihdr(1, 1, 16, 6), chunk("IDAT", zlib(rgba16))}),
         {0x12, 0x56, 0x9A, 0xDE}},
        {"grey 1",
         file({ihdr(3, 1, 1, 0), chunk("IDAT", zlib({0, 0b10100000}))}),
         {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"grey 2",
         file({ihdr(4, 1, 2, 0), chunk("IDAT", zlib({0, 0b00011011}))}),
         {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
        {"grey 4",
         file({ihdr(2, 1, 4, 0), chunk("IDAT", zlib({0, 0x1F}))}),
         {17, 17, 17, 255, 255, 255, 255, 255}},
        {"grey 16 key",
         file({ihdr(3, 1, 16, 0), chunk("tRNS", {0x12, 0x34}), chunk("IDAT", zlib(grey16))}),
         {0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255, 0x13, 0x13, 0x13, 255}},
        {"grey 8 key above 255 never matches",
         file({ihdr(1, 1, 8, 0), chunk("tRNS", {0x01, 0x05}), chunk("IDAT", zlib({0, 5}))}),
         {5, 5, 5, 255}},
        {"grey 8 one-byte tRNS is ignored",
         file({ihdr(1, 1, 8, 0), chunk("tRNS", {5}), chunk("IDAT", zlib({0, 5}))}),
         {5, 5, 5, 255}},
        {"grey and alpha 16",
         file({ihdr(1, 1, 16, 4), chunk("IDAT", zlib({0, 0xAB, 0xCD, 0x01, 0x02}))}),
         {0xAB, 0xAB, 0xAB, 0x01}},
        {"RGB key is ignored",
         file({ihdr(1, 1, 8, 2), chunk("tRNS", {0, 1, 0, 2, 0, 3}),
               chunk("IDAT", zlib({0, 1, 2, 3}))}),
         {1, 2, 3, 255}},
        {"palette with a short tRNS",
         file({ihdr(3, 1, 8, 3), chunk("PLTE", {10, 11, 12, 20, 21, 22, 30, 31, 32}),
               chunk("tRNS", {7}), chunk("IDAT", zlib({0, 2, 0, 1}))}),
         {30, 31, 32, 255, 10, 11, 12, 7, 20, 21, 22, 255}},
        {"palette 1 bit",
         file({ihdr(3, 1, 1, 3), chunk("PLTE", {1, 2, 3, 4, 5, 6}),
               chunk("IDAT", zlib({0, 0b01000000}))}),
         {1, 2, 3, 255, 4, 5, 6, 255, 1, 2, 3, 255}},
        {"last palette entry in range",
         file(
             {ihdr(1, 1, 8, 3), chunk("PLTE", {1, 2, 3, 4, 5, 6, 7}), chunk("IDAT", zlib({0, 1}))}),
         {4, 5, 6, 255}},
    };
    for (const Case& c : cases) {
        const auto got = decode_png(c.file);
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(got.value().pixels, c.pixels) << c.what;
    }
}

// What the decoder puts up with while walking the chunks, and which one counts when a chunk
// appears twice.
TEST(DecodePng, ChunkWalk) {
    const Bytes idat = chunk("IDAT", zlib({0, 9, 8, 7, 6}));
    const Bytes pixel{9, 8, 7, 6};
    // A valid image of another colour: if it were read after IEND, the pixels would no longer be
    // 9, 8, 7, 6.
    const Bytes other = chunk("IDAT", zlib({0, 1, 1, 1, 1}));
    struct Case {
        const char* what;
        Bytes file;
        Bytes pixels;
    };
    Bytes after_iend = file({ihdr(1, 1, 8, 6), idat, chunk("IEND", {}), other});
    after_iend.insert(after_iend.end(), {1, 2, 3});
    Bytes short_tail = file({ihdr(1, 1, 8, 6), idat});
    // An empty chunk takes 12 bytes (length, type and CRC), so 11 cannot be one. Read as a chunk,
    // they would claim a length of 0xFFFFFFFF and fail as truncated.
    short_tail.insert(short_tail.end(), 11, 0xFF);
    // In the repeated IHDR case the image data comes before the header that counts, so it has to
    // be kept until the walk is over. With the first header, 5 x 5 at 16 bits, the same data would
    // be far too short.
    const Case cases[] = {
        {"wrong CRCs", file({ihdr(1, 1, 8, 6), chunk("IDAT", zlib({0, 9, 8, 7, 6}), false)}),
         pixel},
        {"unknown and text chunks",
         file({chunk("tEXt", {'a', 0, 'b'}), ihdr(1, 1, 8, 6), chunk("zzZZ", {1, 2}), idat,
               chunk("idat", {1}), chunk("IEND", {})}),
         pixel},
        {"anything after IEND", after_iend, pixel},
        {"no IEND", file({ihdr(1, 1, 8, 6), idat}), pixel},
        {"fewer than 12 trailing bytes", short_tail, pixel},
        {"a later IHDR wins", file({ihdr(5, 5, 16, 0), idat, ihdr(1, 1, 8, 6)}), pixel},
        {"a later PLTE wins",
         file({ihdr(1, 1, 8, 3), chunk("PLTE", {1, 1, 1}), chunk("PLTE", {3, 4, 5}),
               chunk("IDAT", zlib({0, 0}))}),
         {3, 4, 5, 255}},
        {"a later tRNS wins",
         file({ihdr(1, 1, 8, 3), chunk("PLTE", {1, 1, 1}), chunk("tRNS", {1}), chunk("tRNS", {9}),
               chunk("IDAT", zlib({0, 0}))}),
         {1, 1, 1, 9}},
        {"empty IDAT chunks", file({ihdr(1, 1, 8, 6), chunk("IDAT", {}), idat, chunk("IDAT", {})}),
         pixel},
    };
    for (const Case& c : cases) {
        const auto got = decode_png(c.file);
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(got.value().pixels, c.pixels) << c.what;
    }
}

TEST(DecodePng, ErrorTexts) {
    const Bytes good = file({ihdr(1, 1, 8, 6), chunk("IDAT", zlib({0, 1, 2, 3, 4}))});
    Bytes bad_signature = good;
    // The last signature byte is 10 in a valid file.
    bad_signature[7] = 11;
    Bytes past_end = file({ihdr(1, 1, 8, 6), chunk("IDAT", zlib({0, 1, 2, 3, 4}))});
    // The signature is 8 bytes and the IHDR chunk 25, so the IDAT chunk starts at 33, and 33 + 3
    // is the low byte of its length.
    past_end[33 + 3] = static_cast<std::uint8_t>(past_end[33 + 3] + 1); // IDAT length one over
    Bytes just_fits = past_end;
    // The chunk now takes in the first byte of its old CRC. That is harmless: bytes after the end
    // of the zlib stream are ignored, and CRCs are not checked.
    just_fits.push_back(0); // ...which now just fits

    Bytes bad_palette_row = raw_rows(2, 2, 1, 0);
    bad_palette_row[1] = 2; // index 2 of a two-entry palette
    Bytes long_data = raw_rows(2, 2, 4, 7);
    // 19 bytes where 2 x 2 RGBA needs 18. The surplus shows up as an inflate error, since the
    // expected size is the output cap, and the text depends on how the data was compressed.
    long_data.push_back(0);
    Bytes short_data = raw_rows(2, 2, 4, 7);
    // 17 bytes inflate without error, so this one is caught by the size check afterwards.
    short_data.pop_back();
    Bytes pal4 = raw_rows(2, 1, 1, 0);
    // The second pixel uses index 1, and a palette of 4 bytes has just entry 0.
    pal4[2] = 1;

    struct Case {
        const char* what;
        Bytes file;
        const char* error;
    };
    // 33 bytes, signature plus IHDR, is the smallest input taken as a PNG. A 12-byte IHDR makes a
    // file of 32, so that case adds 12 zeros to get past the length check and reach the IHDR
    // error. Width 2^31 would turn negative in a signed 32-bit int and must still be refused. Each
    // file is sound up to the check it targets.
    const Case cases[] = {
        {"32 bytes", Bytes(good.begin(), good.begin() + 32), "not a PNG file"},
        {"wrong signature", bad_signature, "not a PNG file"},
        {"33 bytes, no image data", Bytes(good.begin(), good.begin() + 33),
         "PNG: zlib stream too short"},
        {"chunk one byte past the end", past_end, "truncated PNG chunk"},
        {"chunk that just fits", just_fits, "(decoded)"},
        {"IHDR of 12", file({chunk("IHDR", Bytes(12, 1)), Bytes(12, 0)}), "bad IHDR"},
        {"IHDR of 14", file({chunk("IHDR", Bytes(14, 1))}), "bad IHDR"},
        {"compression 1", file({ihdr(1, 1, 8, 6, 0, 1, 0)}), "unsupported PNG compression"},
        {"filter method 1", file({ihdr(1, 1, 8, 6, 0, 0, 1)}), "unsupported PNG compression"},
        {"no IHDR", file({chunk("IDAT", zlib({0, 1, 2, 3, 4})), chunk("IEND", {})}),
         "bad PNG size"},
        {"width 0", file({ihdr(0, 1, 8, 6)}), "bad PNG size"},
        {"height 0", file({ihdr(1, 0, 8, 6)}), "bad PNG size"},
        {"width 8193", file({ihdr(8193, 1, 8, 6)}), "bad PNG size"},
        {"height 8193", file({ihdr(1, 8193, 8, 6)}), "bad PNG size"},
        {"width 2^31", file({ihdr(0x80000000u, 1, 8, 6)}), "bad PNG size"},
        {"interlace 1", file({ihdr(1, 1, 8, 6, 1)}), "interlaced PNGs are not supported"},
        {"interlace 2", file({ihdr(1, 1, 8, 6, 2)}), "interlaced PNGs are not supported"},
        {"colour type 1", file({ihdr(1, 1, 8, 1)}), "bad PNG colour type"},
        {"colour type 5", file({ihdr(1, 1, 8, 5)}), "bad PNG colour type"},
        {"colour type 7", file({ihdr(1, 1, 8, 7)}), "bad PNG colour type"},
        {"grey 3", file({ihdr(1, 1, 3, 0)}), "bad PNG bit depth"},
        {"grey 32", file({ihdr(1, 1, 32, 0)}), "bad PNG bit depth"},
        {"RGB 4", file({ihdr(1, 1, 4, 2)}), "bad PNG bit depth"},
        {"palette 16", file({ihdr(1, 1, 16, 3), chunk("PLTE", {1, 2, 3})}), "bad PNG bit depth"},
        {"grey+alpha 1", file({ihdr(1, 1, 1, 4)}), "bad PNG bit depth"},
        {"RGBA 2", file({ihdr(1, 1, 2, 6)}), "bad PNG bit depth"},
        {"RGBA 0", file({ihdr(1, 1, 0, 6)}), "bad PNG bit depth"},
        {"palette without PLTE", file({ihdr(1, 1, 8, 3), chunk("IDAT", zlib({0, 0}))}),
         "PNG palette missing"},
        {"empty PLTE", file({ihdr(1, 1, 8, 3), chunk("PLTE", {}), chunk("IDAT", zlib({0, 0}))}),
         "PNG palette missing"},
        {"no IDAT", file({ihdr(1, 1, 8, 6), chunk("IEND", {})}), "PNG: zlib stream too short"},
        {"broken zlib", file({ihdr(1, 1, 8, 6), chunk("IDAT", {0x78, 0x02, 3, 0, 0, 0, 0, 0})}),
         "PNG: bad zlib header"},
        {"one byte too many, compressed", file({ihdr(2, 2, 8, 6), chunk("IDAT", zlib(long_data))}),
         "PNG: corrupt deflate data"},
        {"one byte too many, stored", file({ihdr(2, 2, 8, 6), chunk("IDAT", zlib(long_data, 0))}),
         "PNG: bad stored block"},
        {"one byte short", file({ihdr(2, 2, 8, 6), chunk("IDAT", zlib(short_data))}),
         "PNG data has the wrong size"},
        {"filter type 5", file({ihdr(2, 2, 8, 6), chunk("IDAT", zlib(raw_rows(2, 2, 4, 7, 5)))}),
         "bad PNG filter"},
        {"palette index past a short palette",
         file({ihdr(2, 2, 8, 3), chunk("PLTE", {1, 2, 3, 4, 5, 6}),
               chunk("IDAT", zlib(bad_palette_row))}),
         "PNG palette index out of range"},
        {"palette of 4 bytes holds one entry",
         file({ihdr(2, 1, 8, 3), chunk("PLTE", {1, 2, 3, 4}), chunk("IDAT", zlib(pal4))}),
         "PNG palette index out of range"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.file), c.error) << c.what;
}

// Pins which error wins, so reordering the checks in the decoder changes a result here even if
// each check still works.
TEST(DecodePng, OrderOfChecks) {
    // Each file has two faults; the first in the decoder's order is reported.
    Bytes late_filter = raw_rows(2, 3, 1, 5); // palette index 5 everywhere...
    late_filter[0] = 0;
    late_filter[3] = 0;
    // Rows are 3 bytes, so 6 is the filter byte of the third one. The bad index already stands in
    // the first row, so reporting the filter means that all rows are unfiltered before the palette
    // is used.
    late_filter[6] = 7; // ...and a bad filter on the last row
    // The second chunk claims 99 bytes that are not there. The 12-byte IHDR before it must be
    // reported first, so the walk checks IHDR as it meets it.
    Bytes truncated_after_bad_ihdr =
        file({chunk("IHDR", Bytes(12, 0)), Bytes{0, 0, 0, 99, 'a', 'b', 'c', 'd'}});
    truncated_after_bad_ihdr.insert(truncated_after_bad_ihdr.end(), 4, 0);
    Bytes bad_ihdr_after_truncated = file({ihdr(1, 1, 8, 6)});
    // An IDAT that claims 256 bytes, followed by just 8. The walk fails before the missing image
    // data can be noticed.
    bad_ihdr_after_truncated.insert(bad_ihdr_after_truncated.end(),
                                    {0, 0, 1, 0, 'I', 'D', 'A', 'T'});
    bad_ihdr_after_truncated.insert(bad_ihdr_after_truncated.end(), 8, 0);

    struct Case {
        const char* what;
        Bytes file;
        const char* error;
    };
    const Case cases[] = {
        {"bad IHDR before a truncated chunk", truncated_after_bad_ihdr, "bad IHDR"},
        {"truncated chunk before any later check", bad_ihdr_after_truncated, "truncated PNG chunk"},
        {"compression before size", file({ihdr(0, 0, 8, 6, 0, 1, 0)}),
         "unsupported PNG compression"},
        {"size before interlace", file({ihdr(0, 1, 8, 6, 1)}), "bad PNG size"},
        {"interlace before colour type", file({ihdr(1, 1, 8, 9, 1)}),
         "interlaced PNGs are not supported"},
        {"colour type before depth", file({ihdr(1, 1, 3, 9)}), "bad PNG colour type"},
        {"depth before palette", file({ihdr(1, 1, 16, 3)}), "bad PNG bit depth"},
        {"palette before image data", file({ihdr(1, 1, 8, 3)}), "PNG palette missing"},
        {"filters before palette indices",
         file({ihdr(2, 3, 8, 3), chunk("PLTE", {1, 2, 3}), chunk("IDAT", zlib(late_filter))}),
         "bad PNG filter"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.file), c.error) << c.what;
}

TEST(DecodePng, LargestSizes) {
    // 8192 wide and 8192 high are accepted and decode their pixels.
    Bytes wide = raw_rows(8192, 1, 4, 0);
    // Starts at 1 to keep the filter byte at 0. The varied bytes would expose pixels that are
    // shifted or dropped.
    for (std::size_t i = 1; i < wide.size(); ++i) wide[i] = static_cast<std::uint8_t>(i * 7);
    const auto w = decode_png(file({ihdr(8192, 1, 8, 6), chunk("IDAT", zlib(wide))}));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w.value().width, 8192);
    // 8-bit RGBA with filter 0 needs no conversion, so the output is the row without its filter
    // byte.
    EXPECT_EQ(w.value().pixels, Bytes(wide.begin() + 1, wide.end()));
    // One pixel of 1 bit per row: 0x80 sets the leftmost bit, which is white.
    const auto h =
        decode_png(file({ihdr(1, 8192, 1, 0), chunk("IDAT", zlib(raw_rows(1, 8192, 1, 0x80)))}));
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h.value().height, 8192);
    EXPECT_EQ(h.value().pixels.size(), 4u * 8192);
    // Red of the last row, to show that decoding reaches the bottom.
    EXPECT_EQ(h.value().pixels[4 * 8191], 255);
}

TEST(DecodePng, CompressedDataCap) {
    // Exactly 0x10000000 bytes of image data pass the walk (and fail in the inflater, being
    // zeros); one byte more fails the walk.
    constexpr std::uint32_t cap = 0x10000000;
    Bytes f = file({ihdr(1, 1, 8, 6)});
    const std::size_t head = f.size();
    // One buffer for both layouts: a full chunk plus an empty one, and then a 1-byte chunk, a full
    // one and 12 spare bytes. Everything not written below stays zero.
    f.resize(head + 12 + cap + 1 + 12 + 12);
    auto put_at = [&](std::size_t at, std::uint32_t v, const char* type) {
        // Writes the length with the high byte first, as PNG stores it, and then the four type
        // letters without a terminator.
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        std::memcpy(&f[at + 4], type, 4);
    };
    put_at(head, cap, "IDAT");
    put_at(head + 12 + cap, 0, "IEND");
    EXPECT_EQ(error_of(f), "PNG: bad zlib header");

    // Now 1 byte plus cap bytes in two chunks. Neither is over the limit alone, so the sum has to
    // be checked. The IEND written earlier lies inside the second chunk's data and no longer ends
    // the walk.
    put_at(head, 1, "IDAT");
    put_at(head + 13, cap, "IDAT");
    EXPECT_EQ(error_of(f), "PNG too large");
}
