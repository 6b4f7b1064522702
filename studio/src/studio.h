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

#include "file_dialog.h"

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

// A set of instances held by identity through weak references, so that an entry never
// matches a later instance at the address of one that is gone (explorer.cpp).
class InstanceSet {
public:
    bool insert(Instance* instance); // false for null or an instance no shared owner holds
    bool erase(const Instance* instance);
    bool contains(const Instance* instance) const;
    std::size_t count(const Instance* instance) const { return contains(instance) ? 1 : 0; }
    void clear() { entries_.clear(); }
    void prune(); // forgets entries whose instance is gone
    std::size_t size() const { return entries_.size(); } // entries kept, gone ones included

private:
    std::map<const Instance*, std::weak_ptr<Instance>> entries_;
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

// One group of the insert popup's unfiltered list.
struct InsertCategory {
    const char* name;
    std::vector<std::string> classes;
};

// The popup's fixed category table, built on first use.
const std::vector<InsertCategory>& insert_categories();
// Each byte through the standard tolower: only ASCII A to Z change.
std::string to_lower(std::string_view text);

// Icon cache key: folder ("icons" or "tools"), size folder (100, 150, 200), name.
using IconKey = std::tuple<std::string, std::int32_t, std::string>;

// file_commands.cpp: the place that New gives (a Workspace holding a locked baseplate).
std::shared_ptr<DataModel> make_new_place();
// edits.cpp: deep copy through reflection, without transient properties; unparented, or
// empty when the class cannot be created.
std::shared_ptr<Instance> clone_instance(const std::shared_ptr<Instance>& instance);

class Studio {
public:
    Studio();
    ~Studio();
    Studio(const Studio&) = delete;
    Studio& operator=(const Studio&) = delete;

    // --- frame.cpp: start-up pieces and the frame ---
    void frame(float dt);
    DataModel* active_place() const;

    // Test seam: when `headless_` is set, the frame reads its input, client size and resize
    // report from here instead of the window, and leaves the title and the mouse lock here.
    // Only tests set it; the program always runs on its window.
    struct Headless {
        input::InputState input;
        std::int32_t width = 0, height = 0;
        bool resized = false; // a client-size change during this frame's event pump
        bool mouse_locked = false;
        std::string title;
    };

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
    // The window's close button: true when the window may close (nothing unsaved, or the
    // user saved or chose to discard it).
    bool confirm_close();
    bool close_warned_ = false; // a close was refused because no dialog could ask
    // Asks about unsaved changes; true when the document may be replaced now.
    bool settle_unsaved_changes();
    // Save without the test-run guard; true when the file was written.
    bool write_document(bool save_as);
    void* dialog_owner() const;
    // Where the commands ask for paths and answers; tests replace it with a queue.
    std::unique_ptr<FileDialog> dialogs_ = make_system_file_dialog();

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
    // Ends a drag in progress (recording its undo step) and does nothing otherwise. Every
    // command that changes the selection or detaches instances calls it first, so a drag is
    // never carried over to another part or to a deleted one.
    void end_drag();
    void begin_drag();
    void continue_drag();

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
    // The instance the edit in progress was begun on: the commit writes to it (and to
    // nothing once it is gone), whatever is selected when Enter is pressed.
    std::weak_ptr<Instance> edit_target_;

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
    InstanceSet expanded_;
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

    std::unique_ptr<Headless> headless_; // test seam, see above
};

// --- frame.cpp ---
// Seconds of a steady clock; only differences mean anything.
double now_seconds();

// --- viewport.cpp ---
// Slab test in the part's own space; a ray starting inside the box hits at distance 0.
bool ray_hits_part(const BasePart& part, Vec3 origin, Vec3 direction, float& distance);
// Appends every BasePart below `instance`, depth first, a part before its own children.
void collect_parts(const Instance& instance, std::vector<BasePart*>& out);

// --- properties.cpp ---
// One Properties row: a reflected property, or the derived Orientation row (no property).
struct PropertyRow {
    const PropertyInfo* property = nullptr;
    std::string name;
    bool expandable = false; // a Vec3 shown with one sub-row per component
};
// The rows of an instance in display order: base-class properties first, no CFrame, a
// part's Transparency folded into Color, Orientation right after Position.
std::vector<PropertyRow> property_rows(const Instance& instance);
// "%.3f" without trailing zeros or point; "-0" shows as "0".
std::string format_number(double value);
std::string value_to_text(const PropertyValue& value);
// Numbers separated by spaces, commas and tabs; false when something else is in the way.
bool parse_numbers(const std::string& text, std::vector<double>& out);
// Reads the text as a value of the prototype's type; false when it does not fit.
bool parse_value(const std::string& text, const PropertyValue& prototype, PropertyValue& out);
Vec3 to_euler_degrees(const Quat& rotation);
Quat from_euler_degrees(Vec3 degrees);

// --- gizmo.cpp ---
Vec3 axis_vector(std::int32_t axis);
std::uint32_t axis_color(std::int32_t axis, bool highlighted);
void perpendicular_axes(std::int32_t axis, Vec3& u, Vec3& v);
float distance_to_segment(float px, float py, float ax, float ay, float bx, float by);

} // namespace tessaline::studio
