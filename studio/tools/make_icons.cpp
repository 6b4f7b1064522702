// make_icons: draws the editor's icons with the UI canvas and writes them as PNG files.
//
//   make_icons <root>               class icons, tool icons and the application icon
//   make_icons --sheet <file.png>   every icon at every size on one dark sheet, for review
//
// Under <root>: icons/<folder>/<Class>.png and tools/<folder>/<Tool>.png for the size
// folders 100, 150 and 200, app/app_<px>.png for the application icon, and icons.txt,
// the list of files written (the build's record that the set is complete).
//
// Every design lives on a 16 x 16 unit grid and is drawn as signed-distance shapes at
// `supersample` times the final size, then box-filtered down, so edges are smooth at
// 16 px and at 256 px alike. Class icons are flat and coloured, one hue per family;
// tool icons are light grey glyphs with one blue accent, like the toolbar's text.
#include "tessaline/render/png_writer.h"
#include "tessaline/render/render_image.h"
#include "tessaline/render/ui_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using tessaline::render::RenderImage;
using tessaline::render::UiCanvas;

constexpr int supersample = 4;      // drawing resolution over the final size
constexpr float grid = 16.0f;       // design units across an icon
constexpr int class_px_at_100 = 16; // class icon side in pixels in folder 100
constexpr int tool_px_at_100 = 28;  // tool icon side in pixels in folder 100
constexpr int size_folders[] = {100, 150, 200};
constexpr int app_sizes[] = {16, 24, 32, 48, 64, 128, 256};

// 0xAABBGGRR from ordinary 0xRRGGBB.
constexpr std::uint32_t rgb(std::uint32_t hex) {
    return 0xFF000000u | ((hex & 0xFF) << 16) | (hex & 0xFF00) | ((hex >> 16) & 0xFF);
}

struct P {
    float x, y;
};

float length(float x, float y) {
    return std::sqrt(x * x + y * y);
}

// Distance from q to the segment a-b.
float segment_distance(P q, P a, P b) {
    float bx = b.x - a.x, by = b.y - a.y;
    float qx = q.x - a.x, qy = q.y - a.y;
    float len2 = bx * bx + by * by;
    float t = len2 > 0 ? std::clamp((qx * bx + qy * by) / len2, 0.0f, 1.0f) : 0.0f;
    return length(qx - bx * t, qy - by * t);
}

// Signed distance to a closed polygon (even-odd inside), negative inside.
float polygon_distance(P q, const std::vector<P>& pts) {
    float d = 1e30f;
    bool inside = false;
    for (std::size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
        d = std::min(d, segment_distance(q, pts[j], pts[i]));
        if ((pts[i].y > q.y) != (pts[j].y > q.y) &&
            q.x < (pts[j].x - pts[i].x) * (q.y - pts[i].y) / (pts[j].y - pts[i].y) + pts[i].x)
            inside = !inside;
    }
    return inside ? -d : d;
}

using Dist = std::function<float(P)>;

Dist d_box(float x, float y, float w, float h, float r) {
    return [=](P q) {
        float dx = std::fabs(q.x - (x + w * 0.5f)) - (w * 0.5f - r);
        float dy = std::fabs(q.y - (y + h * 0.5f)) - (h * 0.5f - r);
        return length(std::max(dx, 0.0f), std::max(dy, 0.0f)) + std::min(std::max(dx, dy), 0.0f) -
               r;
    };
}
Dist d_circle(P c, float r) {
    return [=](P q) { return length(q.x - c.x, q.y - c.y) - r; };
}
Dist d_poly(std::vector<P> pts) {
    return [pts = std::move(pts)](P q) { return polygon_distance(q, pts); };
}
Dist d_union(Dist a, Dist b) {
    return [=](P q) { return std::min(a(q), b(q)); };
}
// a with b, grown by gap, cut away: keeps overlapping shapes apart on any background.
Dist d_cut(Dist a, Dist b, float gap) {
    return [=](P q) { return std::max(a(q), gap - b(q)); };
}

// Draws in grid units onto a canvas k pixels per unit.
class Pen {
public:
    Pen(UiCanvas& canvas, float k) : c_(canvas), k_(k) {}

    // Any shape given by its distance in grid units; `grow` widens it (outlines).
    void shape(const std::function<float(P)>& dist, std::uint32_t colour, float grow = 0) {
        const float k = k_;
        c_.fill_sdf(
            0, 0, c_.width(), c_.height(),
            [&](float px, float py) {
                return (dist(P{px / k, py / k}) - grow) * k;
            },
            colour);
    }
    void poly(std::vector<P> pts, std::uint32_t colour, float grow = 0) {
        shape([&](P q) { return polygon_distance(q, pts); }, colour, grow);
    }
    void circle(P c, float r, std::uint32_t colour) {
        shape([&](P q) { return length(q.x - c.x, q.y - c.y) - r; }, colour);
    }
    void ring(P c, float r, float width, std::uint32_t colour) {
        shape([&](P q) { return std::fabs(length(q.x - c.x, q.y - c.y) - r) - width * 0.5f; },
              colour);
    }
    // A stroke with round caps.
    void line(P a, P b, float width, std::uint32_t colour) {
        shape([&](P q) { return segment_distance(q, a, b) - width * 0.5f; }, colour);
    }
    void polyline(std::vector<P> pts, float width, std::uint32_t colour) {
        shape(
            [&](P q) {
                float d = 1e30f;
                for (std::size_t i = 1; i < pts.size(); ++i)
                    d = std::min(d, segment_distance(q, pts[i - 1], pts[i]));
                return d - width * 0.5f;
            },
            colour);
    }
    // Rounded box from its corner and size; corner radius r.
    void box(float x, float y, float w, float h, float r, std::uint32_t colour, float grow = 0) {
        shape(d_box(x, y, w, h, r), colour, grow);
    }
    // The canvas's own top-to-bottom gradient, snapped to whole pixels of the drawing.
    void gradient_box(float x, float y, float w, float h, float r, std::uint32_t top,
                      std::uint32_t bottom) {
        c_.fill_rounded_rect(static_cast<int>(std::lround(x * k_)),
                             static_cast<int>(std::lround(y * k_)),
                             static_cast<int>(std::lround(w * k_)),
                             static_cast<int>(std::lround(h * k_)), r * k_, top, bottom);
    }
    // Arc of a ring from angle a0 to a1 (radians, y down, a0 < a1), round ends.
    void arc(P c, float r, float width, float a0, float a1, std::uint32_t colour) {
        P e0{c.x + r * std::cos(a0), c.y + r * std::sin(a0)};
        P e1{c.x + r * std::cos(a1), c.y + r * std::sin(a1)};
        shape(
            [&](P q) {
                float a = std::atan2(q.y - c.y, q.x - c.x);
                const float turn = 6.2831853f;
                while (a < a0) a += turn;
                if (a <= a1) return std::fabs(length(q.x - c.x, q.y - c.y) - r) - width * 0.5f;
                float d0 = length(q.x - e0.x, q.y - e0.y), d1 = length(q.x - e1.x, q.y - e1.y);
                return std::min(d0, d1) - width * 0.5f;
            },
            colour);
    }

private:
    UiCanvas& c_;
    float k_;
};

// An isometric cube of "radius" r around c: top, left and right faces.
void cube(Pen& pen, P c, float r, std::uint32_t top, std::uint32_t left, std::uint32_t right,
          float gap = 0) {
    const float w = 0.88f * r;
    P t{c.x, c.y - r}, ur{c.x + w, c.y - 0.5f * r}, lr{c.x + w, c.y + 0.5f * r};
    P b{c.x, c.y + r}, ll{c.x - w, c.y + 0.5f * r}, ul{c.x - w, c.y - 0.5f * r};
    pen.poly({t, ur, c, ul}, top, -gap);
    pen.poly({ul, c, b, ll}, left, -gap);
    pen.poly({c, ur, lr, b}, right, -gap);
}

// ---- class icons -------------------------------------------------------------------------

void draw_part(Pen& pen) {
    cube(pen, {8, 8}, 6.6f, rgb(0xD5DCE3), rgb(0xA3AEB9), rgb(0x7A8693), 0.25f);
}

void draw_model(Pen& pen) {
    const std::uint32_t top = rgb(0xFFC58A), left = rgb(0xEE9A4D), right = rgb(0xC4742F);
    cube(pen, {4.6f, 10.9f}, 3.7f, top, left, right, 0.2f);
    cube(pen, {11.4f, 10.9f}, 3.7f, top, left, right, 0.2f);
    cube(pen, {8.0f, 5.0f}, 3.7f, top, left, right, 0.2f);
}

void draw_folder(Pen& pen) {
    pen.poly({{1.5f, 3.2f}, {6.2f, 3.2f}, {7.7f, 4.8f}, {14.5f, 4.8f}, {14.5f, 8}, {1.5f, 8}},
             rgb(0xC99A2E));
    pen.box(1.5f, 5.8f, 13, 8.4f, 1.1f, rgb(0xF2C14E));
    pen.box(1.5f, 5.8f, 13, 1.2f, 0.5f, rgb(0xF8D77E));
}

// A sheet with a folded corner and three code lines in the family colour; the badge, a
// shape of its own per kind of script, sits in the lower right corner cut out of the page.
void draw_script_page(Pen& pen, std::uint32_t accent, const Dist& badge_area,
                      const std::function<void()>& badge) {
    const std::uint32_t page = rgb(0xE9ECEF), fold = rgb(0xB8BEC5);
    Dist sheet = d_poly({{2.5f, 1.2f}, {9.8f, 1.2f}, {13.5f, 4.9f}, {13.5f, 14.8f}, {2.5f, 14.8f}});
    pen.shape(d_cut(sheet, badge_area, 0.8f), page);
    pen.poly({{9.8f, 1.2f}, {13.5f, 4.9f}, {9.8f, 4.9f}}, fold);
    pen.line({4.8f, 7.0f}, {10.8f, 7.0f}, 1.3f, accent);
    pen.shape(d_cut(
                  [](P q) {
                      return segment_distance(q, {4.8f, 9.6f}, {8.6f, 9.6f}) - 0.65f;
                  },
                  badge_area, 0.8f),
              accent);
    pen.shape(d_cut(
                  [](P q) {
                      return segment_distance(q, {4.8f, 12.2f}, {7.4f, 12.2f}) - 0.65f;
                  },
                  badge_area, 0.8f),
              accent);
    badge();
}

void draw_script(Pen& pen) {
    const std::uint32_t blue = rgb(0x3D8BFF);
    Dist disc = d_circle({12.0f, 12.0f}, 3.4f);
    draw_script_page(pen, blue, disc, [&] {
        pen.shape(disc, blue);
        // a play mark: this script runs on its own
        pen.poly({{11.0f, 10.4f}, {13.7f, 12.0f}, {11.0f, 13.6f}}, rgb(0xFFFFFF));
    });
}

void draw_local_script(Pen& pen) {
    const std::uint32_t green = rgb(0x3CBF5C);
    Dist screen = d_box(8.4f, 8.9f, 7.2f, 5.4f, 1.0f);
    draw_script_page(pen, green, d_union(screen, d_box(10.2f, 14.3f, 3.6f, 1.4f, 0.5f)), [&] {
        // a small screen: runs on the player's machine
        pen.shape(screen, green);
        pen.box(9.5f, 10.0f, 5.0f, 3.2f, 0.4f, rgb(0xB9F0C6));
        pen.box(10.2f, 14.3f, 3.6f, 1.4f, 0.5f, green);
    });
}

void draw_module_script(Pen& pen) {
    const std::uint32_t purple = rgb(0xA66BFF);
    Dist area = d_box(8.6f, 8.4f, 7.0f, 7.0f, 1.2f);
    draw_script_page(pen, purple, area, [&] {
        // four blocks: code that others require
        for (float y : {8.6f, 12.2f})
            for (float x : {8.8f, 12.4f}) pen.box(x, y, 3.0f, 3.0f, 0.6f, purple);
    });
}

void draw_humanoid(Pen& pen) {
    // a walking figure: the character a Humanoid drives
    const std::uint32_t skin = rgb(0xF5C542), body = rgb(0xE0A526);
    pen.circle({8.6f, 2.6f}, 2.1f, skin);
    pen.line({8.2f, 5.6f}, {7.4f, 9.8f}, 2.6f, skin);                         // trunk
    pen.polyline({{8.0f, 6.4f}, {5.4f, 8.2f}, {3.8f, 7.2f}}, 1.5f, body);     // back arm
    pen.polyline({{8.2f, 6.4f}, {10.6f, 8.4f}, {12.6f, 7.6f}}, 1.5f, skin);   // front arm
    pen.polyline({{7.4f, 10.0f}, {5.6f, 12.6f}, {3.6f, 14.4f}}, 1.7f, body);  // back leg
    pen.polyline({{7.6f, 10.0f}, {9.8f, 12.4f}, {10.8f, 14.8f}}, 1.7f, skin); // front leg
}

// Head and shoulders of a person whose head top is at `at`, scaled by s.
Dist bust(P at, float s) {
    Dist shoulders = [=](P q) {
        float top = at.y + 4.9f * s;
        float d = d_box(at.x - 5.2f * s, top, 10.4f * s, 5.8f * s, 2.6f * s)(q);
        return std::max(d, q.y - (top + 5.2f * s)); // flat bottom
    };
    return d_union(shoulders, d_circle({at.x, at.y + 2.4f * s}, 2.5f * s));
}

void draw_player(Pen& pen) {
    pen.shape(bust({8, 2.2f}, 1.2f), rgb(0x4FA3FF));
}

void draw_players(Pen& pen) {
    Dist front = bust({5.6f, 4.2f}, 0.95f);
    pen.shape(d_cut(bust({10.6f, 1.6f}, 0.95f), front, 0.9f), rgb(0x2F6FC4));
    pen.shape(front, rgb(0x6CB4FF));
}

void draw_workspace(Pen& pen) {
    const P c{8, 8};
    const std::uint32_t sea = rgb(0x2E9BD6), line = rgb(0xD8F1FF);
    pen.circle(c, 6.9f, sea);
    pen.ring(c, 6.9f, 0.9f, rgb(0x1D6FA3));
    pen.shape(
        [&](P q) { // the middle meridian
            float dx = (q.x - c.x) / 2.9f, dy = (q.y - c.y) / 6.4f;
            return std::fabs(length(dx, dy) - 1.0f) * 2.9f - 0.45f;
        },
        line);
    pen.line({c.x, 1.6f}, {c.x, 14.4f}, 0.9f, line);
    pen.line({1.6f, c.y}, {14.4f, c.y}, 0.9f, line);
}

void draw_remote_event(Pen& pen) {
    pen.poly({{9.6f, 0.8f}, {3.0f, 9.2f}, {7.4f, 9.2f}, {5.8f, 15.2f}, {13.0f, 6.4f}, {8.5f, 6.4f}},
             rgb(0xFFB020));
    pen.poly({{9.6f, 0.8f}, {3.0f, 9.2f}, {7.4f, 9.2f}, {8.5f, 6.4f}}, rgb(0xFFD36B));
}

// A lidded storage box with its corner at (x, y); `cut` is kept clear of it.
void storage_box(Pen& pen, float x, float y, float w, float h, std::uint32_t body,
                 std::uint32_t lid, std::uint32_t slot, const Dist& cut) {
    pen.shape(d_cut(d_box(x, y + 2.2f, w, h - 2.2f, 1.0f), cut, 0.9f), body);
    pen.shape(d_cut(d_box(x - 0.6f, y, w + 1.2f, 3.0f, 0.8f), cut, 0.9f), lid);
    pen.line({x + w * 0.5f - 1.6f, y + 5.4f}, {x + w * 0.5f + 1.6f, y + 5.4f}, 1.1f, slot);
}

// The outline of storage_box.
Dist storage_area(float x, float y, float w, float h) {
    return d_union(d_box(x, y + 2.2f, w, h - 2.2f, 1.0f), d_box(x - 0.6f, y, w + 1.2f, 3.0f, 0.8f));
}

void draw_replicated_storage(Pen& pen) {
    // two boxes: one copy kept for every side
    Dist front = storage_area(1.6f, 6.2f, 9.0f, 8.6f);
    storage_box(pen, 5.6f, 1.2f, 9.0f, 8.6f, rgb(0x1E8C80), rgb(0x2AA99B), rgb(0x0F4A44), front);
    storage_box(pen, 1.6f, 6.2f, 9.0f, 8.6f, rgb(0x36C2B4), rgb(0x6FE0D3), rgb(0x14635B),
                [](P) { return 1e30f; });
}

void draw_server_storage(Pen& pen) {
    const std::uint32_t slab = rgb(0x8C9BB0), edge = rgb(0x5F6C7E), led = rgb(0x57E389);
    for (int i = 0; i < 3; ++i) {
        float y = 1.5f + static_cast<float>(i) * 4.6f;
        pen.box(1.8f, y, 12.4f, 3.9f, 0.9f, slab);
        pen.line({4.0f, y + 1.95f}, {8.6f, y + 1.95f}, 0.8f, edge);
        pen.circle({11.8f, y + 1.95f}, 0.85f, led);
    }
}

void draw_data_model(Pen& pen) {
    // stacked layers: the place and everything in it
    const std::uint32_t shade[3] = {rgb(0x5A6FCF), rgb(0x7489E6), rgb(0x9DB0FF)};
    auto layer = [](int i) {
        float y = 11.2f - static_cast<float>(i) * 3.3f;
        return d_poly({{8, y - 3.6f}, {15.0f, y}, {8, y + 3.6f}, {1.0f, y}});
    };
    for (int i = 0; i < 3; ++i)
        pen.shape(i < 2 ? d_cut(layer(i), layer(i + 1), 0.7f) : layer(i), shade[i]);
}

void draw_instance(Pen& pen) {
    // the generic object: a hollow cube
    const std::uint32_t grey = rgb(0xA8A8A8);
    const float r = 6.4f, w = 0.88f * r;
    P c{8, 8}, t{8, 8 - r}, ur{8 + w, 8 - 0.5f * r}, lr{8 + w, 8 + 0.5f * r}, b{8, 8 + r};
    P ll{8 - w, 8 + 0.5f * r}, ul{8 - w, 8 - 0.5f * r};
    pen.polyline({t, ur, lr, b, ll, ul, t}, 1.4f, grey);
    pen.polyline({ul, c, ur}, 1.4f, grey);
    pen.line(c, b, 1.4f, grey);
}

// ---- tool icons --------------------------------------------------------------------------

constexpr std::uint32_t tool_ink = rgb(0xE2E2E2);
constexpr std::uint32_t tool_accent = rgb(0x007DFF);

void draw_select(Pen& pen) {
    std::vector<P> arrow{{4.2f, 1.8f},   {4.2f, 13.2f}, {6.9f, 10.7f}, {8.9f, 14.9f},
                         {10.9f, 14.0f}, {8.9f, 9.9f},  {12.6f, 9.9f}};
    pen.poly(arrow, rgb(0x1A1A1A), 0.9f);
    pen.poly(arrow, tool_ink);
}

void arrow_head(Pen& pen, P tip, float dx, float dy, float size, std::uint32_t colour) {
    // dx, dy: unit direction the arrow points in
    P base{tip.x - dx * size, tip.y - dy * size};
    pen.poly({tip,
              {base.x - dy * size * 0.8f, base.y + dx * size * 0.8f},
              {base.x + dy * size * 0.8f, base.y - dx * size * 0.8f}},
             colour);
}

void draw_move(Pen& pen) {
    const P c{8, 8};
    const float reach = 6.6f, head = 2.6f;
    const float dirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const auto& d : dirs) {
        pen.line(c, {c.x + d[0] * (reach - head + 0.4f), c.y + d[1] * (reach - head + 0.4f)}, 1.3f,
                 tool_ink);
        arrow_head(pen, {c.x + d[0] * reach, c.y + d[1] * reach}, d[0], d[1], head, tool_ink);
    }
    pen.circle(c, 1.7f, tool_accent);
}

void draw_scale(Pen& pen) {
    Dist corner = d_box(2.0f, 8.6f, 5.4f, 5.4f, 1.0f);
    Dist frame = [](P q) { return std::fabs(d_box(2.6f, 2.6f, 10.8f, 10.8f, 1.0f)(q)) - 0.65f; };
    pen.shape(d_cut(frame, corner, 0.9f), tool_ink);
    pen.shape(corner, tool_accent);
    const float d = 0.7071f;
    pen.line({8.0f, 8.0f}, {10.6f, 5.4f}, 1.3f, tool_ink);
    arrow_head(pen, {12.0f, 4.0f}, d, -d, 2.6f, tool_ink);
}

void draw_rotate(Pen& pen) {
    const P c{8, 8};
    const float r = 5.4f, pi = 3.14159265f;
    // three quarters of a turn, clockwise on screen, ending at the top
    const float a0 = -pi * 0.25f, a1 = pi * 1.25f;
    pen.arc(c, r, 1.4f, a0, a1, tool_ink);
    P end{c.x + r * std::cos(a0), c.y + r * std::sin(a0)};
    // tangent at a0 pointing back against the drawing direction (anticlockwise)
    float tx = std::sin(a0), ty = -std::cos(a0);
    arrow_head(pen, {end.x + tx * 1.6f, end.y + ty * 1.6f}, tx, ty, 3.0f, tool_ink);
    pen.circle(c, 1.6f, tool_accent);
}

// ---- application icon --------------------------------------------------------------------

void draw_app(Pen& pen) {
    pen.gradient_box(0.6f, 0.6f, 14.8f, 14.8f, 3.4f, rgb(0x2A8CFF), rgb(0x0A4FB0));
    cube(pen, {8, 8.2f}, 5.4f, rgb(0xFFFFFF), rgb(0xCFE0FA), rgb(0x98B9EC), 0.2f);
}

struct Design {
    const char* name;
    void (*draw)(Pen&);
};

// Every class the editor can create, and "Instance", the fallback for any other.
const Design class_designs[] = {
    {"Part", draw_part},
    {"Model", draw_model},
    {"Folder", draw_folder},
    {"Script", draw_script},
    {"LocalScript", draw_local_script},
    {"ModuleScript", draw_module_script},
    {"Humanoid", draw_humanoid},
    {"Workspace", draw_workspace},
    {"Player", draw_player},
    {"Players", draw_players},
    {"RemoteEvent", draw_remote_event},
    {"ReplicatedStorage", draw_replicated_storage},
    {"ServerStorage", draw_server_storage},
    {"DataModel", draw_data_model},
    {"Instance", draw_instance},
};

const Design tool_designs[] = {
    {"Select", draw_select},
    {"Move", draw_move},
    {"Scale", draw_scale},
    {"Rotate", draw_rotate},
};

// The design at side x side pixels, transparent around it.
RenderImage render_design(void (*draw)(Pen&), int side) {
    UiCanvas big(side * supersample, side * supersample);
    Pen pen(big, static_cast<float>(side * supersample) / grid);
    draw(pen);
    UiCanvas small(side, side);
    small.draw_image(big.pixels().data(), big.width(), big.height(), 0, 0, static_cast<float>(side),
                     static_cast<float>(side));
    RenderImage image;
    image.resize(side, side);
    image.rgba = small.pixels();
    return image;
}

// Writes root / name and records name.
bool write(const RenderImage& image, const std::filesystem::path& root, const std::string& name,
           std::vector<std::string>& written) {
    const std::filesystem::path path = root / name;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (!tessaline::render::write_png(image, path.string())) {
        std::fprintf(stderr, "make_icons: could not write %s\n", path.string().c_str());
        return false;
    }
    written.push_back(name);
    return true;
}

int write_all(const std::filesystem::path& root) {
    std::vector<std::string> written;
    for (int folder : size_folders) {
        const std::string f = std::to_string(folder);
        for (const Design& d : class_designs)
            if (!write(render_design(d.draw, class_px_at_100 * folder / 100), root,
                       "icons/" + f + "/" + d.name + ".png", written))
                return 1;
        for (const Design& d : tool_designs)
            if (!write(render_design(d.draw, tool_px_at_100 * folder / 100), root,
                       "tools/" + f + "/" + d.name + ".png", written))
                return 1;
    }
    for (int px : app_sizes)
        if (!write(render_design(draw_app, px), root, "app/app_" + std::to_string(px) + ".png",
                   written))
            return 1;
    std::string list;
    for (const std::string& w : written) list += w + "\n";
    std::FILE* f = std::fopen((root / "icons.txt").string().c_str(), "wb");
    if (!f || std::fwrite(list.data(), 1, list.size(), f) != list.size()) {
        if (f) std::fclose(f);
        std::fprintf(stderr, "make_icons: could not write the file list\n");
        return 1;
    }
    return std::fclose(f) == 0 ? 0 : 1;
}

// One row per design and size on the panel colour (tools beside a copy on the active tool's
// highlight), the app icon at all seven sizes last.
int write_sheet(const std::filesystem::path& path) {
    constexpr int pad = 8;
    std::vector<std::vector<RenderImage>> rows;
    for (const Design& d : class_designs) {
        rows.emplace_back();
        for (int folder : size_folders)
            rows.back().push_back(render_design(d.draw, class_px_at_100 * folder / 100));
    }
    const std::size_t first_tool = rows.size();
    for (const Design& d : tool_designs) {
        rows.emplace_back();
        for (int pass = 0; pass < 2; ++pass)
            for (int folder : size_folders)
                rows.back().push_back(render_design(d.draw, tool_px_at_100 * folder / 100));
    }
    const std::size_t end_tool = rows.size();
    rows.emplace_back();
    for (int px : app_sizes) rows.back().push_back(render_design(draw_app, px));
    int width = 0, height = pad;
    for (const auto& row : rows) {
        int w = pad, h = 0;
        for (const RenderImage& im : row) {
            w += im.width + pad;
            h = std::max(h, im.height);
        }
        width = std::max(width, w);
        height += h + pad;
    }
    UiCanvas sheet(width, height);
    sheet.fill(0xFF262626);
    int y = pad;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        int x = pad, h = 0;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const RenderImage& im = row[i];
            if (r >= first_tool && r < end_tool && i >= row.size() / 2)
                sheet.fill_rounded_rect(x - 3, y - 3, im.width + 6, im.height + 6, 6, 0xFF464242);
            sheet.draw_image(im.rgba.data(), im.width, im.height, static_cast<float>(x),
                             static_cast<float>(y), static_cast<float>(im.width),
                             static_cast<float>(im.height));
            x += im.width + pad;
            h = std::max(h, im.height);
        }
        y += h + pad;
    }
    RenderImage out;
    out.resize(width, height);
    out.rgba = sheet.pixels();
    return tessaline::render::write_png(out, path.string()) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2) return write_all(argv[1]);
    if (argc == 3 && std::string(argv[1]) == "--sheet") return write_sheet(argv[2]);
    std::fprintf(stderr, "usage: make_icons <root> | make_icons --sheet <file.png>\n");
    return 2;
}
