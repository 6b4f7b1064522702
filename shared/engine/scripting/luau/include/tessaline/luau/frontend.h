// The Luau syntax front end: Luau source in, equivalent Lua 5.2 source out.
//
// The output keeps every token on the line it came from, so runtime errors and
// tracebacks name the script's own lines. Any helper the lowering needs is
// defined at the start of line 1 and captures the globals it uses before any
// script code runs.
#pragma once

#include <string>
#include <string_view>

namespace tessaline::luau {

struct Translation {
    bool ok = false;
    std::string lua;     // Lua 5.2 source; every token on its source line
    int line = 0;        // when !ok: line of the syntax error
    std::string message; // when !ok: Luau's wording, without chunk name or line
};

Translation translate(std::string_view luau_source);

} // namespace tessaline::luau
