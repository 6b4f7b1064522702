// Test helpers: PNG files written and read by libpng, and files put together chunk by chunk.
#pragma once

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pngtest {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, as PNG stores integers: 0x01020304 becomes 1, 2, 3, 4.
inline void put32_at(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The 12 extra bytes are the length, the type and the CRC at 4 bytes each. type must have at least
// four characters.
inline Bytes chunk(const char* type, const Bytes& data, bool good_crc = true) {
    Bytes c(data.size() + 12);
    put32_at(c.data(), static_cast<std::uint32_t>(data.size()));
    std::memcpy(c.data() + 4, type, 4);
    if (!data.empty()) std::memcpy(c.data() + 8, data.data(), data.size());
    // The CRC covers the type and the data but not the length field.
    const uLong crc = crc32(0, c.data() + 4, static_cast<uInt>(data.size() + 4));
    // Inverting the CRC changes each of its bits, so the bad value can never match by chance.
    put32_at(c.data() + 8 + data.size(), static_cast<std::uint32_t>(good_crc ? crc : ~crc));
    return c;
}

// Values are stored without checks, so tests can also form headers that a decoder must refuse.
// Note that interlace comes before compression and filter in the arguments but is the last byte of
// the chunk.
inline Bytes ihdr(std::uint32_t w, std::uint32_t h, int depth, int colour, int interlace = 0,
                  int compression = 0, int filter = 0) {
    Bytes d(13);
    put32_at(d.data(), w);
    put32_at(d.data() + 4, h);
    d[8] = static_cast<std::uint8_t>(depth);
    d[9] = static_cast<std::uint8_t>(colour);
    d[10] = static_cast<std::uint8_t>(compression);
    d[11] = static_cast<std::uint8_t>(filter);
    d[12] = static_cast<std::uint8_t>(interlace);
    return chunk("IHDR", d);
}

// Joins the chunks in the order given after the PNG signature. Nothing is added, so the caller
// passes IEND itself when the file should have one.
inline Bytes file(std::initializer_list<Bytes> chunks) {
    static const std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::size_t total = 8;
    for (const Bytes& c : chunks) total += c.size();
    Bytes f(total);
    std::memcpy(f.data(), signature, 8);
    std::size_t at = 8;
    for (const Bytes& c : chunks) {
        if (!c.empty()) std::memcpy(f.data() + at, c.data(), c.size());
        at += c.size();
    }
    return f;
}

inline Bytes zlib(const Bytes& raw, int level = 6) {
    // n starts as the worst-case size, which compress2 replaces with the real one; the resize then
    // cuts off the unused tail.
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(n);
    compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), level);
    out.resize(n);
    return out;
}

inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The file's chunks as (type, data).
inline std::vector<std::pair<std::string, Bytes>> chunks_of(const Bytes& f) {
    std::vector<std::pair<std::string, Bytes>> out;
    // Starts behind the 8-byte signature and stops when fewer than the 12 bytes of an empty chunk
    // remain.
    for (std::size_t off = 8; off + 12 <= f.size();) {
        const std::uint32_t len = be32(&f[off]);
        out.emplace_back(std::string(reinterpret_cast<const char*>(&f[off + 4]), 4),
                         Bytes(f.begin() + static_cast<long>(off + 8),
                               f.begin() + static_cast<long>(off + 8 + len)));
        off += len + 12;
    }
    return out;
}

// The same file with its image data cut into IDAT chunks of `piece` bytes (0: one chunk),
// with an empty IDAT first when asked.
inline Bytes resplit_idat(const Bytes& f, std::size_t piece, bool empty_first) {
    // The image data is one continuous stream across the IDAT chunks, so it is joined first and
    // can then be cut at any byte.
    Bytes data;
    for (auto& [type, d] : chunks_of(f))
        if (type == "IDAT") data.insert(data.end(), d.begin(), d.end());
    Bytes out(f.begin(), f.begin() + 8);
    bool done = false;
    for (auto& [type, d] : chunks_of(f)) {
        if (type != "IDAT") {
            // Other chunks keep their place and data, but chunk computes their CRC afresh.
            const Bytes c = chunk(type.c_str(), d);
            out.insert(out.end(), c.begin(), c.end());
            continue;
        }
        // The first IDAT has already put out the joined data, so later ones are dropped.
        if (done) continue;
        done = true;
        if (empty_first) {
            const Bytes c = chunk("IDAT", {});
            out.insert(out.end(), c.begin(), c.end());
        }
        // With 10 bytes and a piece of 4, the chunks hold 4, 4 and 2 bytes. If there is no data,
        // step may be 0, but the loop then does not run.
        const std::size_t step = piece == 0 ? data.size() : piece;
        for (std::size_t at = 0; at < data.size(); at += step) {
            const Bytes c = chunk(
                "IDAT", Bytes(data.begin() + static_cast<long>(at),
                              data.begin() + static_cast<long>(std::min(data.size(), at + step))));
            out.insert(out.end(), c.begin(), c.end());
        }
    }
    return out;
}

// Input for write_with_libpng. rows must hold height scanlines of the byte width libpng derives
// from width, colour and depth, without padding between them.
struct Picture {
    int width = 0;
    int height = 0;
    int colour = 6;
    int depth = 8;
    bool interlace = false;
    // A mask of the filters libpng may choose from for each row.
    int filters = PNG_ALL_FILTERS;
    Bytes rows; // packed, unfiltered scanlines
    std::vector<png_color> palette;
    Bytes palette_alpha;
    bool keyed = false;
    png_color_16 key{};
};

// Returns an empty vector when libpng reports an error.
inline Bytes write_with_libpng(const Picture& pic) {
    Bytes out;
    // Built before setjmp, so a jump back from libpng does not skip the vector's destructor.
    std::vector<png_bytep> rows(static_cast<std::size_t>(pic.height));
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_write_struct(&p, &info);
        return {};
    }
    // Output is appended to out in memory, so flushing has nothing to do.
    png_set_write_fn(
        p, &out,
        [](png_structp s, png_bytep d, png_size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(s));
            o->insert(o->end(), d, d + n);
        },
        [](png_structp) {});
    png_set_IHDR(p, info, static_cast<png_uint_32>(pic.width), static_cast<png_uint_32>(pic.height),
                 pic.depth, pic.colour, pic.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(p, 0, pic.filters);
    if (!pic.palette.empty())
        png_set_PLTE(p, info, pic.palette.data(), static_cast<int>(pic.palette.size()));
    if (!pic.palette_alpha.empty())
        png_set_tRNS(p, info, pic.palette_alpha.data(), static_cast<int>(pic.palette_alpha.size()),
                     nullptr);
    // Here transparency is one colour value for the whole image, in contrast to the alpha list
    // that goes with a palette.
    if (pic.keyed) png_set_tRNS(p, info, nullptr, 0, &pic.key);
    png_write_info(p, info);
    const std::size_t row_bytes = png_get_rowbytes(p, info);
    // libpng takes non-const row pointers even for writing, hence the cast.
    for (int y = 0; y < pic.height; ++y)
        rows[static_cast<std::size_t>(y)] =
            const_cast<png_bytep>(pic.rows.data() + static_cast<std::size_t>(y) * row_bytes);
    // This call goes through the Adam7 passes itself, so interlaced pictures need no separate
    // loop.
    png_write_image(p, rows.data());
    png_write_end(p, info);
    png_destroy_write_struct(&p, &info);
    return out;
}

// libpng's decoding to 8-bit RGBA: palette, grey and tRNS expanded, 16 bits cut to the high
// byte, opaque alpha added.
inline bool read_with_libpng(const Bytes& f, Bytes& out, int& w, int& h) {
    struct Source {
        const Bytes* f;
        std::size_t pos;
    } src{&f, 0};
    // Declared ahead of setjmp for the same reason as in write_with_libpng, and sized once the
    // height is known.
    std::vector<png_bytep> rows;
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_read_struct(&p, &info, nullptr);
        return false;
    }
    png_set_read_fn(p, &src, [](png_structp s, png_bytep d, png_size_t n) {
        auto* m = static_cast<Source*>(png_get_io_ptr(s));
        // png_error does not return: it jumps to the setjmp branch above, so a short file yields
        // false and the copy is not reached.
        if (n > m->f->size() - m->pos) png_error(s, "read past end");
        std::memcpy(d, m->f->data() + m->pos, n);
        m->pos += n;
    });
    png_read_info(p, info);
    // The conversions have to be requested between png_read_info and png_read_update_info, which
    // applies them to the row layout.
    png_set_palette_to_rgb(p);
    png_set_expand_gray_1_2_4_to_8(p);
    if (png_get_valid(p, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(p);
    png_set_strip_16(p);
    png_set_gray_to_rgb(p);
    // Filler goes only to pixels that have no alpha by then, so alpha from the file or from tRNS
    // is kept.
    png_set_filler(p, 0xff, PNG_FILLER_AFTER);
    png_read_update_info(p, info);
    w = static_cast<int>(png_get_image_width(p, info));
    h = static_cast<int>(png_get_image_height(p, info));
    // After the conversions a pixel takes 4 bytes, so a 3 by 2 image needs 24.
    out.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
    rows.resize(static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y)
        rows[static_cast<std::size_t>(y)] = out.data() + static_cast<std::size_t>(y) * w * 4;
    png_read_image(p, rows.data());
    // Reads on to IEND, so a file that breaks off after its pixels also fails.
    png_read_end(p, nullptr);
    png_destroy_read_struct(&p, &info, nullptr);
    return true;
}

} // namespace pngtest
