// Explorer: the active place's tree as an indented, scrolling list with chevrons, class icons,
// names and a plus button that opens the insert popup. Rebuilt from the tree every frame.
#include "studio.h"

#include <algorithm>
#include <cmath>

namespace tessaline::studio {

namespace {

constexpr std::uint32_t panel_colour = 0xFF262626;
constexpr std::uint32_t hover_colour = 0xFF3A3A3A;
constexpr std::uint32_t selected_colour = 0xFF404040;
constexpr std::uint32_t light_text = 0xFFF0F0F0;
constexpr std::uint32_t white = 0xFFFFFFFF;
constexpr std::uint32_t plus_idle = 0xFFC8C8C8;
constexpr std::uint32_t outside_colour = 0xFF1A1A1A;

constexpr float header_height = 22; // reference units above the list
constexpr float bottom_margin = 4;  // reference units below the list
constexpr float row_height = 17;    // reference units
constexpr float rows_per_notch = 2;

} // namespace

bool InstanceSet::insert(Instance* instance) {
    if (!instance) return false;
    std::weak_ptr<Instance> ref = instance->weak_from_this();
    if (ref.expired()) return false;
    std::weak_ptr<Instance>& slot = entries_[instance];
    // An expired entry at this address belonged to an instance that is gone.
    const bool added = slot.expired();
    slot = std::move(ref);
    return added;
}

bool InstanceSet::erase(const Instance* instance) {
    auto it = entries_.find(instance);
    if (it == entries_.end()) return false;
    const bool live = !it->second.expired();
    entries_.erase(it);
    return live;
}

// A live weak reference at the address can only be the instance itself: while it lives,
// no other instance can occupy its address.
bool InstanceSet::contains(const Instance* instance) const {
    auto it = entries_.find(instance);
    return it != entries_.end() && !it->second.expired();
}

void InstanceSet::prune() {
    std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
}

// Appends the children of `instance` in order, each followed by its own rows when open.
void Studio::flatten_tree(const std::shared_ptr<Instance>& instance, std::int32_t depth,
                          std::vector<ExplorerRow>& rows) const {
    if (!instance) return;
    for (const std::shared_ptr<Instance>& child : instance->children()) {
        rows.push_back({child, depth});
        if (expanded_.contains(child.get())) flatten_tree(child, depth + 1, rows);
    }
}

// Background, scrolling, the visible rows with their controls, then the header drawn over
// rows scrolled under it, and the gap down to the Properties panel.
void Studio::draw_explorer() {
    const Rect panel = explorer_rect_;
    const float ui = ui_scale_, sxf = scale_x_, syf = scale_y_;
    fill(panel, panel_colour, 8 * ui);
    const Rect list(panel.x, panel.y + header_height * syf, panel.w,
                    panel.h - header_height * syf - bottom_margin * syf);
    const float rh = row_height * syf;

    // Entries of instances that are gone can never match again; drop them.
    expanded_.prune();

    std::vector<ExplorerRow> rows;
    if (DataModel* place = active_place()) flatten_tree(place->shared_from_this(), 0, rows);

    if (hovered(list) && input_.wheel != 0) explorer_scroll_ -= input_.wheel * rh * rows_per_notch;
    const float content = static_cast<float>(rows.size()) * rh;
    explorer_scroll_ = std::clamp(explorer_scroll_, 0.0f, std::max(0.0f, content - list.h));

    const bool left_pressed = input_.pressed(platform::MouseButton::Left);
    const float mx = input_.mouse_x, my = input_.mouse_y;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const float top = list.y - explorer_scroll_ + static_cast<float>(i) * rh;
        if (top < list.y - 0.5f || top + rh > list.y + list.h + 0.5f) continue;
        const std::shared_ptr<Instance>& inst = rows[i].instance;
        const Rect row(panel.x + 4 * sxf, top, panel.w - 8 * sxf, rh);
        const bool row_hovered = hovered(row) && hovered(list);
        if (inst == selection_)
            fill(row, selected_colour, 4 * ui);
        else if (row_hovered)
            fill(row, hover_colour, 4 * ui);
        const float l = panel.x + 10 * sxf + static_cast<float>(rows[i].depth) * 12 * sxf;
        const float cy = top + 8.5f * syf;

        if (!inst->children().empty()) {
            const float cx = l + 3 * sxf, a = 2.6f * ui, t = 1.3f * ui;
            if (expanded_.contains(inst.get())) {
                draw_line(cx - a, cy - a / 2, cx, cy + 0.6f * a, t, light_text);
                draw_line(cx + a, cy - a / 2, cx, cy + 0.6f * a, t, light_text);
            } else {
                draw_line(cx - a / 2, cy - a, cx + 0.6f * a, cy, t, light_text);
                draw_line(cx - a / 2, cy + a, cx + 0.6f * a, cy, t, light_text);
            }
        }
        bool taken = false;
        if (row_hovered && left_pressed && mx < l + 9 * sxf && !inst->children().empty()) {
            if (!expanded_.erase(inst.get())) expanded_.insert(inst.get());
            taken = true;
        }

        draw_class_icon(inst->class_name(), l + 16 * sxf, cy, 12 * ui);
        const float name_size = 8 * ui;
        const float name_x = l + 28 * sxf;
        std::string name =
            elide(inst->name(), name_size, (row.x + row.w) - name_x - 24 * sxf, true);
        draw_text(name, name_x, cy, name_size, light_text, true);

        if (row_hovered && !run_place_) {
            const float bx = name_x + text_width(name, name_size, true) + 10 * sxf;
            const float r = 5.5f * ui;
            const bool hot = std::hypot(mx - bx, my - cy) < r + 2;
            canvas_.fill_circle(bx, cy, r, hot ? white : plus_idle);
            canvas_.fill_circle(bx, cy, r - 1.3f * ui, selected_colour);
            draw_line(bx - r / 2, cy, bx + r / 2, cy, 1.2f * ui, white);
            draw_line(bx, cy - r / 2, bx, cy + r / 2, 1.2f * ui, white);
            if (hot && left_pressed && !taken) {
                popup_parent_ = inst;
                popup_search_.clear();
                popup_scroll_ = 0;
                popup_x_ = bx;
                popup_y_ = cy + r + 2;
                taken = true;
            }
        }
        if (row_hovered && left_pressed && !taken) selection_ = inst;
    }

    fill(Rect(panel.x, panel.y, panel.w, header_height * syf), panel_colour, 8 * ui);
    draw_panel_title(panel, "Explorer");
    const float gap_top = panel.y + panel.h;
    fill(Rect(panel.x, gap_top, panel.w, properties_rect_.y - gap_top), outside_colour, 0);
}

// A panel's header: the bold title centred on the header strip and a (drawn-only) close cross.
void Studio::draw_panel_title(const Rect& panel, std::string_view title) {
    const float size = 8.5f * ui_scale_;
    const float y = panel.y + row_height * scale_y_ * 0.5f + 2 * scale_y_;
    const float w = text_width(title, size, true);
    draw_text(title, panel.x + (panel.w - w) * 0.5f, y, size, light_text, true);
    draw_cross(panel.x + panel.w - 10 * scale_x_, y, 4.5f * ui_scale_, white);
}

void Studio::draw_cross(float cx, float cy, float half, std::uint32_t colour) {
    const float t = std::max(1.2f, 1.6f * ui_scale_);
    draw_line(cx - half, cy - half, cx + half, cy + half, t, colour);
    draw_line(cx + half, cy - half, cx - half, cy + half, t, colour);
}

} // namespace tessaline::studio
