// Toolbar (test-run controls, command buttons, status line, tool selector), the document tab
// and the dark frame around the 3-D viewport. Positions are reference units (Studio::sx/sy);
// buttons act in the same call that draws them.
#include "studio.h"

#include "tessaline/assets/image.h"

#include <cmath>

namespace tessaline::studio {

namespace {

// Colours, 0xAABBGGRR.
constexpr std::uint32_t panel_colour = 0xFF262626;
constexpr std::uint32_t controls_box_colour = 0xFF101010;
constexpr std::uint32_t light_text = 0xFFF0F0F0;
constexpr std::uint32_t dim_text = 0xFF969696;
constexpr std::uint32_t play_running = 0xFFFFAA5A;
constexpr std::uint32_t play_idle = 0xFFFF7D00;
constexpr std::uint32_t white = 0xFFFFFFFF;
constexpr std::uint32_t stop_running = 0xFF3E3EF0;
constexpr std::uint32_t stop_idle = 0xFF3C3C78;
constexpr std::uint32_t button_colour = 0xFF3A3A3A;
constexpr std::uint32_t button_hot = 0xFF464646;
constexpr std::uint32_t tool_highlight = 0xFF464242;
constexpr std::uint32_t outside_colour = 0xFF1A1A1A;

struct ToolbarButton {
    const char* label;
    float width; // reference units
    bool enabled;
    std::function<void()> action;
};

struct ToolEntry {
    Tool tool;
    const char* label;
    float centre_x; // reference units
};

constexpr ToolEntry tool_entries[] = {
    {Tool::Select, "Select", 52},
    {Tool::Move, "Move", 118},
    {Tool::Scale, "Scale", 183},
    {Tool::Rotate, "Rotate", 248},
};

constexpr const char* tool_names[] = {"Select", "Move", "Scale", "Rotate"};

constexpr float buttons_start_x = 160; // reference x of the first command button
constexpr float button_gap = 5;        // reference units between command buttons
constexpr float status_right = 1279;   // reference x where the status line must end

} // namespace

// Panel, run controls, command buttons, status line and tool selector, in that order.
void Studio::draw_toolbar() {
    const float ui = ui_scale_;
    fill(toolbar_rect_, panel_colour, 8 * ui);

    // The "Test" box with its dropdown mark (drawn only).
    Rect box = scaled_rect(20, 37, 65, 14);
    fill(box, controls_box_colour, 3 * ui);
    const float box_cy = box.y + box.h * 0.5f;
    draw_text("Test", box.x + 5 * scale_x_, box_cy, 7.5f * ui, light_text, true);
    {
        const float mx = box.x + box.w - 8 * scale_x_, my = box_cy, k = 2.6f * ui;
        draw_line(mx - k, my - 0.4f * k, mx, my + 0.6f * k, 1.3f * ui, light_text);
        draw_line(mx + k, my - 0.4f * k, mx, my + 0.6f * k, 1.3f * ui, light_text);
    }

    const bool running = run_place_ != nullptr;
    Rect play = scaled_rect(91, 37, 10, 14);
    Rect pause = scaled_rect(106, 37, 10, 14);
    Rect stop = scaled_rect(121, 37, 10, 14);
    const float cy = play.y + play.h * 0.5f;
    {
        const float s = 5.5f * ui, cx = play.x + play.w * 0.5f;
        const float pts[] = {cx - 0.7f * s, cy - s, cx - 0.7f * s, cy + s, cx + s, cy};
        canvas_.fill_polygon(pts, 3, running && !paused_ ? play_running : play_idle);
    }
    {
        const float w = 2.6f * ui, h = 5.5f * ui, cx = pause.x + pause.w * 0.5f;
        const std::uint32_t c = running ? white : dim_text;
        fill(Rect(cx - 1.6f * w, cy - h, w, 2 * h), c, 1);
        fill(Rect(cx + 0.6f * w, cy - h, w, 2 * h), c, 1);
    }
    {
        const float q = 8 * ui, cx = stop.x + stop.w * 0.5f;
        fill(Rect(cx - q * 0.5f, cy - q * 0.5f, q, q), running ? stop_running : stop_idle,
             1.5f * ui);
    }
    if (clicked(play))
        start_run();
    else if (run_place_ && clicked(pause))
        paused_ = !paused_;
    else if (run_place_ && clicked(stop))
        stop_run();

    // Command buttons; disabled while a run is active.
    const bool idle = run_place_ == nullptr;
    const ToolbarButton buttons[] = {
        {"New", 36, idle, [this] { new_place(); }},
        {"Open", 40, idle, [this] { open_place(); }},
        {"Save", 40, idle, [this] { save_place(false); }},
        {"Undo", 40, idle && !undo_stack_.empty(), [this] { undo(); }},
        {"Redo", 40, idle && !redo_stack_.empty(), [this] { redo(); }},
        {"Part", 40, idle, [this] { insert_part(); }},
        {"Script", 46, idle, [this] { insert_script(); }},
    };
    float x = buttons_start_x;
    for (const ToolbarButton& b : buttons) {
        command_button(scaled_rect(x, 37, b.width, 14), b.label, b.enabled, b.action);
        x += b.width + button_gap;
    }

    // Status line, from just after the buttons to the panel's right end.
    const float size = 8 * ui;
    const float status_x = sx(x + 10);
    std::string status = elide(status_, size, sx(status_right) - status_x, true);
    draw_text(status, status_x, sy(44), size, dim_text, false);

    for (std::int32_t i = 0; i < 4; ++i) {
        const ToolEntry& e = tool_entries[i];
        Rect hit = scaled_rect(e.centre_x - 30, 66, 60, 76);
        Rect icon = scaled_rect(e.centre_x - 21, 72, 42, 48);
        const bool active = tool_ == e.tool;
        draw_tool_button(i, icon, active);
        const float label_size = 7.5f * ui;
        const float w = text_width(e.label, label_size, true);
        draw_text(e.label, sx(e.centre_x) - w * 0.5f, sy(134), label_size,
                  active ? white : dim_text, true);
        if (clicked(hit)) tool_ = e.tool;
    }
}

// One command button: highlighted under the mouse and acting on a click only when enabled.
void Studio::command_button(const Rect& rect, std::string_view label, bool enabled,
                            const std::function<void()>& action) {
    const bool hot = enabled && hovered(rect);
    fill(rect, hot ? button_hot : button_colour, 4 * ui_scale_);
    draw_text_centered(label, rect, 8 * ui_scale_, enabled ? light_text : dim_text, true);
    if (hot && input_.pressed(platform::MouseButton::Left) && action) action();
}

// One tool icon at its own pixel size, centred in rect, from the size folder that fits rect.
void Studio::draw_tool_button(std::int32_t tool, const Rect& rect, bool active) {
    if (tool < 0 || tool > 3) return;
    const float cx = rect.x + rect.w * 0.5f, cy = rect.y + rect.h * 0.5f;
    if (active) {
        const float side = 68 * ui_scale_;
        fill(Rect(cx - side * 0.5f, cy - side * 0.5f, side, side), tool_highlight, 8 * ui_scale_);
    }
    const float m = std::min(rect.w, rect.h);
    const std::int32_t folder = m < 40 ? 100 : m < 56 ? 150 : 200;
    std::shared_ptr<assets::Image> image = load_icon(tool_names[tool], folder, "tools");
    if (!image) return;
    const float x = std::round(rect.x + (rect.w - static_cast<float>(image->width)) * 0.5f);
    const float y = std::round(rect.y + (rect.h - static_cast<float>(image->height)) * 0.5f);
    canvas_.draw_image(image->pixels.data(), image->width, image->height, x, y,
                       static_cast<float>(image->width), static_cast<float>(image->height));
}

// The document's name ("Untitled" or the file name, " *" when unsaved) and its close mark.
void Studio::draw_document_tab() {
    std::string label =
        path_.empty() ? std::string("Untitled") : path_.substr(path_.find_last_of("/\\") + 1);
    if (dirty_) label += " *";
    const float size = 6.5f * ui_scale_;
    draw_text(label, sx(14), sy(155), size, light_text, true);
    draw_cross(sx(14) + text_width(label, size, true) + 10 * scale_x_, sy(155), 2.6f * ui_scale_,
               light_text);
}

// Paints everything outside the viewport, then masks its four corners with quarter-circle
// cut-outs so the 3-D view shows through a rounded rectangle.
void Studio::draw_viewport_frame() {
    const Rect v = viewport_rect_;
    const float r = 8 * ui_scale_;
    const int n = static_cast<int>(std::ceil(r)) + 1;
    const float w = static_cast<float>(width_), h = static_cast<float>(height_);
    fill(Rect(0, 0, w, v.y), outside_colour, 0);
    fill(Rect(0, v.y, v.x, v.h), outside_colour, 0);
    fill(Rect(v.x + v.w, v.y, w - v.x - v.w, v.h), outside_colour, 0);
    fill(Rect(0, v.y + v.h, w, h - v.y - v.h), outside_colour, 0);

    const float fn = static_cast<float>(n);
    for (int corner = 0; corner < 4; ++corner) {
        const bool left = corner % 2 == 0, top = corner < 2;
        const float x0 = left ? v.x : v.x + v.w - fn;
        const float y0 = top ? v.y : v.y + v.h - fn;
        const float ccx = left ? v.x + r : v.x + v.w - r;
        const float ccy = top ? v.y + r : v.y + v.h - r;
        auto distance = [=](float a, float b) {
            if ((a < ccx) != left || (b < ccy) != top) return 1.0f;
            return r - std::hypot(a - ccx, b - ccy);
        };
        const int px = static_cast<int>(x0), py = static_cast<int>(y0);
        canvas_.fill_sdf(px, py, px + n, py + n, distance, outside_colour);
    }
}

} // namespace tessaline::studio
