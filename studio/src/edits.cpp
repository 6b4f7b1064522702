// Placeholder until this file's owner fills it in.
#include "studio.h"

namespace tessaline::studio {

void Studio::push_undo(std::function<void()>, std::function<void()>) {}
void Studio::undo() {}
void Studio::redo() {}
void Studio::set_property(const std::shared_ptr<Instance>&, const std::string&, const PropertyValue&) {}
void Studio::add_instance(const std::shared_ptr<Instance>&, Instance*) {}
void Studio::delete_selected() {}
void Studio::duplicate_selected() {}
void Studio::insert_object(Instance*, const std::string&) {}
void Studio::insert_part() {}
void Studio::insert_script() {}

} // namespace tessaline::studio
