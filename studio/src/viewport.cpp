// The viewport's fly camera, its projections between world and window pixels, picking
// against every part's oriented box, the selection outline and the viewport's input.
// Projections work in whole-window pixels: the scene is rendered over the whole window.
#include "studio.h"

#include <algorithm>
#include <cmath>

namespace tessaline::studio {

namespace {

using platform::Key;
using platform::MouseButton;

constexpr float pi = 3.1415927f;
constexpr float near_distance = 0.2f;     // world units; nearer points are not projected
constexpr float min_ppu_depth = 0.3f;     // world units
constexpr float look_rate = 0.004f;       // radians a pixel of mouse motion
constexpr float pitch_limit = 1.55f;      // radians either way
constexpr float fly_speed = 30;           // units a second
constexpr float fast_fly_speed = 90;      // units a second, Shift held
constexpr float wheel_step = 5;           // units a notch
constexpr float no_hit = 1e9f;            // ray parameter meaning "missed"
constexpr float parallel_epsilon = 1e-8f; // ray direction component taken as zero
constexpr std::uint32_t selection_colour = 0xFFFF7D00;

// Fly keys and the direction each adds, in camera space unless `world`.
struct FlyKey {
    Key key;
    Vec3 direction;
    bool world;
};
constexpr FlyKey fly_keys[] = {
    {Key::W, {0, 0, -1}, false}, {Key::S, {0, 0, 1}, false}, {Key::A, {-1, 0, 0}, false},
    {Key::D, {1, 0, 0}, false},  {Key::E, {0, 1, 0}, true},  {Key::Q, {0, -1, 0}, true},
};

// Box edges as corner pairs; corner k has +x for bit 0, +y for bit 1, +z for bit 2.
constexpr int box_edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                  {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

float component(Vec3 v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

} // namespace

float Studio::aspect() const {
    return static_cast<float>(width_) / static_cast<float>(std::max(1, height_));
}

Quat Studio::camera_rotation() const {
    return Quat::from_axis_angle({0, 1, 0}, yaw_) * Quat::from_axis_angle({1, 0, 0}, pitch_);
}

render::Camera Studio::camera() const {
    render::Camera c;
    c.cframe = CFrame(camera_pos_, camera_rotation());
    c.fov = fov_;
    c.near_plane = near_distance;
    return c;
}

bool Studio::world_to_screen(Vec3 world, float& x, float& y) const {
    Vec3 p = CFrame(camera_pos_, camera_rotation()).point_to_object_space(world);
    if (!(p.z <= -near_distance)) return false;
    float t = std::tan(fov_ * pi / 360.0f);
    float d = -p.z;
    x = ((p.x / d) / (t * aspect()) * 0.5f + 0.5f) * static_cast<float>(width_);
    y = (0.5f - (p.y / d) / t * 0.5f) * static_cast<float>(height_);
    return true;
}

void Studio::screen_ray(float x, float y, Vec3& origin, Vec3& direction) const {
    float t = std::tan(fov_ * pi / 360.0f);
    origin = camera_pos_;
    Vec3 local((x / static_cast<float>(width_) * 2.0f - 1.0f) * t * aspect(),
               (1.0f - y / static_cast<float>(height_) * 2.0f) * t, -1.0f);
    direction = camera_rotation().rotate(local).normalized();
}

float Studio::pixels_per_unit(Vec3 world) const {
    Vec3 p = CFrame(camera_pos_, camera_rotation()).point_to_object_space(world);
    float d = std::max(min_ppu_depth, -p.z);
    float t = std::tan(fov_ * pi / 360.0f);
    return (static_cast<float>(height_) * 0.5f) / (t * d);
}

bool ray_hits_part(const BasePart& part, Vec3 origin, Vec3 direction, float& distance) {
    const CFrame& frame = part.cframe();
    Vec3 o = frame.point_to_object_space(origin);
    Vec3 d = frame.rotation.conjugate().rotate(direction);
    Vec3 h = part.size() * 0.5f;
    float t_near = 0, t_far = no_hit;
    for (int axis = 0; axis < 3; ++axis) {
        float oa = component(o, axis), da = component(d, axis), ha = component(h, axis);
        if (std::fabs(da) < parallel_epsilon) {
            if (std::fabs(oa) > ha) return false;
            continue;
        }
        float t1 = (-ha - oa) / da, t2 = (ha - oa) / da;
        if (t1 > t2) std::swap(t1, t2);
        t_near = std::max(t_near, t1);
        t_far = std::min(t_far, t2);
        if (t_far < t_near) return false;
    }
    distance = t_near;
    return true;
}

void collect_parts(const Instance& instance, std::vector<BasePart*>& out) {
    for (const auto& child : instance.children()) {
        if (child->is_a("BasePart")) out.push_back(static_cast<BasePart*>(child.get()));
        collect_parts(*child, out);
    }
}

// The nearest part under the pixel; locked parts only during a test run; ties keep the first.
std::shared_ptr<Instance> Studio::pick_part(float x, float y) const {
    Vec3 origin, direction;
    screen_ray(x, y, origin, direction);
    const DataModel* place = active_place();
    if (!place) return {};
    auto workspace = place->find_first_child_of_class("Workspace");
    if (!workspace) return {};
    std::vector<BasePart*> parts;
    collect_parts(*workspace, parts);
    const bool running = run_place_ != nullptr;
    float best = no_hit;
    BasePart* winner = nullptr;
    for (BasePart* part : parts) {
        if (part->locked() && !running) continue;
        float distance;
        if (ray_hits_part(*part, origin, direction, distance) && distance < best) {
            best = distance;
            winner = part;
        }
    }
    return winner ? winner->shared_from_this() : std::shared_ptr<Instance>();
}

BasePart* Studio::selected_part() const {
    if (!selection_ || !selection_->is_a("BasePart")) return nullptr;
    return static_cast<BasePart*>(selection_.get());
}

void Studio::draw_selection_box() {
    const BasePart* part = selected_part();
    if (!part) return;
    Vec3 h = part->size() * 0.5f;
    float px[8], py[8];
    bool shown[8];
    for (int k = 0; k < 8; ++k) {
        Vec3 corner((k & 1) ? h.x : -h.x, (k & 2) ? h.y : -h.y, (k & 4) ? h.z : -h.z);
        shown[k] = world_to_screen(part->cframe().point_to_world_space(corner), px[k], py[k]);
    }
    float width = std::max(1.2f, 1.6f * ui_scale_);
    for (const auto& e : box_edges)
        if (shown[e[0]] && shown[e[1]])
            draw_line(px[e[0]], py[e[0]], px[e[1]], py[e[1]], width, selection_colour);
}

// Camera half (look, fly, wheel, click to select) and gizmo half (hover, drags).
void Studio::update_viewport(float dt) {
    const bool in_view = viewport_rect_.contains(input_.mouse_x, input_.mouse_y);

    if (input_.pressed(MouseButton::Right) && in_view) mouse_look_ = true;
    if (!input_.down(MouseButton::Right)) mouse_look_ = false;
    if (headless_)
        headless_->mouse_locked = mouse_look_;
    else if (window_)
        window_->set_mouse_locked(mouse_look_);

    if (mouse_look_) {
        yaw_ -= input_.mouse_dx * look_rate;
        pitch_ = std::clamp(pitch_ - input_.mouse_dy * look_rate, -pitch_limit, pitch_limit);
    }

    const Quat rotation = camera_rotation();
    const Vec3 forward = rotation.rotate({0, 0, -1});
    if (!editing_ && !popup_parent_ && !input_.down(Key::Ctrl)) {
        float speed = input_.down(Key::Shift) ? fast_fly_speed : fly_speed;
        Vec3 sum;
        for (const FlyKey& k : fly_keys)
            if (input_.down(k.key))
                sum = sum + (k.world ? k.direction : rotation.rotate(k.direction));
        camera_pos_ = camera_pos_ + sum * (speed * dt);
    }

    if (input_.wheel != 0 && in_view && !mouse_look_)
        camera_pos_ = camera_pos_ + forward * (input_.wheel * wheel_step);

    hover_handle();

    if (drag_axis_ < 0) {
        if (!input_.pressed(MouseButton::Left) || !in_view || mouse_look_) return;
        if (hover_axis_ < 0 || !selected_part()) {
            selection_ = pick_part(input_.mouse_x, input_.mouse_y);
            return;
        }
        begin_drag(); // a drag that begins is also continued in the same frame
    }
    if (drag_axis_ >= 0) continue_drag();
}

} // namespace tessaline::studio
