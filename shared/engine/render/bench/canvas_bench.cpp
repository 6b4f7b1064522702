// Canvas drawing speed at 1500 x 900 against cairo on an ARGB32 image surface, in the
// same run and interleaved: each primitive alone and a whole editor-like frame (clear,
// toolbar gradient, rounded panels, 40 rows of text, icons). The closing table gives our
// median time divided by cairo's; the frame's own median is printed in milliseconds.
//
// TESSALINE_CANVAS_BENCH_DUMP=<folder> writes both frames as PNG files for a look.
#include "tessaline/render/font.h"
#include "tessaline/render/png_writer.h"
#include "tessaline/render/render_image.h"
#include "tessaline/render/ui_canvas.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tessaline::render;

namespace {

constexpr int W = 1500, H = 900;

// ---- The workload, described once and drawn by both.

struct Box {
    int x, y, w, h;
    // Zero means square corners and selects the plain rectangle call on both sides.
    float r;
    // Alpha is in the top byte and red in the lowest, as Cairo::colour unpacks it: 0x80FF7D00 is
    // red 0, green 125, blue 255 at alpha 128.
    std::uint32_t colour;
};
struct Disc {
    float x, y, r;
    std::uint32_t colour;
};
struct Tri {
    // Three x, y pairs in a row, the layout fill_polygon is given.
    float p[6];
    std::uint32_t colour;
};
struct Line {
    float x, y;
    std::string text;
    std::uint32_t colour;
};
struct Icon {
    float x, y;
};

// Like the other workload lists, built on first use and kept, so the untimed warm-up draw pays for
// it and both sides walk the same data. Rows are 19 high at a pitch of 20, leaving a one-pixel
// gap; the last spans y 850 to 869.
const std::vector<Box>& opaque_rects() {
    static std::vector<Box> v = [] {
        std::vector<Box> out;
        for (int k = 0; k < 40; ++k) out.push_back({1180, 70 + k * 20, 300, 19, 0, 0xFF3A3A3A});
        return out;
    }();
    return v;
}
const std::vector<Box>& translucent_rects() {
    static std::vector<Box> v = [] {
        std::vector<Box> out;
        // Each box is 300 x 200 but moves only 100 right and 40 down, so neighbours overlap and
        // blend over one another.
        for (int k = 0; k < 10; ++k)
            out.push_back({40 + k * 100, 100 + k * 40, 300, 200, 0, 0x80FF7D00});
        return out;
    }();
    return v;
}
const std::vector<Box>& panels() {
    static std::vector<Box> v = [] {
        std::vector<Box> out;
        // Five columns by four rows: k = 7 is column 2, row 1, at x 600, y 280. The fifth column
        // starts at x 1180, under the opaque rows.
        for (int k = 0; k < 20; ++k)
            out.push_back({20 + (k % 5) * 290, 80 + (k / 5) * 200, 280, 160, 8.0f, 0xFF262626});
        return out;
    }();
    return v;
}
const std::vector<Box>& pills() {
    static std::vector<Box> v = [] {
        std::vector<Box> out;
        // The radius is half the height, so the ends are full semicircles.
        for (int k = 0; k < 20; ++k) out.push_back({20 + k * 70, 16, 64, 28, 14.0f, 0xFF404040});
        return out;
    }();
    return v;
}
const std::vector<Disc>& discs() {
    static std::vector<Disc> v = [] {
        std::vector<Disc> out;
        // Forty columns by five rows. The 28.3 pitch shifts the centre's fraction from disc to
        // disc (30.5, 58.8, 87.1), so edges fall differently on the pixel grid. k / 40 is an
        // integer division and gives the row.
        for (int k = 0; k < 200; ++k)
            out.push_back({30.5f + (k % 40) * 28.3f, 300.25f + (k / 40) * 30.0f, 6.0f, 0xFF00C0FF});
        return out;
    }();
    return v;
}
const std::vector<Tri>& triangles() {
    static std::vector<Tri> v = [] {
        std::vector<Tri> out;
        for (int k = 0; k < 100; ++k) {
            float x = 40.0f + (k % 20) * 55.0f, y = 500.0f + (k / 20) * 60.0f;
            // The base is 21 wide and flat, the apex sits 24 above its middle; only the two
            // slanted sides cross pixels at an angle.
            out.push_back({{x, y + 24, x + 10.5f, y, x + 21, y + 24}, 0xFF3050FF});
        }
        return out;
    }();
    return v;
}
const std::vector<Line>& lines() {
    static std::vector<Line> v = [] {
        std::vector<Line> out;
        // Same pitch and start as opaque_rects, one line per row. The row number in the text makes
        // each string different.
        for (int k = 0; k < 40; ++k) {
            std::string t = (k % 2)
                                ? "Part" + std::to_string(k) + "    Position 12.500, 3.000, -7.250"
                                : "Workspace > Model" + std::to_string(k) + " > Baseplate (Locked)";
            out.push_back({1205.0f, 70.0f + k * 20.0f, t, 0xFFF0F0F0});
        }
        return out;
    }();
    return v;
}
const std::vector<Icon>& icons() {
    static std::vector<Icon> v = [] {
        std::vector<Icon> out;
        // Drawn 16 wide from x 1184, an icon ends at 1200, five pixels before the text, and sits
        // two pixels below its row's top.
        for (int k = 0; k < 40; ++k) out.push_back({1184.0f, 72.0f + k * 20.0f});
        return out;
    }();
    return v;
}
// A 32 x 32 icon: a disc with a soft edge on a transparent square.
const std::vector<std::uint8_t>& icon_pixels() {
    static std::vector<std::uint8_t> v = [] {
        std::vector<std::uint8_t> out(32 * 32 * 4);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                // Distance from the pixel's centre to the middle of the icon.
                float d = std::hypot(x + 0.5f - 16.0f, y + 0.5f - 16.0f);
                // Opaque up to 13 pixels out, then a one-pixel ramp to zero at 14: d = 13.5 gives
                // 0.5, stored as 127.
                float a = std::clamp(14.0f - d, 0.0f, 1.0f);
                std::uint8_t* p = &out[(y * 32 + x) * 4];
                // The colour is not multiplied by alpha. Both ramps stay inside a byte: red ends
                // at 235, green at 107.
                p[0] = std::uint8_t(80 + x * 5);
                p[1] = std::uint8_t(200 - y * 3);
                p[2] = 240;
                p[3] = std::uint8_t(a * 255);
            }
        return out;
    }();
    return v;
}

// Ends the process when the font cannot be loaded, so callers may dereference the result. main
// calls it first, which brings such a failure before any benchmark.
const std::shared_ptr<Font>& font() {
    static std::shared_ptr<Font> f = [] {
        auto loaded = Font::load("Inter-Regular.ttf", {TESSALINE_INTER_DIR});
        if (!loaded) {
            std::fprintf(stderr, "fonts not found\n");
            std::exit(1);
        }
        return loaded;
    }();
    return f;
}
constexpr float text_size = 13.0f;

// ---- Ours.

void ours_clear(UiCanvas& c) {
    c.clear();
}
void ours_boxes(UiCanvas& c, const std::vector<Box>& boxes) {
    for (const Box& b : boxes) {
        if (b.r > 0)
            c.fill_rounded_rect(b.x, b.y, b.w, b.h, b.r, b.colour);
        else
            c.fill_rect(b.x, b.y, b.w, b.h, b.colour);
    }
}
void ours_discs(UiCanvas& c) {
    for (const Disc& d : discs()) c.fill_circle(d.x, d.y, d.r, d.colour);
}
void ours_triangles(UiCanvas& c) {
    for (const Tri& t : triangles()) c.fill_polygon(t.p, 3, t.colour);
}
void ours_text(UiCanvas& c) {
    for (const Line& l : lines()) c.draw_text(*font(), l.text, l.x, l.y, text_size, l.colour);
}
void ours_icons(UiCanvas& c) {
    // The 32 x 32 source goes into a 16 x 16 box, so this measures scaling as well as blending;
    // cairo_icons does the same with a scale of 0.5.
    for (const Icon& i : icons()) c.draw_image(icon_pixels().data(), 32, 32, i.x, i.y, 16, 16);
}
void ours_gradient(UiCanvas& c) {
    c.fill_vertical_gradient(0, 60, 0xFF303030, 0xFF202020);
}
// Painted back to front: the opaque rows cover the fifth panel column, and icons and text go on
// top of the rows. cairo_frame must keep the same order for the two to be comparable.
void ours_frame(UiCanvas& c) {
    ours_clear(c);
    ours_gradient(c);
    ours_boxes(c, pills());
    ours_boxes(c, panels());
    ours_boxes(c, opaque_rects());
    ours_icons(c);
    ours_text(c);
}

// ---- cairo.

struct Cairo {
    // Members initialise in declaration order, so surface must stay ahead of cr, which is created
    // from it.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
    cairo_t* cr = cairo_create(surface);
    cairo_surface_t* icon = nullptr;
    Cairo() {
        // The same icon, premultiplied as cairo wants it.
        icon = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
        // cairo requires a flush before its pixels are touched directly and mark_dirty afterwards.
        cairo_surface_flush(icon);
        unsigned char* data = cairo_image_surface_get_data(icon);
        int stride = cairo_image_surface_get_stride(icon);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const std::uint8_t* p = &icon_pixels()[(y * 32 + x) * 4];
                std::uint32_t a = p[3];
                // ARGB32 is a native-endian word with red above blue, the reverse of the Box
                // colours. Each channel is scaled by alpha: 200 at alpha 127 becomes 200 * 127 /
                // 255 = 99.
                std::uint32_t px =
                    a << 24 | (p[0] * a / 255) << 16 | (p[1] * a / 255) << 8 | (p[2] * a / 255);
                // Rows are stepped by cairo's stride, which may exceed the 128 bytes of pixels.
                std::memcpy(data + y * stride + x * 4, &px, 4);
            }
        cairo_surface_mark_dirty(icon);
        cairo_select_font_face(cr, "Inter", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, text_size);
    }
    ~Cairo() {
        cairo_surface_destroy(icon);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    void colour(std::uint32_t c) {
        cairo_set_source_rgba(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                              ((c >> 16) & 0xFF) / 255.0, (c >> 24) / 255.0);
    }
};

void cairo_clear(Cairo& k) {
    // Without this cairo skips clearing a surface it knows to be clear.
    cairo_surface_mark_dirty(k.surface);
    // The operator belongs to the context's state; without the save and restore, later drawing
    // would go on clearing.
    cairo_save(k.cr);
    cairo_set_operator(k.cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(k.cr);
    cairo_restore(k.cr);
}
void cairo_rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    // Starts without a current point, so the first arc is not joined by a line to an earlier path.
    // cairo_arc itself adds the straight edges between corners, and closing the path adds the left
    // one.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}
void cairo_boxes(Cairo& k, const std::vector<Box>& boxes) {
    for (const Box& b : boxes) {
        k.colour(b.colour);
        if (b.r > 0)
            cairo_rounded(k.cr, b.x, b.y, b.w, b.h, b.r);
        else
            cairo_rectangle(k.cr, b.x, b.y, b.w, b.h);
        cairo_fill(k.cr);
    }
}
void cairo_discs(Cairo& k) {
    for (const Disc& d : discs()) {
        k.colour(d.colour);
        cairo_new_sub_path(k.cr);
        cairo_arc(k.cr, d.x, d.y, d.r, 0, 2 * M_PI);
        cairo_fill(k.cr);
    }
}
void cairo_triangles(Cairo& k) {
    // The rule stays set on the context. A single triangle covers the same area under either fill
    // rule.
    cairo_set_fill_rule(k.cr, CAIRO_FILL_RULE_EVEN_ODD);
    for (const Tri& t : triangles()) {
        k.colour(t.colour);
        cairo_move_to(k.cr, t.p[0], t.p[1]);
        cairo_line_to(k.cr, t.p[2], t.p[3]);
        cairo_line_to(k.cr, t.p[4], t.p[5]);
        cairo_close_path(k.cr);
        cairo_fill(k.cr);
    }
}
void cairo_text(Cairo& k) {
    cairo_font_extents_t fe;
    cairo_font_extents(k.cr, &fe);
    for (const Line& l : lines()) {
        k.colour(l.colour);
        // cairo places text by its baseline, so the ascent is added to move down from the top of
        // the line.
        cairo_move_to(k.cr, l.x, l.y + fe.ascent);
        cairo_show_text(k.cr, l.text.c_str());
    }
}
void cairo_icons(Cairo& k) {
    for (const Icon& i : icons()) {
        cairo_save(k.cr);
        // Translate comes before scale, so the position is in canvas pixels and only the icon is
        // halved. The restore undoes both, along with the source.
        cairo_translate(k.cr, i.x, i.y);
        cairo_scale(k.cr, 0.5, 0.5);
        cairo_set_source_surface(k.cr, k.icon, 0, 0);
        // The filter belongs to the pattern that set_source_surface has just created, so it has to
        // be set anew for each icon.
        cairo_pattern_set_filter(cairo_get_source(k.cr), CAIRO_FILTER_GOOD);
        cairo_paint(k.cr);
        cairo_restore(k.cr);
    }
}
void cairo_gradient(Cairo& k) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, 60);
    cairo_pattern_add_color_stop_rgb(g, 0, 0x30 / 255.0, 0x30 / 255.0, 0x30 / 255.0);
    cairo_pattern_add_color_stop_rgb(g, 1, 0x20 / 255.0, 0x20 / 255.0, 0x20 / 255.0);
    cairo_set_source(k.cr, g);
    cairo_rectangle(k.cr, 0, 0, W, 60);
    cairo_fill(k.cr);
    // The context holds its own reference to the pattern, so this drops only ours.
    cairo_pattern_destroy(g);
}
void cairo_frame(Cairo& k) {
    cairo_clear(k);
    cairo_gradient(k);
    cairo_boxes(k, pills());
    cairo_boxes(k, panels());
    cairo_boxes(k, opaque_rects());
    cairo_icons(k);
    cairo_text(k);
}

// ---- Harness.

struct Op {
    const char* name;
    // Plain function pointers; the lambdas in the table convert to them because they capture
    // nothing.
    void (*ours)(UiCanvas&);
    void (*cairo)(Cairo&);
};
// The names become benchmark names with /tessaline or /cairo appended, and main looks the results
// up by them. The last summary line relies on the entry called frame.
const Op ops[] = {
    {"clear", ours_clear, cairo_clear},
    {"rect_opaque", [](UiCanvas& c) { ours_boxes(c, opaque_rects()); },
     [](Cairo& k) { cairo_boxes(k, opaque_rects()); }},
    {"rect_translucent", [](UiCanvas& c) { ours_boxes(c, translucent_rects()); },
     [](Cairo& k) { cairo_boxes(k, translucent_rects()); }},
    // Translucent boxes over the cleared canvas (overlays on the 3-D view).
    {"clear+translucent",
     [](UiCanvas& c) {
         // Cleared within the operation, so each iteration blends onto an empty canvas and not
         // onto the previous result.
         c.clear();
         ours_boxes(c, translucent_rects());
     },
     [](Cairo& k) {
         cairo_clear(k);
         cairo_boxes(k, translucent_rects());
     }},
    {"rounded_panels", [](UiCanvas& c) { ours_boxes(c, panels()); },
     [](Cairo& k) { cairo_boxes(k, panels()); }},
    {"pills", [](UiCanvas& c) { ours_boxes(c, pills()); },
     [](Cairo& k) { cairo_boxes(k, pills()); }},
    {"circles", ours_discs, cairo_discs},
    {"triangles", ours_triangles, cairo_triangles},
    {"text_40_rows", ours_text, cairo_text},
    {"icons", ours_icons, cairo_icons},
    {"gradient", ours_gradient, cairo_gradient},
    {"frame", ours_frame, cairo_frame},
};

// Keeps the medians of the repetitions (or the single runs) by benchmark name.
class Collector : public benchmark::ConsoleReporter {
public:
    // Times are in the unit of the run, which is microseconds for the benchmarks registered in
    // main.
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            // Of the aggregates only the median is kept; mean, deviation and the like are passed
            // over.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            // The bare registered name, without suffixes such as the repetition count, so the
            // lookups in main match.
            const std::string& name = r.run_name.function_name;
            // A single run fills an empty slot but never replaces a value already there, while a
            // median overwrites it.
            if (r.run_type == Run::RT_Iteration && seconds.count(name)) continue;
            seconds[name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void dump(const char* folder) {
    // Both frames start by clearing a fresh canvas, so the pictures lack the opaque background
    // used in the timed runs.
    UiCanvas c(W, H);
    ours_frame(c);
    RenderImage img;
    img.width = W;
    img.height = H;
    img.rgba = c.pixels();
    write_png(img, std::string(folder) + "/canvas_frame.png");
    Cairo k;
    cairo_frame(k);
    cairo_surface_flush(k.surface);
    cairo_surface_write_to_png(k.surface, (std::string(folder) + "/cairo_frame.png").c_str());
}

} // namespace

int main(int argc, char** argv) {
    font();
    if (const char* folder = std::getenv("TESSALINE_CANVAS_BENCH_DUMP")) dump(folder);
    for (const Op& op : ops) {
        // Copied into locals so that the lambdas capture the pointers by value; they run later,
        // after this loop has ended.
        auto ours = op.ours;
        auto theirs = op.cairo;
        benchmark::RegisterBenchmark(
            (std::string(op.name) + "/tessaline").c_str(),
            [ours](benchmark::State& s) {
                UiCanvas c(W, H);
                c.fill(0xFF1A1A1A); // drawn over the editor's opaque background
                ours(c);            // warms the glyph and corner caches
                for (auto _ : s) {
                    ours(c);
                    // Makes the pixels count as used, so the compiler cannot drop the drawing.
                    benchmark::DoNotOptimize(c.pixels().data());
                }
            })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string(op.name) + "/cairo").c_str(),
                                     [theirs](benchmark::State& s) {
                                         Cairo k;
                                         // Same background and untimed first draw as on the other
                                         // side.
                                         k.colour(0xFF1A1A1A);
                                         cairo_paint(k.cr);
                                         theirs(k);
                                         for (auto _ : s) {
                                             theirs(k);
                                             // Inside the timed loop, so drawing cairo has put off
                                             // is counted too.
                                             cairo_surface_flush(k.surface);
                                         }
                                     })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    std::vector<char*> args = {argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=5",
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true"};
    // The defaults go in before the user's arguments, so a flag given on the command line is
    // parsed later and wins.
    for (auto& d : defaults) args.push_back(d.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    std::printf("\nmedian time ratios at %dx%d (tessaline / cairo; target: every one below 1)\n", W,
                H);
    for (const Op& op : ops) {
        auto a = collector.seconds.find(std::string(op.name) + "/tessaline");
        auto b = collector.seconds.find(std::string(op.name) + "/cairo");
        // A benchmark filter or an error can leave one side without a time; such an operation gets
        // no row.
        if (a == collector.seconds.end() || b == collector.seconds.end()) continue;
        // Below 1 means ours is faster: 500 us against 1000 us prints 0.50.
        std::printf("  %-18s %8.1f us vs %8.1f us   %.2f\n", op.name, a->second, b->second,
                    a->second / b->second);
    }
    auto frame = collector.seconds.find("frame/tessaline");
    if (frame != collector.seconds.end())
        std::printf("editor-like frame: %.3f ms (target: below 2 ms)\n", frame->second / 1000.0);
    return 0;
}
