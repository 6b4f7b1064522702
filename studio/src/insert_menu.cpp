// The insert popup (search field, category list, scrolling) and the icon store: PNG icons in
// size folders under the asset roots, decoded once and cached, misses included.
#include "studio.h"

#include "tessaline/assets/image.h"
#include "tessaline/assets/png.h"
#include "tessaline/core/file.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tessaline::studio {

namespace {

constexpr std::uint32_t border_colour = 0xFF4A4646;
constexpr std::uint32_t popup_colour = 0xFF211E1E;
constexpr std::uint32_t focus_colour = 0xFFFF7D00;
constexpr std::uint32_t field_colour = 0xFF181616;
constexpr std::uint32_t dim_text = 0xFF969696;
constexpr std::uint32_t light_text = 0xFFF0F0F0;
constexpr std::uint32_t white = 0xFFFFFFFF;
constexpr std::uint32_t header_text = 0xFF847D7D;
constexpr std::uint32_t row_hover = 0xFF3A3434;
constexpr std::uint32_t grey_square = 0xFF969696;

constexpr float edge_margin = 4;       // pixels kept between the popup and the window's edge
constexpr float max_list_height = 300; // reference units
constexpr float rows_per_notch = 2;
constexpr double caret_on_fraction = 0.6; // of each second

} // namespace

const std::vector<InsertCategory>& insert_categories() {
    static const std::vector<InsertCategory> table = {
        {"Frequently Used", {"Part", "Script", "Model", "Folder"}},
        {"Scripting", {"Script", "LocalScript", "ModuleScript"}},
        {"Organization", {"Model", "Folder"}},
        {"Networking", {"RemoteEvent"}},
        {"3D Objects", {"Part"}},
    };
    return table;
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Headers and classes without a search; otherwise each matching class once, no headers.
std::vector<InsertRow> Studio::insert_rows() const {
    std::vector<InsertRow> rows;
    if (popup_search_.empty()) {
        for (const InsertCategory& cat : insert_categories()) {
            rows.push_back({cat.name, true});
            for (const std::string& c : cat.classes) rows.push_back({c, false});
        }
        return rows;
    }
    const std::string needle = to_lower(popup_search_);
    for (const InsertCategory& cat : insert_categories()) {
        for (const std::string& c : cat.classes) {
            if (to_lower(c).find(needle) == std::string::npos) continue;
            auto same = [&](const InsertRow& r) { return r.text == c; };
            if (std::none_of(rows.begin(), rows.end(), same)) rows.push_back({c, false});
        }
    }
    return rows;
}

// Typing, Backspace, Escape, Enter and clicks for the open popup; a click it handles is
// cleared from the snapshot so nothing behind the popup sees it.
void Studio::update_insert_menu() {
    if (!popup_parent_) return;
    popup_search_ += input_.text;
    if (!input_.text.empty()) popup_scroll_ = 0;
    const bool backspace =
        input_.pressed(platform::Key::Backspace) || input_.repeated(platform::Key::Backspace);
    if (backspace && !popup_search_.empty()) {
        std::size_t cut = popup_search_.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(popup_search_[cut]) & 0xC0) == 0x80) --cut;
        popup_search_.erase(cut);
        popup_scroll_ = 0;
    }

    if (input_.pressed(platform::Key::Escape)) {
        close_insert_menu();
    } else if (input_.pressed(platform::Key::Enter)) {
        std::shared_ptr<Instance> parent = popup_parent_;
        for (const InsertRow& row : insert_rows()) {
            if (row.is_header) continue;
            insert_object(parent.get(), row.text);
            break;
        }
        close_insert_menu();
    } else if (input_.pressed(platform::MouseButton::Left)) {
        const float mx = input_.mouse_x, my = input_.mouse_y;
        std::shared_ptr<Instance> parent = popup_parent_;
        bool inserted = false;
        for (const InsertHit& hit : insert_hits_) {
            if (!hit.rect.contains(mx, my)) continue;
            const std::string class_name = hit.class_name;
            insert_object(parent.get(), class_name);
            inserted = true;
            break;
        }
        if (inserted || !popup_rect_.contains(mx, my)) close_insert_menu();
        input_.mouse_pressed[static_cast<int>(platform::MouseButton::Left)] = false;
    }
}

void Studio::close_insert_menu() {
    popup_parent_.reset();
    popup_search_.clear();
    popup_scroll_ = 0;
}

// The popup over every panel: frame, search field with caret, then the visible rows,
// recording each class row as a click target for the next frame's input.
void Studio::draw_insert_menu() {
    insert_hits_.clear();
    if (!popup_parent_) return;
    const float ui = ui_scale_, sxf = scale_x_, syf = scale_y_;
    const float pw = 200 * sxf, sh = 20 * syf, rh = 19 * syf, p = 5 * sxf;
    const std::vector<InsertRow> rows = insert_rows();
    const float content = static_cast<float>(rows.size()) * rh;
    const float lh = std::min(content, max_list_height * syf);
    const float ph = sh + 3 * p + lh;
    const float x = std::min(popup_x_, static_cast<float>(width_) - pw - edge_margin);
    const float y = std::min(popup_y_, static_cast<float>(height_) - ph - edge_margin);
    popup_rect_ = Rect(x, y, pw, ph);

    fill(Rect(x - 1, y - 1, pw + 2, ph + 2), border_colour, 7 * ui);
    fill(popup_rect_, popup_colour, 7 * ui);

    const Rect field(x + p, y + p, pw - 2 * p, sh);
    fill(Rect(field.x - 1, field.y - 1, field.w + 2, field.h + 2), focus_colour, 4 * ui);
    fill(field, field_colour, 3.5f * ui);
    const float text_size = 8 * ui;
    const float text_x = field.x + 6 * sxf, field_cy = field.y + field.h * 0.5f;
    float caret_x = text_x;
    if (popup_search_.empty()) {
        draw_text("Search object", text_x, field_cy, text_size, dim_text, false);
    } else {
        std::string fitted = elide(popup_search_, text_size, field.w - 12 * sxf, true);
        draw_text(fitted, text_x, field_cy, text_size, light_text, false);
        caret_x += text_width(fitted, text_size, false);
    }
    double whole;
    if (std::modf(now_seconds(), &whole) < caret_on_fraction)
        fill(Rect(caret_x + 1, field.y + 4 * syf, 1, field.h - 8 * syf), white, 0);

    const Rect list(x, y + sh + 2 * p, pw, lh);
    if (hovered(list) && input_.wheel != 0) popup_scroll_ -= input_.wheel * rh * rows_per_notch;
    popup_scroll_ = std::clamp(popup_scroll_, 0.0f, std::max(0.0f, content - lh));

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const float top = list.y - popup_scroll_ + static_cast<float>(i) * rh;
        if (top < list.y - 0.5f || top + rh > list.y + list.h + 0.5f) continue;
        const float cy = top + rh * 0.5f;
        if (rows[i].is_header) {
            draw_text(rows[i].text, x + p + 2 * sxf, cy, text_size, header_text, true);
            continue;
        }
        const Rect r(x + 3 * sxf, top, pw - 6 * sxf, rh);
        if (hovered(r) && hovered(list)) fill(r, row_hover, 4 * ui);
        draw_class_icon(rows[i].text, r.x + 12 * sxf, cy, 12 * ui);
        draw_text(rows[i].text, r.x + 25 * sxf, cy, text_size, light_text, true);
        insert_hits_.push_back({r, rows[i].text});
    }
}

// The icon folder/size/name.png from the first asset root that holds a decodable one;
// every answer, an empty one included, is cached for the rest of the run.
std::shared_ptr<assets::Image> Studio::load_icon(const std::string& name, std::int32_t size_folder,
                                                 const std::string& folder) {
    IconKey key{folder, size_folder, name};
    if (auto it = icon_cache_.find(key); it != icon_cache_.end()) return it->second;
    std::shared_ptr<assets::Image> found;
    const std::string tail = "/" + folder + "/" + std::to_string(size_folder) + "/" + name + ".png";
    for (const std::string& root : asset_roots_) {
        std::optional<std::string> bytes = read_file(root + tail);
        if (!bytes) continue;
        auto decoded =
            assets::decode_png(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        if (!decoded || decoded.value().width <= 0) continue;
        found = std::make_shared<assets::Image>(std::move(decoded.value()));
        break;
    }
    icon_cache_.emplace(std::move(key), found);
    return found;
}

// A class's icon at its own pixel size from the folder that suits `size`; the "Instance"
// icon when the class has none, a grey square when that is missing too.
void Studio::draw_class_icon(const std::string& class_name, float cx, float cy, float size) {
    const std::int32_t folder = size < 20 ? 100 : size < 28 ? 150 : 200;
    std::shared_ptr<assets::Image> icon = load_icon(class_name, folder, "icons");
    if (!icon) icon = load_icon("Instance", folder, "icons");
    if (!icon) {
        const float s = 0.8f * size;
        fill(Rect(cx - 0.4f * size, cy - 0.4f * size, s, s), grey_square, 2 * ui_scale_);
        return;
    }
    const float w = static_cast<float>(icon->width), h = static_cast<float>(icon->height);
    canvas_.draw_image(icon->pixels.data(), icon->width, icon->height, std::round(cx - w / 2),
                       std::round(cy - h / 2), w, h);
}

} // namespace tessaline::studio
