// Properties panel: the selection's reflected properties as rows, rebuilt every frame, with
// text boxes, checkboxes and expandable vector and colour rows. A part's CFrame is offered
// as Orientation (Euler degrees) and its Transparency as the alpha of Color. Every change
// goes through set_property, so each is one undo step.
#include "studio.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tessaline::studio {

namespace {

// Packed with alpha in the top byte, then blue, green and red in the lowest byte, the order in
// which draw_properties assembles the colour swatch.
constexpr std::uint32_t panel_colour = 0xFF262626;
constexpr std::uint32_t row_colour = 0xFF3A3A3A;
constexpr std::uint32_t box_colour = 0xFF101010;
constexpr std::uint32_t text_colour = 0xFFF0F0F0;
constexpr std::uint32_t dim_colour = 0xFF969696;
constexpr std::uint32_t outside_colour = 0xFF1A1A1A;
constexpr std::uint32_t white = 0xFFFFFFFF;
constexpr std::uint32_t check_colour = 0xFF1A1A1A;

constexpr float degrees_per_radian = 57.29578f;
constexpr float radians_per_degree = 0.0174533f;
// asin(0.9999) is about 89.2 degrees, so the special case covers pitches within about 0.8 degrees
// of vertical.
constexpr float straight_up = 0.9999f; // |m12| from which the pitch is taken as +-90 degrees

const char* const colour_status = "Colour needs R, G, B, A (0 to 255).";

std::string does_not_fit(const std::string& name) {
    return "That value does not fit " + name + ".";
}

// Null for a null instance as well as for one that is not a part, so callers need only one test.
BasePart* as_part(Instance* instance) {
    return dynamic_cast<BasePart*>(instance);
}

// The Vec3 value of a property (Orientation: the part's rotation in degrees); zero when
// there is none.
Vec3 vec3_of(Instance* instance, const std::string& name) {
    if (!instance) return {};
    if (name == "Orientation") {
        BasePart* part = as_part(instance);
        return part ? to_euler_degrees(part->cframe().rotation) : Vec3{};
    }
    const PropertyInfo* p = instance->class_info()->find_property(name);
    if (!p || !p->getter) return {};
    PropertyValue v = p->getter(instance);
    if (const Vec3* vec = std::get_if<Vec3>(&v)) return *vec;
    return {};
}

// A part's colour and opacity on 0..255; opaque black for anything else.
std::array<float, 4> colour_of(Instance* instance) {
    // Rounded so that the boxes show whole numbers: a transparency of 0.25 gives an opacity of
    // 0.75 * 255 = 191.25, shown as 191.
    BasePart* part = as_part(instance);
    if (!part) return {0, 0, 0, 255};
    const Vec3 c = part->color();
    return {std::round(c.x * 255.0f), std::round(c.y * 255.0f), std::round(c.z * 255.0f),
            static_cast<float>(std::round((1.0 - part->transparency()) * 255.0))};
}

void set_vec3_of(Studio& s, const std::shared_ptr<Instance>& instance, const std::string& name,
                 Vec3 v) {
    if (name != "Orientation") {
        s.set_property(instance, name, v);
        return;
    }
    BasePart* part = as_part(instance.get());
    if (!part) return;
    // Orientation has no property of its own to write, so the whole CFrame is written back with
    // only its rotation replaced; the position stays as it was.
    CFrame frame = part->cframe();
    frame.rotation = from_euler_degrees(v);
    s.set_property(instance, "CFrame", frame);
}

void set_colour_of(Studio& s, const std::shared_ptr<Instance>& instance,
                   std::array<float, 4> rgba) {
    // Brings typed values into range before they are scaled to 0..1. Alpha runs opposite to
    // Transparency: 255 becomes 0 and 51 becomes 0.8.
    for (float& c : rgba) c = std::clamp(c, 0.0f, 255.0f);
    s.set_property(instance, "Color", Vec3{rgba[0] / 255.0f, rgba[1] / 255.0f, rgba[2] / 255.0f});
    s.set_property(instance, "Transparency", 1.0 - static_cast<double>(rgba[3]) / 255.0);
}

// A reference into v, so that a parsed number can be written straight into one axis. Any index
// other than 0 or 1 selects z; the caller checks the range first.
float& component(Vec3& v, std::int32_t i) {
    return i == 0 ? v.x : i == 1 ? v.y : v.z;
}

bool all_finite(const std::vector<double>& numbers) {
    return std::all_of(numbers.begin(), numbers.end(), [](double d) { return std::isfinite(d); });
}

// d as a 32-bit float; false when it is not finite there (NaN, the infinities, 1e300).
bool narrow(double d, float& out) {
    // Written as a negated comparison because a comparison with NaN is false, which makes NaN fail
    // here too. On failure out keeps its old value.
    if (!(std::fabs(d) <= static_cast<double>(FLT_MAX))) return false;
    out = static_cast<float>(d);
    return true;
}

// Needs at least three numbers, so callers check the count first. A failure part way leaves the
// earlier axes already written; the result must then be discarded.
bool to_vec3(const std::vector<double>& n, Vec3& out) {
    return narrow(n[0], out.x) && narrow(n[1], out.y) && narrow(n[2], out.z);
}

// A swatch byte: 0..1 to 0..255, fraction dropped; NaN shows as 0.
std::uint32_t colour_byte(float v) {
    // The negated test catches NaN along with zero and negatives, none of which may reach the
    // conversion to an unsigned integer. 0.5 gives 127 and anything above 1 gives 255.
    if (!(v > 0.0f)) return 0;
    return static_cast<std::uint32_t>(std::min(v, 1.0f) * 255.0f);
}

// Gives text such as "1, 2.5, 0", which parse_numbers can read back, so a summary can serve as the
// starting text of an edit.
std::string join(const float* values, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i) text += ", ";
        text += format_number(values[i]);
    }
    return text;
}

} // namespace

// ---- value text ----------------------------------------------------------------------------

std::string format_number(double value) {
    // Sized by a first pass: "%.3f" of 1e300 alone is over 300 characters.
    int n = std::snprintf(nullptr, 0, "%.3f", value);
    if (n <= 0) return "0";
    // One byte more than the text, because snprintf also writes a terminator; the resize below
    // drops it again.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.3f", value);
    text.resize(static_cast<std::size_t>(n));
    while (text.size() > 1 && text.back() == '0') text.pop_back();
    // Three decimals are printed, so stripping zeros stops at the point at the latest and cannot
    // eat the zeros of a whole number: "2.500" becomes "2.5", and "10.000" becomes "10." and then
    // "10".
    if (!text.empty() && text.back() == '.') text.pop_back();
    // A tiny negative such as -0.0004 prints as "-0.000" and is stripped to "-0".
    if (text == "-0") text = "0";
    return text;
}

// std::visit needs Text to accept every alternative of PropertyValue, so a new alternative needs
// an overload here. A CFrame shows only its position, which matches the three numbers parse_value
// expects for one.
std::string value_to_text(const PropertyValue& value) {
    struct Text {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return format_number(d); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Vec3& v) const {
            const float c[3] = {v.x, v.y, v.z};
            return join(c, 3);
        }
        std::string operator()(const CFrame& f) const { return (*this)(f.position); }
    };
    return std::visit(Text{}, value);
}

// Reads numbers separated by spaces, tabs or commas, in any mix: "1, 2.5 3" gives three. Empty
// text succeeds with no numbers, so callers must check the count. After a failure out still holds
// the numbers read before the bad spot.
bool parse_numbers(const std::string& text, std::vector<double>& out) {
    out.clear();
    const char* p = text.c_str();
    const char* end = p + text.size();
    for (;;) {
        while (p < end && (*p == ' ' || *p == ',' || *p == '\t')) ++p;
        if (p >= end) return true;
        char* after = nullptr;
        // strtod also accepts spellings such as "inf" and "nan", which is why callers check that
        // the values are finite.
        double v = std::strtod(p, &after);
        if (after == p) return false; // also stops at an embedded NUL
        out.push_back(v);
        p = after;
    }
}

// The prototype is a current value of the property; it decides how the text is read and supplies
// what the text cannot express. On failure out is left untouched.
bool parse_value(const std::string& text, const PropertyValue& prototype, PropertyValue& out) {
    std::vector<double> n;
    // Tried for every type, but only the numeric cases look at the result, so a string that is no
    // number still passes.
    const bool numbers = parse_numbers(text, n);
    switch (tag_of(prototype)) {
    case kTypeBool:
        // Never fails: any text other than "true" or "1" means false.
        out = text == "true" || text == "1";
        return true;
    case kTypeInt: { // int: the fraction dropped, through the setters' checked conversion
        if (!numbers || n.size() != 1) return false;
        // Truncation goes toward zero, so "3.9" gives 3 and "-3.9" gives -3.
        std::optional<std::int64_t> i = value_as<std::int64_t>(PropertyValue(std::trunc(n[0])));
        if (!i) return false;
        out = *i;
        return true;
    }
    case kTypeFloat:
        if (!numbers || n.size() != 1 || !std::isfinite(n[0])) return false;
        out = n[0];
        return true;
    case kTypeString:
        out = text;
        return true;
    case kTypeVec3: {
        Vec3 v;
        if (!numbers || n.size() != 3 || !to_vec3(n, v)) return false;
        out = v;
        return true;
    }
    case kTypeCFrame: { // CFrame: a new position, the rotation kept
        Vec3 v;
        if (!numbers || n.size() != 3 || !to_vec3(n, v)) return false;
        CFrame f = std::get<CFrame>(prototype);
        f.position = v;
        out = f;
        return true;
    }
    case kTypeNil:
        return false;
    }
    return false;
}

// ---- orientation ---------------------------------------------------------------------------

Vec3 to_euler_degrees(const Quat& rotation) {
    // The rotated axes are the columns of the rotation matrix; mRC below is row R, column C. For
    // the turn order of from_euler_degrees, m12 is minus the sine of the pitch, m02 and m22 share
    // the factor cos(pitch) and give the yaw, and m10 and m11 likewise give the roll.
    const Vec3 c0 = rotation.rotate({1, 0, 0});
    const Vec3 c1 = rotation.rotate({0, 1, 0});
    const Vec3 c2 = rotation.rotate({0, 0, 1});
    const float m00 = c0.x, m10 = c0.y, m20 = c0.z;
    const float m11 = c1.y;
    const float m02 = c2.x, m12 = c2.y, m22 = c2.z;
    Vec3 e;
    // Rounding can push m12 slightly beyond 1, where asin would return NaN.
    e.x = std::asin(std::clamp(-m12, -1.0f, 1.0f));
    if (std::fabs(m12) < straight_up) {
        e.y = std::atan2(m02, m22);
        e.z = std::atan2(m10, m11);
    } else {
        // Near vertical cos(pitch) vanishes, and yaw and roll turn about the same axis, so only
        // their combination can be recovered. It all goes to the yaw: pitch 90, yaw 30, roll 10
        // reads back as 90, 20, 0, which is the same rotation.
        e.y = std::atan2(-m20, m00);
        e.z = 0;
    }
    return e * degrees_per_radian;
}

Quat from_euler_degrees(Vec3 degrees) {
    const Vec3 r = degrees * radians_per_degree;
    // The rightmost factor acts first: roll about Z, then pitch about X, then yaw about Y.
    // to_euler_degrees depends on this order, so the two must change together.
    const Quat q = (Quat::from_axis_angle({0, 1, 0}, r.y) * Quat::from_axis_angle({1, 0, 0}, r.x)) *
                   Quat::from_axis_angle({0, 0, 1}, r.z);
    return q.normalized();
}

// ---- rows ----------------------------------------------------------------------------------

std::vector<PropertyRow> property_rows(const Instance& instance) {
    const bool part = dynamic_cast<const BasePart*>(&instance) != nullptr;
    std::vector<PropertyRow> rows;
    for (const PropertyInfo* p : instance.class_info()->all_properties()) {
        // Transparency is hidden only on parts, where the Color row carries it as alpha; any other
        // class that has it keeps a plain row.
        if (p->name == "CFrame" || (part && p->name == "Transparency")) continue;
        rows.push_back({p, p->name, p->type == kTypeVec3});
        // This row has no PropertyInfo behind it, so users of the list must test property for null
        // before they read it.
        if (p->name == "Position") rows.push_back({nullptr, "Orientation", true});
    }
    return rows;
}

Vec3 Studio::vec3_property(const std::string& name) const {
    return vec3_of(selection_.get(), name);
}

// Acts on the selection, whereas commit_edit calls set_vec3_of with its own target, because the
// edited instance may no longer be the selected one.
void Studio::set_vec3_property(const std::string& name, Vec3 value) {
    set_vec3_of(*this, selection_, name, value);
}

std::array<float, 4> Studio::selected_color() const {
    return colour_of(selection_.get());
}

void Studio::set_selected_color(const std::array<float, 4>& rgba) {
    set_colour_of(*this, selection_, rgba);
}

// ---- editing -------------------------------------------------------------------------------

void Studio::begin_edit(const std::string& name, const std::string& text, std::int32_t component) {
    // Opening another box first applies the one still open; otherwise its typed text would be
    // overwritten below.
    commit_edit();
    editing_ = true;
    edit_property_ = name;
    edit_text_ = text;
    // -1 edits the whole value as one text; 0 and up edit a single axis or colour channel.
    edit_component_ = component;
    // Held weakly, so an open edit does not keep a removed instance alive.
    edit_target_ = selection_;
}

void Studio::update_edit() {
    if (!editing_) return;
    // The box shows only on its own instance: once that is no longer selected, the edit ends,
    // so no hidden box goes on taking the keys and the shortcuts. It is committed while its
    // instance is still in the place, dropped when the instance left it (an undone insertion).
    const std::shared_ptr<Instance> target = edit_target_.lock();
    if (target != selection_) {
        if (target && target->is_descendant_of(place_.get())) {
            commit_edit();
        } else {
            editing_ = false;
            edit_target_.reset();
        }
        return;
    }
    edit_text_ += input_.text;
    edit_text_ += input_.paste;
    const bool back =
        input_.pressed(platform::Key::Backspace) || input_.repeated(platform::Key::Backspace);
    if (back && !edit_text_.empty()) {
        // Removes a whole UTF-8 character: bytes of the form 10xxxxxx continue one, so the cut
        // moves back to its first byte. For the two-byte C3 A9 it steps from A9 to C3 and erases
        // both.
        std::size_t cut = edit_text_.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(edit_text_[cut]) & 0xC0) == 0x80) --cut;
        edit_text_.erase(cut);
    }
    if (input_.pressed(platform::Key::Enter)) {
        commit_edit();
    } else if (input_.pressed(platform::Key::Escape)) {
        editing_ = false;
        edit_target_.reset();
    }
}

void Studio::commit_edit() {
    if (!editing_) return;
    // The edit ends before the text is checked, so a rejected text closes the box as well and the
    // property keeps its value.
    editing_ = false;
    const std::shared_ptr<Instance> target = edit_target_.lock();
    edit_target_.reset();
    if (!target) return;
    const std::string& name = edit_property_;
    std::vector<double> numbers;
    // "12 abc" would otherwise leave the 12 behind and pass as a single number.
    if (!parse_numbers(edit_text_, numbers)) numbers.clear();
    const std::int32_t c = edit_component_;

    if (name == "Color" && as_part(target.get())) {
        // Starting from the present colour keeps the channels that were not typed: one number
        // changes only its own channel, and three numbers leave alpha alone.
        std::array<float, 4> rgba = colour_of(target.get());
        // A single channel takes exactly one number, the whole colour three or four.
        if (!(c >= 0 && c < 4 && numbers.size() == 1) &&
            !(c < 0 && (numbers.size() == 3 || numbers.size() == 4))) {
            status_ = colour_status;
            return;
        }
        // NaN would survive the clamp; an infinity is no colour either.
        if (!all_finite(numbers)) {
            status_ = does_not_fit(name);
            return;
        }
        // set_colour_of's clamp, done before the narrowing so that it stays in float range.
        auto number = [&](std::size_t i) {
            return static_cast<float>(std::clamp(numbers[i], 0.0, 255.0));
        };
        if (c >= 0)
            rgba[static_cast<std::size_t>(c)] = number(0);
        else
            for (std::size_t i = 0; i < numbers.size(); ++i) rgba[i] = number(i);
        set_colour_of(*this, target, rgba);
        return;
    }

    const PropertyInfo* p = target->class_info()->find_property(name);
    // Orientation is tested by name because it is no reflected property and p may be null for it.
    if (name == "Orientation" || (p && p->type == kTypeVec3)) {
        // The present vector is the base, so a single-axis edit changes that axis and writes the
        // other two back.
        Vec3 v = vec3_of(target.get(), name);
        bool fits = false;
        if (c >= 0 && c < 3 && numbers.size() == 1) {
            fits = narrow(numbers[0], component(v, c));
        } else if (c < 0 && numbers.size() == 3) {
            fits = to_vec3(numbers, v);
        }
        if (!fits) {
            status_ = does_not_fit(name);
            return;
        }
        set_vec3_of(*this, target, name, v);
        return;
    }

    if (!p || !p->getter) return; // the edited instance has no such property
    PropertyValue value;
    // The current value serves as the prototype, which gives parse_value the type and, for a
    // CFrame, the rotation to keep.
    if (parse_value(edit_text_, p->getter(target.get()), value))
        set_property(target, name, value);
    else
        status_ = does_not_fit(name);
}

// ---- drawing -------------------------------------------------------------------------------

bool Studio::edit_box(const Rect& rect, std::string_view text, bool active, bool read_only) {
    const float ui = ui_scale_;
    const float size = 8 * ui;
    fill(rect, box_colour, 3 * ui);
    const float room = rect.w - 8 * scale_x_;
    if (active) {
        const std::string shown = elide(edit_text_, size, room, true);
        // The returned pen position is the right end of the centred text, where the caret goes.
        const float end = draw_text_centered(shown, rect, size, white, true);
        const double t = now_seconds();
        if (t - std::floor(t) < 0.6)
            fill(Rect(end + 1, rect.y + 3 * scale_y_, 1, rect.h - 6 * scale_y_), white, 0);
    } else {
        draw_text_centered(elide(text, size, room, true), rect, size,
                           read_only ? dim_colour : text_colour, true);
    }
    return !read_only && clicked(rect);
}

void Studio::draw_properties() {
    const float sx = scale_x_, sy = scale_y_, ui = ui_scale_;
    const Rect panel = properties_rect_;
    const float X = panel.x, Y = panel.y, W = panel.w, H = panel.h;
    fill(panel, panel_colour, 8 * ui);
    const Rect list(X, Y + 22 * sy, W, H - 22 * sy - 4 * sy);

    const std::vector<PropertyRow> rows =
        selection_ ? property_rows(*selection_) : std::vector<PropertyRow>{};
    const float rh = 17 * sy;
    // Must agree with the drawing below, since scrolling and row positions rest on it. In
    // reference units a closed row is 17 high, an open vector 17 + 3 + 3 * 15 + 3 = 68 and an open
    // colour 83.
    auto row_height = [&](const PropertyRow& row) {
        if (!row.expandable || !expanded_properties_.count(row.name)) return rh;
        const float n = row.name == "Color" ? 4.0f : 3.0f;
        return rh + 3 * sy + n * 15 * sy + 3 * sy;
    };
    // 4 units above the first row and 8 after each: two closed rows come to 4 + 25 + 25 = 54.
    float content = 4 * sy;
    for (const PropertyRow& row : rows) content += row_height(row) + 8 * sy;

    if (hovered(list) && input_.wheel != 0) properties_scroll_ -= input_.wheel * 25 * sy * 2;
    // Clamped on every draw, not only on a wheel turn, because closing a row or changing the
    // selection can shorten the content. The inner max keeps the upper bound from falling below 0,
    // which std::clamp requires.
    properties_scroll_ = std::clamp(properties_scroll_, 0.0f, std::max(0.0f, content - list.h));

    const float size = 8 * ui;
    if (!selection_)
        draw_text("Nothing selected", X + 12 * sx, list.y + 14 * sy, size, dim_colour, true);

    const float V = X + 115 * sx, VW = 106 * sx;
    const float name_room = V - (X + 22 * sx) - 8 * sx;
    // While a run place exists every row is read-only.
    const bool running = run_place_ != nullptr;
    // An edit shows only on the instance it was begun on.
    const bool editing_here = editing_ && edit_target_.lock() == selection_;
    float top = list.y + 4 * sy - properties_scroll_;
    for (const PropertyRow& row : rows) {
        const float h = row_height(row);
        const float row_top = top;
        // Advanced before the visibility test, so that skipped rows still take up their space.
        top += h + 8 * sy;
        // Rows that do not fit completely are left out rather than cut off, and take no clicks.
        // The half pixel absorbs rounding at the list's edges.
        if (row_top < list.y - 0.5f || row_top + h > list.y + list.h + 0.5f) continue;
        const bool read_only = running || (row.property && row.property->read_only);
        const bool active = editing_here && edit_property_ == row.name;
        const float name_y = row_top + rh / 2 + sy;

        if (row.expandable) {
            const bool open = expanded_properties_.count(row.name) != 0;
            BasePart* part = as_part(selection_.get());
            const bool colour = row.name == "Color" && part;
            fill(Rect(X + 6 * sx, row_top, W - 12 * sx, h), row_colour, 4 * ui);
            const float cx = X + 14 * sx, cy = name_y, a = 2.6f * ui, t = 1.3f * ui;
            if (open) {
                draw_line(cx - a, cy - a / 2, cx, cy + 0.6f * a, t, text_colour);
                draw_line(cx + a, cy - a / 2, cx, cy + 0.6f * a, t, text_colour);
            } else {
                draw_line(cx - a / 2, cy - a, cx + 0.6f * a, cy, t, text_colour);
                draw_line(cx - a / 2, cy + a, cx + 0.6f * a, cy, t, text_colour);
            }
            draw_text(elide(row.name, size, name_room, true), X + 22 * sx, name_y, size,
                      text_colour, true);
            // The click area ends 4 units left of the value box, so opening a row and editing its
            // value do not collide. The row keeps its old state for this pass, since open and h
            // were taken beforehand.
            if (clicked(Rect(X + 6 * sx, row_top, V - X - 10 * sx, rh))) {
                if (open)
                    expanded_properties_.erase(row.name);
                else
                    expanded_properties_.insert(row.name);
            }
            float values[4];
            int n = 3;
            if (colour) {
                const std::array<float, 4> rgba = selected_color();
                std::copy(rgba.begin(), rgba.end(), values);
                n = 4;
            } else {
                const Vec3 v = vec3_property(row.name);
                values[0] = v.x, values[1] = v.y, values[2] = v.z;
            }
            const std::string summary = join(values, n);
            // active was worked out before this click, so the box first shows as being edited on
            // the next draw.
            if (edit_box(Rect(V, row_top + sy, VW, rh - 2 * sy), summary,
                         active && edit_component_ == -1, read_only))
                begin_edit(row.name, summary, -1);
            if (colour) {
                const float s = 11 * ui;
                const Vec3 c = part->color();
                // Red goes into the lowest byte and blue into the third, with alpha fixed at
                // opaque, so the swatch shows the colour without its transparency.
                fill(Rect(V - s - 5 * sx, row_top + (rh - s) / 2, s, s),
                     0xFF000000u | colour_byte(c.z) << 16 | colour_byte(c.y) << 8 |
                         colour_byte(c.x),
                     3 * ui);
            }
            if (open) {
                static const char* const xyz[] = {"X", "Y", "Z"};
                static const char* const rgba_labels[] = {"R", "G", "B", "A"};
                for (int i = 0; i < n; ++i) {
                    const float st = row_top + rh + 3 * sy + static_cast<float>(i) * 15 * sy;
                    draw_text_centered(colour ? rgba_labels[i] : xyz[i],
                                       Rect(X + 22 * sx, st, V - X - 22 * sx - 8 * sx, 15 * sy),
                                       size, text_colour, true);
                    const std::string text = format_number(values[i]);
                    // The index i is also the component number that commit_edit uses to pick the
                    // axis or channel.
                    if (edit_box(Rect(V, st + 0.5f * sy, VW, 15 * sy - 1.5f * sy), text,
                                 active && edit_component_ == i, read_only))
                        begin_edit(row.name, text, i);
                }
            }
            continue;
        }

        fill(Rect(X + 6 * sx, row_top, W - 12 * sx, rh), row_colour, 4 * ui);
        draw_text(elide(row.name, size, name_room, true), X + 12 * sx, name_y, size, text_colour,
                  true);
        // A row without a getter yields an empty value, which is drawn further down as a blank
        // read-only box.
        const PropertyValue value = row.property && row.property->getter
                                        ? row.property->getter(selection_.get())
                                        : PropertyValue{};
        const Rect box(V, row_top + sy, VW, rh - 2 * sy);
        if (const bool* b = std::get_if<bool>(&value)) {
            const float k = 13 * ui;
            const float bx = V, by = row_top + (rh - k) / 2;
            fill(Rect(bx, by, k, k), *b ? white : box_colour, 3 * ui);
            if (*b) {
                const float w = 1.6f * ui;
                draw_line(bx + 0.24f * k, by + 0.54f * k, bx + 0.43f * k, by + 0.74f * k, w,
                          check_colour);
                draw_line(bx + 0.43f * k, by + 0.74f * k, bx + 0.78f * k, by + 0.28f * k, w,
                          check_colour);
            }
            // A checkbox flips the property at once, without an open edit. Its click area reaches
            // 4 units beyond the box on either side and over the full row height.
            if (!read_only && clicked(Rect(bx - 4 * sx, row_top, k + 8 * sx, rh)))
                set_property(selection_, row.name, !*b);
        } else if (std::holds_alternative<std::monostate>(value)) {
            edit_box(box, "", false, true);
        } else {
            const std::string text = value_to_text(value);
            if (edit_box(box, text, active, read_only)) begin_edit(row.name, text, -1);
        }
    }

    // Drawn after the rows so that the title bar covers anything that reaches above the list.
    fill(Rect(X, Y, W, 22 * sy), panel_colour, 8 * ui);
    draw_panel_title(panel, "Properties");
    // Paints the strip from the panel's lower edge to the bottom of the window, over whatever a
    // last row leaves below the panel.
    fill(Rect(X, Y + H, W, static_cast<float>(height_) - Y - H), outside_colour, 0);
}

} // namespace tessaline::studio
