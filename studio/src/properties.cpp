// Placeholder until this file's owner fills it in.
#include "studio.h"

namespace tessaline::studio {

Vec3 Studio::vec3_property(const std::string&) const { return {}; }
void Studio::set_vec3_property(const std::string&, Vec3) {}
std::array<float, 4> Studio::selected_color() const { return {}; }
void Studio::set_selected_color(const std::array<float, 4>&) {}
void Studio::begin_edit(const std::string&, const std::string&, std::int32_t) {}
void Studio::update_edit() {}
void Studio::commit_edit() {}
bool Studio::edit_box(const Rect&, std::string_view, bool, bool) { return false; }
void Studio::draw_properties() {}

} // namespace tessaline::studio
