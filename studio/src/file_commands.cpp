// Placeholder until this file's owner fills it in.
#include "studio.h"

namespace tessaline::studio {

void Studio::new_place() {}
void Studio::open_place() {}
void Studio::save_place(bool) {}

} // namespace tessaline::studio
