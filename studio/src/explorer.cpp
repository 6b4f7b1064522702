// Placeholder until this file's owner fills it in.
#include "studio.h"

namespace tessaline::studio {

void Studio::flatten_tree(const std::shared_ptr<Instance>&, std::int32_t, std::vector<ExplorerRow>&) const {}
void Studio::draw_explorer() {}
void Studio::draw_panel_title(const Rect&, std::string_view) {}
void Studio::draw_cross(float, float, float, std::uint32_t) {}

} // namespace tessaline::studio
