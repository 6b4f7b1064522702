/*
 * Turns a PNG held in memory into RGBA pixels, four bytes each. One pass over the chunks notes
 * where the header, palette, transparency and image data lie in the caller's buffer, and the
 * header is checked only after that pass. The image data is then inflated as a whole, and each row
 * is unfiltered in place and converted. Rows must go top to bottom, because a filter may need the
 * reconstructed row above. Failures return an error text and no partial image; chunk checksums are
 * not looked at.
 */
#include "tessaline/assets/png.h"

#include "inflate.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tessaline::assets {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// Bounds the sum of all IDAT payloads, and so the size of the joined copy.
constexpr std::uint64_t kMaxCompressed = 0x10000000;
// Also keeps the size arithmetic small: the widest row, 8192 pixels of 8 bytes, is 65536 bytes, so
// even 8192 such rows stay near 512 MiB.
constexpr std::uint32_t kMaxSide = 8192;

// Each byte is widened to unsigned before the shift; a top byte of 128 or more would not fit a
// signed int when shifted by 24.
inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// Picks the neighbour closest to left + up - upleft, with ties going to left, then up. The
// differences are already simplified: for left 10, up 20, upleft 12 they are 8, 2 and 6, so up is
// chosen.
inline std::uint8_t paeth_predictor(int left, int up, int upleft) {
    const int pa = std::abs(up - upleft);
    const int pb = std::abs(left - upleft);
    const int pc = std::abs(left + up - 2 * upleft);
    const int r = (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : upleft);
    return static_cast<std::uint8_t>(r);
}

// Reconstructs one row in place; prev is the reconstructed row above (zeros for the first).
// The type is known to be 0 to 4.
void unfilter_row(std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t step,
                  int type) {
    // Sums are meant to wrap modulo 256: 200 + 100 gives 44. A step is the distance back to the
    // matching byte of the pixel on the left.
    switch (type) {
    case 1:
        // The first pixel has no left neighbour, which counts as 0, so its bytes are already
        // right.
        for (std::size_t j = step; j < n; ++j)
            row[j] = static_cast<std::uint8_t>(row[j] + row[j - step]);
        break;
    case 2:
        for (std::size_t j = 0; j < n; ++j) row[j] = static_cast<std::uint8_t>(row[j] + prev[j]);
        break;
    case 3: {
        const std::size_t head = std::min(step, n);
        for (std::size_t j = 0; j < head; ++j)
            row[j] = static_cast<std::uint8_t>(row[j] + (prev[j] >> 1));
        // The sum is taken as int, so its ninth bit survives until the halving: 255 and 255
        // average to 255.
        for (std::size_t j = step; j < n; ++j)
            row[j] = static_cast<std::uint8_t>(row[j] + ((row[j - step] + prev[j]) >> 1));
        break;
    }
    case 4: {
        // With left and upleft 0 the predictor is up.
        const std::size_t head = std::min(step, n);
        for (std::size_t j = 0; j < head; ++j) row[j] = static_cast<std::uint8_t>(row[j] + prev[j]);
        for (std::size_t j = step; j < n; ++j)
            row[j] = static_cast<std::uint8_t>(
                row[j] + paeth_predictor(row[j - step], prev[j], prev[j - step]));
        break;
    }
    default:
        break;
    }
}

// A colour of -1 means no IHDR has been met.
struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int depth = 0;
    int colour = -1;
    int interlace = 0;
    int channels = 0;
};

// Borrowed pointers into the file bytes, valid only while the caller's buffer is. A size of 0
// means the chunk was absent or empty.
struct Transparency {
    const std::uint8_t* palette = nullptr;
    std::size_t palette_size = 0;
    const std::uint8_t* trns = nullptr;
    std::size_t trns_size = 0;
};

// Writes one reconstructed row as RGBA. Returns false on a palette index past the palette.
bool convert_row(const Header& h, const Transparency& t, const std::uint8_t palette_rgba[256][4],
                 const bool palette_valid[256], const std::uint8_t* row, std::uint8_t* out) {
    const std::uint32_t w = h.width;
    const int depth = h.depth;
    const int channels = h.channels;
    auto sample = [&](std::uint32_t x, int k) -> unsigned {
        if (depth == 8) return row[x * channels + k];
        if (depth == 16) {
            const std::uint8_t* p = row + 2 * (x * channels + k);
            return (unsigned{p[0]} << 8) | p[1];
        }
        // Packed samples start at the high bits of a byte. At depth 2, x = 1 gives bit 2 and a
        // shift of 4, which selects bits 5 and 4. Only one-channel images get here, so k plays no
        // part.
        const unsigned bit = x * static_cast<unsigned>(depth);
        return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
    };
    auto scale = [&](unsigned s) -> std::uint8_t {
        if (depth == 16) return static_cast<std::uint8_t>(s >> 8);
        if (depth == 8) return static_cast<std::uint8_t>(s);
        // Stretches the sample range to 0..255: at depth 2, a sample of 2 becomes 2 * 255 / 3 =
        // 170.
        return static_cast<std::uint8_t>(s * 255 / ((1u << depth) - 1));
    };

    switch (h.colour) {
    case 6:
        if (depth == 8) {
            std::memcpy(out, row, std::size_t{w} * 4);
        } else {
            // 16-bit samples are big-endian, so the even offsets hold the high bytes that are
            // kept.
            for (std::uint32_t i = 0; i < w * 4; ++i) out[i] = row[2 * i];
        }
        return true;
    case 2:
        if (depth == 8) {
            for (std::uint32_t x = 0; x < w; ++x, out += 4, row += 3) {
                out[0] = row[0];
                out[1] = row[1];
                out[2] = row[2];
                out[3] = 255;
            }
        } else {
            for (std::uint32_t x = 0; x < w; ++x, out += 4, row += 6) {
                out[0] = row[0];
                out[1] = row[2];
                out[2] = row[4];
                out[3] = 255;
            }
        }
        return true;
    case 0: {
        const bool keyed = t.trns_size >= 2;
        const unsigned key = keyed ? (unsigned{t.trns[0]} << 8) | t.trns[1] : 0;
        for (std::uint32_t x = 0; x < w; ++x, out += 4) {
            const unsigned s = sample(x, 0);
            out[0] = out[1] = out[2] = scale(s);
            // Compares the raw sample, not the scaled one, so 16-bit greys that differ only in the
            // low byte are not confused.
            out[3] = keyed && s == key ? 0 : 255;
        }
        return true;
    }
    case 4:
        for (std::uint32_t x = 0; x < w; ++x, out += 4) {
            out[0] = out[1] = out[2] = scale(sample(x, 0));
            out[3] = scale(sample(x, 1));
        }
        return true;
    case 3:
        for (std::uint32_t x = 0; x < w; ++x, out += 4) {
            const unsigned n = sample(x, 0);
            // Palette images have at most 8 bits a sample, so n stays within the 256 entries.
            if (!palette_valid[n]) return false;
            std::memcpy(out, palette_rgba[n], 4);
        }
        return true;
    default:
        return false;
    }
}

} // namespace

Result<Image> decode_png(const std::uint8_t* data, std::size_t size) {
    using R = Result<Image>;
    // 33 bytes are the signature plus a whole IHDR chunk: 8 + 12 + 13.
    if (size < 33 || std::memcmp(data, kSignature, 8) != 0) return R::err("not a PNG file");

    Header h;
    Transparency t;
    // IDAT payloads stay where they are in the file until the walk is over.
    struct Span {
        const std::uint8_t* p;
        std::size_t n;
    };
    std::vector<Span> idat;
    std::uint64_t compressed = 0;
    std::size_t off = 8;
    bool iend = false;
    // Twelve bytes are a chunk's length, type and checksum. The walk also ends, without error,
    // when fewer are left before an IEND.
    while (!iend && size - off >= 12) {
        const std::uint32_t len = be32(data + off);
        // Subtracting on the right cannot underflow after the loop test, and it keeps off from
        // ever passing size.
        if (len > size - off - 12) return R::err("truncated PNG chunk");
        const std::uint8_t* type = data + off + 4;
        const std::uint8_t* p = data + off + 8;
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (len != 13) return R::err("bad IHDR");
            h.width = be32(p);
            h.height = be32(p + 4);
            h.depth = p[8];
            h.colour = p[9];
            h.interlace = p[12];
            if (p[10] != 0 || p[11] != 0) return R::err("unsupported PNG compression");
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            t.palette = p;
            t.palette_size = len;
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            t.trns = p;
            t.trns_size = len;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            if (compressed + len > kMaxCompressed) return R::err("PNG too large");
            // Empty chunks are dropped so that one real payload can still be used without a copy.
            if (len != 0) idat.push_back({p, len});
            compressed += len;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            iend = true;
        }
        off += std::size_t{len} + 12;
    }

    if (h.colour == -1 || h.width == 0 || h.height == 0 || h.width > kMaxSide ||
        h.height > kMaxSide)
        return R::err("bad PNG size");
    if (h.interlace != 0) return R::err("interlaced PNGs are not supported");
    switch (h.colour) {
    case 0:
        h.channels = 1;
        break;
    case 2:
        h.channels = 3;
        break;
    case 3:
        h.channels = 1;
        break;
    case 4:
        h.channels = 2;
        break;
    case 6:
        h.channels = 4;
        break;
    default:
        return R::err("bad PNG colour type");
    }
    const int d = h.depth;
    // The shifts and the palette lookup in convert_row rely on these depths.
    const bool depth_ok = h.colour == 0   ? (d == 1 || d == 2 || d == 4 || d == 8 || d == 16)
                          : h.colour == 3 ? (d == 1 || d == 2 || d == 4 || d == 8)
                                          : (d == 8 || d == 16);
    if (!depth_ok) return R::err("bad PNG bit depth");
    if (h.colour == 3 && t.palette_size == 0) return R::err("PNG palette missing");

    const std::size_t bits = static_cast<std::size_t>(h.channels) * static_cast<std::size_t>(d);
    // Rounds up to whole bytes: 5 pixels of 1 bit take (5 + 7) / 8 = 1 byte.
    const std::size_t row_bytes = (h.width * bits + 7) / 8;
    // Pixels smaller than a byte are filtered against the previous byte, hence at least 1.
    const std::size_t step = std::max<std::size_t>(1, bits / 8);
    // Each row is preceded by one filter type byte.
    const std::size_t stride = row_bytes + 1;
    const std::size_t expected = std::size_t{h.height} * stride;

    Bytes joined;
    const std::uint8_t* z = nullptr;
    std::size_t z_size = 0;
    if (idat.size() == 1) {
        z = idat[0].p;
        z_size = idat[0].n;
    } else if (!idat.empty()) {
        joined.reserve(static_cast<std::size_t>(compressed));
        for (const Span& s : idat) joined.insert(joined.end(), s.p, s.p + s.n);
        z = joined.data();
        z_size = joined.size();
    }
    // With no image data z is null and z_size 0, which inflate_zlib refuses before reading. The
    // expected size is also the output cap, so longer data fails here and shorter data at the next
    // check.
    auto inflated = inflate_zlib(z, z_size, expected);
    if (!inflated) return R::err("PNG: " + inflated.error());
    Bytes& raw = inflated.value();
    if (raw.size() != expected) return R::err("PNG data has the wrong size");
    // Checked for all rows up front, since unfilter_row would silently leave an unknown type as it
    // is.
    for (std::size_t y = 0; y < h.height; ++y)
        if (raw[y * stride] > 4) return R::err("bad PNG filter");

    std::uint8_t palette_rgba[256][4] = {};
    bool palette_valid[256] = {};
    if (h.colour == 3) {
        for (std::size_t n = 0; n < 256; ++n) {
            // Only complete triples count: a 7-byte palette gives entries 0 and 1.
            palette_valid[n] = 3 * n + 2 < t.palette_size;
            if (!palette_valid[n]) continue;
            palette_rgba[n][0] = t.palette[3 * n];
            palette_rgba[n][1] = t.palette[3 * n + 1];
            palette_rgba[n][2] = t.palette[3 * n + 2];
            // Entries past the end of the transparency data are opaque.
            palette_rgba[n][3] = n < t.trns_size ? t.trns[n] : 255;
        }
    }

    Image image;
    image.width = static_cast<std::int32_t>(h.width);
    image.height = static_cast<std::int32_t>(h.height);
    image.pixels.resize(std::size_t{4} * h.width * h.height);
    // Stands in for the row above the first one.
    const Bytes zeros(row_bytes, 0);
    const std::uint8_t* prev = zeros.data();
    for (std::size_t y = 0; y < h.height; ++y) {
        std::uint8_t* row = raw.data() + y * stride + 1;
        unfilter_row(row, prev, row_bytes, step, row[-1]);
        if (!convert_row(h, t, palette_rgba, palette_valid, row,
                         image.pixels.data() + y * std::size_t{4} * h.width))
            return R::err("PNG palette index out of range");
        // Conversion writes only to the image, so this row stays intact in raw for the next one's
        // filter.
        prev = row;
    }
    return image;
}

Result<Image> decode_png(const std::vector<std::uint8_t>& bytes) {
    return decode_png(bytes.data(), bytes.size());
}

} // namespace tessaline::assets
