// Move arrows, Scale balls and Rotate rings on the selected part: geometry, hover, drawing
// and drags. Every handle dimension is a multiple of gizmo_size(), which grows with the
// camera's distance, so the gizmo keeps about the same size on screen. A drag recomputes
// the part from its start values every frame and records one undo step when it ends.
#include "studio.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaline::studio {

namespace {

using platform::Key;
using platform::MouseButton;

constexpr float pi = 3.1415927f;
constexpr float two_pi = 6.2831855f;

// Handle geometry, in multiples of the gizmo size s.
constexpr float min_gizmo_size = 0.4f; // world units
constexpr float gizmo_distance_factor = 0.1f;
constexpr float arrow_offset = 0.9f; // from the centre to the shaft's start
constexpr float arrow_shaft = 1.6f;
constexpr float arrow_head = 0.75f;
constexpr float arrow_head_half_width = 0.26f;
constexpr float ball_distance = 2.2f;
constexpr float ball_radius = 0.26f;

// Screen tolerances and widths, in multiples of the UI scale unless said otherwise.
constexpr float hover_tolerance = 9;
constexpr float ball_hover_margin = 3;
constexpr float ball_shadow_margin = 1.2f;
constexpr float min_shaft_width = 2;        // pixels
constexpr float shaft_width_factor = 0.07f; // of s, in pixels per unit
constexpr float highlighted_shaft = 1.3f;
constexpr float active_ring_width = 3.4f;
constexpr float ring_width = 2.4f;
constexpr float centre_dot_radius = 3.5f;

constexpr int hover_ring_segments = 48;
constexpr float hover_ring_step = 0.1308997f; // 2 pi / 48
constexpr int draw_ring_segments = 64;
constexpr float draw_ring_step = 0.09817477f; // 2 pi / 64

constexpr std::uint32_t ball_shadow_colour = 0x5A000000;
constexpr std::uint32_t centre_dot_colour = 0xFFFFFFFF;
constexpr std::uint32_t far_side_alpha = 110;

// Snapping, in steps per stud: whole studs (Move), half studs (Scale), tenths when fine.
constexpr float move_steps = 1, fine_move_steps = 10;
constexpr float scale_steps = 2, fine_scale_steps = 10;
constexpr float min_side = 0.2f;                                    // studs
constexpr float rotate_step = 0.2618f, fine_rotate_step = 0.01745f; // radians, Shift: fine

constexpr float min_screen_axis = 1e-6f; // squared pixels a world unit must span
constexpr float parallel_plane = 1e-4f;  // |ray . normal| below this misses the plane

constexpr std::uint32_t axis_colours[3][2] = {
    {0xFF3434E8, 0xFF9696FF}, // X: normal, highlighted
    {0xFF48C840, 0xFFA0FFA0}, // Y
    {0xFFEB4A34, 0xFFFFAA96}, // Z
};

// Rounds to the closest whole number, halves away from zero.
float nearest(float v) {
    return std::round(v);
}

} // namespace

Vec3 axis_vector(std::int32_t axis) {
    constexpr Vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    return axes[axis];
}

std::uint32_t axis_color(std::int32_t axis, bool highlighted) {
    return axis_colours[axis][highlighted ? 1 : 0];
}

void perpendicular_axes(std::int32_t axis, Vec3& u, Vec3& v) {
    u = axis_vector((axis + 1) % 3);
    v = axis_vector((axis + 2) % 3);
}

float distance_to_segment(float px, float py, float ax, float ay, float bx, float by) {
    float dx = bx - ax, dy = by - ay;
    float len2 = dx * dx + dy * dy;
    float t = len2 > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0f, 1.0f) : 0.0f;
    float cx = ax + dx * t - px, cy = ay + dy * t - py;
    return std::sqrt(cx * cx + cy * cy);
}

bool Studio::gizmo_active() const {
    return !run_place_ && tool_ != Tool::Select && selected_part();
}

float Studio::gizmo_size() const {
    const BasePart* part = selected_part();
    Vec3 target = part ? part->position() : camera_pos_;
    return std::max(min_gizmo_size, gizmo_distance_factor * (target - camera_pos_).length());
}

Vec3 Studio::handle_axis(std::int32_t axis) const {
    const BasePart* part = selected_part();
    if (tool_ == Tool::Scale && part) return part->cframe().rotation.rotate(axis_vector(axis));
    return axis_vector(axis);
}

void Studio::arrow_points(std::int32_t axis, std::int32_t dir, Vec3& start, Vec3& tip,
                          Vec3& head) const {
    const BasePart* part = selected_part();
    const float s = gizmo_size();
    Vec3 p = part ? part->position() : Vec3();
    Vec3 a = handle_axis(axis) * static_cast<float>(dir);
    start = p + a * (arrow_offset * s);
    tip = start + a * (arrow_shaft * s);
    head = tip + a * (arrow_head * s);
}

// The handle under the mouse: the nearest within its limit, earlier candidates winning ties.
void Studio::hover_handle() {
    hover_axis_ = -1;
    if (!gizmo_active() || drag_axis_ >= 0) return;
    if (!viewport_rect_.contains(input_.mouse_x, input_.mouse_y)) return;
    const Vec3 p = selected_part()->position();
    const float s = gizmo_size();
    const float tolerance = hover_tolerance * ui_scale_;
    const float mx = input_.mouse_x, my = input_.mouse_y;
    float best = 1e9f;
    auto offer = [&](float distance, float limit, std::int32_t axis, std::int32_t dir) {
        if (distance < limit && distance < best) {
            best = distance;
            hover_axis_ = axis;
            hover_dir_ = dir;
        }
    };
    for (std::int32_t axis = 0; axis < 3; ++axis) {
        if (tool_ == Tool::Rotate) {
            Vec3 u, v;
            perpendicular_axes(axis, u, v);
            const float r = ring_radius();
            float x0 = 0, y0 = 0;
            bool had = false;
            for (int j = 0; j <= hover_ring_segments; ++j) {
                float theta = static_cast<float>(j) * hover_ring_step;
                Vec3 q = p + (u * std::cos(theta) + v * std::sin(theta)) * r;
                float x1, y1;
                bool has = world_to_screen(q, x1, y1);
                if (had && has)
                    offer(distance_to_segment(mx, my, x0, y0, x1, y1), tolerance, axis, 1);
                x0 = x1, y0 = y1, had = has;
            }
            continue;
        }
        for (std::int32_t dir = -1; dir <= 1; dir += 2) {
            if (tool_ == Tool::Move) {
                Vec3 start, tip, head;
                arrow_points(axis, dir, start, tip, head);
                float sx0, sy0, hx, hy;
                if (world_to_screen(start, sx0, sy0) && world_to_screen(head, hx, hy))
                    offer(distance_to_segment(mx, my, sx0, sy0, hx, hy), tolerance, axis, dir);
            } else {
                Vec3 centre = p + handle_axis(axis) * static_cast<float>(dir) * (ball_distance * s);
                float cx, cy;
                if (!world_to_screen(centre, cx, cy)) continue;
                float limit =
                    ball_radius * s * pixels_per_unit(centre) + ball_hover_margin * ui_scale_;
                float dx = mx - cx, dy = my - cy;
                offer(std::sqrt(dx * dx + dy * dy), limit, axis, dir);
            }
        }
    }
}

// Arrows, balls or rings of the active tool, highlighted on the hovered or dragged handle.
void Studio::draw_gizmo() {
    if (!gizmo_active()) return;
    const bool dragging = drag_axis_ >= 0;
    const std::int32_t active_axis = dragging ? drag_axis_ : hover_axis_;
    const std::int32_t active_dir = dragging ? drag_dir_ : hover_dir_;
    const Vec3 p = selected_part()->position();
    const float s = gizmo_size();

    for (std::int32_t axis = 0; axis < 3; ++axis) {
        if (tool_ == Tool::Rotate) {
            Vec3 u, v;
            perpendicular_axes(axis, u, v);
            const float r = ring_radius();
            const bool active = axis == active_axis;
            const float width = (active ? active_ring_width : ring_width) * ui_scale_;
            const std::uint32_t colour = axis_color(axis, false); // active rings are wider
            float x0 = 0, y0 = 0;
            bool had = false;
            for (int j = 0; j <= draw_ring_segments; ++j) {
                float theta = static_cast<float>(j) * draw_ring_step;
                Vec3 q = p + (u * std::cos(theta) + v * std::sin(theta)) * r;
                float x1, y1;
                bool has = world_to_screen(q, x1, y1);
                if (had && has) {
                    bool far_side = dot(q - p, camera_pos_ - p) < 0;
                    std::uint32_t c =
                        far_side ? (colour & 0x00FFFFFFu) | (far_side_alpha << 24) : colour;
                    draw_line(x0, y0, x1, y1, width, c);
                }
                x0 = x1, y0 = y1, had = has;
            }
            continue;
        }
        for (std::int32_t dir = -1; dir <= 1; dir += 2) {
            if (tool_ == Tool::Move) {
                Vec3 start, tip, head;
                arrow_points(axis, dir, start, tip, head);
                float sx0, sy0, tx, ty, hx, hy;
                if (!world_to_screen(start, sx0, sy0) || !world_to_screen(tip, tx, ty) ||
                    !world_to_screen(head, hx, hy))
                    continue;
                const bool hl = axis == active_axis && (dragging || dir == active_dir);
                const std::uint32_t colour = axis_color(axis, hl);
                float width =
                    std::max(min_shaft_width, shaft_width_factor * s * pixels_per_unit(start)) *
                    (hl ? highlighted_shaft : 1.0f);
                draw_line(sx0, sy0, tx, ty, width, colour);
                Vec3 a = handle_axis(axis) * static_cast<float>(dir);
                Vec3 up = std::fabs(a.y) > 0.9f ? Vec3(1, 0, 0) : Vec3(0, 1, 0);
                Vec3 side = cross(a, up).normalized();
                float ex, ey;
                if (!world_to_screen(tip + side * (arrow_head_half_width * s), ex, ey)) continue;
                float ox = ex - tx, oy = ey - ty;
                const float triangle[6] = {hx, hy, tx + ox, ty + oy, tx - ox, ty - oy};
                canvas_.fill_polygon(triangle, 3, colour);
            } else {
                Vec3 centre = p + handle_axis(axis) * static_cast<float>(dir) * (ball_distance * s);
                float cx, cy;
                if (!world_to_screen(centre, cx, cy)) continue;
                float r = ball_radius * s * pixels_per_unit(centre);
                const bool hl = axis == active_axis && dir == active_dir;
                canvas_.fill_circle(cx, cy, r + ball_shadow_margin * ui_scale_, ball_shadow_colour);
                canvas_.fill_circle(cx, cy, r, axis_color(axis, hl));
            }
        }
    }
    float dx, dy;
    if (world_to_screen(p, dx, dy))
        canvas_.fill_circle(dx, dy, centre_dot_radius * ui_scale_, centre_dot_colour);
}

bool Studio::ray_plane_hit(float x, float y, Vec3 plane_point, Vec3 plane_normal, Vec3& hit) const {
    Vec3 o, d;
    screen_ray(x, y, o, d);
    float denom = dot(d, plane_normal);
    if (!(std::fabs(denom) >= parallel_plane)) return false;
    float t = dot(plane_point - o, plane_normal) / denom;
    if (!(t >= 0)) return false;
    hit = o + d * t;
    return true;
}

float Studio::rotate_angle(float x, float y) const {
    Vec3 u, v;
    perpendicular_axes(drag_axis_, u, v);
    const Vec3 centre = drag_start_cframe_.position;
    Vec3 hit;
    if (!ray_plane_hit(x, y, centre, axis_vector(drag_axis_), hit))
        return std::numeric_limits<float>::quiet_NaN();
    Vec3 w = hit - centre;
    return std::atan2(dot(w, v), dot(w, u));
}

void Studio::begin_drag() {
    const BasePart* part = selected_part();
    drag_axis_ = hover_axis_;
    drag_dir_ = hover_dir_;
    drag_start_cframe_ = part->cframe();
    drag_start_size_ = part->size();
    drag_start_mouse_x_ = input_.mouse_x;
    drag_start_mouse_y_ = input_.mouse_y;
    drag_changed_ = false;
    if (tool_ == Tool::Rotate) {
        drag_start_angle_ = rotate_angle(input_.mouse_x, input_.mouse_y);
        if (std::isnan(drag_start_angle_)) drag_axis_ = -1;
    }
}

// One frame of a drag: the part is set from the drag's start values and the mouse's travel.
void Studio::continue_drag() {
    BasePart* part = selected_part();
    if (!input_.down(MouseButton::Left) || !part) {
        finish_drag();
        return;
    }
    const bool fine = input_.down(Key::Shift);
    const Vec3 p0 = drag_start_cframe_.position;
    const Quat q0 = drag_start_cframe_.rotation;

    if (tool_ == Tool::Rotate) {
        float alpha = rotate_angle(input_.mouse_x, input_.mouse_y);
        if (std::isnan(alpha)) return;
        float delta = alpha - drag_start_angle_;
        while (delta > pi) delta -= two_pi;
        while (delta < -pi) delta += two_pi;
        float step = fine ? fine_rotate_step : rotate_step;
        delta = nearest(delta / step) * step;
        part->set_cframe(
            CFrame(p0, (Quat::from_axis_angle(axis_vector(drag_axis_), delta) * q0).normalized()));
        if (delta != 0) drag_changed_ = true;
        return;
    }

    Vec3 a = tool_ == Tool::Scale
                 ? q0.rotate(axis_vector(drag_axis_)) * static_cast<float>(drag_dir_)
                 : axis_vector(drag_axis_);
    float x0, y0, x1, y1;
    if (!world_to_screen(p0, x0, y0) || !world_to_screen(p0 + a, x1, y1)) return;
    float ex = x1 - x0, ey = y1 - y0;
    float len2 = ex * ex + ey * ey;
    if (len2 < min_screen_axis) return;
    float t = ((input_.mouse_x - drag_start_mouse_x_) * ex +
               (input_.mouse_y - drag_start_mouse_y_) * ey) /
              len2;

    if (tool_ == Tool::Move) {
        float steps = fine ? fine_move_steps : move_steps;
        float snapped = nearest(t * steps) / steps;
        part->set_position(p0 + a * snapped);
        if (snapped != 0) drag_changed_ = true;
        return;
    }
    float steps = fine ? fine_scale_steps : scale_steps;
    float d = nearest(t * steps) / steps;
    Vec3 size = drag_start_size_;
    float& side = drag_axis_ == 0 ? size.x : drag_axis_ == 1 ? size.y : size.z;
    const float start = side;
    side = std::max(min_side, start + d);
    const float grown = side - start;
    part->set_size(size);
    part->set_position(p0 + a * (grown * 0.5f));
    if (grown != 0) drag_changed_ = true;
}

// Records a drag that changed the part as one undo step (size, then frame) and ends it.
void Studio::finish_drag() {
    if (drag_changed_) {
        if (BasePart* part = selected_part()) {
            std::weak_ptr<Instance> target = selection_;
            auto apply = [target](const Vec3& size, const CFrame& frame) {
                if (auto instance = target.lock()) {
                    auto* p = static_cast<BasePart*>(instance.get());
                    p->set_size(size);
                    p->set_cframe(frame);
                }
            };
            Vec3 start_size = drag_start_size_, end_size = part->size();
            CFrame start_frame = drag_start_cframe_, end_frame = part->cframe();
            push_undo([apply, start_size, start_frame] { apply(start_size, start_frame); },
                      [apply, end_size, end_frame] { apply(end_size, end_frame); });
        }
    }
    drag_axis_ = -1;
}

void Studio::end_drag() {
    if (drag_axis_ >= 0) finish_drag();
}

} // namespace tessaline::studio
