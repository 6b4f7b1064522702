// Placeholder until this file's owner fills it in.
#include "studio.h"

namespace tessaline::studio {

std::vector<InsertRow> Studio::insert_rows() const { return {}; }
void Studio::update_insert_menu() {}
void Studio::draw_insert_menu() {}
void Studio::close_insert_menu() {}
std::shared_ptr<assets::Image> Studio::load_icon(const std::string&, std::int32_t, const std::string&) { return {}; }
void Studio::draw_class_icon(const std::string&, float, float, float) {}

} // namespace tessaline::studio
