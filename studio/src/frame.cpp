// The editor frame: input, layout, popup input, canvas size, shortcuts, the test run's fixed
// steps, viewport input, panels, scene, presentation and the window title, in that order.
#include "studio.h"

#include <algorithm>
#include <chrono>

namespace tessaline::studio {

namespace {

using platform::Key;

constexpr double fixed_step = 1.0 / 60.0; // seconds of simulation per step
constexpr int max_steps_per_frame = 5;
constexpr std::size_t title_buffer = 300; // bytes, terminator included
constexpr float focus_min_distance = 8;   // studs
constexpr float focus_size_factor = 1.6f; // of the part's diagonal
constexpr std::string_view title_prefix = "Tessaline Studio - ";
constexpr std::string_view dirty_marker = " *";

enum class Ctrl { Held, NotHeld, Either };

struct Shortcut {
    Ctrl ctrl;
    Key key;
    // Ends a gizmo drag first: the row may select, replace or detach instances, or change the
    // tool whose rule the drag follows.
    bool ends_drag;
    bool (*applies)(const Studio&);
    void (*run)(Studio&);
};

bool always(const Studio&) {
    return true;
}

bool can_focus(const Studio& s) {
    return !s.mouse_look_ && s.selected_part();
}

// Moves the camera back from the selected part along its view direction.
void focus_selected(Studio& s) {
    const BasePart* part = s.selected_part();
    float distance = std::max(focus_min_distance, focus_size_factor * part->size().length());
    Vec3 forward = s.camera_rotation().rotate({0, 0, -1});
    s.camera_pos_ = part->position() - forward * distance;
}

// The first row whose condition holds runs, and no other.
constexpr Shortcut shortcuts[] = {
    {Ctrl::Held, Key::S, false, always, [](Studio& s) { s.save_place(s.input_.down(Key::Shift)); }},
    {Ctrl::Held, Key::O, true, always, [](Studio& s) { s.open_place(); }},
    {Ctrl::Held, Key::N, true, always, [](Studio& s) { s.new_place(); }},
    {Ctrl::Held, Key::Z, true, always, [](Studio& s) { s.undo(); }},
    {Ctrl::Held, Key::Y, true, always, [](Studio& s) { s.redo(); }},
    {Ctrl::Held, Key::D, true, always, [](Studio& s) { s.duplicate_selected(); }},
    {Ctrl::Either, Key::Delete, true, always, [](Studio& s) { s.delete_selected(); }},
    {Ctrl::NotHeld, Key::Digit1, true, always, [](Studio& s) { s.tool_ = Tool::Select; }},
    {Ctrl::NotHeld, Key::Digit2, true, always, [](Studio& s) { s.tool_ = Tool::Move; }},
    {Ctrl::NotHeld, Key::Digit3, true, always, [](Studio& s) { s.tool_ = Tool::Scale; }},
    {Ctrl::NotHeld, Key::Digit4, true, always, [](Studio& s) { s.tool_ = Tool::Rotate; }},
    {Ctrl::NotHeld, Key::F, false, can_focus, focus_selected},
};

void apply_shortcuts(Studio& s) {
    const bool ctrl = s.input_.down(Key::Ctrl);
    for (const Shortcut& row : shortcuts) {
        if ((row.ctrl == Ctrl::Held && !ctrl) || (row.ctrl == Ctrl::NotHeld && ctrl)) continue;
        if (!s.input_.pressed(row.key) || !row.applies(s)) continue;
        if (row.ends_drag) s.end_drag();
        row.run(s);
        return;
    }
}

// "Tessaline Studio - <path or Untitled>[ *]" in at most title_buffer - 1 bytes. A path that
// does not fit is cut at a character boundary, and the marker is kept after it.
std::string window_title(std::string_view path, bool dirty) {
    std::string_view name = path.empty() ? std::string_view("Untitled") : path;
    std::string_view marker = dirty ? dirty_marker : std::string_view();
    const std::size_t room = title_buffer - 1 - title_prefix.size() - marker.size();
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = name.substr(0, cut);
    }
    std::string title(title_prefix);
    title += name;
    title += marker;
    return title;
}

} // namespace

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

Studio::Studio() = default;
Studio::~Studio() = default;

DataModel* Studio::active_place() const {
    return run_place_ ? run_place_.get() : place_.get();
}

// One editor frame in the fixed order; dt is the frame time, already capped at 0.1 s.
void Studio::frame(float dt) {
    if (headless_)
        input_ = headless_->input;
    else if (window_)
        input_ = input::capture_input(*window_);
    update_layout();
    update_insert_menu();

    if (canvas_.width() != width_ || canvas_.height() != height_) canvas_.resize(width_, height_);
    const bool resized = headless_ ? headless_->resized : window_ && window_->was_resized();
    if (resized && renderer_) renderer_->resize(width_, height_);

    if (!editing_ && !popup_parent_) apply_shortcuts(*this);

    if (run_place_ && !paused_) {
        run_accumulator_ += static_cast<double>(dt);
        int steps = 0;
        while (run_accumulator_ >= fixed_step && steps < max_steps_per_frame) {
            physics_->step_fixed();
            script_vm_->update(fixed_step);
            run_accumulator_ -= fixed_step;
            ++steps;
        }
        if (steps == max_steps_per_frame) run_accumulator_ = 0; // the backlog is dropped
    }

    canvas_.clear();
    update_edit();
    update_viewport(dt);

    draw_selection_box();
    draw_gizmo();
    draw_viewport_frame();
    draw_toolbar();
    draw_document_tab();
    draw_explorer();
    draw_properties();
    draw_insert_menu();

    if (renderer_) {
        const DataModel* place = active_place();
        render::Scene scene = place ? render::build_scene(*place) : render::Scene();
        renderer_->render(scene, camera(), &canvas_);
    }

    std::string title = window_title(path_, dirty_);
    if (headless_)
        headless_->title = std::move(title);
    else if (window_)
        window_->set_title(title);
}

} // namespace tessaline::studio
