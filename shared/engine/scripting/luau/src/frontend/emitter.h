// Lowering of the syntax tree to Lua 5.2 source, keeping each token on the line
// it came from.
#pragma once

#include "parser.h"

#include <string>

namespace tessaline::luau::detail {

std::string emit_lua(const Chunk& chunk);

} // namespace tessaline::luau::detail
