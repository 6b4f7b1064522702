// Studio: every piece of the editor's state and the one frame that drives it. The editor is
// immediate-mode: panels are laid out, hit-tested and drawn again each frame from these
// members. Each block of declarations below is implemented in the source file it names.
#pragma once

#include "tessaline/core/math.h"
#include "tessaline/datamodel/classes.h"
#include "tessaline/physics/physics_world.h"
#include "tessaline/platform/input.h"
#include "tessaline/platform/window.h"
#include "tessaline/reflection/reflection.h"
#include "tessaline/render/font.h"
#include "tessaline/render/renderer.h"
#include "tessaline/render/scene.h"
#include "tessaline/render/ui_canvas.h"
#include "tessaline/scripting/script_vm.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tessaline::assets {
struct Image;
}

namespace tessaline::studio {

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
    Rect() = default;
    Rect(float x_, float y_, float w_, float h_) : x(x_), y(y_), w(w_), h(h_) {}
    // Left and top edges inside, right and bottom edges outside.
    bool contains(float a, float b) const { return x <= a && a < x + w && y <= b && b < y + h; }
};

enum class Tool : std::int32_t { Select = 0, Move = 1, Scale = 2, Rotate = 3 };

// One undoable action: `undo` puts the place back as it was, `redo` does the action again.
struct UndoEntry {
    std::function<void()> undo;
    std::function<void()> redo;
};

struct ExplorerRow {
    std::shared_ptr<Instance> instance;
    std::int32_t depth = 0;
};

struct InsertRow {
    std::string text;
    bool is_header = false;
};

struct InsertHit {
    Rect rect;
    std::string class_name;
};

// Icon cache key: folder ("icons" or "tools"), size folder (100, 150, 200), name.
using IconKey = std::tuple<std::string, std::int32_t, std::string>;

class Studio {
public:
    Studio();
    ~Studio();
    Studio(const Studio&) = delete;
    Studio& operator=(const Studio&) = delete;

    // --- frame.cpp: start-up pieces and the frame ---
    void frame(float dt);
    DataModel* active_place() const;

    // --- layout.cpp: reference layout and drawing helpers ---
    void update_layout();
    float sx(float x) const { return x * scale_x_; }
    float sy(float y) const { return (y - 22.0f) * scale_y_; }
    Rect scaled_rect(float x, float y, float w, float h) const;
    const render::Font* font(bool bold) const;
    float text_width(std::string_view text, float size, bool bold) const;
    std::string elide(std::string_view text, float size, float max_width, bool bold) const;
    float draw_text(std::string_view text, float x, float y, float size, std::uint32_t colour,
                    bool bold);
    float draw_text_centered(std::string_view text, const Rect& rect, float size,
                             std::uint32_t colour, bool bold);
    void fill(const Rect& rect, std::uint32_t colour, float radius);
    void draw_line(float x0, float y0, float x1, float y1, float thickness, std::uint32_t colour);
    bool hovered(const Rect& rect) const;
    bool clicked(const Rect& rect) const;

    // --- file_commands.cpp: New, Open, Save ---
    void new_place();
    void open_place();
    void save_place(bool save_as);

    // --- edits.cpp: undo, redo and structural edits ---
    void push_undo(std::function<void()> undo, std::function<void()> redo);
    void undo();
    void redo();
    void set_property(const std::shared_ptr<Instance>& instance, const std::string& name,
                      const PropertyValue& value);
    void add_instance(const std::shared_ptr<Instance>& instance, Instance* parent);
    void delete_selected();
    void duplicate_selected();
    void insert_object(Instance* parent, const std::string& class_name);
    void insert_part();
    void insert_script();

    // --- test_run.cpp ---
    void start_run();
    void stop_run();

    // --- toolbar.cpp: toolbar, document tab, viewport frame ---
    void draw_toolbar();
    void draw_document_tab();
    void draw_viewport_frame();
    void command_button(const Rect& rect, std::string_view label, bool enabled,
                        const std::function<void()>& action);
    void draw_tool_button(std::int32_t tool, const Rect& rect, bool active);

    // --- viewport.cpp: camera, picking, selection box ---
    float aspect() const;
    Quat camera_rotation() const;
    render::Camera camera() const;
    bool world_to_screen(Vec3 world, float& x, float& y) const;
    void screen_ray(float x, float y, Vec3& origin, Vec3& direction) const;
    float pixels_per_unit(Vec3 world) const;
    std::shared_ptr<Instance> pick_part(float x, float y) const;
    BasePart* selected_part() const;
    void draw_selection_box();
    void update_viewport(float dt);

    // --- gizmo.cpp: Move, Scale and Rotate handles and drags ---
    bool gizmo_active() const;
    float gizmo_size() const;
    Vec3 handle_axis(std::int32_t axis) const;
    float ring_radius() const { return 2.8f * gizmo_size(); }
    void arrow_points(std::int32_t axis, std::int32_t dir, Vec3& start, Vec3& tip,
                      Vec3& head) const;
    void hover_handle();
    void draw_gizmo();
    bool ray_plane_hit(float x, float y, Vec3 plane_point, Vec3 plane_normal, Vec3& hit) const;
    float rotate_angle(float x, float y) const;
    void finish_drag();

    // --- explorer.cpp ---
    void flatten_tree(const std::shared_ptr<Instance>& instance, std::int32_t depth,
                      std::vector<ExplorerRow>& rows) const;
    void draw_explorer();
    void draw_panel_title(const Rect& panel, std::string_view title);
    void draw_cross(float cx, float cy, float half, std::uint32_t colour);

    // --- insert_menu.cpp: insert popup and icons ---
    std::vector<InsertRow> insert_rows() const;
    void update_insert_menu();
    void draw_insert_menu();
    void close_insert_menu();
    std::shared_ptr<assets::Image> load_icon(const std::string& name, std::int32_t size_folder,
                                             const std::string& folder);
    void draw_class_icon(const std::string& class_name, float cx, float cy, float size);

    // --- properties.cpp ---
    Vec3 vec3_property(const std::string& name) const;
    void set_vec3_property(const std::string& name, Vec3 value);
    std::array<float, 4> selected_color() const;
    void set_selected_color(const std::array<float, 4>& rgba);
    void begin_edit(const std::string& name, const std::string& text, std::int32_t component);
    void update_edit();
    void commit_edit();
    bool edit_box(const Rect& rect, std::string_view text, bool active, bool read_only);
    void draw_properties();

    // Members, in the order that fixes their destruction (last declared, first destroyed).
    std::unique_ptr<platform::Window> window_;
    std::unique_ptr<render::D3D11Renderer> renderer_;
    std::shared_ptr<render::Font> font_;
    std::shared_ptr<render::Font> bold_font_;
    render::UiCanvas canvas_;
    std::shared_ptr<DataModel> place_;
    std::shared_ptr<DataModel> run_place_;
    std::unique_ptr<ScriptVM> script_vm_;
    std::unique_ptr<physics::PhysicsWorld> physics_;
    double run_accumulator_ = 0;
    bool paused_ = false;
    std::string path_;
    bool dirty_ = false;
    std::shared_ptr<Instance> selection_;
    std::set<Instance*> expanded_;
    std::vector<UndoEntry> undo_stack_;
    std::vector<UndoEntry> redo_stack_;
    std::string status_ = "Ready";
    Tool tool_ = Tool::Move;
    Vec3 camera_pos_{26, 20, 36};
    float yaw_ = 0.62f;
    float pitch_ = -0.38f;
    float fov_ = 70;
    float scale_x_ = 1, scale_y_ = 1, ui_scale_ = 1;
    std::int32_t width_ = 0, height_ = 0;
    Rect toolbar_rect_, viewport_rect_, explorer_rect_, properties_rect_;
    input::InputState input_;
    bool mouse_look_ = false;
    float explorer_scroll_ = 0, properties_scroll_ = 0;
    std::string edit_property_;
    std::string edit_text_;
    std::int32_t edit_component_ = -1;
    bool editing_ = false;
    std::int32_t drag_axis_ = -1;
    CFrame drag_start_cframe_;
    Vec3 drag_start_size_;
    float drag_start_mouse_x_ = 0, drag_start_mouse_y_ = 0;
    bool drag_changed_ = false;
    std::int32_t hover_axis_ = -1;
    std::int32_t hover_dir_ = 0;
    std::int32_t drag_dir_ = 1;
    float drag_start_angle_ = 0;
    std::shared_ptr<Instance> popup_parent_;
    float popup_x_ = 0, popup_y_ = 0, popup_scroll_ = 0;
    std::string popup_search_;
    std::vector<InsertHit> insert_hits_;
    std::map<IconKey, std::shared_ptr<assets::Image>> icon_cache_;
    std::vector<std::string> asset_roots_;
    Rect popup_rect_;
    std::set<std::string> expanded_properties_;
};

} // namespace tessaline::studio
