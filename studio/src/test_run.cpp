// Placeholder until this file's owner fills it in.
#include "studio.h"

namespace tessaline::studio {

void Studio::start_run() {}
void Studio::stop_run() {}

} // namespace tessaline::studio
