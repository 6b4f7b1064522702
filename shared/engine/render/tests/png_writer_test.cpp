/*
 * Checks a PNG encoder and its helpers byte by byte, with zlib supplying reference checksums and
 * libpng decoding the result independently. Test images come from a seeded generator, so their
 * pixels repeat from run to run. The encoder tests walk the file from fixed offsets: signature,
 * header chunk, one data chunk of uncompressed deflate blocks, end chunk. The file-writing tests
 * use a temporary folder named after the process and look at what is on disk afterwards, also when
 * a write fails partway. The last test covers the image buffer that the encoder takes as input.
 */
#include "tessaline/render/png_writer.h"
#include "tessaline/render/render_image.h"

#include "support/png_files.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <unistd.h>

using namespace tessaline::render;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// Fills the colour plane with repeatable noise. The unsigned multiplication wraps, and the top
// byte is used because the low bits of such a generator repeat after a few steps.
RenderImage image_of(int w, int h, std::uint32_t seed) {
    RenderImage img;
    img.resize(w, h);
    for (auto& b : img.rgba) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return img;
}

using pngtest::be32;

// libpng's reading of the file, CRCs checked, as RGBA; false unless the file says it holds
// 8-bit RGBA (IHDR bit depth and colour type).
bool libpng_read(const Bytes& f, Bytes& out, png_uint_32& w, png_uint_32& h) {
    // The signature takes 8 bytes and the IHDR chunk 25, hence 33. Bit depth and colour type
    // follow the two 4-byte sizes, at bytes 24 and 25; the length test comes first so that neither
    // is read past the end.
    if (f.size() < 33 || f[24] != 8 || f[25] != PNG_COLOR_TYPE_RGBA) return false;
    int iw = 0, ih = 0;
    if (!pngtest::read_with_libpng(f, out, iw, ih)) return false;
    w = static_cast<png_uint_32>(iw);
    h = static_cast<png_uint_32>(ih);
    return true;
}

} // namespace

TEST(EncodePng, OnePixelFileByteForByte) {
    RenderImage img;
    img.resize(1, 1);
    img.rgba = {0x11, 0x22, 0x33, 0x44};
    const Bytes png = encode_png(img);
    // 8 bytes of signature, 25 of IHDR, 28 of IDAT and 12 of IEND. The fixed offsets below rely on
    // this size, so the check is fatal.
    ASSERT_EQ(png.size(), 73u);
    const Bytes head{137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D',
                     'R', 0,  0,  0,  1,  0,  0,  0,  1, 8, 6, 0,  0,   0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), png.begin()));
    // A chunk's CRC leaves out its length field: it starts at byte 12 and covers 4 bytes of type
    // and 13 of data.
    EXPECT_EQ(be32(&png[29]), crc32(0, &png[12], 17)); // IHDR CRC over type and data
    // IDAT: a 16-byte zlib stream holding one final stored block of 5 bytes.
    const Bytes idat{0,    0,    0,    16,   'I',  'D', 'A',  'T',  0x78, 0x01,
                     0x01, 0x05, 0x00, 0xFA, 0xFF, 0,   0x11, 0x22, 0x33, 0x44};
    EXPECT_TRUE(std::equal(idat.begin(), idat.end(), png.begin() + 33));
    const Bytes raw{0, 0x11, 0x22, 0x33, 0x44};
    // Adler-32 covers the uncompressed bytes, that is the filter byte and the pixel, and not the
    // block header around them.
    EXPECT_EQ(be32(&png[53]), adler32(1, raw.data(), 5));
    EXPECT_EQ(be32(&png[57]), crc32(0, &png[37], 20));
    const Bytes iend{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    EXPECT_TRUE(std::equal(iend.begin(), iend.end(), png.begin() + 61));
}

// Each row is one filter byte plus 4 bytes per pixel, and a stored deflate block holds at most
// 65535 bytes. The last case has 500 rows of 401 bytes, 200500 in all: three full blocks and 3895
// bytes.
TEST(EncodePng, StoredBlocksSplitAt65535) {
    struct Case {
        int w, h;
        std::vector<std::size_t> blocks;
    };
    // 200 x 100: 100 rows of 801 bytes = 80100 = 65535 + 14565. 16383 x 1: exactly 65533.
    // 8191 x 2: 65530. 16384 x 1: 65537 = 65535 + 2.
    const Case cases[] = {{200, 100, {65535, 14565}},
                          {16383, 1, {65533}},
                          {8191, 2, {65530}},
                          {16384, 1, {65535, 2}},
                          {100, 500, {65535, 65535, 65535, 3895}}};
    for (const Case& c : cases) {
        const RenderImage img = image_of(c.w, c.h, 3);
        const Bytes png = encode_png(img);
        ASSERT_FALSE(png.empty());
        const std::uint32_t idat_len = be32(&png[33]);
        // The zlib stream starts behind the signature, the IHDR chunk and the 8 bytes of IDAT
        // length and type: 33 + 8 = 41.
        const std::uint8_t* z = &png[41];
        ASSERT_EQ(z[0], 0x78);
        ASSERT_EQ(z[1], 0x01);
        std::size_t at = 2;
        Bytes raw;
        for (std::size_t k = 0; k < c.blocks.size(); ++k) {
            const bool last = k + 1 == c.blocks.size();
            // The first byte of a stored block is 1 on the final block and 0 before it; a decoder
            // stops at the first 1.
            EXPECT_EQ(z[at], last ? 1 : 0) << c.w << "x" << c.h << " block " << k;
            // Deflate stores the length low byte first, unlike PNG's own numbers, and repeats it
            // with all bits inverted.
            const std::size_t len = z[at + 1] | z[at + 2] << 8;
            const std::size_t nlen = z[at + 3] | z[at + 4] << 8;
            EXPECT_EQ(len, c.blocks[k]);
            EXPECT_EQ(nlen, len ^ 0xFFFF);
            // Blocks are joined before rows are checked because a block may end inside a row: at
            // 200 x 100 the first one ends 654 bytes into row 81.
            raw.insert(raw.end(), z + at + 5, z + at + 5 + len);
            at += 5 + len;
        }
        // After the final block just the 4 bytes of the Adler-32 remain.
        EXPECT_EQ(at + 4, idat_len);
        EXPECT_EQ(be32(z + at), adler32(1, raw.data(), static_cast<uInt>(raw.size())));
        // Rows: filter byte 0, then the colour.
        for (int y = 0; y < c.h; ++y) {
            const std::size_t row = std::size_t(y) * (c.w * 4 + 1);
            ASSERT_EQ(raw[row], 0);
            ASSERT_TRUE(std::equal(raw.begin() + row + 1, raw.begin() + row + 1 + c.w * 4,
                                   img.rgba.begin() + std::size_t(y) * c.w * 4));
        }
        EXPECT_EQ(png.size(), 8 + 25 + 12 + idat_len + 12);
    }
}

// Reads the files back with a decoder that shares no code with the encoder, so a mistake made in
// both the encoder and the offsets above would still show.
TEST(EncodePng, LibpngReadsBackTheSamePixels) {
    for (auto [w, h] : {std::pair{1, 1}, {3, 7}, {64, 64}, {200, 100}, {1000, 70}}) {
        const RenderImage img = image_of(w, h, static_cast<std::uint32_t>(w * h));
        Bytes pixels;
        png_uint_32 rw = 0, rh = 0;
        ASSERT_TRUE(libpng_read(encode_png(img), pixels, rw, rh)) << w << "x" << h;
        EXPECT_EQ(rw, static_cast<png_uint_32>(w));
        EXPECT_EQ(rh, static_cast<png_uint_32>(h));
        EXPECT_EQ(pixels, img.rgba) << w << "x" << h;
    }
}

TEST(EncodePng, ImagesThatCannotBeEncoded) {
    // The colour plane must hold exactly 4 bytes per pixel. A 3 x 2 image needs 24, and these two
    // have 23 and 25.
    RenderImage one_short = image_of(3, 2, 1);
    one_short.rgba.pop_back();
    RenderImage one_long = image_of(3, 2, 1);
    one_long.rgba.push_back(0);
    RenderImage zero_wide;
    zero_wide.resize(0, 5);
    RenderImage negative = image_of(2, 2, 1);
    // -2 times -2 is 4 pixels, which matches the 16 bytes left in the buffer, so a check of the
    // size alone would accept this image.
    negative.width = -2;
    negative.height = -2;
    const fs::path dir =
        fs::temp_directory_path() / ("png_writer_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const RenderImage* img : {&one_short, &one_long, &zero_wide, &negative}) {
        EXPECT_TRUE(encode_png(*img).empty());
        const fs::path p = dir / "bad.png";
        EXPECT_FALSE(write_png(*img, p.string()));
        // Refusal has to come before the file is created, or an empty bad.png would be left
        // behind.
        EXPECT_FALSE(fs::exists(p));
    }
    fs::remove_all(dir);
}

TEST(WritePng, WritesTheEncodedBytes) {
    const fs::path dir =
        fs::temp_directory_path() / ("png_writer_test_w" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path p = dir / "out.png";
    {
        std::ofstream old(p, std::ios::binary);
        old << std::string(100000, 'x'); // longer than the new file: must be replaced
    }
    const RenderImage img = image_of(17, 9, 5);
    ASSERT_TRUE(write_png(img, p.string()));
    std::ifstream in(p, std::ios::binary);
    const Bytes got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(got, encode_png(img));
    // A folder, and a path inside a missing folder, cannot be written.
    EXPECT_FALSE(write_png(img, dir.string()));
    EXPECT_FALSE(write_png(img, (dir / "missing" / "x.png").string()));
    fs::remove_all(dir);
}

// A write cut short (here by the file-size limit, which binds root too) reports failure and
// leaves the previous file whole.
TEST(WritePng, FailedWriteKeepsTheOldFile) {
    const fs::path dir =
        fs::temp_directory_path() / ("png_writer_test_f" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path p = dir / "out.png";
    const std::string old_content(600, 'o');
    {
        std::ofstream old(p, std::ios::binary);
        old << old_content;
    }
    const RenderImage img = image_of(64, 64, 9); // about 16 KiB of PNG
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file-size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that write_png can report.
    auto* saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Below the 16 KiB of the new file, so the write fails partway. Lowering the soft limit alone
    // lets the test raise it again without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit is restored, because the limit applies to
    // whatever the process writes, test reports included.
    const bool written = write_png(img, p.string());
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);
    EXPECT_FALSE(written);
    std::ifstream in(p, std::ios::binary);
    const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(got, old_content);
    fs::remove_all(dir);
}

TEST(PngHelpers, CrcAndBigEndian) {
    const char* check = "123456789";
    // crc32_update works on the raw CRC register: the caller supplies the starting value of all
    // ones and inverts the result. The expected number is the published CRC-32 check value for
    // these nine digits.
    EXPECT_EQ(crc32_update(0xFFFFFFFFu, reinterpret_cast<const std::uint8_t*>(check), 9) ^
                  0xFFFFFFFFu,
              0xCBF43926u);
    Bytes data(5000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    // Running in two pieces is the same as in one, and matches zlib's.
    const std::uint32_t part = crc32_update(0xFFFFFFFFu, data.data(), 1234);
    // Without a final inversion in between, the first call's result can be passed straight to the
    // next as its start.
    EXPECT_EQ(crc32_update(part, data.data() + 1234, data.size() - 1234) ^ 0xFFFFFFFFu,
              crc32(0, data.data(), static_cast<uInt>(data.size())));
    // Zero bytes leave the register as it was, and the null pointer must not be read.
    EXPECT_EQ(crc32_update(0x12345678u, nullptr, 0), 0x12345678u);

    // Starts with one byte in the vector to show that values are appended and do not overwrite.
    Bytes b{9};
    put_u32_be(b, 0x01020304u);
    put_u32_be(b, 0xFFFFFFFEu);
    EXPECT_EQ(b, (Bytes{9, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFE}));

    Bytes out{1, 2};
    // The length field counts the 3 data bytes and not the type. With 2 bytes already in the
    // vector, the type starts at 6, the CRC covers 7 bytes from there, and the CRC itself is at
    // 13.
    write_png_chunk(out, "tEXt", {'a', 0, 'b'});
    const Bytes want_head{1, 2, 0, 0, 0, 3, 't', 'E', 'X', 't', 'a', 0, 'b'};
    ASSERT_EQ(out.size(), want_head.size() + 4);
    EXPECT_TRUE(std::equal(want_head.begin(), want_head.end(), out.begin()));
    EXPECT_EQ(be32(&out[13]), crc32(0, &out[6], 7));
}

// Negative sizes become 0. Stored ids are one higher than the ids returned, so a stored 0 reads as
// -1, meaning nothing there.
TEST(RenderImage, ResizeAndAccessors) {
    RenderImage img;
    img.resize(-5, 3);
    EXPECT_EQ(img.width, 0);
    EXPECT_EQ(img.height, 3);
    EXPECT_TRUE(img.rgba.empty());
    EXPECT_TRUE(img.depth.empty());
    EXPECT_TRUE(img.id.empty());
    EXPECT_FALSE(img.contains(0, 0));
    EXPECT_EQ(img.id_at(0, 0), -1);

    img.resize(3, 2);
    ASSERT_EQ(img.rgba.size(), 24u);
    ASSERT_EQ(img.depth.size(), 6u);
    for (float d : img.depth) EXPECT_EQ(d, 1.0f);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            EXPECT_TRUE(img.contains(x, y));
            EXPECT_EQ(img.id_at(x, y), -1);
            EXPECT_EQ(img.pixel(x, y), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
        }
    // Pixel (2, 1) of a 3-wide image has index 1 * 3 + 2 = 5.
    img.rgba[4 * 5 + 0] = 9;
    img.rgba[4 * 5 + 3] = 8;
    img.id[5] = 42;
    img.id[1] = 0xFFFFFFFFu;
    EXPECT_EQ(img.pixel(2, 1), (std::array<std::uint8_t, 4>{9, 0, 0, 8}));
    EXPECT_EQ(img.id_at(2, 1), 41);
    // The largest stored id gives 4294967294, which does not fit in a signed 32-bit result.
    EXPECT_EQ(img.id_at(1, 0), 4294967294LL);
    // x = 3 in row 0 would be index 3, the first pixel of the next row, so x has to be checked by
    // itself. The extreme values would overflow the index if it were computed before the check.
    for (auto [x, y] : {std::pair{-1, 0}, {3, 0}, {0, -1}, {0, 2}, {INT32_MIN, INT32_MAX}}) {
        EXPECT_FALSE(img.contains(x, y));
        EXPECT_EQ(img.pixel(x, y), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
        EXPECT_EQ(img.id_at(x, y), -1);
    }
    // Planes left short by a caller are not read past.
    img.rgba.resize(8);
    // Width and height still say 3 x 2, so the coordinates pass as inside the image. The colour of
    // (2, 1) would start at byte 20 of 8 and its id at entry 5 of 2, so the plane sizes must be
    // checked too.
    img.id.resize(2);
    EXPECT_EQ(img.pixel(2, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(img.id_at(2, 1), -1);
}
