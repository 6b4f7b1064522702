// make_ico: packs square 8-bit RGBA PNG files into one Windows icon file, each image stored
// as a PNG entry (valid for every size since Windows Vista). Usage: make_ico OUT.ico IN.png...
// The entries are ordered by size; a size given twice, a non-square or larger-than-256 image
// or a PNG that is not 8-bit RGBA is an error, and no output is written.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t max_icon_side = 256; // pixels; the ICO header's byte holds 0 for 256
constexpr std::size_t max_png_bytes = 16u << 20;
constexpr std::size_t icon_dir_bytes = 6, icon_entry_bytes = 16;
constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
constexpr int rgba_colour_type = 6, rgba_bits = 32;

struct Png {
    std::string path;
    std::vector<std::uint8_t> bytes;
    std::uint32_t side = 0;
};

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(v & 0xff);
    out.push_back((v >> 8) & 0xff);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// Reads a PNG and its IHDR; an error text, or empty.
std::string load(const char* path, Png& png) {
    png.path = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot open";
    png.bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (png.bytes.size() > max_png_bytes) return "too large";
    const std::uint8_t* b = png.bytes.data();
    if (png.bytes.size() < 33 || std::memcmp(b, png_signature, 8) != 0 || be32(b + 8) != 13 ||
        std::memcmp(b + 12, "IHDR", 4) != 0)
        return "not a PNG file";
    const std::uint32_t w = be32(b + 16), h = be32(b + 20);
    if (w != h || w == 0 || w > max_icon_side) return "not a square image of 1 to 256 pixels";
    if (b[24] != 8 || b[25] != rgba_colour_type) return "not 8-bit RGBA";
    png.side = w;
    return {};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: make_ico OUT.ico IN.png...\n", stderr);
        return 2;
    }
    std::vector<Png> images(static_cast<std::size_t>(argc - 2));
    for (int i = 2; i < argc; ++i) {
        const std::string error = load(argv[i], images[i - 2]);
        if (!error.empty()) {
            std::fprintf(stderr, "make_ico: %s: %s\n", argv[i], error.c_str());
            return 1;
        }
    }
    std::sort(images.begin(), images.end(),
              [](const Png& a, const Png& b) { return a.side < b.side; });
    for (std::size_t i = 1; i < images.size(); ++i)
        if (images[i].side == images[i - 1].side) {
            std::fprintf(stderr, "make_ico: %s: size %u given twice\n", images[i].path.c_str(),
                         images[i].side);
            return 1;
        }

    std::vector<std::uint8_t> out;
    put16(out, 0); // reserved
    put16(out, 1); // icon (not cursor)
    put16(out, static_cast<unsigned>(images.size()));
    std::uint32_t offset =
        static_cast<std::uint32_t>(icon_dir_bytes + icon_entry_bytes * images.size());
    for (const Png& p : images) {
        const std::uint8_t side = p.side == max_icon_side ? 0 : static_cast<std::uint8_t>(p.side);
        out.insert(out.end(), {side, side, 0, 0}); // width, height, palette size, reserved
        put16(out, 1);                             // planes
        put16(out, rgba_bits);
        put32(out, static_cast<std::uint32_t>(p.bytes.size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(p.bytes.size());
    }
    for (const Png& p : images) out.insert(out.end(), p.bytes.begin(), p.bytes.end());

    // Written beside and renamed, so a failed run never leaves half an icon for the build.
    const std::string target = argv[1], partial = target + ".partial";
    {
        std::ofstream f(partial, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(out.data()),
                static_cast<std::streamsize>(out.size()));
        if (!f.flush()) {
            std::fprintf(stderr, "make_ico: cannot write %s\n", partial.c_str());
            return 1;
        }
    }
    if (std::rename(partial.c_str(), target.c_str()) != 0) {
        std::fprintf(stderr, "make_ico: cannot write %s\n", target.c_str());
        std::remove(partial.c_str());
        return 1;
    }
    return 0;
}
