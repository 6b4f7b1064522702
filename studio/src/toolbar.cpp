// Placeholder until this file's owner fills it in.
#include "studio.h"

namespace tessaline::studio {

void Studio::draw_toolbar() {}
void Studio::draw_document_tab() {}
void Studio::draw_viewport_frame() {}
void Studio::command_button(const Rect&, std::string_view, bool, const std::function<void()>&) {}
void Studio::draw_tool_button(std::int32_t, const Rect&, bool) {}

} // namespace tessaline::studio
