// Inflate and PNG-to-RGBA speed of our inflater and decoder against zlib, libdeflate, libpng
// and stb_image, in one run, interleaved, on the anchor inputs (../shared/bench: the RGBA test
// pattern at 32, 1024 and 2048 pixels and the 1500 x 900 RGB frame, written by libpng with its
// default compression and adaptive filters). Prints the anchor's "png key=value" lines for every
// library and a ratio line per image: our median time over the reference's.
//
//   image_bench            the four inputs, made in memory
//   image_bench DIR        read DIR/{rgba32,rgba1024,rgba2048,frame1500x900_rgb}.png instead
#include "../src/inflate.h"
#include "tessaline/assets/png.h"

#include "support/png_files.h"

#include <libdeflate.h>
#include <png.h>
#include <stb/stb_image.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- inputs -------------------------------------------------------------------------------

Bytes libpng_encode(int w, int h, int colour, const Bytes& rows) {
    // The fields not set here keep the defaults of Picture.
    pngtest::Picture pic;
    pic.width = w;
    pic.height = h;
    pic.colour = colour;
    pic.rows = rows;
    return pngtest::write_with_libpng(pic);
}

// The test pattern: red a horizontal sine, green a vertical ramp, blue 16-pixel checks with
// 3 bits of noise, alpha 255 inside a centred disc.
Bytes test_pattern(int size) {
    Bytes px(static_cast<std::size_t>(size) * size * 4);
    // A fixed seed and one step per pixel in row order give the same noise on each run. Changing
    // the loop order would change the image and so its compressed size.
    std::uint32_t s = 1;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            s = s * 1664525u + 1013904223u;
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
            // The sine keeps this between 1 and 255, so the cast to a byte can't wrap. One wave is
            // about 314 pixels wide.
            p[0] = static_cast<std::uint8_t>(128 + 127 * std::sin(x * 0.02));
            // The division keeps the ramp below 255: at size 1024 the last row gives 1023 * 255 /
            // 1024 = 254.
            p[1] = static_cast<std::uint8_t>(y * 255 / size);
            // The check adds 0 or 200 and the top three bits of s add 0 to 7, so the sum is at
            // most 207.
            p[2] = static_cast<std::uint8_t>(((x / 16 + y / 16) & 1) * 200 + (s >> 29));
            // The radius works out as size / sqrt(4.5), about 0.47 of the size: some 483 pixels
            // for a 1024 image.
            const float dx = x - size / 2.f, dy = y - size / 2.f;
            p[3] = (dx * dx + dy * dy < size * size / 4.5f) ? 255 : 0;
        }
    return px;
}

// The synthetic editor capture: flat border, sky gradient, grey floor with a faint 8-pixel
// check and 2 bits of grain, rows of flat-shaded blocks.
Bytes frame(int W, int H) {
    Bytes img(static_cast<std::size_t>(W) * H * 3);
    // Colours are clamped because shading can push them past 255. Positions are not checked, so
    // callers keep x and y inside the image.
    auto put = [&](int x, int y, int r, int g, int b) {
        std::uint8_t* p = &img[(static_cast<std::size_t>(y) * W + x) * 3];
        p[0] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    };
    // The view covers columns 260 to 1199 and runs from row 60 to the bottom edge; everything
    // around it is border.
    const int vx0 = 260, vx1 = 1200, vy0 = 60, horizon = 200;
    // The grain has its own generator, stepped only on floor pixels, so changes to the blocks
    // below leave the floor as it is.
    std::uint32_t grain = 3;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (x < vx0 || x >= vx1 || y < vy0) {
                put(x, y, 36, 36, 38);
            } else if (y < horizon) {
                // t runs from 0 at row 60 to 139 * 60 / 140 = 59 at row 199, which takes the sky
                // from (170, 200, 235) to (199, 219, 221).
                const int t = (y - vy0) * 60 / (horizon - vy0);
                put(x, y, 170 + t / 2, 200 + t / 3, 235 - t / 4);
            } else {
                grain = grain * 1664525u + 1013904223u;
                // Just below the horizon this gives 120 to 127; at row 899 the distance takes off
                // 699 / 40 = 17, leaving 103 to 110.
                const int c = 120 + (((x / 8) + (y / 8)) & 1) * 4 - (y - horizon) / 40 +
                              static_cast<int>(grain >> 30);
                put(x, y, c, c, c + 2);
            }
        }
    // The blocks are painted over the finished background.
    std::uint32_t s = 7;
    auto rnd = [&] {
        s = s * 1664525u + 1013904223u;
        // The lowest bits of such a generator repeat after few steps, and the callers take
        // remainders, so those bits are dropped.
        return s >> 8;
    };
    int y = horizon + 60;
    for (int row = 0; row < 14 && y < H; ++row) {
        // All sizes follow from the row number, so nearer rows are larger. Row 0 has width 12,
        // height 6, front 4 and gap 12; row 4 has 36, 18, 8 and 24. The height is at least 6, so
        // the shading below can divide by it.
        const int bw = 12 + row * row / 2 + row * 4, bh = bw / 2, fh = bh / 3 + 2, gap = bw / 2 + 6;
        // Moves the row left by less than one block, so its first block may be cut by the edge of
        // the view.
        const int offset = static_cast<int>(rnd() % static_cast<unsigned>(bw));
        for (int x0 = vx0 - offset; x0 < vx1; x0 += bw + gap) {
            // The three draws are separate initialisers and so run in this order. As arguments of
            // one call their order would be up to the compiler, and the colours with it.
            const int r = static_cast<int>(rnd() % 256), g = static_cast<int>(rnd() % 256),
                      b = static_cast<int>(rnd() % 256);
            for (int yy = y; yy < y + bh + fh && yy < H; ++yy)
                for (int xx = x0; xx < x0 + bw; ++xx) {
                    // Keeps the blocks off the border on both sides; the loop condition on yy does
                    // the same for the bottom edge.
                    if (xx < vx0 || xx >= vx1) continue;
                    if (yy < y + bh) {
                        // The top face fades from 20 on its first line towards 0; with a height of
                        // 6 the last line gets 20 - 100 / 6 = 4.
                        const int shade = 20 - (yy - y) * 20 / bh;
                        put(xx, yy, r + shade, g + shade, b + shade);
                    } else {
                        put(xx, yy, r * 3 / 4, g * 3 / 4, b * 3 / 4);
                    }
                }
        }
        y += bh + fh + 10 + row * 3;
    }
    return img;
}

struct Input {
    std::string name;
    Bytes file;
    std::size_t anchor_bytes; // the anchor generator's file size with Debian's libpng and zlib
};

// ---- references ---------------------------------------------------------------------------

bool libpng_rgba(const Bytes& f, Bytes& out) {
    int w = 0, h = 0;
    return pngtest::read_with_libpng(f, out, w, h);
}

// Joins the data of all IDAT chunks, since a PNG may split its one zlib stream over several. The
// width and height come from IHDR and keep the caller's values when there is none.
Bytes idat_of(const Bytes& f, std::uint32_t& w, std::uint32_t& h) {
    Bytes z;
    using pngtest::be32;
    // Starts after the 8-byte signature. A chunk has 12 bytes besides its data (length, type and
    // CRC), so an empty or very short file gives no round at all.
    for (std::size_t off = 8; off + 12 <= f.size();) {
        const std::uint32_t len = be32(&f[off]);
        if (!std::memcmp(&f[off + 4], "IHDR", 4)) {
            w = be32(&f[off + 8]);
            h = be32(&f[off + 12]);
        }
        if (!std::memcmp(&f[off + 4], "IDAT", 4)) z.insert(z.end(), &f[off + 8], &f[off + 8] + len);
        off += len + 12;
    }
    return z;
}

// Writes to a volatile count as visible effects, so storing a result here keeps the compiler from
// dropping the timed work as unused.
volatile std::size_t g_sink;

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty; an
// even count gives the mean of the middle two.
double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    const std::size_t n = t.size();
    return n % 2 ? t[n / 2] : 0.5 * (t[n / 2 - 1] + t[n / 2]);
}

} // namespace

// For each image this finds the inflated bytes with zlib, cross-checks the other libraries, times
// all jobs and prints the medians and ratios. The exit status is 1 when an image couldn't be read
// or the libraries disagreed; a missed speed target doesn't change it.
int main(int argc, char** argv) {
    std::vector<Input> inputs;
    const struct {
        const char* name;
        std::size_t bytes;
    } names[] = {{"rgba32", 1048},
                 {"rgba1024", 776443},
                 {"rgba2048", 3091178},
                 {"frame1500x900_rgb", 307060}};
    for (const auto& n : names) {
        Input in{n.name, {}, n.bytes};
        if (argc > 1) {
            // A file that can't be opened leaves the bytes empty, which the loop below reports as
            // a failed input.
            std::ifstream f(std::string(argv[1]) + "/" + n.name + ".png", std::ios::binary);
            in.file.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        } else if (in.name == "frame1500x900_rgb") {
            in.file = libpng_encode(1500, 900, PNG_COLOR_TYPE_RGB, frame(1500, 900));
        } else {
            // The size is the rest of the name after "rgba", so "rgba1024" gives 1024. A new name
            // without that prefix needs its own branch.
            const int size = std::stoi(in.name.substr(4));
            in.file = libpng_encode(size, size, PNG_COLOR_TYPE_RGBA, test_pattern(size));
        }
        inputs.push_back(std::move(in));
    }

    std::printf(
        "# tessaline inflate_zlib and decode_png; zlib %s, libdeflate %s, libpng %s, stb_image "
        "(Debian libstb)\n",
        zlibVersion(), LIBDEFLATE_VERSION_STRING, png_get_libpng_ver(nullptr));
    // One decompressor serves all images and repetitions, which keeps its allocation out of the
    // timings.
    libdeflate_decompressor* ld = libdeflate_alloc_decompressor();
    int failures = 0;
    for (const Input& in : inputs) {
        std::uint32_t w = 0, h = 0;
        const Bytes z = idat_of(in.file, w, h);
        // Inflated size from zlib; then every inflater and decoder must agree before timing.
        Bytes raw(std::size_t{h} * (std::size_t{w} * 4 + 1) + 1);
        // Goes in as the room available and comes back as the bytes written. The room is four
        // bytes a pixel, a filter byte a row and one spare: 32 * 129 + 1 = 4129 for the smallest
        // image. For the RGB frame it is more than needed.
        uLongf rn = raw.size();
        if (in.file.empty() || uncompress(raw.data(), &rn, z.data(), z.size()) != Z_OK) {
            std::fprintf(stderr, "%s: cannot read the input\n", in.name.c_str());
            ++failures;
            continue;
        }
        // Cut to its real length, zlib's output is what the other inflaters must reproduce, and
        // its size is the output limit they get.
        raw.resize(rn);
        const std::size_t rawsz = raw.size();
        Bytes out(rawsz);
        const auto ours = tessaline::assets::inflate_zlib(z.data(), z.size(), rawsz);
        bool inflaters_agree = ours && ours.value() == raw;
        std::size_t actual = 0;
        // With &= the call runs even when our inflater has already failed. The length is compared
        // as well as the bytes, so a short result doesn't pass.
        inflaters_agree &= libdeflate_zlib_decompress(ld, z.data(), z.size(), out.data(), rawsz,
                                                      &actual) == LIBDEFLATE_SUCCESS &&
                           actual == rawsz && out == raw;
        Bytes lp;
        const bool lok = libpng_rgba(in.file, lp);
        const auto dec = tessaline::assets::decode_png(in.file);
        int sw, sh, sc;
        // Asking for four channels makes stb_image add alpha to the RGB frame, so its output has
        // the same layout as libpng's.
        stbi_uc* sp = stbi_load_from_memory(in.file.data(), static_cast<int>(in.file.size()), &sw,
                                            &sh, &sc, 4);
        const bool rgba_agree = lok && dec && dec.value().pixels == lp && sp &&
                                std::memcmp(sp, lp.data(), lp.size()) == 0;
        stbi_image_free(sp);
        // A disagreement is counted but the image is still timed; only unreadable input skips the
        // timing.
        if (!inflaters_agree || !rgba_agree) ++failures;
        std::printf(
            "png op=info image=%s width=%u height=%u file_bytes=%zu same_as_anchor_input=%d "
            "idat_bytes=%zu inflated_bytes=%zu inflaters_agree=%d rgba_agree=%d\n",
            in.name.c_str(), w, h, in.file.size(), in.file.size() == in.anchor_bytes ? 1 : 0,
            z.size(), rawsz, inflaters_agree ? 1 : 0, rgba_agree ? 1 : 0);

        // The closures hold references to this round's locals, so jobs must not outlive the loop
        // body.
        struct Job {
            const char* op;
            const char* lib;
            std::function<void()> run;
            std::vector<double> ms;
        };
        std::vector<Job> jobs;
        jobs.push_back({"inflate",
                        "tessaline",
                        [&] {
                            // The result is built and destroyed inside the timed call, whereas the
                            // other inflaters write into the buffer made beforehand.
                            auto r = tessaline::assets::inflate_zlib(z.data(), z.size(), rawsz);
                            g_sink = r ? r.value().size() : 0;
                        },
                        {}});
        jobs.push_back({"inflate",
                        "zlib",
                        [&] {
                            // uncompress overwrites n with the bytes produced, so the room
                            // available is set again for each run.
                            uLongf n = rawsz;
                            uncompress(out.data(), &n, z.data(), z.size());
                            g_sink = n;
                        },
                        {}});
        jobs.push_back({"inflate",
                        "libdeflate",
                        [&] {
                            std::size_t a = 0;
                            libdeflate_zlib_decompress(ld, z.data(), z.size(), out.data(), rawsz,
                                                       &a);
                            g_sink = a;
                        },
                        {}});
        jobs.push_back({"inflate",
                        "stb_image",
                        [&] {
                            g_sink = static_cast<std::size_t>(stbi_zlib_decode_buffer(
                                reinterpret_cast<char*>(out.data()), static_cast<int>(rawsz),
                                reinterpret_cast<const char*>(z.data()),
                                static_cast<int>(z.size())));
                        },
                        {}});
        jobs.push_back({"decode_rgba8",
                        "tessaline",
                        [&] {
                            auto r = tessaline::assets::decode_png(in.file);
                            g_sink = r ? r.value().pixels.size() : 0;
                        },
                        {}});
        jobs.push_back({"decode_rgba8",
                        "libpng",
                        [&] {
                            // A fresh vector per run makes libpng pay for its output memory, as
                            // the other two decoders do.
                            Bytes o;
                            libpng_rgba(in.file, o);
                            g_sink = o.size();
                        },
                        {}});
        jobs.push_back({"decode_rgba8",
                        "stb_image",
                        [&] {
                            int a, b, c;
                            stbi_uc* s = stbi_load_from_memory(
                                in.file.data(), static_cast<int>(in.file.size()), &a, &b, &c, 4);
                            g_sink = static_cast<std::size_t>(a);
                            // Freeing the pixels is part of the time measured.
                            stbi_image_free(s);
                        },
                        {}});
        // Small images repeat more to steady the median: 4128 inflated bytes give 2001 runs, the
        // 1024 image with 4195328 gives 41 and the 2048 image with 16779264 gives 15. Odd counts
        // make the median a time that was really measured.
        const int reps = rawsz < (1u << 16) ? 2001 : rawsz < (8u << 20) ? 41 : 15;
        // Every job runs once per round, so a change in clock speed or load falls on all libraries
        // alike rather than on one of them.
        for (int r = 0; r < reps; ++r)
            for (Job& j : jobs) {
                const auto t0 = Clock::now();
                j.run();
                j.ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        const double pixels = double(w) * h;
        // Filled by matching the op and lib texts of the jobs. Renaming a library there without
        // changing the comparisons below would leave a zero in the ratio.
        double ours_inflate = 0, zlib_inflate = 0, ours_decode = 0, libpng_decode = 0;
        for (const Job& j : jobs) {
            const double ms = median(j.ms);
            // Rates use decimal units: 4195328 bytes in 4 ms print as 1048.8 MB/s.
            if (!std::strcmp(j.op, "inflate")) {
                std::printf("png op=inflate lib=%s image=%s reps=%d median_ms=%.4f MBps=%.1f "
                            "inflated_bytes=%zu idat_bytes=%zu\n",
                            j.lib, in.name.c_str(), reps, ms, rawsz / (ms * 1e-3) / 1e6, rawsz,
                            z.size());
                if (!std::strcmp(j.lib, "tessaline")) ours_inflate = ms;
                if (!std::strcmp(j.lib, "zlib")) zlib_inflate = ms;
            } else {
                std::printf(
                    "png op=decode_rgba8 lib=%s image=%s reps=%d median_ms=%.4f MPixps=%.1f "
                    "out_MBps=%.1f pixels=%.0f file_bytes=%zu\n",
                    j.lib, in.name.c_str(), reps, ms, pixels / (ms * 1e-3) / 1e6,
                    pixels * 4 / (ms * 1e-3) / 1e6, pixels, in.file.size());
                if (!std::strcmp(j.lib, "tessaline")) ours_decode = ms;
                if (!std::strcmp(j.lib, "libpng")) libpng_decode = ms;
            }
        }
        // Below 1 means ours is faster. A ratio of 1.2 meets the decode target of 1.5 but would
        // miss the inflate target of 1.0.
        const double ri = ours_inflate / zlib_inflate, rd = ours_decode / libpng_decode;
        std::printf("png op=ratio image=%s inflate_time_vs_zlib=%.3f decode_time_vs_libpng=%.3f "
                    "inflate_target_met=%d decode_target_met=%d\n",
                    in.name.c_str(), ri, rd, ri <= 1.0 ? 1 : 0, rd <= 1.5 ? 1 : 0);
        // Shows an image's lines before the next long run, even when the output goes to a pipe.
        std::fflush(stdout);
    }
    libdeflate_free_decompressor(ld);
    if (failures) std::fprintf(stderr, "%d image(s) failed to read or cross-check\n", failures);
    return failures ? 1 : 0;
}
